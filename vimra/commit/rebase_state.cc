/*
 * Turns a transaction into the state its rebase starts from. The operation's kind decides which
 * fragment ids count as changed, and those ids then pick the fragments copied out of the read
 * version's manifest. That manifest is requested through a callback, and only when the kind of
 * operation and the affected rows call for it.
 */
#include "vimra/commit/rebase_state.h"

namespace vimra {

// Kinds not tested here give an empty set; an id listed twice is held once.
FragmentIdSet modified_fragment_ids(const Operation& operation) {
  FragmentIdSet ids;
  if (const auto* d = operation.get_if<op::Delete>()) {
    for (const auto& f : d->updated_fragments) ids.insert(f.id);
    ids.insert(d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = operation.get_if<op::Update>()) {
    for (const auto& f : u->updated_fragments) ids.insert(f.id);
    ids.insert(u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  } else if (const auto* r = operation.get_if<op::Rewrite>()) {
    for (const auto& g : r->groups)
      for (const auto& f : g.old_fragments) ids.insert(f.id);
  } else if (const auto* dr = operation.get_if<op::DataReplacement>()) {
    for (const auto& g : dr->replacements) ids.insert(g.fragment_id);
  } else if (const auto* m = operation.get_if<op::Merge>()) {
    for (const auto& f : m->fragments) ids.insert(f.id);
  }
  return ids;
}

InitialFragments load_initial_fragments(const table_format::Manifest& read_version_manifest, const FragmentIdSet& ids) {
  InitialFragments out;
  if (ids.empty()) return out;
  for (const auto& f : *read_version_manifest.fragments) {
    if (ids.contains(f.id)) out.insert_or_assign(f.id, InitialFragment{f, false});
  }
  return out;
}

Result<RebaseState> build_rebase_state(Transaction transaction, std::optional<RowIdTreeMap> affected_rows,
                                       const ReadVersionManifest& read_version_manifest) {
  RebaseState state{.transaction = std::move(transaction),
                    .modified_fragment_ids = {},
                    .initial_fragments = {},
                    .affected_rows = std::move(affected_rows),
                    .other_frag_reuse_indices = {}};
  // Taken from the state, since the `transaction` parameter has been moved from by now.
  const Operation& operation = state.transaction.operation;
  state.modified_fragment_ids = modified_fragment_ids(operation);
  bool load = false;
  if (const auto* d = operation.get_if<op::Delete>()) {
    // Whole-fragment deletes with the changed rows at hand are judged without a read.
    load = !(d->updated_fragments.empty() && state.affected_rows);
  } else if (const auto* u = operation.get_if<op::Update>()) {
    // An Update that only removes fragment 4 and brings its affected rows loads nothing:
    // `modified_fragment_ids` is {4} while `initial_fragments` stays empty. Without the rows, or
    // with an updated fragment, it loads.
    load = !(u->updated_fragments.empty() && state.affected_rows);
  } else {
    load = operation.is<op::Rewrite>() || operation.is<op::DataReplacement>() || operation.is<op::Merge>();
  }
  // With no ids, as for a Rewrite without groups, the callback is not called and so cannot fail
  // the build.
  if (load && !state.modified_fragment_ids.empty()) {
    VIMRA_ASSIGN_OR_RETURN(auto manifest, read_version_manifest());
    state.initial_fragments = load_initial_fragments(*manifest, state.modified_fragment_ids);
  }
  return state;
}

}  // namespace vimra
