#pragma once
// Evaluation of expressions over a record batch with the Arrow compute kernels.
//
// A result is one array row-aligned with the batch, or one scalar standing for every row
// (what literals and expressions over literals alone give). Boolean logic is Kleene
// (SQL) logic; operands of different types meet in a common type first.

#include <variant>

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

}  // namespace sql
