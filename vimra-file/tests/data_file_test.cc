// Data files written by the writer and read back by the reader, through a real local file,
// the I/O scheduler and the metadata cache.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <thread>

#include "platform/arrow/compute/take.h"
#include "vimra-file/tests/data_file_fixture.h"

namespace vimra::datafile {
namespace {

using testing::collect;
using testing::concat;
using testing::DataFileTest;

// Seven top-level fields, two of which nest: the fixed-size list `v` and the struct `st` with
// children `x` and `y`. types_batch builds its arrays in this order and looks `st` up by position,
// and every_selection counts file columns from it, so a change here must be carried into both.
arrow::SchemaRef types_schema() {
  auto inner = arrow::Fields{arrow::field("x", arrow::int32(), true), arrow::field("y", arrow::utf8(), false)};
  return std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("i32", arrow::int32(), true), arrow::field("i64", arrow::int64(), false),
      arrow::field("f64", arrow::float64(), true), arrow::field("s", arrow::utf8(), true),
      // The stored logical type keeps no nullability for a list's item: it reads back nullable.
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 4), true),
      arrow::field("st", arrow::struct_(inner), true), arrow::field("u", arrow::uint64(), false)});
}

// Builds `n` rows whose content depends only on the absolute row number r = first + k. Consecutive
// batches therefore continue one another, and a wrong, shifted or repeated row shows up as a wrong
// value. The nullable columns use different moduli so their nulls fall on different rows: row 3 is
// null in `i32` and `x`, row 4 in `v`, row 5 in `f64`.
arrow::RecordBatch types_batch(const arrow::SchemaRef& schema, uint64_t first, int64_t n, bool struct_nulls) {
  std::vector<std::optional<int32_t>> i32, x;
  std::vector<int64_t> i64;
  std::vector<std::optional<double>> f64;
  std::vector<std::optional<std::string_view>> s;
  std::vector<std::string> store, ys;
  std::vector<float> v;
  std::vector<uint64_t> u;
  arrow::NullBufferBuilder v_valid, st_valid;
  store.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    const uint64_t r = first + static_cast<uint64_t>(k);
    i32.push_back(r % 7 == 3 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(r * 5)));
    i64.push_back(static_cast<int64_t>(r) * -1000003);
    f64.push_back(r % 5 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(r) / 3));
    store.push_back("text " + std::to_string(r) + std::string(r % 17, 'q'));
    ys.push_back("y" + std::to_string(r % 13));
    // Four floats are added even for a row whose list is null, since the child array must hold 4 *
    // n values whatever the validity says. Row 9 gives 9, 9.125, 9.25 and 9.375, all exact in a
    // float.
    for (int d = 0; d < 4; ++d) v.push_back(static_cast<float>(r) + static_cast<float>(d) / 8);
    v_valid.append(r % 11 != 4);
    // Format 2.0 stores no nulls of a struct itself, only of its children.
    st_valid.append(!struct_nulls || r % 9 != 2);
    // The children get a value or null of their own whether or not the struct row is valid. Row 2
    // with struct_nulls set is a null struct over x = 2 and y = "y2".
    x.push_back(r % 3 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(r)));
    u.push_back(r << 20);
  }
  // The string views are taken in a second pass, once `store` has stopped growing: a view into a
  // string that a reallocation moves would dangle. The null rule uses the absolute row here too,
  // so rows 1, 7, 13 and so on are null in any split into batches.
  for (size_t k = 0; k < store.size(); ++k)
    s.push_back((first + k) % 6 == 1 ? std::nullopt : std::optional<std::string_view>(store[k]));
  // Field 5 is `st`. Taking its child fields from the schema keeps the array's type identical to
  // the declared one, including which child is nullable.
  auto st_type = schema->field(5)->data_type();
  auto st = arrow::StructArray::try_new(st_type->fields(),
                                        {arrow::Int32Array::from_optional(x), arrow::StringArray::from_strings(ys)},
                                        st_valid.finish())
                .value();
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 4,
                                                arrow::Float32Array::from_vector(v), v_valid.finish())
                 .value();
  return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_optional(i32), arrow::Int64Array::from_vector(i64),
                                              arrow::Float64Array::from_optional(f64), arrow::StringArray::from_optional(s),
                                              vec, st, arrow::UInt64Array::from_vector(u)})
      .value();
}

// Carries the row number from batch to batch, so the joined batches equal one long run. Sizes 700,
// 1, 299 and 1000 start at rows 0, 700, 701 and 1000. A size of 0 would add an empty batch and
// leave the numbering alone.
std::vector<arrow::RecordBatch> types_batches(const arrow::SchemaRef& schema, std::vector<int64_t> sizes,
                                              bool struct_nulls) {
  std::vector<arrow::RecordBatch> out;
  uint64_t row = 0;
  for (int64_t n : sizes) {
    out.push_back(types_batch(schema, row, n, struct_nulls));
    row += static_cast<uint64_t>(n);
  }
  return out;
}

// The read gave exactly `rows` of `whole`, in order, in batches of at most batch_size.
void expect_rows(const arrow::RecordBatch& whole, const std::vector<arrow::RecordBatch>& got,
                 const std::vector<uint32_t>& rows, uint32_t batch_size, const std::string& what) {
  // The expected rows are picked from the written data with take, in the order of `rows` and with
  // repeats kept, so one check serves ranges and indices alike.
  auto taken = arrow::compute::take_record_batch(whole, *arrow::UInt32Array::from_vector(rows)).value();
  int64_t at = 0;
  for (size_t b = 0; b < got.size(); ++b) {
    ASSERT_EQ(got[b].num_columns(), whole.num_columns()) << what;
    // Every batch but the last must be full. The 360 rows of a range read at batch size 100 must
    // arrive as 100, 100, 100 and 60.
    if (b + 1 < got.size()) {
      EXPECT_EQ(got[b].num_rows(), batch_size) << what;
    }
    // Each column is compared with the matching slice of the expected rows. The slice starts at
    // `at`, the number of rows in the batches before this one.
    for (size_t c = 0; c < whole.num_columns(); ++c) {
      auto want = taken.column(c)->slice(at, got[b].num_rows());
      ASSERT_TRUE(want->equals(*got[b].column(c))) << what << ": batch " << b << " column " << c << "\nwant "
                                                  << want->debug_string() << "\ngot " << got[b].column(c)->debug_string();
    }
    at += got[b].num_rows();
  }
  // The loop compares only the batches that arrived, so this total is what catches a read that
  // ends early or gives nothing at all.
  EXPECT_EQ(at, static_cast<int64_t>(rows.size())) << what;
}

// Half-open like the read ranges: iota(10, 20) gives 10 to 19, and start >= end gives an empty
// vector.
std::vector<uint32_t> iota(uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = start; i < end; ++i) out.push_back(i);
  return out;
}

// Writes one file in the given format and reads it through both read paths for each selection. It
// is a plain function, so a failed ASSERT leaves only this function and the calling test goes on
// to its next version.
void every_selection(DataFileTest& t, VimraFileVersion version) {
  const std::string name = std::string("types-") + std::string(encoding::version_display(version)) + ".vimra";
  auto schema = types_schema();
  // Nulls of the struct itself are generated only for 2.1 and later, since 2.0 would not give them
  // back and the comparison with the written rows would fail.
  auto batches = types_batches(schema, {700, 1, 299, 1000}, encoding::is_v2_1_or_later(version));
  // A small data cache makes several pages per column.
  V2FileWriterOptions options;
  // Split evenly, this is 4096 bytes for each of the seven top-level fields, while `i64` alone
  // holds 2000 * 8 = 16,000 bytes.
  options.data_cache_bytes = 7 * 4096;
  options.format_version = version;
  auto written = t.write(name, schema, batches, options);
  ASSERT_TRUE(written.has_value()) << written.error();
  // finish() reports the row count, 700 + 1 + 299 + 1000. It is an ASSERT because the selections
  // below reach up to row 1999.
  ASSERT_EQ(*written, 2000u);
  auto whole = concat(schema, batches);
  auto reader = t.open_reader(name);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ((*reader)->num_rows(), 2000u);
  EXPECT_EQ((*reader)->version(), encoding::is_v2_1_or_later(version) ? VimraFileVersion::V2_1 : VimraFileVersion::V2_0);
  // In 2.1 only fields without children own columns: the struct `st` has none of its own.
  EXPECT_EQ((*reader)->base_projection().column_indices.size(), encoding::is_v2_1_or_later(version) ? 8u : 9u);
  // The nine are the seven top-level fields plus `x` and `y`; leaving out `st` makes eight. The
  // fixed-size list `v` counts as one column in both formats, its item adding none.
  EXPECT_EQ((*reader)->metadata()->column_infos.size(), encoding::is_v2_1_or_later(version) ? 8u : 9u);

  // The seed is fixed and mt19937's output is set by the standard, so each run selects the same
  // rows. Draws are made with replacement: a row drawn twice must also be returned twice, and
  // sorting keeps such repeats.
  std::mt19937 rng(7);
  std::vector<uint32_t> random_rows;
  for (int i = 0; i < 300; ++i) random_rows.push_back(rng() % 2000);
  std::vector<uint32_t> sorted_rows = random_rows;
  std::sort(sorted_rows.begin(), sorted_rows.end());
  // 710 rows from two separate ranges. The second one starts exactly on the single-row batch at
  // row 700 and runs over the written batch borders at 701 and 1000.
  auto ranges_rows = iota(10, 20);
  for (uint32_t r : iota(700, 1400)) ranges_rows.push_back(r);
  // The later rows come first, so the read must give 1990 to 1999 and then 0 to 4: ranges are
  // returned in the order asked for, not in file order.
  auto reversed_ranges_rows = iota(1990, 2000);
  for (uint32_t r : iota(0, 5)) reversed_ranges_rows.push_back(r);

  // `rows` states the expected result separately from `params`, so the check does not lean on the
  // reader's own reading of a selection.
  struct Case {
    std::string name;
    ReadBatchParams params;
    std::vector<uint32_t> rows;
  };
  // The edges are covered on purpose: `to` ends exactly at the row count, and `from` leaves only
  // the last row.
  std::vector<Case> cases = {
      {"full", ReadBatchParams::full(), iota(0, 2000)},
      {"range", ReadBatchParams::range(650, 1010), iota(650, 1010)},
      {"ranges", ReadBatchParams::ranges({{10, 20}, {700, 1400}}), ranges_rows},
      {"ranges out of order", ReadBatchParams::ranges({{1990, 2000}, {0, 5}}), reversed_ranges_rows},
      {"to", ReadBatchParams::to(2000), iota(0, 2000)},
      {"from", ReadBatchParams::from(1999), iota(1999, 2000)},
      {"sorted indices", ReadBatchParams::indices(arrow::UInt32Array::from_vector(sorted_rows)), sorted_rows},
      {"random indices", ReadBatchParams::indices(arrow::UInt32Array::from_vector(random_rows)), random_rows},
  };
  for (const auto& c : cases) {
    // For 2000 rows, 3 leaves a last batch of 2, 1024 gives 1024 and 976, and UINT32_MAX puts
    // everything into a single batch.
    for (uint32_t batch_size : {1u, 3u, 1024u, UINT32_MAX}) {
      // At one row per batch the long selections would cost one task per row. This drops the
      // 2000-row cases and the 710-row `ranges`, and keeps the 360-row range, the index cases and
      // the short ones.
      if (batch_size == 1 && c.rows.size() > 400) continue;
      const std::string what = c.name + " batch " + std::to_string(batch_size);
      // This path yields tasks rather than batches. The matching collect runs them one after
      // another and checks that each gives as many rows as its item announced.
      auto pending = (*reader)->read_ranges(c.params, batch_size, std::nullopt);
      ASSERT_TRUE(pending.has_value()) << what << ": " << pending.error();
      auto got = collect(std::move(*pending));
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
      expect_rows(whole, *got, c.rows, batch_size, what);
    }
    // The readahead may change how the work is scheduled but never the result, so rows and batch
    // sizes must be the same for each value, 0 included.
    for (uint32_t readahead : {0u, 1u, 8u}) {
      const std::string what = c.name + " readahead " + std::to_string(readahead);
      auto stream = (*reader)->read_stream_projected(c.params, 100, readahead);
      ASSERT_TRUE(stream.has_value()) << what << ": " << stream.error();
      // Counts top-level fields, seven in either format, and not the eight or nine file columns.
      // It has to come before the stream is moved into collect.
      EXPECT_EQ(stream->schema->num_fields(), schema->num_fields());
      auto got = collect(std::move(*stream));
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
      expect_rows(whole, *got, c.rows, 100, what);
    }
  }
}

TEST_F(DataFileTest, EveryTypeReadsBackForEverySelection) {
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(encoding::version_display(version));
    every_selection(*this, version);
  }
}

TEST_F(DataFileTest, DocumentsRowsReadBack) {
  // The documents table: nothing nullable, the vector's item field included.
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 768), false),
      arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
      arrow::field("modified_time", arrow::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  std::vector<float> all_values;
  std::vector<std::string> texts;
  // One single-row batch per chunk, as the indexer appends them, then a larger one.
  for (int64_t n : {1, 1, 1, 200}) {
    std::vector<float> v;
    std::vector<std::string> paths, chunk;
    std::vector<uint64_t> times;
    for (int64_t i = 0; i < n; ++i) {
      // `texts` grows by one per row across all batches, so its size is the absolute row number.
      const size_t row = texts.size();
      for (int d = 0; d < 768; ++d) v.push_back(static_cast<float>(row) * 0.5f - static_cast<float>(d));
      // Fifty rows in a row share a path, so rows 0 to 49 name report 0 and rows 200 to 202 name
      // report 4: long runs of equal strings.
      paths.push_back("C:\\Users\\me\\Documents\\report " + std::to_string(row / 50) + ".pdf");
      // With 203 rows the remainder is the row itself, so each text has a different length, from
      // no padding up to 202 letters.
      chunk.push_back("chunk " + std::to_string(row) + std::string(row % 300, 'z'));
      texts.push_back(chunk.back());
      times.push_back(1700000000u + row);
    }
    all_values.insert(all_values.end(), v.begin(), v.end());
    auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), 768,
                                                  arrow::Float32Array::from_vector(v), std::nullopt)
                   .value();
    batches.push_back(arrow::RecordBatch::try_new(schema, {vec, arrow::StringArray::from_strings(paths),
                                                           arrow::StringArray::from_strings(chunk),
                                                           arrow::UInt64Array::from_vector(times)})
                          .value());
  }
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(encoding::version_display(version));
    V2FileWriterOptions options;
    options.format_version = version;
    const std::string name = std::string("documents-") + std::string(encoding::version_display(version)) + ".vimra";
    ASSERT_EQ(write(name, schema, batches, options).value(), 203u);
    auto reader = open_reader(name).value();
    // 203 rows in batches of 64 come back as 64, 64, 64 and 11, so the three single-row batches
    // are merged with rows of the large one.
    auto got = collect(reader->read_stream_projected(ReadBatchParams::full(), 64, 4).value());
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<float> values;
    std::vector<std::string> read_texts;
    for (const auto& b : *got) {
      // The item field is written as not nullable but reads back nullable, so the floats are
      // gathered and compared as plain values instead of comparing whole arrays.
      auto vec = std::dynamic_pointer_cast<const arrow::FixedSizeListArray>(b.column(0));
      ASSERT_NE(vec, nullptr);
      auto floats = std::dynamic_pointer_cast<const arrow::Float32Array>(vec->values());
      ASSERT_NE(floats, nullptr);
      // The child array is indexed from its own start, so a list array that is a slice needs its
      // offset added, and that offset counts lists: offset 64 means float 64 * 768 = 49,152.
      for (int64_t i = 0; i < b.num_rows() * 768; ++i) values.push_back(floats->value(vec->offset() * 768 + i));
      auto text = std::dynamic_pointer_cast<const arrow::StringArray>(b.column(2));
      for (int64_t i = 0; i < b.num_rows(); ++i) read_texts.emplace_back(text->value(i));
      EXPECT_EQ(b.column(1)->null_count() + b.column(3)->null_count(), 0);
    }
    EXPECT_EQ(values, all_values);
    EXPECT_EQ(read_texts, texts);
  }
}

// A small file's pages are encoded on the writer's thread, a large one's on the CPU pool:
// either way the file holds the same bytes.
TEST_F(DataFileTest, PagesEncodedOnTheWritersThreadMatchThePools) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 768), false),
      arrow::field("text", arrow::utf8(), true), arrow::field("n", arrow::int64(), true)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t rows : {1, 150}) {  // 450 KiB of vectors in all: past the writer's own encoding
    std::vector<float> v;
    std::vector<std::string> text;
    std::vector<int64_t> n;
    for (int64_t i = 0; i < rows; ++i) {
      for (int d = 0; d < 768; ++d) v.push_back(static_cast<float>(i * 7 + d % 13));
      // Lengths run from 0 to 39, so the text column holds empty strings (rows 0, 40, 80 and 120
      // of the larger batch) next to longer ones.
      text.push_back(std::string(static_cast<size_t>(i % 40), 'a' + static_cast<char>(i % 26)));
      n.push_back(i * i - 50);
    }
    auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), 768,
                                                  arrow::Float32Array::from_vector(v), std::nullopt)
                   .value();
    batches.push_back(arrow::RecordBatch::try_new(
                          schema, {vec, arrow::StringArray::from_strings(text), arrow::Int64Array::from_vector(n)})
                          .value());
  }
  // Writes the same batches into memory and returns the bytes. The writer takes ownership of the
  // sink, so `sink` is a borrowed pointer that must not outlive `w`; the return copies the string
  // while `w` is still alive.
  auto written = [&](bool on_writers_thread) {
    auto out = std::make_unique<testing::StringWriter>();
    testing::StringWriter* sink = out.get();
    auto w = V2FileWriter::try_new_with_writer(std::move(out), Schema::try_from_arrow(*schema).value(), {}).value();
    // A named object, so that the setting holds for the writes and for finish(), which may still
    // have pages to encode. An unnamed temporary would be gone at the end of this statement.
    encoding::InlineEncodes here(on_writers_thread);
    for (const auto& b : batches) EXPECT_TRUE(w->write_batch(b).has_value());
    EXPECT_EQ(w->finish().value(), 151u);
    return sink->out;
  };
  const std::string pooled = written(false);
  // Makes sure the data stays large: 151 vectors of 768 floats are 463,872 bytes. If the batches
  // were shrunk, the two runs might no longer take different ways of encoding.
  EXPECT_GT(pooled.size(), 400'000u);
  EXPECT_EQ(written(true), pooled);
}

// Plain vectors and integers over pages that batches cross (and batches inside one page),
// read for every selection and batch size: the same rows as written, also where the rows
// of a batch that crosses a page end are read into a block of that batch's own.
TEST_F(DataFileTest, PlainValuesReadIntoBatchBlocksGiveTheWrittenRows) {
  constexpr int32_t kDim = 64;
  // The stored logical type keeps no nullability for a list's item: it reads back nullable.
  auto item = arrow::field("item", arrow::float32(), true);
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false), arrow::field("vector", arrow::fixed_size_list(item, kDim), false)});
  std::vector<arrow::RecordBatch> batches;
  int64_t row = 0;
  for (int64_t n : {1000, 333, 2667}) {
    std::vector<int64_t> ids;
    std::vector<float> v;
    // `row` runs on over all three batches while `i` restarts, so ids and vectors stay unique in
    // the whole file.
    for (int64_t i = 0; i < n; ++i, ++row) {
      ids.push_back(row * 7 - 3);
      // The fraction stays below one half and is exact in a float even at row 3999, so no two rows
      // share a value and a misplaced row cannot compare equal.
      for (int32_t d = 0; d < kDim; ++d) v.push_back(static_cast<float>(row) + static_cast<float>(d) / 128);
    }
    auto vec = arrow::FixedSizeListArray::try_new(item, kDim, arrow::Float32Array::from_vector(v), std::nullopt).value();
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids), vec}).value());
  }
  V2FileWriterOptions options;
  options.format_version = VimraFileVersion::V2_0;
  // A vector takes 64 * 4 = 256 bytes, and 200,000 / 256 is about 781 rows. The 4000 rows thus
  // span several vector pages, with page ends that do not line up with the written batches.
  options.data_cache_bytes = 2 * 200'000;  // vector pages of about 780 rows
  ASSERT_EQ(write("plain.vimra", schema, batches, options).value(), 4000u);
  auto whole = concat(schema, batches);
  auto reader = open_reader("plain.vimra").value();

  std::mt19937 rng(11);
  std::vector<uint32_t> sorted_rows;
  for (int i = 0; i < 500; ++i) sorted_rows.push_back(rng() % 4000);
  std::sort(sorted_rows.begin(), sorted_rows.end());
  // 1000 + 2500 rows with a gap of 500, so a batch can join rows from both sides of the gap: at
  // batch size 300 the fourth one holds rows 900 to 999 and then 1500 to 1699.
  auto two_ranges = iota(0, 1000);
  for (uint32_t r : iota(1500, 4000)) two_ranges.push_back(r);
  struct Case {
    std::string name;
    ReadBatchParams params;
    std::vector<uint32_t> rows;
  };
  const Case cases[] = {
      {"full", ReadBatchParams::full(), iota(0, 4000)},
      {"range", ReadBatchParams::range(123, 3777), iota(123, 3777)},
      {"ranges", ReadBatchParams::ranges({{0, 1000}, {1500, 4000}}), two_ranges},
      {"sorted indices", ReadBatchParams::indices(arrow::UInt32Array::from_vector(sorted_rows)), sorted_rows},
  };
  for (const auto& c : cases) {
    // With pages of about 780 rows, batch size 3 mostly stays inside a page, 256 fits three times
    // before the fourth batch (rows 768 to 1023) crosses the end, and 1000 or more must cross at
    // least one.
    for (uint32_t batch_size : {3u, 256u, 300u, 1000u, 4000u, UINT32_MAX}) {
      const std::string what = c.name + " batch " + std::to_string(batch_size);
      auto got = collect(reader->read_ranges(c.params, batch_size, std::nullopt).value());
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
      expect_rows(whole, *got, c.rows, batch_size, what);
    }
  }
}

TEST_F(DataFileTest, ListsReadBack) {
  auto item = arrow::field("item", arrow::int32(), true);
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::uint32(), false), arrow::field("l", arrow::list(item), true)});
  // Lists of 0 to 4 items, some null, some with null items.
  std::vector<int32_t> offsets = {0};
  std::vector<std::optional<int32_t>> values;
  std::vector<uint32_t> ids;
  arrow::NullBufferBuilder valid;
  // Row 3 is null, row 5 is an empty list and row 4 is 40, 41, null, 43, so null lists, empty
  // lists and null items all occur and must stay distinct.
  for (uint32_t r = 0; r < 500; ++r) {
    ids.push_back(r);
    const bool is_null = r % 7 == 3;
    valid.append(!is_null);
    if (!is_null)
      for (uint32_t k = 0; k < r % 5; ++k) values.push_back(k == 2 ? std::nullopt : std::optional<int32_t>(r * 10 + k));
    // Added for null rows too: n lists need n + 1 offsets, and a null row repeats the previous
    // end, which gives it no items.
    offsets.push_back(static_cast<int32_t>(values.size()));
  }
  auto list = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)),
                                        arrow::Int32Array::from_optional(values), valid.finish())
                  .value();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt32Array::from_vector(ids), list}).value();
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(encoding::version_display(version));
    V2FileWriterOptions options;
    options.format_version = version;
    const std::string name = std::string("lists-") + std::string(encoding::version_display(version)) + ".vimra";
    // The arguments of slice are start and length, so this writes rows 0 to 199 and 200 to 499.
    // The second slice begins in the middle of the shared list array, so its offsets do not start
    // at zero.
    auto written = write(name, schema, {batch.slice(0, 200), batch.slice(200, 300)}, options);
    ASSERT_TRUE(written.has_value()) << written.error();
    auto reader = open_reader(name).value();
    // The range crosses the written batch border at row 200, and its 65 rows come back as batches
    // of 64 and 1.
    for (const auto& params : {ReadBatchParams::full(), ReadBatchParams::range(195, 260)}) {
      auto got = collect(reader->read_stream_projected(params, 64, 2).value());
      ASSERT_TRUE(got.has_value()) << got.error();
      // The second stream is opened only for its schema, so the batches are joined under the type
      // the reader reports and not the one written.
      auto whole = concat(reader->read_stream_projected(params, 64, 2).value().schema, *got);
      // The parameter's debug text tells the two selections apart and gives the first row, so that
      // the written list column can be sliced to match.
      const int64_t from = params.debug_string() == "RangeFull" ? 0 : 195;
      ASSERT_EQ(whole.num_rows(), params.debug_string() == "RangeFull" ? 500 : 65);
      EXPECT_TRUE(whole.column(1)->equals(*list->slice(from, whole.num_rows()))) << whole.column(1)->debug_string();
    }
  }
}

}  // namespace
}  // namespace vimra::datafile
