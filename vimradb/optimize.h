#pragma once
// Table maintenance: compacting small fragments (and fragments with many deleted rows),
// removing old versions, and bringing indices up to date, one at a time or all three in
// that order with fixed defaults.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <memory>

#include "vimra/dataset/cleanup.h"
#include "vimra/index_ops/index_remap.h"
#include "vimra/optimize/compaction.h"
#include "vimra/dataset/dataset.h"
#include "vimradb/error.h"

namespace vimradb {

struct OptimizeCompact {
  // The database layer's defaults: 1,048,576 rows per fragment, 1,024 per group,
  // deletions materialized above a 10% share.
  vimra::CompactionOptions options;
  // Who remaps the indices over the rewritten rows; the dataset's own remapper when absent.
  std::shared_ptr<const vimra::IndexRemapperOptions> remap_options;
};
struct OptimizePrune {
  // Unset: versions older than 7 days.
  std::optional<std::chrono::nanoseconds> older_than;
  std::optional<bool> delete_unverified;
  std::optional<bool> error_if_tagged_old_versions;
};
struct OptimizeIndexOptions {
  std::optional<std::vector<std::string>> index_names;
  uint32_t num_indices_to_merge = 1;
  bool retrain = false;
};
struct OptimizeIndex {
  OptimizeIndexOptions options;
};
struct OptimizeAll {};

struct OptimizeAction {
  std::variant<OptimizeAll, OptimizeCompact, OptimizePrune, OptimizeIndex> value = OptimizeAll{};
};

struct OptimizeStats {
  std::optional<vimra::CompactionMetrics> compaction;
  std::optional<vimra::CleanupStats> prune;
};

inline constexpr std::chrono::seconds kDefaultPruneAge{7 * 24 * 3600};

// One action other than All on a dataset held for change; the handle ends at whatever
// version the job committed.
Result<OptimizeStats> optimize_dataset(vimra::Dataset& dataset, const OptimizeAction& action,
                                       rt::Clock& clock = rt::Clock::system());

// `single` runs one action with its own dataset access; All runs Compact, Prune and Index
// with their defaults through it, stopping at the first failure.
Result<OptimizeStats> optimize_in_steps(const OptimizeAction& action,
                                        const std::function<Result<OptimizeStats>(const OptimizeAction&)>& single);

}  // namespace vimradb
