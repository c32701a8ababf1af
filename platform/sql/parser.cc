/*
 * Turns a token list into a syntax tree and a syntax tree into a logical expression. Parser walks
 * the tokens once with a precedence-climbing loop, where expr reads a prefix form and then lets
 * infix extend it for as long as the next operator binds tightly enough; the dialect supplies many
 * of the binding strengths. Converter then visits the finished tree, converts children before
 * their parent, and submits each result to the dialect for acceptance. The two halves share only
 * the tree and the operator tables, so a form can be parsed and still be refused in conversion.
 * Errors travel back as Result values, and the first one ends the work.
 */
#include "platform/sql/parser.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/utf8/ascii.h"

namespace sql {

namespace {

using namespace sql::ast;

// A left-deep chain (a AND b AND c ...) does not nest the parser's calls, but the tree it
// builds is as deep as the chain is long, and everything that walks the tree recurses;
// a tree this deep is refused rather than handed on.
constexpr int kMaxTreeDepth = 1000;

// Binding strength of the postfix forms (::, [k], .f): tighter than every operator.
constexpr int kPostfixPrecedence = 60;

// Words that cannot be a bare name. They also end an optional alias: in "FROM t WHERE x" the word
// WHERE would otherwise be read as the alias of t. A word added here can then be used as a name
// only in quotes.
constexpr std::string_view kReserved[] = {
    "AND",    "OR",     "NOT",   "IS",    "NULL",  "TRUE",      "FALSE",   "BETWEEN", "LIKE",   "ILIKE",
    "IN",     "CASE",   "WHEN",  "THEN",  "ELSE",  "END",       "CAST",    "TRY_CAST", "SAFE_CAST", "ESCAPE",
    "AS",     "DISTINCT", "FROM", "SELECT", "WHERE", "GROUP",   "ORDER",   "LIMIT",   "HAVING", "UNION",
    "EXCEPT", "INTERSECT", "XOR", "DIV",   "RLIKE", "REGEXP",   "SIMILAR", "ALL",     "OFFSET"};

// Type names that may introduce a typed string such as DATE '2024-01-01'.
constexpr std::string_view kTypeWords[] = {"DATE",    "TIME",   "TIMESTAMP", "DATETIME", "DECIMAL", "NUMERIC",
                                           "INT",     "INTEGER", "BIGINT",   "SMALLINT", "TINYINT", "FLOAT",
                                           "DOUBLE",  "REAL",   "STRING",    "VARCHAR",  "TEXT",    "CHAR",
                                           "BOOLEAN", "BOOL",   "BINARY"};

bool is_reserved(const Token& t) {
  for (auto kw : kReserved) {
    if (t.is_keyword(kw)) return true;
  }
  return false;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Finds the binary operator a token stands for, or nothing. IS, LIKE, BETWEEN, IN and their
// relatives are left out on purpose, because they take more than a plain right operand; infix
// reads them itself.
std::optional<BinaryOperator> symbol_operator(const Token& t) {
  if (t.kind == TokenKind::Symbol) {
    static const std::pair<std::string_view, BinaryOperator> ops[] = {
        {"=", BinaryOperator::Eq},          {"==", BinaryOperator::Eq},        {"!=", BinaryOperator::NotEq},
        {"<>", BinaryOperator::NotEq},      {"<", BinaryOperator::Lt},         {"<=", BinaryOperator::LtEq},
        {">", BinaryOperator::Gt},          {">=", BinaryOperator::GtEq},      {"<=>", BinaryOperator::Spaceship},
        {"+", BinaryOperator::Plus},        {"-", BinaryOperator::Minus},      {"*", BinaryOperator::Multiply},
        {"/", BinaryOperator::Divide},      {"%", BinaryOperator::Modulo},     {"||", BinaryOperator::StringConcat},
        {"|", BinaryOperator::BitwiseOr},   {"&", BinaryOperator::BitwiseAnd}, {"^", BinaryOperator::BitwiseXor},
        {"<<", BinaryOperator::ShiftLeft},  {">>", BinaryOperator::ShiftRight}, {"~", BinaryOperator::RegexMatch},
        {"~*", BinaryOperator::RegexIMatch}, {"!~", BinaryOperator::RegexNotMatch},
        {"!~*", BinaryOperator::RegexNotIMatch}, {"->", BinaryOperator::Arrow}, {"->>", BinaryOperator::LongArrow},
    };
    for (const auto& [s, op] : ops) {
      if (t.text == s) return op;
    }
  }
  if (t.is_keyword("AND")) return BinaryOperator::And;
  if (t.is_keyword("OR")) return BinaryOperator::Or;
  if (t.is_keyword("XOR")) return BinaryOperator::Xor;
  if (t.is_keyword("DIV")) return BinaryOperator::IntegerDivide;
  return std::nullopt;
}

// The logical operator an AST operator stands for, where there is one.
std::optional<Operator> logical_operator(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return Operator::Plus;
    case BinaryOperator::Minus: return Operator::Minus;
    case BinaryOperator::Multiply: return Operator::Multiply;
    case BinaryOperator::Divide: return Operator::Divide;
    case BinaryOperator::Modulo: return Operator::Modulo;
    case BinaryOperator::StringConcat: return Operator::StringConcat;
    case BinaryOperator::Gt: return Operator::Gt;
    case BinaryOperator::Lt: return Operator::Lt;
    case BinaryOperator::GtEq: return Operator::GtEq;
    case BinaryOperator::LtEq: return Operator::LtEq;
    case BinaryOperator::Eq: return Operator::Eq;
    case BinaryOperator::NotEq: return Operator::NotEq;
    case BinaryOperator::And: return Operator::And;
    case BinaryOperator::Or: return Operator::Or;
    case BinaryOperator::ShiftRight: return Operator::BitwiseShiftRight;
    // These operators have a syntax but no logical counterpart here. They parse with the strengths
    // in binary_precedence, and Converter then refuses them by name.
    default: return std::nullopt;
  }
}

// The dialect ranks the operators that have a logical form; the rest have the fixed strengths
// below. A higher number binds tighter: "a | b & c" is a | (b & c), since 21 is below 23. The
// fixed numbers share one scale with the dialect's values, so a change on either side can regroup
// expressions.
int binary_precedence(BinaryOperator op, const Dialect& d) {
  if (auto l = logical_operator(op)) return d.precedence(*l);
  switch (op) {
    case BinaryOperator::Xor: return 24;
    case BinaryOperator::Spaceship:
    case BinaryOperator::RegexMatch:
    case BinaryOperator::RegexIMatch:
    case BinaryOperator::RegexNotMatch:
    case BinaryOperator::RegexNotIMatch:
    case BinaryOperator::Arrow:
    case BinaryOperator::LongArrow: return 20;
    case BinaryOperator::BitwiseOr: return 21;
    case BinaryOperator::BitwiseAnd: return 23;
    case BinaryOperator::BitwiseXor: return 24;
    case BinaryOperator::ShiftLeft: return 25;
    case BinaryOperator::IntegerDivide: return 40;
    default: return 0;
  }
}

bool is_string_token(const Token& t) {
  return t.kind == TokenKind::String || t.kind == TokenKind::DoubleString || t.kind == TokenKind::HexString ||
         t.kind == TokenKind::NationalString;
}

// Callers pass only number, text-like and placeholder tokens, so the default branch stands for the
// placeholder.
Value value_of(const Token& t) {
  switch (t.kind) {
    case TokenKind::Number: return {ValueKind::Number, t.text};
    case TokenKind::String: return {ValueKind::SingleQuoted, t.text};
    case TokenKind::DoubleString: return {ValueKind::DoubleQuoted, t.text};
    case TokenKind::HexString: return {ValueKind::HexString, t.text};
    case TokenKind::NationalString: return {ValueKind::NationalString, t.text};
    default: return {ValueKind::Placeholder, t.text};
  }
}

// A cursor over the token list with one method per grammar rule. A rule looks with peek, consumes
// with next or one of the eat_ helpers, and leaves the cursor on the first token it does not own.
// The list does not change after construction, so references to tokens stay valid while the cursor
// moves.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Dialect& d, const ParserOptions& o)
      : toks_(std::move(tokens)), d_(d), opts_(o) {
    // The token walk stops at the End token; a list that lacks one gets one.
    if (toks_.empty() || toks_.back().kind != TokenKind::End) {
      size_t at = toks_.empty() ? 0 : toks_.back().offset + toks_.back().text.size();
      toks_.push_back({TokenKind::End, "", at});
    }
  }

  // Refuses leftover tokens, so "a = 1 b" is an error and not just its first part.
  Result<ExprPtr> whole_expr() {
    auto e = expr(0);
    if (!e) return e;
    if (peek().kind != TokenKind::End) return unexpected("end of expression");
    return e;
  }

  // A whole statement: the query, its ORDER BY / LIMIT / OFFSET clauses, one optional
  // ";", and then nothing. Text after the statement is refused rather than dropped: a
  // filter such as "a = 1 b = 2" must not quietly act as "a = 1".
  Result<Statement> statement() {
    auto q = VIMRA_TRY(query());
    VIMRA_TRY(query_tail());
    eat_symbol(";");
    if (peek().kind != TokenKind::End) return unexpected("end of statement");
    return Statement{std::move(q)};
  }

 private:
  // Looking past the end gives the End token, so callers can look ahead without checking bounds.
  const Token& peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = peek();
    // The cursor does not move past End, so repeated calls there keep returning the End token.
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
  // Describes the token under the cursor, so it has to be called before the offending token is
  // consumed.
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
  Result<Ident> ident() {
    const Token& t = peek();
    if (t.kind == TokenKind::QuotedIdent || (t.kind == TokenKind::Word && !is_reserved(t))) {
      next();
      // Quote 0 marks a bare name. Converter passes the difference on to the dialect, which
      // normalizes quoted and bare names separately.
      return Ident{t.text, t.kind == TokenKind::QuotedIdent ? t.quote : '\0'};
    }
    return unexpected("an identifier");
  }

  // ---- statements ----

  Result<Query> query() {
    // A parenthesized query can itself be the left side of a set operation, so set_operation runs
    // after the closing parenthesis as well.
    if (eat_symbol("(")) {
      auto inner = query();
      if (!inner) return inner;
      VIMRA_TRY(expect_symbol(")"));
      return set_operation(std::move(*inner));
    }
    if (!peek().is_keyword("SELECT")) return unexpected("an SQL statement");
    auto s = VIMRA_TRY(select());
    return set_operation(Query{std::move(s), {}});
  }

  // Reads "left UNION right" and the like. The right side goes through query, which reads any
  // further set operations, so a whole chain is consumed here. The result keeps only the first
  // operator's name and neither side.
  Result<Query> set_operation(Query left) {
    for (auto op : {"UNION", "EXCEPT", "INTERSECT"}) {
      if (!eat_keyword(op)) continue;
      if (!eat_keyword("ALL")) eat_keyword("DISTINCT");
      auto right = query();
      if (!right) return right;
      return Query{std::nullopt, op};
    }
    return left;
  }

  Result<Select> select() {
    // The caller has already seen SELECT, so it is skipped without a test.
    next();  // SELECT
    if (!eat_keyword("ALL")) eat_keyword("DISTINCT");
    Select s;
    do {
      auto item = VIMRA_TRY(select_item());
      s.projection.push_back(std::move(item));
    } while (eat_symbol(","));
    if (eat_keyword("FROM")) {
      do {
        std::vector<Ident> name;
        do {
          auto part = VIMRA_TRY(ident());
          name.push_back(std::move(part));
        } while (eat_symbol("."));
        s.from.push_back(std::move(name));
        // A table alias is consumed but not stored. The bare form needs a word that is not
        // reserved, so the next clause is not mistaken for it.
        if (eat_keyword("AS") || (peek().kind == TokenKind::Word && !is_reserved(peek()))) {
          VIMRA_TRY(ident());
        }
      } while (eat_symbol(","));
    }
    if (eat_keyword("WHERE")) {
      s.selection = VIMRA_TRY(expr(0));
    }
    // GROUP BY and HAVING are read so that the statement's end can be found; nothing of
    // the syntax tree keeps them.
    if (peek().is_keyword("GROUP")) {
      next();
      VIMRA_TRY(expect_keyword("BY"));
      VIMRA_TRY(group_by_list());
    }
    if (eat_keyword("HAVING")) {
      VIMRA_TRY(expr(0));
    }
    return s;
  }

  // ORDER BY, LIMIT and OFFSET of a query, read and dropped like GROUP BY.
  Result<void> query_tail() {
    if (peek().is_keyword("ORDER")) {
      next();
      if (auto r = expect_keyword("BY"); !r) return r;
      do {
        VIMRA_TRY(expr(0));
        if (!eat_keyword("ASC")) eat_keyword("DESC");
        // FIRST or LAST must follow NULLS; LAST is demanded only when FIRST is not there.
        if (eat_keyword("NULLS") && !eat_keyword("FIRST")) {
          if (auto r = expect_keyword("LAST"); !r) return r;
        }
      } while (eat_symbol(","));
    }
    // "LIMIT ALL" is complete as it stands; any other LIMIT needs an expression.
    if (eat_keyword("LIMIT") && !eat_keyword("ALL")) {
      VIMRA_TRY(expr(0));
    }
    if (eat_keyword("OFFSET")) {
      VIMRA_TRY(expr(0));
      if (!eat_keyword("ROWS")) eat_keyword("ROW");
    }
    return {};
  }

  Result<void> group_by_list() {
    do {
      VIMRA_TRY(expr(0));
    } while (eat_symbol(","));
    return {};
  }

  Result<SelectItem> select_item() {
    if (eat_symbol("*")) return SelectItem{SelectItem::Kind::Wildcard, nullptr, {}};
    // name.* (any number of dotted parts before the star)
    size_t k = 0;
    // Only looks ahead until the star is certain. For "a.b.*" k goes 0, 2, 4, the star is found at
    // 4 and the cursor moves by 5. For "a.b" the loop ends without moving the cursor, and expr
    // reads the same tokens from the start.
    while ((peek(k).kind == TokenKind::Word || peek(k).kind == TokenKind::QuotedIdent) && peek(k + 1).is_symbol(".")) {
      k += 2;
      if (peek(k).is_symbol("*")) {
        pos_ += k + 1;
        return SelectItem{SelectItem::Kind::QualifiedWildcard, nullptr, {}};
      }
    }
    auto e = VIMRA_TRY(expr(0));
    // An alias may follow without AS. Reserved words are excluded, so FROM after the last item
    // ends the list instead of naming the item.
    if (eat_keyword("AS") || (peek().kind == TokenKind::Word && !is_reserved(peek())) ||
        peek().kind == TokenKind::QuotedIdent) {
      auto a = VIMRA_TRY(ident());
      return SelectItem{SelectItem::Kind::Aliased, std::move(e), std::move(a)};
    }
    return SelectItem{SelectItem::Kind::Expr, std::move(e), {}};
  }

  // ---- expressions ----

  // The strength of the infix form starting at the next token; 0 when none starts there.
  int infix_precedence() const {
    const Token& t = peek();
    if (auto op = symbol_operator(t)) return binary_precedence(*op, d_);
    if (t.is_symbol("::") || t.is_symbol("[") || t.is_symbol(".")) return kPostfixPrecedence;
    // Inside a subscript's lower bound the ":" has no strength, so the expression ends there and
    // access can read it as the slice separator.
    if (t.is_symbol(":") && json_colon_) return kPostfixPrecedence;
    if (t.is_keyword("IS")) return d_.is_precedence();
    if (t.is_keyword("LIKE") || t.is_keyword("ILIKE")) return d_.like_precedence();
    if (t.is_keyword("BETWEEN") || t.is_keyword("IN") || t.is_keyword("RLIKE") || t.is_keyword("REGEXP") ||
        t.is_keyword("SIMILAR"))
      return d_.predicate_precedence();
    // NOT is infix only as the start of NOT LIKE, NOT IN and the like, so the word after it
    // decides the strength. Before any other word the result is 0 and the expression ends in front
    // of NOT.
    if (t.is_keyword("NOT")) {
      const Token& n = peek(1);
      if (n.is_keyword("LIKE") || n.is_keyword("ILIKE")) return d_.like_precedence();
      if (n.is_keyword("BETWEEN") || n.is_keyword("IN") || n.is_keyword("RLIKE") || n.is_keyword("REGEXP") ||
          n.is_keyword("SIMILAR"))
        return d_.predicate_precedence();
    }
    return 0;
  }

  // Reads an expression made of operators stronger than `min_precedence`; 0 takes everything. Two
  // limits apply: `depth_` bounds how deep these calls nest, and the node depth bounds the tree
  // the loop builds. "a AND b AND c" adds a tree level per operator while the calls stay shallow,
  // so the first limit alone would not catch it.
  Result<ExprPtr> expr(int min_precedence) {
    if (++depth_ > opts_.recursion_limit) return std::unexpected(SqlError::parser("Expression nested too deeply"));
    auto left = prefix();
    if (left && (*left)->depth > kMaxTreeDepth) left = std::unexpected(SqlError::parser("Expression nested too deeply"));
    while (left) {
      int p = infix_precedence();
      // Stopping at equal strength makes operators group to the left. In "a - b - c" the right
      // side of the first minus is read with that minus's strength and stops at the second, which
      // this loop then applies to (a - b).
      if (p <= min_precedence) break;
      left = infix(*left, p);
      if (left && (*left)->depth > kMaxTreeDepth) {
        left = std::unexpected(SqlError::parser("Expression nested too deeply"));
      }
    }
    --depth_;
    return left;
  }

  // Extends `left` by the one form that starts at the cursor. `p` is the strength infix_precedence
  // gave for it, and reading right operands with `p` leaves operators of the same or lower
  // strength to the caller's loop.
  Result<ExprPtr> infix(ExprPtr left, int p) {
    if (auto op = symbol_operator(peek())) {
      next();
      auto right = expr(p);
      if (!right) return right;
      return make(BinaryOp{std::move(left), *op, std::move(*right)});
    }
    if (eat_symbol("::")) {
      auto t = VIMRA_TRY(data_type());
      return make(ast::Cast{CastKind::DoubleColon, std::move(left), std::move(t)});
    }
    // Neither "." nor "[" is consumed here, because access loops over the whole chain and has to
    // see the first step too.
    if (peek().is_symbol("[") || peek().is_symbol(".")) return access(std::move(left));
    if (peek().is_symbol(":")) return json_access(std::move(left));
    if (eat_keyword("IS")) {
      bool negated = eat_keyword("NOT");
      if (eat_keyword("NULL")) return make(IsCheck{negated ? IsKind::NotNull : IsKind::Null, left});
      if (eat_keyword("TRUE")) return make(IsCheck{negated ? IsKind::NotTrue : IsKind::True, left});
      if (eat_keyword("FALSE")) return make(IsCheck{negated ? IsKind::NotFalse : IsKind::False, left});
      if (eat_keyword("UNKNOWN")) return make(IsCheck{negated ? IsKind::NotUnknown : IsKind::Unknown, left});
      if (eat_keyword("DISTINCT")) {
        VIMRA_TRY(expect_keyword("FROM"));
        auto right = expr(p);
        if (!right) return right;
        return make(IsDistinctFrom{left, *right, negated});
      }
      return unexpected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
    }
    bool negated = eat_keyword("NOT");
    // The AND between the bounds is also an operator, so the low bound must stop in front of it.
    // That holds as long as the dialect ranks AND no higher than the predicates. In "x BETWEEN 1
    // AND 5 AND y" the bounds are 1 and 5, and the second AND is left to the outer loop.
    if (eat_keyword("BETWEEN")) {
      auto low = expr(p);
      if (!low) return low;
      VIMRA_TRY(expect_keyword("AND"));
      auto high = expr(p);
      if (!high) return high;
      return make(ast::Between{left, negated, *low, *high});
    }
    if (peek().is_keyword("LIKE") || peek().is_keyword("ILIKE")) {
      // next returns the token it consumes, so one step both skips the word and tells LIKE from
      // ILIKE.
      bool ci = next().is_keyword("ILIKE");
      auto pattern = expr(p);
      if (!pattern) return pattern;
      std::optional<std::string> escape;
      if (eat_keyword("ESCAPE")) {
        // Only the token kind is checked here; Converter checks that the text is a single byte.
        if (peek().kind != TokenKind::String) return unexpected("a string after ESCAPE");
        escape = next().text;
      }
      return make(ast::Like{negated, ci, left, *pattern, std::move(escape)});
    }
    if (peek().is_keyword("RLIKE") || peek().is_keyword("REGEXP") || peek().is_keyword("SIMILAR")) {
      // The keyword is stored in upper case however it was written, and SIMILAR is completed to
      // "SIMILAR TO".
      std::string kw = upper(next().text);
      if (kw == "SIMILAR") {
        VIMRA_TRY(expect_keyword("TO"));
        kw = "SIMILAR TO";
      }
      auto pattern = expr(p);
      if (!pattern) return pattern;
      return make(PatternMatch{kw, negated, left, *pattern});
    }
    if (eat_keyword("IN")) {
      VIMRA_TRY(expect_symbol("("));
      if (peek().is_keyword("SELECT")) return std::unexpected(SqlError::parser("Subqueries are not supported"));
      // expr_list accepts an empty list, so "IN ()" has to be refused before it is called.
      if (peek().is_symbol(")")) return unexpected("an expression");
      auto list = VIMRA_TRY(expr_list(")"));
      return make(ast::InList{left, std::move(list), negated});
    }
    return unexpected("BETWEEN, LIKE, ILIKE or IN after NOT");
  }

  // e[k], e[a:b] and e.f chained after `root`. The whole chain is read here, in one node,
  // so that a long chain costs time in proportion to its length.
  Result<ExprPtr> access(ExprPtr root) {
    FieldAccess fa;
    if (auto* prev = root->as<FieldAccess>()) {
      fa = *prev;
    } else {
      fa.root = std::move(root);
    }
    int depth = fa.root->depth;
    while (peek().is_symbol(".") || peek().is_symbol("[")) {
      // The steps lie flat in one node, but each still counts as a level. With a root of depth 1,
      // step 999 reaches 1000 and is accepted, and step 1000 is refused.
      if (++depth > kMaxTreeDepth) return std::unexpected(SqlError::parser("Expression nested too deeply"));
      if (eat_symbol(".")) {
        auto id = ident();
        if (!id) return unexpected("an identifier after '.'");
        fa.accesses.push_back({Access::Kind::Dot, make(Identifier{std::move(*id)}), nullptr});
        continue;
      }
      next();  // [
      ExprPtr lo;
      // A missing bound stays null: e[:b] has no lower one, e[a:] no upper one, and e[:] neither.
      // e[] is refused, because the bound is then read as an expression and "]" cannot start one.
      if (!peek().is_symbol(":")) {
        auto e = bound_without_json_colon();
        if (!e) return e;
        lo = std::move(*e);
      }
      if (eat_symbol(":")) {
        ExprPtr hi;
        if (!peek().is_symbol("]")) {
          auto e = expr(0);
          if (!e) return e;
          hi = std::move(*e);
        }
        VIMRA_TRY(expect_symbol("]"));
        fa.accesses.push_back({Access::Kind::Slice, std::move(lo), std::move(hi)});
        continue;
      }
      VIMRA_TRY(expect_symbol("]"));
      fa.accesses.push_back({Access::Kind::Subscript, std::move(lo), nullptr});
    }
    return make(std::move(fa));
  }

  // A subscript's lower bound: its ":" starts the upper bound, not a JSON path.
  Result<ExprPtr> bound_without_json_colon() {
    // The old value is saved, not assumed to be true. In e[f[a]:b] the inner subscript must
    // restore false; with true, ":b" after f[a] would be taken as a JSON path and the slice would
    // be lost.
    bool saved = json_colon_;
    json_colon_ = false;
    auto e = expr(0);
    json_colon_ = saved;
    return e;
  }

  // e:k followed by .k and [x] steps, read as one node; the whole path belongs to the
  // JSON access, so e:a.b is not a field access of e:a.
  Result<ExprPtr> json_access(ExprPtr value) {
    JsonAccess ja{std::move(value), {}};
    int depth = ja.value->depth;
    // Reads one path key. Unlike ident it accepts reserved words, so e:select is a valid path, and
    // it accepts a double-quoted text, which is recorded with the quote character '"'.
    auto key = [&]() -> Result<Ident> {
      const Token& t = peek();
      if (t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent || t.kind == TokenKind::DoubleString) {
        next();
        return Ident{t.text, t.kind == TokenKind::Word ? '\0' : (t.kind == TokenKind::QuotedIdent ? t.quote : '"')};
      }
      return unexpected("a JSON path key");
    };
    next();  // :
    auto first = VIMRA_TRY(key());
    ja.path.push_back({JsonPathStep::Kind::Key, std::move(first), nullptr});
    while (peek().is_symbol(".") || peek().is_symbol("[")) {
      if (++depth > kMaxTreeDepth) return std::unexpected(SqlError::parser("Expression nested too deeply"));
      if (eat_symbol(".")) {
        auto k = VIMRA_TRY(key());
        ja.path.push_back({JsonPathStep::Kind::Key, std::move(k), nullptr});
        continue;
      }
      next();  // [
      // A ":" inside the bracket does not start a nested JSON path, as in a subscript's lower
      // bound. There is no slice form here, so "]" must follow the expression.
      auto e = VIMRA_TRY(bound_without_json_colon());
      VIMRA_TRY(expect_symbol("]"));
      ja.path.push_back({JsonPathStep::Kind::Bracket, {}, std::move(e)});
    }
    return make(std::move(ja));
  }

  // Comma-separated expressions up to and including `close`; may be empty.
  Result<std::vector<ExprPtr>> expr_list(std::string_view close) {
    std::vector<ExprPtr> out;
    if (eat_symbol(close)) return out;
    for (;;) {
      auto e = VIMRA_TRY(expr(0));
      out.push_back(std::move(e));
      // The closing symbol is accepted only after an element, so a trailing comma as in "1, 2,)"
      // fails when the next expression is read.
      if (eat_symbol(close)) return out;
      VIMRA_TRY(expect_symbol(","));
    }
  }

  // Reads what an expression can start with: a prefix operator, a bracketed form, a literal, CAST,
  // CASE, a typed text or a name. The order counts: literal words and CASE are reserved, so they
  // must be tried before the reserved-word check, and a typed text before a plain name.
  Result<ExprPtr> prefix() {
    const Token& t = peek();
    if (t.is_keyword("NOT")) {
      next();
      // The operand is read with the dialect's strength for NOT, so whatever binds tighter falls
      // under the negation.
      auto e = expr(d_.not_precedence());
      if (!e) return e;
      return make(ast::UnaryOp{UnaryOperator::Not, *e});
    }
    if (t.is_symbol("-") || t.is_symbol("+") || t.is_symbol("~")) {
      UnaryOperator op = t.is_symbol("-") ? UnaryOperator::Minus
                         : t.is_symbol("+") ? UnaryOperator::Plus
                                            : UnaryOperator::BitwiseNot;
      next();
      // At 50 the operand takes in the postfix forms, which have strength 60, but not DIV, which
      // has 40. So "-a::INT" negates the cast value, and "-a DIV b" divides the negated a.
      auto e = expr(50);
      if (!e) return e;
      return make(ast::UnaryOp{op, *e});
    }
    if (t.is_symbol("(")) {
      next();
      if (peek().is_keyword("SELECT")) return std::unexpected(SqlError::parser("Subqueries are not supported"));
      auto e = expr(0);
      if (!e) return e;
      // A comma after the first element makes a tuple. The rest may be empty, so "(a,)" is a tuple
      // of one element, while "(a)" is a Nested expression.
      if (peek().is_symbol(",")) {
        next();
        auto rest = VIMRA_TRY(expr_list(")"));
        std::vector<ExprPtr> elems{*e};
        elems.insert(elems.end(), rest.begin(), rest.end());
        return make(Tuple{std::move(elems)});
      }
      VIMRA_TRY(expect_symbol(")"));
      return make(Nested{*e});
    }
    if (t.is_symbol("[")) {
      next();
      auto elems = VIMRA_TRY(expr_list("]"));
      return make(Array{std::move(elems)});
    }
    if (t.kind == TokenKind::Number || is_string_token(t) || t.kind == TokenKind::Placeholder) {
      return make(ast::Literal{value_of(next())});
    }
    if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
      Value v{ValueKind::Boolean, "", next().is_keyword("TRUE")};
      return make(ast::Literal{std::move(v)});
    }
    if (t.is_keyword("NULL")) {
      next();
      return make(ast::Literal{Value{ValueKind::Null, ""}});
    }
    if (t.is_keyword("CAST") || t.is_keyword("TRY_CAST") || t.is_keyword("SAFE_CAST")) return cast_expr();
    if (t.is_keyword("CASE")) return case_expr();
    if (t.kind == TokenKind::Word) {
      if (is_reserved(t)) return unexpected("an expression");
      // Gives nothing, with the cursor back where it was, when no text follows the type name; the
      // word is then read as a plain name, so a column called date still works.
      if (auto ts = typed_string()) return std::move(*ts);
    }
    if (t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent) return identifier();
    return unexpected("an expression");
  }

  // DATE '2024-01-01', TIMESTAMP(3) '...': a type name followed by a quoted text. Nothing
  // (and no tokens used) when the next tokens are not one.
  std::optional<Result<ExprPtr>> typed_string() {
    bool type_word = false;
    for (auto w : kTypeWords) type_word = type_word || peek().is_keyword(w);
    if (!type_word) return std::nullopt;
    // data_type may fail, or succeed with no text after it, and in both cases the cursor goes
    // back. "DATE(x)" fails at x, which is not a number, and "CHAR(65)" is a type without a text;
    // both are then read as function calls. The error from data_type is dropped on purpose.
    size_t saved = pos_;
    auto t = data_type();
    if (t && is_string_token(peek())) return make(TypedString{std::move(*t), value_of(next())});
    pos_ = saved;
    return std::nullopt;
  }

  Result<DataType> data_type() {
    DataType t;
    if (peek().kind != TokenKind::Word) return unexpected("a data type name");
    t.name = upper(next().text);
    // Only these words continue a type name (DOUBLE PRECISION, INT UNSIGNED), so that a
    // cast such as x::INT AND y ends at INT.
    auto continues = [&] {
      return peek().is_keyword("UNSIGNED") || peek().is_keyword("PRECISION") || peek().is_keyword("VARYING");
    };
    while (continues()) t.name += " " + upper(next().text);
    if (eat_symbol("(")) {
      t.has_args = true;
      // Empty parentheses are accepted and still set has_args, so the type differs from one
      // written without them.
      if (!peek().is_symbol(")")) {
        for (;;) {
          if (peek().kind != TokenKind::Number) return unexpected("a number");
          uint64_t v = 0;
          const std::string& s = next().text;
          auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          // The whole token must be an integer that fits in 64 bits. "3.5" leaves characters over
          // and a longer number overflows; both are refused.
          if (ec != std::errc() || end != s.data() + s.size()) {
            return std::unexpected(SqlError::parser(fmt::format("Invalid type argument {}", s)));
          }
          t.args.push_back(v);
          if (!eat_symbol(",")) break;
        }
      }
      VIMRA_TRY(expect_symbol(")"));
      while (continues()) t.name += " " + upper(next().text);
    }
    if (peek().is_keyword("WITH") || peek().is_keyword("WITHOUT")) {
      next();
      VIMRA_TRY(expect_keyword("TIME"));
      VIMRA_TRY(expect_keyword("ZONE"));
      t.time_zone = true;
    }
    return t;
  }

  Result<ExprPtr> cast_expr() {
    // The three spellings share one grammar and differ only in the recorded kind, so the keyword
    // is kept by reference until the kind is known.
    const Token& kw = next();
    CastKind kind = kw.is_keyword("TRY_CAST") ? CastKind::TryCast
                    : kw.is_keyword("SAFE_CAST") ? CastKind::SafeCast
                                                 : CastKind::Cast;
    VIMRA_TRY(expect_symbol("("));
    auto e = expr(0);
    if (!e) return e;
    VIMRA_TRY(expect_keyword("AS"));
    auto t = VIMRA_TRY(data_type());
    if (eat_keyword("FORMAT")) {
      auto f = expr(0);
      if (!f) return f;
    }
    VIMRA_TRY(expect_symbol(")"));
    return make(ast::Cast{kind, *e, std::move(t)});
  }

  Result<ExprPtr> case_expr() {
    next();
    ExprPtr operand;
    // Without an operand this is the searched form, CASE WHEN condition THEN value; `operand`
    // stays null, which is how Converter recognizes it. `else_expr` is null in the same way when
    // there is no ELSE.
    if (!peek().is_keyword("WHEN")) {
      auto o = expr(0);
      if (!o) return o;
      operand = *o;
    }
    std::vector<std::pair<ExprPtr, ExprPtr>> arms;
    while (eat_keyword("WHEN")) {
      auto w = expr(0);
      if (!w) return w;
      VIMRA_TRY(expect_keyword("THEN"));
      auto t = expr(0);
      if (!t) return t;
      arms.emplace_back(*w, *t);
    }
    // At least one WHEN is required, so "CASE x END" is refused.
    if (arms.empty()) return unexpected("WHEN");
    ExprPtr else_expr;
    if (eat_keyword("ELSE")) {
      auto e = expr(0);
      if (!e) return e;
      else_expr = *e;
    }
    VIMRA_TRY(expect_keyword("END"));
    return make(ast::Case{operand, std::move(arms), else_expr});
  }

  // A name, a dotted name, or a call.
  Result<ExprPtr> identifier() {
    std::vector<Ident> parts;
    const Token& first = next();
    parts.push_back({first.text, first.kind == TokenKind::QuotedIdent ? first.quote : '\0'});
    // The dot is taken only when a name follows. Later parts may be reserved words, since only
    // their token kind is checked, whereas prefix has already checked the first part.
    while (peek().is_symbol(".") && (peek(1).kind == TokenKind::Word || peek(1).kind == TokenKind::QuotedIdent)) {
      next();
      const Token& t = next();
      parts.push_back({t.text, t.kind == TokenKind::QuotedIdent ? t.quote : '\0'});
    }
    // Each part after the first becomes one nested field access, so a long dotted name
    // is as deep a tree as a long chain.
    if (parts.size() > static_cast<size_t>(kMaxTreeDepth)) {
      return std::unexpected(SqlError::parser("Expression nested too deeply"));
    }
    // A parenthesis after the name makes it a call, so a dotted name can name a function as well.
    if (peek().is_symbol("(")) return function(std::move(parts));
    if (parts.size() == 1) return make(Identifier{std::move(parts[0])});
    return make(CompoundIdentifier{std::move(parts)});
  }

  Result<ExprPtr> function(std::vector<Ident> name) {
    next();  // (
    Function f;
    f.name = std::move(name);
    // Creates an empty argument list, which says that parentheses were written. Converter tests
    // for the list separately from its length.
    f.args.emplace();
    if (!eat_keyword("ALL")) f.distinct = eat_keyword("DISTINCT");
    if (eat_symbol(")")) return make(std::move(f));
    for (;;) {
      FunctionArg a;
      if (eat_symbol("*")) {
        // The star is accepted at any position here; deciding where it makes sense is left to the
        // conversion.
        a.kind = FunctionArg::Kind::Wildcard;
      } else if ((peek().kind == TokenKind::Word || peek().kind == TokenKind::QuotedIdent) && peek(1).is_symbol("=>")) {
        a.kind = FunctionArg::Kind::Named;
        a.name = next().text;
        next();
        auto e = expr(0);
        if (!e) return e;
        a.expr = std::move(*e);
      } else {
        auto e = expr(0);
        if (!e) return e;
        a.expr = std::move(*e);
      }
      f.args->push_back(std::move(a));
      if (eat_symbol(")")) break;
      VIMRA_TRY(expect_symbol(","));
    }
    return make(std::move(f));
  }

  // Ends with an End token from construction on; peek and next depend on that.
  std::vector<Token> toks_;
  // Held by reference, so the dialect must outlive the parser.
  const Dialect& d_;
  ParserOptions opts_;
  size_t pos_ = 0;
  // The number of expr calls currently open, compared with the recursion limit.
  int depth_ = 0;
  bool json_colon_ = true;  // whether ":" after an expression starts a JSON path
};

// ---- the generic conversion ----

class Converter {
 public:
  Converter(const Dialect& d, const CallPlanner* calls) : d_(d), calls_(calls) {}

  // std::visit picks the overload for the node's kind, and that overload calls convert again for
  // the children. The dialect therefore judges an expression after its parts, and one in
  // parentheses more than once, since Nested hands back the result of the inner conversion.
  Result<ExprRef> convert(const ast::Expr& e) {
    auto out = std::visit([&](const auto& n) { return node(n); }, e.node);
    if (!out) return out;
    VIMRA_TRY(d_.accept(**out));
    return out;
  }

 private:
  static std::unexpected<SqlError> refuse(const ast::Expr& e) {
    return std::unexpected(SqlError::not_implemented(fmt::format("{} is not supported", e.to_sql())));
  }
  template <typename T>
  std::unexpected<SqlError> refuse(const T& n) {
    // Wraps a copy of the node in an expression again, because the message needs the SQL text that
    // expressions can produce.
    return refuse(*make(n));
  }

  // Takes the narrowest reading that fits: int64_t, then uint64_t, then double.
  // 18446744073709551615 becomes a UInt64 and 18446744073709551616 a Float64. A negative number
  // too small for int64_t also becomes a Float64, because the unsigned parse does not accept a
  // minus sign. Text with a point or an exponent goes straight to double.
  Result<ExprRef> number(const std::string& text, bool negative) {
    std::string s = negative ? "-" + text : text;
    if (s.find_first_of(".eE") == std::string::npos) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Both checks are needed: the error code catches overflow, and the end pointer catches
      // characters left unread.
      if (ec == std::errc() && end == s.data() + s.size()) return lit(ScalarValue::int64(v));
      uint64_t u = 0;
      auto [uend, uec] = std::from_chars(s.data(), s.data() + s.size(), u);
      if (uec == std::errc() && uend == s.data() + s.size()) return lit(ScalarValue::uint64(u));
    }
    return lit(ScalarValue::float64(std::strtod(s.c_str(), nullptr)));
  }

  Result<ExprRef> node(const Identifier& n) {
    return col(d_.normalize_identifier(n.ident.value, n.ident.quote != 0));
  }
  Result<ExprRef> node(const CompoundIdentifier& n) {
    // Two parts are read as qualifier and column; there is no reading for more.
    if (n.parts.size() > 2) {
      return std::unexpected(SqlError::not_implemented("compound identifiers with more than two parts"));
    }
    return qualified_col(d_.normalize_identifier(n.parts[0].value, n.parts[0].quote != 0),
                         d_.normalize_identifier(n.parts[1].value, n.parts[1].quote != 0));
  }
  Result<ExprRef> node(const ast::Literal& n) {
    switch (n.value.kind) {
      case ValueKind::Number: return number(n.value.text, false);
      case ValueKind::SingleQuoted:
      // A double-quoted token that reached the tree as a literal is a text. Quoted names arrive as
      // Identifier nodes instead.
      case ValueKind::DoubleQuoted: return lit(ScalarValue::utf8(n.value.text));
      case ValueKind::Boolean: return lit(ScalarValue::boolean(n.value.boolean));
      case ValueKind::Null: return lit(ScalarValue());
      // Hex texts, national texts and placeholders end here.
      default: return refuse(n);
    }
  }
  Result<ExprRef> node(const Nested& n) { return convert(*n.expr); }
  Result<ExprRef> node(const IsCheck& n) {
    // Indexed by the numeric value of IsKind, so the entries must stay in that enum's order. The
    // UNKNOWN kinds are refused before the lookup, which keeps the index within the six entries.
    static constexpr sql::UnaryOp kOps[] = {sql::UnaryOp::IsNull,    sql::UnaryOp::IsNotNull, sql::UnaryOp::IsTrue,
                                            sql::UnaryOp::IsNotTrue, sql::UnaryOp::IsFalse,   sql::UnaryOp::IsNotFalse};
    if (n.kind == IsKind::Unknown || n.kind == IsKind::NotUnknown) return refuse(n);
    auto e = convert(*n.expr);
    if (!e) return e;
    return unary(kOps[static_cast<int>(n.kind)], *e);
  }
  Result<ExprRef> node(const IsDistinctFrom& n) {
    auto l = convert(*n.left);
    if (!l) return l;
    auto r = convert(*n.right);
    if (!r) return r;
    return binary(*l, n.negated ? Operator::IsNotDistinctFrom : Operator::IsDistinctFrom, *r);
  }
  Result<ExprRef> node(const ast::Between& n) {
    auto e = convert(*n.expr);
    if (!e) return e;
    auto lo = convert(*n.low);
    if (!lo) return lo;
    auto hi = convert(*n.high);
    if (!hi) return hi;
    return between(*e, *lo, *hi, n.negated);
  }
  Result<ExprRef> node(const ast::InList& n) {
    auto e = convert(*n.expr);
    if (!e) return e;
    std::vector<ExprRef> list;
    for (const auto& item : n.list) {
      auto c = convert(*item);
      if (!c) return c;
      list.push_back(*c);
    }
    return in_list(*e, std::move(list), n.negated);
  }
  Result<ExprRef> node(const ast::Like& n) {
    auto e = convert(*n.expr);
    if (!e) return e;
    auto p = convert(*n.pattern);
    if (!p) return p;
    std::optional<char> escape;
    if (n.escape) {
      // The size is in bytes, so an empty text is refused, and so is one character outside ASCII,
      // which takes at least two.
      if (n.escape->size() != 1) {
        return std::unexpected(SqlError::parser(
            fmt::format("Expected: a one-character string after ESCAPE, found: '{}'", *n.escape)));
      }
      escape = (*n.escape)[0];
    }
    return like(*e, *p, n.negated, escape, n.case_insensitive);
  }
  Result<ExprRef> node(const BinaryOp& n) {
    auto l = convert(*n.left);
    if (!l) return l;
    // Looked up after the left side is converted, so an error inside the left operand is reported
    // before an unsupported operator, and an error in the right operand after it.
    auto op = logical_operator(n.op);
    if (!op) return std::unexpected(SqlError::parser(fmt::format("Operator {} is not supported", to_sql(n.op))));
    auto r = convert(*n.right);
    if (!r) return r;
    return binary(*l, *op, *r);
  }
  Result<ExprRef> node(const ast::UnaryOp& n) {
    if (n.op == UnaryOperator::Minus) {
      // A negative number is one literal, so that -9223372036854775808 stays an Int64.
      if (auto* l = n.expr->as<ast::Literal>(); l && l->value.kind == ValueKind::Number) {
        return number(l->value.text, true);
      }
    }
    auto e = convert(*n.expr);
    if (!e) return e;
    switch (n.op) {
      case UnaryOperator::Minus: return unary(sql::UnaryOp::Negative, *e);
      // A unary plus leaves no trace: the converted operand is returned itself.
      case UnaryOperator::Plus: return e;
      case UnaryOperator::Not: return not_(*e);
      case UnaryOperator::BitwiseNot: return refuse(n);
    }
    return refuse(n);
  }
  Result<ExprRef> node(const ast::Cast& n) {
    auto e = convert(*n.expr);
    if (!e) return e;
    // A type with arguments or a time zone clause is not looked up at all and so counts as
    // unsupported, as does a name the dialect does not know. CAST(x AS DECIMAL(10, 2)) is refused
    // for its arguments.
    auto type = n.type.has_args || n.type.time_zone ? nullptr : d_.type_named(n.type.name);
    if (!type) return std::unexpected(SqlError::parser(fmt::format("Unsupported data type: {}", n.type.to_sql())));
    if (n.kind == CastKind::TryCast || n.kind == CastKind::SafeCast) return try_cast(*e, type);
    return cast(*e, type);
  }
  Result<ExprRef> node(const TypedString& n) {
    if (n.value.kind != ValueKind::SingleQuoted && n.value.kind != ValueKind::DoubleQuoted) return refuse(n);
    auto type = n.type.has_args || n.type.time_zone ? nullptr : d_.type_named(n.type.name);
    if (!type) return std::unexpected(SqlError::parser(fmt::format("Unsupported data type: {}", n.type.to_sql())));
    // A typed text becomes a cast of a text literal: DATE '2024-01-01' is the text 2024-01-01 cast
    // to the type the dialect knows as DATE. The text itself is not checked here.
    return cast(lit(ScalarValue::utf8(n.value.text)), type);
  }
  Result<ExprRef> node(const ast::Function& n) {
    // With a planner, this code only converts the arguments. The node goes along, so the planner
    // can still see the name, DISTINCT and the star, which is passed as an empty argument list. A
    // star among other arguments is refused, as are named arguments.
    if (calls_ != nullptr && n.args) {
      std::vector<ExprRef> args;
      bool star = n.args->size() == 1 && (*n.args)[0].kind == FunctionArg::Kind::Wildcard;
      for (const auto& a : star ? std::vector<FunctionArg>{} : *n.args) {
        if (a.kind != FunctionArg::Kind::Unnamed) return refuse(n);
        auto c = convert(*a.expr);
        if (!c) return c;
        args.push_back(*c);
      }
      return calls_->plan_call(n, std::move(args));
    }
    if (n.name.size() != 1 || !n.args) return refuse(n);
    // Without a planner the name is matched in lower case, so COUNT and count are the same
    // function.
    std::string name = utf8::lower_ascii(n.name[0].value);
    bool star = n.args->size() == 1 && (*n.args)[0].kind == FunctionArg::Kind::Wildcard;
    std::vector<ExprRef> args;
    if (!star) {
      for (const auto& a : *n.args) {
        if (a.kind != FunctionArg::Kind::Unnamed) return refuse(n);
        auto c = convert(*a.expr);
        if (!c) return c;
        args.push_back(*c);
      }
    }
    // The two aggregates known here. count(*) becomes a count without arguments, while
    // count(DISTINCT *) falls through to the error about exactly one argument. max drops DISTINCT,
    // as repeated values cannot change a maximum.
    if (name == "count" || name == "max") {
      if (star && name == "count" && !n.distinct) return count({});
      if (star || args.size() != 1) return std::unexpected(SqlError::plan(name + " takes exactly one argument"));
      if (name == "max") return max(args[0]);
      return count(std::move(args), n.distinct);
    }
    // A star or DISTINCT has no meaning for an ordinary call, so it is refused here; what remains
    // is a plain call by name.
    if (star || n.distinct) return refuse(n);
    return call(std::move(name), std::move(args));
  }
  Result<ExprRef> node(const ast::Case& n) {
    ExprRef operand;
    if (n.operand) {
      auto o = convert(*n.operand);
      if (!o) return o;
      operand = *o;
    }
    // The arms keep their written order, which decides the result when more than one condition
    // holds.
    std::vector<std::pair<ExprRef, ExprRef>> arms;
    for (const auto& [w, t] : n.when_then) {
      auto cw = convert(*w);
      if (!cw) return cw;
      auto ct = convert(*t);
      if (!ct) return ct;
      arms.emplace_back(*cw, *ct);
    }
    ExprRef else_expr;
    if (n.else_expr) {
      auto e = convert(*n.else_expr);
      if (!e) return e;
      else_expr = *e;
    }
    return case_(operand, std::move(arms), else_expr);
  }
  // This overload and the four after it refuse forms the parser accepts. They have to exist,
  // because std::visit needs an overload for each kind of node.
  Result<ExprRef> node(const PatternMatch& n) { return refuse(n); }
  Result<ExprRef> node(const ast::Array& n) { return refuse(n); }
  Result<ExprRef> node(const FieldAccess& n) { return refuse(n); }
  Result<ExprRef> node(const JsonAccess& n) { return refuse(n); }
  Result<ExprRef> node(const Tuple& n) { return refuse(n); }

  const Dialect& d_;
  // Not owned, and null when no planner was given.
  const CallPlanner* calls_;
};

}  // namespace

// The entry point for whole statements. The tokens are taken by value and moved into a parser that
// lives only for this call, while the dialect is only borrowed.
Result<ast::Statement> parse_statement(std::vector<Token> tokens, const Dialect& dialect,
                                       const ParserOptions& options) {
  return Parser(std::move(tokens), dialect, options).statement();
}

Result<ast::ExprPtr> parse_sql_expr(std::vector<Token> tokens, const Dialect& dialect, const ParserOptions& options) {
  return Parser(std::move(tokens), dialect, options).whole_expr();
}

Result<ExprRef> to_logical(const ast::Expr& e, const Dialect& dialect, const CallPlanner* calls) {
  return Converter(dialect, calls).convert(e);
}

// Runs all three steps on one expression: tokens, tree, logical form. The same dialect goes to
// each step, since it affects how the text is split and how names are read as well as the strength
// of operators. No call planner is passed.
Result<ExprRef> parse_expr(std::string_view sql, const Dialect& dialect) {
  auto toks = VIMRA_TRY(tokenize(sql, dialect));
  auto tree = VIMRA_TRY(parse_sql_expr(std::move(toks), dialect));
  return to_logical(*tree, dialect);
}

}  // namespace sql
