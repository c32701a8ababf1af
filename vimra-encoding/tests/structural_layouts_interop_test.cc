// protoc reads the page layouts of format 2.1 that the page encoder writes, knowing only our
// .proto files.
#include <gtest/gtest.h>

#include <string>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/protoc_peer.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/page_encoder.h"
#include "sorvi_test_paths.h"

namespace vimra::encoding {
namespace {

// The structural description goes to protoc as serialized bytes and comes back as text. Folding
// the output to one line lets a test match a nested block such as "flat { bits_per_value: 16 }"
// with a plain substring search. A failed run is recorded without stopping the test, so the later
// checks still run on whatever was printed.
std::string decode_layout(const EncodedPage& page) {
  auto run = sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " --decode=vimra.encodings21.PageLayout vimra-encoding/encodings21.proto",
      page.description.structural().SerializeAsString());
  EXPECT_EQ(run.status, 0) << run.command;
  return sorvi::testing::one_line(run.output);
}

// The row count is passed apart from the values because the two differ once lists are involved:
// the last case below has two items but one row. The field takes its type from the array, so the
// two cannot disagree.
EncodedPage page_of(arrow::ArrayRef values, RepDefBuilder b, uint64_t rows) {
  auto field = *Field::try_from_arrow(*arrow::field("c", values->data_type()));
  auto page = encode_structural_primitive({std::move(values)}, {std::move(b)}, field,
                                          std::make_shared<DefaultCompressionStrategy>(),
                                          std::make_shared<const arrow::Metadata>(), 0, rows, 0,
                                          EncodingSettings{});
  EXPECT_TRUE(page.has_value()) << page.error().to_string();
  return std::move(*page);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StructuralLayoutsInterop, ProtocReadsEveryLayout) {
  // Mini-block: a nullable int column.
  auto ints = arrow::Int32Array::from_optional({1, std::nullopt, 3, 4});
  RepDefBuilder b;
  // The array holds a null at index 1, so there is a bitmap to dereference here.
  b.add_validity_bitmap(*ints->nulls());
  auto mini = decode_layout(page_of(ints, b, 4));
  EXPECT_TRUE(has(mini, "mini_block_layout {")) << mini;
  EXPECT_TRUE(has(mini, "def_compression { flat { bits_per_value: 16 } }")) << mini;
  EXPECT_TRUE(has(mini, "layers: RepdefNullableItem")) << mini;
  EXPECT_TRUE(has(mini, "num_buffers: 1")) << mini;
  EXPECT_TRUE(has(mini, "num_items: 4")) << mini;
  // No list layer was added to the builder, so the page has no repetition levels to describe.
  EXPECT_FALSE(has(mini, "rep_compression")) << mini;

  // Full-zip: large strings.
  std::string big(400, 'q');
  auto strings = arrow::StringArray::from_vector({big, big});
  RepDefBuilder s;
  s.add_no_null(2);
  auto zip = decode_layout(page_of(strings, s, 2));
  EXPECT_TRUE(has(zip, "full_zip_layout {")) << zip;
  EXPECT_TRUE(has(zip, "bits_per_offset: 32")) << zip;
  EXPECT_TRUE(has(zip, "num_items: 2")) << zip;
  EXPECT_TRUE(has(zip, "num_visible_items: 2")) << zip;
  EXPECT_TRUE(has(zip, "value_compression {")) << zip;
  EXPECT_TRUE(has(zip, "layers: RepdefAllValidItem")) << zip;

  // Complex all-null: null items inside a list.
  RepDefBuilder l;
  // One list that covers both items, hence one row.
  std::vector<int32_t> offsets{0, 2};
  l.add_offsets(std::span<const int32_t>(offsets), std::nullopt);
  l.add_validity_bitmap(arrow::NullBuffer::new_null(2));
  auto all_null = decode_layout(page_of(arrow::Int32Array::from_optional({std::nullopt, std::nullopt}), l, 1));
  // Layers are listed from the innermost outwards: the item layer was added to the builder last
  // but is printed first.
  EXPECT_TRUE(has(all_null, "all_null_layout { layers: RepdefNullableItem layers: RepdefAllValidList }"))
      << all_null;
}

}  // namespace
}  // namespace vimra::encoding
