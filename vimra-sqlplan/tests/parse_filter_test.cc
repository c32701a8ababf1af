#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/arrow/field.h"
#include "vimra-sqlplan/filter_planner.h"

namespace vimra::sqlplan {
namespace {

arrow::SchemaRef test_schema() {
  return arrow::schema({
      arrow::field("file_path", arrow::utf8()),
      arrow::field("FILE_PATH", arrow::utf8()),
      arrow::field("x", arrow::int32()),
      arrow::field("a", arrow::int64()),
      arrow::field("b", arrow::int64()),
      arrow::field("s", arrow::struct_({arrow::field("x", arrow::int64()), arrow::field("X", arrow::utf8()),
                                        arrow::field("a", arrow::struct_({arrow::field("b", arrow::int16())}))})),
      arrow::field("l", arrow::list(arrow::field("item", arrow::int64()))),
  });
}

// The expression's SQL text, or the error's kind and text.
std::string outcome(const Result<sql::ExprRef>& r) {
  if (r) return (*r)->to_string();
  const VimraError& e = r.error();
  return fmt::format("{}: {}", e.kind_name(), e.detail());
}

struct Case {
  std::string text;
  std::string want;
};

void check_filters(const std::vector<Case>& cases) {
  auto planner = FilterPlanner::make(test_schema());
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(planner->parse_filter(c.text)), c.want) << "filter: " << c.text;
  }
}

TEST(ParseFilter, NamesAndQuoting) {
  check_filters({
      // Unquoted names fold to lower case; backticks keep the name exactly; double quotes
      // make a text value.
      {"file_path = 'x'", "file_path = 'x'"},
      {"FILE_PATH = 'x'", "file_path = 'x'"},
      {"File_Path = 'x'", "file_path = 'x'"},
      {"`FILE_PATH` = 'x'", "FILE_PATH = 'x'"},
      {"`my.col` = 1", "my.col = 1"},
      {"\"file_path\" = 'x'", "'file_path' = 'x'"},
      // A backslash is an ordinary character; a doubled quote is one quote.
      {"file_path = 'C:\\a\\o''neil.md'", "file_path = 'C:\\a\\o''neil.md'"},
      {"file_path = 'C:\\'", "file_path = 'C:\\'"},
      // Unicode letters make names; # and @ may start one, $ continue it.
      {"ÄB_1 = 1", "Äb_1 = 1"},
      {"#tag = @at$1", "#tag = @at$1"},
      // Digits of other scripts are not letters: they neither start nor continue a name.
      {"a\u0663 = 1", "InvalidInput: Error tokenizing statement: SELECT 1 FROM t WHERE a\u0663 = 1 "
                       "(SQL error: Unexpected character '\u0663' at position 23)"},
      {"\uFF11a = 1", "InvalidInput: Error tokenizing statement: SELECT 1 FROM t WHERE \uFF11a = 1 "
                       "(SQL error: Unexpected character '\uFF11' at position 22)"},
      {"\u2160x = 1", "\u2160x = 1"},
      {"\xff = 1", "InvalidInput: Error tokenizing statement: SELECT 1 FROM t WHERE \xff = 1 "
                    "(SQL error: Unexpected character '\\xFF' at position 22)"},
      // Only the first part of a dotted name is the column; the rest are nested fields,
      // kept as written.
      {"s.x = 1", "get_field(s, 'x') = 1"},
      {"S.X = 'q'", "get_field(s, 'X') = 'q'"},
      {"s.a.b = 1", "get_field(get_field(s, 'a'), 'b') = 1"},
      {"`FilePath`.x = 1", "get_field(filepath, 'x') = 1"},
      {"`My Col`.x = 1", "get_field(My Col, 'x') = 1"},
  });
}

TEST(ParseFilter, StatementShapes) {
  check_filters({
      {"a == 1", "a = 1"},
      {"x > 1 ORDER BY y LIMIT 3", "x > 1"},
      {"a = = 1", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE a = = 1 "
                  "(SQL error: Expected: an expression, found: =)"},
      {"", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE  "
           "(SQL error: Expected: an expression, found: EOF)"},
      {"file_path = 'abc", "InvalidInput: Error tokenizing statement: SELECT 1 FROM t WHERE file_path = 'abc "
                           "(SQL error: Unterminated string literal at position 34)"},
      {"x > 1 UNION SELECT 2", "InvalidInput: Filter is not valid: x > 1 UNION SELECT 2"},
      {"x > 1 GROUP BY x", "x > 1"},
      {"x > 1 GROUP BY x HAVING x < 5 ORDER BY a DESC NULLS LAST, b LIMIT 3 OFFSET 1", "x > 1"},
      // One closing ";" is allowed; any other text after the statement is refused, never
      // dropped: a narrowing condition must not silently go missing.
      {"a = 1;", "a = 1"},
      {"a = 1 b = 2", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE a = 1 b = 2 "
                      "(SQL error: Expected: end of statement, found: b)"},
      {"a = 1; DROP TABLE t", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE a = 1; DROP TABLE t "
                              "(SQL error: Expected: end of statement, found: DROP)"},
      {"a = 1;;", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE a = 1;; "
                  "(SQL error: Expected: end of statement, found: ;)"},
      {"a = 1 LIMIT 3 a = 2", "InvalidInput: Error parsing statement: SELECT 1 FROM t WHERE a = 1 LIMIT 3 a = 2 "
                              "(SQL error: Expected: end of statement, found: a)"},
  });
}

TEST(ParseFilter, OperatorsAndForms) {
  check_filters({
      {"a + 1 > b * 2 AND NOT x < 3 OR a % 2 <> 0", "a + 1 > b * 2 AND NOT x < 3 OR a % 2 != 0"},
      {"a != 1", "a != 1"},
      // NOT binds looser than IS, IS looser than the comparisons.
      {"NOT a IS NULL", "NOT a IS NULL"},
      {"a = 1 IS NULL", "(a = 1) IS NULL"},
      {"a - b - 1 < -(a * 2)", "a - b - 1 < -(a * 2)"},
      {"file_path || 'x' = 'yx'", "file_path || 'x' = 'yx'"},
      {"~(a = 1)", "NOT a = 1"},
      {"a IS NULL AND b IS NOT TRUE AND x IS NOT FALSE", "a IS NULL AND b IS NOT TRUE AND x IS NOT FALSE"},
      {"a NOT BETWEEN 1 AND 5", "a NOT BETWEEN 1 AND 5"},
      {"a IN (1, 2) AND b NOT IN (3)", "a IN (1, 2) AND b NOT IN (3)"},
      {"file_path LIKE 'a!%' ESCAPE '!'", "file_path LIKE 'a!%' ESCAPE '!'"},
      {"file_path NOT ILIKE 'a!%' ESCAPE '!?'", "file_path NOT ILIKE 'a!%' ESCAPE '!'"},
      {"file_path LIKE 'a%' ESCAPE ''", "file_path LIKE 'a%'"},
      {"+1 = a", "InvalidInput: Unary operator 'Plus' is not supported"},
      {"a <=> b", "InvalidInput: Operator <=> is not supported"},
      {"a XOR b", "InvalidInput: Operator XOR is not supported"},
      {"a | b = 1", "InvalidInput: Operator | is not supported"},
      {"a DIV b = 1", "InvalidInput: Operator DIV is not supported"},
      {"file_path ~ 'x'", "InvalidInput: Operator ~ is not supported"},
      // The left operand is converted before the operator is checked.
      {"(+a) <=> b", "InvalidInput: Unary operator 'Plus' is not supported"},
      {"CASE WHEN a THEN 1 END", "InvalidInput: Expression 'CASE WHEN a THEN 1 END' is not supported SQL in vimra"},
      {"a IS DISTINCT FROM b", "InvalidInput: Expression 'a IS DISTINCT FROM b' is not supported SQL in vimra"},
      {"a IS UNKNOWN", "InvalidInput: Expression 'a IS UNKNOWN' is not supported SQL in vimra"},
      {"file_path RLIKE 'x'", "InvalidInput: Expression 'file_path RLIKE 'x'' is not supported SQL in vimra"},
      {"(a, b) = (1, 2)", "InvalidInput: Expression '(a, b)' is not supported SQL in vimra"},
      {"a = ?", "InvalidInput: Unsupported value ?"},
      {"file_path = N'x'", "InvalidInput: Unsupported value N'x'"},
  });
}

TEST(ParseFilter, Casts) {
  check_filters({
      {"CAST(x AS STRING) = '1'", "CAST(x AS Utf8) = '1'"},
      {"TRY_CAST(file_path AS INT) = 1", "CAST(file_path AS Int32) = 1"},
      {"x::BIGINT UNSIGNED = 1", "CAST(x AS UInt64) = 1"},
      {"CAST(a AS DECIMAL(10, 2)) > 1", "CAST(a AS Decimal128(10, 2)) > 1"},
      {"CAST(a AS FLOAT(53)) > 1", "CAST(a AS Float32) > 1"},
      {"DATE '2024-01-01' IS NULL", "CAST('2024-01-01' AS Date32) IS NULL"},
      {"TIMESTAMP(3) '2024-01-01 00:00:00' IS NULL",
       "CAST('2024-01-01 00:00:00' AS Timestamp(Millisecond, None)) IS NULL"},
      {"CAST(a AS DATETIME) IS NULL", "CAST(a AS Timestamp(Microsecond, None)) IS NULL"},
      {"CAST(a AS TIMESTAMP(0)) IS NULL", "CAST(a AS Timestamp(Second, None)) IS NULL"},
      {"CAST(x AS VARCHAR) = '1'",
       "InvalidInput: Unsupported data type: VARCHAR. Supported types: [\"int [unsigned]\", \"tinyint [unsigned]\", "
       "\"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", \"double\", \"string\", \"binary\", \"date\", "
       "\"timestamp(precision)\", \"datetime(precision)\", \"decimal(precision,scale)\", \"boolean\"]"},
      {"CAST(a AS DOUBLE PRECISION) > 1",
       "InvalidInput: Unsupported data type: DOUBLE PRECISION. Supported types: [\"int [unsigned]\", \"tinyint "
       "[unsigned]\", \"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", \"double\", \"string\", \"binary\", "
       "\"date\", \"timestamp(precision)\", \"datetime(precision)\", \"decimal(precision,scale)\", \"boolean\"]"},
      {"CAST(a AS DECIMAL(10)) > 1", "InvalidInput: Must provide precision and scale for decimal: Precision(10)"},
      {"CAST(a AS DECIMAL) > 1", "InvalidInput: Must provide precision and scale for decimal: None"},
      {"CAST(a AS TIMESTAMP WITH TIME ZONE) IS NULL", "InvalidInput: Timezone not supported in timestamp"},
      {"TIMESTAMP(4) '2024-01-01 00:00:00' IS NULL", "InvalidInput: Unsupported datetime resolution: 4"},
      {"DATE X'00' IS NULL", "Internal: Expected option to have value"},
  });
}

// The typed value of a literal the filter compares `a` with.
std::string literal_of(const FilterPlanner& planner, const std::string& text) {
  auto e = planner.parse_expr(text);
  if (!e) return outcome(e);
  auto* l = (*e)->as<sql::Literal>();
  if (l == nullptr) return "not a literal: " + (*e)->to_string();
  return l->value.debug_string();
}

// A list literal's type: one nullable child field named "item".
std::string item_list(const std::string& type) {
  return fmt::format("List(Field {{ name: \"item\", data_type: {}, nullable: true, dict_id: 0, dict_is_ordered: false, "
                     "metadata: {{}} }})",
                     type);
}

TEST(ParseExpr, LiteralTyping) {
  auto planner = FilterPlanner::make(test_schema());
  std::vector<Case> cases = {
      {"5", "Int64(5)"},
      {"-5", "Int64(-5)"},
      {"5.0", "Float64(5.0)"},
      {"1e3", "Float64(1000.0)"},
      {"9223372036854775807", "Int64(9223372036854775807)"},
      {"9223372036854775808", "Float64(9.223372036854776e18)"},
      {"-9223372036854775808", "Float64(-9.223372036854776e18)"},
      {"'it''s'", "Utf8(\"it's\")"},
      {"\"q\"", "Utf8(\"q\")"},
      {"TRUE", "Boolean(true)"},
      {"NULL", "NULL"},
      {"X'0aff'", "Binary(0aff)"},
      {"X'abc'", "Binary(0abc)"},
      {"X'zz'", "Binary(NULL)"},
      {"[1, 2, 3]", item_list("Int64") + "([1, 2, 3])"},
      {"[1.5, 2]", item_list("Float64") + "([1.5, 2.0])"},
      {"[-9223372036854775808]", item_list("Int64") + "([-9223372036854775808])"},
      {"[]", item_list("Null") + "([])"},
      {"[1, 2.5]", "InvalidInput: Array expressions must have a consistent datatype. Expected: Int64, got: Float64"},
      {"[1, a]", "InvalidInput: Expected a literal value in array, instead got a at position 1"},
      {"[1, -a]", "InvalidInput: Expected a literal value in array, instead got a at position 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_of(*planner, c.text), c.want) << c.text;
}

TEST(ParseExpr, SelectItemRules) {
  auto planner = FilterPlanner::make(test_schema());
  EXPECT_EQ(outcome(planner->parse_expr("a, b")), "a");
  EXPECT_EQ(outcome(planner->parse_expr("a + 1")), "a + 1");
  EXPECT_EQ(outcome(planner->parse_expr("a AS b")), "IO: Expression is not valid: a AS b");
  EXPECT_EQ(outcome(planner->parse_expr("a b")), "IO: Expression is not valid: a b");
  EXPECT_EQ(outcome(planner->parse_expr("*")), "IO: Expression is not valid: *");
  EXPECT_EQ(outcome(planner->parse_expr("s.*")), "IO: Expression is not valid: s.*");
  // The expression sits before the wrapper's FROM: text that closes it early is refused.
  EXPECT_EQ(outcome(planner->parse_expr("a FROM u WHERE b = 1")),
            "InvalidInput: Error parsing statement: SELECT a FROM u WHERE b = 1 FROM t "
            "(SQL error: Expected: end of statement, found: FROM)");
}

TEST(ParseFilter, NestingLimit) {
  auto planner = FilterPlanner::make(test_schema());
  auto nested = [](int depth) { return std::string(depth, '(') + "a = 1" + std::string(depth, ')'); };
  EXPECT_TRUE(planner->parse_filter(nested(40)).has_value());
  auto deep = planner->parse_filter(nested(100));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(outcome(deep).find("Error parsing statement: SELECT 1 FROM t WHERE (((("), std::string::npos);
  // A long chain does not nest calls but builds a deep tree; it is refused cleanly too.
  std::string chain = "a = 1";
  for (int i = 0; i < 5000; ++i) chain += " AND a = 1";
  EXPECT_FALSE(planner->parse_filter(chain).has_value());
  // Long accepted chains still go through every later step (kept well under the limit so
  // that sanitizer builds, with their larger frames, have stack to spare).
  for (const char* op : {" AND ", " OR ", " + "}) {
    const bool sum = std::string_view(op) == " + ";
    std::string term = sum ? "a" : "a = 1";
    std::string longest = term;
    for (int i = 0; i < 500; ++i) longest += op + term;
    if (sum) longest += " > 1";
    auto parsed = planner->parse_filter(longest);
    ASSERT_TRUE(parsed.has_value()) << op << parsed.error();
    auto optimised = planner->optimize_expr(*parsed);
    ASSERT_TRUE(optimised.has_value()) << op << optimised.error();
    EXPECT_TRUE(planner->create_physical_expr(**optimised).has_value()) << op;
  }

  // Every form that nests, taken far past the limit, is a parse error and not a crash.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  constexpr int kDeep = 100000;
  const std::string hostile[] = {
      repeat("NOT ", kDeep) + "a = 1",
      repeat("- ", kDeep) + "a = 1",
      repeat("~", kDeep) + "a = 1",
      "a = " + repeat("[", kDeep) + "1" + repeat("]", kDeep),
      repeat("upper(", kDeep) + "file_path" + repeat(")", kDeep) + " = 'x'",
      repeat("CAST(", kDeep) + "a" + repeat(" AS INT)", kDeep) + " = 1",
      "a IN (" + repeat("(", kDeep) + "1" + repeat(")", kDeep) + ")",
      "s" + repeat(".x", kDeep) + " = 1",
      "l" + repeat("[1]", kDeep) + " = 1",
      "a" + repeat("::INT", kDeep) + " = 1",
      repeat("(SELECT 1 FROM t WHERE ", 2000) + "a = 1" + repeat(")", 2000),
  };
  for (const auto& text : hostile) {
    auto r = planner->parse_filter(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 40);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace vimra::sqlplan

namespace vimra::sqlplan {
namespace {

TEST(ParseFilter, FunctionsAndFieldAccess) {
  check_filters({
      {"is_valid(a)", "a IS NOT NULL"},
      {"is_valid(a, b)", "a IS NOT NULL"},
      {"is_valid()", "InvalidInput: is_valid needs one argument"},
      {"is_valid(*)", "InvalidInput: Unsupported function args: *"},
      {"is_valid(x => a)", "InvalidInput: Unsupported function args: x => a"},
      {"is_valid.f(a)", "InvalidInput: Function name must have 1 part, got: [\"is_valid\", \"f\"]"},
      // A bare regular-expression match is a condition; below the top it stays a call.
      {"regexp_match(file_path, 'a.*')", "regexp_match(file_path, 'a.*') IS NOT NULL"},
      {"regexp_match(file_path, 'a.*') AND a = 1", "regexp_match(file_path, 'a.*') AND a = 1"},
      // Function arguments follow the engine's own rules: names are not folded.
      {"upper(File_Path) = 'X'", "upper(File_Path) = 'X'"},
      {"s['x'] = 1", "get_field(s, 'x') = 1"},
      {"s[\"X\"] = 'q'", "get_field(s, 'X') = 'q'"},
      {"s['a'].b = 1", "get_field(get_field(s, 'a'), 'b') = 1"},
      {"(s).x = 1", "get_field(s, 'x') = 1"},
      {"l[1] = 2", "array_element(l, 1) = 2"},
      {"l[a + 1] = 2", "array_element(l, a + 1) = 2"},
      {"l[1:2] = 2", "InvalidInput: Slice subscript is not supported"},
      // A JSON path is refused as a whole, whatever its steps hold.
      {"s:x = 1", "InvalidInput: JSON access is not supported"},
      {"s:\"X\".a[0] = 'q'", "InvalidInput: JSON access is not supported"},
      {"l[a:b] = 2", "InvalidInput: Slice subscript is not supported"},
  });
  auto planner = FilterPlanner::make(test_schema());
  for (const char* unknown : {"IS_VALID(a)", "no_such_function(a) = 1", "upper(a, nope(b)) = 1"}) {
    auto r = planner->parse_filter(unknown);
    ASSERT_FALSE(r.has_value()) << unknown;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_TRUE(outcome(r).starts_with("InvalidInput: Error parsing function: Error during planning: Invalid function '"))
        << outcome(r);
  }
  // parse_expr never wraps the match.
  EXPECT_EQ(outcome(planner->parse_expr("regexp_match(file_path, 'a.*')")), "regexp_match(file_path, 'a.*')");
}

TEST(ParseFilter, LiteralCoercionFailures) {
  auto planner = FilterPlanner::make(test_schema());
  auto filter = planner->parse_filter("x = 'abc'");
  auto expr = planner->parse_expr("x = 'abc'");
  ASSERT_FALSE(filter.has_value());
  ASSERT_FALSE(expr.has_value());
  std::string inner = expr.error().to_string();
  EXPECT_EQ(outcome(filter), "InvalidInput: Error resolving filter expression x = 'abc': " + inner);
  // Literals meeting a column take its type.
  auto ok = planner->parse_filter("x = 5");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->as<sql::BinaryExpr>()->right->as<sql::Literal>()->value.debug_string(), "Int32(5)");
}

TEST(ParseFilter, PathLiteralKeepsBackslashesAndQuote) {
  auto planner = FilterPlanner::make(test_schema());
  auto e = planner->parse_filter("file_path = 'C:\\a\\o''neil.md'");
  ASSERT_TRUE(e.has_value()) << e.error();
  auto* cmp = (*e)->as<sql::BinaryExpr>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->op, sql::Operator::Eq);
  EXPECT_EQ(*cmp->left, *sql::col("file_path"));
  EXPECT_EQ(cmp->right->as<sql::Literal>()->value.as_str(), "C:\\a\\o'neil.md");
  EXPECT_EQ(FilterPlanner::column_names_in_expr(**e), std::vector<std::string>{"file_path"});
}

}  // namespace
}  // namespace vimra::sqlplan


namespace vimra::sqlplan {
namespace {

// Filter text is outside input: any soup of tokens gives an expression or a clean error.
TEST(ParseFilter, TokenSoupNeverCrashes) {
  static const char* kPieces[] = {"a", "s", "l", "x", "`A b`", "\"q\"", "'t''u'", "1", "-", "+", "2.5e3", "(", ")",
                                  "[", "]", ".", ",", ":", "::", "=", "==", "<=>", "AND", "OR", "NOT", "IS", "NULL",
                                  "IN", "LIKE", "ESCAPE", "BETWEEN", "CAST", "AS", "INT", "DECIMAL", "TIMESTAMP",
                                  "CASE", "WHEN", "THEN", "END", "is_valid", "upper", "X'0f'", "*", "~", "SELECT",
                                  "FROM", "WHERE", "UNION", "'", "\\", "ä", "\xff", "?", "$1", ";"};
  auto planner = FilterPlanner::make(test_schema());
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> len(1, 14);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += std::string(kPieces[pick(rng)]) + " ";
    auto f = planner->parse_filter(text);
    auto e = planner->parse_expr(text);
    if (!f) {
      EXPECT_FALSE(f.error().to_string().empty()) << text;
    }
    if (!e) {
      EXPECT_FALSE(e.error().to_string().empty()) << text;
    }
  }
}

// A text parsed again over another schema is coerced to that schema's types, as a filter
// and as an expression alike; a text that failed still fails, and one parsed as an
// expression is no filter's parse.
TEST(ParseFilter, TheSameTextOverAnotherSchemaIsItsOwnParse) {
  auto literal_type = [](const Result<sql::ExprRef>& e) -> std::string {
    if (!e) return "error: " + e.error().to_string();
    const auto* b = (*e)->as<sql::BinaryExpr>();
    const auto* lit = b != nullptr ? b->right->as<sql::Literal>() : nullptr;
    return lit != nullptr ? lit->value.data_type()->to_string() : "no literal: " + (*e)->to_string();
  };
  const struct {
    arrow::DataTypeRef type;
    std::string want;
  } schemas[] = {{arrow::int32(), "Int32"}, {arrow::float64(), "Float64"}, {arrow::int16(), "Int16"},
                 {arrow::int32(), "Int32"}};
  for (const auto& s : schemas) {
    // A planner of its own each time, over a schema of equal value for the last one.
    auto planner = FilterPlanner::make(arrow::schema({arrow::field("v", s.type)}));
    EXPECT_EQ(literal_type(planner->parse_filter("v = 1")), s.want) << s.want;
    EXPECT_EQ(literal_type(planner->parse_expr("v = 1")), s.want) << s.want;
    EXPECT_EQ(literal_type(planner->parse_filter("v = 1")), s.want) << s.want;
  }
  auto planner = FilterPlanner::make(arrow::schema({arrow::field("v", arrow::utf8())}));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(planner->parse_filter("v = = 1"));
  // A text kept as an expression is no filter's parse: the filter of the same text is
  // parsed as a filter (a bare match is a condition, not the match).
  ASSERT_TRUE(planner->parse_expr("regexp_match(v, 'a')"));
  EXPECT_EQ(outcome(planner->parse_filter("regexp_match(v, 'a')")), "regexp_match(v, 'a') IS NOT NULL");
}

}  // namespace
}  // namespace vimra::sqlplan
