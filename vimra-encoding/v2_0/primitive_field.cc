// Scheduling and decoding one format 2.0 column page by page.
#include <fmt/format.h>

#include "vimra-core/debug_format.h"
#include "platform/arrow/display.h"
#include "vimra-core/arrow_error.h"
#include "vimra-encoding/decode_scheduling.h"

namespace vimra::encoding {

std::string SimplePriorityRange::debug_string() const {
  return fmt::format("SimplePriorityRange {{ priority: {} }}", priority_);
}

std::string ListPriorityRange::debug_string() const {
  return fmt::format(
      "ListPriorityRange {{ base: {}, offsets.len(): {}, cur_index_into_offsets: {}, cur_position: {} }}",
      base_->debug_string(), offsets_->size(), cur_index_into_offsets_, cur_position_);
}

// Moves on by items and passes on to base_ the number of lists whose end has been reached. With
// offsets {0, 3, 3, 7} and the cursor at list 0, advance(3) sets cur_position_ to 3, walks past
// both 3s and stops at 7, so base_ advances by 2: the empty list is passed together with the full
// one before it.
void ListPriorityRange::advance(uint64_t num_items) {
  cur_position_ += num_items;
  size_t i = cur_index_into_offsets_ + 1;
  const auto& o = *offsets_;
  // The cursor already stands on the last offset, so there is no further list to enter and base_
  // stays where it is.
  if (i >= o.size()) {
    base_->advance(0);
    return;
  }
  while (i < o.size() && o[i] <= cur_position_) ++i;
  // i stopped at the first offset beyond the position, so the list that holds the position starts
  // one entry earlier.
  const size_t next = i - 1;
  base_->advance(next - cur_index_into_offsets_);
  cur_index_into_offsets_ = next;
}

std::unique_ptr<PriorityRange> ListPriorityRange::box_clone() const {
  auto c = std::make_unique<ListPriorityRange>(base_->box_clone(), offsets_);
  // The constructor takes just the base and the offsets, so the cursor is copied by hand; a clone
  // without it would not carry on from this range's position.
  c->cur_index_into_offsets_ = cur_index_into_offsets_;
  c->cur_position_ = cur_position_;
  return c;
}

// The default for schedulers with nothing to load beforehand: a future that is already complete,
// with neither argument looked at.
rt::Future<Status> FieldScheduler::initialize(const FilterExpression& /*filter*/,
                                              const SchedulingContext& /*context*/) const {
  return rt::Future<Status>::ready(Status{});
}

// The default for decoders without children. A decoder that does take them has to override this,
// or every child handed to it ends in this error.
Status LogicalPageDecoder::accept_child(DecoderReady /*child*/) {
  return std::unexpected(VimraError::internal(
      fmt::format("The decoder {} does not expect children but received a child", debug_string())));
}

namespace {

std::string type_text(const arrow::DataTypeRef& t) { return t ? t->to_string() : std::string("null"); }

// Decodes one drained slice of a page. It shares ownership of the page's decoder, so it can still
// run after the PrimitiveFieldDecoder that made it is gone, and several tasks can read one page.
class PrimitiveFieldDecodeTask final : public v2_0::DecodeArrayTask {
 public:
  PrimitiveFieldDecodeTask(uint64_t skip, uint64_t take, bool validate, std::shared_ptr<const PrimitivePageDecoder> d,
                           arrow::DataTypeRef type)
      : skip_(skip), take_(take), validate_(validate), decoder_(std::move(d)), type_(std::move(type)) {}

  Result<arrow::ArrayRef> decode() && override {
    VIMRA_ASSIGN_OR_RETURN(auto block, decoder_->decode(skip_, take_));
    VIMRA_ASSIGN_OR_RETURN(auto data, to_arrow_data(std::move(block), type_, validate_));
    auto array = arrow::make_array(std::move(data));
    // Other types are finished here; what follows concerns dictionary arrays alone.
    if (type_->id() != arrow::TypeId::Dictionary) return array;
    // The stored form keeps nulls as null dictionary values; readers expect them in the keys.
    auto nulls = array->logical_nulls();
    // Equal counts mean that the keys already mark every null. With keys [0, 1, 0] over values
    // ["a", null] the keys mark none but one row is logically null, so the counts differ and the
    // mask is moved to the keys.
    if (!nulls || nulls->null_count() == array->null_count()) return array;
    arrow::ArrayData moved = array->data();
    moved.nulls = std::move(nulls);
    return VIMRA_TRY(arrow::try_make_array(std::move(moved)));
  }

 private:
  uint64_t skip_, take_;
  bool validate_;
  std::shared_ptr<const PrimitivePageDecoder> decoder_;
  arrow::DataTypeRef type_;
};

// One page's rows on their way from pending read to decode tasks. wait_for_loaded turns pending_
// into decoder_, and drain works after that has succeeded; until then the row counters report 0.
class PrimitiveFieldDecoder final : public LogicalPageDecoder {
 public:
  PrimitiveFieldDecoder(arrow::DataTypeRef type, PendingPageDecoder pending, uint64_t num_rows, uint32_t column_index,
                        uint32_t page_index, bool should_validate)
      : type_(std::move(type)),
        pending_(std::move(pending)),
        num_rows_(num_rows),
        column_index_(column_index),
        page_index_(page_index),
        should_validate_(should_validate) {}

  std::string debug_string() const override {
    return fmt::format("PrimitiveFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {}, .. }}", type_text(type_),
                       num_rows_, rows_drained_);
  }

  // The requested row count is ignored because a page loads as a whole: one successful wait makes
  // all its rows available, and further waits return at once.
  Status wait_for_loaded(uint64_t /*loaded_need*/) override {
    if (decoder_) return {};
    // Reached when an earlier wait used up pending_ without yielding a decoder, so the failure is
    // reported again and the spent future is not touched.
    if (!pending_.valid())
      return std::unexpected(VimraError::internal(fmt::format(
          "page {} of column {} failed to load earlier and cannot be waited on again", page_index_, column_index_)));
    VIMRA_ASSIGN_OR_RETURN(auto d, pending_.get());
    // Ownership becomes shared here so that each task from drain can hold the decoder too.
    decoder_ = std::shared_ptr<const PrimitivePageDecoder>(std::move(d));
    return {};
  }
  void on_loadable(std::move_only_function<void()> cb) override {
    // With nothing left to wait for, the callback runs right away, inside this call. That includes
    // a page whose load failed: its caller is woken and gets the error from wait_for_loaded.
    if (decoder_ || !pending_.valid()) {
      cb();
    } else {
      pending_.on_ready(std::move(cb));
    }
  }
  uint64_t rows_loaded() const override { return decoder_ ? num_rows_ : 0; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return decoder_ ? rows_drained_ : 0; }

  Result<NextDecodeTask> drain(uint64_t n) override {
    if (!decoder_)
      return std::unexpected(VimraError::internal(fmt::format(
          "drain was called on primitive field decoder for data type {} on column {} but the decoder was never "
          "awaited",
          type_text(type_), column_index_)));
    // Slices follow one another: two drains of 4 rows give tasks that skip 0 and then 4. The count
    // moves when the task is made, not when it is decoded, so the next slice does not depend on
    // the earlier task having run.
    const uint64_t skip = rows_drained_;
    rows_drained_ += n;
    return NextDecodeTask{std::make_unique<PrimitiveFieldDecodeTask>(skip, n, should_validate_, decoder_, type_), n};
  }
  arrow::DataTypeRef data_type() const override { return type_; }

 private:
  arrow::DataTypeRef type_;
  PendingPageDecoder pending_;
  std::shared_ptr<const PrimitivePageDecoder> decoder_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint32_t column_index_;
  uint32_t page_index_;
  bool should_validate_;
};

// Walks the ranges and the pages together, forward only, one page per schedule_next. It refers to
// the scheduler without owning it, so the scheduler must outlive the job.
class PrimitiveFieldSchedulingJob final : public SchedulingJob {
 public:
  PrimitiveFieldSchedulingJob(const PrimitiveFieldScheduler& scheduler, std::vector<RowRange> ranges)
      : scheduler_(scheduler), ranges_(std::move(ranges)) {
    for (const auto& r : ranges_) num_rows_ += r.len();
  }

  std::string debug_string() const override {
    return fmt::format(
        "PrimitiveFieldSchedulingJob {{ scheduler: {}, ranges: {}, page_idx: {}, range_idx: {}, global_row_offset: {} }}",
        scheduler_.debug_string(),
        debug::list(ranges_, [](const RowRange& r) { return fmt::format("{}..{}", r.start, r.end); }), page_idx_,
        range_idx_, global_row_offset_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  // One page per call: the parts of the remaining ranges that fall in the next page they touch.
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) override {
    const auto& pages = scheduler_.pages_;
    if (range_idx_ >= ranges_.size())
      return std::unexpected(VimraError::internal("schedule_next called on a finished primitive scheduling job"));
    const uint64_t start = ranges_[range_idx_].start;
    // The page cursor never goes back, so a range that starts before the current page cannot be
    // served any more.
    if (start < global_row_offset_)
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "rows are requested out of order: row {} comes after rows of a later page (from row {}) of column {}", start,
          global_row_offset_, scheduler_.column_index_)));
    // A page that ends exactly at start is passed as well, since its end is exclusive; the page
    // found therefore holds at least one wanted row.
    while (page_idx_ < pages.size() && global_row_offset_ + pages[page_idx_].num_rows <= start) {
      global_row_offset_ += pages[page_idx_].num_rows;
      ++page_idx_;
    }
    if (page_idx_ >= pages.size())
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "row {} is past the {} rows of column {}", start, scheduler_.num_rows_, scheduler_.column_index_)));
    const auto& page = pages[page_idx_];
    const uint64_t page_end = global_row_offset_ + page.num_rows;
    std::vector<RowRange> in_page;
    uint64_t rows = 0;
    while (range_idx_ < ranges_.size() && ranges_[range_idx_].start < page_end) {
      auto& r = ranges_[range_idx_];
      // The first range was checked above; this catches later ones. In a page of rows 100..150,
      // the range 50..60 after 120..130 also starts before page_end, and the subtraction below
      // would wrap around.
      if (r.start < global_row_offset_)
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "rows are requested out of order: row {} comes after rows of a later page of column {}", r.start,
            scheduler_.column_index_)));
      const uint64_t end = std::min(r.end, page_end);
      // Page schedulers count rows from their own page's start, so the column's row numbers are
      // shifted.
      in_page.push_back({r.start - global_row_offset_, end - global_row_offset_});
      rows += end - r.start;
      if (end == r.end) {
        ++range_idx_;
      } else {
        r.start = end;  // the rest falls in later pages
        break;
      }
    }
    // A column of several pages, scheduled from its first row on, reads the plain values of
    // batches that cross its pages' ends into batch blocks.
    if (!landing_ && num_rows_ > 0 && scheduled_ == 0 && pages.size() > 1 && context.batch_rows > 0 &&
        context.path.size() == 1 && context.io && context.io->reads_into_targets())
      landing_ = std::make_unique<ValueLanding>(context.batch_rows, num_rows_);
    // Raised after the test above, so landing_ is created by the job's first step or not at all,
    // and its batches are counted from the job's first row.
    scheduled_ += rows;
    std::optional<PendingPageDecoder> landed;
    if (landing_) landed = page.scheduler->schedule_landed(in_page, context.io, priority.current_priority(), *landing_, 1);
    // A page that declines to land still has its rows reported to landing_, and is then read the
    // ordinary way below.
    if (landing_ && !landed) landing_->pass(rows);
    auto pending = landed ? std::move(*landed)
                          : page.scheduler->schedule_ranges(in_page, context.io, priority.current_priority());
    // The decoder's row count is what was asked of the page, not the page's size: 10 for rows
    // 90..100 of a 100-row page.
    auto decoder = std::make_unique<PrimitiveFieldDecoder>(scheduler_.data_type_, std::move(pending), rows,
                                                           scheduler_.column_index_, page.page_index,
                                                           scheduler_.should_validate_);
    ScheduledScanLine line;
    line.decoders.push_back(context.locate_decoder(std::move(decoder)));
    line.rows_scheduled = rows;
    return line;
  }

 private:
  const PrimitiveFieldScheduler& scheduler_;
  // The job's own copy: schedule_next moves the start of a range that runs on into a later page.
  std::vector<RowRange> ranges_;
  // The total asked for at the start; it does not shrink as ranges are scheduled.
  uint64_t num_rows_ = 0;
  size_t page_idx_ = 0;
  size_t range_idx_ = 0;
  // The column row at which page page_idx_ starts; the two move together.
  uint64_t global_row_offset_ = 0;
  uint64_t scheduled_ = 0;
  std::unique_ptr<ValueLanding> landing_;
};

}  // namespace

Result<std::shared_ptr<PrimitiveFieldScheduler>> PrimitiveFieldScheduler::try_new(arrow::DataTypeRef data_type,
                                                                                  const ColumnInfo& column,
                                                                                  BufferTable file_buffers,
                                                                                  bool should_validate) {
  auto s = std::make_shared<PrimitiveFieldScheduler>();
  s->data_type_ = std::move(data_type);
  s->should_validate_ = should_validate;
  s->column_index_ = column.index;
  static const std::vector<std::pair<uint64_t, uint64_t>> kNone;
  const auto& column_buffers = column.buffer_offsets_and_sizes ? *column.buffer_offsets_and_sizes : kNone;
  // A column without page infos has no rows, so schedule_ranges then refuses any range.
  if (!column.page_infos) return s;
  uint32_t page_index = 0;
  for (const auto& page : *column.page_infos) {
    // Pages without rows are passed over before their encoding is looked at: they are never
    // scheduled (a scheduling step covers at least one row), so what they describe is never
    // read either. Their positions still count.
    if (page.num_rows == 0) {
      ++page_index;
      continue;
    }
    if (!page.encoding.is_v2_0())
      return std::unexpected(column.origin.corrupt(fmt::format("column {} mixes page formats", column.index)));
    PageBuffers buffers{page.buffer_offsets_and_sizes, column_buffers, file_buffers, column.origin};
    auto sched = VIMRA_TRY(create_primitive_page_scheduler(page.encoding.v2_0_encoding(), s->data_type_, page.num_rows, buffers));
    // schedule_ranges checks ranges against this total, and schedule_next adds up the same page
    // sizes; a total that fits keeps those sums from wrapping.
    if (__builtin_add_overflow(s->num_rows_, page.num_rows, &s->num_rows_))
      return std::unexpected(column.origin.corrupt("a column's row count overflows"));
    // Pages of 5, 0 and 7 rows leave two entries here, with page_index 0 and 2, so error messages
    // still name the page's position in the column.
    s->pages_.push_back({std::move(sched), page.num_rows, page_index});
    ++page_index;
  }
  return s;
}

std::string PrimitiveFieldScheduler::debug_string() const {
  const std::string pages = debug::list(pages_, [](const PrimitivePage& p) {
    return fmt::format("PrimitivePage {{ scheduler: {}, num_rows: {}, page_index: {} }}", p.scheduler->debug_string(),
                       p.num_rows, p.page_index);
  });
  return fmt::format(
      "PrimitiveFieldScheduler {{ data_type: {}, page_schedulers: {}, num_rows: {}, should_validate: {}, "
      "column_index: {} }}",
      type_text(data_type_), pages, num_rows_, should_validate_, column_index_);
}

// Each range must be non-empty and end within the column. Their order is not checked here but in
// schedule_next, page by page. An empty list gives a job of 0 rows, on which schedule_next must
// not be called.
Result<std::unique_ptr<SchedulingJob>> PrimitiveFieldScheduler::schedule_ranges(
    const std::vector<RowRange>& ranges, const FilterExpression& /*filter*/) const {
  for (const auto& r : ranges)
    if (r.end > num_rows_ || r.start >= r.end)
      return std::unexpected(VimraError::invalid_input(
          fmt::format("rows [{}, {}) are not within the {} rows of column {}", r.start, r.end, num_rows_, column_index_)));
  return std::make_unique<PrimitiveFieldSchedulingJob>(*this, ranges);
}

}  // namespace vimra::encoding
