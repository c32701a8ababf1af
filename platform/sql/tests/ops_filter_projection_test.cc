// Filter and projection operators over in-memory plans.

#include <gtest/gtest.h>

#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/tests/exec_test_util.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

// Checks that a filter keeps the right rows and that a projection computes the right columns,
// schema and metadata. Most tests read ab_source(), six rows in two partitions, turn the output
// into plain rows and compare them with lists written by hand. Those lists are in partition order,
// so they depend on the order of the batches in the source. The last test drives a stream by hand
// over an input with an error between two batches.
arrow::SchemaRef ab_schema() {
  return arrow::schema({arrow::field("a", arrow::int64(), true, {{"kind", "id"}}), arrow::field("b", arrow::utf8())},
                       {{"table", "t"}});
}

// Two partitions, nulls in both columns.
ExecutionPlanRef ab_source() {
  auto s = ab_schema();
  // The nulls are in different rows, (null, y) and (3, null), so a null in one column can be
  // tested beside a value in the other.
  auto b1 = batch(s, {arrow::Int64Array::from_optional({1, std::nullopt, 3}),
                      arrow::StringArray::from_optional({"x", "y", std::nullopt})});
  auto b2 = batch(s, {arrow::Int64Array::from_optional({4, 0}), arrow::StringArray::from_optional({"z", "w"})});
  auto b3 = batch(s, {arrow::Int64Array::from_optional({-1}), arrow::StringArray::from_optional({"v"})});
  // Rows 0 to 4 come from the first partition and row 5 from the second; the indexes used in the
  // tests rest on this.
  return source(s, {{b1, b2}, {b3}});
}

TEST(FilterExec, KeepsRowsWherePredicateIsTrueAndDropsNull) {
  auto in = ab_source();
  const auto& s = *in->schema();
  struct Case {
    ExprRef predicate;
    std::vector<Row> want;
  };
  // Traced for the second predicate: (null, y) gives null OR true, which is true, and stays; (3,
  // null) gives false OR null, which is null, and goes.
  std::vector<Case> cases = {
      {binary(col("a"), Operator::Gt, lit(ScalarValue::int64(1))), {{int64_t{3}, std::monostate{}}, {int64_t{4}, "z"}}},
      // A null comparison (a is null) drops the row like false.
      {or_(binary(col("a"), Operator::Lt, lit(ScalarValue::int64(1))), eq(col("b"), lit(ScalarValue::utf8("y")))),
       {{std::monostate{}, "y"}, {int64_t{0}, "w"}, {int64_t{-1}, "v"}}},
      {is_null(col("b")), {{int64_t{3}, std::monostate{}}}},
      {lit(ScalarValue::boolean(true)),
       {{int64_t{1}, "x"}, {std::monostate{}, "y"}, {int64_t{3}, std::monostate{}}, {int64_t{4}, "z"}, {int64_t{0}, "w"},
        {int64_t{-1}, "v"}}},
      {lit(ScalarValue::boolean(std::nullopt)), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate->to_string());
    // A new operator is built for each predicate, so the row count read from its metrics below
    // belongs to this run alone.
    auto f = FilterExec::try_new(phys(c.predicate, s), in);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ((*f)->properties().partitioning.partition_count(), 2u);
    auto out = run(*f);
    // For a > 1 the second partition's only row, -1, is dropped, and that batch must vanish rather
    // than arrive with zero rows.
    for (const auto& b : out) EXPECT_GT(b.num_rows(), 0) << "empty batches are not passed on";
    EXPECT_EQ(rows_of(out), c.want);
    auto m = (*f)->metrics();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->output_rows().value_or(0), c.want.size());
  }
}

TEST(FilterExec, RefusesNonBooleanPredicateAndDisplays) {
  auto in = ab_source();
  // Column a is int64. The refusal comes at construction as a plan error, before a stream exists.
  auto bad = FilterExec::try_new(column("a", *in->schema()), in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SqlErrorKind::Plan);

  auto f = FilterExec::try_new(phys(binary(col("a"), Operator::Gt, lit(ScalarValue::int64(1))), *in->schema()), in);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->display(DisplayFormatType::Default), "FilterExec: a@0 > 1");
  EXPECT_TRUE((*f)->schema()->equals(*in->schema()));

  // Rebuilt over a new child it filters that child.
  auto s = ab_schema();
  // The new child has the same schema, so the predicate's reference a@0 still points at the right
  // column; of 5 and 1 only 5 passes.
  auto other = source(s, {{batch(s, {arrow::Int64Array::from_vector({5, 1}), arrow::StringArray::from_vector({"p", "q"})})}});
  auto rebuilt = (*f)->with_new_children({other});
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rows_of(run(*rebuilt)), (std::vector<Row>{{int64_t{5}, "p"}}));
  // A filter has one input, so an empty child list is an error.
  EXPECT_FALSE((*f)->with_new_children({}).has_value());
}

TEST(ProjectionExec, PlainColumnsKeepFieldMetadataComputedOnesDoNot) {
  auto in = ab_source();
  const auto& s = *in->schema();
  // Column a appears as itself, renamed and inside an expression, which shows that metadata
  // follows a plain column whatever its output name.
  auto p = ProjectionExec::try_new(
      {{column("a", s), "a"},
       {column("a", s), "renamed"},
       {phys(binary(col("a"), Operator::Plus, lit(ScalarValue::int64(1))), s), "c"},
       {column("b", s), "b"}},
      in);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& out = *(*p)->schema();
  ASSERT_EQ(out.num_fields(), 4u);
  EXPECT_EQ(out.field(0)->metadata(), (arrow::Metadata{{"kind", "id"}}));
  EXPECT_EQ(out.field(1)->name(), "renamed");
  EXPECT_EQ(out.field(1)->metadata(), (arrow::Metadata{{"kind", "id"}}));
  EXPECT_TRUE(out.field(2)->metadata().empty());
  EXPECT_EQ(out.field(2)->data_type()->id(), arrow::TypeId::Int64);
  // Metadata of the schema as a whole is kept, apart from that of the fields.
  EXPECT_EQ(out.metadata(), (arrow::Metadata{{"table", "t"}}));

  auto batches = run(*p);
  for (const auto& b : batches) EXPECT_TRUE(b.schema()->equals(out)) << "batches carry the node's schema";
  auto rows = rows_of(batches);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (Row{int64_t{1}, int64_t{1}, int64_t{2}, "x"}));
  // Null plus one stays null, while the text column of the same row is untouched.
  EXPECT_EQ(rows[1], (Row{std::monostate{}, std::monostate{}, std::monostate{}, "y"}));
  EXPECT_EQ(rows[5], (Row{int64_t{-1}, int64_t{-1}, int64_t{0}, "v"}));

  EXPECT_EQ((*p)->display(DisplayFormatType::Default),
            "ProjectionExec: expr=[a@0 as a, a@0 as renamed, a@0 + 1 as c, b@1 as b]");
}

TEST(ProjectionExec, ScalarResultsAndEmptyProjections) {
  auto in = ab_source();
  const auto& s = *in->schema();
  // A literal is spread over every row; a projection of nothing still counts rows.
  auto p = ProjectionExec::try_new({{phys(lit(ScalarValue::int64(7)), s), "seven"}}, in);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  auto rows = rows_of(run(*p));
  EXPECT_EQ(rows, std::vector<Row>(6, Row{int64_t{7}}));

  // Without columns a batch cannot take its length from one, so the count must be carried on its
  // own: 3 + 2 + 1 = 6.
  auto none = ProjectionExec::try_new({}, in);
  ASSERT_TRUE(none.has_value());
  int64_t n = 0;
  for (const auto& b : run(*none)) {
    EXPECT_EQ(b.num_columns(), 0u);
    n += b.num_rows();
  }
  EXPECT_EQ(n, 6);

  // A projection neither adds nor drops rows, so the input's row count holds for the output as
  // well.
  auto stats = (*p)->statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_rows.get(), std::optional<size_t>(6));
}

// A projection goes on after an error as its input does: over an input that reads on, the
// batches after a failed one are projected too.
TEST(ProjectionExec, GoesOnAfterAnErrorAsItsInputDoes) {
  for (auto after : {rt::AfterError::GoOn, rt::AfterError::End}) {
    const bool goes_on = after == rt::AfterError::GoOn;
    SCOPED_TRACE(goes_on ? "the input reads on" : "the input ends");
    // The error comes between the batches and consumes neither: an input that reads on gives one
    // row, the error, then two rows.
    auto in = std::make_shared<exec_testing::CountingExec>(exec_testing::int_batches({1, 2}), 1, false, after);
    const auto& s = *in->schema();
    auto p = ProjectionExec::try_new({{phys(col(s.field(0)->name()), s), "v"}}, in);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    auto stream = (*p)->execute(0, exec_testing::task_ctx());
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ((*stream)->next()->value().num_rows(), 1);
    EXPECT_FALSE((*stream)->next().has_value());
    auto after_error = (*stream)->next();
    // In both modes the pull after the error succeeds; only the inner optional tells a batch from
    // the end.
    ASSERT_TRUE(after_error.has_value());
    ASSERT_EQ(after_error->has_value(), goes_on);
    if (goes_on) {
      EXPECT_EQ((*after_error)->num_rows(), 2);
    }
  }
}

}  // namespace
}  // namespace sql
