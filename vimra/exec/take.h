#pragma once
// The plan node that adds columns to rows an earlier node already chose: for every row of
// its input it reads, by `_rowaddr` (or `_rowid`), the projected dataset columns the input
// does not carry yet, so that wide columns are read only for the rows that reach it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/projection.h"
#include "vimra-core/schema.h"
#include "vimra-io/scheduler.h"
#include "platform/rt/once_cell.h"
#include "vimra/dataset/dataset.h"
#include "vimra/fragment/fragment.h"

namespace vimra {

// What one output stream of a TakeExec shares with its batch tasks.
struct TakeStream {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Schema> schema_to_take;
  arrow::SchemaRef output_schema;
  std::shared_ptr<io::ScanScheduler> scheduler;
  // The data files the query's nodes share: the read below opened the fragments this take
  // reads from, most of all for a small answer.
  std::shared_ptr<QueryOpenedFiles> query_files;
  std::shared_ptr<sql::Count> output_rows;
  std::shared_ptr<sql::Time> elapsed_compute;
  std::shared_ptr<sql::Count> batches_processed;
  // Counts every fragment open, for tests that check a fragment is opened once per stream.
  std::atomic<uint64_t> fragments_opened{0};

  // The batch's rows with the taken columns, in the layout of `output_schema`. `ordinal`
  // (its low half) is the priority hint of the batch's reads.
  static sql::Result<arrow::RecordBatch> map_batch(const std::shared_ptr<TakeStream>& self,
                                                   const arrow::RecordBatch& batch, uint64_t ordinal);
  // The fragment's reader for `schema_to_take`, opened on first use, or the one an earlier
  // stream opened for the same manifest, store and columns. Its takes read
  // under `scheduler` either way (FragmentReader::take_as_batch's `via`).
  static sql::Result<std::shared_ptr<const FragmentReader>> get_fragment_reader(const std::shared_ptr<TakeStream>& self,
                                                                                uint32_t fragment_id);

 private:
  using ReaderCell = rt::OnceCell<std::shared_ptr<const FragmentReader>>;
  std::mutex mu_;
  // One cell per fragment: batch tasks open different fragments at once, and two wanting the
  // same one share a single open. The first fragment asked for has its cell here, without a
  // node and a cell of its own (a point lookup's or a re-rank's take reads one fragment).
  std::optional<uint32_t> first_fragment_;
  ReaderCell first_cell_;
  std::map<uint32_t, std::shared_ptr<ReaderCell>> open_fragments_;
};

class TakeExec final : public sql::ExecutionPlan {
 public:
  // None when the input already carries every projected data column (the caller keeps the
  // input plan). Plan error when columns remain and the input has neither `_rowaddr` nor
  // `_rowid`; InvalidInput when the projection asks for a row column the input lacks (this
  // node reads columns for rows, it never makes row ids).
  static sql::Result<std::optional<std::shared_ptr<const TakeExec>>> try_new(std::shared_ptr<const Dataset> dataset,
                                                                             sql::ExecutionPlanRef input,
                                                                             Projection projection);

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const std::shared_ptr<const Schema>& schema_to_take() const { return schema_to_take_; }
  const Projection& output_projection() const { return output_projection_; }
  const sql::ExecutionPlanRef& input() const { return input_; }
  // Batches taken at once by one stream (default: the compute-thread count).
  size_t batch_parallelism() const { return batch_parallelism_; }
  std::shared_ptr<const TakeExec> with_batch_parallelism(size_t n) const;

  std::string name() const override { return "TakeExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

  TakeExec(std::shared_ptr<const Dataset> dataset, Projection output_projection,
           std::shared_ptr<const Schema> schema_to_take, arrow::SchemaRef output_schema, sql::ExecutionPlanRef input,
           sql::PlanProperties properties);

 private:
  std::shared_ptr<const Dataset> dataset_;
  Projection output_projection_;
  std::shared_ptr<const Schema> schema_to_take_;
  arrow::SchemaRef output_schema_;
  sql::ExecutionPlanRef input_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
  size_t batch_parallelism_;
};

}  // namespace vimra
