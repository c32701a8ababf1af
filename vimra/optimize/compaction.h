#pragma once
// Compaction: rewriting runs of small fragments (or fragments with many deleted rows) into
// fewer, fuller ones, committed as one Rewrite. Calls block like the reads and writes
// under them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra/index_ops/index_remap.h"

namespace vimra {

struct CompactionOptions {
  uint64_t target_rows_per_fragment = 1024 * 1024;
  uint64_t max_rows_per_group = 1024;
  std::optional<uint64_t> max_bytes_per_file;
  bool compact_deletions = true;
  float deletion_share_threshold = 0.1f;
  std::optional<uint64_t> num_threads;
  std::optional<uint64_t> batch_size;
  bool postpone_index_remap = false;
};

enum class CandidateReason : uint8_t { TooFewRows = 0, TooManyDeletions = 1 };

// A run of adjacent candidate fragments covered by the same indices (their positions among
// the indices are the group keys), at positions [first, second) of the dataset's fragments.
struct CompactionBin {
  std::vector<table_format::Fragment> fragments;
  std::vector<CandidateReason> reasons;
  std::vector<uint64_t> row_counts;
  std::vector<uint64_t> group_keys;
  std::pair<size_t, size_t> positions{0, 0};

  // Consecutive bins of at least `min_rows` rows each, their position ranges adjacent; a
  // rest below `min_rows` stays with the bin before it; an empty bin comes back alone.
  // `min_rows` must be above 0.
  std::vector<CompactionBin> split_by_rows(uint64_t min_rows) &&;
};

struct CompactionTask {
  std::vector<table_format::Fragment> fragments;
};

struct CompactionPlan {
  std::vector<CompactionTask> tasks;
};

struct CompactionMetrics {
  uint64_t fragments_removed = 0;
  uint64_t fragments_added = 0;
  uint64_t files_removed = 0;
  uint64_t files_added = 0;
  bool operator==(const CompactionMetrics&) const = default;
};

// What one rewrite made, for the commit: the task's records, the fragments written, its
// counters and the version it read. Without stable row ids the old row addresses that were
// read are kept: as the map from every old address to its new one (none for a row not read),
// or, with `postpone_index_remap`, as a serialized 64-bit roaring bitmap for the
// fragment-reuse index. With stable row ids the new fragments carry the rows' ids, the map
// is empty and the bitmap is the empty one.
struct RewriteResult {
  std::vector<table_format::Fragment> new_fragments;
  std::vector<table_format::Fragment> old_fragments;
  CompactionMetrics metrics;
  uint64_t read_version = 0;
  std::optional<index::RowIdMap> row_id_map;
  std::optional<std::vector<uint8_t>> changed_row_addrs;
};

// Gives the fragments the next `fragments.size()` fragment ids, reserved by one
// ReserveFragments commit through the commit loop (the handle given does not move), so
// new fragments carry their ids before the commit that adds them. The reservation is
// committed also for no fragment.
Status claim_fragment_ids(const Dataset& dataset, std::span<table_format::Fragment* const> fragments);

// Which fragments are rewritten together; reads only. A target of 0 is InvalidInput.
Result<CompactionPlan> plan_compaction(const Dataset& dataset, const CompactionOptions& options);

// The live rows of one task as new fragments, not committed. Without stable row ids the new
// fragments' ids are reserved at once, a version of its own.
Result<RewriteResult> rewrite_fragments(std::shared_ptr<const Dataset> dataset, const CompactionTask& task,
                                        const CompactionOptions& options);

// Commits every rewrite as one Rewrite version and moves the handle to it; zero counters and
// no commit for no results. Without stable row ids and without `postpone_index_remap` the
// indices over rewritten fragments are remapped first (by the remapper of `remap_options`,
// the dataset's own by default) and the Rewrite names their new uuids; with
// `postpone_index_remap` the address changes go into a new fragment-reuse index record; with
// stable row ids and without it the new fragments' ids are reserved first, a version of its
// own.
Result<CompactionMetrics> commit_compaction(Dataset& dataset, std::vector<RewriteResult> results,
                                            const IndexRemapperOptions* remap_options,
                                            const CompactionOptions& options);

// Plans, rewrites and commits, moving the handle to the Rewrite version. An empty plan
// commits nothing. `target_rows_per_fragment` 0 or `num_threads` 0: InvalidInput.
Result<CompactionMetrics> compact_files(Dataset& dataset, CompactionOptions options,
                                        const IndexRemapperOptions* remap_options = nullptr);

}  // namespace vimra
