/*
 * Turns a table query request into an execution plan, starts it, and hands back its batches as a
 * stream. A request with one vector or none goes straight through a scanner; with several vectors
 * it becomes either one multivector search or one plan per vector, made by calling create_plan
 * again and joined by combine_vector_plans. query, explain_plan and analyze_plan all begin with
 * create_plan and differ in what they do with the plan. With a timeout set, query puts a
 * TimeoutStream between the running plan and the stream it returns, so the limit covers reading
 * and not planning.
 */
#include "vimradb/query.h"

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/pool.h"
#include "platform/rt/task_set.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/scalar.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/analyze.h"
#include "vimra-sqlplan/execute.h"
#include "vimra/index_access/vector_column.h"
#include "vimra/scan/scanner.h"
#include "vimradb/connection.h"

namespace vimradb {

using vimra::VimraError;

namespace {

// A fixed-size-list array of the query vectors, one entry each, for a multivector column.
Result<arrow::ArrayRef> multivector_query(const std::vector<arrow::ArrayRef>& vectors) {
  // The first vector sets the length the others are held to. The list must not be empty;
  // create_plan comes here only with two or more vectors.
  const int64_t dim = vectors.front()->length();
  std::vector<float> values;
  values.reserve(static_cast<size_t>(dim) * vectors.size());
  for (const auto& v : vectors) {
    // The query builders only make Float32 vectors; anything else is refused, not read.
    const auto* f = dynamic_cast<const arrow::Float32Array*>(v.get());
    if (f == nullptr) {
      return std::unexpected(VimraDBError::invalid_input(
          fmt::format("multivector query vectors must be Float32, got {}", v->data_type()->to_string())));
    }
    if (f->length() != dim) {
      return std::unexpected(VimraDBError::invalid_input(
          fmt::format("multivector query vectors must have one length: {} and {}", dim, f->length())));
    }
    for (int64_t i = 0; i < f->length(); ++i) values.push_back(f->value(i));
  }
  // The values lie end to end and the list array cuts them every `dim` items: two vectors of
  // length 3 give 6 floats and an array of 2 entries.
  return arrow::ArrayRef(VIMRA_TRY(arrow::FixedSizeListArray::try_new(
      arrow::field("item", arrow::float32(), true), static_cast<int32_t>(dim), arrow::Float32Array::from_vector(values),
      std::nullopt)));
}

// The scanner takes signed counts: 2^63 and more arrive as negative numbers, which it
// refuses ("Limit must be non-negative").
std::optional<int64_t> as_signed(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

// ---- streams ----

QueryResultStream::QueryResultStream(std::unique_ptr<arrow::BatchStream<VimraError>> inner)
    : schema_(inner->schema()), inner_(std::move(inner)) {
  // An error does not end the stream: the next call pulls from the inner stream again.
  set_after_error(rt::AfterError::GoOn);
}

Result<std::optional<arrow::RecordBatch>> QueryResultStream::pull() { return VIMRA_TRY(inner_->next()); }

sql::SqlError timeout_error(std::chrono::nanoseconds timeout) {
  // The cast drops the fraction: 1,500,000 ns reads as 1 ms, and a timeout under a millisecond
  // reads as 0 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return sql::SqlError::execution(fmt::format("Query timeout after {} ms", ms));
}

// The schema is read before `inner` is moved away because `schema_` is declared before `inner_`.
// Swapping the two members in the class would read through a null pointer here.
TimeoutStream::TimeoutStream(sql::SendableRecordBatchStream inner, std::chrono::nanoseconds timeout)
    : schema_(inner->schema()), inner_(std::move(inner)), timeout_(timeout) {
  set_after_error(rt::AfterError::GoOn);
}

sql::BatchResult TimeoutStream::pull() {
  // Errors leave the stream open, so this state is what ends it after a timeout. The check has to
  // come first, since `inner_` is already empty by then.
  if (state_ == State::Completed) return std::optional<arrow::RecordBatch>();
  if (state_ == State::NotStarted) {
    // The state stays NotStarted, so every later pull fails in the same way instead of reporting a
    // normal end.
    if (timeout_.count() <= 0) return std::unexpected(timeout_error(timeout_));
    // The deadline is fixed once, at the first pull, and covers the whole stream rather than each
    // batch. Time between making the stream and first reading it is not counted.
    deadline_ = rt::deadline_after(std::chrono::duration_cast<rt::Duration>(timeout_));
    state_ = State::Started;
  }
  // Time the caller spends between pulls counts too. With a 100 ms timeout, a caller that takes
  // 150 ms over the first batch gets the timeout error on its second pull, and no new read is
  // started.
  if (rt::now() >= deadline_) {
    state_ = State::Completed;
    inner_.reset();
    return std::unexpected(timeout_error(timeout_));
  }
  // The task shares the inner stream, so a pull given up at the deadline can still finish.
  auto pending = rt::spawn([inner = inner_] { return inner->next(); });
  // Resetting `inner_` gives up only this object's share; the task's captured copy keeps the inner
  // stream alive until its `next()` returns.
  if (!pending.wait_until(deadline_)) {
    state_ = State::Completed;
    inner_.reset();
    return std::unexpected(timeout_error(timeout_));
  }
  // Two results are nested here: the outer one tells whether the task ran to its end, the inner
  // one is the batch, the end of the stream or the plan's own error. The inner one is passed on as
  // it is.
  auto outcome = pending.get();
  // A pull that did not finish is the engine's failure.
  if (!outcome) return std::unexpected(vimra::join_error_map<sql::SqlError>()(std::move(outcome).error()));
  return std::move(*outcome);
}

// ---- planning ----

Result<std::string> infer_vector_column(const arrow::Schema& schema, int32_t dim) {
  // For `dim` 4, both FixedSizeList of 4 and List of FixedSizeList of 4 match. The element type is
  // not looked at, and fields nested in structs are not searched.
  std::vector<std::string> found;
  for (const auto& f : schema.fields()) {
    const arrow::DataTypeRef& type = f->data_type();
    arrow::DataTypeRef list = nullptr;
    if (type->id() == arrow::TypeId::FixedSizeList) {
      list = type;
    } else if (type->id() == arrow::TypeId::List && type->field()->data_type()->id() == arrow::TypeId::FixedSizeList) {
      list = type->field()->data_type();
    }
    if (list && list->fixed_size() == dim) found.push_back(f->name());
  }
  // Only a single match is accepted. With several, the caller has to name the column, as picking
  // the first would make the answer depend on field order.
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return std::unexpected(
        VimraDBError::invalid_input(fmt::format("No vector column found to match with the query vector dimension: {}", dim)));
  }
  std::string names;
  for (const auto& n : found) names += (names.empty() ? "\"" : ", \"") + n + "\"";
  return std::unexpected(VimraDBError::schema(
      "More than one vector columns found, please specify which column to create index or query: [" + names + "]"));
}

Result<sql::ExecutionPlanRef> combine_vector_plans(const std::vector<sql::ExecutionPlanRef>& plans) {
  if (plans.empty()) return std::unexpected(VimraDBError::invalid_input("No plans provided"));
  // The first plan's schema supplies the column names and positions for all the plans, so their
  // outputs must agree in order as well as in name.
  const arrow::SchemaRef first = plans.front()->schema();
  std::vector<sql::ExecutionPlanRef> projected;
  projected.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    std::vector<sql::ProjectionExpr> exprs;
    // The literal gives each row the position of its vector. Two plans with columns a and b yield
    // query_index, a, b, where the first plan's rows hold 0 and the second's hold 1.
    exprs.push_back({std::make_shared<const sql::PhysicalLiteral>(sql::ScalarValue::int32(static_cast<int32_t>(i))),
                     "query_index"});
    for (size_t c = 0; c < first->num_fields(); ++c) {
      const std::string& name = first->field(c)->name();
      exprs.push_back({std::make_shared<const sql::PhysicalColumn>(name, c), name});
    }
    auto p = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(exprs), plans[i]));
    projected.push_back(std::move(p));
  }
  auto u = VIMRA_TRY(sql::UnionExec::try_new(std::move(projected)));
  // The union keeps its inputs as separate partitions; this brings them into one, so a reader of a
  // single partition sees the rows of every vector. Rows should be told apart by query_index, not
  // by where they appear.
  return sql::ExecutionPlanRef(VIMRA_TRY(sql::RepartitionExec::try_new(u, sql::Partitioning::round_robin(1))));
}

Result<sql::ExecutionPlanRef> create_plan(const vimra::Dataset& dataset,
                                          const PlanRequest& request, const QueryExecutionOptions& options) {
  // The copy gives the plan and its spawned tasks a handle that they own, so the caller's
  // reference need not outlive them.
  return create_plan(std::make_shared<const vimra::Dataset>(dataset), request, options);
}

Result<sql::ExecutionPlanRef> create_plan(std::shared_ptr<const vimra::Dataset> shared, const PlanRequest& request,
                                          const QueryExecutionOptions& options) {
  const vimra::Dataset& dataset = *shared;
  const vimra::CpuCountScope cpus;
  // A plain query reads the request in place: its search settings are those of a vector
  // request that sets none.
  static const TableVectorQueryRequest kNoSearch{};
  const auto* plain = std::get_if<TableQueryRequest>(&request.kind);
  const TableVectorQueryRequest& q = plain ? kNoSearch : std::get<TableVectorQueryRequest>(request.kind);
  // Later steps read lengths and values through these pointers without looking again, so a null
  // entry is refused before anything else happens.
  for (const auto& v : q.query_vectors) {
    if (!v) return std::unexpected(VimraDBError::invalid_input("a query vector is missing"));
  }
  const TableQueryRequest& base = plain ? *plain : q.base;
  std::optional<std::string> column = q.column;
  arrow::ArrayRef vector = q.query_vectors.empty() ? nullptr : q.query_vectors.front();

  if (q.query_vectors.size() > 1) {
    const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
    if (!column) {
      // Only the first vector's length picks the column. For a multivector column,
      // multivector_query then refuses vectors of another length.
      column = VIMRA_TRY(infer_vector_column(*schema, static_cast<int32_t>(vector->length())));
    }
    // The engine's own lookup (a dotted path reaches a nested vector) and its refusals.
    const auto type = VIMRA_TRY(vimra::check_vector_column_type(*schema, *column));
    // A List column stores several vectors per row, so the query vectors together form one search.
    // In a plain vector column each query vector is a search of its own.
    if (type.column_type->id() == arrow::TypeId::List) {
      vector = VIMRA_TRY(multivector_query(q.query_vectors));
    } else {
      // Each vector is planned on its own over the same dataset (no second read access),
      // all at once; the first failure ends the planning and the plans not yet begun are
      // dropped. Each task holds the shared handle, as it may outlive a failure.
      std::vector<rt::Future<Result<sql::ExecutionPlanRef>>> pending;
      pending.reserve(q.query_vectors.size());
      for (const auto& v : q.query_vectors) {
        // The copy keeps the filter, limit and selection but carries a single vector, so the inner
        // create_plan skips this branch and the recursion stops after one level. The std::get
        // cannot throw: a plain request has no query vectors and never gets here.
        TableVectorQueryRequest one = std::get<TableVectorQueryRequest>(request.kind);
        one.query_vectors = {v};
        pending.push_back(rt::spawn([shared, one = std::move(one), options]() mutable {
          return create_plan(shared, PlanRequest{std::move(one)}, options);
        }));
      }
      auto plans = VIMRA_TRY(rt::try_join(std::move(pending), vimra::join_error_map<VimraDBError>()));
      return combine_vector_plans(plans);
    }
  }

  vimra::Scanner scanner(shared);
  if (vector) {
    const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
    if (!column) column = VIMRA_TRY(infer_vector_column(*schema, static_cast<int32_t>(vector->length())));
    auto type = VIMRA_TRY(vimra::check_vector_column_type(*schema, *column));
    // Saturating: an overflowing sum must not wrap to a small k.
    const uint64_t limit = base.limit.value_or(10);
    const uint64_t offset = base.offset.value_or(0);
    // The offset skips rows from the search's result, so the search has to find those as well:
    // limit 10 with offset 20 needs k = 30. Without a limit, the search counts on 10.
    const uint64_t k = limit > UINT64_MAX - offset ? UINT64_MAX : limit + offset;
    arrow::ArrayRef key = vector;
    // Query vectors are built as Float32, so for a column of bytes the key is cast to the column's
    // own element type.
    if (type.element_type->id() == arrow::TypeId::UInt8) key = VIMRA_TRY(arrow::compute::cast(*vector, arrow::uint8()));
    VIMRA_TRY(scanner.nearest(*column, key, k));
    scanner.minimum_nprobes(q.minimum_nprobes);
    if (q.maximum_nprobes) scanner.maximum_nprobes(*q.maximum_nprobes);
  }
  // Set for plain and vector requests alike. The scanner gets the request's own limit, not k, so
  // the rows fetched for the offset are not returned.
  VIMRA_TRY(scanner.limit(as_signed(base.limit), as_signed(base.offset)));
  if (q.ef) scanner.ef(*q.ef);
  scanner.distance_bounds(q.lower_bound, q.upper_bound);
  scanner.use_index(q.use_index);
  scanner.prefilter(base.prefilter);
  if (base.with_row_id) scanner.with_row_id();
  scanner.batch_size(options.max_batch_length);
  // This has to come after the request's own settings: use_index(true) here overrides a request
  // that turned the index off.
  if (base.fast_search) {
    // Fast search answers from indexed data, which always needs the row ids.
    scanner.use_index(true);
    scanner.indexed_only(true);
    scanner.with_row_id();
  }
  // Any other selection makes no call and leaves the scanner's default columns in place.
  if (const auto* cols = std::get_if<Selection::Columns>(&base.select.kind)) {
    VIMRA_TRY(scanner.project(cols->names));
  } else if (const auto* exprs = std::get_if<Selection::Expressions>(&base.select.kind)) {
    VIMRA_TRY(scanner.project_with_transform(exprs->pairs));
  }
  if (base.filter) {
    if (const auto* text = std::get_if<std::string>(&base.filter->form)) {
      scanner.filter(*text);
    } else if (const auto* bytes = std::get_if<RequestFilter::Substrait>(&base.filter->form)) {
      scanner.filter_substrait(bytes->bytes);
    } else {
      // The remaining form is a ready expression. Adding another form to the filter needs a branch
      // above, or std::get would throw here.
      scanner.set_filter_expr(std::get<sql::ExprRef>(base.filter->form));
    }
  }
  if (base.full_text_search) {
    VIMRA_TRY(scanner.full_text_search(*base.full_text_search));
  }
  if (q.refine_factor) scanner.refine_factor(*q.refine_factor);
  if (q.distance_type) scanner.metric_type(*q.distance_type);
  return VIMRA_TRY(scanner.build_plan());
}

// ---- running ----

Result<std::unique_ptr<DatasetRecordBatchStream>> query(const vimra::Dataset& dataset,
                                                        const PlanRequest& request,
                                                        const QueryExecutionOptions& options) {
  return query(std::make_shared<const vimra::Dataset>(dataset), request, options);
}

Result<std::unique_ptr<DatasetRecordBatchStream>> query(std::shared_ptr<const vimra::Dataset> dataset,
                                                        const PlanRequest& request,
                                                        const QueryExecutionOptions& options) {
  // The query's planning and its pulls read the processor count once.
  const vimra::CpuCountScope cpus;
  auto plan = VIMRA_TRY(create_plan(std::move(dataset), request, options));
  sql::SendableRecordBatchStream s = VIMRA_TRY(vimra::sqlplan::execute_plan(plan, vimra::sqlplan::PlanRunOptions{}));
  // The wrapper goes around the started plan and its clock begins with the first pull, so time
  // spent in planning does not use up the timeout.
  if (options.timeout) s = std::make_unique<TimeoutStream>(std::move(s), *options.timeout);
  return std::make_unique<DatasetRecordBatchStream>(std::move(s), cpus.count());
}

Result<std::string> explain_plan(const vimra::Dataset& dataset, const PlanRequest& request,
                                 bool verbose) {
  // Default options are used and nothing is executed, so a caller's batch length or timeout has no
  // influence on the text.
  auto plan = VIMRA_TRY(create_plan(dataset, request, QueryExecutionOptions{}));
  return sql::displayable(*plan, verbose ? sql::DisplayFormatType::Verbose : sql::DisplayFormatType::Default);
}

Result<std::string> analyze_plan(const vimra::Dataset& dataset, const PlanRequest& request,
                                 const QueryExecutionOptions& options) {
  // From the options only the batch length matters here; the timeout is applied in query alone, so
  // this run is not cut short by it.
  auto plan = VIMRA_TRY(create_plan(dataset, request, options));
  return VIMRA_TRY(vimra::sqlplan::run_analyze(plan));
}

// Float32 is the type multivector_query insists on, so the two have to change together.
arrow::ArrayRef to_query_vector(const std::vector<float>& values) { return arrow::Float32Array::from_vector(values); }

}  // namespace vimradb
