#pragma once
// The configuration of one filtered read: which fragments and rows to read, which columns
// to return, which filters to apply and how the work is spread over output partitions. A
// plain value: copies share the fragment list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/expr.h"
#include "vimra-core/error.h"
#include "vimra-core/projection.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/schema_source.h"
#include "vimra/exec/scan.h"

namespace vimra {

struct FilterPlan;

struct FilteredReadThreadingMode {
  enum class Kind : uint8_t { OnePartitionMultipleThreads, MultiplePartitions };
  Kind kind = Kind::OnePartitionMultipleThreads;
  size_t count = 1;

  static FilteredReadThreadingMode one_partition_multiple_threads(size_t n) {
    return {Kind::OnePartitionMultipleThreads, n};
  }
  static FilteredReadThreadingMode multiple_partitions(size_t n) { return {Kind::MultiplePartitions, n}; }
  // "OnePartitionMultipleThreads(8)", "MultiplePartitions(3)"
  std::string debug_string() const;
  bool operator==(const FilteredReadThreadingMode&) const = default;
};

struct FilteredReadOptions {
  std::optional<RowRange> scan_range_before_filter;
  std::optional<RowRange> scan_range_after_filter;
  bool with_deleted_rows = false;
  std::optional<uint32_t> batch_size;
  std::optional<size_t> fragment_readahead;
  table_format::FragmentList fragments;  // null: every fragment
  Projection projection;
  // What the index left over (shown in the plan); the read checks every row, selected by an
  // index or not, against the full filter.
  sql::ExprRef refine_filter;  // null: none
  sql::ExprRef full_filter;    // null: none
  FilteredReadThreadingMode threading_mode;

  // Every row of every fragment, no column, no filter, one partition with as many batch
  // tasks in flight as the compute pool has threads.
  static FilteredReadOptions basic_full_read(std::shared_ptr<const Dataset> dataset);

  // InvalidInput "with_deleted_rows is not supported when there is a scan range" when
  // deleted rows are asked for.
  Result<FilteredReadOptions> with_scan_range_before_filter(RowRange range) &&;
  // The same refusal when either scan range is set.
  Result<FilteredReadOptions> with_deleted_rows_included() &&;
  FilteredReadOptions with_filter(sql::ExprRef refine, sql::ExprRef full) &&;
  // The plan's refine and full filters, each possibly none, replacing the ones set before.
  // The index part is not kept: the read gets it as its index input.
  FilteredReadOptions with_filter_plan(const FilterPlan& plan) &&;
  FilteredReadOptions with_fragments(table_format::FragmentList f) && {
    fragments = std::move(f);
    return std::move(*this);
  }
  FilteredReadOptions with_projection(Projection p) && {
    projection = std::move(p);
    return std::move(*this);
  }
  FilteredReadOptions with_batch_size(uint32_t n) && {
    batch_size = n;
    return std::move(*this);
  }
  FilteredReadOptions with_fragment_readahead(size_t n) && {
    fragment_readahead = n;
    return std::move(*this);
  }
  FilteredReadOptions with_threading_mode(FilteredReadThreadingMode m) && {
    threading_mode = m;
    return std::move(*this);
  }

  // "FilteredReadOptions { scan_range_before_filter: None, ... }"
  std::string debug_string() const;
};

}  // namespace vimra
