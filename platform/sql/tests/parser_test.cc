/*
 * Runs SQL text through the parsers and compares what comes out: the printed form, the node shapes
 * or the exact error text. Text takes one of two routes. parse_expr goes from text to a logical
 * expression in one call, while the syntax tree and statement tests call tokenize first and hand
 * its token list, with the same dialect, to parse_sql_expr or parse_statement. The random test
 * joins the two by passing the syntax tree on to to_logical. The last tests cover limits: deep
 * nesting, long access chains, token lists with no End token, and random input.
 */
#include "platform/sql/parser.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/sql/tokenizer.h"

namespace sql {
namespace {

// Each accepted text and the SQL display of what it parses to; the display shows the
// grouping the parser chose through its parentheses.
TEST(Parser, AcceptedForms) {
  // The right-hand text is a normal form, not an echo: <> prints as !=, 1e3 as 1000.0, BIGINT as
  // Int64, and quoted names lose their quotes. Parentheses appear only where the grouping needs
  // them, so "a - b - c" prints bare because minus groups to the left, while "a - (b - c)" keeps
  // its pair. -9223372036854775808 must be read together with its sign, since the digits alone are
  // one above the largest Int64.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 1", "a = 1"},
      {"a + b * c - d", "a + b * c - d"},
      {"(a + b) * c", "(a + b) * c"},
      {"a - b - c", "a - b - c"},
      {"a - (b - c)", "a - (b - c)"},
      {"x OR y AND z", "x OR y AND z"},
      {"(x OR y) AND z", "(x OR y) AND z"},
      {"NOT a = 1 AND b", "NOT a = 1 AND b"},
      {"NOT (a AND b)", "NOT (a AND b)"},
      {"a <> 1 or b >= 2.5", "a != 1 OR b >= 2.5"},
      {"a + 1 > b", "a + 1 > b"},
      {"a >> 2 = 1", "a >> 2 = 1"},
      {"s || 't' = 'u'", "s || 't' = 'u'"},
      {"-a * 2", "-a * 2"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e3 + .5", "1000.0 + 0.5"},
      {"'it''s'", "'it''s'"},
      {"TRUE AND NOT false", "TRUE AND NOT FALSE"},
      {"a IS NULL", "a IS NULL"},
      {"a is not null and b is true", "a IS NOT NULL AND b IS TRUE"},
      {"a IS NOT FALSE", "a IS NOT FALSE"},
      {"a IS DISTINCT FROM NULL", "a IS DISTINCT FROM NULL"},
      {"a IS NOT DISTINCT FROM b", "a IS NOT DISTINCT FROM b"},
      {"a BETWEEN 1 AND 2 AND b", "a BETWEEN 1 AND 2 AND b"},
      {"a NOT BETWEEN b + 1 AND 5", "a NOT BETWEEN b + 1 AND 5"},
      {"s LIKE 'a%'", "s LIKE 'a%'"},
      {"s NOT ILIKE 'a!%' ESCAPE '!'", "s NOT ILIKE 'a!%' ESCAPE '!'"},
      {"a IN (1, 2, 3)", "a IN (1, 2, 3)"},
      {"a NOT IN ('x')", "a NOT IN ('x')"},
      {"CAST(a AS BIGINT)", "CAST(a AS Int64)"},
      {"try_cast(a as double precision)", "TRY_CAST(a AS Float64)"},
      {"CAST(a AS bigint unsigned)", "CAST(a AS UInt64)"},
      {"CASE WHEN a = 1 THEN 'x' WHEN a = 2 THEN 'y' ELSE 'z' END", "CASE WHEN a = 1 THEN 'x' WHEN a = 2 THEN 'y' ELSE 'z' END"},
      {"CASE a WHEN 1 THEN 2 END", "CASE a WHEN 1 THEN 2 END"},
      {"Upper(s) = 'A'", "upper(s) = 'A'"},
      {"now()", "now()"},
      {"COUNT(*)", "count(*)"},
      {"count(distinct a)", "count(DISTINCT a)"},
      {"max(a + 1)", "max(a + 1)"},
      {"t.a = \"My Col\"", "t.a = My Col"},
      {"\"a\"\"b\".c", "a\"b.c"},
      {"  a\n=\t1  ", "a = 1"},
  };
  for (const auto& [text, shown] : cases) {
    auto e = parse_expr(text);
    // The assertion has to come before *e is read below. When it fails it leaves the whole test,
    // so the later cases in the table do not run, whereas a failed EXPECT moves on to the next
    // case.
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().to_string();
    EXPECT_EQ((*e)->to_string(), shown) << text;
  }
}

// Looks at the nodes themselves, because the display drops quotes and so cannot show how a quoted
// name was stored.
TEST(Parser, BuildsTheExpectedNodes) {
  // After C++ escaping the SQL ends in ESCAPE '\'. The backslash is an ordinary character inside a
  // SQL string here, so it does not swallow the closing quote and becomes the escape character.
  auto e = parse_expr("t.\"A b\" LIKE 'x' ESCAPE '\\'");
  ASSERT_TRUE(e.has_value());
  auto* l = (*e)->as<Like>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->escape, '\\');
  auto* c = l->expr->as<Column>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->relation, "t");
  EXPECT_EQ(c->name, "A b");
  // The sign and digits become one Int64 literal rather than a negation of a larger number. On the
  // next line the operand is a column, so a Negative node is built, and the parentheses leave no
  // node of their own.
  EXPECT_EQ(*parse_expr("-9223372036854775808").value(), *lit(ScalarValue::int64(INT64_MIN)));
  EXPECT_EQ(*parse_expr("-(a)").value(), *unary(UnaryOp::Negative, col("a")));
}

TEST(Parser, RefusedForms) {
  // The prefix tells which kind of error was raised: count(a, b) is well-formed text and fails as
  // a planning error, not a SQL one. Positions count from zero, so the brace in "a { b" is at 2.
  // In "a NOT 5" no LIKE, IN or BETWEEN follows, so NOT is reported as the token that should have
  // ended the expression.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "SQL error: Expected: an expression, found: EOF"},
      {"a =", "SQL error: Expected: an expression, found: EOF"},
      {"a b", "SQL error: Expected: end of expression, found: b"},
      {"(a", "SQL error: Expected: ), found: EOF"},
      {"a AND AND b", "SQL error: Expected: an expression, found: AND"},
      {"'abc", "SQL error: Unterminated string literal at position 0"},
      {"\"abc", "SQL error: Expected close delimiter '\"' before EOF at position 0"},
      {"a { b", "SQL error: Unexpected character '{' at position 2"},
      {"12abc", "SQL error: Invalid number '12a' at position 0"},
      {"a IS 5", "SQL error: Expected: NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS, found: 5"},
      {"a NOT 5", "SQL error: Expected: end of expression, found: NOT"},
      {"a IN ()", "SQL error: Expected: an expression, found: )"},
      {"a BETWEEN 1", "SQL error: Expected: AND, found: EOF"},
      {"s LIKE 'a' ESCAPE 'ab'", "SQL error: Expected: a one-character string after ESCAPE, found: 'ab'"},
      {"CAST(a AS blob)", "SQL error: Unsupported data type: BLOB"},
      {"CASE END", "SQL error: Expected: an expression, found: END"},
      {"CASE a END", "SQL error: Expected: WHEN, found: END"},
      {"a.b.c", "This feature is not implemented: compound identifiers with more than two parts"},
      {"count(a, b)", "Error during planning: count takes exactly one argument"},
      {"j:a[0] = 1", "This feature is not implemented: j:a[0] is not supported"},
      {"j:", "SQL error: Expected: a JSON path key, found: EOF"},
      {"j:1", "SQL error: Expected: a JSON path key, found: 1"},
  };
  for (const auto& [text, message] : cases) {
    auto e = parse_expr(text);
    // The message reads *e, which is fine only because it is built when the assertion fails, and
    // that is exactly when e holds a value.
    ASSERT_FALSE(e.has_value()) << text << " parsed as " << (*e)->to_string();
    EXPECT_EQ(e.error().to_string(), message) << text;
  }
  // Hostile nesting is refused, not a stack overflow.
  EXPECT_FALSE(parse_expr(std::string(100000, '(') + "1" + std::string(100000, ')')).has_value());
  EXPECT_FALSE(parse_expr(std::string(100000, '-') + "1").has_value());
}

// A dialect with backquoted identifiers folded to lower case, `$` in names, OR binding
// tighter than AND, and no LIKE.
class TestDialect final : public Dialect {
 public:
  // Adds $ to what the base class accepts, so A$1 is read as one word.
  bool is_identifier_part(char c) const override { return c == '$' || Dialect::is_identifier_part(c); }
  // Replaces the base rule instead of extending it, which is why a double-quoted name is refused
  // under this dialect.
  bool is_identifier_quote(char c) const override { return c == '`'; }
  // Only unquoted words are folded: A$1 becomes a$1, while `Mixed Case` keeps its capitals. The
  // cast to unsigned char is needed because std::tolower is undefined for negative values other
  // than EOF, which a byte above 127 can give as a plain char.
  std::string normalize_identifier(std::string_view w, bool quoted) const override {
    std::string s(w);
    if (!quoted) {
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return s;
  }
  // A higher number binds tighter, so the value for OR has to stay above the one the base class
  // gives AND.
  int precedence(Operator op) const override {
    if (op == Operator::Or) return 12;
    return Dialect::precedence(op);
  }
  // Looks at the node it is given and not at that node's children. The error returned here reaches
  // the caller of parse_expr with its text unchanged.
  Result<void> accept(const Expr& e) const override {
    if (e.as<Like>()) return std::unexpected(SqlError::parser("LIKE is not allowed here"));
    return {};
  }
};

TEST(Parser, DialectHook) {
  TestDialect d;
  auto e = parse_expr("A$1 = `Mixed Case` AND x OR y", d);
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  // OR bound first: the tree is AND(=, OR(x, y)).
  auto* top = (*e)->as<BinaryExpr>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->op, Operator::And);
  // Shows both halves of normalize_identifier in one display: the unquoted name folded, the
  // backquoted one kept.
  EXPECT_EQ(top->left->to_string(), "a$1 = Mixed Case");
  EXPECT_EQ(top->right->as<BinaryExpr>()->op, Operator::Or);
  EXPECT_EQ(parse_expr("s LIKE 'x'", d).error().to_string(), "SQL error: LIKE is not allowed here");
  EXPECT_FALSE(parse_expr("\"a\" = 1", d).has_value());  // double quotes are not identifiers here
}

TEST(Tokenizer, KindsAndOffsets) {
  auto t = tokenize("a.\"b\" >= 'x''y' <> 1.5e-3", generic_dialect());
  ASSERT_TRUE(t.has_value());
  // Spaces give no token. Quoted tokens carry their text without delimiters and with doubled
  // quotes reduced, so 'x''y' becomes x'y, while a number keeps its spelling, signed exponent
  // included. An End token with empty text closes the list.
  std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::Word, "a"},     {TokenKind::Symbol, "."},  {TokenKind::QuotedIdent, "b"},
      {TokenKind::Symbol, ">="},  {TokenKind::String, "x'y"}, {TokenKind::Symbol, "<>"},
      {TokenKind::Number, "1.5e-3"}, {TokenKind::End, ""},
  };
  ASSERT_EQ(t->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*t)[i].kind, want[i].first) << i;
    EXPECT_EQ((*t)[i].text, want[i].second) << i;
  }
  // Token 3 is >=. Before it come a at 0, the dot at 1, "b" with its quotes at 2 to 4 and a space
  // at 5.
  EXPECT_EQ((*t)[3].offset, 6u);
}

}  // namespace
}  // namespace sql

namespace sql {
namespace {

// The syntax tree keeps what was written: printing it back gives the text in a normal form.
TEST(SyntaxTree, PrintsBackAsWritten) {
  // Unlike the logical display, this form keeps quotes around names and leaves INT as INT; just
  // the spacing is evened out, as in "CASE  WHEN". Forms that parse_expr refuses, such as the path
  // j:a, still have a syntax tree and must print.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"CASE  WHEN a THEN 1 END", "CASE WHEN a THEN 1 END"},
      {"(a + 1) * -b", "(a + 1) * -b"},
      {"a IS NOT DISTINCT FROM b", "a IS NOT DISTINCT FROM b"},
      {"s['x'].y[1:2]", "s['x'].y[1:2]"},
      {"j:a.\"B c\"[1 + i]::INT = l[a:b]", "j:a.\"B c\"[1 + i]::INT = l[a:b]"},
      {"\"A b\".c", "\"A b\".c"},
      {"f(DISTINCT a, *, k => 1)", "f(DISTINCT a, *, k => 1)"},
      {"x::DECIMAL(10,2) <=> TIMESTAMP(3) 'z'", "x::DECIMAL(10,2) <=> TIMESTAMP(3) 'z'"},
      {"a NOT LIKE 'x''' ESCAPE '!'", "a NOT LIKE 'x''' ESCAPE '!'"},
      {"[1, -2] || X'0f'", "[1, -2] || X'0f'"},
      {"a SIMILAR TO 'b' OR (a, b) IN (1)", "a SIMILAR TO 'b' OR (a, b) IN (1)"},
  };
  for (const auto& [text, shown] : cases) {
    auto toks = tokenize(text, generic_dialect());
    ASSERT_TRUE(toks.has_value()) << text;
    auto tree = parse_sql_expr(std::move(*toks), generic_dialect());
    ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error().to_string();
    EXPECT_EQ((*tree)->to_sql(), shown);
  }
}

TEST(Statement, ShapesAndTrailingText) {
  // Checks the tokens with EXPECT because gtest's ASSERT macros return void, which a lambda with a
  // result cannot do.
  auto parse = [](std::string_view text) {
    auto toks = tokenize(text, generic_dialect());
    EXPECT_TRUE(toks.has_value());
    return parse_statement(std::move(*toks), generic_dialect());
  };
  auto plain = parse("SELECT a, b AS c, t.* FROM s.t u WHERE a > 1 ORDER BY b;");
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  const auto& select = *plain->query.select;
  ASSERT_EQ(select.projection.size(), 3u);
  EXPECT_EQ(select.projection[0].kind, ast::SelectItem::Kind::Expr);
  EXPECT_EQ(select.projection[1].kind, ast::SelectItem::Kind::Aliased);
  EXPECT_EQ(select.projection[1].alias.value, "c");
  EXPECT_EQ(select.projection[2].kind, ast::SelectItem::Kind::QualifiedWildcard);
  EXPECT_EQ(select.selection->to_sql(), "a > 1");

  // A set operation leaves query.select empty, so code that reads it must test it first.
  // set_operator holds the word UNION alone, without ALL.
  auto set = parse("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(set->query.select.has_value());
  EXPECT_EQ(set->query.set_operator, "UNION");

  // Whatever follows the statement (and its one optional ";") is refused.
  for (const char* trailing : {"SELECT a FROM t WHERE a > 1 b", "SELECT a; junk (", "SELECT a;;",
                               "SELECT a ORDER BY a LIMIT 1 OFFSET 2 3"}) {
    auto r = parse(trailing);
    ASSERT_FALSE(r.has_value()) << trailing;
    EXPECT_TRUE(r.error().to_string().find("Expected: end of statement, found: ") != std::string::npos)
        << r.error().to_string();
  }
  EXPECT_TRUE(parse("SELECT a FROM t GROUP BY a, b HAVING a > 1 ORDER BY a DESC NULLS FIRST LIMIT ALL OFFSET 1 ROWS")
                  .has_value());
  EXPECT_FALSE(parse("DELETE FROM t").has_value());
  EXPECT_FALSE(parse("SELECT a, FROM t").has_value());  // no trailing comma
  // Nesting past the limit is a parse error.
  auto deep = parse_statement(tokenize("SELECT " + std::string(60, '(') + "1" + std::string(60, ')'), generic_dialect()).value(),
                              generic_dialect(), ParserOptions{.recursion_limit = 50});
  EXPECT_FALSE(deep.has_value());
}

// An access chain is read as one node however long it is, so its cost grows with its
// length; past the depth its conversion would reach, it is refused instead. So is a dotted
// name of as many parts.
TEST(Parser, LongAccessChainsAndDottedNames) {
  // Builds a followed by n accesses, taking turns: chain(3) is a[1].f[1]. Starting with a
  // subscript keeps the text from opening as the dotted name a.f.
  auto chain = [](int n) {
    std::string s = "a";
    for (int k = 0; k < n; ++k) s += k % 2 ? ".f" : "[1]";
    return s;
  };
  auto parse = [](const std::string& text) { return parse_sql_expr(tokenize(text, generic_dialect()).value(), generic_dialect()); };
  auto ok = parse(chain(900));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  const auto* fa = (*ok)->as<ast::FieldAccess>();
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(fa->accesses.size(), 900u);
  // Although the 900 accesses sit in one node, each still adds to the depth, since the limit
  // guards the conversion that follows.
  EXPECT_EQ((*ok)->depth, 902);

  // The second text drops the leading a from its tail and so applies 600 more accesses to a
  // parenthesized chain of 600. Neither half is too long alone, as 900 pass above, so the depth
  // has to add up through the parentheses.
  for (const std::string& text : {chain(20000), "(" + chain(600) + ")" + chain(600).substr(1)}) {
    auto deep = parse(text);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().to_string(), "SQL error: Expression nested too deeply");
  }
  std::string dotted = "a";
  for (int k = 0; k < 5000; ++k) dotted += ".b";
  EXPECT_FALSE(parse(dotted).has_value());
}

// A token list without its End token (or an empty one) is read as if it had one.
TEST(Parser, TokenListsWithoutAnEnd) {
  auto none = parse_sql_expr({}, generic_dialect());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "SQL error: Expected: an expression, found: EOF");
  auto toks = tokenize("a + 1", generic_dialect()).value();
  // Removes the End token that tokenize put last.
  toks.pop_back();
  auto e = parse_sql_expr(toks, generic_dialect());
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ((*e)->to_sql(), "a + 1");
  EXPECT_FALSE(parse_statement({}, generic_dialect()).has_value());
}

// Random strings of SQL pieces: every outcome is a value or an error, never a crash, and
// what parses displays and converts.
TEST(Parser, RandomInputNeverCrashes) {
  // Besides whole tokens the list has lone quotes, the byte \xff, which is not valid UTF-8, and an
  // unfinished number such as "1e", to reach the error paths of the tokenizer.
  static const char* pieces[] = {"a", "b", "1", "2.5", "'x'", "\"y\"", "`z`", "(", ")", "[", "]", ",", ".", "+", "-",
                                 "*", "/", "%", "=", "==", "<", ">", "!", "|", "&", "^", "~", ":", "::", "AND", "OR",
                                 "NOT", "IS", "NULL", "IN", "LIKE", "ESCAPE", "BETWEEN", "CASE", "WHEN", "THEN", "ELSE",
                                 "END", "CAST", "AS", "INT", "SELECT", "FROM", "WHERE", "x'0a'", "?", "$1", " ",
                                 "\xc3\xa9", "\xff", "'", "\"", "`", "e", "1e", "count", "max", "DISTINCT", "TRUE",
                                 "@", "#", "\\", "=>", "->", "<=>", "DIV", "XOR", "TIMESTAMP", "UNION", "{", "$"};
  // With a fixed seed mt19937 gives the same sequence on every platform, so a failure can be
  // repeated and the count checked at the end stays stable.
  std::mt19937 rng(20240601);
  int parsed = 0;
  for (int iter = 0; iter < 5000; ++iter) {
    std::string s;
    // Gives 0 to 11 pieces, so the empty string is tried as well.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      s += pieces[rng() % std::size(pieces)];
      // About half the pieces get no space after them and may fuse with the next one, as "1" and
      // "e" do.
      if (rng() % 2) s += " ";
    }
    auto toks = tokenize(s, generic_dialect());
    if (!toks) continue;
    (void)parse_statement(*toks, generic_dialect());
    // The token list is passed without a move because both parsers read it.
    auto tree = parse_sql_expr(*toks, generic_dialect());
    if (!tree) continue;
    (void)(*tree)->to_sql();
    // Conversion may refuse a tree that parsed, so only expressions that reach the logical form
    // are counted.
    auto e = to_logical(**tree);
    if (e) {
      ++parsed;
      (void)(*e)->to_string();
    }
  }
  // Guards against a hollow pass in which nearly every string is refused and the later stages
  // hardly run.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace sql
