/*
 * Checks how a wanted schema is turned into a projection over an in-memory plan.
 * compute_projection matches the wanted fields against the input's and yields a tree of items,
 * each a column passed on or a struct to rebuild. project_plan_columns puts that projection on top
 * of the input plan, and run executes a plan and hands back its single batch. Both tests take
 * their schema and rows from Input; the second asks for fields the input cannot supply and expects
 * error values.
 */
#include "vimra-sqlplan/project_columns.h"

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/struct_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "vimra-sqlplan/execute.h"

namespace vimra::sqlplan {
namespace {

// a Int64, blob LargeBinary, meta { author { name, email }, year }
struct Input {
  arrow::FieldRef name = arrow::field("name", arrow::utf8());
  arrow::FieldRef email = arrow::field("email", arrow::utf8());
  // Members are initialised in declaration order, so name and email must stay above author, author
  // and year above meta, and meta above schema.
  arrow::FieldRef author = arrow::field("author", arrow::struct_({name, email}));
  // Not nullable and carrying metadata, unlike the other fields, so that a rebuilt struct can be
  // seen to change both.
  arrow::FieldRef year = arrow::field("year", arrow::int32(), false, {{"k", "v"}});
  arrow::FieldRef meta = arrow::field("meta", arrow::struct_({author, year}));
  arrow::SchemaRef schema = arrow::schema(
      {arrow::field("a", arrow::int64()), arrow::field("blob", arrow::large_binary()), meta});

  // Builds the rows anew on each call. They go in as one batch, which is what lets run expect
  // exactly one back.
  sql::ExecutionPlanRef plan() const {
    auto names = arrow::StringArray::from_strings({"ann", "bo"});
    auto emails = arrow::StringArray::from_strings({"a@x", "b@x"});
    auto authors = *arrow::StructArray::try_new({name, email}, {names, emails}, std::nullopt);
    auto metas = *arrow::StructArray::try_new({author, year}, {authors, arrow::Int32Array::from_vector({1999, 2024})},
                                              std::nullopt);
    auto batch = *arrow::RecordBatch::try_new(
        schema, {arrow::Int64Array::from_vector({1, 2}), arrow::LargeBinaryArray::from_strings({"x", "y"}), metas});
    return *sql::MemoryExec::try_new(schema, {{batch}});
  }
};

// Uses EXPECT because gtest's fatal ASSERT macros only work in functions returning void. at(0)
// throws if no batch was collected.
arrow::RecordBatch run(const sql::ExecutionPlanRef& plan) {
  auto stream = execute_plan(plan, {});
  EXPECT_TRUE(stream) << stream.error().to_string();
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches) << batches.error().to_string();
  EXPECT_EQ(batches->size(), 1u);
  return batches->at(0);
}

TEST(ProjectPlanColumns, WholeColumnsAndPartStructs) {
  Input in;
  using Kind = ProjectionItem::Kind;
  // Every child kept: the struct is taken whole, in the wanted order of the columns.
  {
    // The wanted order, meta then a, differs from the stored order a, blob, meta, so the result
    // shows which of the two is followed.
    arrow::Schema wanted({in.meta, arrow::field("a", arrow::int64())});
    auto items = compute_projection(in.schema->fields(), wanted.fields());
    ASSERT_TRUE(items) << items.error().to_string();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].kind, Kind::Column);
    auto plan = project_plan_columns(in.plan(), wanted);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto* projection = dynamic_cast<const sql::ProjectionExec*>(plan->get());
    ASSERT_NE(projection, nullptr);
    // The number is the column's index in the input: a is 0, blob is 1 and meta is 2, though meta
    // is output first.
    EXPECT_EQ(projection->expr()[0].expr->to_string(), "meta@2");
    auto batch = run(*plan);
    EXPECT_EQ(batch.schema()->field(0)->name(), "meta");
    EXPECT_TRUE(batch.column(0)->equals(*run(in.plan()).column(2)));
  }
  // meta { author { name }, year }: rebuilt from the wanted children only.
  {
    // Only email is left out. That makes author a partial struct, and meta as well because one of
    // its children is partial, while year is still taken whole.
    arrow::Schema wanted({arrow::field(
        "meta", arrow::struct_({arrow::field("author", arrow::struct_({in.name})), in.year}))});
    auto items = compute_projection(in.schema->fields(), wanted.fields());
    ASSERT_TRUE(items) << items.error().to_string();
    ASSERT_EQ((*items)[0].kind, Kind::Struct);
    ASSERT_EQ((*items)[0].children.size(), 2u);
    EXPECT_EQ((*items)[0].children[0].kind, Kind::Struct);
    EXPECT_EQ((*items)[0].children[1].kind, Kind::Column);

    // The stored field supplies names and types, and the item decides which children remain.
    // Nullability and metadata are not carried over from the stored year.
    auto field = projection_item_field(*in.meta, (*items)[0]);
    EXPECT_TRUE(field->is_nullable());
    ASSERT_EQ(field->data_type()->fields().size(), 2u);
    EXPECT_TRUE(field->data_type()->fields()[1]->is_nullable());  // year was not nullable
    EXPECT_TRUE(field->data_type()->fields()[1]->metadata().empty());
    EXPECT_EQ(field->data_type()->fields()[0]->data_type()->fields().size(), 1u);

    auto plan = project_plan_columns(in.plan(), wanted);
    ASSERT_TRUE(plan) << plan.error().to_string();
    auto batch = run(*plan);
    const auto& meta = arrow::as<arrow::StructArray>(*batch.column(0));
    ASSERT_EQ(meta.num_columns(), 2u);
    const auto& author = arrow::as<arrow::StructArray>(*meta.column_by_name("author"));
    ASSERT_EQ(author.num_columns(), 1u);
    // Row 1 of the names and row 0 of the years are read, so children must stay aligned with their
    // rows at both depths.
    EXPECT_EQ(arrow::as<arrow::StringArray>(*author.column(0)).value(1), "bo");
    EXPECT_EQ(arrow::as<arrow::Int32Array>(*meta.column_by_name("year")).value(0), 1999);
  }
  // A blob wanted as a struct of descriptions is the stored column, passed on.
  {
    arrow::Schema wanted({arrow::field("blob", arrow::struct_({arrow::field("position", arrow::uint64())}))});
    auto items = compute_projection(in.schema->fields(), wanted.fields());
    ASSERT_TRUE(items) << items.error().to_string();
    EXPECT_EQ((*items)[0].kind, Kind::Column);
  }
  // No wanted field: a projection with no column.
  auto none = project_plan_columns(in.plan(), arrow::Schema(arrow::Fields{}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ((*none)->schema()->num_fields(), 0u);
}

TEST(ProjectPlanColumns, WantedColumnsTheInputCannotGive) {
  Input in;
  struct Case {
    arrow::FieldRef wanted;
    std::string message;
  };
  // An Int64 cannot be wanted as a struct. A missing top-level field gives the same message
  // whether a struct or a plain type is wanted, and a missing child is reported by its own name,
  // gone, not by its parent's.
  for (const Case& c : std::vector<Case>{
           {arrow::field("a", arrow::struct_({arrow::field("x", arrow::int32())})),
            "Field 'a' expected struct or LargeBinary, found Int64"},
           {arrow::field("gone", arrow::struct_({arrow::field("x", arrow::int32())})),
            "compute_projection: projected field gone not found in schema"},
           {arrow::field("gone", arrow::int32()), "compute_projection: projected field gone not found in schema"},
           {arrow::field("meta", arrow::struct_({arrow::field("gone", arrow::int32())})),
            "projected field gone not found"}}) {
    auto plan = project_plan_columns(in.plan(), arrow::Schema({c.wanted}));
    ASSERT_FALSE(plan) << c.wanted->name();
    // Searches for a substring, so any text the error puts around the message does not matter.
    EXPECT_NE(plan.error().to_string().find(c.message), std::string::npos) << plan.error().to_string();
  }
}

}  // namespace
}  // namespace vimra::sqlplan
