#include "vimra/exec/filtered_read_planning.h"

#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/filtered_read_ranges.h"

namespace vimra {

Result<FragmentScanInfo> load_fragment_info(const std::shared_ptr<const Dataset>& dataset,
                                            const table_format::Fragment& fragment, bool with_deleted_rows,
                                            bool manifest_record) {
  FragmentScanInfo info;
  if (manifest_record) {
    info.fragment.emplace(FileFragment::of_manifest_record(dataset, fragment));
  } else {
    info.fragment.emplace(dataset, fragment);
  }
  if (!with_deleted_rows) info.deletion_vector = VIMRA_TRY(info.fragment->get_deletion_vector());
  info.num_physical_rows = VIMRA_TRY(info.fragment->physical_rows());
  // The rows a scan range counts are the live ones, with stable row ids too: a fragment's
  // id sequence keeps the ids of its deleted rows (offsets map through it), so its length
  // would count them and a limit or offset would skip live rows of later fragments.
  info.num_live_rows = with_deleted_rows ? info.num_physical_rows : VIMRA_TRY(info.fragment->count_rows());
  // Without stable ids a row's id is its address: nothing is made for that, and only an
  // index selection over the fragment ever maps ids to offsets (plan_fragment_read).
  if ((dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0) {
    info.row_ids = VIMRA_TRY(load_row_id_sequence(*dataset, fragment));
  }
  return info;
}

std::optional<FragmentReadPlan> plan_fragment_read(const FilteredReadOptions& options, FragmentScanInfo& f,
                                                   const IndexRowSelection* selection, const sql::ExprRef& filter,
                                                   const std::shared_ptr<const Projection>& projection,
                                                   const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                   uint32_t batch_size, uint32_t position, uint64_t offset,
                                                   PlannedTotals& totals) {
  const uint64_t rows = options.with_deleted_rows ? f.num_physical_rows : f.num_live_rows;
  const auto id = static_cast<uint32_t>(f.fragment->id());
  std::vector<RowRange> ranges;
  // The rows an index selects are checked against the whole filter, also when its answer
  // is exact: index files carry no checksum, and a damaged one can name rows the filter
  // does not match, which a delete or an update would then change. The filter's columns
  // are in the read already (the fragments the index does not cover need them), so the
  // check is one evaluation over the selected rows.
  if (selection && selection->covered_fragments->contains(id) && selection->kind != index::ResultKind::AtLeast) {
    if (f.row_ids) {
      ranges = f.row_ids->mask_to_offset_ranges(selection->mask);
    } else {
      // Row ids are the addresses: the mask's entry for the fragment gives the offsets.
      ranges = masked_offset_ranges(selection->mask, id, f.num_physical_rows);
    }
    if (f.deletion_vector) ranges = subtract_deleted_rows(std::move(ranges), *f.deletion_vector);
    std::erase_if(ranges, [](const RowRange& r) { return r.end <= r.start; });
  } else {
    // A fragment of no rows and no deletions keeps its one range 0..0: it is planned, read
    // (to nothing) and counted as a scanned range like any other.
    ranges = live_row_ranges(f.num_physical_rows, f.deletion_vector.get());
  }
  if (options.scan_range_before_filter) {
    ranges = cut_ranges_to_scan_range(std::move(ranges), offset, rows, *options.scan_range_before_filter);
  }
  if (ranges.empty()) return std::nullopt;
  for (const auto& r : ranges) totals.rows += r.end - r.start;
  totals.ranges += ranges.size();
  FragmentReadPlan plan;
  plan.filter = filter;
  plan.fragment = std::move(f.fragment);
  plan.ranges = std::move(ranges);
  plan.projection = projection;
  plan.scan_scheduler = scheduler;
  plan.batch_size = batch_size;
  plan.priority = position;
  plan.with_deleted_rows = options.with_deleted_rows;
  return plan;
}

namespace {

void add_totals(const FilteredReadMetrics& metrics, const PlannedTotals& totals) {
  metrics.rows_scanned->add(totals.rows);
  metrics.ranges_scanned->add(totals.ranges);
}

}  // namespace

std::vector<FragmentReadPlan> plan_fragment_reads(const FilteredReadOptions& options,
                                                  std::vector<FragmentScanInfo> fragments,
                                                  const IndexRowSelection* selection, const FilteredReadMetrics& metrics,
                                                  const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                  uint32_t batch_size, std::shared_ptr<const Projection> projection) {
  std::vector<FragmentReadPlan> plans;
  if (projection == nullptr) projection = std::make_shared<const Projection>(options.projection);
  uint64_t offset = 0;
  uint32_t position = 0;
  PlannedTotals totals;
  plans.reserve(fragments.size());
  for (auto& f : fragments) {
    const uint64_t rows = options.with_deleted_rows ? f.num_physical_rows : f.num_live_rows;
    if (auto plan = plan_fragment_read(options, f, selection, options.full_filter, projection, scheduler, batch_size,
                                       position, offset, totals)) {
      plans.push_back(std::move(*plan));
    }
    offset += rows;
    ++position;
  }
  add_totals(metrics, totals);
  return plans;
}

}  // namespace vimra
