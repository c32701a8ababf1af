/*
 * Supplies the plan properties, streams and row handling that full-text plan nodes are built from.
 * The central path is index_search_stream: in the one poll that does work it opens the column's
 * index, builds the prefilter, casts the index, runs the caller's search and passes the rows
 * through up to two checks. A failure at one step skips the rest and becomes the stream's item.
 * Properties, statistics and batches all take their columns from fts_result_schema(), so they
 * agree on the output shape. The prefilter helpers at the end let a node show its filter plan as a
 * child and take it back after a rewrite.
 */
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/index_answer_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/ord.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/uuid.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_access/index_coverage.h"

namespace vimra {

using arrow::compute::total_order_key;

// The partition count of 1 fixed here is repeated as a literal in fts_partition_statistics, so the
// two have to change together.
sql::PlanProperties fts_plan_properties(sql::EmissionType emission) {
  return sql::PlanProperties(sql::EquivalenceProperties(fts_result_schema()), sql::Partitioning::round_robin(1),
                             emission, sql::Boundedness::Bounded());
}

sql::Statistics fts_statistics() { return sql::Statistics::new_unknown(*fts_result_schema()); }

sql::Result<sql::Statistics> fts_partition_statistics(std::optional<size_t> partition) {
  // No partition means the whole plan and passes, as does 0; with a single partition, 1 is already
  // out of range.
  if (partition && *partition >= 1) {
    return std::unexpected(
        sql::SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return fts_statistics();
}

std::vector<sql::Distribution> single_partition_inputs(size_t children) {
  return std::vector<sql::Distribution>(children, sql::Distribution{sql::Distribution::Kind::SinglePartition, {}});
}

// Without `with_score` the score column is not looked up at all, so a batch of bare row ids is
// accepted and `f` gets 0.0 as each score.
sql::Result<void> for_each_scored_row(const arrow::RecordBatch& batch, bool with_score,
                                      const std::function<void(uint64_t, float)>& f) {
  auto ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  if (ids == nullptr) return std::unexpected(sql::SqlError::internal("a scored batch without a UInt64 _rowid column"));
  int64_t rows = ids->length();
  std::shared_ptr<const arrow::Float32Array> scores;
  if (with_score) {
    scores = arrow::downcast<arrow::Float32Array>(batch.column_by_name("_score"));
    if (scores == nullptr) return std::unexpected(sql::SqlError::internal("a scored batch without a Float32 _score column"));
    // Bounds the loop by both columns: 5 ids with 3 scores give 3 calls, and the last two ids are
    // not reported.
    rows = std::min(rows, scores->length());
  }
  for (int64_t i = 0; i < rows; ++i) f(ids->value(i), scores ? scores->value(i) : 0.0f);
  return {};
}

sql::Result<void> drain(sql::RecordBatchStream& stream,
                        const std::function<sql::Result<void>(const arrow::RecordBatch&)>& f) {
  for (;;) {
    auto item = VIMRA_TRY(stream.next());
    if (!item) return {};
    // An error from `f` also stops the reading, and the batches still in the stream are left
    // unread.
    auto done = f(*item);
    if (!done) return done;
  }
}

sql::Result<arrow::RecordBatch> ranked_batch(std::vector<ScoredRow> rows, std::optional<size_t> limit) {
  // Compares total-order keys rather than the floats themselves: a NaN compares false with
  // everything, which would break the strict ordering std::sort relies on. The sort is not stable,
  // so rows of equal score come out in no particular order.
  std::sort(rows.begin(), rows.end(),
            [](const ScoredRow& a, const ScoredRow& b) { return total_order_key(a.score) > total_order_key(b.score); });
  // The cut has to follow the sort to keep the best rows: scores 0.5, 2.0, 1.0 with limit 2 leave
  // 2.0, 1.0. A limit of 0 gives an empty batch, and no limit keeps every row.
  if (limit && rows.size() > *limit) rows.resize(*limit);
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  ids.reserve(rows.size());
  scores.reserve(rows.size());
  // Both columns are filled in the same pass, so position i in each belongs to the same row.
  for (const ScoredRow& r : rows) {
    ids.push_back(r.row_id);
    scores.push_back(r.score);
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(fts_result_schema(), {arrow::UInt64Array::from_vector(std::move(ids)),
                                                               arrow::Float32Array::from_vector(std::move(scores))}));
}

sql::SendableRecordBatchStream one_batch_stream(std::function<sql::Result<arrow::RecordBatch>()> f) {
  // The flag lives behind a shared pointer because the lambda's call operator is const and could
  // not change a plain captured bool; copies of the callable also share the one flag.
  auto done = std::make_shared<bool>(false);
  return sql::stream_from_fn(fts_result_schema(), [f = std::move(f), done]() -> sql::BatchResult {
    if (*done) return std::optional<arrow::RecordBatch>();
    *done = true;
    // The flag is already set when `f` runs, so a failing `f` yields its error once and the next
    // poll ends the stream instead of running the search again.
    auto batch = VIMRA_TRY(f());
    return std::optional<arrow::RecordBatch>(std::move(batch));
  });
}

sql::Result<std::shared_ptr<DatasetPreFilter>> build_prefilter(const sql::TaskContextRef& ctx, size_t partition,
                                                          const PrefilterSource& source,
                                                          std::shared_ptr<const Dataset> dataset,
                                                          const std::vector<table_format::IndexMetadata>& indices) {
  // Stays null for a source of kind None; the filter is still built below, from the dataset and
  // the indices alone.
  std::unique_ptr<FilterMaskLoader> loader;
  if (source.kind != PrefilterSource::Kind::None) {
    // Kind and plan must agree: a kind other than None promises a plan, and this stops a null one
    // from being dereferenced below.
    if (source.plan == nullptr) {
      return std::unexpected(VimraError::internal("a prefilter source without its plan").into_sql_engine_error());
    }
    auto stream = VIMRA_TRY(source.plan->execute(partition, ctx));
    // Every kind other than None and FilteredRowIds falls to the selection-vector loader, so a new
    // kind whose plan yields something else needs a branch of its own.
    if (source.kind == PrefilterSource::Kind::FilteredRowIds) {
      loader = std::make_unique<RowIdStreamMaskLoader>(std::move(stream));
    } else {
      loader = std::make_unique<SelectionVectorMaskLoader>(std::move(stream));
    }
  }
  return std::make_shared<DatasetPreFilter>(std::move(dataset), indices, std::move(loader));
}

sql::Result<OpenedColumnIndex> open_column_index(const Dataset& dataset, const std::string& column,
                                                index::MetricsCollector& metrics) {
  IndexCriteria criteria;
  criteria.column = column;
  criteria.kind = index::ScalarIndexType::Inverted;
  auto found = VIMRA_TRY(find_index(dataset, criteria));
  // A lookup that succeeds but finds nothing is a separate case from a failed lookup, which has
  // already returned its own error above.
  if (!found) return std::unexpected(sql::SqlError::execution(fmt::format("No Inverted index found for column {}", column)));
  auto opened = VIMRA_TRY(open_generic_index(dataset, column, uuid_to_string(found->uuid), metrics));
  return OpenedColumnIndex{std::move(*found), std::move(opened)};
}

sql::Result<std::shared_ptr<const index::InvertedIndex>> as_inverted_index(const OpenedColumnIndex& opened,
                                                                           const std::string& column) {
  // The cast pointer shares ownership with `opened.index`, so the index stays alive after the
  // OpenedColumnIndex is gone.
  auto inverted = std::dynamic_pointer_cast<const index::InvertedIndex>(opened.index);
  if (inverted == nullptr) {
    return std::unexpected(
        sql::SqlError::execution(fmt::format("Index for column {} is not an inverted index", column)));
  }
  return inverted;
}

sql::Result<OpenedInvertedIndex> open_inverted_index(const Dataset& dataset, const std::string& column,
                                                     index::MetricsCollector& metrics) {
  VIMRA_ASSIGN_OR_RETURN(OpenedColumnIndex opened, open_column_index(dataset, column, metrics));
  VIMRA_ASSIGN_OR_RETURN(auto inverted, as_inverted_index(opened, column));
  // The entry is moved out last, after the cast has read `opened`; the index needs no move because
  // `inverted` already holds a share of it.
  return OpenedInvertedIndex{std::move(opened.entry), std::move(inverted)};
}

sql::SendableRecordBatchStream index_search_stream(std::shared_ptr<const Dataset> dataset,
                                                   std::optional<std::string> column, std::string missing_column,
                                                   PrefilterSource source, sql::TaskContextRef ctx, size_t partition,
                                                   std::shared_ptr<index::MetricsCollector> metrics, IndexSearch search,
                                                   SearchedTerms terms) {
  // Everything is captured by value or shared pointer because the body runs at the first poll,
  // when the caller's arguments may be gone.
  return one_batch_stream([dataset = std::move(dataset), column = std::move(column),
                           missing_column = std::move(missing_column), source = std::move(source), ctx = std::move(ctx),
                           partition, metrics = std::move(metrics), search = std::move(search),
                           terms = std::move(terms)]() -> sql::Result<arrow::RecordBatch> {
    if (!column) return std::unexpected(sql::SqlError::execution(missing_column));
    VIMRA_ASSIGN_OR_RETURN(OpenedColumnIndex opened, open_column_index(*dataset, *column, *metrics));
    // The index entry goes in so that the filter covers the fragments of the very index being
    // searched. Since this precedes the cast, a prefilter error is reported ahead of a wrong index
    // kind.
    auto prefilter = VIMRA_TRY(build_prefilter(ctx, partition, source, dataset, {opened.entry}));
    // The kind is checked once the prefilter is built.
    VIMRA_ASSIGN_OR_RETURN(auto inverted, as_inverted_index(opened, *column));
    auto found = VIMRA_TRY(search(*inverted, std::move(prefilter), metrics));
    // Only a scalar-index answer that carries a recheck is verified here, and before the terms
    // check, which then works on the rows that are left.
    if (source.kind == PrefilterSource::Kind::ScalarIndexQuery && source.recheck) {
      found = VIMRA_TRY(check_index_answer(dataset, source.recheck, std::move(found), ctx));
    }
    // An empty `terms` function is the caller's way of asking for rows whose terms are not
    // checked; the recheck above has still been applied.
    if (!terms) return found;
    VIMRA_ASSIGN_OR_RETURN(index::HeldTerms held, terms(*inverted));
    return check_index_terms(dataset, *column, *inverted, held, std::move(found), ctx);
  });
}

// Shortens the bulky fields: the dataset appears as its version, the properties as their
// partitioning, and the metrics as a fixed placeholder.
std::string index_node_debug(std::string_view name, const Dataset& dataset, std::string_view query,
                             const index::FtsSearchParams& params, std::string_view input, std::string_view input_text,
                             const sql::PlanProperties& properties) {
  return debug::Struct(name)
      .field_text("dataset", fmt::format("Dataset {{ version: {} }}", dataset.version()))
      .field_text("query", query)
      .field_text("params", params.debug_string())
      .field_text(input, input_text)
      .field_text("properties", properties.partitioning.to_string())
      .field_text("metrics", "..")
      .finish();
}

std::vector<sql::ExecutionPlanRef> prefilter_children(const PrefilterSource& source) {
  // A null plan counts as no child, so code walking the plan tree does not meet a null node.
  if (source.kind == PrefilterSource::Kind::None || source.plan == nullptr) return {};
  return {source.plan};
}

sql::Result<PrefilterSource> rebuilt_prefilter_source(const PrefilterSource& source,
                                                      std::vector<sql::ExecutionPlanRef> children, bool none_allowed) {
  if (children.size() > 1) return std::unexpected(sql::SqlError::internal("Unexpected number of children"));
  const bool has_plan = source.kind != PrefilterSource::Kind::None;
  if (children.empty()) {
    // The flag matters only when a plan would be lost: a source that is already None accepts an
    // empty list whatever `none_allowed` says.
    if (has_plan && !none_allowed) return std::unexpected(sql::SqlError::internal("Unexpected prefilter source"));
    return PrefilterSource{};
  }
  if (!has_plan) return std::unexpected(sql::SqlError::internal("Unexpected prefilter source"));
  // The recheck has to travel with the new plan; without it index_search_stream would skip
  // check_index_answer for the rebuilt node.
  return PrefilterSource{source.kind, std::move(children[0]), source.recheck};
}

}  // namespace vimra
