// Version-1 files written and read back: every page kind against every selection, the
// batch reads and takes above the pages, and what the writer refuses.

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-file/tests/v1/v1_fixture.h"

namespace vimra::datafile::v1 {
namespace {

using io::ReadBatchParams;
using testing::batch_of;
using testing::schema_of;
using testing::text_of;

// The slices taken below reach up to row 24 (20 + 4), so fewer base rows would not cover them.
constexpr int64_t kBaseRows = 30;

// With mul 3 the values i * mul - 7 run from -7 to 80, so they include negative numbers and still
// fit Int8.
arrow::ArrayRef cast_ints(const arrow::DataTypeRef& to, int64_t mul = 3) {
  std::vector<int64_t> v(kBaseRows);
  for (int64_t i = 0; i < kBaseRows; ++i) v[i] = i * mul - 7;
  return arrow::compute::cast(*arrow::Int64Array::from_vector(v), to).value();
}

// 30 rows of every kind of page a version-1 file has.
std::vector<std::pair<arrow::FieldRef, arrow::ArrayRef>> every_kind() {
  std::vector<std::pair<arrow::FieldRef, arrow::ArrayRef>> cols;
  // The field's type comes from the array itself, so the two cannot disagree. std::move(a) is no
  // more than a cast here: the array pointer is moved inside emplace_back, after a->data_type()
  // has been evaluated.
  auto add = [&](std::string name, arrow::ArrayRef a, bool nullable = false) {
    cols.emplace_back(arrow::field(std::move(name), a->data_type(), nullable), std::move(a));
  };
  add("null", arrow::NullArray::make(kBaseRows), true);
  std::vector<bool> bits(kBaseRows);
  for (int64_t i = 0; i < kBaseRows; ++i) bits[i] = i % 3 == 1;
  add("bool", arrow::BooleanArray::from_vector(bits));
  for (auto t : {arrow::int8(), arrow::int16(), arrow::int32(), arrow::int64(), arrow::uint8(), arrow::uint16(),
                 arrow::uint32(), arrow::uint64(), arrow::float16(), arrow::float32(), arrow::float64(), arrow::date32(),
                 arrow::date64(), arrow::timestamp(arrow::TimeUnit::Microsecond), arrow::time32(arrow::TimeUnit::Second),
                 arrow::time64(arrow::TimeUnit::Nanosecond), arrow::duration(arrow::TimeUnit::Millisecond),
                 arrow::decimal128(12, 2)}) {
    auto a = t->is_unsigned_integer() ? cast_ints(t, 1)->slice(0, kBaseRows) : cast_ints(t);
    // Unsigned types get i * 5, from 0 to 145, which has no negative values and fits UInt8.
    if (t->is_unsigned_integer()) {
      std::vector<int64_t> v(kBaseRows);
      for (int64_t i = 0; i < kBaseRows; ++i) v[i] = i * 5;
      a = arrow::compute::cast(*arrow::Int64Array::from_vector(v), t).value();
    }
    add(t->to_string(), a);
  }
  std::vector<arrow::I256> wide(kBaseRows);
  // Row 29 is -29000087. A negative value has its sign spread over all 32 bytes, so the upper
  // bytes of the page are not simply zero.
  for (int64_t i = 0; i < kBaseRows; ++i) wide[i] = arrow::I256::from_i128(static_cast<arrow::i128>(i) * -1000003);
  add("dec256", arrow::Decimal256Array::from_vector(wide, arrow::decimal256(40, 3)));
  std::vector<std::optional<std::string_view>> three;
  std::vector<std::string> texts, empties;
  for (int64_t i = 0; i < kBaseRows; ++i) {
    // Up to three exclamation marks vary the lengths, so the values cannot be found by a fixed
    // stride.
    texts.push_back("value " + std::to_string(i * 7) + std::string(static_cast<size_t>(i % 4), '!'));
    // Rows 0, 5, 10 and so on are empty. They go into columns that are not nullable, since the
    // writer refuses empty values in nullable ones.
    empties.push_back(i % 5 == 0 ? "" : texts.back());
  }
  // This needs a loop of its own: the views point into the strings of `texts`, and growing that
  // vector while they are held could leave them dangling.
  for (int64_t i = 0; i < kBaseRows; ++i) three.emplace_back(std::string_view(texts[i]).substr(0, 3));
  add("fsb", arrow::FixedSizeBinaryArray::from_optional(3, three).value());
  std::vector<int16_t> shorts(kBaseRows * 6);
  for (size_t i = 0; i < shorts.size(); ++i) shorts[i] = static_cast<int16_t>(i * 11);
  // The 180 shorts become 90 pairs and then 30 rows of three pairs, so the column nests one
  // fixed-size list in another and a row is 6 * 2 = 12 bytes.
  auto inner = arrow::FixedSizeListArray::try_new_from_values(arrow::Int16Array::from_vector(shorts), 2).value();
  add("fsl", arrow::FixedSizeListArray::try_new_from_values(inner, 3).value());
  std::vector<std::optional<std::string_view>> with_nulls;
  for (int64_t i = 0; i < kBaseRows; ++i) {
    // None of the texts is empty, so each zero-length entry of the page stands for a null and the
    // column reads back unchanged.
    with_nulls.push_back(i % 4 == 2 ? std::nullopt : std::optional<std::string_view>(texts[i]));
  }
  add("utf8", arrow::StringArray::from_optional(with_nulls), true);
  add("utf8_empties", arrow::StringArray::from_strings(empties));
  add("large_utf8", arrow::LargeStringArray::from_strings(texts));
  add("binary", arrow::BinaryArray::from_optional(with_nulls), true);
  add("large_binary", arrow::LargeBinaryArray::from_strings(empties));

  // List<Struct<a: Int32, b: LargeList<Utf8>>>: row i holds i % 3 structs.
  std::vector<int32_t> list_offsets{0}, a_values;
  std::vector<int64_t> inner_offsets{0};
  std::vector<std::string> words;
  // Row 5 holds two structs: the first has a = 50 and (5 + 0) % 3 = 2 words, the second a = 51 and
  // (5 + 1) % 3 = 0 words. Rows 0, 3, 6 and so on hold no struct, so empty lists occur at both
  // levels.
  for (int64_t i = 0; i < kBaseRows; ++i) {
    for (int64_t k = 0; k < i % 3; ++k) {
      a_values.push_back(static_cast<int32_t>(i * 10 + k));
      for (int64_t w = 0; w < (i + k) % 3; ++w) words.push_back("w" + std::to_string(i) + "." + std::to_string(w));
      inner_offsets.push_back(static_cast<int64_t>(words.size()));
    }
    list_offsets.push_back(static_cast<int32_t>(a_values.size()));
  }
  auto b_item = arrow::field("item", arrow::utf8(), true);
  auto b = arrow::LargeListArray::try_new(b_item, arrow::Buffer::from_vector(std::move(inner_offsets)),
                                          arrow::StringArray::from_strings(words), std::nullopt)
               .value();
  arrow::Fields sf = {arrow::field("a", arrow::int32(), false), arrow::field("b", b->data_type(), false)};
  auto s = arrow::StructArray::try_new(sf, {arrow::Int32Array::from_vector(a_values), b}, std::nullopt).value();
  add("list", arrow::ListArray::try_new(arrow::field("item", s->data_type(), true),
                                        arrow::Buffer::from_vector(std::move(list_offsets)), s, std::nullopt)
                  .value());

  // Dictionaries over text and over Int8 values.
  std::vector<int32_t> keys(kBaseRows);
  std::vector<uint16_t> small_keys(kBaseRows);
  for (int64_t i = 0; i < kBaseRows; ++i) {
    // The keys go 0, 3, 2, 1 and repeat, so all four values are used, in an order other than that
    // of the dictionary.
    keys[i] = static_cast<int32_t>((i * 7) % 4);
    small_keys[i] = static_cast<uint16_t>(i % 3);
  }
  add("dict", arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector(keys),
                                              arrow::StringArray::from_vector({"red", "green", "blue", "cyan"}))
                  .value());
  add("dict_int8", arrow::DictionaryArray::try_new(arrow::UInt16Array::from_vector(small_keys),
                                                   arrow::Int8Array::from_vector({-5, 0, 9}))
                       .value());
  // Legacy datasets hold float dictionaries too: their values are plain pages read back.
  add("dict_float", arrow::DictionaryArray::try_new(arrow::UInt16Array::from_vector(small_keys),
                                                    arrow::Float32Array::from_vector({1.5f, -2.0f, 0.25f}))
                        .value());
  return cols;
}

class V1Files : public testing::V1Test {};

// Returns the first difference as text, or an empty string if there is none, so that EXPECT_EQ
// against "" prints the column and both arrays. Names come from `want`; the two schemas are not
// compared beyond their column count.
std::string diff(const arrow::RecordBatch& want, const arrow::RecordBatch& got) {
  if (want.num_columns() != got.num_columns()) return "column counts differ";
  for (size_t c = 0; c < want.num_columns(); ++c) {
    if (!want.column(c)->equals(*got.column(c))) {
      return want.schema()->field(c)->name() + ": want " + want.column(c)->debug_string() + " got " +
             got.column(c)->debug_string();
    }
  }
  return "";
}

// Writes all the columns of every_kind() to one file and compares each read with the same rows of
// a batch built in memory. The writer gets `schema`; the reads use `stored`, the writer's own
// schema with its dictionary values loaded back from the file.
TEST_F(V1Files, EveryPageKindReadsBackForEverySelection) {
  auto cols = every_kind();
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> base;
  for (auto& [f, a] : cols) {
    fields.push_back(f);
    base.push_back(a);
  }
  Schema schema = schema_of(fields);
  for (Field& f : schema.fields) {
    if (f.data_type()->id() == arrow::TypeId::Dictionary) {
      // The fields and `base` are in the same order, so the place of the field in its vector is
      // the index of its array. This works because the loop goes by reference.
      f.set_dictionary_values(arrow::as<arrow::DictionaryArray>(*base[&f - schema.fields.data()]).values());
    }
  }
  // Slices carry an array offset into the writer, which has to write from the first row of the
  // slice and not from the start of the buffer.
  auto slice = [&](int64_t off, int64_t len) {
    std::vector<arrow::ArrayRef> cs;
    for (const auto& a : base) cs.push_back(a->slice(off, len));
    return batch_of(schema, cs);
  };
  // Batches of 5, 0 and 7 rows, the last from two sliced record batches.
  std::vector<std::vector<arrow::RecordBatch>> writes = {{slice(2, 5)}, {slice(0, 0)}, {slice(10, 3), slice(20, 4)}};
  auto ow = store_->create(path("all")).value();
  FileWriter w(std::move(ow), schema);
  for (const auto& batches : writes) ASSERT_TRUE(w.write(batches)) << w.write(batches).error().to_string();
  // The total is 5 + 0 + 7 rows. The batch without rows shows in the offsets as a repeated 5.
  ASSERT_EQ(w.finish().value(), 12u);
  EXPECT_EQ(w.metadata().batch_offsets, (std::vector<int32_t>{0, 5, 5, 12}));

  // The dictionary values come from the file, as a reader of the file's schema loads them.
  Schema stored = w.schema();
  // With the values cleared, the keys can be resolved through nothing but what
  // load_schema_dictionaries() reads from the file.
  for (Field& f : stored.fields) {
    if (f.dictionary) f.dictionary->values = nullptr;
  }
  ASSERT_TRUE(load_schema_dictionaries(stored, counted("all")));
  auto reader = open("all", stored).value();
  EXPECT_EQ(reader.num_batches(), 3u);

  // The file holds base rows 2 to 6, 10 to 12 and 20 to 23, so file row 8 is base row 20. The
  // batch without rows adds nothing.
  std::vector<arrow::RecordBatch> parts = {slice(2, 5), slice(10, 3), slice(20, 4)};
  auto expected = arrow::compute::concat_batches(schema.to_arrow(), parts).value();
  auto rows_of = [&](std::vector<uint32_t> rows) {
    return arrow::compute::take_record_batch(expected, *arrow::UInt32Array::from_vector(rows)).value();
  };
  struct Read {
    int32_t batch;
    ReadBatchParams params;
    std::vector<uint32_t> rows;  // of the whole file
  };
  // The params count from the first row of the batch, `rows` from the first row of the file. Batch
  // 2 starts at file row 5, so its rows 1, 2, 2, 6 are file rows 6, 7, 7, 11.
  std::vector<Read> reads = {
      {0, ReadBatchParams::full(), {0, 1, 2, 3, 4}},
      {0, ReadBatchParams::range(1, 3), {1, 2}},
      {0, ReadBatchParams::to(2), {0, 1}},
      {0, ReadBatchParams::from(3), {3, 4}},
      {0, ReadBatchParams::indices(arrow::UInt32Array::from_vector({0, 0, 3, 4, 4})), {0, 0, 3, 4, 4}},
      {1, ReadBatchParams::full(), {}},
      {2, ReadBatchParams::full(), {5, 6, 7, 8, 9, 10, 11}},
      {2, ReadBatchParams::range(2, 6), {7, 8, 9, 10}},
      {2, ReadBatchParams::indices(arrow::UInt32Array::from_vector({1, 2, 2, 6})), {6, 7, 7, 11}},
  };
  for (const auto& r : reads) {
    auto got = reader.read_batch(r.batch, r.params, stored);
    ASSERT_TRUE(got) << r.params.debug_string() << ": " << got.error().to_string();
    EXPECT_EQ(diff(rows_of(r.rows), *got), "") << "batch " << r.batch << " " << r.params.debug_string();
  }
  std::vector<uint32_t> unsorted = {11, 0, 6, 6, 3};
  // The rows come back in ascending order with repeats kept, not in the order asked for.
  auto taken = reader.take(unsorted, stored).value();
  EXPECT_EQ(diff(rows_of({0, 3, 6, 6, 11}), taken), "");
  // Rows 3..9 are rows 3..5 of batch 0 and rows 0..4 of batch 2, with the empty batch 1 between
  // them.
  EXPECT_EQ(diff(rows_of({3, 4, 5, 6, 7, 8}), reader.read_range(3, 9, stored).value()), "");
  // An empty or reversed range is an empty batch of the projection, read from nothing, even
  // past the last row; a range that ends past it is refused.
  for (auto [start, end] : {std::pair<uint64_t, uint64_t>{5, 5}, {9, 3}, {50, 50}}) {
    // Clears the reads of the earlier selections, so the count below belongs to this range.
    last_reader_->take_ranges();
    auto none = reader.read_range(start, end, stored);
    ASSERT_TRUE(none) << start << ".." << end << ": " << none.error().to_string();
    EXPECT_EQ(none->num_rows(), 0);
    EXPECT_TRUE(none->schema()->equals(*stored.to_arrow())) << start << ".." << end;
    EXPECT_EQ(last_reader_->reads.load(), 0) << start << ".." << end;
  }
  auto past = reader.read_range(0, 13, stored);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), VimraError::Kind::IO);
  EXPECT_EQ(text_of(past.error()), "Range 0..13 is out of bounds 12");
}

TEST_F(V1Files, ListReadsTheOffsetsTheSelectionNeeds) {
  // Offsets [0, 2, 2, 5, 9]: Range 1..3 reads offsets 1..4 and items 2..5; Indices [1, 3]
  // reads offsets 1..5 and the items of each list apart; [3, 3] gives the fourth list twice.
  auto items = arrow::Int64Array::from_vector({0, 1, 2, 3, 4, 5, 6, 7, 8});
  auto list = arrow::ListArray::try_new(arrow::field("item", arrow::int64()),
                                        arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 5, 9}), items, std::nullopt)
                  .value();
  Schema schema = schema_of({arrow::field("l", list->data_type(), false)});
  ASSERT_TRUE(write_file("lists", schema, {{batch_of(schema, {list})}}));
  auto reader = open("lists", schema).value();
  const Field& f = schema.fields[0];
  auto offsets_of = [](const arrow::ArrayRef& a) {
    auto o = arrow::as<arrow::ListArray>(*a).value_offsets();
    return std::vector<int32_t>(o.begin(), o.end());
  };
  // Drops the reads of the open, which would otherwise count among the two expected below.
  last_reader_->take_ranges();
  auto mid = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::range(1, 3)).value();
  // Offsets 2, 2, 5 are read and the first is subtracted from each, giving 0, 0, 3, because the
  // items read with them start at item 2.
  EXPECT_EQ(offsets_of(mid), (std::vector<int32_t>{0, 0, 3}));
  // One read is for the offsets and one for the items they bound.
  EXPECT_EQ(last_reader_->take_ranges().size(), 2u);
  auto two = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::indices(arrow::UInt32Array::from_vector({1, 3}))).value();
  // List 1 is empty and list 3 holds items 5..9, so lengths 0 and 4 add up to the offsets 0, 0, 4.
  EXPECT_EQ(offsets_of(two), (std::vector<int32_t>{0, 0, 4}));
  EXPECT_TRUE(arrow::as<arrow::ListArray>(*two).values()->equals(*arrow::Int64Array::from_vector({5, 6, 7, 8})));
  auto twice = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::indices(arrow::UInt32Array::from_vector({3, 3}))).value();
  // Each repeat counts its four items again, so the offsets go 0, 4, 8 rather than pointing twice
  // at the same items.
  EXPECT_EQ(offsets_of(twice), (std::vector<int32_t>{0, 4, 8}));
  EXPECT_EQ(offsets_of(reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::full()).value()),
            (std::vector<int32_t>{0, 2, 2, 5, 9}));
  auto ranges = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::ranges({{0, 1}}));
  EXPECT_EQ(text_of(ranges.error()), "ReadBatchParams::Ranges should not be used in v1 files");
  // read_array() takes a row list as it is and refuses a descending one for a list column;
  // reader.take() accepts rows in any order because it sorts them first.
  auto unsorted = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::indices(arrow::UInt32Array::from_vector({3, 1})));
  EXPECT_EQ(unsorted.error().kind(), VimraError::Kind::InvalidInput);
}

// A take whose lists hold more items than 32-bit offsets address (one long list of nulls,
// which cost no bytes, taken twice) is refused, not summed into a wrapped offset.
TEST_F(V1Files, ATakeOfListsPastTheOffsetWidthIsRefused) {
  // 2^30 + 1 items fit 32-bit offsets once. Taken twice they make 2^31 + 2, above the largest
  // offset, 2^31 - 1.
  const int64_t half = (int64_t{1} << 30) + 1;
  auto list = arrow::ListArray::try_new(arrow::field("item", arrow::null()),
                                        arrow::Buffer::from_vector(std::vector<int32_t>{0, static_cast<int32_t>(half)}),
                                        arrow::NullArray::make(half), std::nullopt)
                  .value();
  Schema schema = schema_of({arrow::field("l", list->data_type(), false)});
  ASSERT_TRUE(write_file("long_lists", schema, {{batch_of(schema, {list})}}));
  auto reader = open("long_lists", schema).value();
  const Field& f = schema.fields[0];
  // The single take has to succeed, so that the refusal below can be put down to the sum of the
  // lengths and not to one long list.
  auto once = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::indices(arrow::UInt32Array::from_vector({0})));
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(arrow::as<arrow::ListArray>(**once).values()->length(), half);
  auto twice = reader.read_array(f, 0, *reader.page_table(), ReadBatchParams::indices(arrow::UInt32Array::from_vector({0, 0})));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), VimraError::Kind::Arrow) << twice.error();
  EXPECT_NE(text_of(twice.error()).find("32-bit offsets"), std::string::npos) << twice.error();
}

// split_row_range() turns a range of file rows into batch numbers, each with a range counted from
// that batch's first row. It needs just batch_offsets, so a bare Metadata is enough to call it.
TEST_F(V1Files, SplitRowRange) {
  struct Case {
    std::vector<int32_t> offsets;
    uint64_t start, end;
    std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>> want;
  };
  // Rows 5..15 over batches 0..10 and 10..20 give 5..10 of batch 0 and 0..5 of batch 1. An empty
  // range inside a batch gives one empty piece, while one on a batch boundary gives none. A batch
  // without rows is listed as 0..0 when the range runs across it but skipped when the range starts
  // there, so 10..12 goes straight to batch 2.
  std::vector<Case> cases = {
      {{0, 10, 20}, 5, 15, {{0, {5, 10}}, {1, {0, 5}}}},
      {{0, 10, 20}, 10, 20, {{1, {0, 10}}}},
      {{0, 10, 20}, 0, 20, {{0, {0, 10}}, {1, {0, 10}}}},
      {{0, 10, 20}, 5, 5, {{0, {5, 5}}}},
      {{0, 10, 20}, 10, 10, {}},
      {{0, 10, 20}, 0, 0, {}},
      {{0, 10, 20}, 15, 20, {{1, {5, 10}}}},
      {{0, 10, 10, 20}, 10, 12, {{2, {0, 2}}}},
      {{0, 10, 10, 20}, 5, 15, {{0, {5, 10}}, {1, {0, 0}}, {2, {0, 5}}}},
      {{}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.batch_offsets = c.offsets;
    EXPECT_EQ(m.split_row_range(c.start, c.end).value(), c.want) << c.start << ".." << c.end;
  }
  Metadata m;
  m.batch_offsets = {0, 10, 20};
  EXPECT_EQ(text_of(m.split_row_range(15, 21).error()), "Range 15..21 is out of bounds 20");
}

TEST_F(V1Files, TakesGroupRowsByBatch) {
  Schema schema = schema_of({arrow::field("x", arrow::int64(), false)});
  // Three such columns, from 0, 10 and 20, make each value equal to its row number in the file, so
  // a take can be checked against its row list.
  auto col = [](int64_t from, int64_t n) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = from + i;
    return arrow::Int64Array::from_vector(v);
  };
  Schema s = schema;
  ASSERT_TRUE(write_file("t", s, {{batch_of(s, {col(0, 10)})}, {batch_of(s, {col(10, 10)})}, {batch_of(s, {col(20, 10)})}}));
  auto reader = open("t", s).value();
  last_reader_->take_ranges();
  // In order these are rows 3, 5, 5 of batch 0, then 14 as row 4 of batch 1 and 25 as row 5 of
  // batch 2: three groups, and one read for each.
  std::vector<uint32_t> rows = {25, 5, 3, 5, 14};
  auto got = reader.take(rows, s).value();
  EXPECT_TRUE(got.column(0)->equals(*arrow::Int64Array::from_vector({3, 5, 5, 14, 25}))) << got.column(0)->debug_string();
  EXPECT_EQ(last_reader_->take_ranges().size(), 3u);  // each batch once
  std::vector<uint32_t> past = {30};
  // Three batches of ten end at row 29, so row 30 falls to batch 3, one past the last.
  EXPECT_EQ(text_of(reader.take(past, s).error()), "batch_id: 3 out of bounds");
  EXPECT_EQ(reader.take({}, s).value().num_rows(), 0);
  EXPECT_EQ(text_of(reader.read_batch(0, ReadBatchParams::full(), Schema{}).error()), "no fields requested");
  EXPECT_EQ(reader.debug_string(), "FileReader { fragment: 0, path: \"" + path("t").as_str() + "\" }");

  // A failing take gives the failure of its groups in batch order, each group's bounds
  // checked before its read (a read without fields fails as "no fields requested").
  Schema unstored = s;
  // Neither this name nor this id was written to the file, so reading a batch with this projection
  // fails.
  unstored.fields[0].name = "y";
  unstored.fields[0].id = 99;
  // The expected text is taken from a direct read of batch 0, so the case below checks that take()
  // passes the same error on, whatever its wording.
  const std::string unstored_error = text_of(reader.read_batch(0, ReadBatchParams::full(), unstored).error());
  struct Case {
    const char* what;
    std::vector<uint32_t> rows;
    const Schema* projection;
    std::string error;
  };
  const Schema none;
  // Rows 30 and 2 are handled in batch order, so batch 0 fails first for want of fields although
  // row 30 was named first. With rows 30 and 31 the sole group is batch 3, whose number is refused
  // before the empty projection is noticed.
  const Case cases[] = {
      {"no fields, every row past the end", {30, 31}, &none, "batch_id: 3 out of bounds"},
      {"no fields, a row of batch 0", {30, 2}, &none, "no fields requested"},
      {"an unreadable batch 0 before a row past the end", {5, 30}, &unstored, unstored_error},
      {"readable rows before a row past the end", {5, 14, 30}, &s, "batch_id: 3 out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto taken = reader.take(c.rows, *c.projection);
    ASSERT_FALSE(taken);
    EXPECT_EQ(text_of(taken.error()), c.error);
  }
}

// The first cases are columns that the format could not give back as written, which have to be
// refused before a byte goes out, beside one that it can store. The rest covers schemas that do
// not match, the row limit, a write that fails part-way, and dictionaries found incomplete at
// finish().
TEST_F(V1Files, WriterRefusesWhatItCannotStore) {
  struct Case {
    const char* name;
    arrow::FieldRef field;
    arrow::ArrayRef array;
    std::string message;  // empty: the write succeeds
  };
  arrow::Int64Builder nb;
  nb.append_value(1);
  nb.append_null();
  auto values = arrow::StringArray::from_vector({"x", "y"});
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  // A null struct row and a null list row over values a version-1 page could hold.
  auto null_second = [] {
    // Two validity bits, valid and then null, shared by the struct and the list below.
    arrow::NullBufferBuilder b;
    b.append(true);
    b.append(false);
    return b.finish();
  };
  arrow::Fields point = {arrow::field("x", arrow::int32(), false)};
  auto null_struct =
      arrow::StructArray::try_new(point, {arrow::Int32Array::from_vector({1, 2})}, null_second()).value();
  auto item = arrow::field("item", arrow::int32(), false);
  // The null list has no items, as its offsets are 1 and 1, so nothing but its validity tells it
  // from an empty list.
  auto null_list = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 1}),
                                             arrow::Int32Array::from_vector({7}), null_second())
                       .value();
  // Text pages keep a null as a zero-length entry. That is why "" is refused in a nullable column,
  // where it would turn into a null, and accepted in one that is not nullable, where it reads back
  // as empty.
  std::vector<Case> cases = {
      {"null struct row", arrow::field("p", arrow::struct_(point), true), null_struct,
       "The field `p` holds null rows, which a version-1 file cannot store"},
      {"null list row", arrow::field("l", arrow::list(item), true), null_list,
       "The field `l` holds null rows, which a version-1 file cannot store"},
      {"null in a plain page", arrow::field("n", arrow::int64(), true), nb.finish(),
       "The field `n` holds null values, which a version-1 file cannot store"},
      {"empty value in a nullable column", arrow::field("s", arrow::utf8(), true), arrow::StringArray::from_vector({"a", ""}),
       "The field `s` holds empty values, which a version-1 file reads back as null"},
      {"empty value, not nullable", arrow::field("s", arrow::utf8(), false), arrow::StringArray::from_vector({"a", ""}), ""},
      {"null where none is allowed", arrow::field("s", arrow::utf8(), false), arrow::StringArray::from_optional({"a", std::nullopt}),
       "The field `s` contained null values even though the field is marked non-null in the schema"},
      {"another dictionary", arrow::field("d", dict_type, false),
       arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({0}), arrow::StringArray::from_vector({"z"})).value(),
       "The field `d` holds dictionary values that differ from those of the file"},
  };
  for (const auto& c : cases) {
    Schema schema = schema_of({c.field});
    // The file's dictionary is x, y while the batch for this case brings z. Its key 0 would read
    // back as x.
    if (c.field->data_type()->id() == arrow::TypeId::Dictionary) schema.fields[0].set_dictionary_values(values);
    FileWriter w(store_->create(path("refused")).value(), schema);
    // The batch's field is made nullable so that RecordBatch::try_new lets the null through; the
    // refusal then has to come from the writer, which goes by its own schema.
    auto batch = arrow::RecordBatch::try_new(arrow::schema({c.field->with_nullable(true)}), {c.array}).value();
    auto r = w.write(std::vector<arrow::RecordBatch>{batch});
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(text_of(r.error()), c.message) << c.name;
    EXPECT_EQ(w.tell(), 0u) << c.name;  // nothing written
  }

  // Columns out of order, or of another type, do not match the file's schema.
  Schema two = schema_of({arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::utf8(), false)});
  FileWriter w(store_->create(path("mismatch")).value(), two);
  // Both columns are present with the right types; it is their order alone that does not match.
  auto swapped = arrow::RecordBatch::try_new(
                     arrow::schema({arrow::field("b", arrow::utf8(), false), arrow::field("a", arrow::int32(), false)}),
                     {arrow::StringArray::from_vector({"x"}), arrow::Int32Array::from_vector({1})})
                     .value();
  EXPECT_EQ(w.write(std::vector{swapped}).error().kind(), VimraError::Kind::SchemaMismatch);
  // Nullable fields in a batch are accepted for non-null fields of the file, as long as the arrays
  // hold no nulls.
  auto loose = arrow::RecordBatch::try_new(
                   arrow::schema({arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8(), true)}),
                   {arrow::Int32Array::from_vector({1}), arrow::StringArray::from_vector({"x"})})
                   .value();
  EXPECT_TRUE(w.write(std::vector{loose}));
  // A write of no record batches succeeds and adds no batch, so the offsets stay at 0, 1. A record
  // batch without rows is another matter: it adds a batch of length 0.
  EXPECT_TRUE(w.write(std::vector<arrow::RecordBatch>{}));
  EXPECT_EQ(w.metadata().batch_offsets, (std::vector<int32_t>{0, 1}));

  // 2^31 rows are more than the signed 32-bit offsets hold: refused before anything is written.
  Schema nulls = schema_of({arrow::field("n", arrow::null(), true)});
  FileWriter big(store_->create(path("big")).value(), nulls);
  // Null columns give 2^30 rows without values to store. The first write brings the file to 2^30
  // rows and the second would bring it to 2^31, one above the largest Int32.
  auto half = batch_of(nulls, {arrow::NullArray::make(int64_t{1} << 30)});
  ASSERT_TRUE(big.write(std::vector{half}));
  auto over = big.write(std::vector{half});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), VimraError::Kind::InvalidInput);
  // The offsets are still 0 and 2^30: the refused write left no entry behind.
  EXPECT_EQ(big.metadata().batch_offsets.size(), 2u);

  // A write that fails part-way leaves no file to complete.
  Schema odd = two;
  // Plain encoding cannot hold Utf8 values, so column `a` is written and column `b` fails, which
  // leaves bytes in the file that belong to no batch.
  odd.fields[1].encoding = Encoding::Plain;
  FileWriter broken(store_->create(path("broken")).value(), odd);
  auto partial = broken.write(std::vector{batch_of(odd, {arrow::Int32Array::from_vector({1}), arrow::StringArray::from_vector({"x"})})});
  ASSERT_FALSE(partial);
  EXPECT_GT(broken.tell(), 0u);
  // After the failure the writer refuses to finish, and it also refuses `loose`, a batch that the
  // writer of the matching schema took above.
  EXPECT_FALSE(broken.finish());
  EXPECT_FALSE(broken.write(std::vector{loose}));

  FileWriter empty(store_->create(path("empty")).value(), two);
  EXPECT_EQ(text_of(empty.finish().error()), "empty page table");
  // A file never written to is refused for that first, whatever its dictionaries lack.
  FileWriter no_values(store_->create(path("no_values")).value(),
                       schema_of({arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8()), false)}));
  EXPECT_EQ(text_of(no_values.finish().error()), "empty page table");
  // Once written to, a dictionary field without its values, or without its record, is refused
  // when the file is finished.
  for (bool record : {true, false}) {
    Schema dict = schema_of({arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8()), false)});
    // With this record the field has a dictionary entry that lacks its values; without it there is
    // no entry at all. The two get different messages.
    if (record) dict.fields[0].dictionary = FieldDictionary{0, 0, nullptr};
    FileWriter dw(store_->create(path(record ? "dict_record" : "dict_none")).value(), dict);
    ASSERT_TRUE(dw.write(std::vector{batch_of(dict, {arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({0}),
                                                                                      arrow::StringArray::from_vector({"a"}))
                                                      .value()})}));
    auto refused = dw.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VimraError::Kind::IO);
    EXPECT_EQ(text_of(refused.error()), record ? "Vimra field d is dictionary type, but misses the dictionary value array"
                                               : "Vimra field d misses dictionary info");
  }

  Schema bools = schema_of({arrow::field("d", arrow::dictionary(arrow::int32(), arrow::boolean()), false)});
  bools.fields[0].set_dictionary_values(arrow::BooleanArray::from_vector({true}));
  FileWriter bw(store_->create(path("bools")).value(), bools);
  // The write passes with Boolean dictionary values, and their type is refused at finish().
  ASSERT_TRUE(bw.write(std::vector{batch_of(bools, {arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({0}),
                                                                                     arrow::BooleanArray::from_vector({true}))
                                                     .value()})}));
  EXPECT_EQ(text_of(bw.finish().error()), "Does not support Boolean as dictionary value type");
  // Such values are never loaded either: the schema is refused before any byte is read.
  auto r = reader_of("bool_values", std::string(64, '\0'));
  auto loaded = load_dictionary_values(bools.fields[0], r);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), VimraError::Kind::Schema);
  EXPECT_EQ(text_of(loaded.error()), "Does not support Boolean as dictionary value type");
  EXPECT_EQ(r->reads.load(), 0);
}

// Of several faulty dictionary fields, the lowest field id's fault is reported, whatever the
// fields' order in the schema.
TEST_F(V1Files, DictionaryFieldsAreCheckedInFieldIdOrder) {
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  Schema schema = schema_of({arrow::field("late", dict_type, false),
                             arrow::field("s", arrow::struct_({arrow::field("early", dict_type, false)}), false)});
  // Pre-order visits late, s, early; their ids say early, late, s.
  schema.fields[0].id = 4;
  schema.fields[1].id = 7;
  schema.fields[1].children[0].id = 2;
  // The two fields are faulty in different ways, so the message tells which was reached first:
  // `late` has a record without values, and `early` has no record.
  schema.fields[0].dictionary = FieldDictionary{0, 0, nullptr};
  auto refused = check_schema_dictionaries(schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Vimra field early misses dictionary info");
  // With id 9 `early` now comes after `late`, whose id is 4, and the reported fault changes
  // although the order of the schema did not.
  schema.fields[1].children[0].id = 9;
  refused = check_schema_dictionaries(schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Vimra field late is dictionary type, but misses the dictionary value array");
}

// Binary dictionary values keep no validity: a non-null field's empty values load back as
// themselves, a nullable field's nulls as nulls; what would come back otherwise is refused.
TEST_F(V1Files, BinaryDictionaryValuesReadBackAsWritten) {
  struct Case {
    const char* name;
    bool nullable;
    arrow::ArrayRef values;
    std::string refusal;  // empty: the file is finished and the values load back equal
  };
  // A zero-length value means null in a nullable field and empty in any other. An empty value in a
  // nullable field and a null in a non-null one would each come back as the other, so these two
  // are refused and the remaining three load back equal.
  std::vector<Case> cases = {
      {"empty value, not nullable", false, arrow::StringArray::from_vector({"", "a"}), ""},
      {"empty large binary, not nullable", false, arrow::LargeBinaryArray::from_strings({"b", ""}), ""},
      {"null value, nullable", true, arrow::StringArray::from_optional({"a", std::nullopt}), ""},
      {"empty value, nullable", true, arrow::StringArray::from_vector({"", "a"}),
       "The field `d` holds an empty dictionary value, which a version-1 file reads back as null"},
      {"null value, not nullable", false, arrow::StringArray::from_optional({"a", std::nullopt}),
       "The field `d` holds null dictionary values, which a version-1 file cannot store"},
  };
  for (const auto& c : cases) {
    auto type = arrow::dictionary(arrow::int32(), c.values->data_type());
    Schema schema = schema_of({arrow::field("d", type, c.nullable)});
    schema.fields[0].set_dictionary_values(c.values);
    FileWriter w(store_->create(path("dict_values")).value(), schema);
    // Keys 1, 0, 1 use both values, so the null or empty one is among the rows read back.
    auto keys = arrow::Int32Array::from_vector({1, 0, 1});
    ASSERT_TRUE(w.write(std::vector{batch_of(schema, {arrow::DictionaryArray::try_new(keys, c.values).value()})}))
        << c.name;
    // The write of the keys succeeds in all five cases; the dictionary values are judged here.
    auto finished = w.finish();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error().kind(), VimraError::Kind::InvalidInput) << c.name;
      EXPECT_EQ(text_of(finished.error()), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(finished) << c.name << ": " << finished.error().to_string();
    Schema stored = w.schema();
    // Cleared so that the comparison below sees values read from the file and not the ones set
    // above.
    stored.fields[0].dictionary->values = nullptr;
    ASSERT_TRUE(load_schema_dictionaries(stored, counted("dict_values"))) << c.name;
    const auto& loaded = stored.fields[0].dictionary->values;
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_TRUE(loaded->equals(*c.values)) << c.name << ": " << loaded->debug_string();
    auto rows = open("dict_values", stored).value().read_batch(0, ReadBatchParams::full(), stored);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_TRUE(rows->column(0)->equals(*arrow::DictionaryArray::try_new(keys, c.values).value())) << c.name;
  }
}

}  // namespace
}  // namespace vimra::datafile::v1

namespace vimra::datafile::v1 {
namespace {

// An open costs the size, one tail read and one read per page table; the cache serves the
// next open of the file without reads, and the shared parts count once in a footprint.
TEST_F(V1Files, OpensReadTheTailAndTablesOnceThroughTheCache) {
  Schema schema = schema_of({arrow::field("x", arrow::int64(), false)});
  ASSERT_TRUE(write_file("c", schema, {{batch_of(schema, {arrow::Int64Array::from_vector({1, 2})})},
                                       {batch_of(schema, {arrow::Int64Array::from_vector({3})})}}));
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  auto first = open("c", schema, &cache).value();
  EXPECT_EQ(last_reader_->reads.load(), 3);  // tail, page table, statistics table
  auto reader = last_reader_;
  // Opening through the same counting reader lets its count show whether the cache was used: it
  // stays at 3.
  auto second = LegacyFileReader::open_from_reader(path("c").as_str(), reader, nullptr, schema, 7, 0, 0, &cache).value();
  EXPECT_EQ(reader->reads.load(), 3);
  // These compare addresses, not contents: both readers hold the same object for each of the three
  // parts.
  EXPECT_EQ(second.metadata().get(), first.metadata().get());
  EXPECT_EQ(second.page_table().get(), first.page_table().get());
  EXPECT_EQ(second.stats_page_table().get(), first.stats_page_table().get());

  DeepSizeContext ctx;
  // A context remembers the shared parts it has already counted, so under the same context
  // `second` adds less than `first` did. Under a fresh context it counts them again and comes to
  // the same size as `first`.
  size_t one = first.owned_footprint(ctx);
  size_t schema_part = second.owned_footprint(ctx);
  EXPECT_GT(one, schema_part);
  DeepSizeContext fresh;
  EXPECT_EQ(second.owned_footprint(fresh), one);
  EXPECT_EQ(first.page_table()->owned_footprint(), 28 + 2 * 23u);
}

}  // namespace
}  // namespace vimra::datafile::v1
