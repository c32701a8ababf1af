/*
 * Decides whether a transaction can still be committed after one concurrent transaction that
 * landed first. check_transaction_conflict looks up the pair of operation kinds in a table; the
 * letter it finds either settles the matter or names a rule that compares fragments, indices,
 * config keys or MemWALs. The outcome is a pass, a retryable conflict or an incompatible one. A
 * pass is not always free of effects: some rules mark fragments for rewriting or collect
 * fragment-reuse entries in the RebaseState. The table has a direction, so swapping the two
 * transactions can change the verdict.
 */
#include "vimra/commit/conflict_resolver.h"

#include <algorithm>
#include <source_location>

#include <fmt/format.h>

#include "vimra-core/debug_format.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra/transaction/manifest_builder.h"

namespace vimra {

namespace {

using Loc = std::source_location;

// For conflicts that a new attempt on the newer version may get past. The default argument is
// evaluated at the call, so the error records the rule that refused and not this helper.
VimraError retryable(const RebaseState& s, const Transaction& other, uint64_t version, Loc loc = Loc::current()) {
  return VimraError::retryable_commit_conflict(
      version,
      fmt::format("This {} transaction was preempted by concurrent transaction {} at version {}. Please retry.",
                  s.transaction.operation.name(), other.operation.name(), version),
      loc);
}

// The final counterpart of retryable(): a different error kind, and a message that does not invite
// another try.
VimraError incompatible(const RebaseState& s, const Transaction& other, uint64_t version, Loc loc = Loc::current()) {
  return VimraError::commit_conflict(
      version,
      fmt::format("This {} transaction is incompatible with concurrent transaction {} at version {}.",
                  s.transaction.operation.name(), other.operation.name(), version),
      loc);
}

// The verdict table: rows this transaction's kind, columns the concurrent one's, both in
// the kinds' fixed order. Letters name the conditional rules below.
//   Ap De Ov CI Rw DR Me Rs RF Up Pr UC MW
constexpr const char* kVerdicts[13] = {
    "CCICCCCICCCCI",  // Append
    "CaICbcRICaCCI",  // Delete
    "CCdCCCCCCCCdI",  // Overwrite
    "CCIefRCICCCCI",  // CreateIndex
    "CgIhiRRICgCCC",  // Rewrite
    "CCIIIICICCCCI",  // DataReplacement
    "RRICRRRICRICI",  // Merge
    "CCCCCCCCCCCCI",  // Restore
    "CCICCCCICCCCC",  // ReserveFragments
    "CaICbcRICaCCj",  // Update
    "CCICCCRICCRCI",  // Project
    "CCkCCCCCCCClC",  // UpdateConfig
    "IIICCIIICmICn",  // UpdateMemWalState
};
// Breaks the build when a kind is added without a look at the table. It checks only the number,
// not the order: rows and columns are variant indices, so reordering the kinds would pass here and
// misjudge pairs.
static_assert(std::variant_size_v<Operation::Kind> == 13);

// The operation must be a Delete or an Update, since for any other kind the second get_if is null.
// Rules a and g keep to this, as the table places them only in those two columns. The reference
// lives as long as the operation.
const std::vector<Fragment>& updated_fragments(const Operation& o) {
  if (const auto* d = o.get_if<op::Delete>()) return d->updated_fragments;
  return o.get_if<op::Update>()->updated_fragments;
}

const std::vector<uint64_t>& removed_ids(const Operation& o) {
  if (const auto* d = o.get_if<op::Delete>()) return d->deleted_fragment_ids;
  return o.get_if<op::Update>()->removed_fragment_ids;
}

// Looks only at the fragments the rewrite consumes, because those are the ones another transaction
// could have read and changed.
bool touches_old_fragments(const op::Rewrite& rewrite, const FragmentIdSet& ids) {
  for (const auto& g : rewrite.groups)
    for (const auto& f : g.old_fragments)
      if (ids.contains(f.id)) return true;
  return false;
}

// The pointer goes into the given vector and is null when there is no such entry.
const IndexMetadata* find_frag_reuse(const std::vector<IndexMetadata>& indices) {
  for (const auto& i : indices)
    if (i.name == index::kFragReuseIndexName) return &i;
  return nullptr;
}

// Rules f and h without a fragment-reuse entry on the rewrite: whether the rewrite's old
// fragments meet what the new indices cover. An index that does not record what it
// covers may cover anything.
bool indices_meet_rewrite(const std::vector<IndexMetadata>& new_indices, const op::Rewrite& rewrite) {
  // With new indices covering 1 and 2, a rewrite of 2 and 5 meets them and one of 5 and 6 does
  // not. Without new indices the bitmap stays empty, so a CreateIndex that only removes never
  // meets a rewrite.
  RoaringBitmap covered;
  for (const auto& index : new_indices) {
    if (!index.fragment_bitmap) return true;
    covered.union_with(*index.fragment_bitmap);
  }
  for (const auto& g : rewrite.groups)
    for (const auto& f : g.old_fragments)
      if (covered.contains(static_cast<uint32_t>(f.id))) return true;
  return false;
}

// The views point into the operation's own strings, so the operation must outlive the list. Kinds
// that set no config give an empty list, which can share nothing.
std::vector<std::string_view> upsert_keys(const Operation& o) {
  std::vector<std::string_view> keys;
  const std::optional<StringMap>* map = nullptr;
  if (const auto* ow = o.get_if<op::Overwrite>()) map = &ow->config_upsert_values;
  if (const auto* uc = o.get_if<op::UpdateConfig>()) map = &uc->upsert_values;
  if (map && *map)
    for (const auto& [k, v] : **map) keys.push_back(k);
  return keys;
}

// Only UpdateConfig deletes keys; an Overwrite counts through its upserts alone.
std::vector<std::string_view> delete_keys(const Operation& o) {
  std::vector<std::string_view> keys;
  if (const auto* uc = o.get_if<op::UpdateConfig>(); uc && uc->delete_keys)
    for (const auto& k : *uc->delete_keys) keys.push_back(k);
  return keys;
}

bool any_shared(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (auto k : a)
    if (std::find(b.begin(), b.end(), k) != b.end()) return true;
  return false;
}

std::string debug_list(std::span<const MemWal> wals) {
  std::string out = "[";
  for (size_t i = 0; i < wals.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(wals[i]);
  }
  return out + "]";
}

// Rule a: this Delete or Update against a concurrent Delete or Update.
Status delete_against_delete(RebaseState& s, const Transaction& other, uint64_t version) {
  const auto& updated = updated_fragments(other.operation);
  const auto& removed = removed_ids(other.operation);
  const bool overlap = std::any_of(updated.begin(), updated.end(),
                                   [&](const Fragment& f) { return s.modified_fragment_ids.contains(f.id); }) ||
                       std::any_of(removed.begin(), removed.end(),
                                   [&](uint64_t id) { return s.modified_fragment_ids.contains(id); });
  // Different fragments mean the two changes are independent, even when the changed rows are not
  // known.
  if (!overlap) return {};
  // Without the rows this transaction changed, deletions cannot be merged row by row.
  if (!s.affected_rows) return std::unexpected(retryable(s, other, version));
  // A fragment this transaction drops whole was judged without reading it. Two deletes of it
  // agree; but an update writes the fragment's rows anew elsewhere, so against a concurrent
  // change of that fragment either the other side's deletions would come back to life or this
  // side's deletions would miss the rows the other moved.
  const bool both_deletes = s.transaction.operation.is<op::Delete>() && other.operation.is<op::Delete>();
  // A fragment is in modified_fragment_ids but not in initial_fragments when it is dropped whole.
  // Say this side modified 3 and 7 and holds only 3. If the other side removed 7, two Deletes
  // pass, but an Update on either side makes it a retry.
  auto dropped_unread = [&](uint64_t id) {
    return !both_deletes && s.modified_fragment_ids.contains(id) && !s.initial_fragments.contains(id);
  };
  for (const auto& f : updated) {
    if (dropped_unread(f.id)) return std::unexpected(retryable(s, other, version));
    auto it = s.initial_fragments.find(f.id);
    if (it == s.initial_fragments.end()) continue;
    // Different data files mean the other side changed more than deletions, and row deletions
    // alone can no longer be merged.
    if (f.files != it->second.fragment.files) return std::unexpected(retryable(s, other, version));
    // Only the deletions differ, so the fragment is marked for rewriting and not refused.
    if (f.deletion_file != it->second.fragment.deletion_file) it->second.rewrite = true;
  }
  // A fragment held in initial_fragments was to receive row deletions, but the other side has
  // removed it whole, so there is nothing left to apply them to.
  for (uint64_t id : removed)
    if (s.initial_fragments.contains(id) || dropped_unread(id)) return std::unexpected(retryable(s, other, version));
  return {};
}

}  // namespace

std::string debug_string(const MemWal& w) {
  // Indexed by the state's numeric value, so the order must follow the enum: 1 prints as Sealed. A
  // value past the end prints as Unknown and does not read beyond the array.
  static constexpr std::string_view kStates[] = {"Open", "Sealed", "Flushed"};
  const auto state = static_cast<size_t>(w.state);
  return debug::Struct("MemWal")
      .field_text("id", debug::Struct("MemWalId")
                            .field("region", w.id.region)
                            .field("generation", w.id.generation)
                            .finish())
      .field("mem_table_location", w.mem_table_location)
      .field("wal_location", w.wal_location)
      .field("wal_entries", w.wal_entries)
      .field_text("state", state < std::size(kStates) ? kStates[state] : "Unknown")
      .field("owner_id", w.owner_id)
      .field("last_updated_dataset_version", w.last_updated_dataset_version)
      .finish();
}

// Keys alone decide, so two upserts of one key clash even with equal values. An upsert against a
// delete of the same key clashes in either direction. Two deletes of one key do not, since both
// leave it gone.
bool config_keys_conflict(const Operation& self, const Operation& other) {
  const auto self_upserts = upsert_keys(self);
  const auto other_upserts = upsert_keys(other);
  return any_shared(self_upserts, other_upserts) || any_shared(self_upserts, delete_keys(other)) ||
         any_shared(other_upserts, delete_keys(self));
}

Status check_mem_wal_conflict(std::span<const MemWal> committed, std::span<const MemWal> attempted,
                              const RebaseState& state, const Transaction& other, uint64_t other_version) {
  // With nothing on one side there is nothing to compare, and the size limits below are not
  // applied either.
  if (committed.empty() || attempted.empty()) return {};
  // The two limits differ in kind: a committed list this long should not have landed, so it is an
  // internal error, while an attempted one is a request that is not supported.
  if (committed.size() > 1) {
    return std::unexpected(VimraError::internal(
        fmt::format("Committing multiple MemWALs is not supported, but found committed: {}", debug_list(committed))));
  }
  if (attempted.size() > 1) {
    return std::unexpected(VimraError::not_supported(fmt::format(
        "Committing multiple MemWALs is not supported, but found attempt to commit: {}", debug_list(attempted))));
  }
  if (committed[0].id == attempted[0].id) return std::unexpected(incompatible(state, other, other_version));
  return {};
}

Status check_transaction_conflict(RebaseState& s, const Transaction& other, uint64_t version) {
  const Operation& self_op = s.transaction.operation;
  const Operation& other_op = other.operation;
  // Delete against a concurrent Rewrite is row 1, column 4, the letter b; the other way round, row
  // 4, column 1 gives g. Append against Overwrite is refused, yet Overwrite against Append passes.
  switch (kVerdicts[self_op.kind.index()][other_op.kind.index()]) {
    case 'C': return {};
    case 'R': return std::unexpected(retryable(s, other, version));
    case 'I': return std::unexpected(incompatible(s, other, version));
    case 'a': return delete_against_delete(s, other, version);
    // The rewrite moved the rows of its old fragments elsewhere, so deletions aimed at such a
    // fragment would miss them.
    case 'b':
      if (touches_old_fragments(*other_op.get_if<op::Rewrite>(), s.modified_fragment_ids)) {
        return std::unexpected(retryable(s, other, version));
      }
      return {};
    case 'c':
      for (const auto& r : other_op.get_if<op::DataReplacement>()->replacements)
        if (s.modified_fragment_ids.contains(r.fragment_id)) return std::unexpected(retryable(s, other, version));
      return {};
    // An Overwrite replaces the data anyway, so only the config keys can clash.
    case 'd':
      if (config_keys_conflict(self_op, other_op)) return std::unexpected(incompatible(s, other, version));
      return {};
    case 'e':
      if (find_frag_reuse(self_op.get_if<op::CreateIndex>()->new_indices) &&
          find_frag_reuse(other_op.get_if<op::CreateIndex>()->new_indices)) {
        return std::unexpected(retryable(s, other, version));
      }
      return {};
    case 'f': {
      const auto& self_ci = *self_op.get_if<op::CreateIndex>();
      const auto& rewrite = *other_op.get_if<op::Rewrite>();
      // Without a fragment-reuse entry, an index built over the consumed fragments points at rows
      // that have moved. With one, ordinary indices pass even if they cover those fragments.
      if (!rewrite.frag_reuse_index) {
        if (indices_meet_rewrite(self_ci.new_indices, rewrite)) return std::unexpected(retryable(s, other, version));
        return {};
      }
      if (!find_frag_reuse(self_ci.new_indices)) return {};
      // One entry in and one out is the shape of a replaced fragment-reuse entry. The rewrite's
      // entry is then kept in the state; any other mix is refused.
      if (self_ci.new_indices.size() == 1 && self_ci.removed_indices.size() == 1) {
        s.other_frag_reuse_indices.push_back(*rewrite.frag_reuse_index);
        return {};
      }
      return std::unexpected(incompatible(s, other, version));
    }
    // Rule b seen from the rewrite's side: a fragment it consumes was changed or removed, so its
    // new fragments were built from outdated rows.
    case 'g': {
      const auto& updated = updated_fragments(other_op);
      const auto& removed = removed_ids(other_op);
      for (const auto& f : updated)
        if (s.modified_fragment_ids.contains(f.id)) return std::unexpected(retryable(s, other, version));
      for (uint64_t id : removed)
        if (s.modified_fragment_ids.contains(id)) return std::unexpected(retryable(s, other, version));
      return {};
    }
    // Rule f with the roles swapped.
    case 'h': {
      const auto& rewrite = *self_op.get_if<op::Rewrite>();
      const auto& other_ci = *other_op.get_if<op::CreateIndex>();
      if (const IndexMetadata* entry = find_frag_reuse(other_ci.new_indices)) {
        if (other_ci.new_indices.size() == 1 && other_ci.removed_indices.size() == 1) {
          // Kept only if this rewrite carries an entry too; otherwise there is nothing to combine
          // it with.
          if (rewrite.frag_reuse_index) s.other_frag_reuse_indices.push_back(*entry);
          return {};
        }
        return std::unexpected(incompatible(s, other, version));
      }
      if (rewrite.frag_reuse_index) return {};
      if (indices_meet_rewrite(other_ci.new_indices, rewrite)) return std::unexpected(retryable(s, other, version));
      return {};
    }
    // Rewrites of 1, 2 and of 3, 4 pass together unless both carry a fragment-reuse entry, since
    // each entry was made without the other.
    case 'i': {
      const auto& rewrite = *self_op.get_if<op::Rewrite>();
      const auto& other_rewrite = *other_op.get_if<op::Rewrite>();
      if (touches_old_fragments(other_rewrite, s.modified_fragment_ids) ||
          (rewrite.frag_reuse_index && other_rewrite.frag_reuse_index)) {
        return std::unexpected(retryable(s, other, version));
      }
      return {};
    }
    case 'j': {
      const auto& update = *self_op.get_if<op::Update>();
      const auto& other_mw = *other_op.get_if<op::UpdateMemWalState>();
      std::span<const MemWal> attempted;
      // Without a MemWAL to flush the span stays empty and both checks pass. Otherwise it views
      // the one held by this transaction's operation.
      if (update.mem_wal_to_flush) attempted = std::span<const MemWal>(&*update.mem_wal_to_flush, 1);
      VIMRA_TRY(check_mem_wal_conflict(other_mw.added, attempted, s, other, version));
      return check_mem_wal_conflict(other_mw.updated, attempted, s, other, version);
    }
    case 'k': {
      const auto& self_uc = *self_op.get_if<op::UpdateConfig>();
      // The Overwrite may have brought another schema, so any schema or field metadata change is
      // refused outright, and config keys are compared only without one.
      if (self_uc.schema_metadata || self_uc.field_metadata || config_keys_conflict(self_op, other_op)) {
        return std::unexpected(incompatible(s, other, version));
      }
      return {};
    }
    case 'l': {
      const auto& a = *self_op.get_if<op::UpdateConfig>();
      const auto& b = *other_op.get_if<op::UpdateConfig>();
      // Schema metadata clashes as soon as both sides set it, whatever the keys, while field
      // metadata clashes per field: changes to fields 1 and 2 pass, two changes to field 1 do not.
      bool clash = config_keys_conflict(self_op, other_op) || (a.schema_metadata && b.schema_metadata);
      if (!clash && a.field_metadata && b.field_metadata) {
        for (const auto& [field, _] : *a.field_metadata)
          if (b.field_metadata->contains(field)) clash = true;
      }
      if (clash) return std::unexpected(incompatible(s, other, version));
      return {};
    }
    case 'm':
      if (other_op.get_if<op::Update>()->mem_wal_to_flush) return {};
      return std::unexpected(incompatible(s, other, version));
    case 'n': {
      const auto& mine = *self_op.get_if<op::UpdateMemWalState>();
      const auto& theirs = *other_op.get_if<op::UpdateMemWalState>();
      // If the other side neither added nor updated a MemWAL, no id can collide. Otherwise its two
      // lists are checked against both of this side's, and the first failure is returned.
      if (theirs.added.empty() && theirs.updated.empty()) return {};
      VIMRA_TRY(check_mem_wal_conflict(theirs.added, mine.added, s, other, version));
      VIMRA_TRY(check_mem_wal_conflict(theirs.added, mine.updated, s, other, version));
      VIMRA_TRY(check_mem_wal_conflict(theirs.updated, mine.added, s, other, version));
      return check_mem_wal_conflict(theirs.updated, mine.updated, s, other, version);
    }
    // A letter put in the table without a case here ends up at this check.
    default: VIMRA_CHECK(false, "unknown verdict letter"); return {};
  }
}

}  // namespace vimra
