#include "platform/sql/parser.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/sql/tokenizer.h"

namespace sql {

namespace {

// Nesting deeper than this is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 200;

constexpr std::string_view kReserved[] = {"AND",  "OR",   "NOT",  "IS",   "NULL", "TRUE",     "FALSE",
                                          "BETWEEN", "LIKE", "ILIKE", "IN", "CASE", "WHEN", "THEN",
                                          "ELSE", "END",  "CAST", "TRY_CAST", "ESCAPE", "AS", "DISTINCT", "FROM"};

std::optional<Operator> symbol_operator(const Token& t) {
  if (t.kind == TokenKind::Symbol) {
    static const std::pair<std::string_view, Operator> ops[] = {
        {"=", Operator::Eq},        {"!=", Operator::NotEq},     {"<>", Operator::NotEq},
        {"<", Operator::Lt},        {"<=", Operator::LtEq},      {">", Operator::Gt},
        {">=", Operator::GtEq},     {"+", Operator::Plus},       {"-", Operator::Minus},
        {"*", Operator::Multiply},  {"/", Operator::Divide},     {"%", Operator::Modulo},
        {"||", Operator::StringConcat}, {">>", Operator::BitwiseShiftRight},
    };
    for (const auto& [s, op] : ops) {
      if (t.text == s) return op;
    }
  }
  if (t.is_keyword("AND")) return Operator::And;
  if (t.is_keyword("OR")) return Operator::Or;
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, const Dialect& d) : toks_(std::move(tokens)), d_(d) {}

  Result<ExprRef> parse_all() {
    auto e = expr(0);
    if (!e) return e;
    if (peek().kind != TokenKind::End) return unexpected("end of expression");
    return e;
  }

 private:
  const Token& peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool eat_keyword(std::string_view kw) {
    if (!peek().is_keyword(kw)) return false;
    next();
    return true;
  }
  bool eat_symbol(std::string_view s) {
    if (!peek().is_symbol(s)) return false;
    next();
    return true;
  }
  std::unexpected<SqlError> unexpected(std::string_view wanted) const {
    return std::unexpected(SqlError::parser(fmt::format("Expected: {}, found: {}", wanted, peek().describe())));
  }
  Result<void> expect_keyword(std::string_view kw) {
    if (eat_keyword(kw)) return {};
    return unexpected(kw);
  }
  Result<void> expect_symbol(std::string_view s) {
    if (eat_symbol(s)) return {};
    return unexpected(s);
  }
  // Every node goes through the dialect before it is used.
  Result<ExprRef> done(ExprRef e) {
    if (auto ok = d_.accept(*e); !ok) return std::unexpected(ok.error());
    return e;
  }

  // The strength of the infix form starting at the next token; 0 when none starts there.
  int infix_precedence() const {
    const Token& t = peek();
    if (auto op = symbol_operator(t)) return d_.precedence(*op);
    if (t.is_keyword("IS") || t.is_keyword("BETWEEN") || t.is_keyword("LIKE") || t.is_keyword("ILIKE") ||
        t.is_keyword("IN"))
      return d_.predicate_precedence();
    if (t.is_keyword("NOT")) {
      const Token& n = peek(1);
      if (n.is_keyword("BETWEEN") || n.is_keyword("LIKE") || n.is_keyword("ILIKE") || n.is_keyword("IN"))
        return d_.predicate_precedence();
    }
    return 0;
  }

  Result<ExprRef> expr(int min_precedence) {
    if (++depth_ > kMaxDepth) return std::unexpected(SqlError::parser("Expression nested too deeply"));
    auto left = prefix();
    while (left) {
      int p = infix_precedence();
      if (p <= min_precedence) break;
      left = infix(*left, p);
    }
    --depth_;
    return left;
  }

  Result<ExprRef> infix(ExprRef left, int p) {
    if (auto op = symbol_operator(peek())) {
      next();
      auto right = expr(p);
      if (!right) return right;
      return done(binary(std::move(left), *op, std::move(*right)));
    }
    if (eat_keyword("IS")) {
      bool negated = eat_keyword("NOT");
      if (eat_keyword("NULL")) return done(unary(negated ? UnaryOp::IsNotNull : UnaryOp::IsNull, left));
      if (eat_keyword("TRUE")) return done(unary(negated ? UnaryOp::IsNotTrue : UnaryOp::IsTrue, left));
      if (eat_keyword("FALSE")) return done(unary(negated ? UnaryOp::IsNotFalse : UnaryOp::IsFalse, left));
      if (eat_keyword("DISTINCT")) {
        if (auto r = expect_keyword("FROM"); !r) return std::unexpected(r.error());
        auto right = expr(p);
        if (!right) return right;
        return done(binary(left, negated ? Operator::IsNotDistinctFrom : Operator::IsDistinctFrom, *right));
      }
      return unexpected("NULL, TRUE, FALSE or DISTINCT FROM after IS");
    }
    bool negated = eat_keyword("NOT");
    if (eat_keyword("BETWEEN")) {
      auto low = expr(p);
      if (!low) return low;
      if (auto r = expect_keyword("AND"); !r) return std::unexpected(r.error());
      auto high = expr(p);
      if (!high) return high;
      return done(between(left, *low, *high, negated));
    }
    if (peek().is_keyword("LIKE") || peek().is_keyword("ILIKE")) {
      bool ci = next().is_keyword("ILIKE");
      auto pattern = expr(p);
      if (!pattern) return pattern;
      std::optional<char> escape;
      if (eat_keyword("ESCAPE")) {
        if (peek().kind != TokenKind::String || peek().text.size() != 1) {
          return unexpected("a one-character string after ESCAPE");
        }
        escape = next().text[0];
      }
      return done(like(left, *pattern, negated, escape, ci));
    }
    if (eat_keyword("IN")) {
      if (auto r = expect_symbol("("); !r) return std::unexpected(r.error());
      if (peek().is_symbol(")")) return unexpected("an expression");
      auto list = expr_list();
      if (!list) return std::unexpected(list.error());
      return done(in_list(left, std::move(*list), negated));
    }
    return unexpected("BETWEEN, LIKE, ILIKE or IN after NOT");
  }

  // Comma-separated expressions up to and including ')'; may be empty.
  Result<std::vector<ExprRef>> expr_list() {
    std::vector<ExprRef> out;
    if (eat_symbol(")")) return out;
    for (;;) {
      auto e = expr(0);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
      if (eat_symbol(")")) return out;
      if (auto r = expect_symbol(","); !r) return std::unexpected(r.error());
    }
  }

  Result<ExprRef> number(const std::string& text, bool negative) {
    std::string s = negative ? "-" + text : text;
    if (s.find_first_of(".eE") == std::string::npos) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return done(lit(ScalarValue::int64(v)));
      uint64_t u = 0;
      auto [uend, uec] = std::from_chars(s.data(), s.data() + s.size(), u);
      if (uec == std::errc() && uend == s.data() + s.size()) return done(lit(ScalarValue::uint64(u)));
    }
    return done(lit(ScalarValue::float64(std::strtod(s.c_str(), nullptr))));
  }

  Result<ExprRef> prefix() {
    const Token& t = peek();
    if (t.is_keyword("NOT")) {
      next();
      auto e = expr(d_.not_precedence());
      if (!e) return e;
      return done(not_(*e));
    }
    if (t.is_symbol("-")) {
      next();
      // A negative number is one literal, so that -9223372036854775808 stays an Int64.
      if (peek().kind == TokenKind::Number) return number(next().text, true);
      auto e = expr(50);
      if (!e) return e;
      return done(unary(UnaryOp::Negative, *e));
    }
    if (t.is_symbol("+")) {
      next();
      return expr(50);
    }
    if (t.is_symbol("(")) {
      next();
      auto e = expr(0);
      if (!e) return e;
      if (auto r = expect_symbol(")"); !r) return std::unexpected(r.error());
      return e;
    }
    if (t.kind == TokenKind::Number) return number(next().text, false);
    if (t.kind == TokenKind::String) return done(lit(ScalarValue::utf8(next().text)));
    if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) return done(lit(ScalarValue::boolean(next().is_keyword("TRUE"))));
    if (t.is_keyword("NULL")) {
      next();
      return done(lit(ScalarValue()));
    }
    if (t.is_keyword("CAST") || t.is_keyword("TRY_CAST")) return cast_expr();
    if (t.is_keyword("CASE")) return case_expr();
    if (t.kind == TokenKind::Word) {
      for (auto kw : kReserved) {
        if (t.is_keyword(kw)) return unexpected("an expression");
      }
    }
    if (t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent) return identifier();
    return unexpected("an expression");
  }

  Result<ExprRef> cast_expr() {
    bool is_try = next().is_keyword("TRY_CAST");
    if (auto r = expect_symbol("("); !r) return std::unexpected(r.error());
    auto e = expr(0);
    if (!e) return e;
    if (auto r = expect_keyword("AS"); !r) return std::unexpected(r.error());
    std::string name;
    while (peek().kind == TokenKind::Word) name += (name.empty() ? "" : " ") + upper(next().text);
    auto type = d_.type_named(name);
    if (!type) {
      return std::unexpected(SqlError::parser(fmt::format("Unsupported data type: {}", name.empty() ? peek().describe() : name)));
    }
    if (auto r = expect_symbol(")"); !r) return std::unexpected(r.error());
    return done(is_try ? try_cast(*e, type) : cast(*e, type));
  }

  Result<ExprRef> case_expr() {
    next();
    ExprRef operand;
    if (!peek().is_keyword("WHEN")) {
      auto o = expr(0);
      if (!o) return o;
      operand = *o;
    }
    std::vector<std::pair<ExprRef, ExprRef>> arms;
    while (eat_keyword("WHEN")) {
      auto w = expr(0);
      if (!w) return w;
      if (auto r = expect_keyword("THEN"); !r) return std::unexpected(r.error());
      auto t = expr(0);
      if (!t) return t;
      arms.emplace_back(*w, *t);
    }
    if (arms.empty()) return unexpected("WHEN");
    ExprRef else_expr;
    if (eat_keyword("ELSE")) {
      auto e = expr(0);
      if (!e) return e;
      else_expr = *e;
    }
    if (auto r = expect_keyword("END"); !r) return std::unexpected(r.error());
    return done(case_(operand, std::move(arms), else_expr));
  }

  Result<ExprRef> identifier() {
    const Token& first = next();
    std::string name = d_.normalize_identifier(first.text, first.kind == TokenKind::QuotedIdent);
    if (first.kind == TokenKind::Word && peek().is_symbol("(")) return function(first.text);
    if (!eat_symbol(".")) return done(col(std::move(name)));
    const Token& second = next();
    if (second.kind != TokenKind::Word && second.kind != TokenKind::QuotedIdent) {
      --pos_;
      return unexpected("an identifier after '.'");
    }
    if (peek().is_symbol(".")) {
      return std::unexpected(SqlError::not_implemented("compound identifiers with more than two parts"));
    }
    return done(qualified_col(std::move(name), d_.normalize_identifier(second.text, second.kind == TokenKind::QuotedIdent)));
  }

  Result<ExprRef> function(const std::string& word) {
    std::string name = lower(word);
    next();  // (
    if (name == "count" || name == "max") {
      bool distinct = eat_keyword("DISTINCT");
      if (name == "count" && !distinct && peek().is_symbol("*") && peek(1).is_symbol(")")) {
        next();
        next();
        return done(count({}));
      }
      auto args = expr_list();
      if (!args) return std::unexpected(args.error());
      if (args->size() != 1) return std::unexpected(SqlError::plan(name + " takes exactly one argument"));
      if (name == "max") return done(max((*args)[0]));
      return done(count(std::move(*args), distinct));
    }
    auto args = expr_list();
    if (!args) return std::unexpected(args.error());
    return done(call(std::move(name), std::move(*args)));
  }

  std::vector<Token> toks_;
  const Dialect& d_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<ExprRef> parse_expr(std::string_view sql, const Dialect& dialect) {
  auto toks = tokenize(sql, dialect);
  if (!toks) return std::unexpected(toks.error());
  return Parser(std::move(*toks), dialect).parse_all();
}

}  // namespace sql
