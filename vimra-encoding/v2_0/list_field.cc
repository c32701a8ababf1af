// Format 2.0 lists: requests over the list column's pages, the spawned step that turns
// loaded ends into item ranges and schedules the items, and the list decoder and task.
#include "vimra-encoding/v2_0/list_field.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/rt/pool.h"
#include "vimra-core/arrow_error.h"

namespace vimra::encoding {

namespace {


bool is_large(const arrow::DataType& t) { return t.id() == arrow::TypeId::LargeList; }

}  // namespace

// ---- requests ----

Result<ListRequestsIter> ListRequestsIter::from_ranges(const std::vector<RowRange>& ranges,
                                                       const std::vector<OffsetPageInfo>& pages) {
  // Builds two matching queues: row ranges to read from the offsets column, and runs that say how
  // to interpret the values read. With two pages of 10 lists that refer to 25 and 30 items, the
  // range [4, 12) reads offsets [3, 12) and gives a run of 6 lists with an extra offset and item
  // base 0, then a run of 2 lists without one and item base 25. That is 1 + 6 + 2 = 9 values.
  ListRequestsIter it;
  size_t page = 0;
  uint64_t page_start = 0;
  uint64_t items_offset = 0;
  auto past_the_pages = [&](const RowRange& r) {
    return VimraError::invalid_input(fmt::format("lists [{}, {}) are not within the {} pages of a list column", r.start,
                                                 r.end, pages.size()));
  };
  // Keeps the three in step: page_start is the first row of the current page, and items_offset the
  // number of items that earlier pages refer to.
  auto next_page = [&]() {
    page_start += pages[page].offsets_in_page;
    items_offset += pages[page].num_items_referenced_by_page;
    ++page;
  };
  for (const auto& range : ranges) {
    // An empty range gets neither an offsets request nor a run; the two queues have to agree.
    if (range.start >= range.end) continue;
    if (page >= pages.size()) return std::unexpected(past_the_pages(range));
    // A repeated range may begin on the page before the current one: start over from the first page.
    if (range.start < page_start) {
      page = 0;
      page_start = 0;
      items_offset = 0;
    }
    // The page carries over from the previous range, so ascending ranges walk the pages once.
    while (range.start >= page_start + pages[page].offsets_in_page) {
      next_page();
      if (page >= pages.size()) return std::unexpected(past_the_pages(range));
    }
    uint64_t start = range.start;
    // Only ends are stored, so a list starts at the end before it, and that value has to be read
    // as well. The first list of a page needs none: it starts at item 0 of the page.
    bool extra = start != page_start;
    it.offsets_requests.push_back({extra ? start - 1 : start, range.end});
    while (start < range.end) {
      const uint64_t page_end = page_start + pages[page].offsets_in_page;
      // Stepping on only when the range goes further leaves the cursor on the last page used. The
      // next range may begin there, and a range that ends exactly with the last page is no error.
      const bool last = page_end >= range.end;
      const uint64_t stop = std::min(page_end, range.end);
      it.list_requests.push_back({stop - start, extra, pages[page].null_offset_adjustment, items_offset,
                                  pages[page].num_items_referenced_by_page});
      // Just the first run of a range can have the extra offset; later runs begin at a page start.
      extra = false;
      start = stop;
      if (!last) {
        next_page();
        if (page >= pages.size()) return std::unexpected(past_the_pages(range));
      }
    }
  }
  return it;
}

// Takes the runs that a step of n stored offsets covers. n counts values and not lists: a run of 6
// lists with an extra offset uses up 7. Runs come out in the order from_ranges queued them, so
// calls must follow the order of the offsets steps.
Result<std::vector<ListRequest>> ListRequestsIter::take_offsets(uint64_t n) {
  std::vector<ListRequest> out;
  while (n > 0) {
    if (list_requests.empty())
      return std::unexpected(VimraError::internal(fmt::format("{} list offsets were scheduled beyond the lists asked for", n)));
    auto& front = list_requests.front();
    if (front.includes_extra_offset) --n;  // it starts the run and is no list
    if (n >= front.num_lists) {
      n -= front.num_lists;
      out.push_back(front);
      list_requests.pop_front();
    } else {
      ListRequest part = front;
      part.num_lists = n;
      out.push_back(part);
      front.includes_extra_offset = false;
      front.num_lists -= n;
      n = 0;
    }
  }
  return out;
}

// ---- offsets ----

Result<NormalizedOffsets> normalize_list_offsets(std::span<const uint64_t> values, const std::vector<ListRequest>& runs,
                                                 uint64_t adj, const FileOrigin& origin) {
  // The modulo below would divide by zero.
  if (adj == 0) return std::unexpected(origin.corrupt("a list page has a null offset adjustment of 0"));
  uint64_t total_lists = 0;
  for (const auto& r : runs) total_lists += r.num_lists;
  // Joins the runs into one list of offsets from 0, one validity bit per list, and the item ranges
  // to read. With adj 6, values [2, 8, 5] and one run of 2 lists with an extra offset, item base
  // 25 and 5 items in the page: the 2 is just a start, 8 is a null list ending at 2, and 5 ends
  // the second list. The offsets become [0, 0, 3], the validity null then valid, and the items
  // [27, 30).
  NormalizedOffsets out;
  out.offsets.reserve(total_lists + 1);
  out.offsets.push_back(0);
  arrow::BooleanBufferBuilder validity(static_cast<int64_t>(total_lists));
  uint64_t last = 0;
  size_t pos = 0;
  for (const auto& run : runs) {
    // Such a run has no values. Skipping it keeps the window below from being empty, so window[0]
    // and window[count - 1] exist.
    if (run.num_lists == 0 && !run.includes_extra_offset) continue;
    const uint64_t count = run.num_lists + (run.includes_extra_offset ? 1 : 0);
    // pos never passes values.size(), because this check comes before each advance, so the
    // subtraction cannot wrap.
    if (values.size() - pos < count)
      return std::unexpected(origin.corrupt(fmt::format(
          "a list page holds {} of the {} offsets its lists need", values.size() - pos, pos + count)));
    // A run without the extra offset begins its page: its first list starts at item 0.
    // Its values still start at `pos`: a repeated row can put two such runs in one line.
    const auto window = values.subspan(pos, count);
    const uint64_t items_start = run.includes_extra_offset ? window[0] % adj : 0;
    const uint64_t items_end = run.num_lists == 0 ? items_start : window[count - 1] % adj;
    // Values at or above adj mark null lists. The extra offset is skipped: its mark belongs to a
    // list that was not asked for.
    for (size_t i = run.includes_extra_offset ? 1 : 0; i < count; ++i) validity.append(window[i] < adj);
    // Without an extra offset the first list starts at 0, so its length is its end. The loop below
    // covers only neighboring pairs and would miss it. Either way a run adds exactly num_lists
    // offsets.
    if (!run.includes_extra_offset && count > 0) {
      last += window[0] % adj;
      out.offsets.push_back(last);
    }
    for (size_t i = 0; i + 1 < count; ++i) {
      const uint64_t s = window[i] % adj;
      const uint64_t e = window[i + 1] % adj;
      // The lengths are unsigned, so a decreasing pair would wrap to a huge item count.
      if (e < s)
        return std::unexpected(origin.corrupt(fmt::format(
            "End is less than start in window {} with null_offset_adjustment={} we get start={} and end={}",
            fmt::format("[{}, {}]", window[i], window[i + 1]), adj, s, e)));
      last += e - s;
      out.offsets.push_back(last);
    }
    // Otherwise the range would run on into items that belong to the next page.
    if (items_end > run.items_in_page)
      return std::unexpected(origin.corrupt(fmt::format(
          "a list page's offsets reach item {} but the page references {} items", items_end, run.items_in_page)));
    // A run of only empty or null lists reads nothing. The others turn page-relative positions
    // into positions in the items column.
    if (items_start < items_end) {
      uint64_t a = 0, b = 0;
      if (__builtin_add_overflow(items_start, run.items_offset, &a) ||
          __builtin_add_overflow(items_end, run.items_offset, &b))
        return std::unexpected(origin.corrupt("a list's item positions overflow"));
      out.item_ranges.push_back({a, b});
    }
    pos += count;
  }
  out.validity = validity.finish();
  return out;
}

// Counts the lists whose items all lie within the first x items; offsets must be ascending. For
// [0, 3, 3, 7], x = 3 gives 2, as the empty second list is complete too, x = 5 also gives 2, and x
// = 9 gives all 3.
uint64_t lists_covered_by_items(std::span<const uint64_t> offsets, uint64_t x) {
  if (offsets.empty()) return 0;
  auto it = std::lower_bound(offsets.begin(), offsets.end(), x);
  size_t i;
  if (it != offsets.end() && *it == x) {
    i = static_cast<size_t>(it - offsets.begin());
  } else {
    i = static_cast<size_t>(it - offsets.begin());
    // Even the first offset lies beyond x, so no list is complete.
    if (i == 0) return 0;
    --i;
  }
  while (i + 1 < offsets.size() && offsets[i + 1] == x) ++i;
  return i;
}

namespace {

// ---- decoding ----

class ListDecodeTask final : public v2_0::DecodeArrayTask {
 public:
  ListDecodeTask(std::vector<uint64_t> offsets, arrow::BooleanBuffer validity, arrow::FieldRef items_field,
                 std::unique_ptr<v2_0::DecodeArrayTask> items, bool large)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        items_field_(std::move(items_field)),
        items_(std::move(items)),
        large_(large) {}

  Result<arrow::ArrayRef> decode() && override {
    arrow::ArrayRef items;
    if (items_) {
      VIMRA_ASSIGN_OR_RETURN(auto s, std::move(*items_).decode());
      // Items are scheduled beneath a root struct with a single field, see schedule_list_items, so
      // they decode as a struct and the wrapper comes off here.
      const auto* st = dynamic_cast<const arrow::StructArray*>(s.get());
      if (st == nullptr || st->num_columns() != 1)
        return std::unexpected(VimraError::internal("the items of a list batch are not a struct of one column"));
      items = st->column(0);
    } else {
      // The list array needs a values child of the right type even when its lists are all empty or
      // null.
      items = arrow::new_empty_array(items_field_->data_type());
    }
    const uint64_t first = offsets_.front();
    std::optional<arrow::NullBuffer> nulls;
    // The null buffer is attached only if at least one list is null.
    if (validity_.count_set_bits() < validity_.len()) nulls = arrow::NullBuffer(validity_);
    if (large_) return build<int64_t>(first, std::move(items), std::move(nulls));
    return build<int32_t>(first, std::move(items), std::move(nulls));
  }

 private:
  template <typename O>
  Result<arrow::ArrayRef> build(uint64_t first, arrow::ArrayRef items, std::optional<arrow::NullBuffer> nulls) {
    // Offsets [5, 5, 9] become [0, 0, 4], matching an items array that holds just this batch's
    // items. Each value is checked before it is narrowed to O.
    std::vector<O> rebased;
    rebased.reserve(offsets_.size());
    for (uint64_t o : offsets_) {
      const uint64_t v = o - first;  // the first offset is the smallest
      if (v > static_cast<uint64_t>(std::numeric_limits<O>::max()))
        return std::unexpected(VimraError::internal("a list batch's offsets do not fit its offset type"));
      rebased.push_back(static_cast<O>(v));
    }
    auto list = VIMRA_TRY(arrow::GenericListArray<O>::try_new(items_field_, arrow::Buffer::from_vector(std::move(rebased)),
                                                    std::move(items), std::move(nulls)));
    return arrow::ArrayRef(std::move(list));
  }

  std::vector<uint64_t> offsets_;
  arrow::BooleanBuffer validity_;
  arrow::FieldRef items_field_;
  std::unique_ptr<v2_0::DecodeArrayTask> items_;
  bool large_;
};

// What the spawned step hands to ListPageDecoder. The offsets are shared because the items'
// priority range uses them as well. items_decoder is null when none of the lists has items.
struct IndirectlyLoaded {
  std::shared_ptr<const std::vector<uint64_t>> offsets;
  arrow::BooleanBuffer validity;
  std::unique_ptr<LogicalPageDecoder> items_decoder;
};

// One whole scheduling pass over `ranges`, its decoders collected in order.
Result<std::vector<DecoderReady>> schedule_into_messages(const FieldScheduler& root, const std::vector<RowRange>& ranges,
                                                         SchedulingContext& context, PriorityRange& priority) {
  VIMRA_ASSIGN_OR_RETURN(auto job, root.schedule_ranges(ranges, FilterExpression::no_filter()));
  std::vector<DecoderReady> out;
  uint64_t remaining = job->num_rows();
  while (remaining > 0) {
    VIMRA_ASSIGN_OR_RETURN(auto line, job->schedule_next(context, priority));
    // A step of 0 rows would loop forever, and one larger than what is left would wrap remaining.
    if (line.rows_scheduled == 0 || line.rows_scheduled > remaining)
      return std::unexpected(VimraError::internal(
          fmt::format("a scheduling step of list items covered {} rows with {} left", line.rows_scheduled, remaining)));
    // The priority moves on only after the step has used it.
    priority.advance(line.rows_scheduled);
    remaining -= line.rows_scheduled;
    for (auto& d : line.decoders) out.push_back(std::move(d));
  }
  return out;
}

// Everything the step needs, gathered in one object so that ListPageDecoder can own it while the
// read's completion refers to it weakly. Once the step has run, its contents are moved out.
struct ListItemsInputs {
  std::unique_ptr<LogicalPageDecoder> offsets_decoder;
  std::vector<ListRequest> runs;
  uint64_t null_offset_adjustment = 0;
  FieldSchedulerRef items_scheduler;
  arrow::DataTypeRef items_type;
  EncodingsIoRef io;
  std::shared_ptr<const VimraCache> cache;
  std::unique_ptr<PriorityRange> priority;
  FileOrigin origin;
};

// Runs once the offsets are in: it never waits.
Result<IndirectlyLoaded> schedule_list_items(ListItemsInputs in) {
  auto& d = *in.offsets_decoder;
  // k counts stored values, extra offsets included, so it can exceed the number of lists.
  const uint64_t k = d.num_rows();
  std::vector<uint64_t> stored;
  if (k > 0) {
    // wait_for_loaded takes a row index, so k - 1 asks for all k rows; the guard on k keeps it
    // from wrapping.
    VIMRA_TRY(d.wait_for_loaded(k - 1));
    VIMRA_ASSIGN_OR_RETURN(auto next, d.drain(k));
    VIMRA_ASSIGN_OR_RETURN(auto array, std::move(*next.task).decode());
    const auto* u = dynamic_cast<const arrow::UInt64Array*>(array.get());
    if (u == nullptr)
      return std::unexpected(VimraError::internal("the offsets of a list page did not decode as unsigned 64-bit values"));
    stored.assign(u->values().begin(), u->values().end());
  }
  VIMRA_ASSIGN_OR_RETURN(auto norm, normalize_list_offsets(stored, in.runs, in.null_offset_adjustment, in.origin));
  IndirectlyLoaded out;
  out.offsets = std::make_shared<const std::vector<uint64_t>>(std::move(norm.offsets));
  out.validity = std::move(norm.validity);
  // The offsets and validity are enough for lists without items, and the null decoder tells
  // ListPageDecoder so.
  if (norm.item_ranges.empty()) return out;
  uint64_t num_items = 0;
  for (const auto& r : norm.item_ranges) num_items += r.len();
  // The items are wrapped in a struct of one field so that the struct scheduler and decoder can
  // handle them. ListDecodeTask::decode relies on that shape and unwraps it.
  arrow::Fields root_fields{arrow::field("item", in.items_type, true)};
  SimpleStructScheduler root({in.items_scheduler}, root_fields, in.items_scheduler->num_rows(), in.origin);
  auto items_decoder = make_struct_decoder(root_fields, num_items);
  // Takes over the lists' priority together with their offsets, as the items advance by item and
  // not by list.
  ListPriorityRange priority(std::move(in.priority), out.offsets);
  SchedulingContext context{std::move(in.io), {}, {}, std::move(in.cache)};
  VIMRA_ASSIGN_OR_RETURN(auto messages, schedule_into_messages(root, norm.item_ranges, context, priority));
  for (auto& m : messages) {
    if (m.path.empty()) continue;
    VIMRA_TRY(items_decoder->accept_child(std::move(m)));
  }
  out.items_decoder = std::move(items_decoder);
  return out;
}

// Decodes the lists of one scheduling step. It starts with nothing but a future; the first
// wait_for_loaded takes the result and fills offsets_, validity_ and item_decoder_. After that,
// waiting raises rows_loaded_ and drain raises rows_drained_, which never passes rows_loaded_.
class ListPageDecoder final : public LogicalPageDecoder {
 public:
  ListPageDecoder(rt::Future<Result<IndirectlyLoaded>> unloaded, std::shared_ptr<ListItemsInputs> inputs,
                  uint64_t num_rows, arrow::FieldRef items_field, bool large, arrow::DataTypeRef data_type)
      : unloaded_(std::move(unloaded)),
        inputs_(std::move(inputs)),
        num_rows_(num_rows),
        items_field_(std::move(items_field)),
        large_(large),
        data_type_(std::move(data_type)) {}

  std::string debug_string() const override {
    return fmt::format(
        "ListPageDecoder {{ unloaded: {}, offsets: {}, validity: {}, item_decoder: {}, num_rows: {}, rows_drained: {}, "
        "rows_loaded: {}, items_field: {}, offset_type: {}, data_type: {} }}",
        unloaded_.valid() ? "Some(..)" : "None", offsets_ ? offsets_->size() : 0, validity_.len(),
        item_decoder_ ? item_decoder_->debug_string() : std::string("None"), num_rows_, rows_drained_, rows_loaded_,
        items_field_->name(), large_ ? "Int64" : "Int32", data_type_->to_string());
  }

  Status wait_for_loaded(uint64_t need) override {
    // Holds only on the first call, since get() uses the future up. The outer error means the step
    // itself did not complete, the inner one is what the step reported.
    if (unloaded_.valid()) {
      auto r = unloaded_.get();
      inputs_.reset();
      if (!r.has_value()) {
        failed_ = VimraError::from_join_error(std::move(r).error());
        return std::unexpected(*failed_);
      }
      if (!r->has_value()) {
        failed_ = std::move(*r).error();
        return std::unexpected(*failed_);
      }
      offsets_ = std::move((*r)->offsets);
      validity_ = std::move((*r)->validity);
      item_decoder_ = std::move((*r)->items_decoder);
    }
    // The future is gone by now, so later calls repeat the stored error.
    if (failed_) return std::unexpected(*failed_);
    if (!offsets_) return std::unexpected(VimraError::internal("a list decoder lost its offsets"));
    if (rows_loaded_ > need) return {};
    // need is a list index and its end sits at need + 1, so that entry must exist.
    if (need + 1 >= offsets_->size())
      return std::unexpected(VimraError::internal(fmt::format("list {} of {} was waited on", need, num_rows_)));
    // The list is complete once its last item is loaded, and that item's index is end - 1. For
    // offsets [0, 3, 7] and need 1, this waits for item 6.
    const uint64_t end = (*offsets_)[need + 1];
    const uint64_t items_needed = end == 0 ? 0 : end - 1;
    uint64_t items_loaded = 0;
    if (item_decoder_) {
      VIMRA_TRY(item_decoder_->wait_for_loaded(items_needed));
      items_loaded = item_decoder_->rows_loaded();
    }
    // More lists than asked for may be ready, including empty ones right after. Without an item
    // decoder all offsets are 0, and this yields every list.
    rows_loaded_ = lists_covered_by_items(*offsets_, items_loaded);
    return {};
  }
  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  // Hands out the next n lists. wait_for_loaded has to cover them first.
  Result<NextDecodeTask> drain(uint64_t n) override {
    if (!offsets_ || rows_drained_ + n > rows_loaded_)
      return std::unexpected(VimraError::internal(fmt::format(
          "{} lists were drained from a list decoder with {} loaded and {} drained", n, rows_loaded_, rows_drained_)));
    const auto& o = *offsets_;
    const uint64_t first_item = o[rows_drained_];
    // Checked before anything is drained, so a refused batch leaves the decoder's position as it
    // was. Only the items of this batch count, as the task rebases the offsets.
    if (!large_ && n > 0 && o[rows_drained_ + n] - first_item > static_cast<uint64_t>(INT32_MAX))
      return std::unexpected(VimraError::not_supported(fmt::format(
          "loading a batch of {} lists would require creating an array with over i32::MAX items and we don't yet "
          "support returning smaller than requested batches",
          n)));
    // n lists need n + 1 offsets, so the last offset of one batch is also the first of the next.
    std::vector<uint64_t> offsets(o.begin() + static_cast<ptrdiff_t>(rows_drained_),
                                  o.begin() + static_cast<ptrdiff_t>(rows_drained_ + n + 1));
    auto validity = validity_.slice(static_cast<int64_t>(rows_drained_), static_cast<int64_t>(n));
    const uint64_t items = offsets.back() - offsets.front();
    std::unique_ptr<v2_0::DecodeArrayTask> items_task;
    // The item decoder is drained strictly in list order, so it already stands at first_item and
    // needs just a count.
    if (items > 0 && item_decoder_) {
      VIMRA_ASSIGN_OR_RETURN(auto next, item_decoder_->drain(items));
      items_task = std::move(next.task);
    }
    // Advanced after the items were drained, so that a failure there does not count the lists as
    // drained.
    rows_drained_ += n;
    return NextDecodeTask{std::make_unique<ListDecodeTask>(std::move(offsets), std::move(validity), items_field_,
                                                           std::move(items_task), large_),
                          n};
  }
  arrow::DataTypeRef data_type() const override { return data_type_; }

 private:
  rt::Future<Result<IndirectlyLoaded>> unloaded_;
  // Keeps the step's inputs alive until it has run (the step moves them out).
  std::shared_ptr<ListItemsInputs> inputs_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  arrow::BooleanBuffer validity_;
  std::unique_ptr<LogicalPageDecoder> item_decoder_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint64_t rows_loaded_ = 0;
  arrow::FieldRef items_field_;
  bool large_;
  arrow::DataTypeRef data_type_;
  std::optional<VimraError> failed_;
};

// ---- scheduling ----

class ListFieldSchedulingJob final : public SchedulingJob {
 public:
  ListFieldSchedulingJob(const ListFieldScheduler& scheduler, std::unique_ptr<SchedulingJob> offsets, uint64_t num_rows,
                         ListRequestsIter requests)
      : scheduler_(scheduler), offsets_(std::move(offsets)), num_rows_(num_rows), requests_(std::move(requests)) {}

  std::string debug_string() const override {
    return fmt::format("ListFieldSchedulingJob {{ offsets: {}, num_rows: {}, pending runs: {} }}",
                       offsets_->debug_string(), num_rows_, requests_.list_requests.size());
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) override {
    VIMRA_ASSIGN_OR_RETURN(auto line, offsets_->schedule_next(context, priority));
    // The offsets job counts stored values, extra ones included. The matching runs give the real
    // number of lists: 7 offsets with an extra one are 6 lists.
    VIMRA_ASSIGN_OR_RETURN(auto runs, requests_.take_offsets(line.rows_scheduled));
    if (runs.empty()) return std::unexpected(VimraError::internal("a list offsets step covered no lists"));
    uint64_t lists = 0;
    for (const auto& r : runs) lists += r.num_lists;
    if (line.decoders.size() != 1 || !line.decoders.front().decoder)
      return std::unexpected(VimraError::internal("Expected DecoderReady but got UnloadedPage"));
    // The whole step is normalized with the first run's adjustment.
    const uint64_t adj = runs.front().null_offset_adjustment;

    // The step is spawned once the offsets are in; until then nothing runs and nothing waits.
    auto promise = std::make_shared<rt::Promise<Result<IndirectlyLoaded>>>();
    auto future = promise->future();
    // The priority is cloned because the caller advances its own while this step is still pending.
    // The decoder is moved in here, which is why runs and line were checked before.
    auto inputs = std::make_shared<ListItemsInputs>(ListItemsInputs{
        std::move(line.decoders.front().decoder), std::move(runs), adj, scheduler_.items_scheduler_,
        scheduler_.items_field_->data_type(), context.io, context.cache, priority.box_clone(), scheduler_.origin_});
    // The read's completion holds the step only weakly: the inputs hold the read, and a
    // read that never completes must not keep itself alive through them.
    LogicalPageDecoder* offsets_decoder = inputs->offsets_decoder.get();
    // Registered while inputs is still held here, so the weak pointer can be locked even if the
    // offsets are loadable at once. The token is taken now, so it covers the time until the read
    // completes as well as the step itself.
    offsets_decoder->on_loadable([weak = std::weak_ptr<ListItemsInputs>(inputs), promise,
                                  token = context.io->step_token()]() mutable {
      auto in = weak.lock();
      if (!in) return;  // the decoder is gone: nobody waits for the items
      // From here the closure holds the inputs strongly, so the step runs to its end even if the
      // page decoder is dropped meanwhile.
      rt::spawn([in = std::move(in), promise = std::move(promise), token = std::move(token)]() mutable {
        auto items = schedule_list_items(std::move(*in));
        in.reset();  // the inputs hold the read: they go before the step's count does
        promise->set_value(std::move(items));
        // Released last, after the result is set, so the token is held until the items have been
        // handed over.
        token = {};
      });
    });
    const bool large = scheduler_.offset_type_->id() == arrow::TypeId::Int64;
    auto decoder = std::make_unique<ListPageDecoder>(std::move(future), std::move(inputs), lists,
                                                     scheduler_.items_field_, large, scheduler_.list_type_);
    ScheduledScanLine out;
    out.decoders.push_back(context.locate_decoder(std::move(decoder)));
    // Callers count lists, so the extra offsets must not show up here.
    out.rows_scheduled = lists;
    return out;
  }

 private:
  const ListFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> offsets_;
  uint64_t num_rows_;
  ListRequestsIter requests_;
};

// ---- binary as lists of bytes ----

class BinaryArrayDecoder final : public v2_0::DecodeArrayTask {
 public:
  BinaryArrayDecoder(std::unique_ptr<v2_0::DecodeArrayTask> inner, arrow::DataTypeRef data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}

  Result<arrow::ArrayRef> decode() && override {
    VIMRA_ASSIGN_OR_RETURN(auto list, std::move(*inner_).decode());
    switch (data_type_->id()) {
      case arrow::TypeId::Binary: return build<int32_t, false>(*list);
      case arrow::TypeId::Utf8: return build<int32_t, true>(*list);
      case arrow::TypeId::LargeBinary: return build<int64_t, false>(*list);
      case arrow::TypeId::LargeUtf8: return build<int64_t, true>(*list);
      default: return std::unexpected(VimraError::internal("Binary decoder does not support this data type"));
    }
  }

 private:
  template <typename O, bool Utf8>
  Result<arrow::ArrayRef> build(const arrow::Array& array) {
    // The list's offset width must match that of the target type, and its values must be unsigned
    // bytes.
    const auto* list = dynamic_cast<const arrow::GenericListArray<O>*>(&array);
    const auto* bytes = list ? dynamic_cast<const arrow::UInt8Array*>(list->values().get()) : nullptr;
    if (bytes == nullptr)
      return std::unexpected(VimraError::internal(fmt::format("the bytes of a binary column decoded as {}",
                                                              array.data_type()->to_string())));
    const auto& ld = list->data();
    // n values need n + 1 offsets, starting at the list array's own offset. They index into the
    // child array, so the value buffer is cut at the child's offset below; otherwise they would
    // point at the wrong bytes.
    const auto offsets = ld.buffers.at(0).slice(ld.offset * static_cast<int64_t>(sizeof(O)),
                                                (ld.length + 1) * static_cast<int64_t>(sizeof(O)));
    const auto& bd = bytes->data();
    const auto values = bd.buffers.at(0).slice(bd.offset, bd.length);
    auto out = VIMRA_TRY((arrow::GenericByteArray<O, Utf8>::try_new(offsets, values, list->nulls())));
    return arrow::ArrayRef(std::move(out));
  }

  std::unique_ptr<v2_0::DecodeArrayTask> inner_;
  arrow::DataTypeRef data_type_;
};

// Loading and counting go straight to the list decoder, since one list is one value. Only drain
// differs: it wraps the task so that the batch comes out as data_type_.
class BinaryPageDecoder final : public LogicalPageDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<LogicalPageDecoder> inner, arrow::DataTypeRef data_type)
      : inner_(std::move(inner)), data_type_(std::move(data_type)) {}
  std::string debug_string() const override {
    return fmt::format("BinaryPageDecoder {{ inner: {}, data_type: {} }}", inner_->debug_string(),
                       data_type_->to_string());
  }
  Status wait_for_loaded(uint64_t need) override { return inner_->wait_for_loaded(need); }
  uint64_t rows_loaded() const override { return inner_->rows_loaded(); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  uint64_t rows_drained() const override { return inner_->rows_drained(); }
  Result<NextDecodeTask> drain(uint64_t n) override {
    VIMRA_ASSIGN_OR_RETURN(auto next, inner_->drain(n));
    return NextDecodeTask{std::make_unique<BinaryArrayDecoder>(std::move(next.task), data_type_), next.num_rows};
  }
  arrow::DataTypeRef data_type() const override { return data_type_; }

 private:
  std::unique_ptr<LogicalPageDecoder> inner_;
  arrow::DataTypeRef data_type_;
};

// Runs the list job and wraps each decoder it yields. It refers to its scheduler, which has to
// outlive it.
class BinarySchedulingJob final : public SchedulingJob {
 public:
  BinarySchedulingJob(const BinaryFieldScheduler& scheduler, std::unique_ptr<SchedulingJob> inner)
      : scheduler_(scheduler), inner_(std::move(inner)) {}
  std::string debug_string() const override {
    return fmt::format("BinarySchedulingJob {{ scheduler: {}, inner: {} }}", scheduler_.debug_string(),
                       inner_->debug_string());
  }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) override {
    VIMRA_ASSIGN_OR_RETURN(auto line, inner_->schedule_next(context, priority));
    for (auto& d : line.decoders) {
      if (!d.decoder) return std::unexpected(VimraError::internal("Expected DecoderReady but got UnloadedPage"));
      d.decoder = std::make_unique<BinaryPageDecoder>(std::move(d.decoder), scheduler_.data_type_);
    }
    return line;
  }
  uint64_t num_rows() const override { return inner_->num_rows(); }

 private:
  const BinaryFieldScheduler& scheduler_;
  std::unique_ptr<SchedulingJob> inner_;
};

}  // namespace

// ---- schedulers ----

Result<std::shared_ptr<ListFieldScheduler>> ListFieldScheduler::try_new(const arrow::DataTypeRef& list_type,
                                                                        const ColumnInfo& column,
                                                                        FieldSchedulerRef items,
                                                                        BufferTable file_buffers,
                                                                        bool should_validate) {
  if (list_type->id() != arrow::TypeId::List && list_type->id() != arrow::TypeId::LargeList)
    return std::unexpected(VimraError::internal(fmt::format("a list scheduler for type {}", list_type->to_string())));
  auto s = std::make_shared<ListFieldScheduler>(column.origin);
  auto inner_pages = std::make_shared<std::vector<PageInfo>>();
  // Splits the list pages in two: the inner encoding of the offsets becomes a page of a plain
  // uint64 column, and the list's own figures go to offset_page_info_. Without page infos the
  // column simply has no pages.
  if (column.page_infos) {
    for (const auto& page : *column.page_infos) {
      // Skipped for both vectors, so entry i of one still describes the same page as entry i of
      // the other.
      if (page.num_rows == 0) continue;
      if (!page.encoding.is_v2_0()) return std::unexpected(column.origin.corrupt("Expected a legacy encoding"));
      const auto& e = page.encoding.v2_0_encoding();
      if (!e.has_list() || !e.list().has_offsets()) return std::unexpected(column.origin.corrupt("Expected a list column"));
      // A zero adjustment would divide by zero; ends at or past it mark nulls, so it must exceed every end.
      if (e.list().null_offset_adjustment() == 0)
        return std::unexpected(column.origin.corrupt("a list page has a null offset adjustment of 0"));
      inner_pages->push_back(PageInfo{PageEncoding::Legacy(e.list().offsets()), page.buffer_offsets_and_sizes,
                                      page.num_rows, 0});
      s->offset_page_info_.push_back({page.num_rows, e.list().null_offset_adjustment(), e.list().num_items()});
    }
  }
  // The offsets column keeps the index, buffers and origin of the list column, as the pages are
  // the same and only their description was unwrapped.
  ColumnInfo offsets_column{column.index, inner_pages, column.buffer_offsets_and_sizes, column.encoding, column.origin};
  VIMRA_ASSIGN_OR_RETURN(auto offsets, PrimitiveFieldScheduler::try_new(arrow::uint64(), offsets_column, file_buffers,
                                                                        should_validate));
  s->offsets_scheduler_ = std::move(offsets);
  s->items_scheduler_ = std::move(items);
  s->items_field_ = list_type->field();
  // Width of the offsets in the decoded arrays. The stored ends are uint64 for both kinds of list.
  s->offset_type_ = is_large(*list_type) ? arrow::int64() : arrow::int32();
  s->list_type_ = list_type;
  return s;
}

std::string ListFieldScheduler::debug_string() const {
  return fmt::format(
      "ListFieldScheduler {{ offsets_scheduler: {}, items_scheduler: {}, items_field: {}, offset_type: {}, list_type: "
      "{}, offset_page_info: {} pages }}",
      offsets_scheduler_->debug_string(), items_scheduler_->debug_string(), items_field_->name(),
      offset_type_->to_string(), list_type_->to_string(), offset_page_info_.size());
}

Result<std::unique_ptr<SchedulingJob>> ListFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                           const FilterExpression& filter) const {
  VIMRA_ASSIGN_OR_RETURN(auto requests, ListRequestsIter::from_ranges(ranges, offset_page_info_));
  // The job reports lists. The offsets requests may cover more rows, one for each range that
  // starts inside a page.
  uint64_t num_rows = 0;
  for (const auto& r : ranges) num_rows += r.len();
  // The requests are read here before the job takes them over. The job then matches its runs
  // against the steps of this offsets job, so both must come from the same from_ranges call.
  VIMRA_ASSIGN_OR_RETURN(auto offsets, offsets_scheduler_->schedule_ranges(requests.offsets_requests, filter));
  return std::make_unique<ListFieldSchedulingJob>(*this, std::move(offsets), num_rows, std::move(requests));
}

std::string BinaryFieldScheduler::debug_string() const {
  return fmt::format("BinaryFieldScheduler {{ varbin_scheduler: {}, data_type: {} }}", varbin_scheduler_->debug_string(),
                     data_type_->to_string());
}

Result<std::unique_ptr<SchedulingJob>> BinaryFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                             const FilterExpression& filter) const {
  // Ranges need no translation, as each value is exactly one list.
  VIMRA_ASSIGN_OR_RETURN(auto inner, varbin_scheduler_->schedule_ranges(ranges, filter));
  return std::make_unique<BinarySchedulingJob>(*this, std::move(inner));
}

// Gives the list type that a binary or string column is read as. The offset width must agree with
// the one BinaryArrayDecoder::decode picks for the same type: LargeUtf8 becomes a large list with
// 64-bit offsets, Utf8 a list with 32-bit ones. The bytes themselves are not nullable; only whole
// values are.
arrow::DataTypeRef binary_as_list_type(const arrow::DataType& t) {
  auto item = arrow::field("item", arrow::uint8(), false);
  const bool large = t.id() == arrow::TypeId::LargeBinary || t.id() == arrow::TypeId::LargeUtf8;
  return large ? arrow::large_list(std::move(item)) : arrow::list(std::move(item));
}

}  // namespace vimra::encoding
