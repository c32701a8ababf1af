/*
 * Runs the input once and splits its stream into two halves, converting errors on the way in and
 * out because the split works with `VimraError` and a plan's streams with `SqlError`. A batch
 * passes through `engine_items`, the split and then `sql_half`, unchanged. The half not handed out
 * waits in the shared state, under its mutex, until the next `execute` takes it.
 */
#include "vimra/exec/replay.h"

#include <fmt/format.h>

namespace vimra {

namespace {

// The input's items as the engine's, for the split.
BoxStream<arrow::RecordBatch> engine_items(sql::SendableRecordBatchStream input) {
  // Read before `input` is moved into the closure below, which leaves it null.
  const rt::AfterError after = input->after_error();
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [in = std::move(input)]() -> Result<std::optional<arrow::RecordBatch>> {
        auto item = in->next();
        if (!item) return std::unexpected(VimraError::from_sql_engine_error(std::move(item).error()));
        return std::move(*item);
      },
      after);
}

// A half as a record-batch stream: its batches unchanged, its errors as the SQL engine's
// external errors carrying the engine's.
sql::SendableRecordBatchStream sql_half(BoxStream<arrow::RecordBatch> half, arrow::SchemaRef schema) {
  const rt::AfterError after = half->after_error();
  // The half sits in a shared pointer so that the closure can be copied, and each half passes on
  // its own after-error rule.
  return sql::stream_from_fn(
      std::move(schema),
      [h = std::shared_ptr<Stream<arrow::RecordBatch>>(std::move(half))]() -> sql::BatchResult {
        auto item = h->next();
        if (!item) return std::unexpected(sql::SqlError::wrap_external(std::move(item).error()));
        return std::move(*item);
      },
      after);
}

}  // namespace

sql::Result<sql::ExecutionPlanRef> ReplayExec::with_new_children(std::vector<sql::ExecutionPlanRef>) const {
  // What was read once cannot be replayed over another input.
  return std::unexpected(sql::SqlError::internal("not implemented"));
}

sql::Result<sql::SendableRecordBatchStream> ReplayExec::execute(size_t partition, const sql::TaskContextRef& ctx) const {
  // Held across the whole call, so two first calls at the same time cannot both run the input.
  std::lock_guard lock(state_->mu);
  if (state_->cached) {
    state_->taken = true;
    return std::move(state_->cached);
  }
  if (state_->taken) return std::unexpected(sql::SqlError::internal("ReplayExec can only be executed twice"));
  // A failure here returns before the state changes, so a later call runs the input again.
  VIMRA_ASSIGN_OR_RETURN(auto input, input_->execute(partition, ctx));
  arrow::SchemaRef schema = input->schema();
  auto [first, second] = split_shared_stream(engine_items(std::move(input)), capacity_);
  state_->cached = sql_half(std::move(second), schema);
  return sql_half(std::move(first), schema);
}

// Without a partition the answer is unknown statistics; with one, the index must lie below the
// input's partition count, so 1 is refused when the count is 1.
sql::Result<sql::Statistics> ReplayExec::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties().partitioning.partition_count();
  if (partition && *partition >= count) {
    return std::unexpected(sql::SqlError::internal(
        fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string ReplayExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "Replay\ncapacity=" + capacity_.to_string();
  return "Replay: capacity=" + capacity_.to_string();
}

std::string ReplayExec::debug_string() const {
  // Locked so that both flags come from the same moment; `cached` prints as whether a reader is
  // waiting.
  std::lock_guard lock(state_->mu);
  return fmt::format("ReplayExec {{ capacity: {}, input: {}, inner_state: Mutex {{ data: InnerState {{ cached: {}, taken: "
                     "{} }} }} }}",
                     capacity_.to_string(), input_->debug_string(), state_->cached != nullptr, state_->taken);
}

}  // namespace vimra
