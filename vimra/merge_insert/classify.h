#pragma once
// Classifying merge-insert's joined rows: each row's action as an expression over the two
// sides, the conditions' checks, and the batch classifier of the joined stream, which keeps
// the rows to write and records the target rows replaced or deleted.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

// The per-row action as a CASE over `source.<key>`, `target._rowaddr` and the UpdateIf
// condition (parsed against `schema`): insert when only the source is present and inserts
// are wanted, update when matched (and the condition holds), else 0. InvalidInput "Failed to
// parse UpdateIf condition: {}" when the condition does not parse.
Result<sql::ExprRef> assign_action(const MergeInsertParams& params, const arrow::SchemaRef& schema);

// InvalidInput unless the merge condition `expr` gives booleans over `schema`
// (`update_if`: the matched rows' condition, else the delete condition).
Status check_merge_condition_is_boolean(const sql::PhysicalExpr& expr, const arrow::Schema& schema, bool update_if);

// Two non-nullable structs "source" and "target" of `fields`: what an UpdateIf condition
// is evaluated on.
arrow::SchemaRef condition_schema(const arrow::Fields& fields);

// Classifies joined batches (source half, target half, target `_rowid`, and `_rowaddr` when
// `with_row_addr`) into the rows to write, recording replaced and deleted target rows and
// counting. Copies share the set and the counters.
class MergeBatchProcessor {
 public:
  MergeBatchProcessor(MergeInsertParams params, sql::PhysicalExprRef update_condition,
                      sql::PhysicalExprRef delete_condition, std::shared_ptr<std::mutex> stats_mu,
                      std::shared_ptr<MergeStats> stats, std::shared_ptr<std::mutex> deleted_mu,
                      std::shared_ptr<RoaringBitmap64> deleted_row_ids, arrow::Fields condition_fields,
                      arrow::SchemaRef output_schema, bool with_row_addr);

  // Zero, one or two batches: updated rows, then inserted rows.
  sql::Result<std::vector<arrow::RecordBatch>> process_batch(const arrow::RecordBatch& batch) const;
  const arrow::SchemaRef& output_schema() const { return output_schema_; }

 private:
  MergeInsertParams params_;
  sql::PhysicalExprRef update_condition_;
  sql::PhysicalExprRef delete_condition_;
  std::shared_ptr<std::mutex> stats_mu_;
  std::shared_ptr<MergeStats> stats_;
  std::shared_ptr<std::mutex> deleted_mu_;
  std::shared_ptr<RoaringBitmap64> deleted_row_ids_;
  arrow::Fields condition_fields_;
  arrow::SchemaRef output_schema_;
  bool with_row_addr_;
};

// The classified rows of `input`, batch after batch.
sql::SendableRecordBatchStream merge_batch_stream(sql::SendableRecordBatchStream input, MergeBatchProcessor processor);

}  // namespace vimra
