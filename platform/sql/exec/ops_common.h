#pragma once
// Small helpers the operators share: compute timing and output chunking. Early returns,
// Arrow errors included, are VIMRA_TRY (platform/rt/try.h, through sql/error.h).

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/error.h"
#include "platform/sql/exec/metrics.h"
#include "platform/sql/physical_expr.h"

namespace sql::ops {


// Whether arrays of type `b` can be read as type `a`: the same kinds of values at every level.
// Names, nullability and metadata of nested fields may differ, and so may time zones.
inline bool same_layout(const arrow::DataType& a, const arrow::DataType& b) {
  if (&a == &b) return true;
  if (a.id() != b.id() || a.fields().size() != b.fields().size()) return false;
  if (a.id() == arrow::TypeId::Timestamp) return a.time_unit() == b.time_unit();
  if (a.id() == arrow::TypeId::Union && (a.union_mode() != b.union_mode() || a.union_type_ids() != b.union_type_ids())) {
    return false;
  }
  if (a.id() == arrow::TypeId::Dictionary) {
    return same_layout(*a.dictionary_key(), *b.dictionary_key()) &&
           same_layout(*a.dictionary_value(), *b.dictionary_value());
  }
  if (a.fields().empty()) return a.equals(b);
  if (a.fixed_size() != b.fixed_size()) return false;
  for (size_t i = 0; i < a.fields().size(); ++i) {
    if (!same_layout(*a.fields()[i]->data_type(), *b.fields()[i]->data_type())) return false;
  }
  return true;
}

// Operators read a batch's columns by position and compare its values as the types their
// input plan declares. A batch that differs (from a faulty input) is refused before any of
// that happens: reading it as the declared types would read out of bounds.
inline Result<void> check_input_batch(const arrow::Schema& declared, const arrow::RecordBatch& batch,
                                      std::string_view node) {
  const arrow::Schema& got = *batch.schema();
  if (&got == &declared) return {};
  bool same = got.num_fields() == declared.num_fields();
  for (size_t i = 0; same && i < declared.num_fields(); ++i) {
    same = same_layout(*declared.field(i)->data_type(), *got.field(i)->data_type());
  }
  if (same) return {};
  return std::unexpected(SqlError::internal(fmt::format("{}: an input batch has the columns {} where its input declares {}",
                                                        node, got.debug_string(), declared.debug_string())));
}

// An expression's array for a batch of `rows` rows must have that many; a faulty one is
// refused before anything indexes it by row.
inline Result<void> check_rows(const arrow::Array& a, int64_t rows, std::string_view what) {
  if (a.length() == rows) return {};
  return std::unexpected(
      SqlError::internal(fmt::format("{} gave {} rows for a batch of {}", what, a.length(), rows)));
}

// `batch` cut into slices of at most `size` rows (at least one row each; none for an empty batch).
inline std::vector<arrow::RecordBatch> chunk_batch(const arrow::RecordBatch& batch, size_t size) {
  std::vector<arrow::RecordBatch> out;
  int64_t step = static_cast<int64_t>(size == 0 ? 1 : size);
  for (int64_t off = 0; off < batch.num_rows(); off += step)
    out.push_back(batch.slice(off, std::min(step, batch.num_rows() - off)));
  return out;
}

// How a row whose sort key is null (`a_null`) orders against one whose key is `b_null`,
// at least one of them null: 0 when both are, else by where the options put nulls.
inline int null_order(bool a_null, bool b_null, const SortOptions& o) {
  if (a_null && b_null) return 0;
  return a_null == o.nulls_first ? -1 : 1;
}

// Each expression over `batch` as a whole array of the batch's length.
inline Result<std::vector<arrow::ArrayRef>> evaluate_to_arrays(const std::vector<PhysicalExprRef>& exprs,
                                                               const arrow::RecordBatch& batch) {
  std::vector<arrow::ArrayRef> out;
  out.reserve(exprs.size());
  for (const auto& e : exprs) {
    VIMRA_ASSIGN_OR_RETURN(ColumnarValue v, e->evaluate(batch));
    VIMRA_ASSIGN_OR_RETURN(auto a, v.to_array(batch.num_rows()));
    VIMRA_TRY(check_rows(*a, batch.num_rows(), e->to_string()));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace sql::ops
