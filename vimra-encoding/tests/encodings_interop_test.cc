// The page encodings our encoders build, read by protoc --decode_raw, which knows nothing of
// our .proto files: the field numbers on the wire are the stored format's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/array_encoder.h"

namespace vimra::encoding {
namespace {

std::string decode_raw(const std::string& bytes) {
  std::string path = ::testing::TempDir() + "/encoding.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  std::string cmd = "protoc --decode_raw < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // One line per field, indentation dropped.
  std::string flat;
  bool start = true;
  for (char c : out) {
    if (c == '\n') {
      flat += ' ';
      start = true;
    } else if (!(start && c == ' ')) {
      flat += c;
      start = false;
    }
  }
  return flat;
}

pb::ArrayEncoding encode_page(const arrow::ArrayRef& array, const std::string& name = "c") {
  CoreArrayEncodingStrategy strategy(VimraFileVersion::V2_0);
  auto field = Field::try_from_arrow(*arrow::field(name, array->data_type()));
  EXPECT_TRUE(field.has_value());
  auto enc = strategy.create_array_encoder({array}, *field);
  EXPECT_TRUE(enc.has_value());
  auto block = DataBlock::from_single_array(array);
  EXPECT_TRUE(block.has_value());
  uint32_t counter = 0;
  auto r = (*enc)->encode(std::move(*block), array->data_type(), counter);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r->encoding;
}

TEST(EncodingsInteropTest, MainRoadTreesCarryTheStoredFieldNumbers) {
  std::vector<std::string> repeated(120);
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = i % 2 ? "even" : "odd";
  std::vector<float> f(8);
  auto fsl = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 4,
                                                 arrow::Float32Array::from_vector(f), std::nullopt);
  struct Case {
    const char* what;
    arrow::ArrayRef array;
    std::string want;
  } cases[] = {
      // ArrayEncoding.nullable(2) > no_nulls(1) > values(1) > flat(1) { bits_per_value(1), buffer(2) }
      {"UInt64", arrow::UInt64Array::from_vector({1, 2}), "2 { 1 { 1 { 1 { 1: 64 2: \"\" } } } } "},
      // some_nulls(2) { validity(1) > flat, values(2) > flat { buffer { buffer_index(1): 1 } } }
      {"nullable Int32", arrow::Int32Array::from_optional({1, std::nullopt}),
       "2 { 2 { 1 { 1 { 1: 1 2: \"\" } } 2 { 1 { 1: 32 2 { 1: 1 } } } } } "},
      // fixed_size_list(3) { dimension(1): 4, items(2) }
      {"FixedSizeList", fsl, "2 { 1 { 1 { 3 { 1: 4 2 { 2 { 1 { 1 { 1 { 1: 32 2: \"\" } } } } } } } } } "},
      // binary(6) { indices(1), bytes(2) > flat { bits 8, buffer 1 }, null_adjustment(3) }
      {"Utf8", arrow::StringArray::from_strings({"ab", "c"}),
       "6 { 1 { 2 { 1 { 1 { 1 { 1: 64 2: \"\" } } } } } 2 { 1 { 1: 8 2 { 1: 1 } } } 3: 4 } "},
      // dictionary(7) { indices(1), items(2) > binary(6), num_dictionary_items(3): 2 }
      {"dictionary Utf8", arrow::StringArray::from_strings(repeated),
       "7 { 1 { 2 { 1 { 1 { 1 { 1: 8 2: \"\" } } } } } 2 { 6 { 1 { 2 { 1 { 1 { 1 { 1: 64 2 { 1: 1 } } } } } } 2 { 1 { "
       "1: 8 2 { 1: 2 } } } 3: 8 } } 3: 2 } "},
  };
  for (const auto& c : cases) {
    std::string bytes;
    ASSERT_TRUE(encode_page(c.array).SerializeToString(&bytes));
    EXPECT_EQ(decode_raw(bytes), c.want) << c.what;
  }
}

TEST(EncodingsInteropTest, ColumnEncodingAndExplicitLevel) {
  pb::ColumnEncoding values;
  values.mutable_values();
  std::string bytes;
  ASSERT_TRUE(values.SerializeToString(&bytes));
  EXPECT_EQ(bytes, std::string("\x0a\x00", 2));
  // A level of 0 that was set is written.
  auto flat = make_flat_encoding(8, 3, CompressionConfig{CompressionScheme::Zstd, 0});
  ASSERT_TRUE(flat.SerializeToString(&bytes));
  EXPECT_EQ(decode_raw(bytes), "1 { 1: 8 2 { 1: 3 } 3 { 1: \"zstd\" 2: 0 } } ");
}

}  // namespace
}  // namespace vimra::encoding
