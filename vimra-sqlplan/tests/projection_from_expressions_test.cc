/*
 * Checks how pairs of output name and expression text fill in a ProjectionPlan. Each test starts
 * from ProjectionPlan::full over a fixed source and calls from_expressions, which on success
 * replaces the field ids to be read and records the requested outputs. output_arrow_schema is
 * called after that, since it types the recorded expressions over the columns chosen for reading,
 * and some errors first appear there. The row id and row address flags are separate state that
 * from_expressions leaves alone.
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

// Takes a dotted path such as meta.author. The lookup result is dereferenced unchecked, so the
// path must exist in the base schema.
int32_t id_of(const ProjectionPlan& p, const char* path) { return p.base->schema().field(path)->id; }

std::set<int32_t> ids_of(const ProjectionPlan& p, std::vector<const char*> paths) {
  std::set<int32_t> out;
  for (auto* path : paths) out.insert(id_of(p, path));
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ProjectionPlanFromExpressions, ReadsOnlyReferencedColumnsInCallerOrder) {
  auto plan = ProjectionPlan::full(source());
  // The output names a and b are also base columns, but only the expressions count: x, used twice,
  // and y are read, while the base's a and b are not.
  ASSERT_TRUE(plan.from_expressions(Pairs{{"a", "x + 1"}, {"b", "x * 2"}, {"c", "y"}}).has_value());
  EXPECT_EQ(plan.physical_projection.field_ids, ids_of(plan, {"x", "y"}));
  ASSERT_TRUE(plan.requested_outputs.has_value());
  ASSERT_EQ(plan.requested_outputs->size(), 3u);
  EXPECT_EQ((*plan.requested_outputs)[0].name, "a");
  EXPECT_EQ((*plan.requested_outputs)[1].name, "b");
  EXPECT_EQ((*plan.requested_outputs)[2].name, "c");

  auto schema = plan.output_arrow_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  ASSERT_EQ((*schema)->num_fields(), 3u);
  EXPECT_EQ((*schema)->field(0)->name(), "a");
  EXPECT_EQ((*schema)->field(2)->name(), "c");
  EXPECT_EQ((*schema)->field(2)->data_type()->to_string(), "Float32");
}
TEST(ProjectionPlanFromExpressions, NestedAccessReadsOnlyThatBranch) {
  auto plan = ProjectionPlan::full(source());
  // Selecting a struct takes in its parent and all its children. meta.year is a sibling of the
  // branch and stays out.
  ASSERT_TRUE(plan.from_expressions(Pairs{{"who", "get_field(meta, 'author')"}}).has_value());
  EXPECT_EQ(plan.physical_projection.field_ids,
            ids_of(plan, {"meta", "meta.author", "meta.author.name", "meta.author.email"}));
}
TEST(ProjectionPlanFromExpressions, FailuresLeaveThePlanUnchanged) {
  auto plan = ProjectionPlan::full(source());
  // Set away from its default so that a failed call that reset the flag would be noticed.
  plan.physical_projection.with_row_id = true;
  const auto before_ids = plan.physical_projection.field_ids;

  // Both expressions are valid on their own; the repeated output name alone causes the failure.
  auto dup = plan.from_expressions(Pairs{{"a", "x"}, {"a", "y"}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(dup.error().to_string().find("Duplicate column name: a"), std::string::npos) << dup.error().to_string();

  auto bad = plan.from_expressions(Pairs{{"a", "x +"}});
  ASSERT_FALSE(bad.has_value());

  EXPECT_EQ(plan.physical_projection.field_ids, before_ids);
  EXPECT_TRUE(plan.physical_projection.with_row_id);
  // Still unset, which differs from an empty list: the latter means that no outputs were
  // requested.
  EXPECT_FALSE(plan.requested_outputs.has_value());
}
// A name the base lacks is left out of the read and never fails here; the plan's output
// step, compiling the expression over the columns read, is where it fails.
TEST(ProjectionPlanFromExpressions, NamesTheBaseLacksAreLeftOutOfTheRead) {
  // The first pair always reads x, and the second adds nothing. For get_field(meta, 'nope') even
  // meta is left out, not just the missing child.
  for (const char* text : {"nope", "x + nope", "get_field(meta, 'nope')"}) {
    SCOPED_TRACE(text);
    auto plan = ProjectionPlan::full(source());
    auto filled = plan.from_expressions(Pairs{{"a", "x"}, {"b", text}});
    ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
    EXPECT_EQ(plan.physical_projection.field_ids, ids_of(plan, {"x"}));
    ASSERT_EQ(plan.requested_outputs->size(), 2u);
    EXPECT_FALSE(plan.output_arrow_schema().has_value());
  }
}
TEST(ProjectionPlanFromExpressions, RowFlagsAndSpecialColumns) {
  // A flag set before survives; a mention inside an expression does not set it.
  auto on = ProjectionPlan::full(source());
  on.physical_projection.with_row_id = true;
  ASSERT_TRUE(on.from_expressions(Pairs{{"x", "x"}}).has_value());
  EXPECT_TRUE(on.physical_projection.with_row_id);
  EXPECT_FALSE(on.physical_projection.with_row_addr);

  auto off = ProjectionPlan::full(source());
  // Neither name is a column of the base, so no field id is added, yet both stay among the
  // requested outputs.
  ASSERT_TRUE(off.from_expressions(Pairs{{"r", "_rowid"}, {"d", "_distance"}}).has_value());
  EXPECT_FALSE(off.physical_projection.with_row_id);
  EXPECT_TRUE(off.physical_projection.field_ids.empty());
  ASSERT_EQ(off.requested_outputs->size(), 2u);

  // No pairs: nothing read, no outputs, flags as they were.
  auto none = ProjectionPlan::full(source());
  none.physical_projection.with_row_addr = true;
  ASSERT_TRUE(none.from_expressions(Pairs{}).has_value());
  EXPECT_TRUE(none.physical_projection.field_ids.empty());
  EXPECT_TRUE(none.physical_projection.with_row_addr);
  ASSERT_TRUE(none.requested_outputs.has_value());
  EXPECT_TRUE(none.requested_outputs->empty());
  auto schema = none.output_arrow_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  EXPECT_EQ((*schema)->num_fields(), 0u);
}
TEST(ProjectionPlanFromExpressions, HalfFloatCastOfAVectorColumn) {
  auto item = arrow::field("item", arrow::float32(), false);
  arrow::Schema s({arrow::field("v", arrow::fixed_size_list(item, 4)), arrow::field("d", arrow::list(arrow::float64()))});
  std::shared_ptr<const SchemaSource> src = std::make_shared<const FixedSource>(*Schema::try_from_arrow(s));

  auto plan = ProjectionPlan::full(src);
  ASSERT_TRUE(plan.from_expressions(Pairs{{"h", "_cast_list_f16(v)"}}).has_value());
  auto schema = plan.output_arrow_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  // Nullability is taken from the schema the plan actually reads, because the item field has been
  // converted from Arrow and back. The cast is expected to keep that flag and the list size of 4,
  // changing only the item type to Float16.
  const bool item_nullable = plan.physical_projection.to_arrow_schema().value()->field(0)->data_type()->field()->is_nullable();
  EXPECT_TRUE(*(*schema)->field(0)->data_type() ==
              *arrow::fixed_size_list(arrow::field("item", arrow::float16(), item_nullable), 4))
      << (*schema)->field(0)->data_type()->debug_string() << " over "
      << plan.physical_projection.to_arrow_schema().value()->field(0)->data_type()->debug_string();

  // A list of doubles is refused while the plan is made, not while rows are read.
  auto bad = ProjectionPlan::full(src);
  auto filled = bad.from_expressions(Pairs{{"h", "_cast_list_f16(d)"}});
  std::string error = filled ? "" : filled.error().to_string();
  // The refusal may come from from_expressions or from output_arrow_schema. Either is accepted,
  // since both run before any rows are read, and the message is checked the same way.
  if (filled) {
    auto out = bad.output_arrow_schema();
    ASSERT_FALSE(out.has_value());
    error = out.error().to_string();
  }
  EXPECT_NE(error.find("cast_list_f16 only supports list of float32 or float16"), std::string::npos) << error;
}

}  // namespace
}  // namespace vimra::sqlplan
