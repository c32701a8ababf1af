#pragma once
// The SQL expression parser: text to a logical expression, under a dialect.
//
// Accepted: literals (numbers, 'strings', TRUE, FALSE, NULL), [qualifier.]column names
// (plain or quoted), + - * / % || >>, comparisons (= != <> < <= > >=), AND, OR, NOT,
// unary minus, IS [NOT] NULL / TRUE / FALSE, IS [NOT] DISTINCT FROM, [NOT] BETWEEN,
// [NOT] LIKE / ILIKE [ESCAPE 'c'], [NOT] IN (list), CAST / TRY_CAST (x AS type), CASE,
// function calls, count(*), count([DISTINCT] x), max(x), and parentheses.

#include <string_view>

#include "platform/sql/dialect.h"
#include "platform/sql/expr.h"

namespace sql {

Result<ExprRef> parse_expr(std::string_view sql, const Dialect& dialect = generic_dialect());

}  // namespace sql
