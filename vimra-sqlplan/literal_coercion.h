#pragma once
// Literal coercion: literals that stand against a column are rewritten to carry the column's
// Arrow type exactly, so comparisons run on equal types and a literal the column cannot hold
// without loss is refused while the filter is planned rather than widened while rows are read.

#include <optional>

#include "platform/arrow/datatype.h"
#include "platform/sql/expr.h"
#include "platform/sql/scalar.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"

namespace vimra::sqlplan {

// `value` as a scalar of `target`, or nothing when it cannot be represented there without
// loss (or the pair of types has no conversion). The untyped null converts to every type.
std::optional<sql::ScalarValue> coerce_scalar_to_type(const sql::ScalarValue& value,
                                                      const arrow::DataTypeRef& target);

// A literal converted to `target`; `InvalidInput` when it does not convert or `expr` is not
// a literal.
Result<sql::ExprRef> coerce_literal_expr(const sql::ExprRef& expr, const arrow::DataTypeRef& target);

// A literal, or an arithmetic tree of literals, with every literal converted to `target`.
// Any other expression comes back as it is.
Result<sql::ExprRef> coerce_literals_to_type(const sql::ExprRef& expr, const arrow::DataTypeRef& target);

// The type a column reference, or a chain of get_field calls over one, denotes in `schema`.
std::optional<arrow::DataTypeRef> column_type_of_expr(const sql::Expr& expr, const Schema& schema);

// A copy of `expr` whose literals compared with columns carry the column types.
Result<sql::ExprRef> coerce_filter_literals(const sql::ExprRef& expr, const Schema& schema);

}  // namespace vimra::sqlplan
