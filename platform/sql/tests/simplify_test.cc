#include "platform/sql/simplify.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/parser.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/type_coercion.h"

namespace sql {
namespace {

arrow::SchemaRef test_schema() {
  return arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64()),
                        arrow::field("n", arrow::int64(), /*nullable=*/false), arrow::field("f", arrow::float64()),
                        arrow::field("s", arrow::utf8()), arrow::field("flag", arrow::boolean()),
                        arrow::field("flag2", arrow::boolean())});
}

ExprRef parse(const std::string& text) {
  auto e = parse_expr(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().to_string());
  return e ? *e : lit(ScalarValue());
}

ExprSimplifier simplifier(int64_t start_ns = 0) {
  SimplifyContext ctx;
  ctx.schema = test_schema();
  ctx.props.query_execution_start_time_ns = start_ns;
  return ExprSimplifier(ctx);
}

TEST(Simplify, RewritesKeepTheValue) {
  std::vector<std::pair<std::string, std::string>> cases = {
      // folding
      {"a > 1 + 2", "a > 3"},
      {"1 = 1", "TRUE"},
      {"CAST(7 AS VARCHAR) = s", "'7' = s"},  // canonical order is settled before folding
      {"a IN (1 + 1, 3)", "a IN (2, 3)"},
      {"s = upper('abc')", "s = 'ABC'"},
      {"character_length('abc') + a", "3 + a"},
      // a fold that fails is left for execution, where it may never run
      {"CASE WHEN flag THEN 1 / 0 ELSE a END", "CASE WHEN flag THEN 1 / 0 ELSE a END"},
      // canonical comparisons
      {"5 < a", "a > 5"},
      {"'x' = s", "s = 'x'"},
      {"a < b", "b > a"},
      {"b <= a", "b <= a"},
      {"1 + 1 <= a", "2 <= a"},
      // boolean identities
      {"flag AND TRUE", "flag"},
      {"TRUE AND flag", "flag"},
      {"flag OR FALSE", "flag"},
      {"flag AND FALSE", "FALSE"},
      {"flag OR TRUE", "TRUE"},
      {"flag AND flag", "flag"},
      {"a > 1 AND NULL", "a > 1 AND NULL"},
      {"(flag OR TRUE) = TRUE", "TRUE"},
      // a call nothing is known about is not dropped
      {"g(a) > 1 AND FALSE", "g(a) > 1 AND FALSE"},
      // an operand that is not Boolean keeps its type error for later
      {"a AND TRUE", "a AND TRUE"},
      // negation
      {"NOT NOT flag", "flag"},
      {"NOT NOT a", "NOT NOT a"},  // over a number NOT keeps its type error for later
      {"NOT (a = 5)", "a != 5"},
      {"NOT (a >= 5)", "a < 5"},
      {"NOT (a IN (1, 2))", "a NOT IN (1, 2)"},
      {"NOT (s LIKE 'x%')", "s NOT LIKE 'x%'"},
      {"NOT (a BETWEEN 1 AND 2)", "a NOT BETWEEN 1 AND 2"},
      {"NOT (a IS NULL)", "a IS NOT NULL"},
      {"NOT (flag IS TRUE)", "flag IS NOT TRUE"},
      // null tests against the schema
      {"n IS NULL", "FALSE"},
      {"n IS NOT NULL", "TRUE"},
      {"a IS NULL", "a IS NULL"},
      {"a = NULL", "NULL"},
      {"NULL <> s", "NULL"},
      // IN lists
      {"a IN (1, 2, 1)", "a IN (1, 2)"},
      {"a IN (7)", "a = 7"},
      {"a NOT IN (7, 7)", "a != 7"},
      {"a IN (1, 2, 3, 4)", "a IN (1, 2, 3, 4)"},
      // arithmetic that changes nothing
      {"a + 0", "a"},
      {"0 + a", "a"},
      {"a * 1", "a"},
      {"a / 1", "a"},
      {"a - 0", "a"},
      {"f * 1", "f"},
      {"f + 0", "f + 0"},  // -0.0 + 0 is 0.0
      {"CAST(a AS BIGINT)", "a"},
      {"- (- a)", "a"},
      // CASE arms that never fire
      {"CASE WHEN FALSE THEN a WHEN flag THEN b END", "CASE WHEN flag THEN b END"},
      {"CASE WHEN NULL THEN a WHEN TRUE THEN b ELSE n END", "b"},
      // ... and the CASE keeps the type all its values met in
      {"CASE WHEN flag THEN a WHEN FALSE THEN f END", "CAST(CASE WHEN flag THEN a END AS Float64)"},
      {"CASE WHEN TRUE THEN a ELSE f END", "CAST(a AS Float64)"},
  };
  auto s = simplifier();
  for (const auto& [text, want] : cases) {
    auto out = s.simplify(parse(text));
    ASSERT_TRUE(out.has_value()) << text << ": " << out.error().to_string();
    EXPECT_EQ((*out)->to_string(), want) << text;
  }
}

TEST(Simplify, UnchangedExpressionComesBackAfterOneCycle) {
  auto e = parse("s = 'C:\\a\\o''neil.md'");
  auto out = simplifier().simplify_with_cycles(e);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->expr, e);  // the very same node
  EXPECT_EQ(out->cycles, 1u);
}

TEST(Simplify, CycleLimitLeavesWhatTheLastCycleMade) {
  // Each (... OR TRUE) needs a rule and each "= TRUE" above it a fold in the next cycle.
  auto e = parse("(((flag OR TRUE) = TRUE OR flag2) = TRUE OR flag) = TRUE");
  struct Case {
    size_t limit;
    std::string want;
    size_t cycles;
  };
  for (const auto& c : std::vector<Case>{{1, "((TRUE = TRUE OR flag2) = TRUE OR flag) = TRUE", 1},
                                         {2, "(TRUE = TRUE OR flag) = TRUE", 2},
                                         {3, "TRUE = TRUE", 3},
                                         {10, "TRUE", 5}}) {
    auto out = simplifier().with_max_cycles(c.limit).simplify_with_cycles(e);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->expr->to_string(), c.want) << c.limit;
    EXPECT_EQ(out->cycles, c.cycles) << c.limit;
  }
}

TEST(Simplify, CanonicalisationCanBeSwitchedOff) {
  auto out = simplifier().with_canonicalize(false).simplify(parse("5 < a"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->to_string(), "5 < a");
  // Qualified columns sort after unqualified ones and by qualifier.
  auto q = canonicalize(binary(col("z"), Operator::Lt, qualified_col("t", "a"))).expr;
  EXPECT_EQ(q->to_string(), "t.a > z");
  auto q2 = canonicalize(binary(qualified_col("u", "a"), Operator::GtEq, qualified_col("t", "b"))).expr;
  EXPECT_EQ(q2->to_string(), "u.a >= t.b");
}

TEST(Simplify, CurrentTimeFunctionsStandForTheStartTime) {
  constexpr int64_t day_ns = 86'400'000'000'000;
  struct Case {
    int64_t start_ns;
    ScalarValue now, date, time;
  };
  auto time64 = [](int64_t ns) { return *ScalarValue::from_one_row(arrow::Time64NanosecondArray::from_vector({ns})); };
  const int64_t t = 20'000 * day_ns + 3'600'000'000'123;
  std::vector<Case> cases = {
      {0, ScalarValue::timestamp(0, arrow::TimeUnit::Nanosecond, "+00:00"), ScalarValue::date32(0), time64(0)},
      {t, ScalarValue::timestamp(t, arrow::TimeUnit::Nanosecond, "+00:00"), ScalarValue::date32(20'000),
       time64(3'600'000'000'123)},
      // before 1970 the day is the one the instant falls in
      {-1, ScalarValue::timestamp(-1, arrow::TimeUnit::Nanosecond, "+00:00"), ScalarValue::date32(-1),
       time64(day_ns - 1)},
  };
  for (const auto& c : cases) {
    auto s = simplifier(c.start_ns);
    for (const auto& [text, want] : std::vector<std::pair<std::string, ScalarValue>>{
             {"now()", c.now}, {"current_timestamp()", c.now}, {"current_date()", c.date}, {"current_time()", c.time}}) {
      auto out = s.simplify(parse(text));
      ASSERT_TRUE(out.has_value()) << text;
      auto* l = (*out)->as<Literal>();
      ASSERT_NE(l, nullptr) << text << " -> " << (*out)->to_string();
      EXPECT_EQ(l->value, want) << text << " at " << c.start_ns << ": " << l->value.debug_string();
    }
  }
}

TEST(Simplify, ShortInListsBecomeComparisons) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"s IN ('x', 'y')", "s = 'x' OR s = 'y'"},
      {"s IN ('x', 'y', 'z')", "s = 'x' OR s = 'y' OR s = 'z'"},
      {"s NOT IN ('x')", "s != 'x'"},
      {"s NOT IN ('x', 'y')", "s != 'x' AND s != 'y'"},
      {"s IN ('w', 'x', 'y', 'z')", "s IN ('w', 'x', 'y', 'z')"},
      {"s || 'z' IN ('x', 'y')", "s || 'z' IN ('x', 'y')"},
      {"s || 'z' IN ('x')", "s || 'z' = 'x'"},
      {"flag AND a IN (1, 2)", "flag AND (a = 1 OR a = 2)"},
  };
  for (const auto& [text, want] : cases) {
    auto e = parse(text);
    auto out = shorten_in_lists(e);
    EXPECT_EQ(out.expr->to_string(), want) << text;
    EXPECT_EQ(out.changed, want != text) << text;
  }
}

// A fold gives the type coercion would have given the same operands: Int32 + Int16 is an
// Int32, not a wider type.
TEST(Simplify, FoldedArithmeticHasTheCoercedType) {
  auto out = simplifier().simplify(parse("CAST(1 AS INT) + CAST(2 AS SMALLINT)"));
  ASSERT_TRUE(out.has_value());
  auto* l = (*out)->as<Literal>();
  ASSERT_NE(l, nullptr) << (*out)->to_string();
  EXPECT_EQ(l->value, ScalarValue::int32(3));
}

// Repeated constants leave a long list in one pass: the first of each stays, in order.
TEST(Simplify, LongInListsLoseRepeatsQuickly) {
  std::string text = "a IN (";
  std::string want = "a IN (";
  for (int k = 0; k < 40000; ++k) {
    text += (k ? ", " : "") + std::to_string(k % 20000);
    if (k < 20000) want += (k ? ", " : "") + std::to_string(k);
  }
  auto out = simplifier().simplify(parse(text + ", b, b)"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->to_string(), want + ", b)");
}

// Random expressions over a small batch: the simplified form (before or after coercion, and
// with short IN lists spelled out) gives the same values, of the same type, as the form it
// came from, wherever that form runs without error; and every form's declared type and
// nullability hold for what it evaluates to.
TEST(Simplify, RandomExpressionsKeepTheirValues) {
  auto schema = test_schema();
  auto batch = *arrow::RecordBatch::try_new(
      schema, {arrow::Int64Array::from_optional({1, INT64_MIN, std::nullopt, INT64_MAX}),
               arrow::Int64Array::from_optional({0, -1, 7, std::nullopt}), arrow::Int64Array::from_vector({3, 0, -2, 5}),
               arrow::Float64Array::from_optional({0.5, std::nullopt, 1e300, -0.0}),
               arrow::StringArray::from_optional({"apple", "a_b", std::nullopt, "A%"}),
               arrow::BooleanArray::from_optional({true, false, std::nullopt, true}),
               arrow::BooleanArray::from_optional({std::nullopt, true, false, false})});
  std::mt19937 rng(99);
  auto pick = [&](size_t n) { return rng() % n; };
  std::function<std::string(int)> gen = [&](int d) -> std::string {
    static const char* leaves[] = {"a", "b", "n", "f", "s", "flag", "flag2", "NULL", "0", "1", "-1", "2.5", "-0.0",
                                   "'apple'", "'a%'", "TRUE", "FALSE", "9223372036854775807", "CAST(3 AS INT)"};
    if (d <= 0) return leaves[pick(std::size(leaves))];
    switch (pick(12)) {
      case 0:
      case 1: {
        static const char* ops[] = {"+", "-", "*", "/", "%", "=", "!=", "<", ">=", "AND", "OR", "||", ">>", "IS DISTINCT FROM"};
        return "(" + gen(d - 1) + " " + ops[pick(std::size(ops))] + " " + gen(d - 1) + ")";
      }
      case 2: return "(NOT " + gen(d - 1) + ")";
      case 3: return "(" + gen(d - 1) + (pick(2) ? " IS NULL)" : " IS NOT TRUE)");
      case 4: return "(-" + gen(d - 1) + ")";
      case 5: return "(" + gen(d - 1) + " BETWEEN " + gen(d - 1) + " AND " + gen(d - 1) + ")";
      case 6: return "(" + gen(d - 1) + (pick(2) ? " NOT LIKE " : " ILIKE ") + gen(d - 1) + ")";
      case 7: {
        std::string out = "(" + gen(d - 1) + (pick(2) ? " NOT IN (" : " IN (");
        for (size_t k = 0, n = 1 + pick(5); k < n; ++k) out += (k ? ", " : "") + gen(d - 2);
        return out + "))";
      }
      case 8: return std::string(pick(2) ? "CAST(" : "TRY_CAST(") + gen(d - 1) + (pick(2) ? " AS INT)" : " AS DOUBLE)");
      case 9: {
        std::string out = "CASE";
        for (size_t k = 0, n = 1 + pick(3); k < n; ++k) out += " WHEN " + gen(d - 1) + " THEN " + gen(d - 1);
        return out + (pick(2) ? " ELSE " + gen(d - 1) : "") + " END";
      }
      case 10: return "character_length(" + gen(d - 1) + ")";
      default: return leaves[pick(std::size(leaves))];
    }
  };
  auto run = [&](const ExprRef& e) -> Result<std::string> {
    auto c = VIMRA_TRY(coerce_types(e, *schema));
    auto p = VIMRA_TRY(create_physical_expr(*c, *schema, ExecutionProps{}));
    auto v = VIMRA_TRY(p->evaluate(batch));
    auto a = v.to_array(batch.num_rows());
    // The logical and the compiled form agree with what evaluation gives: the type, and no
    // null where they promise none.
    auto logical_type = c->data_type(*schema);
    auto physical_type = p->data_type(*schema);
    EXPECT_TRUE(logical_type && arrow::type_equals(*logical_type, v.data_type())) << c->to_string();
    EXPECT_TRUE(physical_type && arrow::type_equals(*physical_type, v.data_type())) << c->to_string();
    auto nullable = c->nullable(*schema);
    EXPECT_TRUE(nullable && (*nullable || (*a)->null_count() == 0)) << c->to_string();
    EXPECT_EQ(p->nullable(*schema).value_or(true), nullable.value_or(true)) << c->to_string();
    std::string out = v.data_type()->to_string() + ":";
    for (int64_t i = 0; i < batch.num_rows(); ++i) out += ScalarValue::from_array(**a, i)->debug_string() + ",";
    return out;
  };
  int compared = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::string text = gen(1 + static_cast<int>(pick(4)));
    auto e = parse_expr(text);
    ASSERT_TRUE(e.has_value()) << text;
    auto want = run(*e);
    if (!want) continue;
    auto coerced = coerce_types(*e, *schema);
    ASSERT_TRUE(coerced.has_value());
    for (const ExprRef& from : {*e, *coerced}) {
      auto s = simplifier().simplify(from);
      ASSERT_TRUE(s.has_value()) << text << ": " << s.error().to_string();
      auto got = run(shorten_in_lists(*s).expr);
      ASSERT_TRUE(got.has_value()) << text << " -> " << (*s)->to_string() << ": " << got.error().to_string();
      EXPECT_EQ(*got, *want) << text << " -> " << (*s)->to_string();
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000);
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

// Rewrites under what is known of a column's values: a (Int64) in [0, 5] without nulls, b
// (Int64) with nulls among [10, 20], s (Utf8) in ["b", "d"], and the struct field t.x all
// null.
TEST(Simplify, UnderGuarantees) {
  auto ints = [](int64_t lo, int64_t hi) { return Interval{ScalarValue::int64(lo), ScalarValue::int64(hi)}; };
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64()),
                               arrow::field("s", arrow::utf8()),
                               arrow::field("t", arrow::struct_({arrow::field("x", arrow::int32())}))});
  SimplifyContext ctx;
  ctx.schema = schema;
  std::vector<Guarantee> guarantees = {
      {col("a"), NullableInterval::not_null(ints(0, 5))},
      {col("b"), NullableInterval::maybe_null(ints(10, 20))},
      {col("s"), NullableInterval::not_null(Interval{ScalarValue::utf8("b"), ScalarValue::utf8("d")})},
      {call("get_field", {col("t"), lit(ScalarValue::utf8("x"))}), NullableInterval::null(arrow::int32())},
  };
  auto s = ExprSimplifier(ctx).with_guarantees(guarantees);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a > 10", "FALSE"},
      {"a > 5", "FALSE"},
      {"a >= 5", "a >= 5"},
      {"a >= 0", "TRUE"},
      {"a < 6", "TRUE"},
      {"10 < a", "FALSE"},
      {"a = 7", "FALSE"},
      {"a != 7", "TRUE"},
      {"a = 3", "a = 3"},
      {"a IS NULL", "FALSE"},
      {"a IS NOT NULL", "TRUE"},
      {"a BETWEEN 6 AND 9", "FALSE"},
      {"a BETWEEN -1 AND 9", "TRUE"},
      {"a NOT BETWEEN -1 AND 9", "FALSE"},
      {"a IN (7, 8)", "FALSE"},
      {"a NOT IN (7, 8)", "TRUE"},
      {"a IN (3, 8)", "a IN (3, 8)"},
      // Nulls among the values: comparisons stay, null tests too.
      {"b > 30", "b > 30"},
      {"b IS NULL", "b IS NULL"},
      {"s > 'e'", "FALSE"},
      {"s >= 'b'", "TRUE"},
      {"s = 'c'", "s = 'c'"},
      // AND, OR and NOT over decided parts.
      {"a > 10 OR s = 'c'", "s = 'c'"},
      {"a < 10 AND s = 'c'", "s = 'c'"},
      {"NOT (a > 10) AND b > 30", "b > 30"},
      {"a > 10 AND b > 30", "FALSE"},
  };
  for (const auto& [in, want] : cases) {
    auto e = parse_expr(in);
    ASSERT_TRUE(e) << in;
    auto got = s.simplify(*e);
    ASSERT_TRUE(got) << in << ": " << got.error().to_string();
    EXPECT_EQ((*got)->to_string(), parse(want)->to_string()) << in;
  }
  // An all-null field: comparisons are null, null tests decided.
  auto x = call("get_field", {col("t"), lit(ScalarValue::utf8("x"))});
  EXPECT_EQ(s.simplify(is_null(x)).value()->to_string(), "TRUE");
  EXPECT_EQ(s.simplify(binary(x, Operator::Gt, lit(ScalarValue::int32(1)))).value()->to_string(), "NULL");
  // A literal of another type is compared when it converts exactly.
  EXPECT_EQ(s.simplify(binary(col("a"), Operator::Gt, lit(ScalarValue::int32(10)))).value()->to_string(), "FALSE");
  EXPECT_EQ(s.simplify(binary(col("a"), Operator::Gt, lit(ScalarValue::float64(4.5)))).value()->to_string(), "a > 4.5");
  // Without guarantees nothing is decided.
  EXPECT_EQ(ExprSimplifier(ctx).simplify(parse("a > 10")).value()->to_string(), "a > 10");
}

}  // namespace
}  // namespace sql
