// The field scheduler of blob columns (values stored outside the pages).
#pragma once

#include "vimra-encoding/decode_scheduling.h"

namespace vimra::encoding {

// Schedules a blob column by wrapping the scheduler of its descriptions: initialization and the
// row count pass straight through, as there is one description per blob, while schedule_ranges
// adds the step that later fetches the bytes.
class BlobFieldScheduler final : public FieldScheduler {
 public:
  BlobFieldScheduler(FieldSchedulerRef descriptions, FileOrigin origin)
      : descriptions_(std::move(descriptions)), origin_(std::move(origin)) {}
  std::string debug_string() const override;
  rt::Future<Status> initialize(const FilterExpression& filter, const SchedulingContext& context) const override {
    return descriptions_->initialize(filter, context);
  }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const FilterExpression& filter) const override;
  uint64_t num_rows() const override { return descriptions_->num_rows(); }

 private:
  FieldSchedulerRef descriptions_;
  // Passed down to the decoders, which build their corruption errors from it.
  FileOrigin origin_;
};

}  // namespace vimra::encoding
