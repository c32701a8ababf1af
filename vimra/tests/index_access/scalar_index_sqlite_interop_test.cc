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
#include "vimra/index_ops/scalar_training.h"
#include "vimra/tests/exact_index.h"
#include "vimra/tests/sqlite_peer.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// 600 seeded rows over three fragments, NULLs in every indexed column, every 17th row
// deleted; `rows` holds the live ones.
struct SeededTable {
  RowsTable t = RowsTable::local();
  std::vector<Row> rows;
  Dataset d;

  SeededTable() {
    std::mt19937 rng(41);
    std::vector<std::vector<Row>> fragments(3);
    const char* words[] = {"p", "q", "x", "m", "z"};
    for (int64_t id = 0; id < 600; ++id) {
      Row r{id, std::nullopt, std::nullopt, std::nullopt};
      if (rng() % 5 != 0) r.a = static_cast<int64_t>(rng() % 10);
      if (rng() % 4 != 0) r.b = static_cast<int32_t>(rng() % 6);
      if (rng() % 3 != 0) r.s = words[rng() % 5];
      rows.push_back(r);
      fragments[static_cast<size_t>(id / 200)].push_back(r);
    }
    t.schema = Schema::try_from_arrow(*table_schema()).value();
    d = t.create({{batch_of(fragments[0])}, {batch_of(fragments[1])}, {batch_of(fragments[2])}});
    EXPECT_TRUE(delete_rows(d, "id % 17 = 0"));
    std::erase_if(rows, [](const Row& r) { return r.id % 17 == 0; });
  }
};

const std::vector<std::string>& filters_over_nulls() {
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
  for (size_t i = 0; i < filters.size() && i < want.size(); ++i) {
    SCOPED_TRACE(filters[i]);
    std::string plan;
    auto with_index = engine_answer(table.d, filters[i], true, &plan);
    EXPECT_TRUE(with_index) << with_index.error().to_string();
    if (!with_index) continue;
    EXPECT_EQ(*with_index, want[i]) << plan;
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
    for (const auto& f : *table.d.manifest->fragments) covered.add(static_cast<uint32_t>(f.id));
    m.fragment_bitmap = covered;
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
