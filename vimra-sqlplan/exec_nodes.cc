#include "vimra-sqlplan/exec_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/debug_format.h"

namespace vimra::sqlplan {

// ---- Span ----

namespace {
thread_local const void* current_span = nullptr;
}  // namespace

Span::Span(std::string name) : data_(std::make_shared<const Data>(Data{std::move(name)})) {}

const std::string& Span::name() const {
  static const std::string empty;
  return data_ == nullptr ? empty : data_->name;
}

Span::Entered::Entered(const void* span) : span_(span), previous_(current_span) {
  if (span_ != nullptr) current_span = span_;
}

Span::Entered::~Entered() {
  if (span_ != nullptr) current_span = previous_;
}

Span::Entered Span::enter() const { return Entered(data_.get()); }

bool Span::is_current(const Span& span) { return current_span == span.data_.get(); }

// ---- StrictBatchSizeExec ----

namespace {

class StrictBatchSizeStream final : public sql::RecordBatchStream {
 public:
  StrictBatchSizeStream(sql::SendableRecordBatchStream input, size_t batch_size)
      : input_(std::move(input)), batch_size_(row_count(batch_size)), schema_(input_->schema()) {}

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    for (;;) {
      if (held_.has_value() && held_->num_rows() >= batch_size_) return emit_front();
      auto item = input_->next();
      if (!item.has_value()) return item;  // the error ends the stream: held rows go with it
      if (!item->has_value()) {
        if (held_.has_value() && held_->num_rows() > 0) {
          auto last = std::move(*held_);
          held_.reset();
          return last;
        }
        held_.reset();
        return std::nullopt;
      }
      auto batch = std::move(**item);
      if (held_.has_value()) {
        auto joined = join(*held_, batch);
        held_.reset();
        if (!joined.has_value()) return std::unexpected(sql::SqlError::wrap_external(std::move(joined).error()));
        held_ = std::move(*joined);
      } else {
        held_ = std::move(batch);
      }
    }
  }

  void on_end() override {
    held_.reset();
    input_.reset();
  }

  // The first batch_size held rows; the rest stays held. Slices share the buffers.
  sql::BatchResult emit_front() {
    auto out = held_->slice(0, batch_size_);
    int64_t rest = held_->num_rows() - batch_size_;
    if (rest > 0) {
      held_ = held_->slice(batch_size_, rest);
    } else {
      held_.reset();
    }
    return out;
  }

  // A size of 0 would emit empty batches for ever; one beyond the row-count range would
  // turn negative.
  static int64_t row_count(size_t batch_size) {
    return static_cast<int64_t>(std::clamp<size_t>(batch_size, 1, static_cast<size_t>(INT64_MAX)));
  }

  static arrow::Result<arrow::RecordBatch> join(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
    if (a.num_columns() == 0) {
      arrow::RecordBatchOptions o;
      o.row_count = a.num_rows() + b.num_rows();
      return arrow::RecordBatch::try_new_with_options(a.schema(), {}, o);
    }
    return arrow::compute::concat_batches(a.schema(), {a, b});
  }

  sql::SendableRecordBatchStream input_;
  int64_t batch_size_;
  arrow::SchemaRef schema_;
  std::optional<arrow::RecordBatch> held_;
};

}  // namespace

sql::SendableRecordBatchStream strict_batch_size_stream(sql::SendableRecordBatchStream input, size_t batch_size) {
  return std::make_unique<StrictBatchSizeStream>(std::move(input), batch_size);
}

StrictBatchSizeExec::StrictBatchSizeExec(sql::ExecutionPlanRef input, size_t batch_size)
    : input_(std::move(input)), batch_size_(batch_size) {
  // A size of 0 would emit empty batches for ever.
  if (batch_size_ == 0) batch_size_ = 1;
}

sql::Result<sql::ExecutionPlanRef> StrictBatchSizeExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty()) return std::unexpected(sql::SqlError::internal("StrictBatchSizeExec requires one child"));
  return make(std::move(children[0]), batch_size_);
}

sql::Result<sql::SendableRecordBatchStream> StrictBatchSizeExec::execute(size_t partition,
                                                                          const sql::TaskContextRef& ctx) const {
  auto input = input_->execute(partition, ctx);
  if (!input.has_value()) return std::unexpected(std::move(input).error());
  return strict_batch_size_stream(std::move(*input), batch_size_);
}

sql::Result<sql::Statistics> StrictBatchSizeExec::statistics() const {
  return sql::Statistics::new_unknown(*schema());
}

sql::Result<sql::Statistics> StrictBatchSizeExec::partition_statistics(std::optional<size_t> partition) const {
  if (!partition.has_value()) return statistics();
  return input_->partition_statistics(partition);
}

std::string StrictBatchSizeExec::display(sql::DisplayFormatType) const { return "StrictBatchSizeExec"; }

std::string StrictBatchSizeExec::debug_string() const {
  return debug::Struct("StrictBatchSizeExec")
      .field_text("input", input_->debug_string())
      .field_text("batch_size", std::to_string(batch_size_))
      .finish();
}

// ---- TracedExec ----

namespace {

class TracedStream final : public sql::RecordBatchStream {
 public:
  TracedStream(sql::SendableRecordBatchStream input, Span span)
      : span_(std::move(span)), schema_(input->schema()), input_(std::move(input)) {}

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    auto entered = span_.enter();
    return input_->next();
  }

  // Declared first so it goes last: the input stream is dropped before the span reference.
  Span span_;
  arrow::SchemaRef schema_;
  sql::SendableRecordBatchStream input_;
};

}  // namespace

TracedExec::TracedExec(sql::ExecutionPlanRef input, Span span)
    : input_(std::move(input)), properties_(input_->properties()), span_(std::move(span)) {}

TracedExec::TracedExec(sql::ExecutionPlanRef input, sql::PlanProperties properties, Span span)
    : input_(std::move(input)), properties_(std::move(properties)), span_(std::move(span)) {}

sql::Result<sql::ExecutionPlanRef> TracedExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty()) return std::unexpected(sql::SqlError::internal("TracedExec requires one child"));
  return std::shared_ptr<const TracedExec>(new TracedExec(std::move(children[0]), properties_, span_));
}

sql::Result<sql::SendableRecordBatchStream> TracedExec::execute(size_t partition,
                                                                 const sql::TaskContextRef& ctx) const {
  auto entered = span_.enter();
  auto input = input_->execute(partition, ctx);
  if (!input.has_value()) return std::unexpected(std::move(input).error());
  return std::make_unique<TracedStream>(std::move(*input), span_);
}

sql::Result<sql::Statistics> TracedExec::statistics() const { return sql::Statistics::new_unknown(*schema()); }

sql::Result<sql::Statistics> TracedExec::partition_statistics(std::optional<size_t>) const {
  return sql::Statistics::new_unknown(*schema());
}

std::string TracedExec::display(sql::DisplayFormatType) const { return "TracedExec"; }

// ---- OneShotExec ----

namespace {

sql::PlanProperties one_shot_properties(const arrow::SchemaRef& schema) {
  return sql::PlanProperties(sql::EquivalenceProperties(schema), sql::Partitioning::round_robin(1),
                             sql::EmissionType::Incremental, sql::Boundedness::Bounded());
}

}  // namespace

OneShotExec::OneShotExec(sql::SendableRecordBatchStream stream)
    : stream_(std::move(stream)), schema_(stream_->schema()), properties_(one_shot_properties(schema_)) {}

bool OneShotExec::exhausted() const {
  std::lock_guard lock(mu_);
  return stream_ == nullptr;
}

sql::Result<sql::ExecutionPlanRef> OneShotExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("OneShotExec does not support children"));
  return shared_from_this();
}

sql::Result<sql::SendableRecordBatchStream> OneShotExec::execute(size_t, const sql::TaskContextRef&) const {
  sql::SendableRecordBatchStream taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(stream_);
    stream_ = nullptr;
  }
  if (taken == nullptr) return std::unexpected(sql::SqlError::execution("OneShotExec has already been executed"));
  return taken;
}

sql::Result<sql::Statistics> OneShotExec::statistics() const { return sql::Statistics::new_unknown(*schema_); }

sql::Result<sql::Statistics> OneShotExec::partition_statistics(std::optional<size_t>) const {
  return sql::Statistics::new_unknown(*schema_);
}

std::string OneShotExec::display(sql::DisplayFormatType t) const {
  std::string columns;
  for (const auto& f : schema_->fields()) {
    if (!columns.empty()) columns += ",";
    columns += f->name();
  }
  std::string marker = exhausted() ? "EXHAUSTED" : "";
  if (t == sql::DisplayFormatType::TreeRender) {
    return "OneShotStream\nexhausted=" + marker + "\ncolumns=[" + columns + "]";
  }
  return "OneShotStream: " + marker + "columns=[" + columns + "]";
}

std::string OneShotExec::debug_string() const {
  return debug::Struct("OneShotExec")
      .field_text("exhausted", exhausted() ? "true" : "false")
      .field_text("schema", schema_->debug_string())
      .finish();
}

// ---- metric helpers ----

std::shared_ptr<sql::Count> register_count_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                  size_t partition) {
  auto count = std::make_shared<sql::Count>();
  auto m = std::make_shared<sql::Metric>();
  m->kind = sql::MetricKind::Count;
  m->name = std::string(name);
  m->count = count;
  m->partition = partition;
  metrics.register_metric(std::move(m));
  return count;
}

std::shared_ptr<sql::Time> register_time_metric(sql::ExecutionPlanMetricsSet& metrics, std::string_view name,
                                                size_t partition) {
  auto time = std::make_shared<sql::Time>();
  auto m = std::make_shared<sql::Metric>();
  m->kind = sql::MetricKind::Time;
  m->name = std::string(name);
  m->time = time;
  m->partition = partition;
  metrics.register_metric(std::move(m));
  return time;
}

}  // namespace vimra::sqlplan
