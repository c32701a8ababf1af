// The combining full-text nodes (boolean and boost) over in-memory children: their scoring
// cases, rebuilds, displays and the frame they share.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra/exec/fts_boolean.h"
#include "vimra/exec/fts_boost.h"
#include "vimra/exec/fts_frame.h"

namespace vimra {
namespace {

using Rows = std::vector<std::pair<uint64_t, float>>;

// Stands in for a search child: one partition with one batch in the shared result schema. Empty
// rows still make a plan with one empty batch, so "nothing excluded" can be passed as a real
// child. Duplicate ids are kept as given.
sql::ExecutionPlanRef scored(const Rows& rows) {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (const auto& [id, s] : rows) {
    ids.push_back(id);
    scores.push_back(s);
  }
  auto batch = arrow::RecordBatch::try_new(fts_result_schema(), {arrow::UInt64Array::from_vector(std::move(ids)),
                                                                 arrow::Float32Array::from_vector(std::move(scores))});
  return std::make_shared<sql::MemoryExec>(fts_result_schema(), std::vector<std::vector<arrow::RecordBatch>>{{*batch}});
}

sql::TaskContextRef context() {
  return std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                            *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
}

// Runs partition 0: the one batch, in output order.
Rows run(const sql::ExecutionPlan& plan) {
  auto stream = plan.execute(0, context());
  EXPECT_TRUE(stream.has_value());
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
  // Exactly one batch is required even when no row survives, so the cases expecting an empty
  // result also check that an empty batch is sent.
  EXPECT_EQ(batches->size(), 1u);
  Rows out;
  for (const auto& b : *batches) {
    const auto& ids = arrow::as<arrow::UInt64Array>(*b.column(0));
    const auto& scores = arrow::as<arrow::Float32Array>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(ids.value(i), scores.value(i));
  }
  return out;
}

// No value means no limit, which differs from 0: that returns no rows.
index::FtsSearchParams with_limit(std::optional<size_t> limit) {
  index::FtsSearchParams p;
  p.limit = limit;
  return p;
}

std::shared_ptr<BooleanQueryExec> boolean(std::vector<Rows> should, std::vector<Rows> must, Rows must_not,
                                          std::optional<size_t> limit) {
  // The children as the scanner forms them: a union of several should clauses, must
  // clauses already joined (here: the first clause's rows that the others hold too).
  Rows should_rows;
  // The clauses are laid end to end and not merged, so a row found by two of them appears twice
  // and the node has to add the scores.
  for (const auto& s : should) should_rows.insert(should_rows.end(), s.begin(), s.end());
  // Without must clauses no plan is passed, not an empty one. A must plan restricts the result to
  // its own rows, so the two are different inputs.
  std::optional<sql::ExecutionPlanRef> must_plan;
  if (!must.empty()) {
    Rows joined;
    for (const auto& [id, s] : must[0]) {
      bool everywhere = true;
      for (size_t k = 1; k < must.size(); ++k) {
        bool held = false;
        // Only the id is compared, and the score of the first clause is kept. For {2: 3.0} and {2:
        // 7.0} the joined row is 2 with 3.0. A row that the first clause lists twice stays twice,
        // which the duplicate case needs.
        for (const auto& r : must[k]) held = held || r.first == id;
        everywhere = everywhere && held;
      }
      if (everywhere) joined.emplace_back(id, s);
    }
    must_plan = scored(joined);
  }
  return std::make_shared<BooleanQueryExec>(index::BooleanQuery{}, with_limit(limit), scored(should_rows), must_plan,
                                            scored(must_not));
}

TEST(FtsNodes, BooleanCombinesItsClauses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expected rows are in descending score. In "must with should", row 2 gets 2.0 + 0.5 = 2.5, row
  // 1 keeps 1.0, and row 3 is dropped despite its 9.0 because no must clause holds it. In
  // "must_not wins", row 4 would lead with 6.0 but is excluded, leaving row 5 with 1.0 + 1.0 =
  // 2.0.
  const struct {
    const char* what;
    std::vector<Rows> should, must;
    Rows must_not;
    std::optional<size_t> limit;
    Rows want;
  } cases[] = {
      {"two shoulds add up", {{{7, 1.5f}}, {{7, 2.0f}}}, {}, {}, std::nullopt, {{7, 3.5f}}},
      {"must with should", {{{2, 0.5f}, {3, 9.0f}}}, {{{1, 1.0f}, {2, 2.0f}}}, {}, std::nullopt, {{2, 2.5f}, {1, 1.0f}}},
      {"must_not wins", {{{4, 5.0f}, {5, 1.0f}}}, {{{4, 1.0f}, {5, 1.0f}}}, {{4, 0.0f}}, std::nullopt, {{5, 2.0f}}},
      {"two musts intersect", {}, {{{1, 1.0f}, {2, 3.0f}}, {{2, 7.0f}, {9, 1.0f}}}, {}, std::nullopt, {{2, 3.0f}}},
      {"a later duplicate wins", {}, {{{6, 1.0f}, {6, 4.0f}}}, {}, std::nullopt, {{6, 4.0f}}},
      {"limit 0", {{{1, 1.0f}}}, {}, {}, 0, {}},
      {"no survivor", {{{1, 1.0f}}}, {}, {{1, 0.0f}}, std::nullopt, {}},
      {"limit 2 of five", {{{1, 1.0f}, {2, 5.0f}, {3, 3.0f}, {4, 4.0f}, {5, 2.0f}}}, {}, {}, 2, {{2, 5.0f}, {4, 4.0f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*boolean(c.should, c.must, c.must_not, c.limit)), c.want) << c.what;
  }
  // A positive NaN ranks above every number.
  const Rows got = run(*boolean({{{1, 2.0f}, {2, nan}, {3, 1.0f}}}, {}, {}, std::nullopt));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 2u);
  // NaN is not equal to itself, so this row cannot be compared as a pair; its id and score are
  // tested one by one.
  EXPECT_TRUE(std::isnan(got[0].second));
  EXPECT_EQ(got[1], (std::pair<uint64_t, float>{1, 2.0f}));
}

TEST(FtsNodes, BoostLowersTheRowsTheNegativeQueryFinds) {
  // Each negative hit subtracts negative_boost times its score: 2.0 - 0.5 * 1.0 = 1.5, and two
  // hits at boost 1 take 5.0 to 3.0. Rows found only by the negative side are not added. The limit
  // applies after the lowering: row 9 falls from 9.0 to 9.0 - 0.5 * 10.0 = 4.0 and so misses the
  // top three.
  const struct {
    const char* what;
    Rows positive, negative;
    float negative_boost;
    std::optional<size_t> limit;
    Rows want;
  } cases[] = {
      {"only positive rows", {{1, 2.0f}}, {{1, 1.0f}, {2, 8.0f}}, 0.5f, std::nullopt, {{1, 1.5f}}},
      {"boost 0 keeps scores", {{1, 2.0f}, {2, 1.0f}}, {{1, 1.0f}}, 0.0f, std::nullopt, {{1, 2.0f}, {2, 1.0f}}},
      {"negative scores kept", {{1, 1.0f}, {2, 0.5f}}, {{1, 4.0f}}, 0.5f, std::nullopt, {{2, 0.5f}, {1, -1.0f}}},
      {"each negative occurrence counts", {{3, 5.0f}}, {{3, 1.0f}, {3, 1.0f}}, 1.0f, std::nullopt, {{3, 3.0f}}},
      {"empty positive", {}, {{1, 1.0f}}, 0.5f, std::nullopt, {}},
      {"limit 3 of ten",
       {{0, 0.f}, {1, 1.f}, {2, 2.f}, {3, 3.f}, {4, 4.f}, {5, 5.f}, {6, 6.f}, {7, 7.f}, {8, 8.f}, {9, 9.f}},
       {{9, 10.0f}},
       0.5f,
       3,
       {{8, 8.f}, {7, 7.f}, {6, 6.f}}},
  };
  for (const auto& c : cases) {
    // Both inner queries are left at their defaults, since the scores come from the two child
    // plans and only the factor is taken from the query.
    index::BoostQuery q{index::FtsQuery{index::MatchQuery{}}, index::FtsQuery{index::MatchQuery{}}, c.negative_boost};
    const BoostQueryExec node(q, with_limit(c.limit), scored(c.positive), scored(c.negative));
    EXPECT_EQ(run(node), c.want) << c.what;
  }
}

TEST(FtsNodes, RebuildsDisplaysAndTheFrame) {
  auto a = scored({{1, 1.0f}}), b = scored({{2, 1.0f}}), c = scored({{3, 1.0f}});
  // The constructor takes should, must, must_not, which is not the order in which children() lists
  // them.
  const BooleanQueryExec with_must(index::BooleanQuery{}, {}, a, b, c);
  // Children: should, must_not, must.
  EXPECT_EQ(with_must.children(), (std::vector<sql::ExecutionPlanRef>{a, c, b}));
  // One child replaces should, keeps the node's must_not and drops must, giving 2. Two replace
  // should and must_not, also 2. Three fill all the places. None or four are refused.
  const struct {
    size_t count;
    bool ok;
    size_t children;
  } rebuilds[] = {{0, false, 0}, {1, true, 2}, {2, true, 2}, {3, true, 3}, {4, false, 0}};
  // The fourth entry is there only to try one child too many.
  std::vector<sql::ExecutionPlanRef> pool{a, b, c, a};
  for (const auto& r : rebuilds) {
    auto rebuilt = with_must.with_new_children(std::vector<sql::ExecutionPlanRef>(pool.begin(), pool.begin() + r.count));
    ASSERT_EQ(rebuilt.has_value(), r.ok) << r.count;
    if (!r.ok) {
      EXPECT_EQ(rebuilt.error().message(), "Unexpected number of children");
      continue;
    }
    EXPECT_EQ((*rebuilt)->children().size(), r.children) << r.count;
    // The requirements follow the rebuilt node's child count, not the count of the node it came
    // from.
    EXPECT_EQ((*rebuilt)->required_input_distribution().size(), r.children);
  }
  // One child keeps the node's own must_not.
  EXPECT_EQ((*with_must.with_new_children({b}))->children(), (std::vector<sql::ExecutionPlanRef>{b, c}));
  index::BoostQuery bq{index::FtsQuery{index::MatchQuery{}}, index::FtsQuery{index::MatchQuery{}}, 0.5f};
  const BoostQueryExec boost(bq, {}, a, b);
  // A boost node needs both its positive and its negative side, so it fills no gap from its old
  // children and accepts only two.
  for (size_t n : {0, 1, 3}) {
    auto rebuilt = boost.with_new_children(std::vector<sql::ExecutionPlanRef>(pool.begin(), pool.begin() + n));
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error().message(), "Unexpected number of children");
  }
  // The order given is the order kept. Swapping the two would change which side lowers the other.
  EXPECT_EQ((*boost.with_new_children({b, a}))->children(), (std::vector<sql::ExecutionPlanRef>{b, a}));

  EXPECT_EQ(boost.display(sql::DisplayFormatType::Default), "BoostQuery: negative_boost=0.5");
  EXPECT_EQ(boost.display(sql::DisplayFormatType::TreeRender), "BoostQuery\nnegative_boost=0.5");
  index::BooleanQuery query;
  index::MatchQuery m;
  m.terms = "x";
  query.must.push_back(index::FtsQuery{m});
  const BooleanQueryExec shown(query, {}, a, b, c);
  // Taken from the query's own debug text, so the displays below are checked for their frame and
  // not for how a match query prints.
  const std::string match = index::FtsQuery{m}.debug_string();
  EXPECT_EQ(shown.display(sql::DisplayFormatType::Default),
            "BooleanQuery: should=[], must=[" + match + "], must_not=[]");
  // The tree form leaves out the empty clause lists, while the one-line form above prints them as
  // [].
  EXPECT_EQ(shown.display(sql::DisplayFormatType::TreeRender), "BooleanQuery\nmust=[" + match + "]");

  for (const sql::ExecutionPlan* node : {static_cast<const sql::ExecutionPlan*>(&boost), static_cast<const sql::ExecutionPlan*>(&shown)}) {
    EXPECT_EQ(node->schema(), fts_result_schema());
    EXPECT_EQ(node->properties().partitioning.partition_count(), 1u);
    EXPECT_EQ(node->properties().emission_type, sql::EmissionType::Final);
    auto stats = node->partition_statistics(0);
    ASSERT_TRUE(stats.has_value());
    // One entry for each column of the result schema, the row id and the score.
    EXPECT_EQ(stats->column_statistics.size(), 2u);
    auto past = node->partition_statistics(1);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "Invalid partition index: 1, the partition count is 1");
  }
}

TEST(FtsNodes, AChildErrorIsTheOneItem) {
  // A child without a _score column: the stream's one item is an error, not a stop.
  auto ids_only = std::make_shared<sql::MemoryExec>(
      arrow::schema({arrow::field("_rowid", arrow::uint64(), true)}),
      std::vector<std::vector<arrow::RecordBatch>>{{*arrow::RecordBatch::try_new(
          arrow::schema({arrow::field("_rowid", arrow::uint64(), true)}), {arrow::UInt64Array::from_vector({1})})}});
  // The plan without scores is used as the should child, whose scores the node has to read.
  const BooleanQueryExec node(index::BooleanQuery{}, {}, ids_only, std::nullopt, scored({}));
  // The node does not check its child's columns at execute, so the call succeeds and the error
  // shows up when the first item is pulled.
  auto stream = node.execute(0, context());
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), sql::SqlErrorKind::Internal);
  // A must-not child needs only _rowid.
  const BooleanQueryExec fine(index::BooleanQuery{}, {}, scored({{1, 1.0f}}), std::nullopt, ids_only);
  // Row 1 is found by should and excluded by the plan that has ids alone, so the result is one
  // empty batch and no error.
  EXPECT_EQ(run(fine), Rows{});
}

}  // namespace
}  // namespace vimra
