#pragma once
// Physical expressions: logical expressions compiled against one input schema, ready to
// evaluate batch by batch. Columns are resolved to positions, function names to function
// objects, operand types coerced. Physical expressions are immutable and shared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/evaluate.h"
#include "platform/sql/expr.h"

namespace sql {

class PhysicalExpr;
using PhysicalExprRef = std::shared_ptr<const PhysicalExpr>;

class PhysicalExpr {
 public:
  virtual ~PhysicalExpr() = default;
  virtual Result<arrow::DataTypeRef> data_type(const arrow::Schema& input) const = 0;
  virtual Result<bool> nullable(const arrow::Schema& input) const = 0;
  // An array row-aligned with `batch`, or one scalar standing for every row.
  virtual Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const = 0;
  virtual std::vector<PhysicalExprRef> children() const = 0;
  // This node over new children (same count as children()).
  virtual Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> children) const = 0;
  // Display: "a@0", "a@0 + 1", "b@1 IN (SET) ([1, 2, 3])", ...
  virtual std::string to_string() const = 0;
  // Same node kind with equal fields, recursively.
  virtual bool equals(const PhysicalExpr& o) const = 0;
};

// The settings a compilation folds into the expressions it makes: the query start time the
// current-time functions stand for.
struct ExecutionProps {
  int64_t query_execution_start_time_ns = 0;  // nanoseconds since the Unix epoch, UTC
};

// A reference to input column `index` (named `name` for display).
class PhysicalColumn final : public PhysicalExpr {
 public:
  PhysicalColumn(std::string name, size_t index) : name_(std::move(name)), index_(index) {}
  const std::string& name() const { return name_; }
  size_t index() const { return index_; }

  Result<arrow::DataTypeRef> data_type(const arrow::Schema& input) const override;
  Result<bool> nullable(const arrow::Schema& input) const override;
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> children) const override;
  std::string to_string() const override { return name_ + "@" + std::to_string(index_); }
  bool equals(const PhysicalExpr& o) const override;

 private:
  std::string name_;
  size_t index_;
};

// A constant: evaluates to its value as one scalar standing for every row.
class PhysicalLiteral final : public PhysicalExpr {
 public:
  explicit PhysicalLiteral(ScalarValue value) : value_(std::move(value)) {}
  const ScalarValue& value() const { return value_; }

  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return value_.data_type(); }
  Result<bool> nullable(const arrow::Schema&) const override { return value_.is_null(); }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch&) const override { return ColumnarValue{value_}; }
  std::vector<PhysicalExprRef> children() const override { return {}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> children) const override;
  std::string to_string() const override { return value_.to_string(); }
  bool equals(const PhysicalExpr& o) const override;

 private:
  ScalarValue value_;
};

// Compiles `e` against `input`: a column must name a field of `input` (Schema error
// otherwise); function calls must be resolvable; types are coerced as the evaluation needs.
Result<PhysicalExprRef> create_physical_expr(const Expr& e, const arrow::Schema& input, const ExecutionProps& props);

// The column `name` of `schema` (Schema error when missing or ambiguous).
Result<PhysicalExprRef> physical_col(const std::string& name, const arrow::Schema& schema);

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
  bool operator==(const SortOptions&) const = default;
};

struct PhysicalSortExpr {
  PhysicalExprRef expr;
  SortOptions options;
  // "a@0 ASC NULLS LAST", "b@1 DESC"
  std::string to_string() const;
};
using LexOrdering = std::vector<PhysicalSortExpr>;

}  // namespace sql
