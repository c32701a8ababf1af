// The one-line and tree forms of the operators' display, and the tree form of a whole plan.

#include <gtest/gtest.h>

#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

// Builds six operators over one empty source and compares their display text character by
// character. Default and Verbose must give the same single line, while TreeRender puts the node
// name and each property on separate lines. A nested plan then checks how displayable() joins the
// nodes' tree forms. Changing any wording in an operator's display means changing the strings
// here.
TEST(OperatorDisplay, DefaultAndTreeForms) {
  auto s = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  // One partition without batches, which is why the source later prints partitions=1 and
  // partition_sizes=[0].
  auto in = source(s, {{}});
  auto a = column("a", *s);
  auto b = column("b", *s);
  auto filter = *FilterExec::try_new(phys(binary(col("a"), Operator::Gt, lit(ScalarValue::int64(1))), *s), in);
  auto project = *ProjectionExec::try_new({{b, "b"}, {phys(binary(col("a"), Operator::Plus, lit(ScalarValue::int64(1))), *s), "a1"}}, in);
  // The options mean descending with nulls last, and both are printed, whereas default options
  // print as plain ASC. The fetch of 5 adds TopK(fetch=5) to the line and limit=5 to the tree.
  auto topk = *SortExec::try_new({PhysicalSortExpr{a, SortOptions{true, false}}}, in, 5);
  auto sort = *SortExec::try_new({PhysicalSortExpr{a, {}}, PhysicalSortExpr{b, {}}}, in);
  auto n = *create_aggregate_expr(*count({}), *s, "n");
  auto agg = *AggregateExec::try_new(AggregateMode::Single, {{b, "b"}}, {n}, in);
  // Both sides are the same source, so the two keys print alike as a@0.
  auto join = *HashJoinExec::try_new(in, in, {{a, a}}, JoinType::Left);
  struct Case {
    ExecutionPlanRef node;
    std::string line;
    std::string tree;
  };
  const Case cases[] = {
      {filter, "FilterExec: a@0 > 1", "FilterExec\npredicate=a@0 > 1"},
      {project, "ProjectionExec: expr=[b@1 as b, a@0 + 1 as a1]", "ProjectionExec\nb=b@1\na1=a@0 + 1"},
      {topk, "SortExec: TopK(fetch=5), expr=[a@0 DESC NULLS LAST], preserve_partitioning=[false]",
       "SortExec\nlimit=5\nexpr=[a@0 DESC NULLS LAST]\npreserve_partitioning=false"},
      {sort, "SortExec: expr=[a@0 ASC, b@1 ASC], preserve_partitioning=[false]",
       "SortExec\nexpr=[a@0 ASC, b@1 ASC]\npreserve_partitioning=false"},
      {agg, "AggregateExec: mode=Single, gby=[b@1 as b], aggr=[n]", "AggregateExec\nmode=Single\ngroup_by=b@1 as b\naggr=n"},
      {join, "HashJoinExec: mode=CollectLeft, join_type=Left, on=[(a@0, a@0)]",
       "HashJoinExec\nmode=CollectLeft\njoin_type=Left\non=(a@0, a@0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->display(DisplayFormatType::Default), c.line);
    EXPECT_EQ(c.node->display(DisplayFormatType::Verbose), c.line);
    EXPECT_EQ(c.node->display(DisplayFormatType::TreeRender), c.tree);
  }
  // In a plan every line of a node's tree form sits at the node's depth.
  auto plan = *FilterExec::try_new(phys(binary(col("a"), Operator::Gt, lit(ScalarValue::int64(1))), *s), topk);
  // Each level adds two spaces to all lines of its node: none for the filter, two for the sort,
  // four for the source.
  EXPECT_EQ(displayable(*plan, DisplayFormatType::TreeRender),
            "FilterExec\npredicate=a@0 > 1\n"
            "  SortExec\n  limit=5\n  expr=[a@0 DESC NULLS LAST]\n  preserve_partitioning=false\n"
            "    MemoryExec\n    partitions=1\n    partition_sizes=[0]\n");
}

}  // namespace
}  // namespace sql
