/*
 * Repairs and checks a manifest that is built but not yet published, then completes its last
 * fields and passes it to the commit handler. The repair and the storage check may edit the
 * manifest in memory, while the statistics test just reads it. The fragment list sits behind a
 * shared pointer to a const vector, so the repair works on a copy and swaps in a new list instead
 * of editing one that others may hold.
 */
#include "vimra/commit/manifest_steps.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vimra-file/file_version.h"
#include "vimra-table/manifest_file.h"

namespace vimra {

namespace {

// Depth-first search through nested children; null when no field has the id. The pointer leads
// into the given tree, so it holds only while those vectors are not resized.
Field* find_field(std::vector<Field>& fields, int32_t id) {
  for (Field& f : fields) {
    if (f.id == id) return &f;
    if (Field* c = find_field(f.children, id)) return c;
  }
  return nullptr;
}

}  // namespace

Status repair_duplicate_field_ids(Manifest& manifest) {
  const auto& fragments = *manifest.fragments;
  if (std::all_of(fragments.begin(), fragments.end(), [](const Fragment& f) { return f.files.size() <= 1; })) return {};
  std::unordered_set<int32_t> duplicated;
  for (const Fragment& f : fragments) {
    // A fresh set per fragment, because the same id in different fragments is normal and only a
    // repeat within one counts. Negative ids are ignored.
    std::unordered_set<int32_t> seen;
    for (const DataFile& file : f.files)
      for (int32_t id : file.fields)
        if (id >= 0 && !seen.insert(id).second) duplicated.insert(id);
  }
  if (duplicated.empty()) return {};

  std::vector<int32_t> old_ids(duplicated.begin(), duplicated.end());
  // The set has no fixed order; sorting makes the new numbers the same for the same input.
  std::sort(old_ids.begin(), old_ids.end());
  // Every duplicated id must be a field to renumber; a caller's transaction may list one
  // that is not.
  for (int32_t id : old_ids) {
    if (manifest.schema.fields.empty() || find_field(manifest.schema.fields, id) == nullptr) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Field id {} is listed twice in one fragment but names no field of the schema", id)));
    }
  }
  // Read before anything is renumbered, so the new ids lie above the existing ones: duplicates 2
  // and 4 with a largest id of 9 become 10 and 11.
  int32_t next = manifest.max_field_id() + 1;
  std::unordered_map<int32_t, int32_t> renumber;
  for (int32_t id : old_ids) renumber.emplace(id, next++);

  std::vector<Fragment> repaired = fragments.to_vector();
  // Covers fragments that list an id just once too, since the schema field changes its id for all
  // of them. With id 2 renumbered to 10, files [1, 2] and [2, 3] become [1, 2] and [10, 3]: `met`
  // stops the earlier file from being changed.
  for (Fragment& f : repaired) {
    std::unordered_set<int32_t> met;
    // The last file that holds an id keeps it under the new number.
    for (auto file = f.files.rbegin(); file != f.files.rend(); ++file) {
      for (size_t i = 0; i < file->fields.size(); ++i) {
        const int32_t id = file->fields[i];
        auto it = renumber.find(id);
        if (it != renumber.end() && met.insert(id).second) file->fields.set(i, it->second);
      }
    }
  }
  // The lookup cannot return null, as each id was found in the schema above, and cannot hit a
  // field already renumbered, as new ids lie above the old ones.
  for (const auto& [old_id, new_id] : renumber) {
    find_field(manifest.schema.fields, old_id)->id = new_id;
  }
  // Must be collected after the renumbering, so that a file left with nothing but replaced ids
  // matches no field. A file with an empty field list is dropped as well.
  std::unordered_set<int32_t> schema_ids;
  for (const Field* f : manifest.schema.fields_pre_order()) schema_ids.insert(f->id);
  for (Fragment& f : repaired) {
    erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(), [&](int32_t id) { return schema_ids.contains(id); });
    });
  }
  // `fragments` refers to the old list, which this may free, so it must not be read afterwards.
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(repaired));
  return {};
}

Status check_data_storage_version(Manifest& manifest) {
  VIMRA_ASSIGN_OR_RETURN(VimraFileVersion storage, datafile::parse_file_version(manifest.data_storage_format.version));
  // The error is not returned at once because the branches differ: a legacy dataset wraps it in
  // its own message, any other passes it on unchanged.
  auto files = table_format::infer_storage_version(*manifest.fragments);
  if (storage == VimraFileVersion::Legacy) {
    if (!files) {
      // error text kept as a display: mixed file versions in a legacy table are Internal with the check's display
      return std::unexpected(VimraError::internal(fmt::format(
          "The dataset contains a mixture of file versions.  You will need to rollback to an earlier version: {}",
          files.error().to_string())));
    }
    // Without an inferred version the format stays as it is.
    if (*files && **files > VimraFileVersion::Legacy) manifest.data_storage_format = DataStorageFormat::of(**files);
    return {};
  }
  auto inferred = VIMRA_TRY(std::move(files));
  if (inferred && *inferred != storage) {
    return std::unexpected(VimraError::internal(
        fmt::format("The operation added files with version {}.  However, the data storage version is {}.",
                    encoding::version_display(*inferred), encoding::version_display(storage))));
  }
  return {};
}

bool fragments_need_statistics(const Manifest& manifest) {
  return std::any_of(manifest.fragments->begin(), manifest.fragments->end(), [](const Fragment& f) {
    if (!f.physical_rows) return true;
    uint64_t deleted = 0;
    if (f.deletion_file) {
      if (!f.deletion_file->num_deleted_rows) return true;
      deleted = *f.deletion_file->num_deleted_rows;
    }
    // Also true for a fragment of zero rows. Comparing instead of subtracting avoids unsigned
    // wrap-around when the deleted count exceeds the physical one.
    if (*f.physical_rows <= deleted) return true;
    return std::any_of(f.files.begin(), f.files.end(), [](const DataFile& d) { return d.file_size_bytes == 0; });
  });
}

table_format::CommitResult<table_format::ManifestLocation> finalize_and_commit_manifest(
    const io::ObjectStore& store, const table_format::CommitHandler& handler, const objstore::Path& base,
    Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices, const ManifestBuildOptions& options,
    table_format::ManifestNamingScheme scheme, const table_format::ManifestWriter& writer,
    const std::function<Status()>* before_publish, const std::function<void()>* after_publish) {
  VIMRA_TRY(finish_manifest_fields(manifest, options));
  // `after_publish` has an effect only together with `before_publish`; the plain commit does not
  // take it. When it is null, an empty function is passed.
  if (before_publish != nullptr) {
    return handler.commit_staged(manifest, std::move(indices), base, store, writer, scheme, *before_publish,
                                 after_publish != nullptr ? *after_publish : std::function<void()>());
  }
  return handler.commit(manifest, std::move(indices), base, store, writer, scheme);
}

}  // namespace vimra
