/*
 * Boils each fragment of a rewrite group down to a digest, then hands the old and new digests with
 * the changed addresses to the index library, which builds the map.
 */
#include "vimra/optimize/row_address_map.h"

namespace vimra {

Result<index::FragDigest> digest_fragment(const table_format::Fragment& fragment) {
  if (!fragment.physical_rows) {
    return std::unexpected(VimraError::invalid_input("Fragment doesn't have physical rows recorded"));
  }
  uint64_t deleted = 0;
  if (fragment.deletion_file && fragment.deletion_file->num_deleted_rows) deleted = *fragment.deletion_file->num_deleted_rows;
  // Physical rows still include the deleted ones: id 7 with 100 rows, 10 deleted, gives {7, 100,
  // 10}.
  return index::FragDigest{fragment.id, *fragment.physical_rows, deleted};
}

Result<index::RowIdMap> build_group_row_address_map(const RoaringBitmap64& changed,
                                                           const std::vector<table_format::Fragment>& old_fragments,
                                                           const std::vector<table_format::Fragment>& new_fragments) {
  std::vector<index::FragDigest> old_digests, new_digests;
  // The first fragment that fails to digest ends the call, before any map is built.
  for (const auto& f : old_fragments) old_digests.push_back(VIMRA_TRY(digest_fragment(f)));
  for (const auto& f : new_fragments) new_digests.push_back(VIMRA_TRY(digest_fragment(f)));
  return index::transpose_row_addrs(changed, old_digests, new_digests);
}

}  // namespace vimra
