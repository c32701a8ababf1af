#pragma once
// Evaluation of expressions over a record batch with the Arrow compute kernels.
//
// A result is one array row-aligned with the batch, or one scalar standing for every row
// (what literals and expressions over literals alone give). Boolean logic is Kleene
// (SQL) logic; operands of different types meet in a common type first.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/compute/datum.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/expr.h"

namespace sql {

struct ColumnarValue {
  std::variant<arrow::ArrayRef, ScalarValue> value;

  bool is_scalar() const { return std::holds_alternative<ScalarValue>(value); }
  const arrow::DataTypeRef& data_type() const;
  // The values as an array of `rows` rows (a scalar repeated).
  Result<arrow::ArrayRef> to_array(int64_t rows) const;
  // As a kernel argument: a scalar is a one-row array standing for every row.
  arrow::compute::Datum datum() const;
};

Result<ColumnarValue> evaluate(const Expr& e, const arrow::RecordBatch& batch);

// The operations both evaluators (this one and the physical expressions) apply to values
// already computed. `rows` is the batch's row count; a result is a scalar when every input
// was one.
Result<ColumnarValue> cast_columnar(const ColumnarValue& v, const arrow::DataTypeRef& to, bool safe);
Result<ColumnarValue> apply_binary(Operator op, const ColumnarValue& l, const ColumnarValue& r, int64_t rows);
Result<ColumnarValue> apply_unary(UnaryOp op, const ColumnarValue& v, int64_t rows);
Result<ColumnarValue> apply_like(const ColumnarValue& text, const ColumnarValue& pattern, bool negated,
                                 bool case_insensitive, std::optional<char> escape);
// The values as a Boolean array of `rows` rows (a scalar repeated); a non-boolean is cast.
Result<std::shared_ptr<const arrow::BooleanArray>> boolean_rows(const ColumnarValue& v, int64_t rows);

}  // namespace sql
