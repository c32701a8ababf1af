// The scheduling side of a format 2.1 read: one scheduler per field of the projection. Only
// leaves have columns (and pages); struct and list nodes schedule their leaves in row order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/field_decoders.h"
#include "vimra-encoding/structural/structural_page.h"

namespace vimra::encoding {

class DecompressionStrategy;

struct StructuralScanLine {
  // Futures of the pages of this step, each yielding the page decoder with its field path.
  std::vector<Lazy<LoadedPage>> pages;
  uint64_t rows_scheduled = 0;
};

class StructuralSchedulingJob {
 public:
  virtual ~StructuralSchedulingJob() = default;
  virtual std::string debug_string() const = 0;
  // The next step, or nothing once every row is scheduled.
  virtual Result<std::optional<StructuralScanLine>> schedule_next(SchedulingContext& context) = 0;
};

class StructuralFieldScheduler {
 public:
  virtual ~StructuralFieldScheduler() = default;
  virtual std::string debug_string() const = 0;
  // Loads (or finds in the context's cache) the page metadata of every column below. Runs on
  // the scheduling task, which may wait for it; the reads of one column go out together.
  virtual Status initialize(const FilterExpression& filter, SchedulingContext& context) = 0;
  // Ranges ascending, none empty.
  virtual Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                           const FilterExpression& filter) const = 0;
  // The leaf columns below, depth-first.
  virtual void collect_leaves(std::vector<class StructuralPrimitiveFieldScheduler*>& out) = 0;
};

struct StructuralSchedulerSettings {
  std::shared_ptr<const DecompressionStrategy> decompression;
  bool cache_repetition_index = false;
  bool validate_on_decode = false;
};

// The scheduler of one page from its PageInfo (all-null, mini-block or full-zip layout);
// `origin` is the page's file and column.
// `owner` keeps `page` alive (the column's page list); record bytes are then shared, not copied.
Result<PageInfoAndScheduler> create_structural_page_scheduler(const PageInfo& page, uint64_t page_index,
                                                              const StructuralSchedulerSettings& settings,
                                                              const FileOrigin& origin,
                                                              const RecordOwner& owner = nullptr);

class StructuralPrimitiveFieldScheduler final : public StructuralFieldScheduler {
 public:
  static Result<std::unique_ptr<StructuralPrimitiveFieldScheduler>> try_new(const ColumnInfo& column,
                                                                            const StructuralSchedulerSettings& settings);
  std::string debug_string() const override;
  Status initialize(const FilterExpression& filter, SchedulingContext& context) override;
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                   const FilterExpression& filter) const override;
  void collect_leaves(std::vector<StructuralPrimitiveFieldScheduler*>& out) override { out.push_back(this); }

  const std::vector<PageInfoAndScheduler>& page_schedulers() const { return page_schedulers_; }
  uint32_t column_index() const { return column_index_; }

  // The column's page states from the cache, or the pending loads of every page (submitted
  // now); `finish_initialize` installs them.
  struct Initializing {
    std::shared_ptr<const class ColumnPageStates> cached;
    std::vector<Lazy<CachedPageStateRef>> pending;
  };
  Initializing start_initialize(SchedulingContext& context);
  Status finish_initialize(Initializing init, SchedulingContext& context);

 private:
  std::vector<PageInfoAndScheduler> page_schedulers_;
  uint32_t column_index_ = 0;
};

class StructuralStructScheduler final : public StructuralFieldScheduler {
 public:
  StructuralStructScheduler(std::vector<std::unique_ptr<StructuralFieldScheduler>> children, arrow::Fields child_fields)
      : children_(std::move(children)), child_fields_(std::move(child_fields)) {}
  std::string debug_string() const override;
  // The page metadata reads of every column below go out before any is awaited.
  Status initialize(const FilterExpression& filter, SchedulingContext& context) override;
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                   const FilterExpression& filter) const override;
  void collect_leaves(std::vector<StructuralPrimitiveFieldScheduler*>& out) override {
    for (auto& c : children_) c->collect_leaves(out);
  }

 private:
  std::vector<std::unique_ptr<StructuralFieldScheduler>> children_;
  arrow::Fields child_fields_;
};

class StructuralListScheduler final : public StructuralFieldScheduler {
 public:
  explicit StructuralListScheduler(std::unique_ptr<StructuralFieldScheduler> child) : child_(std::move(child)) {}
  std::string debug_string() const override;
  Status initialize(const FilterExpression& filter, SchedulingContext& context) override {
    return child_->initialize(filter, context);
  }
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                   const FilterExpression& filter) const override;
  void collect_leaves(std::vector<StructuralPrimitiveFieldScheduler*>& out) override { child_->collect_leaves(out); }

 private:
  std::unique_ptr<StructuralFieldScheduler> child_;
};

// Consumes, per leaf column in depth-first order, the next entry of `column_indices`.
class StructuralColumnCursor {
 public:
  StructuralColumnCursor(const std::vector<ColumnInfoRef>& infos, const std::vector<uint32_t>& indices)
      : infos_(infos), indices_(indices) {}
  Result<ColumnInfoRef> next_column();

 private:
  const std::vector<ColumnInfoRef>& infos_;
  const std::vector<uint32_t>& indices_;
  size_t pos_ = 0;
};

Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_field_scheduler(
    const StructuralSchedulerSettings& settings, const arrow::Field& field, StructuralColumnCursor& cursor);

// The root: a struct over the schema's top-level fields.
Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_root_scheduler(
    const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const StructuralSchedulerSettings& settings);

}  // namespace vimra::encoding
