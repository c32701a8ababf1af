#pragma once
// Which fragments the inverted indices of a full-text query's columns cover, so that the
// rows of the others can be searched one by one.

#include <string_view>

#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/common/fts_query.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// Adds the fragment bitmap of the inverted index on `column` to `covered`; false (nothing
// added) for an index that records no bitmap. InvalidInput "Column {} has no inverted
// index" without one.
Result<bool> add_column_index_fragments(const Dataset& dataset, std::string_view column, RoaringBitmap& covered);

// The walk over the searched leaves of `query` in tree order (boost: both sides, the
// negative one even after a false; boolean: must, should, then must_not; multi-match: every
// member), adding each leaf column's covered fragments to `covered`. True when every
// index it met records its fragments; the first false stops a multi-match or boolean walk.
// InvalidInput "the column must be specified in the query" for a leaf without a column.
Result<bool> collect_indexed_fragments(const index::FtsQuery& query, const Dataset& dataset, RoaringBitmap& covered);

}  // namespace vimra
