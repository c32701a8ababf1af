/*
 * Carries out the write of a merge-insert whose input rows already hold an action code and a
 * target row address. The plan node finds those two columns by name and returns a lazy stream, so
 * the merge runs when that stream is first pulled. The writer then draws batches through the
 * routing step, which passes on the rows to write and gathers the addresses to remove in a shared,
 * locked state. Once the writer has drained the input, the gathered addresses become deletions,
 * and a transaction, the statistics and the affected rows are left in result slots; nothing here
 * commits.
 */
#include "vimra/merge_insert/exec_node.h"

#include <fmt/format.h>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/background.h"
#include "vimra/write/delete.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

// Sits between the joined input and the fragment writer, turning each batch into its data rows and
// recording its removals in the shared state as a side effect. `schema_` describes the routed
// batches, not the input's, and its fields must match `data_columns_` in number and order.
class MergeActionStream final : public sql::RecordBatchStream {
 public:
  MergeActionStream(sql::SendableRecordBatchStream input, size_t rowaddr_column, size_t action_column,
                    std::vector<size_t> data_columns, arrow::SchemaRef schema, std::shared_ptr<MergeState> state)
      : input_(std::move(input)),
        rowaddr_column_(rowaddr_column),
        action_column_(action_column),
        data_columns_(std::move(data_columns)),
        schema_(std::move(schema)),
        state_(std::move(state)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  // End of input and input errors pass through as they come. A batch in which no row is to be
  // written still yields a batch, with zero rows, so the writer does not take it for the end.
  result_type pull() override {
    auto item = input_->next();
    if (!item || !item->has_value()) return item;
    auto routed = VIMRA_TRY(route_merge_batch(**item, rowaddr_column_, action_column_, data_columns_, schema_, *state_));
    return std::optional<arrow::RecordBatch>(std::move(routed));
  }
  // Lets go of the input as soon as it is spent. Dropping the state here loses nothing, since
  // `finish_merge` holds its own reference to read the results from.
  void on_end() override {
    input_.reset();
    state_.reset();
  }
  // One routed batch per input batch.
  rt::SizeHint remaining() const override { return input_->size_hint(); }

 private:
  sql::SendableRecordBatchStream input_;
  size_t rowaddr_column_;
  size_t action_column_;
  std::vector<size_t> data_columns_;
  arrow::SchemaRef schema_;
  std::shared_ptr<MergeState> state_;
};

arrow::SchemaRef empty_schema() { return std::make_shared<arrow::Schema>(arrow::Fields{}); }

// After the routed rows are written: the deletions, the Update and the result slots.
Status finish_merge(const std::shared_ptr<const Dataset>& dataset, const std::optional<MemWal>& mem_wal,
                    sql::SendableRecordBatchStream routed, const std::shared_ptr<MergeState>& state,
                    const FullSchemaMergeInsertExec::StatsSlot& stats_slot,
                    const FullSchemaMergeInsertExec::TransactionSlot& transaction_slot,
                    const FullSchemaMergeInsertExec::AffectedRowsSlot& affected_slot) {
  // This call has to come first: the writer pulling `routed` is what fills `deleted_rows` and the
  // row counters, so neither is complete until it has returned.
  VIMRA_ASSIGN_OR_RETURN(FragmentWriteResult written,
                         write_fragments_internal(dataset.get(), *dataset->object_store, dataset->base,
                                                  dataset->manifest->schema, sqlplan::engine_stream(std::move(routed)),
                                                  WriteParams{}));
  // Summed now because `default_fragments` is moved into the Update below.
  uint64_t bytes = 0, files = 0;
  for (const auto& fragment : written.default_fragments) {
    for (const auto& file : fragment.files) {
      bytes += file.file_size_bytes;
      ++files;
    }
  }
  // Moved out under the lock and kept to the end, as the set serves twice: for the deletions and
  // for the affected rows.
  RoaringBitmap64 deleted;
  {
    std::lock_guard lock(state->mu);
    deleted = std::move(state->deleted_rows);
  }
  // One deletion file per touched fragment, at most the store's I/O parallelism at once (at
  // least one, so a store configured with none still gets its deletions).
  VIMRA_ASSIGN_OR_RETURN(op::Delete deletions, delete_fragment_rows(*dataset, deleted, ""));
  // An updated row is expressed as a removal at its old address plus a new copy in
  // `new_fragments`, so both halves must travel in the same operation. The transaction is created
  // against the version of the dataset held by this node.
  op::Update update;
  update.removed_fragment_ids = std::move(deletions.deleted_fragment_ids);
  update.updated_fragments = std::move(deletions.updated_fragments);
  update.new_fragments = std::move(written.default_fragments);
  update.mem_wal_to_flush = mem_wal;
  Transaction transaction = Transaction::create(dataset->version(), Operation(std::move(update)));

  // Added once the deletions have succeeded, then read back, so that the plan's metrics and the
  // reported MergeStats come from the same counters.
  state->bytes_written->add(bytes);
  state->num_files_written->add(files);
  MergeStats stats;
  stats.num_inserted_rows = state->num_inserted_rows->value();
  stats.num_updated_rows = state->num_updated_rows->value();
  stats.num_deleted_rows = state->num_deleted_rows->value();
  stats.num_attempts = 1;
  stats.bytes_written = state->bytes_written->value();
  stats.num_files_written = state->num_files_written->value();
  // The slots are filled after every step that can fail; an error above leaves them untouched.
  transaction_slot->set(std::move(transaction));
  stats_slot->set(stats);
  // Holds the old addresses of updated rows and those of deleted rows; inserted rows had no
  // address and do not appear.
  affected_slot->set(RowIdTreeMap::from_roaring64(deleted));
  return {};
}

}  // namespace

// ---- routing ----

sql::Result<arrow::RecordBatch> route_merge_batch(const arrow::RecordBatch& batch, size_t rowaddr_column,
                                                  size_t action_column, const std::vector<size_t>& data_columns,
                                                  const arrow::SchemaRef& schema, MergeState& state) {
  // The casts check the types up front, since the loop below reads raw values. Both pointers
  // borrow from `batch`, which outlives them here.
  const auto* addresses = dynamic_cast<const arrow::UInt64Array*>(batch.column(rowaddr_column).get());
  if (addresses == nullptr) return std::unexpected(sql::SqlError::internal("Expected UInt64Array for _rowaddr column"));
  const auto* actions = dynamic_cast<const arrow::UInt8Array*>(batch.column(action_column).get());
  if (actions == nullptr) return std::unexpected(sql::SqlError::internal("Expected UInt8Array for action column"));

  // Held until the function returns, so one batch's addresses are added without another's in
  // between.
  std::lock_guard lock(state.mu);
  uint64_t inserted = 0, updated = 0, deleted = 0;
  // Rows are tallied locally and reach the counters once per batch. The error path calls this too,
  // so the rows ahead of a bad code are still counted.
  auto count = [&] {
    state.num_inserted_rows->add(inserted);
    state.num_updated_rows->add(updated);
    state.num_deleted_rows->add(deleted);
  };
  // Row indices in ascending order: updated and inserted rows stay interleaved as they arrived.
  std::vector<uint32_t> kept;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // The stored byte counts; the action column's null flags are not looked at.
    const uint8_t code = actions->value(i);
    // For example, the five rows insert, update at address 7, nothing, delete at 9 and delete with
    // a null address give kept = [0, 1], deleted_rows = {7, 9}, and one each of inserted, updated
    // and deleted.
    switch (code) {
      case kActionNothing: break;
      case kActionUpdate:
        // An update without an address removes nothing, yet its row is still written and counted
        // as updated.
        if (addresses->is_valid(i)) state.deleted_rows.add(addresses->value(i));
        ++updated;
        kept.push_back(static_cast<uint32_t>(i));
        break;
      case kActionInsert:
        ++inserted;
        kept.push_back(static_cast<uint32_t>(i));
        break;
      case kActionDelete:
        // A delete with a null address has no target row, so it is neither recorded nor counted.
        if (addresses->is_valid(i)) {
          state.deleted_rows.add(addresses->value(i));
          ++deleted;
        }
        break;
      default:
        // An unknown code fails the whole batch. Addresses added before it stay in the set, but
        // the error ends the write before `finish_merge` gets to use them.
        count();
        return std::unexpected(sql::SqlError::internal(fmt::format(
            "Invalid action code {}: {}", code,
            VimraError::invalid_input(fmt::format("Invalid action code: {}", code)).to_string())));
    }
  }
  count();
  // Skips the takes and still returns the routed schema.
  if (kept.empty()) return arrow::RecordBatch::new_empty(schema);
  auto indices = arrow::UInt32Array::from_vector(kept);
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(data_columns.size());
  for (size_t c : data_columns) {
    // With every row kept, the indices would be 0 to n-1, so the column is passed on by reference
    // instead of being copied.
    if (kept.size() == static_cast<size_t>(batch.num_rows())) {
      columns.push_back(batch.column(c));
      continue;
    }
    auto taken = VIMRA_TRY(arrow::compute::take(*batch.column(c), *indices));
    columns.push_back(std::move(taken));
  }
  // Columns are paired with fields by position, which is why `schema` must follow the order of
  // `data_columns`.
  return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
}

sql::SendableRecordBatchStream merge_action_stream(sql::SendableRecordBatchStream input, size_t rowaddr_column,
                                                   size_t action_column, std::vector<size_t> data_columns,
                                                   arrow::SchemaRef schema, std::shared_ptr<MergeState> state) {
  return std::make_unique<MergeActionStream>(std::move(input), rowaddr_column, action_column, std::move(data_columns),
                                             std::move(schema), std::move(state));
}

// ---- the write node ----

FullSchemaMergeInsertExec::FullSchemaMergeInsertExec(sql::ExecutionPlanRef input,
                                                     std::shared_ptr<const Dataset> dataset, MergeInsertParams params)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      params_(std::move(params)),
      properties_(sql::EquivalenceProperties(empty_schema()), sql::Partitioning::unknown(1),
                  sql::EmissionType::Final, sql::Boundedness::Bounded()),
      metrics_(std::make_shared<sql::ExecutionPlanMetricsSet>()),
      merge_stats_(std::make_shared<ResultSlot<MergeStats>>()),
      transaction_(std::make_shared<ResultSlot<Transaction>>()),
      affected_rows_(std::make_shared<ResultSlot<RowIdTreeMap>>()) {}

// Used when the plan's child is replaced. The metrics and the three slots are shared rather than
// made anew, so a caller holding the earlier node still sees the results of running this one.
FullSchemaMergeInsertExec::FullSchemaMergeInsertExec(const FullSchemaMergeInsertExec& shared,
                                                     sql::ExecutionPlanRef input)
    : input_(std::move(input)),
      dataset_(shared.dataset_),
      params_(shared.params_),
      properties_(shared.properties_),
      metrics_(shared.metrics_),
      merge_stats_(shared.merge_stats_),
      transaction_(shared.transaction_),
      affected_rows_(shared.affected_rows_) {}

arrow::SchemaRef FullSchemaMergeInsertExec::schema() const { return empty_schema(); }

sql::Result<sql::ExecutionPlanRef> FullSchemaMergeInsertExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("FullSchemaMergeInsertExec requires exactly one child"));
  return std::shared_ptr<const FullSchemaMergeInsertExec>(new FullSchemaMergeInsertExec(*this, std::move(children[0])));
}

// All rows must reach one partition: each `execute` call builds its own state and its own
// transaction, while the node has a single slot for each result.
std::vector<sql::Distribution> FullSchemaMergeInsertExec::required_input_distribution() const {
  return {sql::Distribution{sql::Distribution::Kind::SinglePartition, {}}};
}

// The node has one partition, so 0 is the one index accepted; no index asks about the whole node.
// Either way the statistics are unknown.
sql::Result<sql::Statistics> FullSchemaMergeInsertExec::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties_.partitioning.partition_count();
  if (partition && *partition >= count) {
    return std::unexpected(
        sql::SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string FullSchemaMergeInsertExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return fmt::format("MergeInsert[{}]", dataset_->uri);
  return merge_params_line("MergeInsert", params_, true);
}

// The three results print as None until a run has filled their slots. The transaction is shown by
// its uuid and the affected rows by their number.
std::string FullSchemaMergeInsertExec::debug_string() const {
  auto stats = merge_stats();
  auto txn = transaction();
  auto affected = affected_rows();
  return fmt::format(
      "FullSchemaMergeInsertExec {{ input: {}, dataset: {}, params: {}, properties: {}, metrics: {}, merge_stats: {}, "
      "transaction: {}, affected_rows: {} }}",
      input_->debug_string(), dataset_->uri, merge_params_debug(params_), properties_.partitioning.to_string(),
      metrics_->clone_inner().to_string(),
      stats ? fmt::format("Some(MergeStats {{ num_inserted_rows: {}, num_updated_rows: {}, num_deleted_rows: {} }})",
                          stats->num_inserted_rows, stats->num_updated_rows, stats->num_deleted_rows)
            : std::string("None"),
      txn ? fmt::format("Some({})", txn->uuid) : std::string("None"),
      affected ? fmt::format("Some({} rows)", affected->len().value_or(0)) : std::string("None"));
}

sql::Result<sql::SendableRecordBatchStream> FullSchemaMergeInsertExec::execute(size_t partition,
                                                                               const sql::TaskContextRef& ctx) const {
  // The baseline's end time is when the stream is handed out; the work is in the stream.
  sql::BaselineMetrics baseline(*metrics_, partition);
  // A guard rather than a call at the end, so the early error returns below also close the
  // baseline.
  struct EndOnReturn {
    sql::BaselineMetrics& b;
    ~EndOnReturn() { b.done(); }
  } end{baseline};

  auto input = VIMRA_TRY(input_->execute(partition, ctx));
  // Fresh for each execution. The counters must be set before the first batch is pulled, because
  // routing dereferences them.
  auto state = std::make_shared<MergeState>();
  sql::MetricBuilder metric(*metrics_, partition);
  state->num_inserted_rows = metric.counter("num_inserted_rows");
  state->num_updated_rows = metric.counter("num_updated_rows");
  state->num_deleted_rows = metric.counter("num_deleted_rows");
  state->bytes_written = metric.counter("bytes_written");
  state->num_files_written = metric.counter("num_files_written");

  arrow::SchemaRef in = input->schema();
  // The first column of each special name wins, and a repeated one is dropped rather than treated
  // as data. Input columns a, `_rowaddr`, b and the action column give rowaddr = 1, action = 3 and
  // data = [0, 2].
  std::optional<size_t> rowaddr, action;
  std::vector<size_t> data;
  for (size_t i = 0; i < static_cast<size_t>(in->num_fields()); ++i) {
    const std::string& name = in->field(static_cast<int>(i))->name();
    if (name == kRowAddrColumn) {
      if (!rowaddr) rowaddr = i;
    } else if (name == kActionColumn) {
      if (!action) action = i;
    } else {
      data.push_back(i);
    }
  }
  if (!rowaddr) return std::unexpected(sql::SqlError::internal("Expected _rowaddr column in merge insert input"));
  if (!action) return std::unexpected(sql::SqlError::internal("Expected action column in merge insert input"));
  if (data.empty()) return std::unexpected(sql::SqlError::internal("No data columns found in merge insert input"));
  // Built in the order of `data`, from name, type and nullability, to line up with the columns
  // that routing picks out.
  arrow::Fields routed_fields;
  for (size_t i : data) {
    const auto& f = in->field(static_cast<int>(i));
    routed_fields.push_back(arrow::field(f->name(), f->data_type(), f->is_nullable()));
  }
  auto routed = merge_action_stream(std::move(input), *rowaddr, *action, std::move(data),
                                    std::make_shared<arrow::Schema>(std::move(routed_fields)), state);

  auto out_schema = empty_schema();
  // Owns all that the merge needs, so the returned stream does not refer back to the node.
  struct Pending {
    std::shared_ptr<const Dataset> dataset;
    std::optional<MemWal> mem_wal;
    sql::SendableRecordBatchStream routed;
    std::shared_ptr<MergeState> state;
    StatsSlot stats;
    TransactionSlot transaction;
    AffectedRowsSlot affected;
  };
  // The routed stream is handed on by move, so copies of the lambda share one Pending, and
  // whichever runs first takes it.
  auto pending = std::make_shared<std::optional<Pending>>(
      Pending{dataset_, params_.mem_wal_to_flush, std::move(routed), state, merge_stats_, transaction_, affected_rows_});
  // The first pull performs the whole merge and yields one empty batch; the next finds nothing
  // pending and ends the stream.
  return sql::stream_from_fn(out_schema, [pending, out_schema]() -> sql::BatchResult {
    if (!*pending) return std::optional<arrow::RecordBatch>();
    Pending p = std::move(**pending);
    // Cleared before the work starts: if the merge fails, a further pull ends the stream instead
    // of running it again on a spent input.
    pending->reset();
    VIMRA_TRY(finish_merge(p.dataset, p.mem_wal, std::move(p.routed), p.state, p.stats, p.transaction, p.affected));
    return std::optional<arrow::RecordBatch>(arrow::RecordBatch::new_empty(out_schema));
  });
}

}  // namespace vimra
