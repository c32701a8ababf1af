#include "vimra-encoding/structural/structural_stream.h"

#include "platform/rt/pool.h"
#include "vimra-encoding/compression/compression.h"

namespace vimra::encoding {

namespace {

// The root task of a 2.1 batch behind the batch task interface both formats share: it hands
// on the struct array of the projected fields and drops the root's leftover levels.
class StructuralTaskAdapter final : public v2_0::DecodeArrayTask {
 public:
  explicit StructuralTaskAdapter(StructuralArrayTask task) : task_(std::move(task)) {}
  Result<arrow::ArrayRef> decode() && override {
    VIMRA_ASSIGN_OR_RETURN(auto decoded, std::move(*task_).decode());
    return std::move(decoded.array);
  }

 private:
  StructuralArrayTask task_;
};

class StructuralBatchDecodeStream final : public Stream<ReadBatchTask> {
 public:
  StructuralBatchDecodeStream(rt::Receiver<StructuralMessage> rx, std::unique_ptr<StructuralStructDecoder> root,
                              uint64_t rows, uint32_t batch_size, rt::Future<void> scheduler)
      : root_(std::move(root)),
        rx_(std::move(rx)),
        rows_remaining_(rows),
        rows_per_batch_(batch_size),
        scheduler_(std::move(scheduler)) {}
  // A stream dropped early still waits for its scheduling task, which stops at its next
  // send once the channel is closed: nothing of the read outlives its stream.
  ~StructuralBatchDecodeStream() override {
    rx_.close();
    if (scheduler_.valid()) (void)scheduler_.get();
  }

 protected:
  result_type pull() override {
    if (rows_remaining_ == 0) return finish();
    // A batch size of 0 would end the read with none of its rows and no error.
    if (rows_per_batch_ == 0) {
      rows_remaining_ = 0;
      return item(VimraError::invalid_input("a decode stream's batch size must be at least 1"));
    }
    uint64_t to_take = std::min<uint64_t>(rows_per_batch_, rows_remaining_);
    rows_remaining_ -= to_take;
    if (broken_) return item(*broken_);
    const uint64_t target = rows_drained_ + to_take;
    while (!scheduler_exhausted_ && rows_scheduled_ < target) {
      auto msg = rx_.recv();
      if (!msg) {
        scheduler_exhausted_ = true;
        break;
      }
      if (!msg->has_value()) return item(std::move(*msg).error());
      rows_scheduled_ = (*msg)->scheduled_so_far;
      for (auto& p : (*msg)->pages) {
        auto page = p.get();
        if (!page.has_value()) return break_with(std::move(page).error());
        if (auto st = root_->accept_page(std::move(*page)); !st.has_value()) return break_with(std::move(st).error());
      }
    }
    if (rows_scheduled_ < target) to_take -= std::min(to_take, target - rows_scheduled_);
    if (to_take == 0) return finish();
    auto task = root_->drain(to_take);
    if (!task.has_value()) return break_with(std::move(task).error());
    rows_drained_ += to_take;
    auto next = std::make_shared<NextDecodeTask>(
        NextDecodeTask{std::make_unique<StructuralTaskAdapter>(std::move(*task)), to_take});
    return std::optional<ReadBatchTask>(ReadBatchTask{
        [next, warned = warned_]() -> Result<arrow::RecordBatch> { return into_batch(std::move(*next), warned); },
        static_cast<uint32_t>(to_take)});
  }

  void on_end() override {
    rx_.close();  // lets the scheduling task stop at its next send
    root_.reset();
  }

 private:
  result_type item(VimraError e) { return std::optional<ReadBatchTask>(failed_read_task(std::move(e))); }
  // The root decoder has lost a page: every later batch would take the next page's rows.
  result_type break_with(VimraError e) {
    broken_ = e;
    return item(std::move(e));
  }
  // Joins the scheduling task; one that died is reported as a last failed batch.
  result_type finish() {
    if (scheduler_.valid()) {
      auto r = scheduler_.get();
      if (!r.has_value()) return item(VimraError::from_join_error(std::move(r).error()));
    }
    return std::optional<ReadBatchTask>();
  }

  std::unique_ptr<StructuralStructDecoder> root_;
  rt::Receiver<StructuralMessage> rx_;
  uint64_t rows_remaining_;
  uint32_t rows_per_batch_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  bool scheduler_exhausted_ = false;
  std::optional<VimraError> broken_;
  // The large-batch warning fires once per stream.
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
  rt::Future<void> scheduler_;
};

}  // namespace

ReadTaskStream make_structural_batch_stream(rt::Receiver<StructuralMessage> rx,
                                            std::unique_ptr<StructuralStructDecoder> root, uint64_t num_rows,
                                            uint32_t batch_size, rt::Future<void> scheduler) {
  return std::make_unique<StructuralBatchDecodeStream>(std::move(rx), std::move(root), num_rows, batch_size,
                                                       std::move(scheduler));
}

namespace {

// One pass over the requested rows, sending each step's pages; ends early when the stream
// is gone.
Status schedule_structural_rows(const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
                                const std::vector<ColumnInfoRef>& column_infos,
                                const StructuralSchedulerSettings& settings, const std::vector<RowRange>& ranges,
                                const FilterExpression& filter, SchedulingContext& context,
                                rt::Sender<StructuralMessage>& tx) {
  std::unique_ptr<StructuralFieldScheduler> root =
      VIMRA_TRY(create_structural_root_scheduler(schema, column_indices, column_infos, settings));
  VIMRA_TRY(root->initialize(filter, context));
  std::unique_ptr<StructuralSchedulingJob> job = VIMRA_TRY(root->schedule_ranges(ranges, filter));
  uint64_t total = 0;
  while (true) {
    std::optional<StructuralScanLine> line = VIMRA_TRY(job->schedule_next(context));
    if (!line.has_value()) return {};
    total += line->rows_scheduled;
    if (!tx.send(StructuralSchedulerMessage{std::move(line->pages), total}).has_value()) return {};
  }
}

}  // namespace

void run_structural_scheduling(const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
                               const std::vector<ColumnInfoRef>& column_infos, const StructuralSchedulerSettings& settings,
                               const std::vector<RowRange>& ranges, const FilterExpression& filter, SchedulingContext context,
                               rt::Sender<StructuralMessage>& tx) {
  Status st = schedule_structural_rows(schema, column_indices, column_infos, settings, ranges, filter, context, tx);
  if (!st.has_value()) (void)tx.send(std::unexpected(std::move(st).error()));
}

ReadTaskStream create_structural_decode_stream(std::vector<ColumnInfoRef> column_infos, std::vector<RowRange> ranges,
                                               uint64_t num_rows, FilterExpression filter,
                                               std::vector<uint32_t> column_indices, arrow::SchemaRef schema,
                                               DecodeSettings settings) {
  if (num_rows == 0) return rt::stream_from_vector<ReadBatchTask, VimraError>({});
  // Columns that disagree name the file they were read from.
  std::optional<FileOrigin> file;
  if (!column_infos.empty()) file = column_infos.front()->origin.file();
  auto root =
      StructuralStructDecoder::try_new(schema->fields(), settings.decoder_config.validate_on_decode, true, std::move(file));
  if (!root.has_value()) {
    std::vector<ReadBatchTask> one;
    one.push_back(failed_read_task(std::move(root).error()));
    return rt::stream_from_vector<ReadBatchTask, VimraError>(std::move(one));
  }
  StructuralSchedulerSettings ss;
  ss.decompression = std::make_shared<const DefaultDecompressionStrategy>();
  ss.cache_repetition_index = settings.decoder_config.cache_repetition_index;
  ss.validate_on_decode = settings.decoder_config.validate_on_decode;
  SchedulingContext context{settings.io, {}, {}, settings.cache};
  auto [tx, rx] = rt::unbounded<StructuralMessage>();
  rt::Future<void> scheduler;
  if (settings.io && settings.io->completes_at_once()) {
    // Nothing to wait for: scheduling here spares two hand-offs, and the channel takes
    // every message without blocking.
    auto sender = std::move(tx);  // gone at the end of the pass, which ends the stream
    run_structural_scheduling(*schema, column_indices, column_infos, ss, ranges, filter, std::move(context), sender);
    scheduler = rt::Future<void>::ready();
  } else {
    scheduler = rt::spawn([schema, column_indices = std::move(column_indices), column_infos = std::move(column_infos),
                           ss, ranges = std::move(ranges), filter = std::move(filter), context = std::move(context),
                           tx = std::move(tx)]() mutable {
      run_structural_scheduling(*schema, column_indices, column_infos, ss, ranges, filter, std::move(context), tx);
    });
  }
  return make_structural_batch_stream(std::move(rx), std::move(*root), num_rows, settings.batch_size,
                                      std::move(scheduler));
}

}  // namespace vimra::encoding
