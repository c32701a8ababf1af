/*
 * Turns columnar query output into plain rows that gtest assertions can compare, and builds the
 * inputs for it. A test typically makes batches against a schema, wraps them in a source plan,
 * stacks operators with compiled expressions on top, executes the result and flattens the output
 * batches into rows. Builders and the runner report an error result as a non-fatal gtest failure
 * carrying the error text.
 */
#pragma once
// Shared helpers of the operator tests: plans over in-memory batches, compiled
// expressions, and rows read back as comparable values.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"

namespace sql::testing {

// One cell as a test sees it: null, an integer, a float or a text.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Cell>;

// Widens several array types into few alternatives, so expected values must use the widened type:
// a Boolean true reads as int64_t 1, and a Float32 0.1 does not equal the double 0.1. Cells
// holding different alternatives never compare equal, so integer 1 differs from double 1.0.
inline Cell cell(const arrow::Array& a, int64_t i) {
  // Checked before the type switch, so a null reads as monostate even for a type without a case
  // below.
  if (a.is_logical_null(i)) return std::monostate{};
  switch (a.type_id()) {
    case arrow::TypeId::Int64: return arrow::as<arrow::Int64Array>(a).value(i);
    case arrow::TypeId::Int32: return static_cast<int64_t>(arrow::as<arrow::Int32Array>(a).value(i));
    case arrow::TypeId::UInt64: return static_cast<int64_t>(arrow::as<arrow::UInt64Array>(a).value(i));
    case arrow::TypeId::Float32: return static_cast<double>(arrow::as<arrow::Float32Array>(a).value(i));
    case arrow::TypeId::Float64: return arrow::as<arrow::Float64Array>(a).value(i);
    case arrow::TypeId::Boolean: return static_cast<int64_t>(arrow::as<arrow::BooleanArray>(a).value(i));
    case arrow::TypeId::Utf8: return std::string(arrow::as<arrow::StringArray>(a).value(i));
    default: ADD_FAILURE() << "no test reading for " << a.data_type()->to_string(); return std::monostate{};
  }
}

// Batch boundaries disappear while order is kept: batches of 2 and 1 rows give three rows, and an
// empty batch adds none.
inline std::vector<Row> rows_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<Row> out;
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      Row r;
      for (const auto& c : b.columns()) r.push_back(cell(*c, i));
      out.push_back(std::move(r));
    }
  }
  return out;
}

inline std::string show(const Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return "null";
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  // std::to_string prints six decimals, so 0.5 shows as 0.500000 and unequal doubles can look
  // identical in a message.
  if (auto* d = std::get_if<double>(&c)) return std::to_string(*d);
  return "'" + std::get<std::string>(c) + "'";
}
inline std::string show(const Row& r) {
  std::string s = "(";
  for (size_t i = 0; i < r.size(); ++i) s += (i ? ", " : "") + show(r[i]);
  return s + ")";
}

inline TaskContextRef task_ctx(size_t batch_size = 8192) {
  return std::make_shared<TaskContext>("test", SessionConfig::default_config().with_batch_size(batch_size),
                                       *RuntimeEnvBuilder().build(), FunctionRegistry{});
}

// A source plan: one list of batches per partition.
inline ExecutionPlanRef source(arrow::SchemaRef schema, std::vector<std::vector<arrow::RecordBatch>> parts) {
  auto r = MemoryExec::try_new(std::move(schema), std::move(parts));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

// The default context is built anew on each call. On error the result is an empty vector, so the
// test continues as if the plan gave no rows.
inline std::vector<arrow::RecordBatch> run(const ExecutionPlanRef& plan, const TaskContextRef& ctx = task_ctx()) {
  auto r = collect_plan(plan, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<arrow::RecordBatch>{};
}

inline PhysicalExprRef phys(const ExprRef& e, const arrow::Schema& schema) {
  auto r = create_physical_expr(*e, schema, ExecutionProps{});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

inline PhysicalExprRef column(const std::string& name, const arrow::Schema& schema) {
  auto r = physical_col(name, schema);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

inline arrow::RecordBatch batch(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> cols) {
  auto r = arrow::RecordBatch::try_new(schema, std::move(cols));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

}  // namespace sql::testing
