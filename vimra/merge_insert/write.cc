/*
 * Builds and runs the full-schema merge-insert as one pull-driven plan. `plan_full_schema_merge`
 * joins the source with the target's keys and row addresses, adds an action code to each joined
 * row and puts `FullSchemaMergeInsertExec` on top. When that node's stream is pulled,
 * `route_merge_batch` passes on the rows to write and notes the replaced or deleted addresses in
 * the shared `MergeState`; `finish_merge` then turns both into fragments, deletions and an Update
 * transaction. The results travel through shared slots and not the output, so
 * `execute_full_schema_merge` has to pull the stream before it reads them.
 */
#include "vimra/merge_insert/write.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/udf.h"
#include "vimra-core/field.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/write/delete.h"
#include "vimra/scan/table_provider.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

constexpr std::string_view kSource = "source";
constexpr std::string_view kTarget = "target";
constexpr std::string_view kAction = "action";

std::string sided(std::string_view side, std::string_view name) { return fmt::format("{}.{}", side, name); }

std::string matched_name(const MatchedRowAction& a, bool with_condition) {
  switch (a.kind) {
    case MatchedRowAction::Kind::UpdateAll: return "UpdateAll";
    case MatchedRowAction::Kind::DoNothing: return "DoNothing";
    case MatchedRowAction::Kind::UpdateIf: return with_condition ? fmt::format("UpdateIf({})", a.condition) : "UpdateIf";
  }
  return "";
}

std::string source_missing_name(const SourceMissingAction& a) {
  switch (a.kind) {
    case SourceMissingAction::Kind::Keep: return "Keep";
    case SourceMissingAction::Kind::Delete: return "Delete";
    case SourceMissingAction::Kind::DeleteIf: return "DeleteIf";
  }
  return "";
}

std::string describe(std::string_view head, const MergeInsertParams& p, bool with_condition) {
  return fmt::format("{}: on=[{}], when_matched={}, when_not_matched={}, when_not_matched_by_source={}", head,
                     fmt::join(p.on, ", "), matched_name(p.when_matched, with_condition),
                     p.insert_not_matched ? "InsertAll" : "DoNothing", source_missing_name(p.delete_not_matched_by_source));
}

std::string params_debug(const MergeInsertParams& p) {
  std::vector<std::string> keys;
  for (const auto& k : p.on) keys.push_back(fmt::format("\"{}\"", k));
  std::string matched = p.when_matched.kind == MatchedRowAction::Kind::UpdateIf
                            ? fmt::format("UpdateIf(\"{}\")", p.when_matched.condition)
                            : matched_name(p.when_matched, false);
  std::string by_source = p.delete_not_matched_by_source.kind == SourceMissingAction::Kind::DeleteIf
                              ? fmt::format("DeleteIf({})", p.delete_not_matched_by_source.condition->to_string())
                              : source_missing_name(p.delete_not_matched_by_source);
  return fmt::format(
      "MergeInsertParams {{ on: [{}], when_matched: {}, insert_not_matched: {}, delete_not_matched_by_source: {}, "
      "conflict_retries: {}, retry_timeout: {}ns, mem_wal_to_flush: {}, skip_auto_cleanup: {} }}",
      fmt::join(keys, ", "), matched, p.insert_not_matched, by_source, p.conflict_retries, p.retry_timeout.count(),
      p.mem_wal_to_flush ? "Some(..)" : "None", p.skip_auto_cleanup);
}

sql::SqlError internal(std::string message) { return sql::SqlError::internal(std::move(message)); }

// The write's input stream as the writer's kind of stream.
BoxStream<arrow::RecordBatch> engine_stream(sql::SendableRecordBatchStream s) {
  // The stream comes in with a unique owner; holding it in a shared pointer keeps the closure
  // copyable. An engine error is turned into the writer's error type, and an empty optional passes
  // through as the end of the stream.
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [s = std::shared_ptr<sql::RecordBatchStream>(std::move(s))]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto item = s->next();
        if (!item) return std::unexpected(VimraError::from_sql_engine_error(std::move(item.error())));
        return std::move(*item);
      });
}

RowIdTreeMap tree_map_of(const RoaringBitmap64& addresses) {
  RowIdTreeMap map;
  // A row address holds the fragment id in its upper 32 bits and the row's offset in the lower 32,
  // and the 64-bit bitmap is grouped by the upper half. Address 12884901893 (3 * 2^32 + 5)
  // therefore lands as offset 5 of fragment 3, and whole offset bitmaps are inserted instead of
  // single rows.
  for (const auto& [fragment, offsets] : addresses.bitmaps()) map.insert_bitmap(fragment, offsets);
  return map;
}

// Lazy adapter around `route_merge_batch`: each pull takes one joined batch, records its deletions
// and counts in the shared state and returns the rows to write. Nothing is recorded for batches
// not yet pulled, so the state is complete only when the stream has been read to its end.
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
  result_type pull() override {
    auto item = input_->next();
    // Errors and the end of the input are returned as they came. A batch with no rows to write
    // still goes on as an empty batch, because an empty optional would end the stream and lose the
    // batches behind it.
    if (!item || !item->has_value()) return item;
    auto routed = route_merge_batch(**item, rowaddr_column_, action_column_, data_columns_, schema_, *state_);
    if (!routed) return std::unexpected(std::move(routed.error()));
    return std::optional<arrow::RecordBatch>(std::move(*routed));
  }
  // Lets go of the join's stream and of this stream's share of the state; `pull` dereferences
  // both, so it must not run after this.
  void on_end() override {
    input_.reset();
    state_.reset();
  }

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
  // The write comes first because it is what pulls the routed stream: the deleted addresses and
  // the row counters fill up while the writer reads. Taking them before this call would give an
  // empty deletion set, and replaced rows would then appear twice, in the old fragment and in the
  // new one.
  VIMRA_ASSIGN_OR_RETURN(FragmentWriteResult written,
                         write_fragments_internal(dataset.get(), *dataset->object_store, dataset->base,
                                                  dataset->manifest->schema, engine_stream(std::move(routed)),
                                                  WriteParams{}));
  uint64_t bytes = 0, files = 0;
  for (const auto& fragment : written.default_fragments) {
    for (const auto& file : fragment.files) {
      bytes += file.file_size_bytes;
      ++files;
    }
  }
  RoaringBitmap64 deleted;
  {
    std::lock_guard lock(state->mu);
    deleted = std::move(state->deleted_rows);
  }
  // One deletion file per touched fragment, at most the store's I/O parallelism at once (at
  // least one, so a store configured with none still gets its deletions).
  VIMRA_ASSIGN_OR_RETURN(op::Delete deletions, delete_fragment_rows(*dataset, deleted, ""));
  // The old versions of updated rows leave through the deletion results, and their new versions
  // arrive in the new fragments together with the inserted rows. Carrying both in one Update makes
  // them take effect in the same commit.
  op::Update update;
  update.removed_fragment_ids = std::move(deletions.deleted_fragment_ids);
  update.updated_fragments = std::move(deletions.updated_fragments);
  update.new_fragments = std::move(written.default_fragments);
  update.mem_wal_to_flush = mem_wal;
  Transaction transaction = Transaction::create(dataset->version(), Operation(std::move(update)));

  state->bytes_written->add(bytes);
  state->num_files_written->add(files);
  MergeStats stats;
  stats.num_inserted_rows = state->num_inserted_rows->value();
  stats.num_updated_rows = state->num_updated_rows->value();
  stats.num_deleted_rows = state->num_deleted_rows->value();
  stats.num_attempts = 1;
  stats.bytes_written = state->bytes_written->value();
  stats.num_files_written = state->num_files_written->value();
  // The slots are filled after the last step that can return an error, so a failed write sets none
  // of the three. `deleted` is still needed for the last slot, so it must not be moved into the
  // deletion step.
  transaction_slot->set(std::move(transaction));
  stats_slot->set(stats);
  affected_slot->set(tree_map_of(deleted));
  return {};
}

// Columns named "source.x" / "target.x" for the sides' columns, as the join names them; an
// UpdateIf condition's "source.x" (a field of the struct "source") becomes the same column.
sql::Result<sql::ExprRef> flatten_sides(const sql::ExprRef& e) {
  // Two shapes are rewritten: a column with a relation (source, "v"), and `get_field(source, "v")`
  // where `source` is an unqualified column standing for a struct. Both become the plain column
  // "source.v". A `get_field` on another base, or with a key that is no string literal, stays as
  // it is, so other struct columns keep their field access.
  return sql::transform_down(e, [](const sql::ExprRef& node) -> sql::Result<sql::ExprRef> {
    if (const auto* c = node->as<sql::Column>()) {
      if (c->relation) return sql::col(sided(*c->relation, c->name));
      return node;
    }
    if (const auto* f = node->as<sql::ScalarFunction>(); f != nullptr && f->name == "get_field" && f->args.size() == 2) {
      const auto* base = f->args[0]->as<sql::Column>();
      const auto* key = f->args[1]->as<sql::Literal>();
      if (base != nullptr && !base->relation && (base->name == kSource || base->name == kTarget) && key != nullptr) {
        if (auto name = key->value.as_str()) return sql::col(sided(base->name, *name));
      }
    }
    return node;
  });
}

}  // namespace

// ---- routing ----

sql::Result<arrow::RecordBatch> route_merge_batch(const arrow::RecordBatch& batch, size_t rowaddr_column,
                                                  size_t action_column, const std::vector<size_t>& data_columns,
                                                  const arrow::SchemaRef& schema, MergeState& state) {
  const auto* addresses = dynamic_cast<const arrow::UInt64Array*>(batch.column(rowaddr_column).get());
  if (addresses == nullptr) return std::unexpected(internal("Expected UInt64Array for _rowaddr column"));
  const auto* actions = dynamic_cast<const arrow::UInt8Array*>(batch.column(action_column).get());
  if (actions == nullptr) return std::unexpected(internal("Expected UInt8Array for action column"));

  std::lock_guard lock(state.mu);
  uint64_t inserted = 0, updated = 0, deleted = 0;
  // Counts are gathered per batch and added to the metrics once. The lambda also runs on the path
  // for an invalid code, so the rows handled before the bad one are still counted.
  auto count = [&] {
    state.num_inserted_rows->add(inserted);
    state.num_updated_rows->add(updated);
    state.num_deleted_rows->add(deleted);
  };
  std::vector<uint32_t> kept;
  // With the actions update (address 7), nothing, insert and delete (address 9), `deleted_rows`
  // gains 7 and 9, `kept` becomes {0, 2} and each of the three counters grows by 1.
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // The stored byte counts; the action column's null flags are not looked at.
    const uint8_t code = actions->value(i);
    switch (code) {
      case kActionNothing: break;
      case kActionUpdate:
        // An update removes the old row by its address and keeps the joined row for writing. With
        // a null address there is nothing to remove, but the row is still counted and written.
        if (addresses->is_valid(i)) state.deleted_rows.add(addresses->value(i));
        ++updated;
        kept.push_back(static_cast<uint32_t>(i));
        break;
      case kActionInsert:
        ++inserted;
        kept.push_back(static_cast<uint32_t>(i));
        break;
      case kActionDelete:
        // A delete without an address is neither recorded nor counted. The row is not kept in
        // either case: only updates and inserts reach the writer.
        if (addresses->is_valid(i)) {
          state.deleted_rows.add(addresses->value(i));
          ++deleted;
        }
        break;
      default:
        count();
        return std::unexpected(internal(fmt::format(
            "Invalid action code {}: {}", code,
            VimraError::invalid_input(fmt::format("Invalid action code: {}", code)).to_string())));
    }
  }
  count();
  if (kept.empty()) return arrow::RecordBatch::new_empty(schema);
  auto indices = arrow::UInt32Array::from_vector(kept);
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(data_columns.size());
  for (size_t c : data_columns) {
    // When every row is kept the column is passed on as it is, without a gather; otherwise `take`
    // copies the rows at the kept indices, in their input order.
    if (kept.size() == static_cast<size_t>(batch.num_rows())) {
      columns.push_back(batch.column(c));
      continue;
    }
    auto taken = arrow::compute::take(*batch.column(c), *indices);
    if (!taken) return std::unexpected(sql::SqlError::from_arrow(taken.error()));
    columns.push_back(std::move(*taken));
  }
  auto out = arrow::RecordBatch::try_new(schema, std::move(columns));
  if (!out) return std::unexpected(sql::SqlError::from_arrow(out.error()));
  return std::move(*out);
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

// Used by `with_new_children`: the new node shares the metrics and the three result slots with the
// node it came from, so the results of a rewritten plan can also be read from the original. Fresh
// slots would leave a caller that holds the original node with nothing to read.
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
  if (children.size() != 1) return std::unexpected(internal("FullSchemaMergeInsertExec requires exactly one child"));
  return std::shared_ptr<const FullSchemaMergeInsertExec>(new FullSchemaMergeInsertExec(*this, std::move(children[0])));
}

// `execute` hands its own partition index to the input, and this node has just one partition. A
// second input partition would not be read, so the input has to arrive as one.
std::vector<sql::Distribution> FullSchemaMergeInsertExec::required_input_distribution() const {
  return {sql::Distribution{sql::Distribution::Kind::SinglePartition, {}}};
}

sql::Result<sql::Statistics> FullSchemaMergeInsertExec::statistics() const {
  return sql::Statistics::new_unknown(*schema());
}

sql::Result<sql::Statistics> FullSchemaMergeInsertExec::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties_.partitioning.partition_count();
  if (partition && *partition >= count) {
    return std::unexpected(
        internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string FullSchemaMergeInsertExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return fmt::format("MergeInsert[{}]", dataset_->uri);
  return describe("MergeInsert", params_, true);
}

std::string FullSchemaMergeInsertExec::debug_string() const {
  auto stats = merge_stats();
  auto txn = transaction();
  auto affected = affected_rows();
  return fmt::format(
      "FullSchemaMergeInsertExec {{ input: {}, dataset: {}, params: {}, properties: {}, metrics: {}, merge_stats: {}, "
      "transaction: {}, affected_rows: {} }}",
      input_->debug_string(), dataset_->uri, params_debug(params_), properties_.partitioning.to_string(),
      metrics_->clone_inner().to_string(),
      stats ? fmt::format("Some(MergeStats {{ num_inserted_rows: {}, num_updated_rows: {}, num_deleted_rows: {} }})",
                          stats->num_inserted_rows, stats->num_updated_rows, stats->num_deleted_rows)
            : std::string("None"),
      txn ? fmt::format("Some({})", txn->uuid) : std::string("None"),
      affected ? fmt::format("Some({} rows)", affected->len().value_or(0)) : std::string("None"));
}

// Sets up the write without doing it: the input is started, its columns are sorted into row
// address, action and data, and a stream is returned whose first pull does the work. Missing
// columns are therefore reported here, while write errors come out of the stream.
sql::Result<sql::SendableRecordBatchStream> FullSchemaMergeInsertExec::execute(size_t partition,
                                                                               const sql::TaskContextRef& ctx) const {
  // The baseline's end time is when the stream is handed out; the work is in the stream.
  sql::BaselineMetrics baseline(*metrics_, partition);
  struct EndOnReturn {
    sql::BaselineMetrics& b;
    ~EndOnReturn() { b.done(); }
  } end{baseline};

  auto input = input_->execute(partition, ctx);
  if (!input) return std::unexpected(std::move(input.error()));
  auto state = std::make_shared<MergeState>();
  sql::MetricBuilder metric(*metrics_, partition);
  state->num_inserted_rows = metric.counter("num_inserted_rows");
  state->num_updated_rows = metric.counter("num_updated_rows");
  state->num_deleted_rows = metric.counter("num_deleted_rows");
  state->bytes_written = metric.counter("bytes_written");
  state->num_files_written = metric.counter("num_files_written");

  arrow::SchemaRef in = (*input)->schema();
  std::optional<size_t> rowaddr, action;
  std::vector<size_t> data;
  // For the columns _rowaddr, id, v, action this gives rowaddr = 0, action = 3 and data = {1, 2}.
  // The names expected are the bare ones made by `MergeInsertWriteNode::plan_input`; a prefixed
  // name such as "target._rowaddr" would be taken for data.
  for (size_t i = 0; i < static_cast<size_t>(in->num_fields()); ++i) {
    const std::string& name = in->field(static_cast<int>(i))->name();
    if (name == kRowAddrColumn) {
      if (!rowaddr) rowaddr = i;
    } else if (name == kAction) {
      if (!action) action = i;
    } else {
      data.push_back(i);
    }
  }
  if (!rowaddr) return std::unexpected(internal("Expected _rowaddr column in merge insert input"));
  if (!action) return std::unexpected(internal("Expected action column in merge insert input"));
  if (data.empty()) return std::unexpected(internal("No data columns found in merge insert input"));
  arrow::Fields routed_fields;
  for (size_t i : data) {
    const auto& f = in->field(static_cast<int>(i));
    routed_fields.push_back(arrow::field(f->name(), f->data_type(), f->is_nullable()));
  }
  auto routed = merge_action_stream(std::move(*input), *rowaddr, *action, std::move(data),
                                    std::make_shared<arrow::Schema>(std::move(routed_fields)), state);

  auto out_schema = empty_schema();
  struct Pending {
    std::shared_ptr<const Dataset> dataset;
    std::optional<MemWal> mem_wal;
    sql::SendableRecordBatchStream routed;
    std::shared_ptr<MergeState> state;
    StatsSlot stats;
    TransactionSlot transaction;
    AffectedRowsSlot affected;
  };
  auto pending = std::make_shared<std::optional<Pending>>(
      Pending{dataset_, params_.mem_wal_to_flush, std::move(routed), state, merge_stats_, transaction_, affected_rows_});
  return sql::stream_from_fn(out_schema, [pending, out_schema]() -> sql::BatchResult {
    if (!*pending) return std::optional<arrow::RecordBatch>();
    Pending p = std::move(**pending);
    // Cleared before the write starts, so a pull after a failure ends the stream instead of
    // writing from a partly read input.
    pending->reset();
    auto done = finish_merge(p.dataset, p.mem_wal, std::move(p.routed), p.state, p.stats, p.transaction, p.affected);
    if (!done) return std::unexpected(done.error().into_sql_engine_error());
    // Success yields one batch with no rows and no columns; the next pull finds nothing pending
    // and ends the stream.
    return std::optional<arrow::RecordBatch>(arrow::RecordBatch::new_empty(out_schema));
  });
}

// ---- the logical write node and its planner ----

sql::Result<MergeInsertWriteNode> MergeInsertWriteNode::make(sql::ExecutionPlanRef input,
                                                             std::shared_ptr<const Dataset> dataset,
                                                             MergeInsertParams params) {
  return MergeInsertWriteNode(std::move(input), std::move(dataset), std::move(params), empty_schema());
}

std::string MergeInsertWriteNode::explain_text() const { return describe("MergeInsertWrite", params_, false); }

std::string MergeInsertWriteNode::debug_string() const {
  return fmt::format("MergeInsertWriteNode {{ input: {}, dataset: {}, params: {}, schema: {} }}",
                     input_->debug_string(), dataset_->uri, params_debug(params_), schema_->debug_string());
}

sql::Result<MergeInsertWriteNode> MergeInsertWriteNode::with_exprs_and_inputs(
    std::vector<sql::ExprRef> exprs, std::vector<sql::ExecutionPlanRef> inputs) const {
  if (!exprs.empty()) return std::unexpected(internal("MergeInsertWriteNode does not accept expressions"));
  if (inputs.size() != 1) return std::unexpected(internal("MergeInsertWriteNode requires exactly one input"));
  return make(std::move(inputs[0]), dataset_, params_);
}

// Picks the input columns the write reads: the source's columns, the target's row address and the
// action. The target's keys and condition columns have done their work in the join and the action
// expression, and are dropped here. For target.id, target._rowaddr, source.id, source.v, action
// the result is {1, 2, 3, 4}.
std::vector<std::vector<size_t>> MergeInsertWriteNode::necessary_children_exprs() const {
  const std::string source_prefix = sided(kSource, "");
  const std::string target_rowaddr = sided(kTarget, kRowAddrColumn);
  std::vector<size_t> used;
  const auto& schema = *input_->schema();
  for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
    const std::string& name = schema.field(static_cast<int>(i))->name();
    if (name.starts_with(source_prefix) || name == target_rowaddr || name == kAction) used.push_back(i);
  }
  return {used};
}

// Turns target._rowaddr, source.id, source.v, action into _rowaddr, id, v, action, the names that
// `execute` looks for and the writer is given. The target's own keys have to be left out before
// the prefix goes, or `id` would appear twice.
sql::Result<sql::ExecutionPlanRef> MergeInsertWriteNode::plan_input() const {
  const auto& schema = *input_->schema();
  std::vector<sql::ProjectionExpr> exprs;
  const std::vector<size_t> used = necessary_children_exprs().at(0);
  for (size_t i : used) {
    const std::string& name = schema.field(static_cast<int>(i))->name();
    // The cut is at the first dot only, so "source.a.b" becomes "a.b"; "action" has no dot and
    // keeps its name.
    const auto dot = name.find('.');
    std::string bare = dot == std::string::npos ? name : name.substr(dot + 1);
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), std::move(bare)});
  }
  auto projected = sql::ProjectionExec::try_new(std::move(exprs), input_);
  if (!projected) return std::unexpected(std::move(projected.error()));
  return sql::ExecutionPlanRef(*projected);
}

sql::Result<std::optional<sql::ExecutionPlanRef>> MergeInsertPlanner::plan_extension(
    const ExtensionNode& node, const std::vector<sql::ExecutionPlanRef>& logical_inputs,
    const std::vector<sql::ExecutionPlanRef>& physical_inputs) const {
  const auto* write = dynamic_cast<const MergeInsertWriteNode*>(&node);
  if (write == nullptr) return std::optional<sql::ExecutionPlanRef>();
  if (logical_inputs.size() != 1 || physical_inputs.size() != 1) {
    return std::unexpected(internal("Inconsistent number of inputs"));
  }
  // The write gets the planned input, not the one held by the logical node: that one still has
  // prefixed names, and `execute` would find no _rowaddr in it.
  return std::optional<sql::ExecutionPlanRef>(
      std::make_shared<const FullSchemaMergeInsertExec>(physical_inputs[0], write->dataset(), write->params()));
}

// ---- the full-schema attempt ----

bool takes_full_schema_path(const MergeInsertParams& params, bool key_index_found, bool source_full_schema) {
  // Target-only rows must be kept because the join used on this path does not return them: an
  // action that deletes them would have no row to act on.
  return !key_index_found && params.when_matched.kind != MatchedRowAction::Kind::DoNothing && source_full_schema &&
         params.delete_not_matched_by_source.kind == SourceMissingAction::Kind::Keep;
}

Result<sql::ExecutionPlanRef> plan_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source) {
  arrow::SchemaRef dataset_arrow = dataset->manifest->schema.to_arrow();
  for (const auto& key : params.on) {
    if (dataset_arrow->field_with_name(key) == nullptr) {
      return std::unexpected(VimraError::schema(fmt::format("Key column {} is not in the source", key)));
    }
  }
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef action, assign_action(params, dataset_arrow));
  // The flattened action is used twice: to find the target columns it reads, and to compute the
  // code from the join's output, whose columns carry the same flat names.
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef flat_action, flatten_sides(action));
  if (params.when_matched.kind == MatchedRowAction::Kind::UpdateIf) {
    // The condition must say yes or no; checked on the sides' own schema before anything runs.
    auto planner = sqlplan::FilterPlanner::make(condition_schema(dataset_arrow->fields()));
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_filter(params.when_matched.condition));
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(parsed));
    VIMRA_ASSIGN_OR_RETURN(auto physical, planner->create_physical_expr(*optimized));
    VIMRA_TRY(check_merge_condition_is_boolean(*physical, *planner->schema(), true));
  }

  // The target: its keys, what the condition reads of it, and the row address; nothing else
  // of the (possibly very large) table is read.
  VIMRA_ASSIGN_OR_RETURN(VimraTableProvider provider, VimraTableProvider::make(dataset, false, true, false));
  // With the key `id` and the condition `source.v > target.v`, `wanted` holds id and v. A name
  // listed twice makes no difference: the loop over the dataset's fields adds each position at
  // most once, in schema order.
  std::vector<std::string> wanted(params.on.begin(), params.on.end());
  const std::string target_prefix = sided(kTarget, "");
  for (const auto& c : sql::referenced_columns(flat_action)) {
    if (c.name.starts_with(target_prefix)) wanted.push_back(c.name.substr(target_prefix.size()));
  }
  std::vector<size_t> positions;
  for (size_t i = 0; i < static_cast<size_t>(dataset_arrow->num_fields()); ++i) {
    if (std::find(wanted.begin(), wanted.end(), dataset_arrow->field(static_cast<int>(i))->name()) != wanted.end())
      positions.push_back(i);
  }
  // The row address goes last and relies on the provider having been made with that column.
  // Without it an update could not say which old row it replaces.
  positions.push_back(*provider.row_addr_idx());
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef target, provider.scan(positions, {}, std::nullopt));

  // Prefixes every column of one side, so that `id` on both sides becomes "source.id" and
  // "target.id" and the two can be told apart in the join's output.
  auto with_side = [](sql::ExecutionPlanRef plan, std::string_view side) -> sql::Result<sql::ExecutionPlanRef> {
    std::vector<sql::ProjectionExpr> exprs;
    const auto& schema = *plan->schema();
    for (size_t i = 0; i < static_cast<size_t>(schema.num_fields()); ++i) {
      const std::string& name = schema.field(static_cast<int>(i))->name();
      exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, i), sided(side, name)});
    }
    auto projected = sql::ProjectionExec::try_new(std::move(exprs), std::move(plan));
    if (!projected) return std::unexpected(std::move(projected.error()));
    return sql::ExecutionPlanRef(*projected);
  };
  VIMRA_ASSIGN_OR_RETURN(auto target_side, with_side(target, kTarget));
  // The source stream is moved into the plan and can be read once, so another attempt needs a new
  // plan with a new stream.
  VIMRA_ASSIGN_OR_RETURN(auto source_side, with_side(sqlplan::OneShotExec::make(std::move(source)), kSource));

  // The source is hashed: the target may hold millions of rows. Source rows without a match
  // stay when they may be inserted; target rows without one are never needed here.
  sql::JoinOn on;
  for (const auto& key : params.on) {
    // The order within a pair has to follow the join's inputs, source left and target right, since
    // each expression is resolved against its own side's schema.
    VIMRA_ASSIGN_OR_RETURN(auto l, sql::physical_col(sided(kSource, key), *source_side->schema()));
    VIMRA_ASSIGN_OR_RETURN(auto r, sql::physical_col(sided(kTarget, key), *target_side->schema()));
    on.emplace_back(l, r);
  }
  // A left join keeps an unmatched source row with nulls in its target columns, so that it can
  // become an insert; an inner join drops it before an action is computed.
  VIMRA_ASSIGN_OR_RETURN(auto join, sql::HashJoinExec::try_new(source_side, target_side, std::move(on),
                                                               params.insert_not_matched ? sql::JoinType::Left
                                                                                         : sql::JoinType::Inner));
  // The join's small batches (a few matches per probed target batch) go on as they are:
  // gathering them first copies every row once more and made the merge slower.
  // Target columns first, then the source's, then the action.
  const auto& joined = *join->schema();
  const size_t source_width = static_cast<size_t>(source_side->schema()->num_fields());
  std::vector<sql::ProjectionExpr> exprs;
  // The join's output has the source's columns first. With source (id, v) and target (id,
  // _rowaddr), `source_width` is 2: positions 2 and 3 are put in front, then 0 and 1, which gives
  // target.id, target._rowaddr, source.id, source.v and at last the action.
  for (size_t i = source_width; i < static_cast<size_t>(joined.num_fields()); ++i)
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(joined.field(static_cast<int>(i))->name(), i),
                     joined.field(static_cast<int>(i))->name()});
  for (size_t i = 0; i < source_width; ++i)
    exprs.push_back({std::make_shared<const sql::PhysicalColumn>(joined.field(static_cast<int>(i))->name(), i),
                     joined.field(static_cast<int>(i))->name()});
  // Resolved against the join's output and not the reordered list, because a projection's
  // expressions read from its input; with the reordered schema the column indices would point at
  // the wrong columns.
  VIMRA_ASSIGN_OR_RETURN(auto action_expr, sql::create_physical_expr(*flat_action, joined, sql::ExecutionProps{}));
  exprs.push_back({action_expr, std::string(kAction)});
  VIMRA_ASSIGN_OR_RETURN(auto with_action, sql::ProjectionExec::try_new(std::move(exprs), join));

  VIMRA_ASSIGN_OR_RETURN(MergeInsertWriteNode node, MergeInsertWriteNode::make(with_action, dataset, params));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef write_input, node.plan_input());
  VIMRA_ASSIGN_OR_RETURN(auto planned, MergeInsertPlanner{}.plan_extension(node, node.inputs(), {write_input}));
  VIMRA_CHECK(planned.has_value(), "the merge-insert planner plans its own node");
  return *planned;
}

Result<MergeInsertOutcome> execute_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source) {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, plan_full_schema_merge(dataset, params, std::move(source)));
  // Only partition 0 is executed below; with more than one, the rows of the others would go
  // unwritten.
  const size_t partitions = plan->properties().partitioning.partition_count();
  if (partitions != 1) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Expected exactly 1 partition, got {}", partitions)));
  }
  sqlplan::PlanRunOptions options;
  options.spill_enabled = true;
  sql::SessionContext context = sqlplan::sql_context_for(options);
  VIMRA_ASSIGN_OR_RETURN(auto stream, plan->execute(0, sqlplan::task_context_for(context, options)));
  // One pull is enough: the write node does the whole merge inside its first `next` and yields a
  // batch without rows. A failed write comes back through this call, before the slots are read.
  VIMRA_ASSIGN_OR_RETURN(auto first, stream->next());
  if (first && first->num_rows() > 0) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Expected no output from write operation, got {} rows", first->num_rows())));
  }
  // The cast relies on the planner returning the write node as the plan's root. Wrapping the plan
  // in another node would make it fail and put the slots out of reach.
  const auto* write = dynamic_cast<const FullSchemaMergeInsertExec*>(plan.get());
  if (write == nullptr) return std::unexpected(VimraError::internal("Expected FullSchemaMergeInsertExec"));
  auto stats = write->merge_stats();
  if (!stats) return std::unexpected(VimraError::internal("Merge stats not available - execution may not have completed"));
  auto transaction = write->transaction();
  if (!transaction) {
    return std::unexpected(VimraError::internal("Transaction not available - execution may not have completed"));
  }
  // Stats and transaction are required, while the affected rows are passed on as the slot gives
  // them. The transaction has only been built at this point; committing it is left to the caller.
  return MergeInsertOutcome{std::move(*transaction), write->affected_rows(), *stats};
}

}  // namespace vimra
