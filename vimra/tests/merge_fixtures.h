// Tables and sources for merge-insert tests: the rows fixture's table in two fragments,
// sources of the full schema or of "id" and "text" only, and every live row read back.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "vimra/merge_insert/merge_insert.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra::testing_fixtures {

// The columns of a row besides its id. A null stays distinct from an empty string, and the
// defaulted equality lets whole Rows maps be compared at once.
struct Row {
  std::optional<std::string> path;
  std::optional<std::string> text;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<int32_t, Row>;

// Every live row by id; an id seen twice fails the test.
inline Rows read_all(const Dataset& d) {
  Scanner scanner(std::make_shared<const Dataset>(d));
  auto stream = scanner.into_stream();
  EXPECT_TRUE(stream) << stream.error().to_string();
  Rows out;
  // EXPECT records a failure but does not stop, so the function has to leave by itself. A read
  // error further down likewise ends the loop and returns the rows gathered so far.
  if (!stream) return out;
  for (;;) {
    auto b = (*stream)->next();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b || !b->has_value()) break;
    const auto& batch = **b;
    auto ids = std::dynamic_pointer_cast<const arrow::Int32Array>(batch.column_by_name("id"));
    auto paths = std::dynamic_pointer_cast<const arrow::StringArray>(batch.column_by_name("file_path"));
    auto texts = std::dynamic_pointer_cast<const arrow::StringArray>(batch.column_by_name("text"));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      Row r;
      if (paths->is_valid(i)) r.path = std::string(paths->value(i));
      if (texts->is_valid(i)) r.text = std::string(texts->value(i));
      // emplace keeps the first row when an id repeats.
      EXPECT_TRUE(out.emplace(ids->value(i), r).second) << "id " << ids->value(i) << " twice";
    }
  }
  return out;
}

// Builds what read_all should return for untouched rows: expected_rows(10, 10) has the keys 10 to
// 19. Columns 1 and 2 are taken as path and text, both without nulls.
inline Rows expected_rows(int32_t start, int32_t n) {
  Rows out;
  auto b = rows(start, n);
  auto paths = std::dynamic_pointer_cast<const arrow::StringArray>(b.column(1));
  auto texts = std::dynamic_pointer_cast<const arrow::StringArray>(b.column(2));
  for (int32_t i = 0; i < n; ++i)
    out[start + i] = Row{std::string(paths->value(i)), std::string(texts->value(i))};
  return out;
}

// Rows of the full schema with the given ids and text "new {id}".
inline arrow::RecordBatch source_rows(const std::vector<int32_t>& ids) {
  std::vector<std::string> paths, texts;
  for (int32_t id : ids) {
    paths.push_back(fmt::format("src{}", id));
    texts.push_back(fmt::format("new {}", id));
  }
  // The arrays must follow the schema's order: id, path, text. Id 3 becomes "src3" and "new 3".
  return arrow::RecordBatch::try_new(rows_arrow_schema(), {arrow::Int32Array::from_vector(ids),
                                                           arrow::StringArray::from_strings(paths),
                                                           arrow::StringArray::from_strings(texts)})
      .value();
}

// Only "id" and "text".
inline arrow::RecordBatch partial_rows(const std::vector<int32_t>& ids) {
  std::vector<std::string> texts;
  // The wording differs from source_rows, so the text shows which source wrote a row.
  for (int32_t id : ids) texts.push_back(fmt::format("partial {}", id));
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("text", arrow::utf8(), true)});
  return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), arrow::StringArray::from_strings(texts)})
      .value();
}

inline sql::SendableRecordBatchStream source_of(std::vector<arrow::RecordBatch> batches) {
  // The schema is taken before the batches are moved away; at least one batch is required, since
  // front() on an empty vector is undefined.
  auto schema = batches.front().schema();
  return sql::memory_stream(schema, std::move(batches));
}

// The end is excluded: range(10, 13) gives 10, 11, 12, and from >= to gives nothing.
inline std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

struct MergeFixture {
  // Must stay declared before dataset, whose initializer calls make() and uses t.
  RowsTable t = RowsTable::local();
  std::shared_ptr<const Dataset> dataset;

  // Two fragments: ids 0..9 and 10..19.
  explicit MergeFixture(bool stable_row_ids = false) : dataset(make(stable_row_ids)) {}
  std::shared_ptr<const Dataset> make(bool stable_row_ids) {
    // Set before create, so that the table is written with the chosen kind of row ids.
    t.table.stable_row_ids = stable_row_ids;
    return std::make_shared<const Dataset>(t.create({{rows(0, 10)}, {rows(10, 10)}}));
  }

  // Each call starts a new builder on the original dataset, matching on "id".
  MergeInsertBuilder builder() { return MergeInsertBuilder::try_new(dataset, {"id"}).value(); }
};

}  // namespace vimra::testing_fixtures
