#include "vimra/exec/knn.h"

#include <fmt/format.h>

#include "platform/rt/pool.h"
#include "platform/rt/stream.h"
#include "platform/rt/window.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/lone_work.h"
#include "vimra/exec/output_batch_metrics.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/schema.h"
#include "vimra-linalg/flat_search.h"

namespace vimra {

namespace {

// The columns of small scored batches handed on, let go of by a task of the pool in groups.
// The consumer (a top-k, on one thread for the whole search) drops each batch once it has
// taken its candidates; a batch of a small fragment scored where it lies holds a dozen
// objects made on the core that read it, and freeing them one by one on the consumer's
// thread took a third of that thread's time over a thousand fragments. Kept here, the
// consumer's drop only counts down. Large batches (blocks of a join or of a piece) go at
// once: their memory is wanted back soon, and their drops are few.
class RetiredColumns {
 public:
  // `schema`: the batches' schema, whose fixed-width columns weigh each batch.
  explicit RetiredColumns(const arrow::Schema& schema) : row_bytes_(fixed_row_bytes(schema)) {}
  RetiredColumns(RetiredColumns&&) = default;
  RetiredColumns& operator=(RetiredColumns&&) = default;
  ~RetiredColumns() { hand_off(); }

  void keep(const arrow::RecordBatch& batch) {
    const uint64_t bytes = static_cast<uint64_t>(batch.num_rows()) * row_bytes_;
    if (bytes > kMaxBatchBytes) return;
    columns_.insert(columns_.end(), batch.columns().begin(), batch.columns().end());
    bytes_ += bytes;
    if (++batches_ >= kMaxBatches || bytes_ >= kMaxBytes) hand_off();
  }

 private:
  static constexpr uint64_t kMaxBatchBytes = 512 * 1024;
  // What is kept at most before it is handed off.
  static constexpr size_t kMaxBatches = 64;
  static constexpr uint64_t kMaxBytes = 32 * 1024 * 1024;

  void hand_off() {
    if (!columns_.empty()) rt::TaskPool::global().submit([columns = std::move(columns_)]() mutable { columns.clear(); });
    columns_ = {};
    bytes_ = 0;
    batches_ = 0;
  }

  uint64_t row_bytes_ = 0;
  std::vector<arrow::ArrayRef> columns_;
  uint64_t bytes_ = 0;
  size_t batches_ = 0;
};

}  // namespace

Result<std::shared_ptr<const KNNVectorDistanceExec>> KNNVectorDistanceExec::try_new(sql::ExecutionPlanRef input,
                                                                                    std::string column,
                                                                                    arrow::ArrayRef query,
                                                                                    linalg::DistanceType distance_type,
                                                                                    std::optional<size_t> parallelism) {
  const arrow::SchemaRef in = input->schema();
  VIMRA_TRY(Schema::try_from_arrow(*in));
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*in, column));
  // An index may be built over Int8 vectors, but no flat distance reads them: refusing beats
  // reading their bytes as another type.
  if (column_type.element_type->id() == arrow::TypeId::Int8) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("a flat search over column {} of Int8 vectors is not supported", column)));
  }
  // Distances the input already carries (an index search's) are replaced, not kept beside.
  arrow::Fields fields;
  for (const auto& f : in->fields()) {
    if (f->name() != linalg::kDistanceColumn) fields.push_back(f);
  }
  fields.push_back(arrow::field(std::string(linalg::kDistanceColumn), arrow::float32(), true));
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), in->metadata());
  const sql::PlanProperties& p = input->properties();
  sql::PlanProperties properties(sql::EquivalenceProperties(schema), p.partitioning, p.emission_type, p.boundedness);
  return std::make_shared<const KNNVectorDistanceExec>(std::move(input), std::move(column), std::move(query),
                                                       distance_type, std::move(properties), parallelism);
}

KNNVectorDistanceExec::KNNVectorDistanceExec(sql::ExecutionPlanRef input, std::string column, arrow::ArrayRef query,
                                             linalg::DistanceType distance_type, sql::PlanProperties properties,
                                             std::optional<size_t> parallelism)
    : input_(std::move(input)),
      query_(std::move(query)),
      column_(std::move(column)),
      distance_type_(distance_type),
      properties_(std::move(properties)),
      parallelism_(parallelism),
      read_slot_(std::make_shared<FilteredReadSlot>()) {}

sql::Result<sql::ExecutionPlanRef> KNNVectorDistanceExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(sql::SqlError::internal("KNNVectorDistanceExec node must have exactly one child"));
  }
  return sql::ExecutionPlanRef(VIMRA_TRY(try_new(std::move(children[0]), column_, query_, distance_type_, parallelism_)));
}

sql::Result<sql::SendableRecordBatchStream> KNNVectorDistanceExec::execute(size_t partition,
                                                                           const sql::TaskContextRef& ctx) const {
  // Over a filtered read the distances are measured by the task that read each batch, while
  // its vectors are in that core's cache, instead of by a task of their own reading them
  // back from memory: the same rows with the same distances, in the batches the read hands out.
  if (auto read = std::dynamic_pointer_cast<const FilteredReadExec>(input_); read && !parallelism_) {
    auto scorer = std::make_shared<BatchScorer>();
    scorer->schema = schema();
    scorer->score = [query = query_, column = column_, type = distance_type_,
                     out = schema()](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
      auto scored = linalg::flat_compute_distances_here(query, type, column, batch);
      // A batch whose scoring fails goes on as read, to be scored again below: its failure
      // then reaches the consumer as every batch's does, and the read goes on.
      if (!scored) return batch;
      arrow::RecordBatchOptions options;
      options.row_count = scored->num_rows();
      return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(out, scored->columns(), options));
    };
    auto read_stream = VIMRA_TRY(read->execute_scored(partition, ctx, std::move(scorer), read_slot_));
    // An error of the read, or of a batch's distances, is one item: the other batches follow.
    auto stream = rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
        [in = std::move(read_stream), query = query_, column = column_, type = distance_type_, out = schema(),
         retired = RetiredColumns(*schema())]() mutable -> std::expected<std::optional<arrow::RecordBatch>, sql::SqlError> {
          auto item = VIMRA_TRY(in->next());
          // Batches scored where they were read carry this node's schema itself.
          if (!item.has_value()) return item;
          if (item->schema().get() == out.get()) {
            retired.keep(*item);
            return item;
          }
          return std::optional(VIMRA_TRY(join(linalg::flat_compute_distances(query, type, column, std::move(*item)))));
        },
        rt::AfterError::GoOn);
    return output_batch_metrics(schema(), sql::stream_adapter(schema(), std::move(stream)), partition, *metrics_);
  }
  auto input = VIMRA_TRY(input_->execute(partition, ctx));
  const size_t n = std::max<size_t>(1, parallelism_.value_or(get_num_compute_intensive_cpus()));

  using Batch = arrow::RecordBatch;
  // Each input item is one task, an input error too: its result (a batch with distances, or
  // an error) is a value of the window, so that one failure does not end it.
  using Outcome = sql::Result<Batch>;
  using WorkItem = rt::Work<Outcome, sql::SqlError>;
  // Empty batches are dropped before they cost a task.
  auto source = rt::stream_from_fn<WorkItem, sql::SqlError>(
      [in = std::move(input), query = query_, column = column_,
       type = distance_type_]() mutable -> std::expected<std::optional<WorkItem>, sql::SqlError> {
        for (;;) {
          auto item = in->next();
          if (!item.has_value()) {
            WorkItem failed = [e = std::move(item).error()]() mutable -> sql::Result<Outcome> {
              return Outcome(std::unexpected(std::move(e)));
            };
            return std::optional<WorkItem>(std::move(failed));
          }
          if (!item->has_value()) return std::optional<WorkItem>();
          if ((*item)->num_rows() == 0) continue;
          WorkItem work = [batch = std::move(**item), query, column, type]() mutable -> sql::Result<Outcome> {
            // The distance code's error (a query vector of the wrong length, say) becomes an
            // execution error holding its display text.
            auto scored = [&]() -> Outcome {
              return VIMRA_TRY(join(linalg::flat_compute_distances(query, type, column, std::move(batch))));
            };
            return scored();
          };
          return std::optional<WorkItem>(std::move(work));
        }
      });
  rt::JoinErrorMap<sql::SqlError> join_error = join_error_map<sql::SqlError>();
  auto window = window_unless_lone<Outcome, sql::SqlError>(
      std::move(source), join_error, [n, join_error](rt::BoxStream<WorkItem, sql::SqlError> works) {
        return rt::unordered_window<Outcome, sql::SqlError>(std::move(works), n, join_error, rt::TaskPool::global());
      });
  auto results = rt::stream_from_fn<Batch, sql::SqlError>(
      [window = std::move(window)]() mutable -> std::expected<std::optional<Batch>, sql::SqlError> {
        auto outcome = VIMRA_TRY(window->next());
        if (!outcome.has_value()) return std::optional<Batch>();
        return std::optional<Batch>(VIMRA_TRY(std::move(*outcome)));
      },
      rt::AfterError::GoOn);
  return output_batch_metrics(schema(), sql::stream_adapter(schema(), std::move(results)), partition, *metrics_);
}

sql::Result<sql::Statistics> KNNVectorDistanceExec::partition_statistics(std::optional<size_t> partition) const {
  auto input = VIMRA_TRY(input_->partition_statistics(partition));
  const arrow::Fields& fields = input_->schema()->fields();
  const size_t n = std::min(fields.size(), input.column_statistics.size());
  sql::Precision<size_t> vector_nulls;
  bool found = false;
  sql::Statistics out;
  out.num_rows = input.num_rows;
  for (size_t i = 0; i < n; ++i) {
    if (!found && fields[i]->name() == column_) {
      vector_nulls = input.column_statistics[i].null_count;
      found = true;
    }
    if (fields[i]->name() != linalg::kDistanceColumn) out.column_statistics.push_back(input.column_statistics[i]);
  }
  sql::ColumnStatistics distance;
  distance.null_count = vector_nulls;  // a null vector gives a null distance
  out.column_statistics.push_back(std::move(distance));
  return out;
}

std::string KNNVectorDistanceExec::display(sql::DisplayFormatType t) const {
  const std::string_view metric = linalg::to_string(distance_type_);
  if (t == sql::DisplayFormatType::TreeRender) return fmt::format("KNNVectorDistance\nmetric={}", metric);
  return fmt::format("KNNVectorDistance: metric={}", metric);
}

std::string KNNVectorDistanceExec::debug_string() const {
  return fmt::format(
      "KNNVectorDistanceExec {{ input: {}, query: <{} values>, column: {:?}, distance_type: {}, output_schema: {}, "
      "properties: {}, metrics: .. }}",
      input_->debug_string(), query_ ? query_->length() : 0, column_, linalg::to_string(distance_type_),
      schema()->debug_string(), properties_.partitioning.to_string());
}

}  // namespace vimra
