// Format 2.0 structs: the children advance together, the one that lags furthest first, and
// each batch's child arrays are assembled into one struct array.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <queue>
#include <span>

#include "platform/utf8/quoted.h"
#include "vimra-core/debug_format.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/joined_arrays.h"

namespace vimra::encoding {

namespace {

// Children of a struct up to this many keep their per-call lists on the stack.
constexpr size_t kFewChildren = 16;

uint64_t total_rows(const std::vector<RowRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.len();
  return n;
}

// ---- decoding ----

struct CompositeDecodeTask {
  std::vector<std::unique_ptr<v2_0::DecodeArrayTask>> tasks;
  uint64_t num_rows = 0;
};

class SimpleStructDecodeTask final : public v2_0::DecodeArrayTask {
 public:
  SimpleStructDecodeTask(std::vector<CompositeDecodeTask> children, arrow::Fields fields, uint64_t num_rows,
                         arrow::SchemaRef schema, std::optional<FileOrigin> origin)
      : children_(std::move(children)),
        fields_(std::move(fields)),
        num_rows_(num_rows),
        schema_(std::move(schema)),
        origin_(std::move(origin)) {}

  Result<arrow::ArrayRef> decode() && override {
    auto columns = VIMRA_TRY(decode_children());
    auto s = VIMRA_TRY(struct_of(std::move(columns)));
    return arrow::ArrayRef(std::move(s));
  }

  // The children as they are: a struct array built only to be taken apart into a batch
  // again would cost a type, copies of every child's data and a schema per batch.
  Result<std::optional<Columns>> decode_columns() && override {
    auto columns = VIMRA_TRY(decode_children());
    const auto rows = static_cast<int64_t>(num_rows_);
    const arrow::Fields& fields = this->fields();
    bool checked = columns.size() == fields.size();
    for (size_t i = 0; checked && i < columns.size(); ++i) {
      const auto& f = *fields[i];
      const auto& c = *columns[i];
      checked = f.data_type()->equals(*c.data_type()) && c.length() == rows && (f.is_nullable() || !c.logical_nulls());
    }
    // Anything the quick look doubts goes through the struct array, whose checks name it.
    if (!checked) {
      auto s = VIMRA_TRY(struct_of(std::move(columns)));
      columns = s->columns();
    }
    Columns out;
    out.schema = schema_ ? schema_ : arrow::schema(fields);
    out.columns = std::move(columns);
    out.num_rows = rows;
    return std::optional<Columns>(std::move(out));
  }

 private:
  Result<std::vector<arrow::ArrayRef>> decode_children() {
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(children_.size());
    for (auto& child : children_) {
      // A child of one page decodes as it is: the list of parts to join was an allocation
      // of every column of every batch (4 of a point lookup's).
      if (child.tasks.size() == 1) {
        VIMRA_ASSIGN_OR_RETURN(auto a, std::move(*child.tasks.front()).decode());
        columns.push_back(std::move(a));
        continue;
      }
      std::vector<arrow::ArrayRef> parts;
      for (auto& t : child.tasks) {
        VIMRA_ASSIGN_OR_RETURN(auto a, std::move(*t).decode());
        parts.push_back(std::move(a));
      }
      if (parts.size() == 1) {
        columns.push_back(std::move(parts[0]));
      } else {
        VIMRA_ASSIGN_OR_RETURN(auto joined, join_decoded(parts));
        columns.push_back(std::move(joined));
      }
    }
    return columns;
  }

  // The decoded children as the struct of `fields()`. Children that do not fit the fields
  // read from a file (nulls in a field that allows none, other lengths) are its damage:
  // CorruptFile naming it, the refusal whole as the source.
  Result<std::shared_ptr<const arrow::StructArray>> struct_of(std::vector<arrow::ArrayRef> columns) const {
    auto s = arrow::StructArray::try_new_with_length(fields(), std::move(columns), std::nullopt,
                                                     static_cast<int64_t>(num_rows_));
    if (!s && origin_) return std::unexpected(origin_->corrupt(box_error(VimraError::from_arrow_error(s.error()))));
    return VIMRA_TRY(std::move(s));
  }

  // The fields: the schema's, when the decoder was given one and no fields of their own.
  const arrow::Fields& fields() const { return fields_.empty() && schema_ ? schema_->fields() : fields_; }

  std::vector<CompositeDecodeTask> children_;
  arrow::Fields fields_;
  uint64_t num_rows_;
  arrow::SchemaRef schema_;
  std::optional<FileOrigin> origin_;
};

// The decoders scheduled for one child, first to last; drained ones leave from the front.
// A vector and a head position: a read mostly schedules one page per child, and a deque
// would take two heap blocks per child of every read before holding any.
class ScheduledDecoders {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::unique_ptr<LogicalPageDecoder>& front() { return items_[head_]; }
  std::unique_ptr<LogicalPageDecoder>& back() { return items_.back(); }
  void push_back(std::unique_ptr<LogicalPageDecoder> d) { items_.push_back(std::move(d)); }
  void pop_front() {
    items_[head_++].reset();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<LogicalPageDecoder>> items_;
  size_t head_ = 0;
};

struct ChildState {
  ScheduledDecoders scheduled;
  uint64_t rows_loaded = 0;
  uint64_t rows_drained = 0;
  uint64_t rows_popped = 0;
  uint32_t field_index = 0;

  Status wait_up_to(uint64_t limit) {
    uint64_t count = rows_popped;
    for (auto& d : scheduled) {
      if (d->rows_unloaded() > 0) {
        const uint64_t need = std::min(limit - std::min(limit, count), d->num_rows() - 1);
        VIMRA_TRY(d->wait_for_loaded(need));
        count += d->rows_loaded();
        if (d->rows_loaded() < d->num_rows()) break;  // the rest of this page is not needed yet
      } else {
        count += d->num_rows();
      }
      if (count > limit) break;
    }
    rows_loaded = count;
    return {};
  }

  Result<CompositeDecodeTask> drain(uint64_t n) {
    CompositeDecodeTask out;
    uint64_t remaining = n;
    while (remaining > 0) {
      if (scheduled.empty())
        return std::unexpected(VimraError::internal(
            fmt::format("child {} of a struct was asked for {} rows more than were scheduled", field_index, remaining)));
      auto& d = scheduled.front();
      const uint64_t take = std::min(remaining, d->rows_left());
      if (take == 0 && d->rows_left() == 0) {
        rows_popped += d->num_rows();
        scheduled.pop_front();
        continue;
      }
      VIMRA_ASSIGN_OR_RETURN(auto next, d->drain(take));
      if (d->rows_left() == 0) {
        rows_popped += d->num_rows();
        scheduled.pop_front();
      }
      out.num_rows += next.num_rows;
      out.tasks.push_back(std::move(next.task));
      remaining -= take;
    }
    rows_drained += n;
    return out;
  }
};

class SimpleStructDecoder final : public LogicalPageDecoder {
 public:
  SimpleStructDecoder(arrow::Fields fields, uint64_t num_rows, arrow::SchemaRef schema, std::optional<FileOrigin> origin)
      : fields_(std::move(fields)), schema_(std::move(schema)), num_rows_(num_rows), origin_(std::move(origin)) {
    children_.resize(this->fields().size());
    for (size_t i = 0; i < children_.size(); ++i) children_[i].field_index = static_cast<uint32_t>(i);
  }

  std::string debug_string() const override {
    // A struct without children is served as the empty struct decoder.
    if (children_.empty()) {
      return fmt::format("EmptyStructDecoder {{ num_rows: {}, rows_drained: {}, data_type: {} }}", num_rows_,
                         empty_drained_, data_type()->to_string());
    }
    const std::string children = debug::list(children_, [this](const ChildState& c) {
      const std::string scheduled =
          debug::list(c.scheduled, [](const std::unique_ptr<LogicalPageDecoder>& d) { return d->debug_string(); });
      return fmt::format(
          "ChildState {{ scheduled: {}, rows_loaded: {}, rows_drained: {}, rows_popped: {}, num_rows: {}, "
          "field_index: {} }}",
          scheduled, c.rows_loaded, c.rows_drained, c.rows_popped, num_rows_, c.field_index);
    });
    return fmt::format("SimpleStructDecoder {{ children: {}, child_fields: {}, data_type: {}, num_rows: {} }}", children,
                       debug::list(fields(), [](const arrow::FieldRef& f) { return f->debug_string(); }),
                       data_type()->to_string(), num_rows_);
  }

  Status accept_child(DecoderReady child) override {
    if (children_.empty())
      return std::unexpected(VimraError::internal(
          fmt::format("The decoder {} does not expect children but received a child", debug_string())));
    if (child.path.empty()) return std::unexpected(VimraError::internal("a struct decoder received an empty path"));
    const uint32_t index = child.path.front();
    child.path.pop_front();
    if (index >= children_.size())
      return std::unexpected(VimraError::internal(
          fmt::format("Decoder scheduled for child at index {} but we don't have any child at that index yet", index)));
    auto& state = children_[index];
    if (child.path.empty()) {
      state.scheduled.push_back(std::move(child.decoder));
      return {};
    }
    if (state.scheduled.empty())
      return std::unexpected(VimraError::internal(
          fmt::format("Decoder scheduled for child at index {} but we don't have any child at that index yet", index)));
    return state.scheduled.back()->accept_child(std::move(child));
  }

  Status wait_for_loaded(uint64_t loaded_need) override {
    if (children_.empty()) return {};
    // A min-heap of (rows loaded, position), worked by the heap algorithms a
    // std::priority_queue uses, so the children are waited on in the same order; its room is
    // on the stack for a struct of a few children, where the queue's vector was an
    // allocation at every wait (3 of a point lookup's).
    using Entry = std::pair<uint64_t, size_t>;
    std::array<Entry, kFewChildren> few;
    std::vector<Entry> many;
    if (children_.size() > kFewChildren) many.resize(children_.size());
    Entry* const room = children_.size() > kFewChildren ? many.data() : few.data();
    size_t size = 0;
    auto push = [&](uint64_t rows, size_t i) {
      room[size++] = Entry(rows, i);
      std::push_heap(room, room + size, std::greater<>());
    };
    for (size_t i = 0; i < children_.size(); ++i)
      if (children_[i].rows_loaded <= loaded_need) push(children_[i].rows_loaded, i);
    while (size > 0) {
      const size_t i = room[0].second;
      std::pop_heap(room, room + size, std::greater<>());
      --size;
      const uint64_t limit = size == 0 ? loaded_need : std::min(loaded_need, room[0].first);
      const uint64_t before = children_[i].rows_loaded;
      VIMRA_TRY(children_[i].wait_up_to(limit));
      if (children_[i].rows_loaded <= loaded_need) {
        // A child whose scheduled pages end before the need would be waited on forever.
        if (children_[i].rows_loaded == before && children_[i].rows_loaded <= limit)
          return std::unexpected(VimraError::internal(fmt::format(
              "child {} of a struct holds {} loaded rows and no more are scheduled, but row {} is needed", i,
              children_[i].rows_loaded, loaded_need)));
        push(children_[i].rows_loaded, i);
      }
    }
    return {};
  }

  uint64_t rows_loaded() const override {
    if (children_.empty()) return num_rows_;
    uint64_t m = UINT64_MAX;
    for (const auto& c : children_) m = std::min(m, c.rows_loaded);
    return std::min(m, num_rows_);
  }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return children_.empty() ? empty_drained_ : children_[0].rows_drained; }

  Result<NextDecodeTask> drain(uint64_t n) override {
    std::vector<CompositeDecodeTask> tasks;
    tasks.reserve(children_.size());
    for (auto& c : children_) {
      VIMRA_ASSIGN_OR_RETURN(auto t, c.drain(n));
      tasks.push_back(std::move(t));
    }
    if (children_.empty()) empty_drained_ += n;
    return NextDecodeTask{std::make_unique<SimpleStructDecodeTask>(std::move(tasks), fields_, n, schema_, origin_), n};
  }
  // Made when asked for: only a nested struct's parent asks, and a read's root decoder, built
  // for every read of every fragment, would otherwise make a type nobody looks at.
  arrow::DataTypeRef data_type() const override {
    if (type_ == nullptr) type_ = arrow::struct_(fields());
    return type_;
  }

 private:
  // The fields: the schema's, when the decoder was given one and no fields of their own. A
  // kept tree's root hands its schema alone, where a copy of its field list for each read's
  // decoder and each batch's task were two allocations of every read.
  const arrow::Fields& fields() const { return fields_.empty() && schema_ ? schema_->fields() : fields_; }

  arrow::Fields fields_;
  arrow::SchemaRef schema_;
  mutable arrow::DataTypeRef type_;
  uint64_t num_rows_;
  std::vector<ChildState> children_;
  uint64_t empty_drained_ = 0;
  std::optional<FileOrigin> origin_;
};

// ---- scheduling ----

class SimpleStructSchedulerJob final : public SchedulingJob {
 public:
  struct Child {
    uint32_t col_idx;
    std::string col_name;
    std::unique_ptr<SchedulingJob> job;
    uint64_t rows_scheduled = 0;
    uint64_t rows_remaining = 0;
  };

  SimpleStructSchedulerJob(const SimpleStructScheduler& scheduler, std::vector<Child> children, uint64_t num_rows)
      : scheduler_(scheduler), children_(std::move(children)), num_rows_(num_rows), lagging_(std::greater<>(), [&] {
          // The heap's room for every child at once, then the same pushes.
          std::vector<Lag> room;
          room.reserve(children_.size());
          return room;
        }()) {
    for (size_t i = 0; i < children_.size(); ++i) lagging_.emplace(children_[i].rows_scheduled, i);
  }

  std::string debug_string() const override {
    if (children_.empty()) return fmt::format("EmptyStructSchedulerJob {{ num_rows: {} }}", num_rows_);
    const std::string children = debug::list(children_, [](const Child& c) {
      return fmt::format(
          "SchedulingJobWithStatus {{ col_idx: {}, col_name: {}, job: {}, rows_scheduled: {}, rows_remaining: {} }}",
          c.col_idx, utf8::debug_quoted(c.col_name), c.job->debug_string(), c.rows_scheduled, c.rows_remaining);
    });
    return fmt::format(
        "SimpleStructSchedulerJob {{ scheduler: {}, children: {}, rows_scheduled: {}, num_rows: {}, initialized: {} }}",
        scheduler_.debug_string(), children, rows_scheduled_, num_rows_, initialized_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) override {
    ScheduledScanLine line;
    if (!initialized_) {
      // Room for the root's decoder and a page of each child at once: grown child by child,
      // the list was three allocations for a two-column read instead of one.
      line.decoders.reserve(children_.size() + 1);
      line.decoders.push_back(
          context.locate_decoder(make_struct_decoder({}, num_rows_, scheduler_.children_schema_,
                                                     scheduler_.origin_)));
      initialized_ = true;
    }
    const uint64_t old = rows_scheduled_;
    if (children_.empty()) {
      rows_scheduled_ = num_rows_;
      line.rows_scheduled = num_rows_ - old;
      return line;
    }
    while (rows_scheduled_ == old) {
      // The lagging child, the top of a min-heap of (rows scheduled, position): ties go to the
      // lower position. A scan of every child for the least makes the same choice, but
      // decode_bench's read of 1,000 columns took 5.8-6.0 ms that way, 3.4-3.9 ms this way.
      const size_t at = lagging_.top().second;
      Child& child = children_[at];
      if (child.rows_remaining == 0)
        return std::unexpected(VimraError::internal("schedule_next called on a finished struct scheduling job"));
      context.push(child.col_name, child.col_idx);
      auto scheduled = child.job->schedule_next(context, priority);
      context.pop();
      ScheduledScanLine next = VIMRA_TRY(std::move(scheduled));
      if (next.rows_scheduled == 0 || next.rows_scheduled > child.rows_remaining)
        return std::unexpected(VimraError::internal(fmt::format(
            "child {} of a struct scheduled {} rows with {} left", child.col_name, next.rows_scheduled,
            child.rows_remaining)));
      if (line.decoders.empty()) {
        line.decoders = std::move(next.decoders);
      } else {
        line.decoders.reserve(line.decoders.size() + next.decoders.size());
        for (auto& d : next.decoders) line.decoders.push_back(std::move(d));
      }
      child.rows_scheduled += next.rows_scheduled;
      child.rows_remaining -= next.rows_scheduled;
      lagging_.pop();
      lagging_.emplace(child.rows_scheduled, at);
      rows_scheduled_ = lagging_.top().first;
    }
    line.rows_scheduled = rows_scheduled_ - old;
    return line;
  }

 private:
  const SimpleStructScheduler& scheduler_;
  std::vector<Child> children_;
  uint64_t num_rows_;
  uint64_t rows_scheduled_ = 0;
  bool initialized_ = false;
  using Lag = std::pair<uint64_t, size_t>;
  std::priority_queue<Lag, std::vector<Lag>, std::greater<>> lagging_;
};

}  // namespace

std::unique_ptr<LogicalPageDecoder> make_struct_decoder(arrow::Fields child_fields, uint64_t num_rows,
                                                        arrow::SchemaRef schema, std::optional<FileOrigin> origin) {
  return std::make_unique<SimpleStructDecoder>(std::move(child_fields), num_rows, std::move(schema), std::move(origin));
}

SimpleStructScheduler::SimpleStructScheduler(std::vector<FieldSchedulerRef> children, arrow::Fields child_fields,
                                             uint64_t num_rows, std::optional<FileOrigin> origin)
    : children_(std::move(children)),
      child_fields_(std::move(child_fields)),
      children_schema_(arrow::schema(child_fields_)),
      num_rows_(children_.empty() ? num_rows : children_[0]->num_rows()),
      origin_(std::move(origin)) {}

rt::Future<Status> SimpleStructScheduler::initialize(const FilterExpression& filter,
                                                    const SchedulingContext& context) const {
  // Every child starts before any is waited on; the futures of a few children are kept on
  // the stack (a vector of them was an allocation of every read).
  std::array<rt::Future<Status>, kFewChildren> few;
  std::vector<rt::Future<Status>> many;
  if (children_.size() > kFewChildren) many.resize(children_.size());
  std::span<rt::Future<Status>> started =
      children_.size() > kFewChildren ? std::span<rt::Future<Status>>(many)
                                      : std::span<rt::Future<Status>>(few.data(), children_.size());
  for (size_t i = 0; i < children_.size(); ++i) started[i] = children_[i]->initialize(filter, context);
  for (auto& f : started) {
    auto r = f.get();
    if (!r.has_value()) return rt::Future<Status>::ready(std::unexpected(VimraError::from_join_error(std::move(r).error())));
    if (!r->has_value()) return rt::Future<Status>::ready(std::move(*r));
  }
  return rt::Future<Status>::ready(Status{});
}

std::string SimpleStructScheduler::debug_string() const {
  return fmt::format("SimpleStructScheduler {{ children: {}, child_fields: {}, num_rows: {} }}",
                     debug::list(children_, [](const FieldSchedulerRef& c) { return c->debug_string(); }),
                     debug::list(child_fields_, [](const arrow::FieldRef& f) { return f->debug_string(); }), num_rows_);
}

Result<std::unique_ptr<SchedulingJob>> SimpleStructScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                              const FilterExpression& filter) const {
  std::vector<SimpleStructSchedulerJob::Child> jobs;
  jobs.reserve(children_.size());  // one allocation, not one per doubling
  uint64_t num_rows = total_rows(ranges);
  for (size_t i = 0; i < children_.size(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(auto job, children_[i]->schedule_ranges(ranges, filter));
    // Children of unequal lengths would walk one of them past its pages.
    if (job->num_rows() != num_rows)
      return std::unexpected(corrupt_or_internal(origin_, fmt::format("struct child {} holds {} of the {} requested rows",
                                                                      child_fields_.at(i)->name(), job->num_rows(),
                                                                      num_rows)));
    jobs.push_back({static_cast<uint32_t>(i), child_fields_.at(i)->name(), std::move(job), 0, num_rows});
  }
  if (!children_.empty()) {
    for (const auto& c : children_)
      if (c->num_rows() != num_rows_)
        return std::unexpected(corrupt_or_internal(
            origin_, fmt::format("the children of a struct hold {} and {} rows", num_rows_, c->num_rows())));
  } else {
    for (const auto& r : ranges)
      if (r.end > num_rows_)
        return std::unexpected(VimraError::invalid_input(
            fmt::format("rows [{}, {}) are not within the {} rows of a struct", r.start, r.end, num_rows_)));
  }
  return std::make_unique<SimpleStructSchedulerJob>(*this, std::move(jobs), num_rows);
}

}  // namespace vimra::encoding
