/*
 * Encodes lists, nested fields and blobs through encoders made by `create_field_encoder` and
 * compares the pages that come out with worked numbers. The list tests share `flush_list`, which
 * feeds arrays to one encoder, flushes it and keeps the first page's stored words and encoding
 * text. The index test counts the columns that nested types take from a shared
 * `ColumnIndexSequence`. The blob test follows one encoder through encode, flush and finish, while
 * `OutOfLineBuffers` gathers the value bytes and moves its file position on.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/field_encoder.h"

namespace vimra::encoding {
namespace {

// Fields come out nullable whatever their type. The metadata is how the blob test asks for blob
// encoding; the other callers leave it empty.
Field make_field(std::string name, arrow::DataTypeRef type, arrow::Metadata md = {}) {
  return *Field::try_from_arrow(*arrow::field(std::move(name), std::move(type), true, std::move(md)));
}

// Copies whole 8-byte words into aligned storage; a remainder shorter than 8 bytes would be
// dropped.
std::vector<uint64_t> u64s(const VimraBuffer& b) {
  std::vector<uint64_t> out(b.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 8);
  return out;
}

// The width of `O` picks the array type: 4 bytes gives a List, anything else a LargeList. An empty
// `valid` means no null buffer at all, not a list of nulls.
template <typename O>
arrow::ArrayRef list_of_ints(std::vector<O> offsets, std::vector<int32_t> values, std::vector<bool> valid = {}) {
  std::optional<arrow::NullBuffer> nulls;
  if (!valid.empty()) {
    std::unique_ptr<bool[]> bits(new bool[valid.size()]);
    for (size_t i = 0; i < valid.size(); ++i) bits[i] = valid[i];
    nulls = arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools({bits.get(), valid.size()}));
  }
  auto item = arrow::field("item", arrow::int32());
  auto buf = arrow::Buffer::from_values<O>(offsets);
  auto values_array = arrow::Int32Array::from_vector(values);
  if constexpr (sizeof(O) == 4) {
    return *arrow::ListArray::try_new(item, buf, values_array, nulls);
  } else {
    return *arrow::LargeListArray::try_new(item, buf, values_array, nulls);
  }
}

std::unique_ptr<FieldEncoder> list_encoder(const arrow::DataTypeRef& type, ColumnIndexSequence& seq) {
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  EncodingOptions options;
  auto enc = create_field_encoder(strategy, make_field("l", type), seq, options);
  EXPECT_TRUE(enc.has_value()) << enc.error();
  return std::move(*enc);
}

struct ListPage {
  std::vector<uint64_t> values;
  std::string encoding;
};

// The arrays must share the first one's type, since a single encoder takes them all. Encoding has
// to buffer without giving a task, so that flush yields one page for the lot.
ListPage flush_list(const std::vector<arrow::ArrayRef>& arrays) {
  ColumnIndexSequence seq;
  auto enc = list_encoder(arrays.front()->data_type(), seq);
  OutOfLineBuffers ext(0, 64);
  for (const auto& a : arrays) {
    auto t = enc->maybe_encode(a, ext, RepDefBuilder{}, 0, static_cast<uint64_t>(a->length()));
    EXPECT_TRUE(t.has_value() && t->empty());
  }
  auto tasks = enc->flush(ext);
  EXPECT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->size(), 2u);  // the list page, then the items page
  auto page = (*tasks)[0].get();
  EXPECT_TRUE(page.has_value());
  EXPECT_EQ(page->column_idx, 0u);
  // Every task is waited for: a dropped one would go on running on the CPU pool past the
  // end of the test, and past main when it is the last test.
  for (size_t i = 1; i < tasks->size(); ++i) EXPECT_TRUE((*tasks)[i].get().has_value());
  return {u64s(page->data.at(0)), page->description.v2_0_encoding().ShortDebugString()};
}

TEST(ListFieldEncoderTest, OffsetPagesAsStored) {
  auto page = flush_list({list_of_ints<int32_t>({0, 2, 2, 5}, {1, 2, 3, 4, 5}, {true, false, true})});
  // The lists end at items 2, 2 and 5. With 5 items the null adjustment is 5 + 1 = 6, so the null
  // middle list is stored as 2 + 6 = 8.
  EXPECT_EQ(page.values, (std::vector<uint64_t>{2, 8, 5}));
  EXPECT_EQ(page.encoding,
            "list { offsets { nullable { no_nulls { values { flat { bits_per_value: 64 buffer { } } } } } } "
            "null_offset_adjustment: 6 num_items: 5 }");

  // List and LargeList give the same page; a slice is rebased to start at 0.
  auto large = flush_list({list_of_ints<int64_t>({0, 2, 2, 5}, {1, 2, 3, 4, 5}, {true, false, true})});
  EXPECT_EQ(large.values, page.values);
  EXPECT_EQ(large.encoding, page.encoding);
  auto sliced = flush_list({list_of_ints<int32_t>({0, 3, 4, 6}, {1, 2, 3, 4, 5, 6})->slice(1, 2)});
  // The slice keeps the lists ending at 4 and 6; taking off its start, 3, leaves 1 and 3.
  EXPECT_EQ(sliced.values, (std::vector<uint64_t>{1, 3}));

  // Positions continue across arrays; a null last list does not shift the next array.
  auto several = flush_list({list_of_ints<int32_t>({0, 1, 3}, {1, 2, 3}, {true, false}),
                             list_of_ints<int32_t>({0, 2}, {4, 5}), list_of_ints<int32_t>({0}, {})});
  // The null list still spans items 1 to 3, so it is stored as 3 + 6 and the next array's list
  // ends at 3 + 2 = 5. The last array holds no lists and adds nothing.
  EXPECT_EQ(several.values, (std::vector<uint64_t>{1, 3 + 6, 5}));

  auto empty = flush_list({list_of_ints<int32_t>({0, 0, 0}, {}, {true, false})});
  // Without items the adjustment is 0 + 1, which still tells the null list (1) from the empty one
  // (0).
  EXPECT_EQ(empty.values, (std::vector<uint64_t>{0, 1}));
  EXPECT_NE(empty.encoding.find("null_offset_adjustment: 1"), std::string::npos);
}

TEST(ListFieldEncoderTest, ColumnIndexesOfNestedFields) {
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  EncodingOptions options;
  ColumnIndexSequence seq;
  auto st = arrow::struct_({arrow::field("x", arrow::int8()), arrow::field("y", arrow::float32())});
  std::vector<uint32_t> columns;
  for (auto& f : {make_field("a", arrow::int32()), make_field("b", arrow::list(arrow::utf8())), make_field("c", st)}) {
    auto enc = create_field_encoder(strategy, f, seq, options);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    columns.push_back((*enc)->num_columns());
  }
  // A list takes a column for offsets and one for items; the struct takes its own and one for each
  // of its two children. The sequence therefore stands at 1 + 2 + 3 = 6.
  EXPECT_EQ(columns, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(seq.current_index, 6u);
  ColumnIndexSequence seq2;
  EXPECT_EQ(list_encoder(arrow::list(arrow::list(arrow::int32())), seq2)->num_columns(), 3u);
}

TEST(BlobFieldEncoderTest, ValuesGoOutOfLineAndDescriptionsArePacked) {
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  EncodingOptions options;
  ColumnIndexSequence seq;
  auto enc = create_field_encoder(strategy, make_field("blob", arrow::large_binary(), {{"vimra-encoding:blob", ""}}),
                                  seq, options);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  OutOfLineBuffers ext(1024, 64);
  auto rows = arrow::LargeBinaryArray::from_optional({std::nullopt, "", "abc"});
  auto t = (*enc)->maybe_encode(rows, ext, RepDefBuilder{}, 0, 3);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(ext.buffers.size(), 1u);
  EXPECT_EQ(ext.position, 1088u);
  auto tasks = (*enc)->flush(ext);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  auto page = (*tasks)[0].get();
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->data.size(), 1u);
  // The words are a position and a size per row: (1, 0) marks the null, (0, 0) the empty value,
  // and "abc" lies at 1024 with 3 bytes. Padding to 64 moved the next position to 1088.
  EXPECT_EQ(u64s(page->data[0]), (std::vector<uint64_t>{1, 0, 0, 0, 1024, 3}));
  EXPECT_TRUE(page->description.v2_0_encoding().has_packed_struct());
  auto cols = (*enc)->finish(ext).get();
  ASSERT_TRUE(cols.has_value() && cols->has_value());
  ASSERT_EQ((*cols)->size(), 1u);
  EXPECT_EQ((**cols)[0].encoding.ShortDebugString(), "blob { inner { values { } } }");

  auto wrong = (*enc)->maybe_encode(arrow::BinaryArray::from_vector({"x"}), ext, RepDefBuilder{}, 0, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("Expected large_binary and received Binary"), std::string::npos);
}

}  // namespace
}  // namespace vimra::encoding
