/*
 * Runs the built-in scalar functions over one small batch and checks their types, values and
 * refusals. Most cases are SQL text that is parsed, compiled to a physical expression against the
 * batch's schema and evaluated, with the results compared as printed rows. The shared case runner
 * also sends the same text through the logical typing and the direct evaluator, so the two paths
 * cannot drift apart unnoticed. Further tests call functions through their own handles, check that
 * time functions become literals during planning, and look names up in the registry.
 */
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/struct_array.h"
#include "platform/sql/parser.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/udf.h"
#include "platform/sql/tests/value_test_util.h"

namespace sql {
namespace {

using testing::rows_text;

// Rows: 0 and 2 valid structs; row 1 is a null struct whose child still holds 7 / "hid".
arrow::RecordBatch sample() {
  auto inner_t = arrow::struct_({arrow::field("b", arrow::int32())});
  // The last b is null inside a valid struct, unlike row 1 of the outer struct, where the struct
  // itself is null.
  auto inner = arrow::StructArray::try_new({arrow::field("b", arrow::int32())},
                                           {arrow::Int32Array::from_optional({5, 6, std::nullopt})}, std::nullopt)
                   .value();
  arrow::NullBufferBuilder nb;
  nb.append(true), nb.append(false), nb.append(true);
  // x and X differ only in case, so a lookup that folded case would pick the wrong child or find
  // two.
  arrow::Fields sf = {arrow::field("x", arrow::int64(), false), arrow::field("X", arrow::utf8()),
                      arrow::field("a", inner_t)};
  auto s = arrow::StructArray::try_new(sf,
                                       {arrow::Int64Array::from_optional({1, 7, 3}),
                                        arrow::StringArray::from_optional({"up", "hid", std::nullopt}), inner},
                                       nb.finish())
               .value();

  // Rows are [10, 20, 30], NULL and [40]. Each append closes a row over the values added since the
  // previous one, so values must go in before their append.
  arrow::ListBuilder<arrow::Int64Builder> lb(arrow::Int64Builder{});
  for (int64_t v : {10, 20, 30}) lb.values().append_value(v);
  lb.append(true);
  lb.append(false);
  lb.values().append_value(40);
  lb.append(true);

  // The four values fill two rows of width 2, [1, 2] and [3, 4]; the third row is null.
  arrow::FixedSizeListBuilder<arrow::Int64Builder> fb(arrow::Int64Builder{}, 2);
  for (int64_t v : {1, 2, 3, 4}) fb.values().append_value(v);
  fb.append(true), fb.append(true);
  fb.append_null();

  // Column positions matter: physical expressions print them, as in s@0 and i@3, so moving a field
  // changes expected texts below.
  auto schema = arrow::schema({arrow::field("s", s->data_type()), arrow::field("t", arrow::utf8()),
                               arrow::field("l", lb.finish()->data_type()), arrow::field("i", arrow::int32()),
                               arrow::field("fl", arrow::fixed_size_list(arrow::int64(), 2)),
                               arrow::field("n", arrow::null())});
  // The schema above called finish() just to learn the list's type, so the builder starts afresh
  // with the same rows for the real column.
  lb = arrow::ListBuilder<arrow::Int64Builder>(arrow::Int64Builder{});
  for (int64_t v : {10, 20, 30}) lb.values().append_value(v);
  lb.append(true);
  lb.append(false);
  lb.values().append_value(40);
  lb.append(true);
  return arrow::RecordBatch::try_new(schema, {s, arrow::StringArray::from_optional({"a1b2", "straße", std::nullopt}),
                                              lb.finish(), arrow::Int32Array::from_optional({1, -1, 3}), fb.finish(),
                                              arrow::new_null_array(arrow::null(), 3)})
      .value();
}

// start_ns is the query start time in nanoseconds since the epoch; the time functions take their
// value from it during planning, and other functions can leave it at 0.
Result<PhysicalExprRef> compile(std::string_view text, const arrow::Schema& schema, int64_t start_ns = 0) {
  auto e = VIMRA_TRY(parse_expr(text));
  return create_physical_expr(*e, schema, ExecutionProps{start_ns});
}

// Expected results as text: the printed data type, and the printed value of each row joined by
// commas.
struct Case {
  std::string text;
  std::string type;
  std::string rows;
};

// Takes each text along both paths: compiled to a physical expression and evaluated, then typed
// and evaluated as a logical expression. Both must give the same type and rows, so a function
// changed on one path alone fails here.
void run_cases(const std::vector<Case>& cases) {
  auto batch = sample();
  for (const auto& c : cases) {
    auto p = compile(c.text, *batch.schema());
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    EXPECT_EQ((*p)->data_type(*batch.schema()).value()->to_string(), c.type) << c.text;
    // The logical expression types itself the same way.
    auto logical = parse_expr(c.text).value()->data_type(*batch.schema());
    ASSERT_TRUE(logical.has_value()) << c.text << ": " << logical.error().to_string();
    EXPECT_EQ((*logical)->to_string(), c.type) << c.text;
    auto v = (*p)->evaluate(batch);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    // The type promised at planning must also be the type of the value produced, as later steps
    // are built on that promise.
    EXPECT_TRUE(arrow::type_equals(v->data_type(), (*p)->data_type(*batch.schema()).value())) << c.text;
    // The row count is passed along because a result may be a single scalar; upper(NULL) still has
    // to print as NULL,NULL,NULL.
    EXPECT_EQ(rows_text(*v, batch.num_rows()), c.rows) << c.text;
    // The direct evaluator of logical expressions agrees.
    auto direct = evaluate(*parse_expr(c.text).value(), batch);
    ASSERT_TRUE(direct.has_value()) << c.text << ": " << direct.error().to_string();
    EXPECT_EQ(rows_text(*direct, batch.num_rows()), c.rows) << c.text;
  }
}

TEST(Functions, GetFieldTypesAndValues) {
  run_cases({
      // The child as stored: the null struct at row 1 does not hide its child's 7.
      {"get_field(s, 'x')", "Int64", "1,7,3"},
      {"get_field(s, 'X')", "Utf8", "up,hid,NULL"},
      {"get_field(get_field(s, 'a'), 'b')", "Int32", "5,6,NULL"},
      {"get_field(n, 'x')", "Null", "NULL,NULL,NULL"},
      {"get_field(named_struct('p', i, 'q', t), 'q')", "Utf8", "a1b2,straße,NULL"},
  });
  // Nullability is checked apart from run_cases, which covers only types and values.
  auto batch = sample();
  const auto& schema = *batch.schema();
  // Nullability follows the child field.
  EXPECT_FALSE(compile("get_field(s, 'x')", schema).value()->nullable(schema).value());
  EXPECT_TRUE(compile("get_field(s, 'X')", schema).value()->nullable(schema).value());
  // The column prints with its position, while the field name is printed bare, without quotes.
  EXPECT_EQ(compile("get_field(s, 'x') > 2", schema).value()->to_string(), "get_field(s@0, x) > 2");

  // A map gives its value type.
  auto entries = arrow::struct_({arrow::field("key", arrow::utf8(), false), arrow::field("value", arrow::float32())});
  // The sample batch has no map column, so this case stops at typing and evaluates nothing.
  auto with_map = arrow::schema({arrow::field("m", arrow::map(arrow::field("entries", entries, false), false))});
  auto mt = parse_expr("get_field(m, 'k')").value()->data_type(*with_map);
  ASSERT_TRUE(mt.has_value()) << mt.error().to_string();
  EXPECT_EQ((*mt)->to_string(), "Float32");
}

TEST(Functions, GetFieldRefusals) {
  auto batch = sample();
  const auto& schema = *batch.schema();
  // No child of that name (names keep their case: there is an X and an x, but no y), a name
  // that is not a non-empty text literal, or a value that is no struct, map or null.
  for (const char* text : {"get_field(s, 'y')", "get_field(s, 'A')", "get_field(s, t)", "get_field(s, '')",
                           "get_field(s, 1)", "get_field(s, NULL)", "get_field(i, 'x')", "get_field(t, 'x')",
                           "get_field(s)", "get_field(s, 'x', 'y')"}) {
    auto p = compile(text, schema);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().kind(), SqlErrorKind::Plan) << text << ": " << p.error().to_string();
    // The call to value() requires that each text parses, which shows that the refusal comes from
    // typing and not from the parser.
    auto t = parse_expr(text).value()->data_type(schema);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST(Functions, GetFieldHandlesAreFreshAndInterchangeable) {
  auto a = get_field_udf(), b = get_field_udf();
  // Two calls give two objects, yet they must compare equal and hash alike, so that expressions
  // holding different handles can still match.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->equals(*b));
  EXPECT_EQ(a->hash_value(), b->hash_value());
  // The signature admits any two arguments, so it checks the count alone; get_field(i, 'x') passes
  // it and has to be refused by a later check.
  EXPECT_EQ(a->signature(), Signature::any(2, Volatility::Immutable));
  // A call carrying its own handle compiles without a registry lookup.
  auto batch = sample();
  // The third member is the handle itself; the name beside it is then not needed to find the
  // function.
  auto call = std::make_shared<const Expr>(ScalarFunction{"get_field", {col("s"), lit(ScalarValue::utf8("x"))}, a});
  auto p = create_physical_expr(*call, *batch.schema(), ExecutionProps{});
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(rows_text((*p)->evaluate(batch).value(), 3), "1,7,3");
}

TEST(Functions, StructConstruction) {
  auto batch = sample();
  const auto& schema = *batch.schema();
  struct T {
    std::string text;
    arrow::DataTypeRef type;
    std::string rows;
  };
  // Field q is non-nullable because its value is a literal, while p follows the nullable column i.
  // struct() makes up its field names from positions: c0, c1.
  std::vector<T> cases = {
      {"named_struct('p', i, 'q', 'k')",
       arrow::struct_({arrow::field("p", arrow::int32()), arrow::field("q", arrow::utf8(), false)}),
       "{p: 1, q: k},{p: -1, q: k},{p: 3, q: k}"},
      {"struct(i, t)", arrow::struct_({arrow::field("c0", arrow::int32()), arrow::field("c1", arrow::utf8())}),
       "{c0: 1, c1: a1b2},{c0: -1, c1: straße},{c0: 3, c1: NULL}"},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text, schema);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    EXPECT_TRUE(arrow::type_equals((*p)->data_type(schema).value(), c.type)) << c.text;
    EXPECT_TRUE(arrow::type_equals(parse_expr(c.text).value()->data_type(schema).value(), c.type)) << c.text;
    // The struct is never null even when a member is: the last row of struct(i, t) is {c0: 3, c1:
    // NULL}.
    EXPECT_FALSE((*p)->nullable(schema).value()) << c.text;
    EXPECT_EQ(rows_text((*p)->evaluate(batch).value(), 3), c.rows) << c.text;
  }
  // In turn: a name without a value, a name that is not text, a name that is a column instead of a
  // literal, and no fields at all.
  for (const char* text : {"named_struct('p')", "named_struct(1, i)", "named_struct(t, i)", "struct()"}) {
    auto p = compile(text, *batch.schema());
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().kind(), SqlErrorKind::Plan) << text << ": " << p.error().to_string();
  }
}

TEST(Functions, TextAndRegex) {
  // Taken from the type's own printed form, so the cases do not depend on how a list type is
  // spelled.
  const std::string text_list = arrow::list(arrow::field("item", arrow::utf8(), true))->to_string();
  // Upper case can lengthen text: ß becomes SS. Length counts characters, so straße is 6 although
  // ß takes two bytes. regexp_match gives the first match only: a1b2 yields [a, 1] and not b2.
  // Without groups it gives the whole match, and a group that took no part is NULL, as in [t,
  // NULL] for 'S(T)|(x)' on the "st" of straße.
  run_cases({
      {"upper(t)", "Utf8", "A1B2,STRASSE,NULL"},
      {"upper('ёжик ñandú ĺ')", "Utf8", "ЁЖИК ÑANDÚ Ĺ,ЁЖИК ÑANDÚ Ĺ,ЁЖИК ÑANDÚ Ĺ"},
      {"length(t)", "Int32", "4,6,NULL"},
      {"upper(NULL)", "Utf8", "NULL,NULL,NULL"},
      {"regexp_match(t, '([a-z])(\\d)')", text_list, "[a, 1],NULL,NULL"},
      {"regexp_match(t, '[0-9]')", text_list, "[1],NULL,NULL"},
      {"regexp_match(t, 'S(T)|(x)', 'i')", text_list, "NULL,[t, NULL],NULL"},
      {"regexp_match(t, NULL)", text_list, "NULL,NULL,NULL"},
  });
  auto batch = sample();
  // Wide text counts into Int64.
  auto wide = create_physical_expr(*call("length", {lit(ScalarValue::large_utf8("héllo"))}), *batch.schema(),
                                   ExecutionProps{});
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  // With a literal argument the result must be a scalar, or std::get throws. The text has 5
  // characters but 6 bytes, as é takes two.
  EXPECT_EQ(std::get<ScalarValue>((*wide)->evaluate(batch).value().value), ScalarValue::int64(5));
  // An unclosed group and two flags that are refused. All three compile, because pattern and flags
  // are examined only during evaluation; hence the Execution error kind.
  for (const char* text : {"regexp_match(t, '(')", "regexp_match(t, 'a', 'g')", "regexp_match(t, 'a', 'q')"}) {
    auto p = compile(text, *batch.schema());
    ASSERT_TRUE(p.has_value()) << text;
    auto v = (*p)->evaluate(batch);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().kind(), SqlErrorKind::Execution) << text;
  }
}

TEST(Functions, ArrayElement) {
  // Positions start at 1, and negative ones count from the end: for [10, 20, 30], 1 gives 10 and
  // -1 gives 30. Position 0 and positions outside the list give NULL instead of an error, as -4
  // does. The two extreme Int64 values guard the index arithmetic, since the smallest one has no
  // positive counterpart. With i as position, row 2 asks for element 3 of [40] and gets NULL.
  run_cases({
      {"array_element(l, 1)", "Int64", "10,NULL,40"},
      {"array_element(l, -1)", "Int64", "30,NULL,40"},
      {"array_element(l, 3)", "Int64", "30,NULL,NULL"},
      {"array_element(l, 0)", "Int64", "NULL,NULL,NULL"},
      {"array_element(l, -4)", "Int64", "NULL,NULL,NULL"},
      {"array_element(l, 9223372036854775807)", "Int64", "NULL,NULL,NULL"},
      {"array_element(l, -9223372036854775808)", "Int64", "NULL,NULL,NULL"},
      {"array_element(l, i)", "Int64", "10,NULL,NULL"},
      {"array_element(l, NULL)", "Int64", "NULL,NULL,NULL"},
      {"array_element(fl, 2)", "Int64", "2,4,NULL"},
  });
}

TEST(Functions, ContainsAndCasts) {
  // contains minds case, and an empty needle is found in any non-null text. arrow_cast takes its
  // target type as text; -1 as a timestamp in seconds falls just before the epoch, at
  // 1969-12-31T23:59:59.
  run_cases({
      {"contains(t, '1b')", "Boolean", "true,false,NULL"},
      {"contains(t, 'B')", "Boolean", "false,false,NULL"},
      {"contains(t, 'ße')", "Boolean", "false,true,NULL"},
      {"contains(t, '')", "Boolean", "true,true,NULL"},
      {"contains(t, NULL)", "Boolean", "NULL,NULL,NULL"},
      {"arrow_cast(i, 'Int64')", "Int64", "1,-1,3"},
      {"arrow_cast('7', 'Int16')", "Int16", "7,7,7"},
      {"arrow_cast(i, 'Float64')", "Float64", "1.0,-1.0,3.0"},
      {"arrow_cast(i, 'Timestamp(Second, None)')", "Timestamp(Second, None)",
       "1970-01-01T00:00:01,1969-12-31T23:59:59,1970-01-01T00:00:03"},
  });
  auto batch = sample();
  // An unknown type name, a type name that is a column, a missing argument and a list target; each
  // is refused before any row is read.
  for (const char* text : {"arrow_cast(i, 'Nope')", "arrow_cast(i, t)", "arrow_cast(i)", "arrow_cast(i, 'List(Int64)')"}) {
    EXPECT_FALSE(compile(text, *batch.schema())) << text;
  }
}

TEST(Functions, ArrayHasAllAndAny) {
  auto batch = sample();
  // Wraps the wanted items as one scalar list, so the same items are tested against each row of l.
  auto items = [](std::vector<int64_t> v) { return lit(ScalarValue::list(arrow::Int64Array::from_vector(std::move(v)))); };
  // The rows of l are [10, 20, 30], NULL and [40]. An empty item list makes array_has_all true, as
  // nothing is missing, and array_has_any false, as nothing can be found. A null row gives NULL in
  // both cases.
  const struct {
    const char* function;
    std::vector<int64_t> items;
    std::string rows;
  } cases[] = {
      {"array_has_all", {10, 30}, "true,NULL,false"},
      {"array_has_all", {10, 40}, "false,NULL,false"},
      {"array_has_all", {}, "true,NULL,true"},
      {"array_has_any", {40, 99}, "false,NULL,true"},
      {"array_has_any", {20}, "true,NULL,false"},
      {"array_has_any", {}, "false,NULL,false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.items.size()));
    auto p = create_physical_expr(*call(c.function, {col("l"), items(c.items)}), *batch.schema(), ExecutionProps{});
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ((*p)->data_type(*batch.schema()).value()->to_string(), "Boolean");
    auto v = (*p)->evaluate(batch);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(rows_text(*v, batch.num_rows()), c.rows);
  }
  // Lists of another item type, or no list at all, are refused while planning.
  auto texts = lit(ScalarValue::list(arrow::StringArray::from_strings({"a"})));
  EXPECT_FALSE(create_physical_expr(*call("array_has_all", {col("l"), texts}), *batch.schema(), ExecutionProps{}));
  EXPECT_FALSE(create_physical_expr(*call("array_has_any", {col("i"), items({1})}), *batch.schema(), ExecutionProps{}));
}

TEST(Functions, TimeFunctionsFoldToTheQueryStart) {
  auto batch = sample();
  const auto& schema = *batch.schema();
  // 2001-09-09T01:46:40.000000123Z, and a moment before the epoch.
  const int64_t start = 1'000'000'000'000'000'123;
  struct T {
    std::string text;
    int64_t start;
    std::string type;
    std::string value;
  };
  // A start of -1 is the last nanosecond of 1969-12-31. Day and time must therefore round down:
  // dividing toward zero would give day 0, which is 1970-01-01, and a negative time of day.
  std::vector<T> cases = {
      {"now()", start, "Timestamp(Nanosecond, Some(\"+00:00\"))", ""},
      {"current_timestamp()", start, "Timestamp(Nanosecond, Some(\"+00:00\"))", ""},
      {"current_date()", start, "Date32", "2001-09-09"},
      {"current_time()", start, "Time64(Nanosecond)", "01:46:40.000000123"},
      {"current_date()", -1, "Date32", "1969-12-31"},
      {"current_time()", -1, "Time64(Nanosecond)", "23:59:59.999999999"},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text, schema, c.start);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    // The cast succeeds only if planning replaced the call with a literal, which gives every row
    // of a query the same time.
    auto* l = dynamic_cast<const PhysicalLiteral*>(p->get());
    ASSERT_NE(l, nullptr) << c.text << " did not fold: " << (*p)->to_string();
    EXPECT_EQ(l->value().data_type()->to_string(), c.type) << c.text;
    // An empty value means that just the type is compared; now() has its exact value checked after
    // the loop.
    if (!c.value.empty()) {
      EXPECT_EQ(l->value().to_string(), c.value) << c.text;
    }
  }
  auto now = compile("now()", schema, start).value();
  auto* l = dynamic_cast<const PhysicalLiteral*>(now.get());
  EXPECT_EQ(l->value(), ScalarValue::timestamp(start, arrow::TimeUnit::Nanosecond, "+00:00"));
  // Stable, not Immutable: the value holds within one query but changes between queries.
  EXPECT_EQ(FunctionRegistry::builtin().scalar.find("now")->get()->signature().volatility, Volatility::Stable);
}

TEST(Functions, SignatureRefusals) {
  auto batch = sample();
  const auto& schema = *batch.schema();
  // Wrong argument types, wrong argument counts and an unknown name. Each must be a Plan error
  // when compiled and must also fail logical typing.
  for (const char* text : {"upper(i)", "upper(t, t)", "upper()", "length(l)", "now(1)", "current_date(t)",
                           "regexp_match(t)", "regexp_match(i, 'a')", "array_element(i, 1)", "array_element(l, 'a')",
                           "array_element(l)", "no_such_function(i)"}) {
    auto p = compile(text, schema);
    ASSERT_FALSE(p.has_value()) << text << " compiled to " << (*p)->to_string();
    EXPECT_EQ(p.error().kind(), SqlErrorKind::Plan) << text << ": " << p.error().to_string();
    EXPECT_FALSE(parse_expr(text).value()->data_type(schema).has_value()) << text;
  }
}

// A function of our own, called through its handle: the signature casts an Int32 argument
// to the Int64 it takes and refuses text.
class Twice final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "twice"; }
  const Signature& signature() const override { return sig_; }
  // Ignores the argument types, as the result is Int64 whatever was passed.
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::int64();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    // Shows that the cast demanded by the signature was applied before the call: an Int32 argument
    // arriving here uncast becomes an Internal error.
    if (!arrow::type_equals(args.args.at(0).data_type(), arrow::int64())) {
      return std::unexpected(SqlError::internal("twice saw " + args.args[0].data_type()->to_string()));
    }
    // Pairs the argument with the scalar 2 and passes the row count on, so the shared
    // multiplication handles arrays and scalars alike.
    return apply_binary(Operator::Multiply, args.args[0], ColumnarValue{ScalarValue::int64(2)},
                        static_cast<int64_t>(args.number_rows));
  }

 private:
  Signature sig_ = Signature::exact({arrow::int64()}, Volatility::Immutable);
};

TEST(Functions, CallsThroughAFunctionHandle) {
  auto batch = sample();
  const auto& schema = *batch.schema();
  auto twice = std::make_shared<const Twice>();
  // Hides the helper of the same name and puts the handle into the call, so "twice" needs no
  // registry entry.
  auto call = [&](ExprRef arg) { return std::make_shared<const Expr>(ScalarFunction{"twice", {arg}, twice}); };
  auto p = create_physical_expr(*call(col("i")), schema, ExecutionProps{});
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  // The cast is visible in the plan: i is column 3 and Int32, while the signature takes only
  // Int64.
  EXPECT_EQ((*p)->to_string(), "twice(CAST(i@3 AS Int64))");
  EXPECT_EQ(rows_text((*p)->evaluate(batch).value(), 3), "2,-2,6");
  EXPECT_TRUE((*p)->nullable(schema).value());  // the default output field is nullable
  EXPECT_EQ(call(col("i"))->data_type(schema).value()->to_string(), "Int64");

  // Text is not converted to Int64 for this signature, so planning refuses the call before
  // invoke_with_args can run.
  auto bad = create_physical_expr(*call(col("t")), schema, ExecutionProps{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SqlErrorKind::Plan);
  EXPECT_EQ(twice->debug_string(), "twice");
  // Without user-defined coercion, asking for it is refused.
  EXPECT_FALSE(twice->coerce_types({arrow::int64()}).has_value());
}

TEST(Functions, BuiltinRegistry) {
  const auto& r = FunctionRegistry::builtin();
  // Compares addresses: each call must return the same registry, not a new copy.
  EXPECT_EQ(&r, &FunctionRegistry::builtin());
  for (const char* name : {"get_field", "named_struct", "struct", "regexp_match", "array_element", "now",
                           "current_timestamp", "current_date", "current_time", "upper", "length",
                           "character_length", "contains", "array_has_all", "array_has_any", "arrow_cast"}) {
    EXPECT_NE(r.scalar.find(name), nullptr) << name;
  }
  EXPECT_EQ(r.scalar.find("_cast_list_f16"), nullptr);
  // Both names lead to one shared function object.
  EXPECT_EQ(r.scalar.find("now")->get(), r.scalar.find("current_timestamp")->get());
  auto* count = r.aggregate.find("count");
  auto* max = r.aggregate.find("max");
  ASSERT_NE(count, nullptr);
  ASSERT_NE(max, nullptr);
  // count gives Int64 for any argument type, while max keeps the type of its argument.
  EXPECT_EQ((*count)->return_type({arrow::utf8()}).value()->to_string(), "Int64");
  EXPECT_EQ((*max)->return_type({arrow::float32()}).value()->to_string(), "Float32");
  // An exact list, so adding an aggregate to the registry means extending it here.
  EXPECT_EQ(r.aggregate.names(), (std::vector<std::string>{"count", "max"}));
}

}  // namespace
}  // namespace sql
