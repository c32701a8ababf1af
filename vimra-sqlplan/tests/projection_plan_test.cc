/*
 * Checks how column paths become a projection, and how a plan turns that projection into output
 * expressions and an output schema. The cases start from the columns of source(); some narrow
 * physical_projection with union_columns before asking the plan for output_expressions against a
 * given input schema, or for output_arrow_schema. With requested_outputs unset, the outputs are
 * the projected columns themselves. Once it is set, the outputs are those expressions, compiled
 * over the loaded columns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/clock.h"
#include "vimra-sqlplan/projection_plan.h"
#include "vimra-sqlplan/tests/projection_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::FixedSource;
using testing::source;

// Renders an output as name=expression. "b=b@1" means that output b reads input column b at index
// 1, so one vector compare checks names, order and column binding together.
std::vector<std::string> names_of(const std::vector<OutputExpr>& outs) {
  std::vector<std::string> v;
  for (const auto& o : outs) v.push_back(o.name + "=" + o.expr->to_string());
  return v;
}

TEST(ProjectionPlanColumns, PathsMatchExactlyAndCaseSensitively) {
  auto src = source();
  auto missing = Projection::empty_of(src).union_columns({"B"}, MissingMode::Fail);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(missing.error().to_string().find("Column B does not exist"), std::string::npos);

  // Two of these paths name no field and are skipped without an error. The one that resolves adds
  // three ids, its leaf and both fields above it, because a nested leaf cannot be loaded without
  // its parents.
  auto skipped = Projection::empty_of(src).union_columns({"B", "meta.year.c", "meta.author.name"}, MissingMode::Skip);
  ASSERT_TRUE(skipped.has_value());
  const Schema& s = src->schema();
  EXPECT_EQ(skipped->field_ids, (std::set<int32_t>{s.field("meta")->id, s.field("meta.author")->id,
                                                   s.field("meta.author.name")->id}));
  EXPECT_FALSE(s.field_path("meta.year.c").has_value());
}
TEST(ProjectionPlanOutputs, UnsetOutputsAreColumnsInProjectionOrder) {
  auto plan = ProjectionPlan::full(source());
  // The request says b, a, yet a comes out at index 0 below: order follows the projection, not the
  // list of names.
  plan.physical_projection = *Projection::empty_of(plan.base).union_columns({"b", "a"}, MissingMode::Fail);
  plan.physical_projection.with_row_id = true;

  auto physical = plan.physical_projection.to_arrow_schema().value();
  auto outs = plan.output_expressions(*physical);
  ASSERT_TRUE(outs.has_value()) << outs.error().to_string();
  EXPECT_EQ(names_of(*outs), (std::vector<std::string>{"a=a@0", "b=b@1", "_rowid=_rowid@2"}));

  // The input's own order does not matter: each output refers to its column by name.
  arrow::Schema shuffled({arrow::field("_rowid", arrow::uint64()), arrow::field("b", arrow::utf8()),
                          arrow::field("extra", arrow::float32()), arrow::field("a", arrow::int64(), false)});
  // Output order stays a, b, _rowid while the indexes follow the input: a is now at 3, b at 1 and
  // _rowid at 0. The unrelated column extra is passed over.
  auto re = plan.output_expressions(shuffled);
  ASSERT_TRUE(re.has_value()) << re.error().to_string();
  EXPECT_EQ(names_of(*re), (std::vector<std::string>{"a=a@3", "b=b@1", "_rowid=_rowid@0"}));

  // An input without a loaded column is an error.
  arrow::Schema lacking({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::utf8())});
  // with_row_id is still set, so the column this input lacks is _rowid.
  EXPECT_FALSE(plan.output_expressions(lacking).has_value());
}
TEST(ProjectionPlanOutputs, ArrowSchemaOfPlainColumnsDropsMetadata) {
  auto plan = ProjectionPlan::full(source());
  plan.physical_projection = *Projection::empty_of(plan.base).union_columns({"a", "x"}, MissingMode::Fail);
  auto schema = plan.output_arrow_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  auto physical = plan.physical_projection.to_arrow_schema().value();
  ASSERT_EQ((*schema)->num_fields(), physical->num_fields());
  for (size_t i = 0; i < physical->num_fields(); ++i) {
    const auto& got = *(*schema)->field(i);
    const auto& want = *physical->field(i);
    EXPECT_EQ(got.name(), want.name());
    EXPECT_TRUE(*got.data_type() == *want.data_type());
    EXPECT_EQ(got.is_nullable(), want.is_nullable());
    EXPECT_TRUE(got.metadata().empty());
  }
  // Column a is non-nullable, so the flag must really be carried over; a schema that marked its
  // fields nullable by default would fail here.
  EXPECT_FALSE((*schema)->field(0)->is_nullable());
  EXPECT_TRUE((*schema)->metadata().empty());
}
TEST(ProjectionPlanOutputs, RequestedOutputsCompileOverTheInput) {
  auto plan = ProjectionPlan::full(source());
  plan.physical_projection = *Projection::empty_of(plan.base).union_columns({"x"}, MissingMode::Fail);
  plan.requested_outputs = std::vector<RequestedOutput>{
      {sql::binary(sql::col("x"), sql::Operator::Multiply, sql::lit(sql::ScalarValue::int32(2))), "y"},
      {sql::col("x"), "x"}};
  auto schema = plan.output_arrow_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  ASSERT_EQ((*schema)->num_fields(), 2u);
  EXPECT_EQ((*schema)->field(0)->name(), "y");
  EXPECT_EQ((*schema)->field(0)->data_type()->to_string(), "Int32");
  EXPECT_EQ((*schema)->field(1)->name(), "x");
  EXPECT_EQ((*schema)->field(1)->data_type()->to_string(), "Int32");

  // A requested expression over a column that is not loaded fails as a whole.
  plan.requested_outputs->push_back({sql::col("b"), "late"});
  // Column b exists in the source, but the projection loads x alone. The outputs y and x would
  // still compile, yet no partial schema is returned.
  EXPECT_FALSE(plan.output_arrow_schema().has_value());
}
TEST(ProjectionPlanOutputs, CurrentTimeIsTheCallsStartNotTheEpoch) {
  auto plan = ProjectionPlan::full(source());
  plan.requested_outputs = std::vector<RequestedOutput>{{sql::call("now", {}), "t"}};
  rt::ManualClock clock;
  auto physical = plan.physical_projection.to_arrow_schema().value();
  auto outs = plan.output_expressions(*physical, clock);
  ASSERT_TRUE(outs.has_value()) << outs.error().to_string();
  ASSERT_EQ(outs->size(), 1u);

  auto batch = arrow::RecordBatch::new_empty(physical);
  // evaluate is given no clock, so the time must already have been fixed when output_expressions
  // compiled now(). A batch without rows is enough because the result is a scalar.
  auto v = (*outs)[0].expr->evaluate(batch);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_TRUE(v->is_scalar());
  const auto& s = std::get<sql::ScalarValue>(v->value);
  ASSERT_EQ(s.data_type()->id(), arrow::TypeId::Timestamp);
  const int64_t want_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  const auto& arr = *s.array();
  // The scalar is backed by an array, and its value sits at the array's offset in the buffer,
  // which need not be 0.
  const int64_t raw = arr.data().buffers.at(0).typed_data<int64_t>()[arr.offset()];
  int64_t per_unit = 1;
  switch (s.data_type()->time_unit()) {
    case arrow::TimeUnit::Second: per_unit = 1'000'000'000; break;
    case arrow::TimeUnit::Millisecond: per_unit = 1'000'000; break;
    case arrow::TimeUnit::Microsecond: per_unit = 1'000; break;
    case arrow::TimeUnit::Nanosecond: per_unit = 1; break;
  }
  // Guards the comparison below: if the manual clock itself stood at the epoch, a result of 0
  // would match it and prove nothing.
  EXPECT_NE(raw, 0);
  // Integer division drops what the unit cannot hold: 1'500'000'123 ns is 1'500'000 in
  // microseconds.
  EXPECT_EQ(raw, want_ns / per_unit);
}

}  // namespace
}  // namespace vimra::sqlplan
