#pragma once
// The leaf plan node that streams whole fragments of one dataset version (the projection,
// then `_rowid` and `_rowaddr` when asked), optionally cut to a range of live-row positions
// across the fragments. Fragments are opened ahead in parallel and delivered in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/schema.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra/exec/scan_settings.h"

namespace vimra {

struct VimraScanConfig {
  size_t batch_size = 8192;
  size_t batch_readahead = 16;
  std::optional<size_t> fragment_readahead;
  uint64_t io_buffer_size = kDefaultIoBufferSize;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_make_deletions_null = false;
  bool ordered_output = false;

  std::string debug_string() const;
};

class VimraScanExec final : public sql::ExecutionPlan {
 public:
  // InvalidInput for a batch size of 0 or beyond 32 bits, and for a projection that already
  // holds a row column the flags ask to append.
  static Result<std::shared_ptr<const VimraScanExec>> try_new(std::shared_ptr<const Dataset> dataset,
                                                              table_format::FragmentList fragments,
                                                              std::optional<RowRange> range,
                                                              std::shared_ptr<const Schema> projection,
                                                              VimraScanConfig config,
                                                              ScanSettings settings = ScanSettings::from_process());

  const VimraScanConfig& config() const { return config_; }
  const std::optional<RowRange>& range() const { return range_; }

  std::string name() const override { return "VimraScanExec"; }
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

  VimraScanExec(std::shared_ptr<const Dataset> dataset, table_format::FragmentList fragments,
                std::optional<RowRange> range, std::shared_ptr<const Schema> projection, arrow::SchemaRef output_schema,
                VimraScanConfig config, ScanSettings settings);

 private:
  std::shared_ptr<const Dataset> dataset_;
  table_format::FragmentList fragments_;
  std::optional<RowRange> range_;
  std::shared_ptr<const Schema> projection_;
  arrow::SchemaRef output_schema_;
  sql::PlanProperties properties_;
  VimraScanConfig config_;
  ScanSettings settings_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_ = std::make_shared<sql::ExecutionPlanMetricsSet>();
};

}  // namespace vimra
