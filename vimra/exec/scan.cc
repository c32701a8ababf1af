#include "vimra/exec/scan.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <map>

#include "vimra-core/cpu_runtime.h"
#include "vimra-core/sql_error.h"
#include "platform/rt/task_set.h"
#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/exec/debug_forms.h"
#include "vimra/exec/io_metrics.h"
#include "vimra/fragment/fragment.h"

namespace vimra {

namespace {

using Clock = std::chrono::steady_clock;

bool is_legacy_file(const table_format::DataFile& f) { return f.file_major_version == 0 && f.file_minor_version < 3; }

// The first data file of the first fragment that has one decides the format of the scan.
std::optional<bool> scan_is_legacy(const table_format::FragmentSeq& fragments) {
  for (const auto& f : fragments) {
    if (!f.files.empty()) return is_legacy_file(f.files.front());
  }
  return std::nullopt;
}

struct PlannedFragment {
  table_format::Fragment fragment;
  std::optional<std::pair<uint32_t, uint32_t>> local_range;
};

// Live rows from the fragment record alone: a range is planned without reading anything.
Result<uint64_t> recorded_live_rows(const table_format::Fragment& f) {
  if (f.physical_rows) {
    if (!f.deletion_file) return *f.physical_rows;
    if (f.deletion_file->num_deleted_rows && *f.deletion_file->num_deleted_rows <= *f.physical_rows)
      return *f.physical_rows - *f.deletion_file->num_deleted_rows;
  }
  return std::unexpected(VimraError::internal("Encountered fragment without row count metadata in v2 file"));
}

// Live rows of a fragment of version-1 files: older writers recorded no counts, so the
// first data file is asked when the record has none.
Result<uint64_t> legacy_live_rows(const std::shared_ptr<const Dataset>& dataset, const table_format::Fragment& f) {
  auto recorded = recorded_live_rows(f);
  if (recorded) return recorded;
  return FileFragment(dataset, f).count_rows();
}

Result<std::vector<PlannedFragment>> plan_fragments(const std::shared_ptr<const Dataset>& dataset,
                                                    const table_format::FragmentSeq& fragments,
                                                    const std::optional<RowRange>& range, bool legacy) {
  std::vector<PlannedFragment> out;
  if (!range) {
    for (const auto& f : fragments) out.push_back({f, std::nullopt});
    return out;
  }
  uint64_t skip = range->start;
  uint64_t to_take = range->len();
  for (const auto& f : fragments) {
    if (to_take == 0) break;
    uint64_t n = VIMRA_TRY(legacy ? legacy_live_rows(dataset, f) : recorded_live_rows(f));
    if (skip >= n) {
      skip -= n;
      continue;
    }
    uint64_t take = std::min(to_take, n - skip);
    out.push_back({f, std::pair{static_cast<uint32_t>(skip), static_cast<uint32_t>(skip + take)}});
    to_take -= take;
    skip = 0;
  }
  return out;
}

struct ScanParts {
  std::shared_ptr<const Dataset> dataset;
  table_format::FragmentList fragments;
  std::optional<RowRange> range;
  std::shared_ptr<const Schema> projection;
  VimraScanConfig config;
  ScanSettings settings;
};

// A fragment opened for the scan: its batch reads, or why it could not be opened. A value of
// the window, so that one fragment that fails does not end it.
using OpenedFragment = Result<BatchFutureStream>;

// One execution. Fragments are opened R ahead and delivered in fragment order; their batch
// reads are kept C ahead and delivered in order (or, for a version-1 scan without ordered
// output, as they complete). A fragment that fails to open, or a batch that fails to read, is
// one item and the scan goes on; a failure to plan the scan is its only item. The I/O totals
// go into the counters once, at the end.
class ScanStream final : public sql::RecordBatchStream {
 public:
  ScanStream(arrow::SchemaRef schema, ScanParts parts, std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics,
             size_t partition)
      : schema_(std::move(schema)), parts_(std::move(parts)), metrics_(std::move(metrics)), partition_(partition) {
    set_after_error(rt::AfterError::GoOn);
  }
  ~ScanStream() override { stop(); }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    if (!built_) {
      built_ = true;
      baseline_ = std::make_shared<sql::BaselineMetrics>(*metrics_, partition_);
      io_ = IoMetrics::registered(*metrics_, partition_);
      auto start = Clock::now();
      auto made = build();
      baseline_->elapsed_compute()->add_elapsed(start);
      if (!made) {
        build_failed_ = true;
        return std::unexpected(std::move(made).error().into_sql_engine_error());
      }
    }
    if (build_failed_) {
      baseline_->done();
      return std::nullopt;
    }
    auto start = Clock::now();
    auto item = unordered_ ? next_completed() : next_in_order();
    baseline_->elapsed_compute()->add_elapsed(start);
    if (item && item->has_value()) baseline_->record_output(static_cast<size_t>((*item)->num_rows()));
    if (item && !item->has_value()) {
      if (scheduler_ && !totals_added_) {
        io_.add(scheduler_->stats());
        totals_added_ = true;
      }
      baseline_->done();
    }
    return item;
  }

  void on_end() override { stop(); }

  // Cancels the batch reads not yet started and waits for the rest, then lets the current
  // fragments and the opens ahead go (each waits for its own tasks): nothing of the scan
  // outlives it.
  void stop() {
    rt::cancel_and_wait(pending_);
    pending_.clear();
    for (auto& [id, f] : running_) f.cancel();
    for (auto& [id, f] : running_) f.wait();
    running_.clear();
    current_.reset();
    active_.clear();
    fragments_.reset();
  }

  Status build() {
    const auto& frags = *parts_.fragments;
    const bool legacy = scan_is_legacy(frags).value_or(true);
    const VimraScanConfig& config = parts_.config;
    const auto& store = parts_.dataset->object_store;
    size_t readahead = 0;
    if (legacy) {
      // Version-1 fragments open their files whole, metadata and page tables: four at a time,
      // each on its own reads (no scheduler, so no I/O counts).
      readahead = config.fragment_readahead.value_or(4);
      batch_window_ = std::max<size_t>(config.batch_readahead, 1);
      unordered_ = !config.ordered_output;
      streams_at_once_ = config.fragment_readahead.value_or(0);
    } else {
      uint64_t io = VIMRA_TRY(io::get_io_parallelism(*store));
      auto env_readahead = VIMRA_TRY(parts_.settings.fragment_readahead());
      readahead = config.fragment_readahead.value_or(static_cast<size_t>(env_readahead.value_or(2 * io)));
      io::SchedulerConfig sc;
      sc.io_buffer_size = config.io_buffer_size;
      scheduler_ = VIMRA_TRY(io::ScanScheduler::make(store, sc));
      batch_window_ = std::max<size_t>(get_num_compute_intensive_cpus(), 1);
    }
    readahead = std::max<size_t>(readahead, 1);
    // Version-1 scans are cut to the range too: the legacy planner pushes its limit and offset
    // here alone, so read whole, a limited scan of a legacy table would return every row.
    auto planned = VIMRA_TRY(plan_fragments(parts_.dataset, frags, parts_.range, legacy));

    std::vector<Work<OpenedFragment>> work;
    auto dataset = parts_.dataset;
    auto projection = parts_.projection;
    for (size_t p = 0; p < planned.size(); ++p) {
      work.push_back([dataset, projection, config, scheduler = scheduler_, planned_fragment = std::move(planned[p]),
                      p]() -> Result<OpenedFragment> {
        auto opened = [&]() -> OpenedFragment {
          FileFragment fragment(dataset, planned_fragment.fragment);
          FragmentOpenOptions options;
          options.with_row_id = config.with_row_id;
          options.with_row_address = config.with_row_address;
          if (scheduler) {
            options.scheduler = scheduler;
            options.priority = static_cast<uint32_t>(p);
          }
          // A read of most of the fragment's rows is a scan the next scan of the table repeats.
          const auto& range = planned_fragment.local_range;
          options.hold_large_files = !range || uint64_t{2} * (range->second - std::min(range->first, range->second)) >=
                                                   planned_fragment.fragment.physical_rows.value_or(UINT64_MAX);
          auto reader = VIMRA_TRY(fragment.open(*projection, options));
          if (config.with_make_deletions_null) reader.with_make_deletions_null();
          const auto batch_size = static_cast<uint32_t>(config.batch_size);
          if (planned_fragment.local_range) {
            return reader.read_live_range(planned_fragment.local_range->first, planned_fragment.local_range->second,
                                          batch_size);
          }
          return reader.read_all(batch_size);
        };
        return opened();
      });
    }
    fragments_ = ordered_window(rt::stream_from_vector<Work<OpenedFragment>, VimraError>(std::move(work)), readahead);
    return {};
  }

  // The next opened fragment's batch reads, or the error that takes its place; none when
  // every fragment has been delivered.
  std::optional<Result<BatchFutureStream>> next_fragment() {
    if (!fragments_) return std::nullopt;
    auto next = fragments_->next();
    if (!next) return Result<BatchFutureStream>(std::unexpected(std::move(next).error()));
    if (!next->has_value()) {
      fragments_.reset();
      return std::nullopt;
    }
    return std::move(**next);
  }

  // Keeps up to C batch reads started; an error waits until the reads before it are out.
  // Starting a batch waits until its pages are read, so the window stops filling as soon as
  // the oldest batch is done: waiting for the pages of the window's last batch first held
  // the scan's first batch back until a few fragments had been read.
  sql::BatchResult next_in_order() {
    while (!deferred_error_ && pending_.size() < batch_window_ && (current_ || fragments_) &&
           (pending_.empty() || !pending_.front().is_ready())) {
      if (!current_) {
        auto next = next_fragment();
        if (!next) break;
        if (!*next) {
          deferred_error_ = next->error().into_sql_engine_error();
          break;
        }
        current_ = std::move(**next);
      }
      auto read = current_->next();
      if (!read) {
        // The fragment's reads end here; the next fragment follows.
        deferred_error_ = read.error().into_sql_engine_error();
        current_.reset();
        break;
      }
      if (!read->has_value()) {
        current_.reset();
        continue;
      }
      pending_.push_back(std::move(**read));
    }
    if (pending_.empty()) {
      if (deferred_error_) return std::unexpected(*std::exchange(deferred_error_, std::nullopt));
      return std::nullopt;
    }
    auto f = std::move(pending_.front());
    pending_.pop_front();
    auto batch = join(std::move(f));
    if (!batch) return std::unexpected(sql::SqlError::wrap_external(std::move(batch).error()));
    return std::move(*batch);
  }

  // A version-1 scan without ordered output: up to `streams_at_once_` fragments read at once
  // (no bound when 0), up to C batch reads started across them, each batch handed out as its
  // read completes.
  sql::BatchResult next_completed() {
    for (;;) {
      while (running_.size() < batch_window_) {
        while (fragments_ && (streams_at_once_ == 0 || active_.size() < streams_at_once_)) {
          auto next = next_fragment();
          if (!next) break;
          if (!*next) return std::unexpected(next->error().into_sql_engine_error());
          active_.push_back(std::move(**next));
        }
        if (active_.empty()) break;
        const size_t at = turn_++ % active_.size();
        auto read = active_[at]->next();
        if (!read || !read->has_value()) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(at));
          if (!read) return std::unexpected(read.error().into_sql_engine_error());
          continue;
        }
        const uint64_t id = next_id_++;
        rt::detail::watch_completion(done_, **read, id);
        running_.emplace(id, std::move(**read));
      }
      if (running_.empty()) return std::nullopt;
      auto node = running_.extract(done_->pop());
      auto batch = join(std::move(node.mapped()));
      if (!batch) return std::unexpected(sql::SqlError::wrap_external(std::move(batch).error()));
      return std::move(*batch);
    }
  }

  arrow::SchemaRef schema_;
  ScanParts parts_;
  std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics_;
  size_t partition_;
  bool built_ = false;
  bool build_failed_ = false;
  std::shared_ptr<sql::BaselineMetrics> baseline_;
  IoMetrics io_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
  bool totals_added_ = false;
  size_t batch_window_ = 1;
  BoxStream<OpenedFragment> fragments_;
  // In order: the fragment being read and its reads in flight.
  BatchFutureStream current_;
  std::deque<table_format::BatchFuture> pending_;
  std::optional<sql::SqlError> deferred_error_;
  // As they complete: the fragments being read and the reads in flight across them.
  bool unordered_ = false;
  size_t streams_at_once_ = 0;
  std::vector<BatchFutureStream> active_;
  size_t turn_ = 0;
  std::shared_ptr<rt::detail::CompletionQueue> done_ = std::make_shared<rt::detail::CompletionQueue>();
  std::map<uint64_t, table_format::BatchFuture> running_;
  uint64_t next_id_ = 0;
};

}  // namespace

std::string VimraScanConfig::debug_string() const {
  return fmt::format(
      "VimraScanConfig {{ batch_size: {}, batch_readahead: {}, fragment_readahead: {}, io_buffer_size: {}, "
      "with_row_id: {}, with_row_address: {}, with_make_deletions_null: {}, ordered_output: {} }}",
      batch_size, batch_readahead,
      fragment_readahead ? fmt::format("Some({})", *fragment_readahead) : std::string("None"), io_buffer_size,
      with_row_id, with_row_address, with_make_deletions_null, ordered_output);
}

VimraScanExec::VimraScanExec(std::shared_ptr<const Dataset> dataset,
                             table_format::FragmentList fragments,
                             std::optional<RowRange> range, std::shared_ptr<const Schema> projection,
                             arrow::SchemaRef output_schema, VimraScanConfig config, ScanSettings settings)
    : dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      range_(range),
      projection_(std::move(projection)),
      output_schema_(std::move(output_schema)),
      properties_(sql::EquivalenceProperties(output_schema_), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()),
      config_(config),
      settings_(std::move(settings)) {}

Result<std::shared_ptr<const VimraScanExec>> VimraScanExec::try_new(
    std::shared_ptr<const Dataset> dataset, table_format::FragmentList fragments,
    std::optional<RowRange> range, std::shared_ptr<const Schema> projection, VimraScanConfig config,
    ScanSettings settings) {
  if (config.batch_size == 0 || config.batch_size > UINT32_MAX) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("A scan batch size must be 1 .. 2^32-1 rows, not {}", config.batch_size)));
  }
  auto arrow_projection = projection->to_arrow();
  arrow::Fields fields = arrow_projection->fields();
  for (auto [flag, field] : {std::pair{config.with_row_id, row_id_field()}, std::pair{config.with_row_address, row_addr_field()}}) {
    if (!flag) continue;
    if (arrow_projection->field_with_name(field->name())) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("The projection already holds {}; it is added by the scan", field->name())));
    }
    fields.push_back(field);
  }
  auto output = std::make_shared<const arrow::Schema>(std::move(fields), arrow_projection->metadata());
  return std::make_shared<const VimraScanExec>(std::move(dataset), std::move(fragments), range, std::move(projection),
                                               std::move(output), config, std::move(settings));
}

sql::Result<sql::ExecutionPlanRef> VimraScanExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("VimraScanExec cannot be assigned children"));
  return shared_from_this();
}

sql::Result<sql::SendableRecordBatchStream> VimraScanExec::execute(size_t partition, const sql::TaskContextRef&) const {
  ScanParts parts{dataset_, fragments_, range_, projection_, config_, settings_};
  return std::make_unique<ScanStream>(output_schema_, std::move(parts), metrics_, partition);
}

sql::Result<sql::Statistics> VimraScanExec::statistics() const {
  auto out = sql::Statistics::new_unknown(*output_schema_);
  uint64_t total = 0;
  for (const auto& f : *fragments_) {
    if (!f.physical_rows) return out;
    if (!f.deletion_file) {
      total += *f.physical_rows;
    } else if (f.deletion_file->num_deleted_rows && *f.deletion_file->num_deleted_rows <= *f.physical_rows) {
      total += *f.physical_rows - *f.deletion_file->num_deleted_rows;
    } else {
      return out;
    }
  }
  out.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(total));
  return out;
}

sql::Result<sql::Statistics> VimraScanExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition && *partition >= 1) {
    return std::unexpected(sql::SqlError::internal(
        fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return sql::Statistics::new_unknown(*output_schema_);
}

std::string VimraScanExec::display(sql::DisplayFormatType t) const {
  std::string names;
  for (size_t i = 0; i < projection_->fields.size(); ++i) {
    if (i > 0) names += ", ";
    names += projection_->fields[i].name;
  }
  const std::string uri = dataset_->base.child("data").as_str();
  const char* sep = t == sql::DisplayFormatType::TreeRender ? "\n" : ", ";
  return fmt::format("{}{}uri={}{}projection=[{}]{}row_id={}{}row_addr={}{}ordered={}{}range={}",
                     t == sql::DisplayFormatType::TreeRender ? "VimraScan" : "VimraScan:",
                     t == sql::DisplayFormatType::TreeRender ? "\n" : " ", uri, sep, names, sep, config_.with_row_id,
                     sep, config_.with_row_address, sep, config_.ordered_output, sep, optional_range_debug(range_));
}

std::string VimraScanExec::debug_string() const {
  return fmt::format(
      "VimraScanExec {{ dataset: {}, fragments: {}, range: {}, projection: {}, output_schema: {}, properties: {}, "
      "config: {}, metrics: {} }}",
      dataset_debug(*dataset_), fragments_debug(*fragments_), optional_range_debug(range_), projection_->debug_string(),
      output_schema_->debug_string(), properties_.partitioning.to_string(), config_.debug_string(),
      metrics_debug(*metrics_));
}

}  // namespace vimra
