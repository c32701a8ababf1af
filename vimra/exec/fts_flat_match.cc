/*
 * Scores the rows of an input plan against a match query by BM25, reading the rows themselves but
 * taking the tokenizer from the column's inverted index. execute starts the input and checks the
 * column at once, and leaves opening the index to a deferred stream. That stream opens the index,
 * builds the flat query from it and passes the input through the scorer, and output_batch_metrics
 * wraps the result.
 */
#include "vimra/exec/fts_flat_match.h"

#include <fmt/format.h>

#include "vimra-index/scalar/inverted/flat.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/output_batch_metrics.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

FlatMatchQueryExec::FlatMatchQueryExec(std::shared_ptr<const Dataset> dataset, index::MatchQuery query,
                                       index::FtsSearchParams params, sql::ExecutionPlanRef unindexed_input)
    : dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      unindexed_input_(std::move(unindexed_input)),
      properties_(fts_plan_properties(sql::EmissionType::Incremental)) {}

sql::Result<sql::ExecutionPlanRef> FlatMatchQueryExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("Unexpected number of children"));
  // Dataset, query and parameters carry over, while the new node counts in a metrics set of its
  // own.
  return std::make_shared<const FlatMatchQueryExec>(dataset_, query_, params_, std::move(children[0]));
}

sql::Result<sql::Statistics> FlatMatchQueryExec::statistics() const { return fts_statistics(); }

sql::Result<sql::Statistics> FlatMatchQueryExec::partition_statistics(std::optional<size_t> partition) const {
  return fts_partition_statistics(partition);
}

std::string FlatMatchQueryExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "FlatMatchQuery\nquery=" + query_.terms;
  return "FlatMatchQuery: query=" + query_.terms;
}

std::string FlatMatchQueryExec::debug_string() const {
  return index_node_debug("FlatMatchQueryExec", *dataset_, query_.debug_string(), params_, "unindexed_input", unindexed_input_->debug_string(), properties_);
}

sql::Result<sql::SendableRecordBatchStream> FlatMatchQueryExec::execute(size_t partition,
                                                                        const sql::TaskContextRef& ctx) const {
  auto metrics = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream input, unindexed_input_->execute(partition, ctx));
  // Checked here so that a missing column fails the call to execute itself, and so that the
  // function below can dereference query.column without a test.
  if (!query_.column) {
    return std::unexpected(sql::SqlError::execution(fmt::format("column not set for MatchQuery {}", query_.terms)));
  }
  // Held in a shared slot: the deferred maker must be copyable, the child's stream is not.
  auto slot = std::make_shared<sql::SendableRecordBatchStream>(std::move(input));
  // The captures own or share all that is needed later, so the stream does not depend on this node
  // staying alive.
  auto scored = sql::deferred_stream(
      fts_result_schema(),
      [dataset = dataset_, query = query_, slot, metrics]() -> sql::Result<sql::SendableRecordBatchStream> {
        VIMRA_ASSIGN_OR_RETURN(OpenedInvertedIndex opened, open_inverted_index(*dataset, *query.column, *metrics));
        // Built from the same opened index that supplies the tokenizer below, so query and rows
        // are handled by one index's settings.
        index::FlatBm25Query flat = index::flat_bm25_query(*opened.index, *query.column, query.terms, query.op, query.boost);
        // Moves the child's stream out of the slot, so this function can serve for one run only; a
        // second would find a stream already moved from.
        return index::flat_bm25_stream(std::move(*slot), std::move(flat), opened.index->tokenizer());
      });
  return output_batch_metrics(fts_result_schema(), std::move(scored), partition, *metrics_);
}

}  // namespace vimra
