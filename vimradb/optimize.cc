/*
 * Runs maintenance on a dataset: compaction, pruning of old versions or index optimization.
 * optimize_dataset performs one such action on the dataset it is given, while optimize_in_steps
 * splits a request for all of them and hands each step to a callback, which decides what dataset
 * it runs on. A request for all must go through the latter, since the former rejects it.
 */
#include "vimradb/optimize.h"

#include "vimra/commit/commit.h"
#include "vimra/index_ops/index_optimize.h"

namespace vimradb {

Result<OptimizeStats> optimize_dataset(vimra::Dataset& dataset, const OptimizeAction& action, rt::Clock& clock) {
  OptimizeStats stats;
  if (const auto* compact = std::get_if<OptimizeCompact>(&action.value)) {
    VIMRA_ASSIGN_OR_RETURN(stats.compaction, vimra::compact_files(dataset, compact->options, compact->remap_options.get()));
  } else if (const auto* prune = std::get_if<OptimizePrune>(&action.value)) {
    // An age given by the caller wins, even zero; the default applies only when it is absent.
    const auto age = prune->older_than.value_or(std::chrono::nanoseconds(kDefaultPruneAge));
    VIMRA_ASSIGN_OR_RETURN(auto cleanup, vimra::cleanup_older_than(dataset, age, prune->delete_unverified,
                                                                          prune->error_if_tagged_old_versions, clock));
    VIMRA_ASSIGN_OR_RETURN(stats.prune, cleanup.run());
  } else if (const auto* index = std::get_if<OptimizeIndex>(&action.value)) {
    vimra::OptimizeOptions options;
    options.index_names = index->options.index_names;
    options.num_indices_to_merge = index->options.num_indices_to_merge;
    options.retrain = index->options.retrain;
    VIMRA_TRY(vimra::optimize_indices(dataset, options));
  } else {
    return std::unexpected(VimraDBError::invalid_input("optimize All runs as three separate steps"));
  }
  return stats;
}

Result<OptimizeStats> optimize_in_steps(const OptimizeAction& action,
                                        const std::function<Result<OptimizeStats>(const OptimizeAction&)>& single) {
  if (!std::holds_alternative<OptimizeAll>(action.value)) return single(action);
  OptimizeStats out;
  // A failing step returns its error at once: later steps do not run and the statistics gathered
  // so far are dropped, but nothing here undoes the finished steps.
  VIMRA_ASSIGN_OR_RETURN(OptimizeStats compacted, single(OptimizeAction{OptimizeCompact{}}));
  out.compaction = compacted.compaction;
  VIMRA_ASSIGN_OR_RETURN(OptimizeStats pruned, single(OptimizeAction{OptimizePrune{}}));
  out.prune = pruned.prune;
  VIMRA_TRY(single(OptimizeAction{OptimizeIndex{}}));
  return out;
}

}  // namespace vimradb
