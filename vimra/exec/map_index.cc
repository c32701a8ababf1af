/*
 * Turns batches of keys into batches of row ids by searching one named index per input batch.
 * execute() starts the input and wraps it in a LookupStream, whose first pull checks the index
 * entries and builds the deletion mask that later pulls share. Each batch then becomes an IN
 * query, the mask is ANDed into its answer, and what the allow list still holds goes out as a
 * single UInt64 column. Set-up has to come before the first search, because look_up() takes a null
 * deletion mask to mean that nothing needs removing.
 */
#include "vimra/exec/map_index.h"

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_access/index_search.h"
#include "vimra/index_access/prefilter.h"

namespace vimra {

// The output is declared as one partition, whatever the input's own partitioning; execute() passes
// its partition number on to the input unchanged.
MapIndexExec::MapIndexExec(std::shared_ptr<const Dataset> dataset, std::string column_name, std::string index_name,
                           sql::ExecutionPlanRef input)
    : dataset_(std::move(dataset)),
      column_name_(std::move(column_name)),
      index_name_(std::move(index_name)),
      input_(std::move(input)),
      properties_(sql::EquivalenceProperties(row_id_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

sql::Result<sql::ExecutionPlanRef> MapIndexExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("MapIndexExec requires exactly one child"));
  // The new node starts with an empty metrics set of its own, as the constructor takes none.
  return std::make_shared<const MapIndexExec>(dataset_, column_name_, index_name_, std::move(children[0]));
}

sql::Result<sql::Statistics> MapIndexExec::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties_.partitioning.partition_count();
  // The count is 1, so partition 0 passes and 1 is refused. No partition at all asks about the
  // whole node and passes too.
  if (partition && *partition >= count) {
    return std::unexpected(sql::SqlError::internal(
        fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return sql::Statistics::new_unknown(*row_id_schema());
}

std::string MapIndexExec::display(sql::DisplayFormatType) const { return "IndexedLookup"; }

std::string MapIndexExec::debug_string() const {
  return fmt::format("MapIndexExec {{ dataset: {}, column_name: {:?}, index_name: {:?}, input: {}, properties: {}, "
                     "metrics: .. }}",
                     dataset_->uri, column_name_, index_name_, input_->debug_string(),
                     properties_.partitioning.to_string());
}

namespace {

// One executed partition: the index looked up and its deletion mask built at the first pull,
// then one search per input batch, never two at once.
class LookupStream {
 public:
  LookupStream(sql::SendableRecordBatchStream input, std::shared_ptr<const Dataset> dataset, std::string column_name,
               std::string index_name, std::shared_ptr<IndexSearchMetrics> metrics)
      : input_(std::move(input)),
        dataset_(std::move(dataset)),
        column_name_(std::move(column_name)),
        index_name_(std::move(index_name)),
        metrics_(std::move(metrics)) {}

  sql::BatchResult next() {
    if (!set_up_) {
      // The flag is set only after set_up() succeeds, so a pull after a failed one tries again
      // instead of searching without the mask.
      VIMRA_TRY(set_up());
      set_up_ = true;
    }
    auto item = input_->next();
    // The input's error or end is handed on as it came.
    if (!item || !item->has_value()) return item;
    return look_up(**item);
  }

 private:
  Status set_up() {
    VIMRA_ASSIGN_OR_RETURN(auto entries, load_indices_by_name(*dataset_, index_name_));
    // The node is only planned for an index of this version; one that is not there, or that
    // does not say which fragments it covers, could give rows of any fragment or none.
    if (entries.empty()) {
      return std::unexpected(VimraError::index_not_found(
          fmt::format("name={} (looked up for column {} in version {})", index_name_, column_name_, dataset_->version())));
    }
    // One name can stand for several entries, each covering its own fragments. Entries over {0, 1}
    // and {2} give {0, 1, 2}, and the deletion mask is built for that union.
    RoaringBitmap covered;
    for (const auto& entry : entries) {
      if (!entry.fragment_bitmap) {
        return std::unexpected(VimraError::index(fmt::format(
            "Index {} has no fragment bitmap: the fragments it covers are unknown, so it cannot look up rows",
            index_name_)));
      }
      covered.union_with(*entry.fragment_bitmap);
    }
    // No work comes back when there is nothing to mask, and deletion_mask_ then stays null.
    // Otherwise the work runs right here, on the pulling thread.
    if (auto work = DatasetPreFilter::build_deletion_mask(dataset_, covered)) {
      VIMRA_ASSIGN_OR_RETURN(deletion_mask_, (*work)());
    }
    return {};
  }

  sql::BatchResult look_up(const arrow::RecordBatch& batch) {
    if (batch.num_columns() == 0) return std::unexpected(sql::SqlError::internal("MapIndexExec input has no key column"));
    const arrow::Array& keys = *batch.column(0);
    // Nulls and duplicate keys go into the list as they are; nothing is filtered here.
    std::vector<sql::ScalarValue> values;
    values.reserve(static_cast<size_t>(keys.length()));
    for (int64_t i = 0; i < keys.length(); ++i) {
      VIMRA_ASSIGN_OR_RETURN(auto v, sql::ScalarValue::from_array(keys, i));
      values.push_back(std::move(v));
    }
    const ScalarIndexExpr expr =
        ScalarIndexExpr::query({column_name_, index_name_, std::make_shared<const index::SargableQuery>(index::SargableQuery::is_in(std::move(values)))});
    auto result = VIMRA_TRY(expr.evaluate(*dataset_, *metrics_));
    // The output carries only ids, so nothing here could recheck a candidate or notice a missed
    // row. Anything but an exact answer is therefore refused.
    if (result.kind != index::ResultKind::Exact) {
      return std::unexpected(VimraError::not_supported(
          "not yet implemented: Support for non-exact query results as input for merge_insert").into_sql_engine_error());
    }
    RowIdMask mask = std::move(result.mask);
    if (deletion_mask_) mask = RowIdMask::and_(std::move(mask), *deletion_mask_);
    // Without an allow list the mask means "all but the blocked rows", which cannot be listed from
    // the mask alone.
    if (!mask.allow_list) {
      return std::unexpected(sql::SqlError::internal("IndexedLookupExec: row addresses didn't have an allow list"));
    }
    RowIdTreeMap allowed = std::move(*mask.allow_list);
    // Allowed {5, 6, 9} with blocked {6} leaves {5, 9}.
    if (mask.block_list) allowed.subtract_in_place(*mask.block_list);
    auto rows = allowed.addresses();
    // A map that cannot list its rows one by one is an error, not an empty result.
    if (!rows) {
      return std::unexpected(sql::SqlError::external("IndexedLookupExec: row addresses didn't have an iterable allow list"));
    }
    std::vector<uint64_t> ids;
    ids.reserve(rows->size_hint());
    while (auto id = rows->next()) ids.push_back(*id);
    // Keys that match nothing give a batch of zero rows, which does not end the stream.
    auto out = VIMRA_TRY(arrow::RecordBatch::try_new(row_id_schema(), {arrow::UInt64Array::from_vector(std::move(ids))}));
    return std::optional<arrow::RecordBatch>(std::move(out));
  }

  sql::SendableRecordBatchStream input_;
  std::shared_ptr<const Dataset> dataset_;
  std::string column_name_;
  std::string index_name_;
  std::shared_ptr<IndexSearchMetrics> metrics_;
  std::shared_ptr<const RowIdMask> deletion_mask_;
  bool set_up_ = false;
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> MapIndexExec::execute(size_t partition, const sql::TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(auto input, input_->execute(partition, ctx));
  auto metrics = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  auto lookup =
      std::make_shared<LookupStream>(std::move(input), dataset_, column_name_, index_name_, std::move(metrics));
  // The closure shares ownership of the LookupStream, which keeps the input and the dataset alive
  // as long as the output stream exists.
  return sql::stream_from_fn(row_id_schema(), [lookup]() { return lookup->next(); });
}

}  // namespace vimra
