// A small table of real data files: rows "id" (non-nullable int32), "file_path" and "text",
// written by the fragment writer and committed the way the commit path does.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array_base.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/tasks.h"
#include "vimra/write/delete.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/insert.h"
#include "vimra/tests/dataset_fixtures.h"
#include "vimra/write/write.h"

namespace vimra::testing_fixtures {

// Builds small tables for tests and reads them back. Batches come from rows(), where an id equals
// its row number, so what a reader returns can be checked as plain integers. They go in either
// through InsertBuilder or through RowsTable, whose write() makes fragments that join no version
// until create() commits them. On the way out, read_back drains a stream of batch futures into a
// ReadBack, and sorted_live_ids does this for every fragment of a version.
inline arrow::SchemaRef rows_arrow_schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false),
                                                       arrow::field("file_path", arrow::utf8(), true),
                                                       arrow::field("text", arrow::utf8(), true)});
}

// Rows start .. start + n - 1; row r has id r.
inline arrow::RecordBatch rows(int32_t start, int32_t n) {
  std::vector<int32_t> ids;
  std::vector<std::string> paths, texts;
  for (int32_t r = start; r < start + n; ++r) {
    ids.push_back(r);
    // Integer division gives ten consecutive rows the same path: ids 0-9 share file0.pdf, ids
    // 10-19 file1.pdf.
    paths.push_back(fmt::format("C:\\docs\\file{}.pdf", r / 10));
    // The tail of r % 7 letters varies the text length: row 9 ends in "xx", row 7 in nothing. Row
    // numbers must not be negative, since a negative remainder would become a huge size_t.
    texts.push_back(fmt::format("chunk {} {}", r, std::string(static_cast<size_t>(r % 7), 'x')));
  }
  return arrow::RecordBatch::try_new(rows_arrow_schema(), {arrow::Int32Array::from_vector(ids),
                                                           arrow::StringArray::from_strings(paths),
                                                           arrow::StringArray::from_strings(texts)})
      .value();
}

inline BoxStream<arrow::RecordBatch> stream_of(std::vector<arrow::RecordBatch> batches) {
  return rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches));
}

// The "id" values of every batch, in order (null ids as -1), and the `_rowid` values when present.
// Three fragments written by the insert path (ids 0-9, 10-19, 20-29), then rows 10 and 13
// deleted: the scanner tests' common table.
inline Result<Dataset> three_fragments_two_deleted(const std::string& uri) {
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  VIMRA_ASSIGN_OR_RETURN(Dataset d, InsertBuilder(uri).execute(stream_of({rows(0, 10)}), schema));
  for (int32_t start : {10, 20}) {
    WriteParams params;
    // Append keeps the fragments already there. Each insert starts from the dataset the previous
    // one returned, so the three fragments pile up in id order.
    params.mode = WriteMode::Append;
    VIMRA_ASSIGN_OR_RETURN(
        d, InsertBuilder(std::make_shared<const Dataset>(d)).with_params(params).execute(stream_of({rows(start, 10)}),
                                                                                        schema));
  }
  const uint64_t second = d.manifest->fragments->at(1).id;
  RoaringBitmap64 gone;
  // A row address is the fragment id in the upper 32 bits and the row's offset in the lower 32.
  // The second fragment starts at id 10, so offsets 0 and 3 are ids 10 and 13.
  gone.add(second << 32 | 0);
  gone.add(second << 32 | 3);
  // The predicate text names by id the same two rows the bitmap names by address; change both
  // together.
  VIMRA_TRY(delete_row_addresses(d, gone, "id IN (10, 13)"));
  return d;
}

// Values gathered in stream order. row_ids and row_addrs stay empty when the stream has no such
// column, while a null inside a present column is kept as nullopt. batches counts empty batches
// too.
struct ReadBack {
  std::vector<int32_t> ids;
  std::vector<std::optional<uint64_t>> row_ids;
  std::vector<std::optional<uint64_t>> row_addrs;
  size_t batches = 0;
};

inline void add_batch(ReadBack& out, const arrow::RecordBatch& b) {
  ++out.batches;
  if (auto c = b.column_by_name("id")) {
    auto ids = arrow::downcast<arrow::Int32Array>(c);
    for (int64_t i = 0; i < ids->length(); ++i) out.ids.push_back(ids->is_null(i) ? -1 : ids->value(i));
  }
  // Both system columns are optional and read alike, so one loop pairs each name with the vector
  // it fills.
  for (auto [name, dest] : {std::pair{"_rowid", &out.row_ids}, std::pair{"_rowaddr", &out.row_addrs}}) {
    if (auto c = b.column_by_name(name)) {
      auto v = arrow::downcast<arrow::UInt64Array>(c);
      for (int64_t i = 0; i < v->length(); ++i)
        dest->push_back(v->is_null(i) ? std::nullopt : std::optional<uint64_t>(v->value(i)));
    }
  }
}

// Takes the Result itself so that a reader's call can be passed straight in. The first error,
// whether from opening, from next() or from a batch's future, ends the read and is returned
// without the rows gathered so far.
inline Result<ReadBack> read_back(Result<BatchFutureStream> stream, const arrow::SchemaRef& expected_schema) {
  auto s = VIMRA_TRY(std::move(stream));
  ReadBack out;
  for (;;) {
    auto f = VIMRA_TRY(s->next());
    if (!f) return out;
    // Each future is joined before the next is requested, so batches are added in stream order.
    auto b = VIMRA_TRY(join(std::move(*f)));
    // A schema mismatch fails the test but reading goes on. A stream without batches never reaches
    // this check.
    EXPECT_TRUE(b.schema()->equals(*expected_schema)) << b.schema()->debug_string();
    add_batch(out, b);
  }
}

// The "id" of every live row of the version, read fragment by fragment, sorted.
inline std::vector<int32_t> sorted_live_ids(const Dataset& d) {
  std::vector<int32_t> ids;
  for (const auto& f : d.get_fragments()) {
    auto reader = f.open(d.manifest->schema.project({"id"}).value(), {});
    EXPECT_TRUE(reader) << reader.error().to_string();
    // A fragment that does not open has already failed the test; skipping it still lets the others
    // be read.
    if (!reader) continue;
    auto back = read_back(reader->read_all(1024), reader->output_schema());
    EXPECT_TRUE(back) << back.error().to_string();
    if (back) ids.insert(ids.end(), back->ids.begin(), back->ids.end());
  }
  // Sorting makes the result independent of fragment order. Duplicates stay, so a row returned
  // twice shows up in a comparison with iota_ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The range is half open: iota_ids(3, 6) gives 3, 4, 5, and start >= end gives an empty vector.
inline std::vector<int32_t> iota_ids(int32_t start, int32_t end) {
  std::vector<int32_t> v;
  for (int32_t i = start; i < end; ++i) v.push_back(i);
  return v;
}

struct RowsTable {
  // Null for memory(). Declared before table so that it is destroyed after it.
  std::unique_ptr<objstore::testing::TempDir> dir;
  TestTable table;
  Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();

  static RowsTable local() {
    RowsTable t;
    t.dir = std::make_unique<objstore::testing::TempDir>();
    t.table = TestTable::local(t.dir->path());
    return t;
  }
  static RowsTable memory() {
    RowsTable t;
    t.table = TestTable::memory();
    return t;
  }

  // Writes data files without committing them. On failure the test is marked failed and an empty
  // vector comes back, so the caller carries on with no fragments.
  std::vector<Fragment> write(std::vector<arrow::RecordBatch> batches, WriteParams params = {}) {
    auto f = write_fragments(params, *table.store, table.base, schema, stream_of(std::move(batches)));
    EXPECT_TRUE(f) << f.error().to_string();
    return f.value_or(std::vector<Fragment>{});
  }
  // One fragment per entry.
  Dataset create(std::vector<std::vector<arrow::RecordBatch>> fragments) {
    std::vector<Fragment> all;
    for (auto& batches : fragments)
      for (auto& f : write(std::move(batches))) all.push_back(std::move(f));
    // One commit after all the writes, so the fragments appear together in a single version, in
    // the order of the entries.
    table.commit(op::Overwrite{std::move(all), schema, std::nullopt});
    return open();
  }
  Dataset open() {
    auto d = table.builder().load();
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
  }
};

}  // namespace vimra::testing_fixtures
