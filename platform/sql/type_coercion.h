#pragma once
// Implicit type coercion: the common type operands meet in, and the pass that inserts the
// casts an expression needs over a schema so that every operator and function sees the
// types it takes.
//
// Common types are chosen so that no value of either side is lost where that is possible
// (Int32 with UInt16 meet in Int32, Int32 with Float32 in Float64). Pairs with no sensible
// common type (text with numbers, Boolean with anything else) have none, and an expression
// that needs one is a planning error.

#include <optional>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/expr.h"
#include "platform/sql/udf.h"

namespace sql {

// The type both sides of a comparison (=, <, IN, BETWEEN, CASE x WHEN ...) are cast to.
std::optional<arrow::DataTypeRef> comparison_coercion(const arrow::DataTypeRef& l, const arrow::DataTypeRef& r);
// The type both operands of + - * / % are cast to (and the result type).
std::optional<arrow::DataTypeRef> arithmetic_coercion(const arrow::DataTypeRef& l, const arrow::DataTypeRef& r);
// The text type a LIKE value and its pattern are cast to.
std::optional<arrow::DataTypeRef> like_coercion(const arrow::DataTypeRef& l, const arrow::DataTypeRef& r);
// `e` with casts inserted where operand types differ from what the operator or function
// takes, over rows of `schema`. Literals are converted in place instead of being wrapped in
// a cast. Nodes that need no cast are kept (the same pointers), so an expression that needs
// none comes back as it went in. A missing common type, or arguments outside a function's
// signature, is a Plan error. A call of an unknown function is left for compilation to
// refuse, and the nodes above it uncoerced.
Result<ExprRef> coerce_types(const ExprRef& e, const arrow::Schema& schema);

}  // namespace sql
