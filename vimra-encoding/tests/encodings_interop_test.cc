// The page encodings our encoders build, read by protoc --decode_raw, which knows nothing of
// our .proto files: the field numbers on the wire are the stored format's.
#include <gtest/gtest.h>

#include <string>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/protoc_peer.h"
#include "vimra-encoding/v2_0/array_encoder.h"

namespace vimra::encoding {
namespace {

// one_line flattens the output of protoc, so each expected text below is a single string that ends
// in a space. The status check is non-fatal, and the caller's text comparison still runs after a
// failed decode.
std::string decode_raw(const std::string& bytes) {
  auto run = sorvi::testing::run_protoc("--decode_raw", bytes);
  EXPECT_EQ(run.status, 0);
  return sorvi::testing::one_line(run.output);
}

// Goes from array to page description: a field made from the array's type, an encoder picked by
// the V2_0 strategy, the array wrapped as a block, then encode. The encoded data is dropped and
// the encoding tree returned. The buffer counter starts at 0 on each call, so the expected trees
// number their buffers from 0.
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
  // 120 rows holding just two distinct strings get a dictionary, where the two-row Utf8 case gets
  // a plain binary page. The items are 3 and 4 bytes long, so their null_adjustment is 7 + 1 = 8;
  // for "ab" and "c" it is 3 + 1 = 4.
  std::vector<std::string> repeated(120);
  for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = i % 2 ? "even" : "odd";
  std::vector<float> f(8);
  auto fsl = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 4,
                                                 arrow::Float32Array::from_vector(f), std::nullopt);
  // A buffer with index 0 reads as 2: "" because a zero index is not written, which leaves an
  // empty message; index 1 reads as 2 { 1: 1 }. Changing the order in which an encoder takes
  // numbers from the counter therefore changes these texts even when the field numbers stay the
  // same.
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
  // 0x0a is field 1 with a length prefix and 0x00 is the length of the empty message. The explicit
  // size 2 is needed because the literal would otherwise end at its zero byte.
  EXPECT_EQ(bytes, std::string("\x0a\x00", 2));
  // A level of 0 that was set is written.
  auto flat = make_flat_encoding(8, 3, CompressionConfig{CompressionScheme::Zstd, 0});
  ASSERT_TRUE(flat.SerializeToString(&bytes));
  // The arguments 8 and 3 come back as bits_per_value and buffer_index, and the compression sits
  // in field 3 as a scheme name and a level.
  EXPECT_EQ(decode_raw(bytes), "1 { 1: 8 2 { 1: 3 } 3 { 1: \"zstd\" 2: 0 } } ");
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

std::string bytes_of(const google::protobuf::MessageLite& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

// The worked encodings of the format 2.1 records.
TEST(Encodings21Test, WorkedEncodings) {
  ::vimra::encodings21::PageLayout all_null;
  // Read byte by byte: 12 is field 2 with a length, 03 its three bytes, 2a field 5 with a length,
  // 01 one byte of packed layers, 03 the enum value.
  all_null.mutable_all_null_layout()->add_layers(::vimra::encodings21::RepdefNullableItem);
  EXPECT_EQ(bytes_of(all_null), std::string("\x12\x03\x2a\x01\x03", 5));

  ::vimra::encodings21::MiniBlockLayout mini;
  // 1a 04 opens field 3 with four bytes, 0a 02 opens flat as field 1 with two, and 08 20 is
  // bits_per_value 32.
  mini.mutable_value_compression()->mutable_flat()->set_bits_per_value(32);
  EXPECT_EQ(bytes_of(mini), std::string("\x1a\x04\x0a\x02\x08\x20", 6));

  ::vimra::encodings21::BufferCompression zstd;
  zstd.set_scheme(::vimra::encodings21::CompressionAlgorithmZstd);
  EXPECT_EQ(bytes_of(zstd), std::string("\x08\x02", 2));
  // The level has presence: unset it leaves no bytes, set to 0 it adds 10 00.
  zstd.set_level(0);
  EXPECT_EQ(bytes_of(zstd), std::string("\x08\x02\x10\x00", 4));

  ::vimra::encodings21::FullZipLayout zip;
  // Zero is again written once set, as field 3 with the value 0.
  zip.set_bits_per_value(0);
  EXPECT_EQ(bytes_of(zip), std::string("\x18\x00", 2));
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

TEST(EncodingsInteropTest, OtherTreesCarryTheStoredFieldNumbers) {
  std::vector<std::pair<const char*, pb::ArrayEncoding>> trees;
  {
    // The width is given to the constructor; 5 is binary 101 and fills the three bits. It comes
    // back as field 1, beside the 32 bits of the uncompressed type.
    BitpackedForNonNegArrayEncoder enc(3, arrow::uint32());
    uint32_t counter = 0;
    trees.emplace_back("BitpackedForNonNeg",
                       enc.encode(*DataBlock::from_single_array(arrow::UInt32Array::from_vector({1, 5})),
                                  arrow::uint32(), counter)
                           ->encoding);
  }
  {
    // One inner encoder stands for one child of the struct, so this list, the fields of the type
    // and the children of the block must agree in number and order.
    std::vector<std::unique_ptr<ArrayEncoder>> inner;
    inner.push_back(std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>()));
    PackedStructEncoder enc(std::move(inner));
    auto type = arrow::struct_({arrow::field("a", arrow::uint8())});
    StructDataBlock st;
    st.children.push_back(*DataBlock::from_single_array(arrow::UInt8Array::from_vector({1})));
    uint32_t counter = 0;
    trees.emplace_back("PackedStruct", enc.encode(DataBlock(std::move(st)), type, counter)->encoding);
  }
  {
    // The layers nest as in the expected tree: fsst around binary, whose 64-bit indices take
    // buffer 0 and whose bytes take buffer 1. One byte of text gives null_adjustment 1 + 1 = 2.
    FsstArrayEncoder enc(std::make_unique<BinaryEncoder>(std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>()),
                                                         std::nullopt, nullptr));
    uint32_t counter = 0;
    auto e = enc.encode(*DataBlock::from_single_array(arrow::StringArray::from_strings({"a"})), arrow::utf8(), counter)
                 ->encoding;
    e.mutable_fsst()->set_symbol_table("T");  // the 2312-byte table, shortened for the text
    trees.emplace_back("Fsst", e);
  }
  // Matched to the trees by position, so a new tree needs its text at the same place in this list.
  const char* want[] = {
      // bitpacked_for_non_neg(12) { compressed(1): 3, uncompressed(2): 32, buffer(3) }
      "12 { 1: 3 2: 32 3: \"\" } ",
      // packed_struct(9) { inner(1) repeated, buffer(2) }
      "9 { 1 { 2 { 1 { 1 { 1 { 1: 8 2: \"\" } } } } } 2: \"\" } ",
      // fsst(8) { binary(1), symbol_table(2) }
      "8 { 1 { 6 { 1 { 2 { 1 { 1 { 1 { 1: 64 2: \"\" } } } } } 2 { 1 { 1: 8 2 { 1: 1 } } } 3: 2 } } 2: \"T\" } ",
  };
  for (size_t i = 0; i < trees.size(); ++i) {
    std::string bytes;
    ASSERT_TRUE(trees[i].second.SerializeToString(&bytes));
    EXPECT_EQ(decode_raw(bytes), want[i]) << trees[i].first;
  }
}

}  // namespace
}  // namespace vimra::encoding
