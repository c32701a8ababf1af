#pragma once
// The leaf plan node of filtered scans over datasets of the legacy storage version. Their
// version-1 data files keep, for every batch, the null count and the bounds of the columns
// with page statistics. Per fragment the node reads those statistics for the filter's
// columns, rewrites the filter once per batch under what they guarantee, and then per
// batch: skips it unread when the filter became false, returns it whole when it became
// true, and otherwise reads the filter's columns first and the other columns only for the
// rows that pass. It applies the filter itself; no filter node follows it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-core/schema.h"
#include "vimra-file/reader.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra/fragment/fragment.h"
#include "vimra/reader/v1_reader.h"

namespace vimra {

struct ScanConfig {
  size_t batch_readahead = 16;
  size_t fragment_readahead = 4;
  bool with_row_id = false;
  bool with_row_address = false;
  bool make_deletions_null = false;
  bool ordered_output = true;
  std::optional<datafile::FileReaderOptions> file_reader_options;

  // ScanConfig { batch_readahead: .., fragment_readahead: .., ... }
  std::string debug_string() const;
};

// One fragment while it is scanned, shared read-only by its batch reads.
class FragmentScanner {
 public:
  // Opens the fragment over the dataset schema and reads its page statistics.
  static Result<std::shared_ptr<const FragmentScanner>> open(std::shared_ptr<const Dataset> dataset,
                                                             const table_format::Fragment& fragment,
                                                             std::shared_ptr<const Schema> projection,
                                                             std::shared_ptr<const Schema> predicate_projection,
                                                             sql::ExprRef predicate, const ScanConfig& config);

  // The filter rewritten for each batch under the guarantees of that batch's statistics
  // (one entry per statistics row). A field whose statistics are missing, of another type
  // than the field's, out of order, or of a floating-point type (a NaN lies outside any
  // bounds yet compares above them) gets no guarantee; a rewrite that fails keeps the
  // filter. `rows` holds each batch's row count.
  static sql::Result<std::vector<sql::ExprRef>> batch_predicates(const sql::ExprRef& filter,
                                                                 const Schema& predicate_projection,
                                                                 const arrow::RecordBatch& page_stats,
                                                                 const std::vector<uint64_t>& rows);

  // The rows of batch `batch` that pass `predicate`, with the node's output columns; none
  // when no row passes.
  sql::Result<std::optional<arrow::RecordBatch>> read_batch(uint32_t batch, const sql::ExprRef& predicate) const;

  const std::vector<sql::ExprRef>& predicates() const { return predicates_; }

 private:
  // The batch cut to the projection, then `_rowaddr` and `_rowid`: an append refused by the
  // Arrow layer is the SQL engine's Arrow error, as it came.
  sql::Result<arrow::RecordBatch> output(const arrow::RecordBatch& batch) const;

  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const Schema> predicate_projection_;
  sql::ExprRef predicate_;
  ScanConfig config_;
  std::shared_ptr<const FragmentReader> reader_;
  std::vector<sql::ExprRef> predicates_;
};

class VimraPushdownScanExec final : public sql::ExecutionPlan {
 public:
  // An execution error carrying InvalidInput "Filter predicate '{}' references columns {},
  // but some of them were not found in the dataset schema: {}\nInner error: {}" for a column
  // the dataset lacks, and the Arrow error of a projection that already holds a row column.
  static sql::Result<std::shared_ptr<const VimraPushdownScanExec>> try_new(
      std::shared_ptr<const Dataset> dataset, table_format::FragmentList fragments,
      std::shared_ptr<const Schema> projection, sql::ExprRef predicate, ScanConfig config);

  VimraPushdownScanExec(std::shared_ptr<const Dataset> dataset,
                        table_format::FragmentList fragments,
                        std::shared_ptr<const Schema> projection, std::shared_ptr<const Schema> predicate_projection,
                        sql::ExprRef predicate, ScanConfig config, arrow::SchemaRef output_schema);

  const ScanConfig& config() const { return config_; }
  const sql::ExprRef& predicate() const { return predicate_; }
  const std::shared_ptr<const Schema>& predicate_projection() const { return predicate_projection_; }
  const table_format::FragmentList& fragments() const { return fragments_; }

  std::string name() const override { return "VimraPushdownScanExec"; }
  const sql::PlanProperties& properties() const override { return properties_; }
  arrow::SchemaRef schema() const override { return output_schema_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  std::optional<sql::MetricsSet> metrics() const override { return metrics_->clone_inner(); }
  sql::Result<sql::Statistics> statistics() const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<const Dataset> dataset_;
  table_format::FragmentList fragments_;
  std::shared_ptr<const Schema> projection_;
  std::shared_ptr<const Schema> predicate_projection_;
  sql::ExprRef predicate_;
  ScanConfig config_;
  arrow::SchemaRef output_schema_;
  sql::PlanProperties properties_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
