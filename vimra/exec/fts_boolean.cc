/*
 * Combines the scored rows of two or three child plans in one map from row id to score. execute
 * starts the children, but their rows are read inside the function given to one_batch_stream: must
 * fills the map, should adds to it, must_not erases from it, and ranked_batch makes the output
 * batch of what is left. Each pass works on what the one before it left, so their order decides
 * the result. The other methods describe the node or rebuild it around new children.
 */
#include "vimra/exec/fts_boolean.h"

#include <fmt/format.h>

#include <unordered_map>

#include "vimra-core/debug_format.h"
#include "vimra/exec/fts_frame.h"

namespace vimra {

namespace {

std::string query_list(const std::vector<index::FtsQuery>& queries) {
  return debug::list(queries, [](const index::FtsQuery& q) { return q.debug_string(); });
}

}  // namespace

BooleanQueryExec::BooleanQueryExec(index::BooleanQuery query, index::FtsSearchParams params,
                                   sql::ExecutionPlanRef should, std::optional<sql::ExecutionPlanRef> must,
                                   sql::ExecutionPlanRef must_not)
    : BooleanQueryExec(std::make_shared<const index::BooleanQuery>(std::move(query)), std::move(params),
                       std::move(should), std::move(must), std::move(must_not)) {}

BooleanQueryExec::BooleanQueryExec(std::shared_ptr<const index::BooleanQuery> query, index::FtsSearchParams params,
                                   sql::ExecutionPlanRef should, std::optional<sql::ExecutionPlanRef> must,
                                   sql::ExecutionPlanRef must_not)
    : query_(std::move(query)),
      params_(std::move(params)),
      should_(std::move(should)),
      must_(std::move(must)),
      must_not_(std::move(must_not)),
      properties_(fts_plan_properties(sql::EmissionType::Final)) {}

std::vector<sql::ExecutionPlanRef> BooleanQueryExec::children() const {
  // must goes last so that positions 0 and 1 mean the same with and without it. with_new_children
  // reads the list by these positions, so both have to change together.
  std::vector<sql::ExecutionPlanRef> out{should_, must_not_};
  if (must_) out.push_back(*must_);
  return out;
}

sql::Result<sql::ExecutionPlanRef> BooleanQueryExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  // The number of children alone decides whether the new node has a must child; this node's own
  // must_ is not consulted. The list order differs from the constructor's: with three children,
  // children[2] is passed ahead of children[1]. The new node shares query_ and starts with a
  // metrics set of its own.
  switch (children.size()) {
    case 1:
      return std::make_shared<const BooleanQueryExec>(query_, params_, std::move(children[0]), std::nullopt, must_not_);
    case 2:
      return std::make_shared<const BooleanQueryExec>(query_, params_, std::move(children[0]), std::nullopt,
                                                      std::move(children[1]));
    case 3:
      return std::make_shared<const BooleanQueryExec>(query_, params_, std::move(children[0]), std::move(children[2]),
                                                      std::move(children[1]));
    default:
      return std::unexpected(sql::SqlError::internal("Unexpected number of children"));
  }
}

std::vector<sql::Distribution> BooleanQueryExec::required_input_distribution() const {
  // Counted from children(), so the list has two or three entries to match the children in use.
  return single_partition_inputs(children().size());
}

sql::Result<sql::Statistics> BooleanQueryExec::statistics() const { return fts_statistics(); }

sql::Result<sql::Statistics> BooleanQueryExec::partition_statistics(std::optional<size_t> partition) const {
  return fts_partition_statistics(partition);
}

std::string BooleanQueryExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) {
    std::string out = "BooleanQuery";
    if (!query_->should.empty()) out += "\nshould=" + query_list(query_->should);
    if (!query_->must.empty()) out += "\nmust=" + query_list(query_->must);
    if (!query_->must_not.empty()) out += "\nmust_not=" + query_list(query_->must_not);
    return out;
  }
  return fmt::format("BooleanQuery: should={}, must={}, must_not={}", query_list(query_->should),
                     query_list(query_->must), query_list(query_->must_not));
}

std::string BooleanQueryExec::debug_string() const {
  return debug::Struct("BooleanQueryExec")
      .field_text("query", query_->debug_string())
      .field_text("params", params_.debug_string())
      .field_text("should", should_->debug_string())
      .field_text("must", must_ ? debug::some_text((*must_)->debug_string()) : debug::none())
      .field_text("must_not", must_not_->debug_string())
      .field_text("properties", properties_.partitioning.to_string())
      .field_text("metrics", "..")
      .finish();
}

sql::Result<sql::SendableRecordBatchStream> BooleanQueryExec::execute(size_t partition,
                                                                      const sql::TaskContextRef& ctx) const {
  // Stays null without a must child. The function below tests this pointer and not whether scores
  // is empty, since a must child that finds no rows has to give an empty result.
  std::shared_ptr<sql::RecordBatchStream> must;
  if (must_) {
    VIMRA_ASSIGN_OR_RETURN(auto s, (*must_)->execute(partition, ctx));
    must = std::move(s);
  }
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<sql::RecordBatchStream> should, should_->execute(partition, ctx));
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<sql::RecordBatchStream> must_not, must_not_->execute(partition, ctx));
  // Copied out so that the function below holds no pointer to this node and can run after the node
  // is gone.
  const std::optional<size_t> limit = params_.limit;
  // Example: must gives row 1 a score of 2.0 and row 2 a score of 1.0, should gives row 1 0.5 and
  // row 3 4.0, and must_not gives row 2. The result is row 1 with 2.5. Without the must child it
  // would be row 3 with 4.0, then row 1 with 0.5.
  return one_batch_stream([must, should, must_not, limit]() -> sql::Result<arrow::RecordBatch> {
    std::unordered_map<uint64_t, float> scores;
    if (must) {
      auto read = drain(*must, [&](const arrow::RecordBatch& batch) {
        scores.reserve(scores.size() + static_cast<size_t>(batch.num_rows()));
        // A later row of the same id wins.
        return for_each_scored_row(batch, true, [&](uint64_t id, float s) { scores[id] = s; });
      });
      VIMRA_TRY(std::move(read));
    }
    auto read = drain(*should, [&](const arrow::RecordBatch& batch) {
      return for_each_scored_row(batch, true, [&](uint64_t id, float s) {
        // An id that should yields twice is summed, also without a must child: the first row
        // inserts it and the second finds it here. With a must child, ids it did not yield are
        // dropped.
        if (auto it = scores.find(id); it != scores.end()) {
          it->second = s + it->second;
        } else if (!must) {
          scores.emplace(id, s);
        }
      });
    });
    VIMRA_TRY(std::move(read));
    // Has to come last: an id erased before the should pass could be inserted again by it. Only
    // the id counts here, and erasing one that is absent does nothing.
    read = drain(*must_not, [&](const arrow::RecordBatch& batch) {
      return for_each_scored_row(batch, false, [&](uint64_t id, float) { scores.erase(id); });
    });
    VIMRA_TRY(std::move(read));
    std::vector<ScoredRow> rows;
    rows.reserve(scores.size());
    // The map's order is unspecified, so the ranking rests on ranked_batch alone.
    for (const auto& [id, s] : scores) rows.push_back({id, s});
    return ranked_batch(std::move(rows), limit);
  });
}

}  // namespace vimra
