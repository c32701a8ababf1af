#include "vimra/exec/ann_partition.h"

#include <fmt/format.h>

#include <utility>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra/exec/ann_search.h"
#include "vimra/exec/debug_forms.h"
#include "vimra/exec/knn.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

namespace {

using ann_detail::EndingStream;
using ann_detail::nprobes_debug;
using ann_detail::phase_window;
using ann_detail::query_debug;
using ann_detail::query_for;

}  // namespace

const arrow::SchemaRef& ivf_partition_schema() {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("__ivf_part_id", arrow::list(arrow::field("item", arrow::uint32(), false)), false),
      arrow::field("__index_uuid", arrow::utf8(), false)});
  return schema;
}

ANNIvfPartitionExec::ANNIvfPartitionExec(std::shared_ptr<const Dataset> dataset, std::vector<std::string> index_uuids,
                                         index::VectorQuery query)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      index_uuids_(std::move(index_uuids)),
      properties_(sql::EquivalenceProperties(ivf_partition_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

Result<std::shared_ptr<const ANNIvfPartitionExec>> ANNIvfPartitionExec::try_new(std::shared_ptr<const Dataset> dataset,
                                                                               std::vector<std::string> index_uuids,
                                                                               index::VectorQuery query) {
  if (index_uuids.empty()) {
    return std::unexpected(VimraError::execution("ANNIVFPartitionExec node: no index found for query"));
  }
  // Checked here, not left to each index's open: an index already opened under its uuid comes
  // from the cache without its column being looked at, so a non-vector column would be ranked.
  // The vector column's own field is all the check reads; the whole schema is converted only
  // for the text of the error that names a column it does not hold.
  const Field* top = nullptr;
  for (const Field& f : dataset->manifest->schema.fields) {
    if (f.name == query.column) {
      top = &f;
      break;
    }
  }
  if (top != nullptr) {
    VIMRA_TRY(check_vector_column_type(arrow::Schema(arrow::Fields{top->to_arrow_field()}), query.column));
  } else {
    VIMRA_TRY(check_vector_column_type(*dataset->manifest->schema.to_arrow(), query.column));
  }
  return std::shared_ptr<const ANNIvfPartitionExec>(
      new ANNIvfPartitionExec(std::move(dataset), std::move(index_uuids), std::move(query)));
}

sql::Result<sql::ExecutionPlanRef> ANNIvfPartitionExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("ANNIVFPartitionExec node does not accept children"));
  return std::const_pointer_cast<sql::ExecutionPlan>(shared_from_this());
}

sql::Result<sql::Statistics> ANNIvfPartitionExec::statistics() const {
  sql::Statistics s = sql::Statistics::new_unknown(*schema());
  s.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(query_.minimum_nprobes));
  return s;
}

sql::Result<sql::Statistics> ANNIvfPartitionExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition && *partition >= 1) {
    return std::unexpected(
        sql::SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string ANNIvfPartitionExec::display(sql::DisplayFormatType t) const {
  const std::string sep = t == sql::DisplayFormatType::TreeRender ? "\n" : ", ";
  const std::string head = t == sql::DisplayFormatType::TreeRender ? "ANNIvfPartition\n" : "ANNIvfPartition: ";
  return fmt::format("{}uuid={}{}minimum_nprobes={}{}maximum_nprobes={}{}deltas={}", head, index_uuids_.front(), sep,
                     query_.minimum_nprobes, sep, nprobes_debug(query_.maximum_nprobes), sep, index_uuids_.size());
}

std::string ANNIvfPartitionExec::debug_string() const {
  return fmt::format("ANNIvfPartitionExec {{ dataset: {}, query: {}, index_uuids: [{}], properties: {}, metrics: {} }}",
                     dataset_debug(*dataset_), query_debug(query_), fmt::join(index_uuids_, ", "),
                     properties_.partitioning.to_string(), metrics_debug(*metrics_));
}

namespace {

// The one-row batch of one index: its partitions ranked for the query, then its uuid.
Result<arrow::RecordBatch> rank_index(const Dataset& dataset, const index::VectorQuery& query, const std::string& uuid,
                                      IndexSearchMetrics& collector, sql::Count& ranked, sql::BaselineMetrics& baseline) {
  VIMRA_ASSIGN_OR_RETURN(auto index, dataset.open_vector_index(query.column, uuid, collector));
  sql::ScopedTimer timer(baseline.elapsed_compute());
  VIMRA_ASSIGN_OR_RETURN(index::VectorQuery copy, query_for(*index, query));
  ranked.add(index->total_partitions());
  auto found = index->find_partitions(copy);
  if (!found) {
    std::string text = fmt::format("Failed to find partitions: {}", found.error().to_string());
    return std::unexpected(ann_detail::sql_item(
        sql::SqlError::carrying(sql::SqlErrorKind::Execution, std::move(text), std::move(found).error())));
  }
  std::vector<int32_t> offsets{0, static_cast<int32_t>(found->ids->length())};
  // An Arrow error making the batch reaches the SQL layer as that Arrow error.
  auto list = arrow::ListArray::try_new(arrow::field("item", arrow::uint32(), false),
                                        arrow::Buffer::from_vector(std::move(offsets)), found->ids, std::nullopt);
  if (!list) return std::unexpected(ann_detail::sql_item(sql::SqlError::from_arrow(list.error())));
  auto batch = arrow::RecordBatch::try_new(
      ivf_partition_schema(), {*list, arrow::StringArray::from_vector(std::vector<std::string_view>{uuid})});
  if (!batch) return std::unexpected(ann_detail::sql_item(sql::SqlError::from_arrow(batch.error())));
  baseline.record_output(1);
  return std::move(*batch);
}

// The output of a node of one index: the pulling task ranks it at the first pull. It stands
// in for the window of works each query of one index went through (a work, its window, the
// stream ending it and two adapters: about a dozen allocations of every ann_search_bench
// IVF_HNSW query), with the same item, error and end time.
class OneIndexRanking final : public sql::RecordBatchStream {
 public:
  // The stream holds its node and reads the node's dataset, query and uuid in place,
  // copying none of them.
  OneIndexRanking(std::shared_ptr<const ANNIvfPartitionExec> node, std::shared_ptr<IndexSearchMetrics> collector,
                  std::shared_ptr<sql::Count> ranked, std::shared_ptr<sql::BaselineMetrics> baseline)
      : node_(std::move(node)),
        collector_(std::move(collector)),
        ranked_(std::move(ranked)),
        baseline_(std::move(baseline)) {
    set_after_error(rt::AfterError::GoOn);
  }
  // The end time is set when the item has gone out, or, for a stream dropped before that,
  // when it is let go.
  ~OneIndexRanking() override { baseline_->done(); }
  arrow::SchemaRef schema() const override { return ivf_partition_schema(); }

 protected:
  result_type pull() override {
    if (done_) return std::optional<arrow::RecordBatch>();
    done_ = true;
    auto batch = rank_index(*node_->dataset(), node_->query(), node_->index_uuids().front(), *collector_, *ranked_,
                            *baseline_);
    if (!batch) return std::unexpected(ann_detail::to_sql_error(batch.error()));
    return std::optional<arrow::RecordBatch>(std::move(*batch));
  }
  void on_end() override { baseline_->done(); }

 private:
  std::shared_ptr<const ANNIvfPartitionExec> node_;
  std::shared_ptr<IndexSearchMetrics> collector_;
  std::shared_ptr<sql::Count> ranked_;
  std::shared_ptr<sql::BaselineMetrics> baseline_;
  bool done_ = false;
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> ANNIvfPartitionExec::execute(size_t partition,
                                                                         const sql::TaskContextRef&) const {
  auto collector = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  sql::MetricBuilder builder(*metrics_, partition);
  auto ranked = builder.counter("partitions_ranked");
  auto deltas = builder.counter("deltas_searched");
  builder.start_timestamp()->record();
  auto baseline = std::make_shared<sql::BaselineMetrics>(*metrics_, partition);
  deltas->add(index_uuids_.size());

  // One index is ranked on the pulling task: there is nothing to overlap it with.
  if (index_uuids_.size() == 1) {
    return sql::SendableRecordBatchStream(std::make_unique<OneIndexRanking>(
        std::static_pointer_cast<const ANNIvfPartitionExec>(shared_from_this()), std::move(collector), std::move(ranked),
        std::move(baseline)));
  }
  std::vector<Work<arrow::RecordBatch>> works;
  for (const std::string& uuid : index_uuids_) {
    works.emplace_back([dataset = dataset_, query = query_, uuid, collector, ranked,
                        baseline]() -> Result<arrow::RecordBatch> {
      return rank_index(*dataset, query, uuid, *collector, *ranked, *baseline);
    });
  }
  const size_t n = works.size();
  auto window = phase_window(rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(works)), n, n == 1);
  // The end time is set when the last item has gone out, or, for a stream dropped before
  // that, when it is let go.
  struct EndTime {
    std::shared_ptr<sql::BaselineMetrics> baseline;
    ~EndTime() { baseline->done(); }
  };
  auto end_time = std::make_shared<EndTime>();
  end_time->baseline = baseline;
  auto on_end = [end_time] { end_time->baseline->done(); };
  auto inner = std::make_shared<BoxStream<arrow::RecordBatch>>(
      std::make_unique<EndingStream<decltype(on_end)>>(std::move(window), std::move(on_end)));
  // A failing index's error comes in its place; the indices after it follow.
  return sql::stream_adapter(ivf_partition_schema(),
                             rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
                                 [inner]() -> sql::BatchResult {
                                   auto item = (*inner)->next();
                                   if (!item) return std::unexpected(ann_detail::to_sql_error(item.error()));
                                   return std::move(*item);
                                 },
                                 rt::AfterError::GoOn));
}

}  // namespace vimra
