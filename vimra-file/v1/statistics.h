#pragma once
// Page statistics of version-1 files: for every batch and every column of a supported
// type, the null count and a lower and an upper bound of the non-null values. Scans of
// legacy fragments use them to skip batches or simplify their filter.
//
// Strings and bytes are bounded by prefixes of at most 64 bytes; when a page holds a longer
// value, its maximum is raised so that it stays above every value of the page.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/scalar.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"

namespace vimra::datafile::v1 {

inline constexpr size_t kStatisticsPrefixLength = 64;

// Boolean, the integers, Float32 and Float64, Date32 and Date64, Decimal128, and the four
// binary and string types.
bool supports_statistics(const arrow::DataType& type);

struct StatisticsRow {
  int64_t null_count = 0;
  // Bounds of the column's type; a null bound is no bound (only strings and bytes have them).
  sql::ScalarValue min_value;
  sql::ScalarValue max_value;
};

// The statistics of one column over one page: its arrays from every record batch of a write,
// all of one supported type. `Internal` for an empty list, arrays of different types or an
// unsupported type, none of which the writer passes.
Result<StatisticsRow> collect_statistics(std::span<const arrow::ArrayRef> arrays);

// The statistics of one field, one row per page.
class StatisticsBuilder {
 public:
  explicit StatisticsBuilder(arrow::DataTypeRef data_type) : data_type_(std::move(data_type)) {}
  void append(StatisticsRow row);
  size_t len() const { return null_counts_.size(); }
  const arrow::DataTypeRef& data_type() const { return data_type_; }

  struct Columns {
    arrow::ArrayRef null_count, min_value, max_value;
  };
  // The rows appended so far as columns; the builder is left empty.
  Result<Columns> finish();

 private:
  arrow::DataTypeRef data_type_;
  std::vector<int64_t> null_counts_;
  std::vector<sql::ScalarValue> mins_;
  std::vector<sql::ScalarValue> maxs_;
};

class StatisticsCollector {
 public:
  // A builder for every field that supports statistics, reached from `fields` through
  // struct fields only; nothing when there is none.
  static std::optional<StatisticsCollector> try_new(const std::vector<Field>& fields);

  StatisticsBuilder* get_builder(int32_t field_id);

  // The statistics batch: one non-nullable struct column per field in ascending field-id
  // order, named by the field id, with the children "null_count" (Int64), "min_value" and
  // "max_value" (the field's type, nullable as the field is, or when a bound is missing).
  // One row per page. The builders are left empty.
  Result<arrow::RecordBatch> finish();

 private:
  std::map<int32_t, std::pair<Field, StatisticsBuilder>> builders_;
};

}  // namespace vimra::datafile::v1
