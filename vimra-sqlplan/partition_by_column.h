#pragma once
// Runs a plan and cuts its output into partitions: each partition is one run of consecutive
// rows with the same value in a chosen column, handed out as that value and the run's rows
// without the column. The input must be grouped by the column for a value to form one
// partition; equal values that are not adjacent form separate partitions. A run that goes
// on across a batch boundary stays one partition.
//
//   values 1 1 2 | 2 3   ->   (1, [2 rows])  (2, [1 row, 1 row])  (3, [1 row])

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "platform/sql/error.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/scalar.h"

namespace vimra::sqlplan {

struct ColumnPartition {
  std::vector<sql::ScalarValue> key;  // one value: the column's value in the run
  std::vector<arrow::RecordBatch> batches;
};

// The partitions, in input order; an error (of the input or of a batch that does not fit)
// ends the stream, and the partition under way goes with it.
// Reading on after an error in the middle of a partition would split one value's rows into
// two partitions.
class ColumnRunStream final : public rt::Stream<ColumnPartition, sql::SqlError> {
 public:
  ColumnRunStream(sql::SendableRecordBatchStream input, std::string column);

  // The input's schema without the partition column.
  const arrow::SchemaRef& output_schema() const { return output_schema_; }

 private:
  sql::Result<std::optional<ColumnPartition>> pull() override;
  void on_end() override;
  // The next run of the current batch without the column; nullopt without a current batch.
  std::optional<arrow::RecordBatch> pop_run_batch();

  struct Run {
    sql::ScalarValue value;
    int64_t first;
    int64_t end;
  };
  struct CurrentBatch {
    arrow::RecordBatch rows;  // the batch without the partition column
    std::vector<Run> runs;
    size_t next = 0;
  };

  sql::Result<arrow::RecordBatch> without_column(const arrow::RecordBatch& batch) const;

  std::optional<sql::ScalarValue> key_;
  std::optional<CurrentBatch> current_;
  sql::SendableRecordBatchStream input_;
  std::string column_;
  std::vector<arrow::RecordBatch> pending_;
  arrow::SchemaRef output_schema_;
};

// Executes every output partition of `plan` under `ctx` as one stream (partitions one after
// the other) and cuts it by `columns`, which must name exactly one column of the plan.
sql::Result<std::unique_ptr<ColumnRunStream>> partition_by_column(const sql::ExecutionPlanRef& plan,
                                                                  const sql::TaskContextRef& ctx,
                                                                  const std::vector<std::string>& columns);

}  // namespace vimra::sqlplan
