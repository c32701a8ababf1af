#pragma once
// The next version of a dataset: the manifest and index list that a transaction makes of
// the current ones. Pure and synchronous; nothing here reads or writes storage, and on an
// error the attempt is discarded whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/clock.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/schema.h"
#include "vimra-table/manifest.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

using table_format::DataStorageFormat;
using table_format::Manifest;
using encoding::VimraFileVersion;

inline constexpr std::string_view kMemWalIndexName = "__vimra_mem_wal";

// The write settings a commit hands to the manifest builder.
struct ManifestBuildOptions {
  std::optional<DataStorageFormat> requested_storage_format;
  std::optional<bool> legacy_format;
  std::optional<rt::WallTime> commit_time;
  bool set_feature_flags = true;
  bool stable_row_ids = false;
  // The clock read when no commit time is given.
  rt::Clock* clock = &rt::Clock::system();
};

struct NextManifest {
  Manifest manifest;
  std::vector<IndexMetadata> indices;
};

// The next manifest and index list. `current` is absent when the commit creates the
// dataset. A Restore is committed by its own path and never reaches here: `Internal`.
Result<NextManifest> manifest_from_transaction(const Transaction& transaction, const Manifest* current,
                                               std::vector<IndexMetadata> current_indices,
                                               const std::string& transaction_file,
                                               const ManifestBuildOptions& options,
                                               std::optional<uint64_t> new_blob_version = std::nullopt);

// The commit time to record: the options' `commit_time`, else now, in nanoseconds since 1970.
Result<unsigned __int128> commit_time_nanos(const ManifestBuildOptions& options);
// The fields every published manifest recomputes: the feature flags (when asked), the
// commit time, and `max_fragment_id` raised to the largest fragment id. `InvalidInput` for
// fragments of which only some carry row ids (or none while stable row ids are asked
// for), a commit time given before 1970 or a fragment id past 32 bits; `Internal` for a
// clock that reads before 1970.
Status finish_manifest_fields(Manifest& manifest, const ManifestBuildOptions& options);

// Gives each fragment without stored row ids the next `physical_rows` ids as one range,
// advancing the counter; fragments that have them are left alone.
Status assign_stable_row_ids(uint64_t& next_row_id, std::vector<Fragment>& fragments);

// Drops entries over fields the schema no longer has, and per name the entries made
// redundant by another (see the .cc); the system indices always stay.
void prune_index_list(std::vector<IndexMetadata>& indices, const Schema& schema);

// The rewrite steps of a compaction, in the order a Rewrite applies them.
Status apply_rewrite_groups(std::vector<Fragment>& final_fragments, const std::vector<RewriteGroup>& groups,
                            uint64_t& next_fragment_id, uint64_t current_version);
Result<RoaringBitmap> rewrite_fragment_bitmap(const RoaringBitmap& bitmap, const std::vector<RewriteGroup>& groups);
Status remap_rewritten_indices(std::vector<IndexMetadata>& indices, const std::vector<RewrittenIndex>& rewritten,
                               const std::vector<RewriteGroup>& groups);
void remove_indices_named(std::vector<IndexMetadata>& indices, std::string_view name);

// Whether the entry's details name a vector index.
bool is_vector_index(const IndexMetadata& index);

}  // namespace vimra
