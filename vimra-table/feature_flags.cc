/*
 * Gates access to a manifest on its two feature-flag words, rebuilds those words from the
 * manifest's contents, and loads its index list. The two checks test the same words that
 * apply_feature_flags stores, so a change to fragments or configuration shows up in them only
 * after that function has run again. Reading the indexes does not consult the words.
 */
#include "vimra-table/feature_flags.h"

#include <fmt/format.h>

#include "vimra-io/frames.h"

namespace vimra::table_format {

Status check_reader_flags(const Manifest& manifest) {
  if (io::reader_flags_supported(manifest.reader_feature_flags)) return {};
  return std::unexpected(VimraError::not_supported(fmt::format(
      "This dataset cannot be read by this version of Vimra. Please upgrade Vimra to read this dataset.\n Flags: {}",
      manifest.reader_feature_flags)));
}

Status check_writer_flags(const Manifest& manifest) {
  if (io::writer_flags_supported(manifest.writer_feature_flags)) return {};
  return std::unexpected(VimraError::not_supported(
      fmt::format("This dataset cannot be written by this version of Vimra. Please upgrade Vimra to write to this "
                  "dataset.\n Flags: {}",
                  manifest.writer_feature_flags)));
}

Status apply_feature_flags(Manifest& manifest, bool enable_stable_row_ids) {
  uint64_t reader = 0;
  uint64_t writer = 0;
  bool deletions = false;
  bool row_ids = enable_stable_row_ids;
  for (const Fragment& f : *manifest.fragments) {
    deletions = deletions || f.deletion_file.has_value();
    row_ids = row_ids || f.row_id_meta.has_value();
  }
  if (deletions) {
    reader |= kFeatureDeletionFiles;
    writer |= kFeatureDeletionFiles;
  }
  // One fragment with row ids is enough to demand them of all, and a fragment without them may
  // come before it, so this needs a second pass. With an empty fragment list the request alone
  // sets the bits.
  if (row_ids) {
    for (const Fragment& f : *manifest.fragments) {
      if (!f.row_id_meta) return std::unexpected(VimraError::invalid_input("All fragments must have row ids"));
    }
    reader |= kFeatureStableRowIds;
    writer |= kFeatureStableRowIds;
  }
  // Only the writer word gets this bit, so a configuration never stops a reader.
  if (!manifest.config.empty()) writer |= kFeatureTableConfig;
  // Both words are stored only after the row id check, so an error leaves the manifest unchanged.
  // They are replaced, not merged: the deletion bit disappears once no fragment has a deletion
  // file.
  manifest.reader_feature_flags = reader;
  manifest.writer_feature_flags = writer;
  return {};
}

Result<std::vector<IndexMetadata>> read_manifest_indexes(const io::ObjectStore& store,
                                                         const ManifestLocation& location, const Manifest& manifest) {
  if (!manifest.index_section) return std::vector<IndexMetadata>{};
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader,
                         location.size ? store.open_reader_once(location.path, *location.size) : store.open(location.path));
  VIMRA_ASSIGN_OR_RETURN(vimra::table::IndexSection section,
                         io::read_message<vimra::table::IndexSection>(*reader, *manifest.index_section));
  return indices_from_section(std::move(*section.mutable_indices()));
}

}  // namespace vimra::table_format
