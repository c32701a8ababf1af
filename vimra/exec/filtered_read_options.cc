/*
 * Builds the settings of a filtered read in chained steps and prints them as text. The steps run
 * on an expiring object, change it and return it by move, so a named object has to be moved into
 * the chain. Deleted rows and scan ranges exclude each other, and each of the two steps concerned
 * tests for what the other sets, so the conflict is found in either order.
 */
#include "vimra/exec/filtered_read_options.h"

#include <fmt/format.h>

#include "vimra-core/cpu_runtime.h"
#include "vimra/exec/debug_forms.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {

namespace {

constexpr const char* kRangeWithDeletedRows = "with_deleted_rows is not supported when there is a scan range";

// A batch size of 1024 prints as "Some(1024)", an unset one as "None".
template <typename T>
std::string opt_debug(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string expr_debug(const sql::ExprRef& e) { return e ? "Some(" + e->to_string() + ")" : std::string("None"); }

}  // namespace

std::string FilteredReadThreadingMode::debug_string() const {
  return fmt::format("{}({})", kind == Kind::OnePartitionMultipleThreads ? "OnePartitionMultipleThreads" : "MultiplePartitions",
                     count);
}

FilteredReadOptions FilteredReadOptions::basic_full_read(std::shared_ptr<const Dataset> dataset) {
  FilteredReadOptions o;
  o.projection = Projection::full(dataset_schema_source(std::move(dataset)));
  o.threading_mode = FilteredReadThreadingMode::one_partition_multiple_threads(get_num_compute_intensive_cpus());
  return o;
}

Result<FilteredReadOptions> FilteredReadOptions::with_scan_range_before_filter(RowRange range) && {
  // The test comes before the assignment, so a refused call leaves the options unchanged.
  if (with_deleted_rows) return std::unexpected(VimraError::invalid_input(kRangeWithDeletedRows));
  scan_range_before_filter = range;
  return std::move(*this);
}

Result<FilteredReadOptions> FilteredReadOptions::with_deleted_rows_included() && {
  if (scan_range_before_filter || scan_range_after_filter) {
    return std::unexpected(VimraError::invalid_input(kRangeWithDeletedRows));
  }
  with_deleted_rows = true;
  return std::move(*this);
}

// Both filters are replaced, so passing null clears one set earlier.
FilteredReadOptions FilteredReadOptions::with_filter(sql::ExprRef refine, sql::ExprRef full) && {
  refine_filter = std::move(refine);
  full_filter = std::move(full);
  return std::move(*this);
}

FilteredReadOptions FilteredReadOptions::with_filter_plan(const FilterPlan& plan) && {
  return std::move(*this).with_filter(plan.refine_expr, plan.full_expr);
}

std::string FilteredReadOptions::debug_string() const {
  // Doubled braces print as single ones, and the arguments must follow the order of the
  // placeholders. A null fragment list prints as "None", while an empty list still prints inside
  // "Some(...)".
  return fmt::format(
      "FilteredReadOptions {{ scan_range_before_filter: {}, scan_range_after_filter: {}, with_deleted_rows: {}, "
      "batch_size: {}, fragment_readahead: {}, fragments: {}, projection: {}, refine_filter: {}, full_filter: {}, "
      "threading_mode: {} }}",
      optional_range_debug(scan_range_before_filter), optional_range_debug(scan_range_after_filter), with_deleted_rows,
      opt_debug(batch_size), opt_debug(fragment_readahead),
      fragments ? "Some(" + fragments_debug(*fragments) + ")" : std::string("None"),
      projection.debug_string(), expr_debug(refine_filter), expr_debug(full_filter), threading_mode.debug_string());
}

}  // namespace vimra
