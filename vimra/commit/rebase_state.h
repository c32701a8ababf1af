#pragma once
// What one commit attempt knows about its own transaction while it is judged against the
// transactions committed since it was prepared: which fragments it changes, how it read
// them, the rows it changed, and the fragment-reuse entries it must merge again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-table/manifest.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// A fragment as the transaction read it; `rewrite` is set when a concurrent delete or
// update changed its deletions, so the rebase must merge them.
struct InitialFragment {
  Fragment fragment;
  bool rewrite = false;
};

using FragmentIdSet = std::unordered_set<uint64_t>;
using InitialFragments = std::unordered_map<uint64_t, InitialFragment>;

struct RebaseState {
  Transaction transaction;
  FragmentIdSet modified_fragment_ids;
  InitialFragments initial_fragments;
  std::optional<RowIdTreeMap> affected_rows;
  // Fragment-reuse entries of concurrent commits, to merge into this transaction's own.
  std::vector<IndexMetadata> other_frag_reuse_indices;
};

// The fragments the operation changes: updated and deleted ones of a Delete or Update,
// the old fragments of a Rewrite, the replaced ones of a DataReplacement, a Merge's.
FragmentIdSet modified_fragment_ids(const Operation& operation);

// The listed fragments of the manifest, copied, flags cleared; ids it lacks get no entry.
InitialFragments load_initial_fragments(const table_format::Manifest& read_version_manifest, const FragmentIdSet& ids);

// The manifest of the transaction's read version, asked for only when initial fragments
// are needed (the caller's handle at that version answers without a read).
using ReadVersionManifest = std::function<Result<std::shared_ptr<const table_format::Manifest>>()>;

Result<RebaseState> build_rebase_state(Transaction transaction, std::optional<RowIdTreeMap> affected_rows,
                                       const ReadVersionManifest& read_version_manifest);

}  // namespace vimra
