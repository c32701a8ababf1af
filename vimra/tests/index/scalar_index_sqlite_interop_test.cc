// Filters over indexed columns with NULLs, run through the scanner with the index answering
// and without it, against SQLite's answers for the same rows (python3's sqlite3 module is the
// independent peer). The index is the exact stand-in of exact_index.h, then the btree and
// bitmap kinds as index training builds them.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/plan.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/index/scalar_training.h"
#include "vimra/tests/index/exact_index.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Checks scalar index answers by running one list of filter texts over the same rows in two
// engines and comparing the ids that come back. A seeded table keeps a plain copy of its live rows
// beside the dataset; that copy goes to a python3 child process as JSON, while the dataset is
// scanned once with indices on and once with them off. Ids are the only thing compared, in
// ascending order, and answers are paired with filters by position. Both tests share this path and
// differ only in how the indices are made before the comparison runs.
struct Row {
  int64_t id;
  std::optional<int64_t> a;
  std::optional<int32_t> b;
  std::optional<std::string> s;
};

arrow::SchemaRef table_schema() {
  // The field order here must match the array order in batch_of, which pairs them by position.
  return std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false), arrow::field("a", arrow::int64(), true),
      arrow::field("b", arrow::int32(), true), arrow::field("s", arrow::utf8(), true)});
}

arrow::RecordBatch batch_of(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<std::optional<int64_t>> a;
  std::vector<std::optional<int32_t>> b;
  std::vector<std::optional<std::string_view>> s;
  // Iterating by reference matters: the string views collected in `s` point into the strings of
  // `rows`, and a per-iteration copy would leave them dangling.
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

// Writes a JSON value, not an SQL literal: python loads null as None, which sqlite3 binds as NULL.
// Strings are not escaped, so they must hold no quotes, backslashes or control characters.
std::string sql_value(const auto& v) {
  if (!v) return "null";
  // The branch has to be constexpr because std::to_string has no overload for strings.
  if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}

// SQLite's ids for each filter, one sorted list per filter, from a table of `rows`.
std::vector<std::vector<int64_t>> sqlite_answers(const std::vector<Row>& rows, const std::vector<std::string>& filters) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that run at the same time off each other's files.
  const std::string data = dir + "/sqlite_rows_" + std::to_string(getpid()) + ".json";
  const std::string queries = dir + "/sqlite_filters_" + std::to_string(getpid()) + ".txt";
  {
    // Both streams live in this inner block, so they are flushed and closed before python opens
    // the files.
    std::ofstream out(data);
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      out << (i ? "," : "") << "[" << rows[i].id << "," << sql_value(rows[i].a) << "," << sql_value(rows[i].b) << ","
          << sql_value(rows[i].s) << "]";
    }
    out << "]";
    // One filter per line, so a filter text must not contain a line break.
    std::ofstream q(queries);
    for (const auto& f : filters) q << f << "\n";
  }
  // A filter that matches nothing still prints an empty line, which keeps line n of the output the
  // answer to filter n.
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
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before popen starts it.
  std::ofstream(script_path) << script;
  FILE* p = popen(("python3 " + script_path + " " + data + " " + queries).c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A filter that SQLite rejects ends the script with a nonzero status, which shows up here.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_EQ(pclose(p), 0) << out;
  std::vector<std::vector<int64_t>> answers;
  size_t pos = 0;
  // Output "3,7\n\n12\n" becomes {3, 7}, {} and {12}: the empty line skips the inner loop but
  // still adds a list.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    std::vector<int64_t> ids;
    size_t at = 0;
    while (at < line.size()) {
      size_t comma = line.find(',', at);
      ids.push_back(std::stoll(line.substr(at, comma - at)));
      // Without a further comma the substr above took the rest of the line, and moving to its end
      // stops the loop.
      at = comma == std::string::npos ? line.size() : comma + 1;
    }
    answers.push_back(std::move(ids));
    pos = end + 1;
  }
  return answers;
}

Result<std::vector<int64_t>> engine_answer(const Dataset& d, const std::string& filter, bool use_index,
                                           std::string* plan_text) {
  Scanner s(std::make_shared<const Dataset>(d));
  s.filter(filter);
  s.use_scalar_index(use_index);
  VIMRA_TRY(s.project({"id"}));
  VIMRA_ASSIGN_OR_RETURN(auto plan, s.build_plan());
  // The text comes from a plan built only for display; into_stream is called separately for the
  // rows.
  if (plan_text) *plan_text = sql::displayable(*plan);
  VIMRA_ASSIGN_OR_RETURN(auto stream, s.into_stream());
  VIMRA_ASSIGN_OR_RETURN(auto batches, sql::collect(*stream));
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    auto col = arrow::downcast<arrow::Int64Array>(b.column_by_name("id"));
    for (int64_t i = 0; i < col->length(); ++i) ids.push_back(col->value(i));
  }
  // SQLite's lists are ordered by id, so the scan's order must not affect the comparison.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// 600 seeded rows over three fragments, NULLs in every indexed column, every 17th row
// deleted; `rows` holds the live ones.
struct SeededTable {
  RowsTable t = RowsTable::local();
  std::vector<Row> rows;
  Dataset d;

  SeededTable() {
    // The fixed seed and direct use of the engine's output, whose sequence the standard fixes,
    // give the same rows on every run.
    std::mt19937 rng(41);
    std::vector<std::vector<Row>> fragments(3);
    const char* words[] = {"p", "q", "x", "m", "z"};
    for (int64_t id = 0; id < 600; ++id) {
      Row r{id, std::nullopt, std::nullopt, std::nullopt};
      // A value is drawn only when the column is not NULL, so changing one condition shifts the
      // random numbers of all later rows.
      if (rng() % 5 != 0) r.a = static_cast<int64_t>(rng() % 10);
      if (rng() % 4 != 0) r.b = static_cast<int32_t>(rng() % 6);
      if (rng() % 3 != 0) r.s = words[rng() % 5];
      rows.push_back(r);
      fragments[static_cast<size_t>(id / 200)].push_back(r);
    }
    t.schema = Schema::try_from_arrow(*table_schema()).value();
    d = t.create({{batch_of(fragments[0])}, {batch_of(fragments[1])}, {batch_of(fragments[2])}});
    EXPECT_TRUE(delete_rows(d, "id % 17 = 0"));
    // This condition must stay the same as the delete filter above, or the two sides hold
    // different rows. It removes ids 0, 17, up to 595, leaving 564 rows.
    std::erase_if(rows, [](const Row& r) { return r.id % 17 == 0; });
  }
};

const std::vector<std::string>& filters_over_nulls() {
  // Each text must parse in both engines. NULL makes the pairs differ from plain negation: a row
  // with a NULL is in neither "a = 3" nor "NOT (a = 3)", and "a NOT IN (1, NULL)" matches no row
  // at all.
  static const std::vector<std::string> filters{
      "a = 3",
      "a != 3",
      "NOT (a = 3)",
      "a IN (1, 2, 5)",
      "a NOT IN (1, 2, 5)",
      "a IN (1, NULL)",
      "a NOT IN (1, NULL)",
      "a BETWEEN 2 AND 6",
      "a NOT BETWEEN 2 AND 6",
      "a >= 2 AND a < 7",
      "a IS NULL",
      "a IS NOT NULL",
      "a = NULL",
      "a > 4 AND b < 3",
      "a > 4 OR b < 3",
      "(a = 1 OR b = 2) AND s = 'x'",
      "NOT (a = 1 OR b IS NULL)",
      "NOT (a > 4 AND b IS NOT NULL)",
      "s IN ('p', 'q') AND NOT (b = 1)",
      "s < 'q' OR a IS NULL",
      "NOT (s != 'm') OR b NOT IN (0, 5)",
  };
  return filters;
}

// Every filter with and without the indices gives SQLite's ids; answers how many plans
// took an index answer.
int expect_sqlite_answers(const SeededTable& table) {
  const auto& filters = filters_over_nulls();
  const auto want = sqlite_answers(table.rows, filters);
  EXPECT_EQ(want.size(), filters.size());
  int indexed_plans = 0;
  // The second bound avoids reading past `want` when the script stopped early; the size check
  // above has already failed the test.
  for (size_t i = 0; i < filters.size() && i < want.size(); ++i) {
    SCOPED_TRACE(filters[i]);
    std::string plan;
    auto with_index = engine_answer(table.d, filters[i], true, &plan);
    EXPECT_TRUE(with_index) << with_index.error().to_string();
    if (!with_index) continue;
    EXPECT_EQ(*with_index, want[i]) << plan;
    // Adds one per filter, however many index queries its plan contains.
    indexed_plans += plan.find("ScalarIndexQuery") != std::string::npos;
    auto without = engine_answer(table.d, filters[i], false, nullptr);
    EXPECT_TRUE(without) << without.error().to_string();
    if (without) {
      EXPECT_EQ(*without, want[i]);
    }
  }
  return indexed_plans;
}

TEST(ScalarIndexAgainstSqlite, FiltersOverNullableIndexedColumns) {
  ExactIndexLoader exact;
  SeededTable table;
  std::vector<table_format::IndexMetadata> indices;
  for (const char* column : {"a", "b", "s"}) indices.push_back(train_exact_index(table.d, column, std::string(column) + "_idx"));
  ASSERT_TRUE(table.d.apply_commit(Transaction::create(table.d.version(), op::CreateIndex{indices, {}})));
  // Every filter but the ones with a null literal takes an index answer.
  EXPECT_GE(expect_sqlite_answers(table), 17);
  // Shows that indices were actually loaded, which the plan text alone would not prove.
  EXPECT_GT(ExactIndex::loads().load(), 0);
}

// The same filters answered by the real kinds, trained by index training: a btree on a, a
// bitmap on b, a btree on the text column s.
TEST(ScalarIndexAgainstSqlite, TrainedBtreeAndBitmapIndices) {
  SeededTable table;
  std::vector<table_format::IndexMetadata> indices;
  for (auto [column, kind] : {std::pair{"a", index::ScalarIndexType::BTree}, std::pair{"b", index::ScalarIndexType::Bitmap},
                              std::pair{"s", index::ScalarIndexType::BTree}}) {
    table_format::IndexMetadata m;
    m.uuid = random_uuid_v4_bytes();
    m.name = std::string(column) + "_idx";
    m.fields = {table.d.manifest->schema.field(column)->id};
    m.dataset_version = table.d.version();
    RoaringBitmap covered;
    // The record claims every current fragment, matching the training below, which runs over the
    // whole dataset.
    for (const auto& f : *table.d.manifest->fragments) covered.add(static_cast<uint32_t>(f.id));
    m.fragment_bitmap = covered;
    // Training gets the same uuid as the record, tying what it builds to the metadata committed
    // later.
    auto details = train_scalar_index(table.d, column, m.uuid, ScalarIndexParams{kind}, true);
    ASSERT_TRUE(details) << details.error().to_string();
    m.index_details = *details;
    indices.push_back(std::move(m));
  }
  ASSERT_TRUE(table.d.apply_commit(Transaction::create(table.d.version(), op::CreateIndex{indices, {}})));
  EXPECT_GE(expect_sqlite_answers(table), 17);
}

}  // namespace
}  // namespace vimra
