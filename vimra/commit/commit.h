#pragma once
// The commit loop: a prepared transaction becomes the next version of an existing dataset.
// Each attempt loads what others committed since, judges and rebases this transaction
// over it, writes the transaction file, builds and finishes the next manifest and
// publishes it; a lost publication waits a random, growing time and tries again. A
// commit blocks like the store calls under it; callers run it on an rt task.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/rt/clock.h"
#include "vimra-core/backoff.h"
#include "vimra-core/error.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra/transaction/commit_config.h"
#include "vimra-core/cache.h"
#include "vimra-table/commit_handler.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra-table/manifest_file.h"

namespace vimra {

class Dataset;

// The named points of a commit at which a test's fault hook may act (for example stop the
// process), in the order a commit passes them.
// After an attempt has loaded versions others committed, before it looks for more.
inline constexpr std::string_view kAfterLoadingNewer = "after_loading_newer_versions";
inline constexpr std::string_view kAfterTransactionFile = "after_transaction_file";
inline constexpr std::string_view kBeforePublish = "before_publish";
inline constexpr std::string_view kAfterPublish = "after_publish";

// What the commits of this process did so far, for benches and traces: commits made,
// attempts (each ends in a publication or a lost one), the time asleep between attempts, the slot lengths set
// after first attempts that lost (how many, and their sum), and over all attempts the time
// from the last look at the newest version to the publication's outcome (the race) and the
// publication's own part of it (per pass, given-up ones included); and the publications
// given up before the rename because a newer version had come first.
struct CommitLoopTotals {
  uint64_t commits = 0;
  uint64_t attempts = 0;
  uint64_t slept_ms = 0;
  uint64_t slot_units = 0;
  uint64_t slot_unit_ms = 0;
  uint64_t race_us = 0;
  uint64_t publish_us = 0;
  uint64_t superseded = 0;
};
CommitLoopTotals commit_loop_totals();

// What a commit takes from its surroundings; tests replace them.
struct CommitEnv {
  rt::Clock* clock = &rt::Clock::system();
  // The back-off of the waits after a lost publication; a fresh, OS-seeded one by default.
  std::function<SlotBackoff()> backoff = [] { return SlotBackoff(); };
  // Called at each named point; empty outside tests.
  std::function<void(std::string_view point)> fault_hook;
  // Removes versions older than the cutoff; absent: the dataset's own cleanup.
  std::function<Status(const Dataset&, rt::WallTime cutoff)> cleanup;
};

struct CommittedVersion {
  table_format::Manifest manifest;
  table_format::ManifestLocation location;
  // The automatic cleanup after the commit: whether one ran, or why it failed. A failure
  // never fails the commit; it is kept here and nothing else is done with it.
  Result<bool> auto_cleanup = false;
};

// The steps every commit runs between its transaction file and its publication: the next
// manifest at `version`, built from the transaction (a Restore reads the restored version
// back instead), with its fragment statistics (all of them afresh with
// `recompute_statistics`), field ids, storage version and index coverage put right.
Result<NextManifest> prepare_next_manifest(const Dataset& dataset, const io::ObjectStore& store,
                                           const table_format::CommitHandler& handler, const Transaction& transaction,
                                           const std::string& transaction_file, const ManifestBuildOptions& options,
                                           std::optional<uint64_t> blob_version, uint64_t version,
                                           bool recompute_statistics);

// Finishes and publishes the next manifest (`finalize_and_commit_manifest`); the handler
// gets an index list only when there is one. The writer is the handler's manifest writer;
// `before_publish` runs before the version can appear, `after_publish` once it has, before
// its name is made durable (CommitHandler::commit_staged).
table_format::CommitResult<table_format::ManifestLocation> publish_next_manifest(
    const io::ObjectStore& store, const table_format::CommitHandler& handler, const objstore::Path& base,
    NextManifest& next, const ManifestBuildOptions& options, table_format::ManifestNamingScheme scheme,
    const table_format::ManifestWriter& writer = table_format::write_manifest,
    const std::function<Status()>* before_publish = nullptr, const std::function<void()>* after_publish = nullptr);

// The committed version's transaction and manifest in the dataset's metadata cache, so that
// the next reader of that version need not load them back.
void cache_committed_version(const VimraCache& metadata_cache, const Transaction& transaction,
                             const table_format::Manifest& manifest, const table_format::ManifestLocation& location);

Result<CommittedVersion> commit_transaction(const Dataset& dataset, const io::ObjectStore& store,
                                            const table_format::CommitHandler& handler, const Transaction& transaction,
                                            const ManifestBuildOptions& options, const CommitConfig& config,
                                            table_format::ManifestNamingScheme scheme,
                                            std::optional<RowIdTreeMap> affected_rows, const CommitEnv& env = {});

// The manifest and index list of `version`, to publish again as a Restore: the new commit
// time and transaction file, everything else as that version had it.
Result<NextManifest> load_restored_manifest(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                            const objstore::Path& base, uint64_t version,
                                            const ManifestBuildOptions& options, const std::string& transaction_file);

// Per index name, the fragment ids claimed by more than one record of that name, each
// repeat listed; none when no name has any.
using IndexOverlaps = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
std::optional<IndexOverlaps> find_overlapping_index_fragments(const std::vector<IndexMetadata>& indices);

// Index records whose coverage cannot be trusted (overlapping segments, no bitmap, or
// written by a version before 0.8.15) get it recomputed from the index, opened by its
// column; a record without a field to open it by is `Index`.
Status repair_index_fragment_bitmaps(const Dataset& dataset, std::vector<IndexMetadata>& indices);

// Every fragment with its physical rows, deleted-row count and data file sizes, missing
// ones read from storage (all row counts afresh with `recompute`); fragments without a
// live row are left out. Up to the store's I/O parallelism of fragments in flight,
// delivered in input order, so the error is the first failing fragment's.
Result<std::vector<Fragment>> migrate_fragment_statistics(const Dataset& dataset, const std::vector<Fragment>& fragments,
                                                          bool recompute);

// Migrates the manifest's fragments when one lacks a statistic or a live row, or when
// `recompute` is set; on an error the manifest keeps its list.
Status ensure_fragment_statistics(const Dataset& dataset, table_format::Manifest& manifest, bool recompute);

// After a commit: when the manifest's "vimra.auto_cleanup.interval" divides its version,
// remove the versions older than "vimra.auto_cleanup.older_than"; when it does not, nothing.
// Malformed settings are `Cleanup` errors on every commit, due or not. Whether a cleanup ran
// comes back as a bool.
Result<bool> auto_cleanup_hook(const Dataset& dataset, const table_format::Manifest& manifest, const CommitEnv& env);

// Whether the manifest's configuration holds both auto-cleanup settings (read or not).
bool auto_cleanup_configured(const table_format::Manifest& manifest);

}  // namespace vimra
