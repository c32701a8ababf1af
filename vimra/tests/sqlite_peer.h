// SQLite (python3's sqlite3 module) as the independent peer of index answers: a table of
// (id, a, b, s) rows, the same rows in SQLite, and the ids the scanner gives for a filter.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/sql_error.h"
#include "vimra/scan/scanner.h"

namespace vimra::testing_fixtures {

// One row as both sides see it: an empty optional becomes an Arrow null in `batch_of` and a JSON
// null in the peer's file. `id` has no null, since an answer is a list of ids.
struct Row {
  int64_t id;
  std::optional<int64_t> a;
  std::optional<int32_t> b;
  std::optional<std::string> s;
};

inline arrow::SchemaRef table_schema() {
  return std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false), arrow::field("a", arrow::int64(), true),
      arrow::field("b", arrow::int32(), true), arrow::field("s", arrow::utf8(), true)});
}

// The column order here has to follow `table_schema`, and `value()` stops the test if the batch is
// refused. The views in `s` point into the strings of `rows`, which stays alive for the whole
// call.
inline arrow::RecordBatch batch_of(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<std::optional<int64_t>> a;
  std::vector<std::optional<int32_t>> b;
  std::vector<std::optional<std::string_view>> s;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    a.push_back(r.a);
    b.push_back(r.b);
    s.push_back(r.s ? std::optional<std::string_view>(*r.s) : std::nullopt);
  }
  return arrow::RecordBatch::try_new(table_schema(), {arrow::Int64Array::from_vector(ids), arrow::Int64Array::from_optional(a),
                                                      arrow::Int32Array::from_optional(b), arrow::StringArray::from_optional(s)})
      .value();
}

// The JSON form of an optional: 5 gives 5, the text ab gives "ab" in quotes, an empty one gives
// null. Text is written as it stands, so it has to be valid inside a JSON string already.
std::string sql_value(const auto& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}

// SQLite's ids for each filter, one sorted list per filter, from a table of `rows`.
inline std::vector<std::vector<int64_t>> sqlite_answers(const std::vector<Row>& rows, const std::vector<std::string>& filters) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side from writing over each other's files.
  const std::string data = dir + "/sqlite_rows_" + std::to_string(getpid()) + ".json";
  const std::string queries = dir + "/sqlite_filters_" + std::to_string(getpid()) + ".txt";
  {
    // Both streams close at the end of this block, which flushes them before python opens the
    // files.
    std::ofstream out(data);
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      out << (i ? "," : "") << "[" << rows[i].id << "," << sql_value(rows[i].a) << "," << sql_value(rows[i].b) << ","
          << sql_value(rows[i].s) << "]";
    }
    out << "]";
    std::ofstream q(queries);
    // Filters are told apart by line, so a filter holds no newline.
    for (const auto& f : filters) q << f << "\n";
  }
  // A filter that matches nothing still prints an empty line, so the n-th line of output stays the
  // answer to the n-th filter.
  const std::string script =
      "import json,sqlite3,sys\n"
      "rows=json.load(open(sys.argv[1]))\n"
      "db=sqlite3.connect(':memory:')\n"
      "db.execute('create table t(id integer, a integer, b integer, s text)')\n"
      "db.executemany('insert into t values (?,?,?,?)', rows)\n"
      "for f in open(sys.argv[2]).read().splitlines():\n"
      "    ids=[r[0] for r in db.execute('select id from t where '+f+' order by id')]\n"
      "    print(','.join(map(str,ids)))\n";
  const std::string script_path = dir + "/sqlite_peer_" + std::to_string(getpid()) + ".py";
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before `popen` runs it.
  std::ofstream(script_path) << script;
  FILE* p = popen(("python3 " + script_path + " " + data + " " + queries).c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // `pclose` waits for python to exit, so the files can be removed after it. A filter SQLite
  // refuses raises in the script and shows here as a nonzero status.
  EXPECT_EQ(pclose(p), 0) << out;
  for (const std::string& f : {data, queries, script_path}) std::remove(f.c_str());
  std::vector<std::vector<int64_t>> answers;
  size_t pos = 0;
  // The output "7,12\n\n3\n" gives {7, 12}, {} and {3}: on the empty line `end` equals `pos`, the
  // inner loop is skipped and an empty list is still added.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    std::vector<int64_t> ids;
    size_t at = 0;
    while (at < line.size()) {
      size_t comma = line.find(',', at);
      ids.push_back(std::stoll(line.substr(at, comma - at)));
      at = comma == std::string::npos ? line.size() : comma + 1;
    }
    answers.push_back(std::move(ids));
    pos = end + 1;
  }
  return answers;
}

// The same filter can be asked with and without the scalar indices through `use_index`.
// `plan_text` may be null when the caller does not check which plan was used.
inline Result<std::vector<int64_t>> engine_answer(const Dataset& d, const std::string& filter, bool use_index,
                                           std::string* plan_text) {
  Scanner s(std::make_shared<const Dataset>(d));
  s.filter(filter);
  s.use_scalar_index(use_index);
  VIMRA_TRY(s.project({"id"}));
  VIMRA_ASSIGN_OR_RETURN(auto plan, s.build_plan());
  if (plan_text) *plan_text = sql::displayable(*plan);
  VIMRA_ASSIGN_OR_RETURN(auto stream, s.into_stream());
  VIMRA_ASSIGN_OR_RETURN(auto batches, sql::collect(*stream));
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    auto col = arrow::downcast<arrow::Int64Array>(b.column_by_name("id"));
    for (int64_t i = 0; i < col->length(); ++i) ids.push_back(col->value(i));
  }
  // Sorted to compare with the peer's `order by id`. Duplicates are kept, so a row given twice
  // shows as a difference.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vimra::testing_fixtures
