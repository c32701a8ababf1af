// The bytes version-1 files are made of: plain, binary and key pages, list offsets, page
// tables, the Metadata frame and the footer.

#include <gtest/gtest.h>

#include <limits>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "vimra-file/tests/v1/v1_fixture.h"
#include "vimra-file/v1/binary_encoder.h"
#include "vimra-file/v1/plain_encoder.h"
#include "vimra-io/records.h"

namespace vimra::datafile::v1 {
namespace {

using testing::le;
using testing::StringWriter;

TEST(V1Pages, PlainPages) {
  {
    StringWriter w;
    std::vector<arrow::ArrayRef> bools = {arrow::BooleanArray::from_optional({true, std::nullopt, true}),
                                          arrow::BooleanArray::from_vector({false, true, true, true, false, true})};
    EXPECT_EQ(PlainEncoder(w, *arrow::boolean()).encode(bools).value(), 0u);
    EXPECT_EQ(w.out, std::string("\x75\x01", 2));
  }
  {
    // A slice is written from its own first row.
    StringWriter w;
    auto whole = arrow::BooleanArray::from_vector({false, false, false, false, false, true, true, false, true});
    std::vector<arrow::ArrayRef> sliced = {whole->slice(5, 4)};
    ASSERT_TRUE(PlainEncoder(w, *arrow::boolean()).encode(sliced));
    EXPECT_EQ(w.out, std::string("\x0b", 1));
  }
  {
    StringWriter w(7);
    std::vector<arrow::ArrayRef> ints = {arrow::Int32Array::from_vector({1, 2, 3}), arrow::Int32Array::from_vector({4, 5})};
    EXPECT_EQ(PlainEncoder(w, *arrow::int32()).encode(ints).value(), 7u);
    EXPECT_EQ(w.out.substr(7), le<int32_t>({1, 2, 3, 4, 5}));
  }
  {
    // A null slot keeps the bytes the array holds there.
    StringWriter w;
    arrow::Int64Builder b;
    b.append_value(3);
    b.append_null();
    std::vector<arrow::ArrayRef> with_null = {b.finish()};
    ASSERT_TRUE(PlainEncoder(w, *arrow::int64()).encode(with_null));
    EXPECT_EQ(w.out, le<int64_t>({3, 0}));
  }
  {
    // Nested fixed-size lists are a page of their innermost values.
    StringWriter w;
    auto inner = arrow::FixedSizeListArray::try_new_from_values(arrow::Int16Array::from_vector({1, 2, 3, 4, 5, 6}), 2).value();
    auto outer = arrow::FixedSizeListArray::try_new_from_values(inner, 3).value();
    std::vector<arrow::ArrayRef> one = {outer};
    ASSERT_TRUE(PlainEncoder(w, *outer->data_type()).encode(one));
    EXPECT_EQ(w.out, le<int16_t>({1, 2, 3, 4, 5, 6}));
  }
  {
    StringWriter w;
    std::vector<arrow::ArrayRef> wrong = {arrow::Int32Array::from_vector({1})};
    auto r = PlainEncoder(w, *arrow::fixed_size_list(arrow::float32(), 4)).encode(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Schema);
    EXPECT_EQ(r.error().message(), "Needed a FixedSizeListArray but got Int32");
    EXPECT_TRUE(w.out.empty());
  }
  {
    StringWriter w(3);
    EXPECT_EQ(PlainEncoder::write(w, {}).value(), 3u);
    EXPECT_EQ(w.out.size(), 3u);
  }
}

TEST(V1Pages, BinaryAndKeyPages) {
  // ab, "", cde at position 100: the bytes, then the positions 100, 102, 102, 105.
  const std::string expected = "abcde" + le<int64_t>({100, 102, 102, 105});
  std::vector<arrow::ArrayRef> kinds = {arrow::StringArray::from_vector({"ab", "", "cde"}),
                                        arrow::LargeStringArray::from_vector({"ab", "", "cde"}),
                                        arrow::BinaryArray::from_vector({"ab", "", "cde"}),
                                        arrow::LargeBinaryArray::from_vector({"ab", "", "cde"})};
  for (const auto& a : kinds) {
    StringWriter w(100);
    std::vector<arrow::ArrayRef> one = {a};
    EXPECT_EQ(V1BinaryEncoder(w).encode(one).value(), 105u) << a->data_type()->to_string();
    EXPECT_EQ(w.out.substr(100), expected);
  }
  {
    // Two arrays continue one position table; a slice writes only its own values.
    StringWriter w;
    auto xyz = arrow::StringArray::from_vector({"x", "yy", "z"});
    std::vector<arrow::ArrayRef> two = {arrow::StringArray::from_vector({"a"}), xyz->slice(1, 1)};
    EXPECT_EQ(V1BinaryEncoder(w).encode(two).value(), 3u);
    EXPECT_EQ(w.out, "ayy" + le<int64_t>({0, 1, 3}));
  }
  {
    StringWriter w;
    std::vector<arrow::ArrayRef> ints = {arrow::Int32Array::from_vector({1})};
    auto r = V1BinaryEncoder(w).encode(ints);
    ASSERT_FALSE(r);
    EXPECT_EQ(testing::text_of(r.error()), "Binary encoder does not support Int32");
    EXPECT_TRUE(w.out.empty());
  }
  {
    // Keys 0, 1, 0 and 2 at position 40: four Int32 values, nothing of the dictionary.
    StringWriter w(40);
    auto values = arrow::StringArray::from_vector({"p", "q", "r"});
    auto a = arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({0, 1, 0}), values).value();
    auto b = arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({2}), values).value();
    std::vector<arrow::ArrayRef> dicts = {a, b};
    EXPECT_EQ(V1DictionaryEncoder(w, *arrow::int32()).encode(dicts).value(), 40u);
    EXPECT_EQ(w.out.substr(40), le<int32_t>({0, 1, 0, 2}));
    auto r = V1DictionaryEncoder(w, *arrow::float32()).encode(dicts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DictionaryEncoder: unsupported key type: Float32");
  }
}

TEST(V1Pages, ListOffsetsAndItems) {
  // [0, 2, 5] and a slice whose offsets are [3, 4, 4, 6]: offsets [0, 2, 5, 6, 6, 8] under the
  // list's id, then items 0..4 of the first array and 3..5 of the second under the item's.
  auto first = arrow::ListArray::try_new(arrow::field("item", arrow::int32()), arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 5}),
                                         arrow::Int32Array::from_vector({10, 11, 12, 13, 14}), std::nullopt)
                   .value();
  auto whole = arrow::ListArray::try_new(arrow::field("item", arrow::int32()),
                                         arrow::Buffer::from_vector(std::vector<int32_t>{0, 3, 4, 4, 6}),
                                         arrow::Int32Array::from_vector({20, 21, 22, 23, 24, 25}), std::nullopt)
                   .value();
  Schema schema = testing::schema_of({arrow::field("l", first->data_type())});
  StringWriter w;
  PageTable table;
  std::vector<arrow::ArrayRef> arrays = {first, whole->slice(1, 3)};
  ASSERT_TRUE(write_array(w, schema.fields[0], arrays, 0, table));
  EXPECT_EQ(w.out.substr(0, 24), le<int32_t>({0, 2, 5, 6, 6, 8}));
  EXPECT_EQ(w.out.substr(24), le<int32_t>({10, 11, 12, 13, 14, 23, 24, 25}));
  EXPECT_EQ(*table.get(0, 0), (PageTableEntry{0, 6}));
  EXPECT_EQ(*table.get(1, 0), (PageTableEntry{24, 8}));
}

TEST(V1Pages, PageTables) {
  PageTable only3;
  for (int32_t b = 0; b < 3; ++b) only3.set(3, b, {uint64_t(100 + b), uint64_t(b + 1)});
  StringWriter w(5);
  EXPECT_EQ(only3.write(w, 0).value(), 5u);
  ASSERT_EQ(w.out.size(), 5u + 192);
  EXPECT_EQ(w.out.substr(5, 144), std::string(144, '\0'));
  EXPECT_EQ(w.out.substr(149), le<int64_t>({100, 1, 101, 2, 102, 3}));

  PageTable two;
  for (int32_t f : {3, 5}) {
    for (int32_t b = 0; b < 2; ++b) two.set(f, b, {uint64_t(f * 10 + b), 1});
  }
  two.set(5, 1, {99, 7});  // the later entry wins
  StringWriter w2;
  ASSERT_TRUE(two.write(w2, 3));
  EXPECT_EQ(w2.out, le<int64_t>({30, 1, 31, 1, 0, 0, 0, 0, 50, 1, 99, 7}));

  StringWriter w3;
  auto empty = PageTable().write(w3, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(testing::text_of(empty.error()), "empty page table");
  auto above = two.write(w3, 4);
  ASSERT_FALSE(above);
  EXPECT_EQ(testing::text_of(above.error()), "field_id_offset 4 is greater than the minimum field_id 3");
  EXPECT_EQ(w3.out.size(), 0u);
  EXPECT_EQ(two.owned_footprint(), 2 * 28 + 4 * 23u);

  // Tables with no cell for an entry, or more cells than a reader loads, are refused before
  // anything is written (and nothing of their size is allocated).
  struct Refusal {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> pages;  // (field id, batch)
    std::string text;
  };
  const Refusal refusals[] = {
      {"negative batch", {{0, -1}}, "names batch -1"},
      {"negative batch among others", {{0, 0}, {0, -5}, {1, 3}}, "names batch -5"},
      {"ids spanning billions", {{0, 0}, {std::numeric_limits<int32_t>::max() - 1, 0}}, "larger than the"},
      {"ids times batches", {{0, 0}, {1 << 20, 200}}, "larger than the"},
  };
  for (const auto& c : refusals) {
    PageTable t;
    for (auto [f, b] : c.pages) t.set(f, b, {1, 1});
    StringWriter out;
    auto r = t.write(out, 0);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << c.what;
    EXPECT_NE(testing::text_of(r.error()).find(c.text), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(out.out.size(), 0u) << c.what;
  }
}

class V1PageTableLoad : public testing::V1Test {};

// The table of a file read back over the range and batch count it was written with; a file
// of no batches has no page whatever range of field ids the caller names.
TEST_F(V1PageTableLoad, LoadsWhatWasWrittenAndNothingForNoBatches) {
  PageTable two;
  for (int32_t f : {3, 5}) {
    for (int32_t b = 0; b < 2; ++b) two.set(f, b, {uint64_t(f * 10 + b), 1});
  }
  StringWriter w;
  ASSERT_TRUE(two.write(w, 3));
  auto reader = reader_of("t", w.out + std::string(40, '\0'));
  auto back = PageTable::load(reader, 0, 3, 5, 2);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back->get(5, 1), (PageTableEntry{51, 1}));
  EXPECT_EQ(*back->get(4, 0), (PageTableEntry{0, 0}));  // absent pairs read back as zero entries
  EXPECT_EQ(back->get(6, 0), nullptr);

  // A table of many pieces: 3 fields of 3000 batches, the middle field without pages.
  PageTable wide;
  for (int32_t b = 0; b < 3000; ++b) {
    wide.set(7, b, {uint64_t(b), 1});
    wide.set(9, b, {uint64_t(b) + 5000, 2});
  }
  StringWriter ww;
  ASSERT_TRUE(wide.write(ww, 7));
  ASSERT_EQ(ww.out.size(), 3u * 3000 * 16);
  auto wide_back = PageTable::load(reader_of("wide", ww.out + std::string(40, '\0')), 0, 7, 9, 3000);
  ASSERT_TRUE(wide_back.has_value()) << wide_back.error();
  for (int32_t b : {0, 2047, 2048, 2999}) {
    EXPECT_EQ(*wide_back->get(7, b), (PageTableEntry{uint64_t(b), 1})) << b;
    EXPECT_EQ(*wide_back->get(8, b), (PageTableEntry{0, 0})) << b;
    EXPECT_EQ(*wide_back->get(9, b), (PageTableEntry{uint64_t(b) + 5000, 2})) << b;
  }

  const int reads_before = reader->reads.load();
  auto none = PageTable::load(reader, 0, 0, std::numeric_limits<int32_t>::max(), 0);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->get(0, 0), nullptr);
  EXPECT_EQ(none->owned_footprint(), 0u);
  EXPECT_EQ(reader->reads.load(), reads_before);
}

TEST(V1Pages, MetadataFramesAndFooter) {
  struct Case {
    Metadata record;
    std::string frame;
  };
  Metadata plain;
  plain.manifest_position = 50;
  plain.batch_offsets = {0, 3, 8};
  plain.page_table_position = 100;
  Metadata with_stats;
  with_stats.statistics = StatisticsMetadata{};
  std::vector<Case> cases = {
      {Metadata{}, std::string("\x00\x00\x00\x00", 4)},
      {plain, std::string("\x09\x00\x00\x00\x08\x32\x12\x03\x00\x03\x08\x18\x64", 13)},
      {with_stats, std::string("\x02\x00\x00\x00\x2a\x00", 6)},
  };
  for (const auto& c : cases) {
    StringWriter w;
    EXPECT_EQ(io::write_struct(w, c.record).value(), 0u);
    EXPECT_EQ(w.out, c.frame);
  }
  // Read back: a stored 0 is no manifest position; a statistics member is kept even when
  // it lists nothing, and only its absence means no statistics.
  auto back = Metadata::from_proto(vimra::file::Metadata(plain.to_proto())).value();
  EXPECT_EQ(back, plain);
  auto empty_stats = Metadata::from_proto(with_stats.to_proto()).value();
  ASSERT_TRUE(empty_stats.statistics);
  EXPECT_TRUE(empty_stats.statistics->schema.fields.empty());
  EXPECT_TRUE(empty_stats.statistics->fields.empty());
  EXPECT_EQ(empty_stats.statistics->page_table_position, 0u);
  EXPECT_FALSE(empty_stats.manifest_position);
}

class V1Footer : public testing::V1Test {};

TEST_F(V1Footer, FooterNamesTheMetadataFrame) {
  // An Int32 column of r rows puts the Metadata frame at 4r + 96: the page, the page table
  // (16), the statistics pages (16) and their table (64).
  Schema schema = testing::schema_of({arrow::field("x", arrow::int32(), false)});
  std::vector<int32_t> values(51, 7);
  auto batch = testing::batch_of(schema, {arrow::Int32Array::from_vector(values)});
  ASSERT_EQ(write_file("f", schema, {{batch}}).value(), 51u);
  std::string file = bytes_of("f");
  EXPECT_EQ(file.substr(file.size() - 16), std::string("\x2c\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00VIMR", 16));
}

}  // namespace
}  // namespace vimra::datafile::v1
