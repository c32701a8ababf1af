#pragma once
// The read planning of the filtered read: each fragment's rows loaded (its row count, its
// deletions and its row ids), then the row ranges each fragment's read takes, with the rows
// and ranges planned added to the node's metrics.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sql/expr.h"
#include "vimra-core/deletion.h"
#include "vimra-core/projection.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/scheduler.h"
#include "vimra-table/fragment.h"
#include "vimra-table/row_id_sequence.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/fragment/fragment.h"

namespace vimra {

struct IndexRowSelection;
struct FilteredReadMetrics;

struct FragmentScanInfo {
  std::optional<FileFragment> fragment;
  // The stable row ids' sequence; null without stable ids, where a row's id is its address.
  std::shared_ptr<const table_format::RowIdSequence> row_ids;
  std::shared_ptr<const DeletionVector> deletion_vector;  // null: none, or deleted rows included
  uint64_t num_physical_rows = 0;
  uint64_t num_live_rows = 0;
};

// `manifest_record`: `fragment` is one of the dataset's manifest's records, which the loaded
// fragment then reads where it lies instead of copying it.
Result<FragmentScanInfo> load_fragment_info(const std::shared_ptr<const Dataset>& dataset,
                                            const table_format::Fragment& fragment, bool with_deleted_rows,
                                            bool manifest_record = false);

struct FragmentReadPlan {
  sql::ExprRef filter;
  std::optional<FileFragment> fragment;
  std::vector<RowRange> ranges;
  std::shared_ptr<const Projection> projection;
  std::shared_ptr<io::ScanScheduler> scan_scheduler;
  uint32_t batch_size = 1;
  uint32_t priority = 0;
  bool with_deleted_rows = false;
  // A piece of a large fragment (read_fragment_piece): read by a task of its own, its pages
  // read on that task's thread.
  bool piece = false;
  // For a piece: whether the plan it was cut from reads at least half of the fragment's rows.
  bool whole_read = false;
  // The data files the query's nodes share (FragmentOpenOptions::query_files); set on a
  // small answer's plans when a node above will open their fragments again.
  std::shared_ptr<QueryOpenedFiles> query_files;
};

// The rows read and ranges planned, added to the metrics once per batch of plans.
struct PlannedTotals {
  uint64_t rows = 0;
  uint64_t ranges = 0;
};

// The plan of one fragment (at `position` in the list, `offset` live rows after its start);
// none when it has no rows to read. The fragment moves into the plan.
std::optional<FragmentReadPlan> plan_fragment_read(const FilteredReadOptions& options, FragmentScanInfo& f,
                                                   const IndexRowSelection* selection, const sql::ExprRef& filter,
                                                   const std::shared_ptr<const Projection>& projection,
                                                   const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                   uint32_t batch_size, uint32_t position, uint64_t offset,
                                                   PlannedTotals& totals);

// One plan per fragment with rows to read, in the fragments' order; never waits. The
// fragments move into their plans. The plans share `projection` (the options' projection,
// made here when none is given).
std::vector<FragmentReadPlan> plan_fragment_reads(const FilteredReadOptions& options,
                                                  std::vector<FragmentScanInfo> fragments,
                                                  const IndexRowSelection* selection, const FilteredReadMetrics& metrics,
                                                  const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                  uint32_t batch_size,
                                                  std::shared_ptr<const Projection> projection = nullptr);

}  // namespace vimra
