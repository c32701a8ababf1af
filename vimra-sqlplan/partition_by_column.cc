/*
 * Turns a plan's output into one partition per run of equal values in a column.
 * partition_by_column checks the request, opens the plan as a single stream and wraps it in a
 * ColumnRunStream. Each pull there loads a batch, splits it into runs, and gathers run slices in
 * pending_ under key_ until a different value or the end of input closes the partition. The state
 * left in current_ carries over to the next pull, so one batch can feed several partitions and one
 * partition can span several batches.
 */
#include "vimra-sqlplan/partition_by_column.h"

#include <fmt/format.h>

#include <utility>

#include "platform/arrow/compute/partition.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

namespace {

// The partitions of a plan read one after the other, each started when the one before ends.
// Merged as they come, one value's rows could split into several runs (a fragment rewritten twice).
class ChainedPartitions final : public sql::RecordBatchStream {
 public:
  ChainedPartitions(sql::ExecutionPlanRef plan, sql::TaskContextRef ctx, size_t partitions)
      : plan_(std::move(plan)), ctx_(std::move(ctx)), schema_(plan_->schema()), partitions_(partitions) {}

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  // Batches and errors go straight to the caller; only the end of one partition is swallowed, and
  // the loop then opens the next, so empty partitions are passed over. With zero partitions it
  // ends at once.
  sql::BatchResult pull() override {
    for (;;) {
      if (current_ == nullptr) {
        if (next_partition_ == partitions_) return std::nullopt;
        // The index advances before the outcome is known, so a partition that fails to start is
        // not tried again.
        current_ = VIMRA_TRY(plan_->execute(next_partition_++, ctx_));
      }
      auto item = current_->next();
      if (item.has_value() && !item->has_value()) {
        current_.reset();
        continue;
      }
      return item;
    }
  }
  void on_end() override { current_.reset(); }

  sql::ExecutionPlanRef plan_;
  sql::TaskContextRef ctx_;
  arrow::SchemaRef schema_;
  size_t partitions_;
  size_t next_partition_ = 0;
  sql::SendableRecordBatchStream current_;
};

}  // namespace

ColumnRunStream::ColumnRunStream(sql::SendableRecordBatchStream input, std::string column)
    : input_(std::move(input)), column_(std::move(column)) {
  const auto& schema = *input_->schema();
  arrow::Fields kept;
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    // Every field with the partition column's name is dropped, and without_column skips the same
    // names, which keeps the two lists aligned.
    if (schema.field(i)->name() == column_) continue;
    kept.push_back(schema.field(i));
  }
  output_schema_ = arrow::schema(std::move(kept), schema.metadata());
}

std::optional<arrow::RecordBatch> ColumnRunStream::pop_run_batch() {
  if (!current_.has_value()) return std::nullopt;
  // A current batch has at least one unread run: pull stores none without runs, and the reset
  // below follows the last one. Slice takes an offset and a length, so a run from 2 to 5 becomes
  // slice(2, 3).
  const Run& run = current_->runs[current_->next++];
  auto out = current_->rows.slice(run.first, run.end - run.first);
  if (current_->next == current_->runs.size()) current_.reset();
  return out;
}

// The batch's columns other than the partition column, found by name, under the output
// schema; a batch that does not fit the stream's schema is refused rather than misread.
sql::Result<arrow::RecordBatch> ColumnRunStream::without_column(const arrow::RecordBatch& batch) const {
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(output_schema_->num_fields());
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == column_) continue;
    size_t at = columns.size();
    // Remaining columns must match the output schema in position as well as name. The bounds test
    // comes first, so a surplus column is refused before its index is used.
    if (at >= output_schema_->num_fields() || output_schema_->field(at)->name() != fields[i]->name()) {
      return std::unexpected(sql::SqlError::execution(
          fmt::format("Batch column '{}' does not match the stream's schema", fields[i]->name())));
    }
    columns.push_back(batch.column(i));
  }
  arrow::RecordBatchOptions o;
  // The row count is given explicitly because no column is left to take it from when the partition
  // column was the only one.
  o.row_count = batch.num_rows();
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(output_schema_, std::move(columns), o));
}

void ColumnRunStream::on_end() {
  input_.reset();
  current_.reset();
  key_.reset();
  pending_.clear();
}

// For values 1 1 2 | 2 3, the first pull takes run 1 and returns it, since run 2 is still waiting.
// The second takes run 2, which empties the batch, so it loads the next one, adds its leading 2
// and returns both slices. The third takes 3, reaches the end of input and returns what is
// pending.
sql::Result<std::optional<ColumnPartition>> ColumnRunStream::pull() {
  for (;;) {
    if (current_.has_value()) {
      const sql::ScalarValue& value = current_->runs[current_->next].value;
      if (!key_.has_value()) {
        // The value is stored before the run is popped, because popping the last run resets
        // current_ and leaves the reference dangling.
        key_ = value;
        pending_.push_back(*pop_run_batch());
      } else if (*key_ == value) {
        pending_.push_back(*pop_run_batch());
      }
    }
    // A run still waiting here has another value than the key, so the partition is complete. If
    // the batch is used up instead, the key stays open, since the next batch may continue it.
    if (current_.has_value() && key_.has_value()) {
      ColumnPartition p{{std::move(*key_)}, std::move(pending_)};
      // Moving the value out leaves the optional engaged, so it needs the reset for the next pull
      // to start a new key.
      key_.reset();
      pending_.clear();
      return p;
    }

    auto item = VIMRA_TRY(input_->next());
    if (!item.has_value()) {
      if (!key_.has_value()) return std::nullopt;
      ColumnPartition p{{std::move(*key_)}, std::move(pending_)};
      key_.reset();
      pending_.clear();
      return p;
    }
    arrow::RecordBatch batch = std::move(*item);
    auto column = batch.column_by_name(column_);
    if (column == nullptr) return std::unexpected(sql::SqlError::execution("Partition column not found"));
    auto ranges = VIMRA_TRY(arrow::compute::partition({column}));
    std::vector<Run> runs;
    runs.reserve(ranges.size());
    for (const auto& [first, end] : ranges) {
      if (end <= first) continue;
      auto value = VIMRA_TRY(sql::ScalarValue::from_array(*column, first));
      runs.push_back(Run{std::move(value), first, end});
    }
    // A batch without rows has no runs and adds nothing.
    if (runs.empty()) continue;
    auto rows = VIMRA_TRY(without_column(batch));
    current_ = CurrentBatch{std::move(rows), std::move(runs), 0};
  }
}

sql::Result<std::unique_ptr<ColumnRunStream>> partition_by_column(const sql::ExecutionPlanRef& plan,
                                                                  const sql::TaskContextRef& ctx,
                                                                  const std::vector<std::string>& columns) {
  if (columns.empty()) return std::unexpected(sql::SqlError::execution("No partition columns specified"));
  if (columns.size() > 1) return std::unexpected(sql::SqlError::not_implemented("Only one partition column supported"));
  const std::string& column = columns[0];
  if (!plan->schema()->index_of(column).has_value()) {
    return std::unexpected(sql::SqlError::execution(fmt::format("Partition column '{}' not found", column)));
  }
  size_t partitions = plan->properties().partitioning.partition_count();
  sql::SendableRecordBatchStream stream;
  // A single partition starts here, so a failure to start is returned by this call; otherwise
  // partitions start on reading and such errors come through the stream.
  if (partitions == 1) {
    stream = VIMRA_TRY(plan->execute(0, ctx));
  } else {
    stream = std::make_unique<ChainedPartitions>(plan, ctx, partitions);
  }
  return std::make_unique<ColumnRunStream>(std::move(stream), column);
}

}  // namespace vimra::sqlplan
