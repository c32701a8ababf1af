/*
 * Lowers the scores of one child's rows by a share of their scores in another child. execute
 * starts both children, then the function given to one_batch_stream collects them, puts the
 * positive rows in a map from row id to score, subtracts from the entries that negative rows
 * match, and passes the map to ranked_batch. The negative pass never inserts or erases, so the
 * positive child alone decides which rows come back.
 */
#include "vimra/exec/fts_boost.h"

#include <fmt/format.h>

#include <unordered_map>

#include "vimra-core/debug_format.h"
#include "vimra/exec/fts_frame.h"

namespace vimra {

BoostQueryExec::BoostQueryExec(index::BoostQuery query, index::FtsSearchParams params, sql::ExecutionPlanRef positive,
                               sql::ExecutionPlanRef negative)
    : BoostQueryExec(std::make_shared<const index::BoostQuery>(std::move(query)), std::move(params), std::move(positive),
                     std::move(negative)) {}

BoostQueryExec::BoostQueryExec(std::shared_ptr<const index::BoostQuery> query, index::FtsSearchParams params,
                               sql::ExecutionPlanRef positive, sql::ExecutionPlanRef negative)
    : query_(std::move(query)),
      params_(std::move(params)),
      positive_(std::move(positive)),
      negative_(std::move(negative)),
      properties_(fts_plan_properties(sql::EmissionType::Final)) {}

sql::Result<sql::ExecutionPlanRef> BoostQueryExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  // Checked before the list is indexed below. Position 0 is the positive child and 1 the negative,
  // as children() gives them; swapping them would turn the query round.
  if (children.size() != 2) return std::unexpected(sql::SqlError::internal("Unexpected number of children"));
  // The query is shared with the new node, while its metrics start afresh.
  return std::make_shared<const BoostQueryExec>(query_, params_, std::move(children[0]), std::move(children[1]));
}

std::vector<sql::Distribution> BoostQueryExec::required_input_distribution() const { return single_partition_inputs(2); }

sql::Result<sql::Statistics> BoostQueryExec::statistics() const { return fts_statistics(); }

sql::Result<sql::Statistics> BoostQueryExec::partition_statistics(std::optional<size_t> partition) const {
  return fts_partition_statistics(partition);
}

std::string BoostQueryExec::display(sql::DisplayFormatType t) const {
  // {} prints a float's shortest form that reads back the same: 0.5 as 0.5.
  if (t == sql::DisplayFormatType::TreeRender) return fmt::format("BoostQuery\nnegative_boost={}", query_->negative_boost);
  return fmt::format("BoostQuery: negative_boost={}", query_->negative_boost);
}

std::string BoostQueryExec::debug_string() const {
  return debug::Struct("BoostQueryExec")
      .field_text("query", query_->debug_string())
      .field_text("params", params_.debug_string())
      .field_text("positive", positive_->debug_string())
      .field_text("negative", negative_->debug_string())
      .field_text("properties", properties_.partitioning.to_string())
      .field_text("metrics", "..")
      .finish();
}

sql::Result<sql::SendableRecordBatchStream> BoostQueryExec::execute(size_t partition,
                                                                    const sql::TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<sql::RecordBatchStream> positive, positive_->execute(partition, ctx));
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<sql::RecordBatchStream> negative, negative_->execute(partition, ctx));
  // Both values are copied so that the function below needs neither this node nor its query when
  // it runs.
  const std::optional<size_t> limit = params_.limit;
  const float negative_boost = query_->negative_boost;
  return one_batch_stream([positive, negative, limit, negative_boost]() -> sql::Result<arrow::RecordBatch> {
    // Each child's batches are all held in memory until the batch is made, and the negative child
    // is read to its end even when the positive one yields no rows. An error in either ends the
    // query without a batch.
    VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> positives, sql::collect(*positive));
    VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> negatives, sql::collect(*negative));
    std::unordered_map<uint64_t, float> scores;
    for (const auto& batch : positives) {
      // Assigned, not added: if the positive child yields an id twice, the later score stands.
      VIMRA_TRY(for_each_scored_row(batch, true, [&](uint64_t id, float s) { scores[id] = s; }));
    }
    // With no positive rows there is nothing to lower, so the negative batches need not be
    // decoded.
    if (!scores.empty()) {
      for (const auto& batch : negatives) {
        VIMRA_TRY(for_each_scored_row(batch, true, [&](uint64_t id, float s) {
          // With negative_boost 0.5, a row scored 3.0 by the positive child and 2.0 by the
          // negative one ends at 3.0 - 1.0 = 2.0. A second negative row of the same id lowers it
          // again. The score may fall below zero, and the row is still kept.
          if (auto it = scores.find(id); it != scores.end()) {
            const float lowered = negative_boost * s;
            it->second = it->second - lowered;
          }
        }));
      }
    }
    std::vector<ScoredRow> rows;
    rows.reserve(scores.size());
    // Ranking comes after all the lowering, since a row's place depends on its final score.
    for (const auto& [id, s] : scores) rows.push_back({id, s});
    return ranked_batch(std::move(rows), limit);
  });
}

}  // namespace vimra
