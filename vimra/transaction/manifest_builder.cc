/*
 * Turns a committed operation and the manifest it is applied to into the next version's manifest
 * and index list. manifest_from_transaction settles the schema and the counters for new fragment
 * and row ids, then dispatches to the apply_operation overload for the operation's kind, which
 * leaves its fragments and indices in a shared ManifestChange. After that the fragment list is
 * brought into id order, a Manifest is created over it, and the timestamp, feature flags, highest
 * fragment id and operation-specific settings are filled in. The order matters: operations read
 * the schema before it is moved into the manifest, and reserved ids are counted from a highest id
 * that is already up to date. Failures come back as a Status or Result, and the half-built state
 * is dropped with them.
 */
#include "vimra/transaction/manifest_builder.h"

#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-table/feature_flags.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vimra-file/file_version.h"
#include "vimra-table/naming.h"
#include "vimra-table/row_id_storage.h"
#include "vimra/transaction/mem_wal_index.h"

namespace vimra {

namespace {

// Fragment ids are held in 64 bits, but bitmaps and the manifest's highest id take 32, so ids are
// compared with this before they are cast down.
constexpr uint64_t kMaxFragmentId = UINT32_MAX;

// Gives each fragment with id 0 the counter's next value; other ids stay.
void number_fragments(std::vector<Fragment>& fragments, uint64_t& next_id) {
  // Id 0 stands for "not numbered yet". With the counter at 10, ids {0, 4, 0} become {10, 4, 11}
  // and the counter ends at 12; an id already set does not move it.
  for (Fragment& f : fragments) {
    if (f.id == 0) f.id = next_id++;
  }
}

// Names the operation in the error, for the kinds that can only be applied on top of an existing
// version.
Status no_manifest(const Operation& operation) {
  return std::unexpected(VimraError::internal(
      fmt::format("No current manifest was provided while building manifest for operation {}", operation.name())));
}

bool contains(const std::vector<uint64_t>& ids, uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The searched field, depth first through each top-level field in order.
Field* find_field_mut(std::vector<Field>& fields, int32_t id) {
  // The pointer returned points into the caller's vector, so it holds only until that vector or a
  // children list on the way to the field is resized.
  for (Field& f : fields) {
    if (f.id == id) return &f;
    if (Field* c = find_field_mut(f.children, id)) return c;
  }
  return nullptr;
}

// Nanoseconds since the epoch of a wall time; a time before 1970 cannot be a commit time.
Result<unsigned __int128> epoch_nanos(rt::WallTime t) {
  // The sign is tested while the count is still signed: cast to the unsigned type first, a
  // negative count would turn into a huge valid-looking time.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return std::unexpected(VimraError::invalid_input("Commit time lies before 1970"));
  return static_cast<unsigned __int128>(ns);
}

// Called before the first dereference of the current manifest, so that a missing one ends in an
// error and not in a null access.
Status need_existing(const Manifest* current, const Operation& operation) {
  if (current == nullptr) return no_manifest(operation);
  return {};
}

// Swaps one data file in each named fragment, or adds the file when the fragment holds none of its
// fields. For a fragment with files over fields [1, 2] and [3], a new file over [3] takes the
// place of the second, one over [4] is added, and one over [2, 3] matches neither but overlaps
// both, so it is refused.
Status apply_data_replacement(const op::DataReplacement& r, const Manifest* current, const Operation& operation,
                              std::vector<Fragment>& final_fragments) {
  // With no replacements the lambda is never run, so front() is not reached on an empty vector.
  bool same_fields = std::all_of(r.replacements.begin(), r.replacements.end(), [&](const DataReplacementGroup& g) {
    return g.new_file.fields == r.replacements.front().new_file.fields;
  });
  if (!same_fields) {
    std::string lines;
    for (size_t i = 0; i < r.replacements.size(); ++i) {
      lines += fmt::format("File {}: {}\n", i, r.replacements[i].new_file.fields);
    }
    return std::unexpected(VimraError::invalid_input(
        fmt::format("All new data files must have the same fields, but found different fields:\n{}", lines)));
  }
  // From here on the current manifest is read, so its presence is checked first.
  VIMRA_TRY(need_existing(current, operation));
  const table_format::FragmentSeq& existing = *current->fragments;
  std::unordered_set<uint64_t> replaced;
  for (const DataReplacementGroup& g : r.replacements) {
    auto it = std::find_if(existing.begin(), existing.end(), [&](const Fragment& f) { return f.id == g.fragment_id; });
    if (it == existing.end()) {
      return std::unexpected(VimraError::invalid_input("Fragment being replaced not found in existing fragments"));
    }
    // The edits go to a copy so that the original is still there to compare with at the end of the
    // loop.
    Fragment copy = *it;
    const DataFile& nf = g.new_file;
    for (DataFile& file : copy.files) {
      // The field lists must be equal in order as well as content, and both version numbers must
      // agree. Only the path and size are then taken over; the rest of the file's record stays as
      // it was.
      if (file.fields == nf.fields && file.file_major_version == nf.file_major_version &&
          file.file_minor_version == nf.file_minor_version) {
        file.path = nf.path;
        file.file_size_bytes = nf.file_size_bytes;
      }
    }
    // Looked at after the swap on purpose: a file that was just swapped has the new file's fields,
    // so it counts as an overlap and the new file is not added a second time.
    bool overlaps = std::any_of(copy.files.begin(), copy.files.end(), [&](const DataFile& file) {
      return std::any_of(nf.fields.begin(), nf.fields.end(), [&](int32_t id) {
        return std::find(file.fields.begin(), file.fields.end(), id) != file.fields.end();
      });
    });
    if (!overlaps) {
      VIMRA_ASSIGN_OR_RETURN(auto version,
                             datafile::file_version_from_major_minor(nf.file_major_version, nf.file_minor_version));
      DataFile added = nf;
      // The added record gets the one version pair used for its format, whatever pair the caller's
      // file carried: 0.2 for Legacy, 2.0 for V2_0 and Stable, 2.1 for V2_1 and Next.
      switch (version) {
        case VimraFileVersion::Legacy: added.file_major_version = 0, added.file_minor_version = 2; break;
        case VimraFileVersion::V2_0:
        case VimraFileVersion::Stable: added.file_major_version = 2, added.file_minor_version = 0; break;
        case VimraFileVersion::V2_1:
        case VimraFileVersion::Next: added.file_major_version = 2, added.file_minor_version = 1; break;
      }
      copy.files.push_back(std::move(added));
    }
    // Reached with no change when the new file shares some fields with an existing one but differs
    // in field list or version, or when it has the same path and size as the file it would
    // replace.
    if (copy == *it) {
      return std::unexpected(VimraError::invalid_input(
          "Expected to modify the fragment but no changes were made. This means the new data files does not align "
          "with any exiting datafiles. Please check if the schema of the new data files matches the schema of the old "
          "data files including the file major and minor versions"));
    }
    replaced.insert(g.fragment_id);
    final_fragments.push_back(std::move(copy));
  }
  // Untouched fragments go after the replaced ones, which breaks id order; sort_final_fragments
  // restores it later.
  for (const Fragment& f : existing) {
    if (!replaced.contains(f.id)) final_fragments.push_back(f);
  }
  return {};
}

// Config keys are merged into the existing ones, while schema metadata and each named field's
// metadata are replaced whole. An unknown field id fails after earlier changes were made, which
// does no harm in manifest_from_transaction, where the manifest is dropped on error.
Status apply_update_config(const op::UpdateConfig& u, Manifest& manifest) {
  // Deletes come before upserts, so a key named in both ends up with its new value.
  if (u.delete_keys) manifest.delete_config_keys(*u.delete_keys);
  if (u.upsert_values) {
    for (const auto& [k, v] : *u.upsert_values) manifest.config[k] = v;
  }
  if (u.schema_metadata) manifest.schema.metadata = *u.schema_metadata;
  if (u.field_metadata) {
    for (const auto& [id, map] : *u.field_metadata) {
      // Field ids are signed in the schema but unsigned in the operation; an id above INT32_MAX
      // would turn negative in the cast, so it is treated as not found.
      Field* field = id <= static_cast<uint32_t>(INT32_MAX) ? find_field_mut(manifest.schema.fields, static_cast<int32_t>(id))
                                                             : nullptr;
      if (field == nullptr) {
        return std::unexpected(
            VimraError::invalid_input(fmt::format("Field with id {} does not exist for replace_field_metadata", id)));
      }
      field->metadata = map;
    }
  }
  return {};
}

}  // namespace

// Decided by the ending of the details' type url. An index without details counts as not a vector
// index, which decides in prune_index_list whether it outlives losing all its fragments.
bool is_vector_index(const IndexMetadata& index) {
  return index.index_details && index.index_details->type_url.ends_with("VectorIndexDetails");
}

// Gives each fragment without row ids the next run of the counter, as a half-open range stored
// inline. With the counter at 100, fragments of 50 and 20 rows get 100 to 149 and 150 to 169, and
// the counter ends at 170.
Status assign_stable_row_ids(uint64_t& next_row_id, std::vector<Fragment>& fragments) {
  for (Fragment& f : fragments) {
    // Rows that already have ids keep them, and the counter does not move for them.
    if (f.row_id_meta) continue;
    // The row count is the length of the range, so without it neither this range nor the start of
    // the next one can be known.
    if (!f.physical_rows) return std::unexpected(VimraError::internal("Fragment does not have physical rows"));
    uint64_t end = 0;
    // A wrapped counter would give out ids from 0 again, which other rows may hold.
    if (__builtin_add_overflow(next_row_id, *f.physical_rows, &end)) {
      return std::unexpected(VimraError::invalid_input("Row ids would pass 2^64"));
    }
    auto bytes = table_format::write_row_ids(table_format::RowIdSequence::from_range(next_row_id, end));
    f.row_id_meta = table_format::RowIdMeta::inline_bytes(std::string(bytes.begin(), bytes.end()));
    next_row_id = end;
  }
  return {};
}

// Drops index entries that no longer serve the schema or cover no fragment. First go those on a
// field the schema lacks; the rest are grouped by name, and each group keeps its non-empty
// entries. When a whole group is empty, a single non-vector entry stays, so the index is still
// defined under its name, while an empty vector index goes entirely.
void prune_index_list(std::vector<IndexMetadata>& indices, const Schema& schema) {
  std::unordered_set<int32_t> field_ids;
  // The pre-order walk includes nested fields, so an index on a child field is found too.
  for (const Field* f : schema.fields_pre_order()) field_ids.insert(f->id);
  std::erase_if(indices, [&](const IndexMetadata& i) {
    // These two are kept whatever fields they list.
    if (i.name == kMemWalIndexName || i.name == index::kFragReuseIndexName) return false;
    return !std::all_of(i.fields.begin(), i.fields.end(), [&](int32_t id) { return field_ids.contains(id); });
  });
  // An entry with no bitmap at all is treated like one whose bitmap is empty.
  auto is_empty = [](const IndexMetadata& i) { return !i.fragment_bitmap || i.fragment_bitmap->is_empty(); };
  // The names and entries are views and pointers into `indices`, so the vector must not change
  // until the groups have been read.
  std::unordered_map<std::string_view, std::vector<const IndexMetadata*>> groups;
  std::vector<std::string_view> order;
  for (const IndexMetadata& i : indices) {
    if (i.name == index::kFragReuseIndexName) continue;
    auto [it, fresh] = groups.try_emplace(i.name);
    if (fresh) order.push_back(i.name);
    it->second.push_back(&i);
  }
  // The uuids kept: an entry stays when its uuid does.
  std::set<Uuid> kept;
  for (std::string_view name : order) {
    auto& group = groups[name];
    if (group.size() == 1) {
      if (!(is_vector_index(*group[0]) && is_empty(*group[0]))) kept.insert(group[0]->uuid);
      continue;
    }
    // For entries of one name with bitmaps {1, 2}, {} and {3}, the first and third stay and the
    // empty one goes.
    bool any_non_empty = std::any_of(group.begin(), group.end(), [&](const IndexMetadata* i) { return !is_empty(*i); });
    if (any_non_empty) {
      for (const IndexMetadata* i : group) {
        if (!is_empty(*i)) kept.insert(i->uuid);
      }
      continue;
    }
    // All entries are empty here. After the sort the one with the lowest dataset_version is in
    // front, and the stable sort lets the earlier entry win a tie.
    std::stable_sort(group.begin(), group.end(), [](const IndexMetadata* a, const IndexMetadata* b) {
      return a->dataset_version < b->dataset_version;
    });
    if (!is_vector_index(*group[0])) kept.insert(group[0]->uuid);
  }
  // Going through the original list, not the groups, keeps the surviving entries in their old
  // order. The moves leave the views in `groups` and `order` unusable, and nothing reads them
  // afterwards.
  std::vector<IndexMetadata> out;
  out.reserve(indices.size());
  for (IndexMetadata& i : indices) {
    if (i.name == index::kFragReuseIndexName || kept.contains(i.uuid)) out.push_back(std::move(i));
  }
  indices = std::move(out);
}

// ---------------------------------------------------------------------------------------
// Rewrites

Status apply_rewrite_groups(std::vector<Fragment>& final_fragments, const std::vector<RewriteGroup>& groups,
                            uint64_t& next_fragment_id, uint64_t current_version) {
  // Groups are applied one after another to the same list, so the position of each group's first
  // fragment is looked up afresh.
  for (const RewriteGroup& group : groups) {
    if (group.old_fragments.empty()) {
      return std::unexpected(VimraError::invalid_input("A rewrite group must replace at least one fragment"));
    }
    uint64_t first_id = group.old_fragments.front().id;
    auto first = std::find_if(final_fragments.begin(), final_fragments.end(),
                              [&](const Fragment& f) { return f.id == first_id; });
    // Reported as a commit conflict, not as bad input: the fragment is absent from the version
    // this rewrite is being applied to.
    if (first == final_fragments.end()) {
      return std::unexpected(VimraError::commit_conflict(
          current_version,
          fmt::format("dataset does not contain a fragment a rewrite operation wants to replace: id={}", first_id)));
    }
    size_t p = static_cast<size_t>(first - final_fragments.begin());
    size_t n = group.old_fragments.size();
    bool contiguous = true;
    // Checks that the old fragments stand side by side in the group's own order. In the list 1, 2,
    // 3, 4 the group {2, 3} does, {2, 4} and {3, 2} do not.
    for (size_t k = 1; k < n; ++k) {
      if (p + k >= final_fragments.size() || final_fragments[p + k].id != group.old_fragments[k].id) {
        contiguous = false;
        break;
      }
    }
    // The groups are const, so the numbering is done on a copy; the operation's own new fragments
    // keep the ids they came with.
    std::vector<Fragment> replacements = group.new_fragments;
    number_fragments(replacements, next_fragment_id);
    // Replacements take the place of a contiguous run: 1, 2, 3, 4 with {2, 3} rewritten to 9 gives
    // 1, 9, 4. Otherwise the old ones are removed one by one and the new ones go to the end.
    if (contiguous) {
      auto at = final_fragments.erase(final_fragments.begin() + static_cast<ptrdiff_t>(p),
                                      final_fragments.begin() + static_cast<ptrdiff_t>(p + n));
      final_fragments.insert(at, std::make_move_iterator(replacements.begin()),
                             std::make_move_iterator(replacements.end()));
    } else {
      for (const Fragment& old : group.old_fragments) {
        std::erase_if(final_fragments, [&](const Fragment& f) { return f.id == old.id; });
      }
      final_fragments.insert(final_fragments.end(), std::make_move_iterator(replacements.begin()),
                             std::make_move_iterator(replacements.end()));
    }
  }
  return {};
}

// Carries an index's fragment coverage over a rewrite. With bitmap {1, 2, 5}, a group {1, 2}
// rewritten to {7} gives {5, 7}; a group with no covered fragment changes nothing.
Result<RoaringBitmap> rewrite_fragment_bitmap(const RoaringBitmap& bitmap, const std::vector<RewriteGroup>& groups) {
  RoaringBitmap out = bitmap;
  // An id above 32 bits cut to its low half would be found as another fragment's.
  auto in = [&](const Fragment& f) { return f.id <= kMaxFragmentId && bitmap.contains(static_cast<uint32_t>(f.id)); };
  for (const RewriteGroup& g : groups) {
    bool any = std::any_of(g.old_fragments.begin(), g.old_fragments.end(), in);
    if (!any) continue;
    bool all = std::all_of(g.old_fragments.begin(), g.old_fragments.end(), in);
    // A new fragment mixing covered and uncovered rows could be marked neither way: in the bitmap
    // its uncovered rows would be missed, out of it the covered ones would lose their index.
    if (!all) {
      return std::unexpected(VimraError::invalid_input(
          "The compaction plan included a rewrite group that was a split of indexed and non-indexed data"));
    }
    // The casts lose nothing, because `in` held for each old fragment and it refuses ids above 32
    // bits.
    for (const Fragment& f : g.old_fragments) out.remove(static_cast<uint32_t>(f.id));
    // The ids are taken from the group as given, not from the copies numbered in
    // apply_rewrite_groups.
    for (const Fragment& f : g.new_fragments) {
      if (f.id > kMaxFragmentId) {
        return std::unexpected(VimraError::invalid_input(fmt::format("Fragment id {} does not fit in 32 bits", f.id)));
      }
      out.add(static_cast<uint32_t>(f.id));
    }
  }
  return out;
}

// Points each rewritten index at its new uuid and moves its fragment coverage to the new
// fragments. Indices not named in `rewritten` are left as they are.
Status remap_rewritten_indices(std::vector<IndexMetadata>& indices, const std::vector<RewrittenIndex>& rewritten,
                               const std::vector<RewriteGroup>& groups) {
  std::unordered_set<std::string> seen;
  for (const RewrittenIndex& r : rewritten) {
    std::string old_text = uuid_to_string(r.old_id);
    // Two entries for one index would each claim to be its only successor, so the second is
    // refused.
    if (!seen.insert(old_text).second) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "An invalid compaction plan must have been generated because multiple tasks modified the same index: {}",
          old_text)));
    }
    auto it = std::find_if(indices.begin(), indices.end(), [&](const IndexMetadata& i) { return i.uuid == r.old_id; });
    if (it == indices.end()) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Invalid compaction plan refers to index {} which does not exist", old_text)));
    }
    // Without a bitmap there is no telling which fragments the index covered, so its coverage
    // after the rewrite cannot be worked out.
    if (!it->fragment_bitmap) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Cannot rewrite index {} which did not store fragment bitmap", old_text)));
    }
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap bitmap, rewrite_fragment_bitmap(*it->fragment_bitmap, groups));
    it->fragment_bitmap = std::move(bitmap);
    it->uuid = r.new_id;
  }
  return {};
}

// `name` must not be a view into `indices` itself, since erasing moves the entries while the view
// is still compared.
void remove_indices_named(std::vector<IndexMetadata>& indices, std::string_view name) {
  std::erase_if(indices, [&](const IndexMetadata& i) { return i.name == name; });
}

// ---------------------------------------------------------------------------------------
// The next manifest

Result<unsigned __int128> commit_time_nanos(const ManifestBuildOptions& options) {
  // A caller's time before 1970 is returned as invalid input, straight from epoch_nanos.
  if (options.commit_time) return epoch_nanos(*options.commit_time);
  // A machine clock before 1970 is broken, not a caller's mistake.
  auto now = epoch_nanos(options.clock->wall_now());
  if (!now) return std::unexpected(VimraError::internal("The system clock reads a time before 1970"));
  return *now;
}

// Fills in what is derived from the finished fragment list and the options. The fragment list must
// already be in the manifest, and ids reserved by an operation are added only afterwards.
Status finish_manifest_fields(Manifest& manifest, const ManifestBuildOptions& options) {
  const auto& fragments = manifest.fragments;
  if (options.set_feature_flags) VIMRA_TRY(table_format::apply_feature_flags(manifest, options.stable_row_ids));

  VIMRA_ASSIGN_OR_RETURN(manifest.timestamp_ns, commit_time_nanos(options));

  if (!fragments->empty()) {
    uint64_t largest = std::max_element(fragments->begin(), fragments->end(), [](const Fragment& a, const Fragment& b) {
                         return a.id < b.id;
                       })->id;
    // A larger id would be cut to another fragment's id in `max_fragment_id`.
    if (largest > kMaxFragmentId) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Fragment id {} does not fit in 32 bits", largest)));
    }
    // The highest id is only ever raised. After an overwrite leaves fragments 0 and 1 in a table
    // whose highest id was 9, it stays 9, and the next append starts at 10.
    if (!manifest.max_fragment_id || *manifest.max_fragment_id < largest) {
      manifest.max_fragment_id = static_cast<uint32_t>(largest);
    }
  }
  return {};
}

namespace {

// What an operation works on while the next manifest is built: what it reads (the
// transaction, the current manifest, the next schema) and what it leaves (the fragments and
// indices of the next version, and the counters that number its new fragments and rows).
struct ManifestChange {
  // These references and the pointer are borrowed from manifest_from_transaction, so a
  // ManifestChange must not outlive that call.
  const Transaction& transaction;
  const Operation& operation;
  const Manifest* current;
  const Schema& schema;
  const ManifestBuildOptions& options;
  // The version being built: one past the current, or 1 for a new dataset.
  uint64_t committed_version;
  uint64_t next_fragment_id;
  // Empty when the dataset has no stable row ids; the operations also use this as the test for
  // which of the two modes applies.
  std::optional<uint64_t> next_row_id;
  // A plain list in any order, read when neither `built` nor `keeps_current` provides a list
  // already in id order.
  std::vector<Fragment> final_fragments;
  std::vector<IndexMetadata> final_indices;
  // The next version's fragments when the operation made them from the current version's
  // list (appends, deletes, updates): chunks it left alone are shared, not copied. Used
  // instead of `final_fragments` when set.
  std::optional<table_format::FragmentSeq> built = std::nullopt;
  // The operation leaves the current version's fragments as they are: the next version
  // shares their list instead of copying it. A table that is changed often keeps many
  // versions' manifests in its cache, and a copy per version made that memory grow with
  // the square of the fragments.
  bool keeps_current = false;

  // New fragments get row ids when the dataset has stable ones.
  Status with_row_ids(std::vector<Fragment>& fragments) {
    // Moves the counter past the new rows; manifest_from_transaction later stores it in the
    // manifest.
    if (next_row_id) return assign_stable_row_ids(*next_row_id, fragments);
    return {};
  }
  // A copy of the current version's fragments, as the start of the next version's.
  Status take_existing() {
    VIMRA_TRY(need_existing(current, operation));
    final_fragments.reserve(current->fragments->size());
    final_fragments.insert(final_fragments.end(), current->fragments->begin(), current->fragments->end());
    return {};
  }
  // The current version's fragments, unchanged, as the next version's.
  Status keep_existing() {
    VIMRA_TRY(need_existing(current, operation));
    keeps_current = true;
    return {};
  }
};

// ---- one function per operation: the fragments and indices it leaves ----

Status apply_operation(ManifestChange& c, const op::Append& a) {
  // Existing chunks are shared and the new fragments put after them. New ids lie past the current
  // highest, so fragments numbered here keep the list in order and it need not be copied for
  // sorting.
  VIMRA_TRY(need_existing(c.current, c.operation));
  std::vector<Fragment> added = a.fragments;
  number_fragments(added, c.next_fragment_id);
  VIMRA_TRY(c.with_row_ids(added));
  table_format::FragmentSeq::Builder next;
  next.append(*c.current->fragments);
  for (Fragment& f : added) next.push_back(std::move(f));
  c.built = std::move(next).finish();
  return {};
}

// The current fragments with some removed and some replaced, sharing the chunks of the
// runs in between. `replacement` gives a fragment's new record or null to keep it as it
// is; it is asked only for fragments not removed.
template <typename Removed, typename Replacement>
void change_existing(const table_format::FragmentSeq& current, table_format::FragmentSeq::Builder& next,
                     Removed removed, Replacement replacement) {
  // `run` is the start of the stretch not yet passed on. With five fragments, position 1 removed
  // and position 3 replaced, the builder gets [0, 1), then [2, 3), the replacement, and last [4,
  // 5).
  size_t run = 0;
  for (auto it = current.begin(); it != current.end(); ++it) {
    const bool gone = removed(*it);
    // Removal wins: a fragment both removed and replaced is gone.
    const Fragment* changed = gone ? nullptr : replacement(*it);
    if (!gone && changed == nullptr) continue;
    const size_t i = it.index();
    next.append(current, run, i);
    if (changed != nullptr) next.push_back(*changed);
    run = i + 1;
  }
  // Passes on the tail after the last change, or the whole list when nothing changed.
  next.append(current, run, current.size());
}

Status apply_operation(ManifestChange& c, const op::Delete& d) {
  VIMRA_TRY(need_existing(c.current, c.operation));
  // Done before the early return below, so a delete that changes no fragment still prunes the
  // indices.
  prune_index_list(c.final_indices, c.schema);
  // A delete that matched no row changes no fragment.
  if (d.deleted_fragment_ids.empty() && d.updated_fragments.empty()) return c.keep_existing();
  table_format::FragmentSeq::Builder next;
  change_existing(
      *c.current->fragments, next, [&](const Fragment& f) { return contains(d.deleted_fragment_ids, f.id); },
      [&](const Fragment& f) -> const Fragment* {
        // Searched from the back, so the last of several records for one fragment counts; Update
        // takes the first.
        auto last = std::find_if(d.updated_fragments.rbegin(), d.updated_fragments.rend(),
                                 [&](const Fragment& u) { return u.id == f.id; });
        return last != d.updated_fragments.rend() ? &*last : nullptr;
      });
  c.built = std::move(next).finish();
  return {};
}

// Works with or without a current version. Fragment ids start again at 0, but stable row ids go on
// from the current counter, so ids of the replaced rows are not given out again.
Status apply_operation(ManifestChange& c, const op::Overwrite& o) {
  c.final_fragments = o.fragments;
  number_fragments(c.final_fragments, c.next_fragment_id);
  VIMRA_TRY(c.with_row_ids(c.final_fragments));
  // The old indices describe fragments that are no longer in the table.
  c.final_indices.clear();
  return {};
}

Status apply_operation(ManifestChange& c, const op::CreateIndex& ci) {
  VIMRA_TRY(c.keep_existing());
  // An old index goes when a new one has its name or when it is listed as removed by uuid. This
  // has to precede the insert, or the new entries would be matched by their own names and erased.
  std::erase_if(c.final_indices, [&](const IndexMetadata& i) {
    return std::any_of(ci.new_indices.begin(), ci.new_indices.end(),
                       [&](const IndexMetadata& n) { return n.name == i.name; }) ||
           std::any_of(ci.removed_indices.begin(), ci.removed_indices.end(),
                       [&](const IndexMetadata& r) { return r.uuid == i.uuid; });
  });
  c.final_indices.insert(c.final_indices.end(), ci.new_indices.begin(), ci.new_indices.end());
  return {};
}

// Replaces groups of fragments and brings the indices in line. No row ids are assigned here,
// unlike in Append: a new fragment keeps whatever row id record it came with.
Status apply_operation(ManifestChange& c, const op::Rewrite& r) {
  VIMRA_TRY(c.take_existing());
  VIMRA_TRY(apply_rewrite_groups(c.final_fragments, r.groups, c.next_fragment_id, c.current->version));
  // With stable row ids an index refers to rows by ids that a move does not change, so only its
  // fragment coverage is updated. Without them the index had to be rewritten, and the entry takes
  // the new index's uuid too.
  if (c.next_row_id) {
    for (IndexMetadata& i : c.final_indices) {
      if (!i.fragment_bitmap) continue;
      VIMRA_ASSIGN_OR_RETURN(RoaringBitmap b, rewrite_fragment_bitmap(*i.fragment_bitmap, r.groups));
      i.fragment_bitmap = std::move(b);
    }
  } else {
    VIMRA_TRY(remap_rewritten_indices(c.final_indices, r.rewritten_indices, r.groups));
  }
  if (r.frag_reuse_index) {
    // The old entry of that name goes first, so the list holds one after the push.
    remove_indices_named(c.final_indices, r.frag_reuse_index->name);
    c.final_indices.push_back(*r.frag_reuse_index);
  }
  return {};
}

Status apply_operation(ManifestChange& c, const op::DataReplacement& r) {
  return apply_data_replacement(r, c.current, c.operation, c.final_fragments);
}

// The operation brings the complete fragment list, taken as it is: nothing is numbered and no row
// ids are assigned. Pruning follows because the merged schema may lack fields that an index was
// built on.
Status apply_operation(ManifestChange& c, const op::Merge& m) {
  c.final_fragments = m.fragments;
  prune_index_list(c.final_indices, c.schema);
  return {};
}

Status apply_operation(ManifestChange&, const op::Restore&) {
  return std::unexpected(VimraError::internal("A Restore is committed by its own path, not as a manifest change"));
}

// The fragments stay; the highest id is moved later, in apply_manifest_settings.
Status apply_operation(ManifestChange& c, const op::ReserveFragments&) { return c.keep_existing(); }

// Removes, replaces and adds fragments in one step, then corrects the indices whose fields were
// rewritten.
Status apply_operation(ManifestChange& c, const op::Update& u) {
  VIMRA_TRY(need_existing(c.current, c.operation));
  table_format::FragmentSeq::Builder next;
  change_existing(
      *c.current->fragments, next, [&](const Fragment& f) { return contains(u.removed_fragment_ids, f.id); },
      [&](const Fragment& f) -> const Fragment* {
        auto first = std::find_if(u.updated_fragments.begin(), u.updated_fragments.end(),
                                  [&](const Fragment& x) { return x.id == f.id; });
        return first != u.updated_fragments.end() ? &*first : nullptr;
      });
  // An index on a modified field no longer matches the updated fragments, so they leave its
  // coverage. With field 3 modified in fragment 2, an index on field 3 covering {1, 2} is left
  // with {1}.
  if (!u.fields_modified.empty()) {
    for (IndexMetadata& i : c.final_indices) {
      if (!i.fragment_bitmap) continue;
      bool touched = std::any_of(i.fields.begin(), i.fields.end(), [&](int32_t id) {
        // A negative field id is ruled out first; cast to unsigned it could equal a large id in
        // the modified list.
        return id >= 0 && std::find(u.fields_modified.begin(), u.fields_modified.end(),
                                    static_cast<uint32_t>(id)) != u.fields_modified.end();
      });
      if (!touched) continue;
      for (const Fragment& f : u.updated_fragments) {
        if (f.id <= kMaxFragmentId) i.fragment_bitmap->remove(static_cast<uint32_t>(f.id));
      }
    }
  }
  std::vector<Fragment> added = u.new_fragments;
  number_fragments(added, c.next_fragment_id);
  VIMRA_TRY(c.with_row_ids(added));
  for (Fragment& f : added) next.push_back(std::move(f));
  c.built = std::move(next).finish();
  // Comes after the bitmaps were cut, so that an index that just lost its last fragment is pruned
  // in this same version.
  prune_index_list(c.final_indices, c.schema);
  if (u.mem_wal_to_flush) {
    // The entry as the operation names it is passed as removed and a copy in state Flushed as
    // updated, so the state change is part of the same commit as the data.
    MemWal flushed = *u.mem_wal_to_flush;
    flushed.state = MemWalState::Flushed;
    VIMRA_TRY(apply_mem_wal_state_change(c.transaction.read_version, c.committed_version, c.final_indices, {},
                                         {flushed}, {*u.mem_wal_to_flush}, *c.options.clock));
  }
  return {};
}

// Narrows the table to the fields of the new schema without rewriting data. For a schema of fields
// {2, 3}, a file over [1, 2] stays, because field 2 is still read from it, and a file over [1] is
// dropped from the fragment.
Status apply_operation(ManifestChange& c, const op::Project&) {
  VIMRA_TRY(c.take_existing());
  std::unordered_set<int32_t> ids;
  for (const Field* f : c.schema.fields_pre_order()) ids.insert(f->id);
  for (Fragment& f : c.final_fragments) {
    erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(), [&](int32_t id) { return ids.contains(id); });
    });
  }
  prune_index_list(c.final_indices, c.schema);
  return {};
}

// Only the manifest's settings change, and apply_manifest_settings does that once the manifest
// exists.
Status apply_operation(ManifestChange& c, const op::UpdateConfig&) { return c.keep_existing(); }

Status apply_operation(ManifestChange& c, const op::UpdateMemWalState& s) {
  VIMRA_TRY(c.keep_existing());
  return apply_mem_wal_state_change(c.transaction.read_version, c.committed_version, c.final_indices, s.added,
                                    s.updated, s.removed, *c.options.clock);
}

// ---- the steps around the operation ----

// The next version's schema: the operation's own for the kinds that carry one, else the
// current one.
Result<Schema> next_schema(const Operation& operation, const Manifest* current) {
  // Kinds that carry no schema fail here when there is no current manifest, before their
  // apply_operation is reached.
  Schema schema;
  if (const auto* o = operation.get_if<op::Overwrite>()) {
    schema = o->schema;
  } else if (const auto* m = operation.get_if<op::Merge>()) {
    schema = m->schema;
  } else if (const auto* p = operation.get_if<op::Project>()) {
    schema = p->schema;
  } else if (current != nullptr) {
    schema = current->schema;
  } else {
    return std::unexpected(VimraError::internal("Cannot create a new dataset without a schema"));
  }
  return schema;
}

// The id the next version's first new fragment gets: past every current one, from 0 after an
// overwrite or for a new dataset.
uint64_t first_new_fragment_id(const Operation& operation, const Manifest* current) {
  uint64_t next_fragment_id = 0;
  if (!operation.is<op::Overwrite>() && current != nullptr) {
    if (current->max_fragment_id) {
      // Widened before adding: after id 4294967295 the next is 4294967296, which the 32-bit check
      // then refuses, where a 32-bit sum would wrap to 0.
      next_fragment_id = uint64_t{*current->max_fragment_id} + 1;
    } else if (!current->fragments->empty()) {
      uint64_t largest = 0;
      // Without a recorded highest id it is found from the fragments: ids 3 and 7 give 8 as the
      // next.
      for (const Fragment& f : *current->fragments) largest = std::max(largest, f.id);
      // A largest id of 2^64-1 has no successor; the range check below refuses what it would number.
      next_fragment_id = largest == UINT64_MAX ? largest : largest + 1;
    }
  }
  return next_fragment_id;
}

// The stable row id the next version's new rows start at; none for a dataset without stable
// row ids.
std::optional<uint64_t> first_new_row_id(const Manifest* current, const ManifestBuildOptions& options) {
  std::optional<uint64_t> next_row_id;
  // For an existing dataset its own flag decides and the option is not looked at; the option
  // counts only when a dataset is created.
  if (current != nullptr) {
    if (current->reader_feature_flags & table_format::kFeatureStableRowIds) next_row_id = current->next_row_id;
  } else if (options.stable_row_ids) {
    next_row_id = 0;
  }
  return next_row_id;
}

bool by_id(const Fragment& a, const Fragment& b) { return a.id < b.id; }

// The fragments in id order, each id within 32 bits.
Status sort_final_fragments(std::vector<Fragment>& final_fragments) {
  // Once sorted, checking the last id covers the whole list.
  std::stable_sort(final_fragments.begin(), final_fragments.end(), by_id);
  // Fragment ids are 32-bit wherever they meet a bitmap or a row address; a larger one
  // would alias another fragment there.
  if (!final_fragments.empty() && final_fragments.back().id > kMaxFragmentId) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Fragment id {} does not fit in 32 bits", final_fragments.back().id)));
  }
  return {};
}

// The data file version the caller asked for, if any.
Result<std::optional<VimraFileVersion>> requested_file_version(const ManifestBuildOptions& options) {
  std::optional<VimraFileVersion> requested;
  // An explicit format wins over the legacy_format flag. With neither set the result is empty,
  // which next_manifest reads as "no wish", not as a default version.
  if (options.requested_storage_format) {
    VIMRA_ASSIGN_OR_RETURN(requested, datafile::parse_file_version(options.requested_storage_format->version));
  } else if (options.legacy_format) {
    requested = *options.legacy_format ? VimraFileVersion::Legacy : VimraFileVersion::V2_0;
  }
  return requested;
}

// The next manifest over `schema` and `fragments`: the current version's settings carried
// over, or for a new dataset the storage version its data files have (the requested one when
// they have none).
Result<Manifest> next_manifest(const Operation& operation, const Manifest* current, Schema schema,
                               table_format::FragmentList fragments,
                               std::optional<VimraFileVersion> requested, std::optional<uint64_t> new_blob_version) {
  Manifest manifest;
  if (current != nullptr) {
    DataStorageFormat format = current->data_storage_format;
    // On an existing dataset only an overwrite can change the format, as it replaces the data
    // files; for other operations the request is ignored.
    if (operation.is<op::Overwrite>() && requested) format = DataStorageFormat::of(*requested);
    manifest = Manifest::create(std::move(schema), fragments, std::move(format),
                                new_blob_version ? new_blob_version : current->blob_dataset_version);
    manifest.version = current->version + 1;
    // Carried over even for an overwrite, which numbers its own fragments from 0.
    manifest.max_fragment_id = current->max_fragment_id;
    manifest.next_row_id = current->next_row_id;
    manifest.config = current->config;
    // Most fragments are the current version's: the writer reuses their encodings, or
    // for a version read from its file the records as read.
    manifest.encoded_fragments = current->reusable_encodings();
  } else {
    // The files decide for a new dataset: files of V2_1 with no request give V2_1, and with a
    // request for Legacy an error. With no files the request is used, and with neither V2_0.
    VIMRA_ASSIGN_OR_RETURN(std::optional<VimraFileVersion> found, table_format::infer_storage_version(*fragments));
    VimraFileVersion chosen = VimraFileVersion::V2_0;
    if (!found) {
      if (requested) chosen = *requested;
    } else {
      if (requested && *requested != *found) {
        return std::unexpected(VimraError::invalid_input(
            fmt::format("User requested data storage version ({}) does not match version in data files ({})",
                        encoding::version_display(*requested), encoding::version_display(*found))));
      }
      chosen = *found;
    }
    manifest = Manifest::create(std::move(schema), fragments, DataStorageFormat::of(chosen), new_blob_version);
  }
  return manifest;
}

// What three operations set in the manifest itself: the config an UpdateConfig changes, the
// fragment ids a ReserveFragments holds back, the config values an Overwrite brings.
Status apply_manifest_settings(const Operation& operation, Manifest& manifest) {
  if (const auto* u = operation.get_if<op::UpdateConfig>()) {
    VIMRA_TRY(apply_update_config(*u, manifest));
  } else if (const auto* r = operation.get_if<op::ReserveFragments>()) {
    // Reserved ids are handed out later; wrapping would hand out ids already in use.
    uint32_t reserved = 0;
    // With a highest id of 9, reserving 5 moves it to 14: ids 10 to 14 are held back and the next
    // new fragment gets 15.
    if (__builtin_add_overflow(manifest.max_fragment_id.value_or(0), r->num_fragments, &reserved)) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Cannot reserve {} fragment ids after fragment id {}: fragment ids are 32-bit", r->num_fragments,
                      manifest.max_fragment_id.value_or(0))));
    }
    manifest.max_fragment_id = reserved;
  } else if (const auto* o = operation.get_if<op::Overwrite>()) {
    if (o->config_upsert_values) {
      for (const auto& [k, v] : *o->config_upsert_values) manifest.config[k] = v;
    }
  }
  return {};
}

}  // namespace

// Builds the version after `current`, or the first version when `current` is null. The inputs are
// not changed; `current_indices` is taken by value and becomes the working copy the operation
// edits.
Result<NextManifest> manifest_from_transaction(const Transaction& transaction, const Manifest* current,
                                               std::vector<IndexMetadata> current_indices,
                                               const std::string& transaction_file,
                                               const ManifestBuildOptions& options,
                                               std::optional<uint64_t> new_blob_version) {
  const Operation& operation = transaction.operation;
  // Existing rows have no stable ids to carry on from, so the feature can be asked for only at
  // creation or on a dataset that already has it. An overwrite is no exception.
  if (options.stable_row_ids && current != nullptr && (current->reader_feature_flags & table_format::kFeatureStableRowIds) == 0) {
    return std::unexpected(VimraError::not_supported("Cannot enable stable row ids on existing dataset"));
  }

  VIMRA_ASSIGN_OR_RETURN(Schema schema, next_schema(operation, current));
  // The values follow the member order of ManifestChange, so a member added there must be added
  // here in the same place. `built` and `keeps_current` keep their defaults.
  ManifestChange change{transaction,
                        operation,
                        current,
                        schema,
                        options,
                        current != nullptr ? current->version + 1 : 1,
                        first_new_fragment_id(operation, current),
                        first_new_row_id(current, options),
                        {},
                        std::move(current_indices)};
  // Must run before the schema is moved into next_manifest below, because `change` refers to that
  // same object.
  VIMRA_TRY(std::visit([&](const auto& o) { return apply_operation(change, o); }, operation.kind));
  table_format::FragmentList fragments;
  // A list read from another writer's manifest may be out of order: that one is copied
  // and sorted as any other.
  auto in_order = [](const table_format::FragmentSeq& list) {
    return std::is_sorted(list.begin(), list.end(), by_id) && (list.empty() || list.back().id <= kMaxFragmentId);
  };
  // `fragments` is set only when a list can be used as it stands. Otherwise it stays null, and the
  // plain copy in `final_fragments` is sorted and range-checked below.
  if (change.keeps_current) {
    const table_format::FragmentSeq& kept = *current->fragments;
    if (in_order(kept)) {
      fragments = current->fragments;
    } else {
      change.final_fragments = kept.to_vector();
    }
  } else if (change.built) {
    if (in_order(*change.built)) {
      fragments = table_format::FragmentList(std::move(*change.built));
    } else {
      change.final_fragments = change.built->to_vector();
    }
  }
  if (fragments == nullptr) {
    VIMRA_TRY(sort_final_fragments(change.final_fragments));
    fragments = std::make_shared<const std::vector<Fragment>>(std::move(change.final_fragments));
  }

  VIMRA_ASSIGN_OR_RETURN(std::optional<VimraFileVersion> requested, requested_file_version(options));
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest,
                         next_manifest(operation, current, std::move(schema), fragments, requested, new_blob_version));
  manifest.tag = transaction.tag;

  VIMRA_TRY(finish_manifest_fields(manifest, options));
  // After finish_manifest_fields, so that a reservation adds to the highest id as raised by the
  // fragments.
  VIMRA_TRY(apply_manifest_settings(operation, manifest));

  manifest.transaction_file = transaction_file;
  // Replaces the value copied from the current manifest with the counter as the operation left it:
  // 50 rows appended at 100 store 150.
  if (change.next_row_id) manifest.next_row_id = *change.next_row_id;
  return NextManifest{std::move(manifest), std::move(change.final_indices)};
}

}  // namespace vimra
