// Rewriting a btree: update merges the stored rows with new ones, remap carries the stored
// rows through a row-id mapping; both re-page the result into a new index.

#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/scalar_support.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/one_shot_exec.h"

namespace vimra::index {

namespace {

// Sorting texts spills badly, so their sorts and merges stay in memory.
bool may_spill(const arrow::DataType& type) {
  return type.id() != arrow::TypeId::Utf8 && type.id() != arrow::TypeId::LargeUtf8;
}

sql::LexOrdering by_value_nulls_first(const arrow::Schema& schema) {
  return {sql::PhysicalSortExpr{std::make_shared<const sql::PhysicalColumn>(schema.field(0)->name(), 0),
                                sql::SortOptions{false, true}}};
}

// The new rows, sorted, read on the first pull of either merge input: the sort takes in
// every new row (noting its row id) before it gives its first batch, so that the stored
// rows, pulled next or first, can leave out every row id that comes again.
struct SortedNewRows {
  sql::SendableRecordBatchStream sorted;
  std::optional<sql::BatchResult> first;
  bool primed = false;

  void prime() {
    if (primed) return;
    primed = true;
    first = sorted->next();
  }
  sql::BatchResult next() {
    prime();
    if (first) return *std::exchange(first, std::nullopt);
    return sorted->next();
  }
};

sql::SendableRecordBatchStream new_rows_stream(std::shared_ptr<SortedNewRows> rows) {
  arrow::SchemaRef schema = rows->sorted->schema();
  return sql::stream_adapter(schema, rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
                                         [rows = std::move(rows)]() mutable -> sql::BatchResult { return rows->next(); }));
}

// The stored rows whose row id (column 1) is not among the new rows' ids, which are all
// known once the new rows are primed.
sql::SendableRecordBatchStream without_new_row_ids(sql::SendableRecordBatchStream input,
                                                   std::shared_ptr<SortedNewRows> rows,
                                                   std::shared_ptr<const RoaringBitmap64> gone) {
  arrow::SchemaRef schema = input->schema();
  return sql::stream_adapter(
      schema, rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
                  [input = std::move(input), rows = std::move(rows), gone = std::move(gone)]() mutable -> sql::BatchResult {
                    rows->prime();
                    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, input->next());
                    if (!batch || gone->is_empty()) return batch;
                    const auto& ids = arrow::as<arrow::UInt64Array>(*batch->column(1));
                    std::vector<bool> keep(static_cast<size_t>(ids.length()));
                    for (int64_t i = 0; i < ids.length(); ++i) keep[static_cast<size_t>(i)] = !gone->contains(ids.value(i));
                    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch kept,
                                           arrow::compute::filter_record_batch(*batch, *arrow::BooleanArray::from_vector(keep)));
                    return std::optional<arrow::RecordBatch>(std::move(kept));
                  }));
}

// The new rows as they pass, their row ids noted in `seen`. Row ids that are not UInt64
// are refused.
sql::SendableRecordBatchStream noting_row_ids(sql::SendableRecordBatchStream input,
                                              std::shared_ptr<RoaringBitmap64> seen) {
  arrow::SchemaRef schema = input->schema();
  return sql::stream_adapter(
      schema, rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
                  [input = std::move(input), seen = std::move(seen)]() mutable -> sql::BatchResult {
                    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, input->next());
                    if (!batch) return batch;
                    const auto* ids =
                        batch->num_columns() < 2 ? nullptr : dynamic_cast<const arrow::UInt64Array*>(batch->column(1).get());
                    if (ids == nullptr) return std::unexpected(sql::SqlError::execution("new rows hold UInt64 row ids second"));
                    for (uint64_t id : ids->values()) seen->add(id);
                    return batch;
                  }));
}

class BTreeUpdateSource final : public TrainingSource {
 public:
  BTreeUpdateSource(std::shared_ptr<const BTreeIndex> index, sql::SendableRecordBatchStream new_data)
      : index_(std::move(index)), new_data_(std::move(new_data)) {}

  Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && override {
    if (new_data_->schema()->fields().empty()) {
      return std::unexpected(VimraError::invalid_input("the new rows of a btree update have no value column"));
    }
    sqlplan::PlanRunOptions options;
    options.spill_enabled = may_spill(*new_data_->schema()->field(0)->data_type());
    // The new rows are sorted (the merge needs each input in order); the sort also takes in
    // all of them before any stored row is passed on, so every new row id is known by then:
    // a row updated in place (stable row ids) would otherwise answer under its old value too.
    // Nothing is read until the returned stream is pulled.
    auto seen = std::make_shared<RoaringBitmap64>();
    auto noted = noting_row_ids(std::move(new_data_), seen);
    const arrow::SchemaRef new_schema = noted->schema();
    VIMRA_ASSIGN_OR_RETURN(auto sort, sql::SortExec::try_new(by_value_nulls_first(*new_schema),
                                                             sqlplan::OneShotExec::make(std::move(noted))));
    VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream sorted, sqlplan::execute_plan(std::move(sort), options));
    auto primed = std::make_shared<SortedNewRows>(SortedNewRows{std::move(sorted), std::nullopt, false});
    sql::SendableRecordBatchStream new_rows = new_rows_stream(primed);
    sql::SendableRecordBatchStream old_rows = without_new_row_ids(index_->page_data_stream(), primed, std::move(seen));
    VIMRA_ASSIGN_OR_RETURN(auto union_,
                           sql::UnionExec::try_new({sqlplan::OneShotExec::make(std::move(old_rows)),
                                                    sqlplan::OneShotExec::make(std::move(new_rows))}));
    const arrow::SchemaRef merged_schema = union_->schema();
    auto merge = std::make_shared<const sql::SortPreservingMergeExec>(by_value_nulls_first(*merged_schema), union_);
    VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream merged, sqlplan::execute_plan(merge, options));
    return sqlplan::concat_row_chunks(std::move(merged), chunk_size);
  }

  Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t) && override {
    return std::unexpected(VimraError::not_supported("a btree update reads its rows in order only"));
  }

 private:
  std::shared_ptr<const BTreeIndex> index_;
  sql::SendableRecordBatchStream new_data_;
};

}  // namespace

std::unique_ptr<TrainingSource> BTreeIndex::update_source(sql::SendableRecordBatchStream new_data) const {
  return std::make_unique<BTreeUpdateSource>(shared_from_this(), std::move(new_data));
}

Status BTreeIndex::update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const {
  return train_btree_index(std::move(*update_source(std::move(new_data))), *sub_index_, destination, kBTreePageSize);
}

Status BTreeIndex::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  // Pages that lose rows would shorten and shift every later page away from where the
  // lookup finds it; re-paging keeps the pages and the lookup in step. Pages keep the
  // index's own size, so a remap that only relabels rows gives the same pages and lookup.
  const auto page_size = static_cast<uint32_t>(std::min<uint64_t>(batch_size_, UINT32_MAX));
  const arrow::SchemaRef schema = sub_index_->page_schema();
  VIMRA_ASSIGN_OR_RETURN(auto pages_out, destination.new_index_file(kBTreePageDataFile, schema));
  // Read and re-cut here rather than through a SQL stream: the store's errors and those of
  // remap_page reach the caller as they were raised, not rewrapped as execution errors.
  VIMRA_ASSIGN_OR_RETURN(auto stored, stored_pages());
  std::vector<arrow::RecordBatch> pending;
  uint64_t pending_rows = 0;
  bool stored_done = false;
  auto next_chunk = [&]() -> Result<std::optional<arrow::RecordBatch>> {
    while (!stored_done && pending_rows < page_size) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> page, stored->next());
      if (!page) {
        stored_done = true;
        break;
      }
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out, sub_index_->remap_page(*page, mapping));
      if (out.num_rows() == 0) continue;
      pending_rows += static_cast<uint64_t>(out.num_rows());
      pending.push_back(std::move(out));
    }
    if (pending_rows == 0) return std::optional<arrow::RecordBatch>();
    arrow::RecordBatch joined = pending.front();
    if (pending.size() > 1) joined = VIMRA_TRY(arrow::compute::concat_batches(schema, pending));
    pending.clear();
    const auto take = static_cast<int64_t>(std::min<uint64_t>(pending_rows, page_size));
    if (take < joined.num_rows()) pending.push_back(joined.slice(take, joined.num_rows() - take));
    pending_rows -= static_cast<uint64_t>(take);
    return std::optional<arrow::RecordBatch>(take < joined.num_rows() ? joined.slice(0, take) : std::move(joined));
  };
  return write_btree_pages(std::move(pages_out), schema->field(0)->data_type(), next_chunk, *sub_index_, destination, page_size);
}

}  // namespace vimra::index
