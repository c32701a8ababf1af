#pragma once
// What every full-text plan node shares: the scored-row output (`_rowid`, `_score`) in one
// partition, empty statistics, the reading of scored child batches and the one result batch
// the combining nodes build.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_access/prefilter.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {

using index::fts_result_schema;

// Equivalence over the scored-row schema with no known order, one round-robin partition,
// bounded; `emission` final for the nodes that answer at the end, incremental for the flat one.
sql::PlanProperties fts_plan_properties(sql::EmissionType emission);

// Nothing known: no row count, no size, no column statistics.
sql::Statistics fts_statistics();
// The empty statistics for none or partition 0; internal "Invalid partition index: {}, the
// partition count is {}" past it.
sql::Result<sql::Statistics> fts_partition_statistics(std::optional<size_t> partition);

// A single partition from each of `children` children, in no particular order.
std::vector<sql::Distribution> single_partition_inputs(size_t children);

// One scored row.
struct ScoredRow {
  uint64_t row_id;
  float score;
};

// Calls `f(row_id, score)` for each row of a child batch: its first `_rowid` (UInt64) and,
// with `with_score`, its first `_score` (Float32) column, up to the shorter one's length. A
// batch without them is an internal error.
sql::Result<void> for_each_scored_row(const arrow::RecordBatch& batch, bool with_score,
                                      const std::function<void(uint64_t, float)>& f);

// Reads `stream` to its end, calling `f` per batch; the first error item ends it.
sql::Result<void> drain(sql::RecordBatchStream& stream, const std::function<sql::Result<void>(const arrow::RecordBatch&)>& f);

// The rows, best score first in the IEEE total order of floats (a positive NaN first), cut
// to `limit`, as one scored-row batch.
sql::Result<arrow::RecordBatch> ranked_batch(std::vector<ScoredRow> rows, std::optional<size_t> limit);

// A stream of the scored-row schema that runs `f` on its first poll, yields its one item and
// then ends.
sql::SendableRecordBatchStream one_batch_stream(std::function<sql::Result<arrow::RecordBatch>()> f);

// The rows an index search over `indices` may return: `source`'s plan run for `partition`
// as the filter's loader (its `_rowid`s, or a scalar-index answer), and the rows deleted from
// the fragments the indices cover. A plan that cannot be executed gives its own error, as it is.
sql::Result<std::shared_ptr<DatasetPreFilter>> build_prefilter(const sql::TaskContextRef& ctx, size_t partition,
                                                          const PrefilterSource& source,
                                                          std::shared_ptr<const Dataset> dataset,
                                                          const std::vector<table_format::IndexMetadata>& indices);

// The full-text index of `column`: its entry and the index opened by its identifier through
// the index cache, whatever its kind, its loads counted on `metrics`. Execution error "No
// Inverted index found for column {}" when the column has none; a failed lookup or opening
// is its own error's text.
struct OpenedColumnIndex {
  table_format::IndexMetadata entry;
  std::shared_ptr<const index::Index> index;
};
sql::Result<OpenedColumnIndex> open_column_index(const Dataset& dataset, const std::string& column,
                                                index::MetricsCollector& metrics);
// The opened index as a full-text index; execution error "Index for column {} is not an
// inverted index" when it is of another kind.
sql::Result<std::shared_ptr<const index::InvertedIndex>> as_inverted_index(const OpenedColumnIndex& opened,
                                                                           const std::string& column);
// Both steps at once.
struct OpenedInvertedIndex {
  table_format::IndexMetadata entry;
  std::shared_ptr<const index::InvertedIndex> index;
};
sql::Result<OpenedInvertedIndex> open_inverted_index(const Dataset& dataset, const std::string& column,
                                                     index::MetricsCollector& metrics);

// The one-batch stream of a node searching `column`'s index: on its first poll the index is
// found and opened (loads counted on `metrics`), the prefilter of `source` built, the
// index's kind checked and `search` run over them; its result or error is the one item. No
// column is execution error `missing_column` then. Every row of the result is checked on its
// own text to hold what `terms` gives for the index (see `check_index_terms`); with no
// `terms` the rows are returned unchecked, for a node above that checks them.
using IndexSearch = std::function<Result<arrow::RecordBatch>(const index::InvertedIndex&, index::PreFilterRef,
                                                             std::shared_ptr<index::MetricsCollector>)>;
using SearchedTerms = std::function<Result<index::HeldTerms>(const index::InvertedIndex&)>;
sql::SendableRecordBatchStream index_search_stream(std::shared_ptr<const Dataset> dataset,
                                                   std::optional<std::string> column, std::string missing_column,
                                                   PrefilterSource source, sql::TaskContextRef ctx, size_t partition,
                                                   std::shared_ptr<index::MetricsCollector> metrics, IndexSearch search,
                                                   SearchedTerms terms);

// The debug text of a node searching an index: `name` with the fields dataset, query, params,
// then `input` (the node's prefilter source or child) as `input_text`, properties, metrics.
std::string index_node_debug(std::string_view name, const Dataset& dataset, std::string_view query,
                             const index::FtsSearchParams& params, std::string_view input, std::string_view input_text,
                             const sql::PlanProperties& properties);

// What the match and phrase nodes share: the children their prefilter source gives, and the
// rebuild of that source with new children. No child: `None` when `none_allowed`, else
// internal "Unexpected prefilter source"; one: the same kind over it (internal "Unexpected
// prefilter source" for `None`); more: internal "Unexpected number of children".
std::vector<sql::ExecutionPlanRef> prefilter_children(const PrefilterSource& source);
sql::Result<PrefilterSource> rebuilt_prefilter_source(const PrefilterSource& source,
                                                      std::vector<sql::ExecutionPlanRef> children, bool none_allowed);

}  // namespace vimra
