#pragma once
// Planning and running a table query over a dataset version the caller already holds.
//
// The table takes its dataset under the read side of its lock once and hands it here; every
// step below, including the per-vector plans of a request with several query vectors, works
// on that one dataset and never reaches for the lock again. (A second shared lock taken
// while a writer waits would wait behind the writer, which waits for the first one.)

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/record_batch_stream.h"
#include "vimradb/database.h"

namespace vimradb {

// The engine's stream of a plan's batches (an error of the SQL layer arrives as the engine's
// IO error holding its display text, a timeout's included).
using DatasetRecordBatchStream = vimra::DatasetRecordBatchStream;

// The database layer's result stream: the schema read once when it is made, every engine
// error turned into `VimraDBError::Vimra`. Dropping it stops the plan.
class QueryResultStream final : public ResultBatchStream {
 public:
  explicit QueryResultStream(std::unique_ptr<arrow::BatchStream<vimra::VimraError>> inner);
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  Result<std::optional<arrow::RecordBatch>> pull() override;
  void on_end() override { inner_.reset(); }
  // No count: 0 rows at least, no bound.
  rt::SizeHint remaining() const override { return {0, std::nullopt}; }

 private:
  arrow::SchemaRef schema_;
  std::unique_ptr<arrow::BatchStream<vimra::VimraError>> inner_;
};

// Ends a plan's stream with "Query timeout after {} ms" once `timeout` has passed since its
// first pull. Each pull of the inner stream runs as a spawned task and is waited for until
// the deadline, so a read stuck in slow storage still ends on time; the abandoned pull
// finishes on its own and then lets the inner stream go. A zero timeout fails every pull
// without reading anything. An error of the inner stream passes through and the stream goes
// on; only the timeout's error ends it.
class TimeoutStream final : public sql::RecordBatchStream {
 public:
  TimeoutStream(sql::SendableRecordBatchStream inner, std::chrono::nanoseconds timeout);
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  sql::BatchResult pull() override;
  void on_end() override { inner_.reset(); }
  // No count: 0 rows at least, no bound.
  rt::SizeHint remaining() const override { return {0, std::nullopt}; }

 private:
  enum class State { NotStarted, Started, Completed };
  arrow::SchemaRef schema_;
  std::shared_ptr<sql::RecordBatchStream> inner_;
  std::chrono::nanoseconds timeout_;
  State state_ = State::NotStarted;
  std::chrono::steady_clock::time_point deadline_{};
};

// The SQL engine's execution error "Query timeout after {} ms", in whole milliseconds.
sql::SqlError timeout_error(std::chrono::nanoseconds timeout);

// The one top-level column whose type is a FixedSizeList of `dim`, or a List of such.
Result<std::string> infer_vector_column(const arrow::Schema& schema, int32_t dim);

// One plan over several single-vector plans with identical outputs: each plan's rows get
// `query_index` (its position) first; the union is read as one partition.
Result<sql::ExecutionPlanRef> combine_vector_plans(const std::vector<sql::ExecutionPlanRef>& plans);

// The plan of `request` over `dataset`, with `options.max_batch_length` as batch size. The
// plan holds a copy of the handle; given a shared one, it holds that.
Result<sql::ExecutionPlanRef> create_plan(const vimra::Dataset& dataset,
                                          const PlanRequest& request, const QueryExecutionOptions& options);
Result<sql::ExecutionPlanRef> create_plan(std::shared_ptr<const vimra::Dataset> dataset, const PlanRequest& request,
                                          const QueryExecutionOptions& options);

// The plan of `request`, started; wrapped in a TimeoutStream when the options carry one.
Result<std::unique_ptr<DatasetRecordBatchStream>> query(const vimra::Dataset& dataset,
                                                        const PlanRequest& request,
                                                        const QueryExecutionOptions& options);
Result<std::unique_ptr<DatasetRecordBatchStream>> query(std::shared_ptr<const vimra::Dataset> dataset,
                                                        const PlanRequest& request,
                                                        const QueryExecutionOptions& options);

// The plan of `request` (default options) in the SQL engine's indented form.
Result<std::string> explain_plan(const vimra::Dataset& dataset, const PlanRequest& request,
                                 bool verbose);

// The plan of `request` run once to its end, shown with the metrics each node collected.
// Errors the running plan yields still give the text; only a plan that cannot start fails.
Result<std::string> analyze_plan(const vimra::Dataset& dataset, const PlanRequest& request,
                                 const QueryExecutionOptions& options);

}  // namespace vimradb
