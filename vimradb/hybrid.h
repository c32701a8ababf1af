#pragma once
// Hybrid search: a nearest-neighbour list and a full-text list over one table, brought to a
// common scale and fused into one ranked batch by a reranker.

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "vimradb/database.h"

namespace vimradb {

// Column a reranker appends last: Float32, not nullable, higher is better.
inline constexpr const char* kRelevanceScoreColumn = "_relevance_score";

// Fuses the two result lists of a hybrid search. Shared between queries and calls.
class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string debug_string() const = 0;
  // One batch holding `_relevance_score`, best first. Both inputs carry `_rowid`.
  virtual Result<arrow::RecordBatch> rerank_hybrid(const std::string& query, arrow::RecordBatch vector_results,
                                                   arrow::RecordBatch fts_results) const = 0;
  // The vector rows then the full-text rows (under the full-text schema), each `_rowid`
  // kept once at its first occurrence.
  virtual Result<arrow::RecordBatch> merge_results(arrow::RecordBatch vector_results,
                                                   arrow::RecordBatch fts_results) const;
};

// Reciprocal-rank fusion over `_rowid`: a row at position i of a list scores 1 / (i + k),
// summed over both lists.
class RRFReranker final : public Reranker {
 public:
  explicit RRFReranker(float k = 60.0f) : k_(k) {}
  float k() const { return k_; }
  // "RRFReranker { k: 60.0 }"
  std::string debug_string() const override;
  Result<arrow::RecordBatch> rerank_hybrid(const std::string& query, arrow::RecordBatch vector_results,
                                           arrow::RecordBatch fts_results) const override;

 private:
  float k_;
};

// The fields with the first `_distance` renamed `_score`; no schema metadata.
arrow::SchemaRef rename_distance_to_score(const arrow::Fields& fields);
// `column` replaced by the ranks of its values (equal values share the highest rank of their
// group, nulls rank below every value); no nulls in the result.
Result<arrow::RecordBatch> rank_scores(arrow::RecordBatch batch, const std::string& column);
// `column` rescaled so its smallest value is 0: (x - min) / (max - min), or / max when the
// spread is below 1e-4; left as it is when that divisor is 0.
Result<arrow::RecordBatch> normalize_scores(arrow::RecordBatch batch, const std::string& column);

// The fusion of collected sub-results: schemas chosen, batches joined, scores normalised,
// reranked by the request's reranker (RRF with k = 60 when none), cut to the limit (10 when
// none), `_rowid` dropped unless the request asked for it.
Result<arrow::RecordBatch> fuse_hybrid_results(const TableQueryRequest& request,
                                               std::vector<arrow::RecordBatch> vector_batches,
                                               std::vector<arrow::RecordBatch> fts_batches);

}  // namespace vimradb
