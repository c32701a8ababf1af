// The planner's function lookups, nested-field calls, column listing and physical
// expressions.

#include <chrono>

#include <gtest/gtest.h>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/udf.h"
#include "vimra-sqlplan/convert.h"
#include "vimra-sqlplan/field_access.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/planner_context.h"

namespace vimra::sqlplan {
namespace {

arrow::SchemaRef schema_of(std::vector<arrow::FieldRef> fields) { return arrow::schema(std::move(fields)); }

TEST(PlannerContext, Lookups) {
  auto planner = FilterPlanner::make(schema_of({arrow::field("v", arrow::list(arrow::field("item", arrow::float32())))}));
  const PlannerContextProvider& p = planner->context_provider();

  // The engine's own cast is found by its exact name only, fresh each time, and never listed.
  auto cast1 = p.get_function_meta("_cast_list_f16");
  auto cast2 = p.get_function_meta("_cast_list_f16");
  ASSERT_NE(cast1, nullptr);
  EXPECT_EQ(cast1->name(), "_cast_list_f16");
  // The handles compare by identity: two lookups of the cast give two objects, while get_field
  // below must be the very object the registry holds.
  EXPECT_NE(cast1, cast2);
  EXPECT_EQ(p.get_function_meta("_CAST_LIST_F16"), nullptr);
  EXPECT_EQ(p.get_function_meta("_cast_list_f1"), nullptr);
  for (const auto& n : p.udf_names()) EXPECT_NE(n, "_cast_list_f16");

  // Registered functions come back as the registered objects, by exact name.
  auto get_field = p.get_function_meta("get_field");
  ASSERT_NE(get_field, nullptr);
  EXPECT_EQ(get_field, *planner->session_state().functions.scalar.find("get_field"));
  EXPECT_EQ(p.get_function_meta("GET_FIELD"), nullptr);
  EXPECT_NE(p.get_aggregate_meta("count"), nullptr);
  // The three kinds are looked up apart: get_field is unknown as an aggregate, and count, though
  // an aggregate, is unknown as a window function.
  EXPECT_EQ(p.get_aggregate_meta("get_field"), nullptr);
  EXPECT_EQ(p.get_window_meta("count"), nullptr);
  EXPECT_EQ(p.udf_names(), planner->session_state().functions.scalar.names());
  EXPECT_EQ(p.udaf_names(), planner->session_state().functions.aggregate.names());

  auto table = p.get_table_source("docs");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().kind(), sql::SqlErrorKind::NotImplemented);
  EXPECT_EQ(table.error().message(), "Attempt to reference inner table docs not supported");

  // A filter calling it resolves to the function object although no registry holds it.
  auto e = planner->parse_expr("_cast_list_f16(v)");
  ASSERT_TRUE(e.has_value()) << e.error();
  auto* call = (*e)->as<sql::ScalarFunction>();
  ASSERT_NE(call, nullptr);
  ASSERT_NE(call->func, nullptr);
  EXPECT_EQ(call->func->name(), "_cast_list_f16");
}

TEST(FieldAccess, WrapsInnermostFirst) {
  sql::ExprRef e = sql::col("s");
  // The expression is rewritten in place. With no accesses it stays as it was; the check below
  // dereferences both sides to compare structure rather than pointers.
  wrap_field_access(e, {});
  EXPECT_EQ(*e, *sql::col("s"));

  // Each entry holds a field name and its quote character, 0 for none. The first becomes the
  // innermost call: s turns into get_field(s, 'a'), and that call is then the first argument of
  // the one for 'B c'.
  wrap_field_access(e, {{"a", 0}, {"B c", '`'}});
  EXPECT_EQ(e->to_string(), "get_field(get_field(s, 'a'), 'B c')");
  auto* outer = e->as<sql::ScalarFunction>();
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(outer->func, nullptr);
  EXPECT_EQ(outer->func->name(), "get_field");
  // The name has to be a Utf8 literal, because column_names_in_expr extends a path only through
  // names of that type.
  auto* name = outer->args[1]->as<sql::Literal>();
  EXPECT_EQ(name->value.data_type()->id(), arrow::TypeId::Utf8);
  EXPECT_EQ(name->value.as_str(), "B c");
  // Each call has its own handle on the function.
  EXPECT_NE(outer->func, outer->args[0]->as<sql::ScalarFunction>()->func);
}

TEST(ColumnNames, PathsSortedAndDistinct) {
  auto meta = sql::col("meta");
  auto author = field_access_call(meta, "author");
  struct Case {
    sql::ExprRef expr;
    std::vector<std::string> want;
  };
  // The first filter mentions b twice but yields it once. Sorting and comparing respect case, so
  // Alpha comes before alpha and both are kept. Nested get_field calls join into one dotted path,
  // and a parent used on its own is listed beside its child. A field taken from the result of
  // upper(meta) is no path into the input, so only meta remains. A qualifier is dropped, t.c
  // giving c, and literals alone give an empty list.
  std::vector<Case> cases = {
      {sql::and_(sql::and_(sql::binary(sql::col("b"), sql::Operator::Gt, sql::lit(sql::ScalarValue::int64(1))),
                           sql::binary(sql::col("a"), sql::Operator::Lt, sql::lit(sql::ScalarValue::int64(2)))),
                 sql::binary(sql::col("b"), sql::Operator::Lt, sql::lit(sql::ScalarValue::int64(5)))),
       {"a", "b"}},
      {sql::and_(sql::and_(sql::is_null(sql::col("beta")), sql::is_null(sql::col("Alpha"))),
                 sql::is_null(sql::col("alpha"))),
       {"Alpha", "alpha", "beta"}},
      {sql::eq(field_access_call(author, "name"), sql::lit(sql::ScalarValue::utf8("x"))), {"meta.author.name"}},
      {sql::and_(sql::is_null(author), sql::is_not_null(meta)), {"meta", "meta.author"}},
      {field_access_call(sql::call("upper", {meta}), "x"), {"meta"}},
      // A name that is not a Utf8 text does not extend the path.
      {std::make_shared<const sql::Expr>(sql::ScalarFunction{"get_field", {meta, sql::lit(sql::ScalarValue::int64(1))}, nullptr}),
       {"meta"}},
      {sql::qualified_col("t", "c"), {"c"}},
      {sql::binary(sql::lit(sql::ScalarValue::int64(1)), sql::Operator::Plus, sql::lit(sql::ScalarValue::int64(2))), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterPlanner::column_names_in_expr(*c.expr), c.want) << c.expr->to_string();
}

TEST(PhysicalExpr, CompilesAgainstTheSchema) {
  auto schema = schema_of({arrow::field("x", arrow::int64())});
  auto planner = FilterPlanner::make(schema);
  auto filter = planner->parse_filter("x > 5");
  ASSERT_TRUE(filter.has_value()) << filter.error();
  auto phys = planner->create_physical_expr(**filter);
  ASSERT_TRUE(phys.has_value()) << phys.error();

  arrow::Int64Builder b;
  // The last value sits on the bound: 3 > 5 is false, 7 > 5 is true and 5 > 5 is false, which
  // tells > from >=.
  for (int64_t v : {3, 7, 5}) b.append_value(v);
  auto batch = arrow::RecordBatch::try_new(schema, {b.finish()});
  ASSERT_TRUE(batch.has_value());
  auto out = (*phys)->evaluate(*batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto arr = out->to_array(3);
  ASSERT_TRUE(arr.has_value());
  auto* bools = dynamic_cast<const arrow::BooleanArray*>(arr->get());
  ASSERT_NE(bools, nullptr);
  EXPECT_EQ(std::vector<bool>({bools->value(0), bools->value(1), bools->value(2)}), std::vector<bool>({false, true, false}));

  // A missing column and a schema with a repeated name fail as engine errors.
  EXPECT_FALSE(planner->create_physical_expr(*sql::col("nope")).has_value());
  // A planner can still be made over the repeated name. The failure comes when an expression is
  // compiled, even though the two fields differ in type.
  auto twice = FilterPlanner::make(schema_of({arrow::field("x", arrow::int64()), arrow::field("x", arrow::utf8())}));
  auto dup = twice->create_physical_expr(*sql::col("x"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().to_string().find("duplicate"), std::string::npos) << dup.error();
}

}  // namespace
}  // namespace vimra::sqlplan

namespace vimra::sqlplan {
namespace {

// Nanoseconds since the Unix epoch, read from the system clock because a steady clock has another
// origin and could not be compared with now().
int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time functions stand for the moment the expression was planned, not for the epoch.
TEST(PhysicalExpr, NowIsTheTimeOfPlanning) {
  auto schema = schema_of({arrow::field("x", arrow::int64())});
  auto planner = FilterPlanner::make(schema);
  auto e = planner->parse_expr("now()");
  ASSERT_TRUE(e.has_value()) << e.error();
  // Parsing is already done here, and evaluation comes after the second reading. A time taken
  // while parsing could fall below before, and one taken while evaluating could exceed after. The
  // bounds are inclusive because the clock may not advance between two readings.
  int64_t before = wall_ns();
  auto phys = planner->create_physical_expr(**e);
  int64_t after = wall_ns();
  ASSERT_TRUE(phys.has_value()) << phys.error();

  arrow::Int64Builder b;
  // now() reads no column, so the value 1 is arbitrary; the row is there so that slot 0 of the
  // result exists.
  b.append_value(1);
  auto batch = arrow::RecordBatch::try_new(schema, {b.finish()});
  ASSERT_TRUE(batch.has_value());
  auto out = (*phys)->evaluate(*batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto arr = out->to_array(1);
  ASSERT_TRUE(arr.has_value());
  auto value = sql::ScalarValue::from_array(**arr, 0).value().cast_to(arrow::int64());
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  ASSERT_TRUE(value->as_i64().has_value());
  EXPECT_GE(*value->as_i64(), before);
  EXPECT_LE(*value->as_i64(), after);
}

}  // namespace
}  // namespace vimra::sqlplan

namespace vimra::sqlplan {
namespace {

TEST(ColumnFromIdentifiers, FirstPartIsTheColumnUnlessRelationsAreOn) {
  using sql::ast::Ident;
  struct Case {
    std::vector<Ident> parts;
    bool relations;
    std::string want;
    std::optional<std::string> relation;  // of the column reached
  };
  // With relations off, t.col.f is column t with two accesses; with them on, T is the relation,
  // folded to t, while Col keeps its case. Backquotes around the first part do not protect it:
  // FilePath becomes filepath, and a.B splits into relation a and column b. Double quotes inside
  // the text do, so R stays upper case. My Col, which has a space, and the five-part a.b.c.d.e are
  // each kept whole as a plain column name.
  std::vector<Case> cases = {
      {{{"t", 0}, {"col", 0}, {"f", 0}}, false, "get_field(get_field(t, 'col'), 'f')", std::nullopt},
      {{{"T", 0}, {"Col", 0}, {"f", 0}}, true, "get_field(t.Col, 'f')", "t"},
      {{{"FilePath", '`'}, {"x", 0}}, false, "get_field(filepath, 'x')", std::nullopt},
      {{{"My Col", '`'}, {"x", 0}}, false, "get_field(My Col, 'x')", std::nullopt},
      // The first part's text is read as a qualified name: dots split it, quotes keep case.
      {{{"a.B", '`'}, {"x", 0}}, false, "get_field(a.b, 'x')", "a"},
      {{{"s.\"R\".C", '`'}}, false, "s.R.c", "s.R"},
      {{{"a.b.c.d.e", '`'}}, false, "a.b.c.d.e", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = column_from_identifiers(c.parts, c.relations);
    EXPECT_EQ(e->to_string(), c.want);
    // Follow the first argument down through the get_field calls to the base column. Its relation
    // needs its own check because the printed text cannot tell a column named a.b.c.d.e from a
    // qualified one.
    const sql::Expr* inner = e.get();
    while (auto* f = inner->as<sql::ScalarFunction>()) inner = f->args[0].get();
    ASSERT_NE(inner->as<sql::Column>(), nullptr) << c.want;
    EXPECT_EQ(inner->as<sql::Column>()->relation, c.relation) << c.want;
  }
}

}  // namespace
}  // namespace vimra::sqlplan

namespace vimra::sqlplan {
namespace {

TEST(FieldAccess, PlansAgainstStructChildren) {
  // x and X differ only in case but have different types, so the planned type shows which child
  // was picked.
  auto schema = schema_of({arrow::field(
      "s", arrow::struct_({arrow::field("x", arrow::int64()), arrow::field("X", arrow::utf8()),
                           arrow::field("a", arrow::struct_({arrow::field("b", arrow::int16())}))}))});
  auto planner = FilterPlanner::make(schema);
  struct Case {
    std::string expr;
    std::string type;  // empty: planning fails
  };
  // Dots and brackets reach the same child. s.a.x must fail although s has an x, since each step
  // looks only in the struct reached so far.
  std::vector<Case> cases = {
      {"s.x", "Int64"}, {"s.X", "Utf8"}, {"s.a.b", "Int16"}, {"s['a']['b']", "Int16"}, {"s.y", ""}, {"s.a.x", ""},
  };
  for (const auto& c : cases) {
    auto e = planner->parse_expr(c.expr);
    // Parsing succeeds even for the missing children; only compiling against the schema rejects
    // them, so this assertion holds for every case.
    ASSERT_TRUE(e.has_value()) << c.expr << ": " << e.error();
    auto phys = planner->create_physical_expr(**e);
    if (c.type.empty()) {
      EXPECT_FALSE(phys.has_value()) << c.expr;
      continue;
    }
    ASSERT_TRUE(phys.has_value()) << c.expr << ": " << phys.error();
    auto type = (*phys)->data_type(*schema);
    ASSERT_TRUE(type.has_value()) << c.expr;
    EXPECT_EQ((*type)->to_string(), c.type) << c.expr;
  }
}

}  // namespace
}  // namespace vimra::sqlplan
