#include "platform/sql/simplify.h"

#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/parser.h"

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

}  // namespace
}  // namespace sql
