// Single-mode aggregation: count, count(*), count(DISTINCT), max, with and without groups.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

// Runs AggregateExec in Single mode and compares its rows with results that are either written out
// or computed alongside in a std::map. The column order g, h, x, w fixed here is what the expected
// rows and texts such as x@2 depend on. The six aggregates come from all_aggs, whose order decides
// the output columns after the group keys. The reference test feeds the same random rows to the
// operator and to the Acc table and compares them in order, so group order matters as well as
// values.
arrow::SchemaRef gx_schema() {
  return arrow::schema({arrow::field("g", arrow::utf8()), arrow::field("h", arrow::int64()),
                        arrow::field("x", arrow::int64()), arrow::field("w", arrow::utf8())});
}

AggregateFunctionExprRef agg(const ExprRef& e, const arrow::Schema& s, std::string name) {
  auto r = create_aggregate_expr(*e, s, std::move(name));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

std::vector<AggregateFunctionExprRef> all_aggs(const arrow::Schema& s) {
  // n counts rows, nx and dx skip null x, and ones counts a non-null literal, so it must equal n
  // in each group.
  return {agg(count({}), s, "n"), agg(count({col("x")}), s, "nx"), agg(count({col("x")}, true), s, "dx"),
          agg(max(col("x")), s, "mx"), agg(max(col("w")), s, "mw"),
          agg(count({lit(ScalarValue::uint8(1))}), s, "ones")};
}

TEST(AggregateExec, EmptyInputWithoutGroupsGivesOneRow) {
  auto s = gx_schema();
  auto empty_batch = arrow::RecordBatch::new_empty(s);
  // Three kinds of empty input: a zero-row batch, two partitions without batches, and no
  // partitions.
  for (auto in : {source(s, {{empty_batch}}), source(s, {{}, {}}), source(s, {})}) {
    auto a = AggregateExec::try_new(AggregateMode::Single, {}, all_aggs(*s), in);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto out = run(*a);
    // Over no rows the counts are 0 while both maxima are null, which a Cell shows as
    // std::monostate.
    EXPECT_EQ(rows_of(out),
              (std::vector<Row>{{int64_t{0}, int64_t{0}, int64_t{0}, std::monostate{}, std::monostate{}, int64_t{0}}}));
    ASSERT_EQ(out.size(), 1u);
    // The schema has to agree: a count is never null, a max can be, and the max of w stays Utf8
    // even when its only value is null.
    EXPECT_FALSE(out[0].schema()->field(0)->is_nullable());
    EXPECT_TRUE(out[0].schema()->field(3)->is_nullable());
    EXPECT_EQ(out[0].schema()->field(4)->data_type()->id(), arrow::TypeId::Utf8);

    // Grouped, an empty input has no groups at all.
    auto g = AggregateExec::try_new(AggregateMode::Single, {{column("g", *s), "g"}}, all_aggs(*s), in);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(rows_of(run(*g)).empty());
  }
}

struct Acc {
  int64_t n = 0, nx = 0, ones = 0;
  std::set<int64_t> dx;
  Cell mx, mw;
};

// Nulls never win, and the first real value replaces a null best. Both cells come from one column,
// so < compares values of the same type.
void max_into(Cell& best, const Cell& v) {
  if (std::holds_alternative<std::monostate>(v)) return;
  if (std::holds_alternative<std::monostate>(best) || best < v) best = v;
}

// Many small batches over two partitions (more than the operators keep before folding
// their kept rows together), group keys with nulls, values with nulls and duplicates.
TEST(AggregateExec, GroupsMatchReferenceTable) {
  auto s = gx_schema();
  // 60 batches of 50 rows make 3000 rows, so 5 key values repeat constantly while 3000 give many
  // small groups.
  for (int cardinality : {5, 3000}) {
    SCOPED_TRACE("groups " + std::to_string(cardinality));
    std::mt19937 rng(static_cast<unsigned>(cardinality));
    std::vector<std::vector<arrow::RecordBatch>> parts(2);
    std::vector<Row> keys_in_order;
    std::map<Row, Acc> ref;
    std::vector<std::string> texts;
    // Filled before the loops because g and w hold views into these strings; growing the vector
    // later could leave them dangling.
    for (int i = 0; i < 4000; ++i) texts.push_back("t" + std::to_string(i));
    for (int b = 0; b < 60; ++b) {
      std::vector<std::optional<std::string_view>> g, w;
      std::vector<std::optional<int64_t>> h, x;
      for (int i = 0; i < 50; ++i) {
        int gv = static_cast<int>(rng() % static_cast<unsigned>(cardinality));
        std::optional<std::string_view> gs;
        // Several gv fall into the null key: 3, 10 and 17 all do. With cardinality 5 only gv 3
        // does, leaving t0, t1, t2, t4 and null.
        if (gv % 7 != 3) gs = texts[static_cast<size_t>(gv) % texts.size()];
        std::optional<int64_t> hv;
        if (rng() % 9 != 0) hv = static_cast<int64_t>(gv % 2);
        std::optional<int64_t> xv;
        // Values run from -20 to 19. The cast comes before the subtraction because rng() is
        // unsigned and would wrap instead of going negative.
        if (rng() % 6 != 0) xv = static_cast<int64_t>(rng() % 40) - 20;
        std::optional<std::string_view> wv;
        if (rng() % 3 != 0) wv = texts[rng() % 100];
        g.push_back(gs);
        h.push_back(hv);
        x.push_back(xv);
        w.push_back(wv);
        Row key{gs ? Cell(std::string(*gs)) : Cell(), hv ? Cell(*hv) : Cell()};
        if (!ref.count(key)) keys_in_order.push_back(key);
        Acc& a = ref[key];
        ++a.n;
        ++a.ones;
        if (xv) {
          ++a.nx;
          a.dx.insert(*xv);
        }
        max_into(a.mx, xv ? Cell(*xv) : Cell());
        max_into(a.mw, wv ? Cell(std::string(*wv)) : Cell());
      }
      // Batches alternate between the partitions, so rows are generated in a different order from
      // the one they are read in.
      parts[static_cast<size_t>(b % 2)].push_back(batch(
          s, {arrow::StringArray::from_optional(g), arrow::Int64Array::from_optional(h),
              arrow::Int64Array::from_optional(x), arrow::StringArray::from_optional(w)}));
    }
    // Partitions are read in turn, so first-seen order is partition 0's batches, then 1's.
    keys_in_order.clear();
    std::set<Row> seen;
    for (const auto& part : parts) {
      for (const auto& r : rows_of(part)) {
        Row key{r[0], r[1]};
        if (seen.insert(key).second) keys_in_order.push_back(key);
      }
    }
    std::vector<Row> want;
    for (const auto& k : keys_in_order) {
      const Acc& a = ref.at(k);
      // Group keys first, then the aggregates in the order of all_aggs.
      want.push_back({k[0], k[1], a.n, a.nx, static_cast<int64_t>(a.dx.size()), a.mx, a.mw, a.ones});
    }

    auto in = source(s, parts);
    auto a = AggregateExec::try_new(AggregateMode::Single, {{column("g", *s), "g"}, {column("h", *s), "h"}},
                                    all_aggs(*s), in);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto out = run(*a, task_ctx(1000));
    EXPECT_EQ(rows_of(out), want);
    // The metric counts groups produced, not the 3000 rows read.
    EXPECT_EQ((*a)->metrics()->output_rows().value_or(0), want.size());
  }
}

TEST(AggregateExec, DisplayAndPlanErrors) {
  auto s = gx_schema();
  auto in = source(s, {{}});
  auto a = AggregateExec::try_new(AggregateMode::Single, {{column("g", *s), "g"}},
                                  {agg(max(col("x")), *s, "best"), agg(count({col("x")}, true), *s, "d")}, in);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->display(DisplayFormatType::Default), "AggregateExec: mode=Single, gby=[g@0 as g], aggr=[best, d]");
  EXPECT_EQ((*a)->aggr_expr()[1]->to_string(), "count(DISTINCT x@2)");

  // Max without an argument is refused when the expression is made, before any operator exists.
  auto bad_max = AggregateFunctionExpr::try_new(AggregateKind::Max, {}, false, "m", *s);
  ASSERT_FALSE(bad_max.has_value());
  EXPECT_EQ(bad_max.error().kind(), SqlErrorKind::Plan);
  // The group column and the count would both be called n in the output.
  auto dup = AggregateExec::try_new(AggregateMode::Single, {{column("g", *s), "n"}}, {agg(count({}), *s, "n")}, in);
  EXPECT_FALSE(dup.has_value());
  // A bare column is no aggregate, so it cannot be turned into one.
  EXPECT_FALSE(create_aggregate_expr(*col("x"), *s, "x").has_value());
}

}  // namespace
}  // namespace sql
