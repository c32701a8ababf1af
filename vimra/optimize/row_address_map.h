#pragma once
// Where the rows of a rewrite group went: old row address -> new row address (none for a
// row the rewrite dropped), worked out from the fragments' row counts alone.

#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-table/fragment.h"

namespace vimra {

// The fragment's id, physical rows and recorded deleted rows (0 without a deletion file
// or a count). A fragment without a recorded physical row count is InvalidInput.
Result<index::FragDigest> digest_fragment(const table_format::Fragment& fragment);

// The map for the group's carried addresses, old and new fragments each in their order.
Result<index::RowIdMap> build_group_row_address_map(const RoaringBitmap64& changed,
                                                           const std::vector<table_format::Fragment>& old_fragments,
                                                           const std::vector<table_format::Fragment>& new_fragments);

}  // namespace vimra
