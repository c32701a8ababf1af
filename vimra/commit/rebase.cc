/*
 * Carries a transaction over to the latest version once its conflicts have been judged. Delete and
 * Update load the deletions now on record for their marked fragments, refuse any overlap with
 * their own affected rows, and write the union as new deletion files. CreateIndex and Rewrite have
 * their fragment-reuse entry merged instead, and other operations come back unchanged. The overlap
 * test runs before any file is written, and the operation is edited only after every write has
 * succeeded.
 */
#include "vimra/commit/rebase.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "platform/rt/pool.h"
#include "vimra-core/tasks.h"
#include "vimra-table/deletion_file.h"
#include "vimra/commit/frag_reuse_commit.h"

namespace vimra {

namespace {

// The target refers to the store of `latest` without owning it, so it must not outlive that
// dataset.
FragReuseTarget target_of(const Dataset& latest) {
  return FragReuseTarget{*latest.object_store, latest.base, latest.version()};
}

}  // namespace

Result<Transaction> finish_rebase(RebaseState state, const Dataset& latest) {
  Operation& operation = state.transaction.operation;
  if (operation.is<op::Delete>() || operation.is<op::Update>()) return rebase_transaction(std::move(state), latest);
  if (operation.is<op::CreateIndex>()) {
    VIMRA_TRY(rebase_frag_reuse_create_index(state.transaction, state.other_frag_reuse_indices, target_of(latest)));
  } else if (operation.is<op::Rewrite>()) {
    VIMRA_TRY(rebase_frag_reuse_rewrite(state.transaction, state.other_frag_reuse_indices, target_of(latest)));
  }
  // A member of a parameter is not moved implicitly on return; without `std::move` this would copy
  // the transaction.
  return std::move(state.transaction);
}

Result<Transaction> rebase_transaction(RebaseState state, const Dataset& latest) {
  Transaction& txn = state.transaction;
  const uint64_t latest_version = latest.version();
  std::vector<uint64_t> marked;
  for (const auto& [id, initial] : state.initial_fragments)
    if (initial.rewrite) marked.push_back(id);
  // With no fragment marked there are no deletions to merge, so moving the read version is enough
  // and the affected rows are not required.
  if (marked.empty()) {
    txn.read_version = latest_version;
    return std::move(txn);
  }
  if (!state.affected_rows) {
    return std::unexpected(VimraError::internal(
        "We have a transaction that needs to be rebased, but we don't have any affected rows."));
  }

  // The deletions now on record for the marked fragments still in the latest version.
  struct Load {
    uint64_t fragment_id;
    table_format::DeletionFile file;
  };
  std::vector<Load> loads;
  for (const Fragment& f : *latest.manifest->fragments) {
    if (std::find(marked.begin(), marked.end(), f.id) == marked.end()) continue;
    // A fragment is marked only after another commit gave it a new deletion file; a stored
    // transaction that says otherwise is wrong, and must not stop the process.
    if (!f.deletion_file) {
      return std::unexpected(VimraError::internal(
          fmt::format("Fragment {} was changed by a concurrent deletion but has no deletion file", f.id)));
    }
    loads.push_back(Load{f.id, *f.deletion_file});
  }
  // If the parallelism cannot be read, loads run one at a time. The limit must be at least 1, or
  // the window would stay empty and `front()` below would be undefined.
  const size_t limit = std::max<uint64_t>(1, io::get_io_parallelism(*latest.object_store).value_or(1));
  RowIdTreeMap on_record;
  {
    using Loaded = Result<std::shared_ptr<const DeletionVector>>;
    std::deque<rt::Future<Loaded>> window;
    size_t next = 0, taken = 0;
    auto start = [&](const Load& l) {
      return rt::spawn([store = latest.object_store, base = latest.base, cache = latest.metadata_cache, l]() -> Loaded {
        return table_format::load_deletion_vector(cache, *store, base, l.fragment_id, l.file);
      });
    };
    // Futures are joined in the order they were started, so `taken` always names the load at the
    // front. With five loads and a limit of 2, loads 0 and 1 start first, and load 2 starts once 0
    // has been joined.
    while (taken < loads.size()) {
      while (next < loads.size() && window.size() < limit) window.push_back(start(loads[next++]));
      auto joined = join(std::move(window.front()));
      window.pop_front();
      const Load& l = loads[taken++];
      // Loads still in flight own what they touch; their results are dropped.
      VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const DeletionVector> vector, std::move(joined));
      RoaringBitmap offsets;
      for (uint32_t o : vector->to_sorted_vector()) offsets.add(o);
      // The map is keyed by 32-bit fragment id, with row offsets inside the fragment as the
      // bitmap; the lookup in `merged` below narrows the id the same way.
      on_record.insert_bitmap(static_cast<uint32_t>(l.fragment_id), std::move(offsets));
    }
  }

  // Works on a copy because `on_record` is needed whole for the union. With offsets 3, 7 on record
  // and 7, 9 affected in the same fragment, 7 remains and the transaction must be retried.
  RowIdTreeMap overlap = on_record;
  overlap.intersect_in_place(*state.affected_rows);
  if (overlap.len() != 0) {
    // A whole fragment selected among the affected rows has no listable addresses; it
    // overlaps whatever is on record for that fragment.
    std::vector<uint64_t> sample;
    if (auto it = overlap.addresses()) {
      // At most five addresses go into the message, however large the overlap is.
      while (sample.size() < 5) {
        auto a = it->next();
        if (!a) break;
        sample.push_back(*a);
      }
    }
    return std::unexpected(VimraError::retryable_commit_conflict(
        latest_version, fmt::format("This {} transaction was preempted by concurrent transaction {} (both modified "
                                    "rows at addresses {}). Please retry",
                                    txn.uuid, latest_version, format_row_addresses(sample))));
  }
  // The two sets are disjoint at this point, so no row is counted twice: offsets 3, 7 on record
  // and 9, 12 affected give four deleted rows.
  RowIdTreeMap merged = RowIdTreeMap::union_(on_record, *state.affected_rows);

  std::vector<uint64_t> fully_deleted;
  std::unordered_map<uint64_t, table_format::DeletionFile> new_files;
  for (uint64_t id : marked) {
    auto entry = merged.inner().find(static_cast<uint32_t>(id));
    // A marked fragment gone from the latest version has nothing to merge; a whole-fragment
    // selection of this transaction's own rows cannot be written as row offsets.
    if (entry == merged.inner().end()) continue;
    if (entry->second.is_full()) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("The rows of fragment {} to rebase were given as the whole fragment", id)));
    }
    const RoaringBitmap& bitmap = *entry->second.bitmap();
    auto vector = std::make_shared<const DeletionVector>(bitmap.is_empty() ? DeletionVector()
                                                                           : DeletionVector::from_bitmap(bitmap));
    auto initial = state.initial_fragments.find(id);
    // When the union covers every physical row, the fragment is listed as removed and gets no
    // deletion file: 4 rows with 4 deleted end here. If the physical row count is unknown this
    // cannot be told, and a file is written.
    if (initial != state.initial_fragments.end() && initial->second.fragment.physical_rows &&
        vector->len() == *initial->second.fragment.physical_rows) {
      fully_deleted.push_back(id);
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(auto file, table_format::write_deletion_file(latest.base, id, latest_version, *vector,
                                                                        *latest.object_store));
    if (!file) return std::unexpected(VimraError::internal(fmt::format("No deletion file written for fragment {}", id)));
    // Puts the vector just written into the same metadata cache that the loads above go through.
    table_format::insert_deletion_vector(latest.metadata_cache, id, *file, vector);
    new_files.insert_or_assign(id, *file);
  }

  // Delete and Update keep their lists under different names, so the shared edit takes them as
  // arguments. Updated fragments without a new file keep the deletion file they had.
  auto apply = [&](std::vector<Fragment>& updated, std::vector<uint64_t>& removed) {
    for (Fragment& f : updated) {
      auto it = new_files.find(f.id);
      if (it != new_files.end()) f.deletion_file = it->second;
    }
    removed.insert(removed.end(), fully_deleted.begin(), fully_deleted.end());
  };
  // The operation holds one kind at a time, so at most one of these two calls takes effect.
  if (auto* d = std::get_if<op::Delete>(&txn.operation.kind)) apply(d->updated_fragments, d->deleted_fragment_ids);
  if (auto* u = std::get_if<op::Update>(&txn.operation.kind)) apply(u->updated_fragments, u->removed_fragment_ids);
  // Set once the deletions of that version are merged in, so the transaction now stands as one
  // that read the latest version.
  txn.read_version = latest_version;
  return std::move(txn);
}

}  // namespace vimra
