// Format 2.0 lists, and binary columns written as lists of bytes.
//
// A list column is two columns in the file: the list's own column of end offsets (a null
// list's end has the page's null adjustment added) and its items. The offsets of the
// requested lists load first, at the priority of their rows; a step spawned once they are
// in works out which items those lists need and schedules them in a nested pass.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/buffer.h"
#include "vimra-encoding/decode_scheduling.h"

namespace vimra::encoding {

struct OffsetPageInfo {
  uint64_t offsets_in_page = 0;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items_referenced_by_page = 0;
};

// A run of consecutive lists within one page of the list column.
struct ListRequest {
  uint64_t num_lists = 0;
  // The run's values start with the stored end of the list before it.
  bool includes_extra_offset = false;
  uint64_t null_offset_adjustment = 0;
  uint64_t items_offset = 0;
  // Items the run's page references: no stored end may point past them.
  uint64_t items_in_page = 0;
};

struct ListRequestsIter {
  std::deque<ListRequest> list_requests;
  std::vector<RowRange> offsets_requests;

  // Ranges ascending (repeats allowed); each must lie within the pages.
  static Result<ListRequestsIter> from_ranges(const std::vector<RowRange>& ranges,
                                              const std::vector<OffsetPageInfo>& pages);
  // The runs that `num_offsets` scheduled offsets cover, in order.
  Result<std::vector<ListRequest>> take_offsets(uint64_t num_offsets);
};

struct NormalizedOffsets {
  std::vector<RowRange> item_ranges;
  std::vector<uint64_t> offsets;  // one more than the lists, the first 0
  arrow::BooleanBuffer validity;
};

// The stored ends of one scan line, in the order of its runs, as offsets into the items
// the line schedules; bad offsets are errors.
Result<NormalizedOffsets> normalize_list_offsets(std::span<const uint64_t> values,
                                                 const std::vector<ListRequest>& runs, uint64_t null_offset_adjustment,
                                                 const FileOrigin& origin);

// How many lists lie wholly below item `num_items`.
uint64_t lists_covered_by_items(std::span<const uint64_t> offsets, uint64_t num_items);

class ListFieldScheduler final : public FieldScheduler {
 public:
  explicit ListFieldScheduler(FileOrigin origin) : origin_(std::move(origin)) {}
  // `list_type` is a List or LargeList type; `column` the list's own column.
  static Result<std::shared_ptr<ListFieldScheduler>> try_new(const arrow::DataTypeRef& list_type,
                                                             const ColumnInfo& column, FieldSchedulerRef items,
                                                             BufferTable file_buffers, bool should_validate);
  std::string debug_string() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const FilterExpression& filter) const override;
  uint64_t num_rows() const override { return offsets_scheduler_->num_rows(); }

  FieldSchedulerRef offsets_scheduler_;
  FieldSchedulerRef items_scheduler_;
  arrow::FieldRef items_field_;
  arrow::DataTypeRef offset_type_;
  arrow::DataTypeRef list_type_;
  std::vector<OffsetPageInfo> offset_page_info_;
  FileOrigin origin_;
};

// A Binary, LargeBinary, Utf8 or LargeUtf8 field read through the list scheduler of its
// bytes.
class BinaryFieldScheduler final : public FieldScheduler {
 public:
  BinaryFieldScheduler(FieldSchedulerRef varbin_scheduler, arrow::DataTypeRef data_type)
      : varbin_scheduler_(std::move(varbin_scheduler)), data_type_(std::move(data_type)) {}
  std::string debug_string() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const FilterExpression& filter) const override;
  uint64_t num_rows() const override { return varbin_scheduler_->num_rows(); }

  FieldSchedulerRef varbin_scheduler_;
  arrow::DataTypeRef data_type_;
};

// The list type a binary type is stored as: List (or LargeList) of non-nullable UInt8 "item".
arrow::DataTypeRef binary_as_list_type(const arrow::DataType& binary_type);

}  // namespace vimra::encoding
