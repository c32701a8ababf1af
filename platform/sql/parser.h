#pragma once
// The SQL parser: tokens to a syntax tree (platform/sql/ast.h) under a dialect, and the
// generic conversion of a syntax tree to a logical expression.
//
// Read: literals (numbers, 'strings', "strings" where the dialect says so, X'hex', N'text',
// TRUE, FALSE, NULL, placeholders), names (plain, quoted, dotted), every binary operator
// of ast::BinaryOperator, NOT / - / + / ~ prefixes, IS [NOT] NULL / TRUE / FALSE / UNKNOWN /
// DISTINCT FROM, [NOT] BETWEEN, [NOT] LIKE / ILIKE [ESCAPE 'c'], [NOT] IN (list), RLIKE,
// REGEXP, SIMILAR TO, CAST / TRY_CAST / SAFE_CAST (x AS type), x::type, typed strings such
// as DATE '2024-01-01', CASE, function calls (with DISTINCT, * and name => value
// arguments), [array, literals], e[k], e[a:b], (e).f, row tuples, and parentheses; and
// the statement SELECT items [FROM t] [WHERE e] [GROUP BY ..] [HAVING e] with UNION / EXCEPT /
// INTERSECT, then [ORDER BY ..] [LIMIT e] [OFFSET e] [;].

#include <string_view>
#include <vector>

#include "platform/sql/ast.h"
#include "platform/sql/dialect.h"
#include "platform/sql/expr.h"
#include "platform/sql/tokenizer.h"

namespace sql {

struct ParserOptions {
  // Nesting of sub-expressions deeper than this is a parse error rather than a risk to the
  // stack on hostile input.
  int recursion_limit = 200;
};

// One statement that must use every token: the query (GROUP BY, HAVING, ORDER BY, LIMIT
// and OFFSET are read but not kept) and one optional ";". Anything after it is the error
// "Expected: end of statement, found: <token>".
Result<ast::Statement> parse_statement(std::vector<Token> tokens, const Dialect& dialect,
                                       const ParserOptions& options = {});
// One expression that must use every token.
Result<ast::ExprPtr> parse_sql_expr(std::vector<Token> tokens, const Dialect& dialect,
                                    const ParserOptions& options = {});

// Plans a function call whose arguments are already converted (a lone * argument gives an
// empty list; the call itself says which it was).
class CallPlanner {
 public:
  virtual ~CallPlanner() = default;
  virtual Result<ExprRef> plan_call(const ast::Function& call, std::vector<ExprRef> args) const = 0;
};

// The generic meaning of a syntax tree: names through the dialect's normalize_identifier,
// integer text as Int64 (UInt64 above its range), other numbers as Float64, casts through
// type_named, count / max as aggregates, other calls by lower-case name; each node built
// goes through the dialect's accept. Forms without a generic meaning are refused. With
// `calls`, every function call is planned by it instead.
Result<ExprRef> to_logical(const ast::Expr& e, const Dialect& dialect = generic_dialect(),
                           const CallPlanner* calls = nullptr);

// Text to a logical expression: tokenize, parse_sql_expr, to_logical.
Result<ExprRef> parse_expr(std::string_view sql, const Dialect& dialect = generic_dialect());

}  // namespace sql
