// Hash joins of every kind against a nested-loop reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

// Joins random tables with HashJoinExec and compares the rows with those of a simple double loop.
// make_side() returns the same data twice, as a partitioned plan for the operator and as plain
// rows for nested_loop(). A hash join promises no row order here, so both results are sorted
// before they are compared. Each side has a key, a text and an id column; the id is unique and
// never null, which makes a lost or doubled row visible. Further tests cover a right side without
// partitions, nullability, display and refused conditions.
arrow::SchemaRef side_schema(const std::string& p) {
  return arrow::schema({arrow::field(p + "k", arrow::int64()), arrow::field(p + "s", arrow::utf8()),
                        arrow::field(p + "id", arrow::int64(), false)});
}

// Both members must describe the same rows. Their order may differ, since the plan spreads its
// batches over partitions while `rows` stays in id order.
struct Side {
  ExecutionPlanRef plan;
  std::vector<Row> rows;
};

// `parts` partitions of small batches; keys drawn from a small range, so duplicates abound,
// with nulls in both key columns.
Side make_side(const std::string& p, size_t parts, int rows, unsigned seed, int64_t first_id) {
  auto s = side_schema(p);
  // A fixed seed gives the same data on each run; the raw generator output is reduced with %,
  // because the standard distributions may differ between libraries.
  std::mt19937 rng(seed);
  std::vector<std::vector<arrow::RecordBatch>> out(parts);
  std::vector<Row> all;
  int64_t id = first_id;
  const std::vector<std::string> words = {"u", "v"};
  int made = 0, b = 0;
  while (made < rows) {
    // One to five rows per batch, cut at the end so that exactly `rows` are made. With `rows` at 0
    // the loop never runs and the partitions stay empty.
    int n = std::min(rows - made, 1 + static_cast<int>(rng() % 5));
    std::vector<std::optional<int64_t>> k;
    std::vector<std::optional<std::string_view>> sv;
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      std::optional<int64_t> kv;
      // One key in five is null on average, the others lie in 0..5.
      if (rng() % 5 != 0) kv = static_cast<int64_t>(rng() % 6);
      std::optional<std::string_view> w;
      // The view points into `words`, which therefore has to outlive the building of the batch.
      if (rng() % 6 != 0) w = words[rng() % 2];
      k.push_back(kv);
      sv.push_back(w);
      ids.push_back(id);
      all.push_back({kv ? Cell(*kv) : Cell(), w ? Cell(std::string(*w)) : Cell(), Cell(id)});
      ++id;
    }
    // Batches are dealt out in turn: with three partitions, batches 0, 3 and 6 go to the first.
    out[static_cast<size_t>(b++) % parts].push_back(
        batch(s, {arrow::Int64Array::from_optional(k), arrow::StringArray::from_optional(sv),
                  arrow::Int64Array::from_vector(ids)}));
    made += n;
  }
  return {source(s, std::move(out)), std::move(all)};
}

bool is_null(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

// The reference result. `keys` are column positions that apply to both sides alike, and a row pair
// matches when it agrees on all of them.
std::vector<Row> nested_loop(const std::vector<Row>& l, const std::vector<Row>& r, const std::vector<size_t>& keys,
                             JoinType t, bool null_equals_null) {
  std::vector<Row> out;
  std::vector<bool> lhit(l.size(), false), rhit(r.size(), false);
  for (size_t i = 0; i < l.size(); ++i) {
    for (size_t j = 0; j < r.size(); ++j) {
      bool eq = true;
      for (size_t k : keys) {
        // A null key matches only another null, and only when the flag is set: null with null then
        // joins, null with 3 does not.
        if (is_null(l[i][k]) || is_null(r[j][k])) eq = eq && null_equals_null && is_null(l[i][k]) && is_null(r[j][k]);
        else eq = eq && l[i][k] == r[j][k];
      }
      if (!eq) continue;
      // Marks both rows as matched. A row with several partners is output once per partner but is
      // never padded afterwards.
      lhit[i] = rhit[j] = true;
      Row row = l[i];
      row.insert(row.end(), r[j].begin(), r[j].end());
      out.push_back(std::move(row));
    }
  }
  if (t == JoinType::Left || t == JoinType::Full) {
    for (size_t i = 0; i < l.size(); ++i) {
      if (lhit[i]) continue;
      Row row = l[i];
      // Pads with the three columns of the other side; a default Cell is null.
      row.resize(row.size() + 3);
      out.push_back(std::move(row));
    }
  }
  if (t == JoinType::Right || t == JoinType::Full) {
    for (size_t j = 0; j < r.size(); ++j) {
      if (rhit[j]) continue;
      // Here the nulls come first, since left columns precede right ones in the output.
      Row row(3);
      row.insert(row.end(), r[j].begin(), r[j].end());
      out.push_back(std::move(row));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HashJoinExec, EveryKindMatchesNestedLoop) {
  struct Data {
    const char* name;
    int left_rows, right_rows;
  };
  const std::vector<Data> data = {{"both", 40, 55}, {"empty left", 0, 20}, {"empty right", 25, 0}};
  const std::vector<JoinType> kinds = {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full};
  const std::vector<std::vector<size_t>> key_sets = {{0}, {0, 1}};
  for (const auto& d : data) {
    // The left ids start at 0 and the right ones at 1000, so the ranges do not overlap and a
    // swapped side would show.
    Side l = make_side("l", 2, d.left_rows, 11, 0);
    Side r = make_side("r", 3, d.right_rows, 23, 1000);
    const auto& ls = *l.plan->schema();
    const auto& rs = *r.plan->schema();
    for (const auto& keys : key_sets) {
      JoinOn on;
      for (size_t k : keys) on.emplace_back(column(ls.field(k)->name(), ls), column(rs.field(k)->name(), rs));
      for (JoinType t : kinds) {
        for (bool nen : {false, true}) {
          SCOPED_TRACE(std::string(d.name) + ", " + join_type_name(t) + ", keys " + std::to_string(keys.size()) +
                       (nen ? ", nulls equal" : ""));
          auto j = HashJoinExec::try_new(l.plan, r.plan, on, t, PartitionMode::CollectLeft, nen);
          ASSERT_TRUE(j.has_value()) << j.error().to_string();
          // The output follows the partitions of the right side, three, not the two of the left.
          EXPECT_EQ((*j)->properties().partitioning.partition_count(), 3u);
          std::vector<Row> want = nested_loop(l.rows, r.rows, keys, t, nen);
          // Twice: a second run of the same plan must build afresh and give the same rows.
          for (int round = 0; round < 2; ++round) {
            // A batch size of 3 is small against the number of matches, so results have to
            // continue across output batches.
            auto got = rows_of(run(*j, task_ctx(3)));
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "round " << round;
          }
          // All output partitions at once: one build, the unmatched left rows exactly once.
          std::vector<std::vector<Row>> per(3);
          std::vector<std::thread> threads;
          auto ctx = task_ctx(3);
          for (size_t p = 0; p < per.size(); ++p) {
            // `p` is captured by value because the loop changes it; what is captured by reference
            // lives until the threads are joined.
            threads.emplace_back([&, p] {
              auto s = (*j)->execute(p, ctx);
              // A partition that fails leaves its slot empty, so its rows are missing from the
              // comparison.
              if (!s) return;
              auto b = collect(**s);
              if (b) per[p] = rows_of(*b);
            });
          }
          for (auto& t : threads) t.join();
          std::vector<Row> got;
          for (auto& r : per) got.insert(got.end(), r.begin(), r.end());
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, want) << "concurrent partitions";
        }
      }
    }
  }
}

// A right side with no partitions at all still gives the left rows of a left or full join.
TEST(HashJoinExec, RightSideWithoutPartitions) {
  Side l = make_side("l", 2, 9, 5, 0);
  auto right = std::make_shared<EmptyExec>(side_schema("r"), 0);
  const auto& ls = *l.plan->schema();
  JoinOn on = {{column("lk", ls), column("rk", *right->schema())}};
  for (JoinType t : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full}) {
    SCOPED_TRACE(join_type_name(t));
    auto j = HashJoinExec::try_new(l.plan, right, on, t);
    ASSERT_TRUE(j.has_value());
    // One output partition must remain even so, or there would be nowhere to give out the
    // unmatched left rows.
    EXPECT_EQ((*j)->properties().partitioning.partition_count(), 1u);
    auto got = rows_of(run(*j));
    std::sort(got.begin(), got.end());
    // Against an empty right side the inner and right joins give nothing, while left and full give
    // all nine rows padded with nulls.
    EXPECT_EQ(got, nested_loop(l.rows, {}, {0}, t, false));
  }
}

TEST(HashJoinExec, SchemaNullabilityDisplayAndErrors) {
  Side l = make_side("l", 1, 4, 1, 0);
  Side r = make_side("r", 1, 4, 2, 100);
  const auto& ls = *l.plan->schema();
  const auto& rs = *r.plan->schema();
  JoinOn on = {{column("lk", ls), column("rk", rs)}};
  struct Case {
    JoinType t;
    bool left_id_nullable, right_id_nullable;
  };
  // The id columns are declared not null, so a nullable one in the output can only come from the
  // join kind: a left join pads the right side, which makes the right id nullable.
  for (const Case& c : {Case{JoinType::Inner, false, false}, Case{JoinType::Left, false, true},
                        Case{JoinType::Right, true, false}, Case{JoinType::Full, true, true}}) {
    auto j = HashJoinExec::try_new(l.plan, r.plan, on, c.t);
    ASSERT_TRUE(j.has_value());
    const auto& out = *(*j)->schema();
    // Three columns per side, so the ids sit at positions 2 and 5.
    ASSERT_EQ(out.num_fields(), 6u);
    EXPECT_EQ(out.field(2)->name(), "lid");
    EXPECT_EQ(out.field(2)->is_nullable(), c.left_id_nullable) << join_type_name(c.t);
    EXPECT_EQ(out.field(5)->is_nullable(), c.right_id_nullable) << join_type_name(c.t);
  }
  auto j = HashJoinExec::try_new(l.plan, r.plan, on, JoinType::Inner);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)->display(DisplayFormatType::Default), "HashJoinExec: mode=CollectLeft, join_type=Inner, on=[(lk@0, rk@0)]");
  // The children are passed in their old order; this checks that a rebuild succeeds and gives a
  // hash join again.
  auto swapped = (*j)->with_new_children({l.plan, r.plan});
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ((*swapped)->name(), "HashJoinExec");

  // Without a key pair there is nothing to hash on, and the join is refused when it is built.
  auto empty_on = HashJoinExec::try_new(l.plan, r.plan, {}, JoinType::Inner);
  ASSERT_FALSE(empty_on.has_value());
  EXPECT_EQ(empty_on.error().kind(), SqlErrorKind::Plan);
  // An int64 key is paired with a text key, which is refused as a plan error too.
  auto mismatch = HashJoinExec::try_new(l.plan, r.plan, {{column("lk", ls), column("rs", rs)}}, JoinType::Inner);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), SqlErrorKind::Plan);
}

}  // namespace
}  // namespace sql
