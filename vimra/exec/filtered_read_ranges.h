#pragma once
// Row-offset range arithmetic of the filtered read: the live rows of a fragment, planned
// ranges less deleted rows, and the cut of a fragment's ranges by a scan range counted
// across fragments.

#include <cstdint>
#include <vector>

#include "vimra-core/deletion.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-io/read_batch_params.h"

namespace vimra {

// The maximal runs of offsets 0 .. n - 1 that are not deleted, ascending, none empty.
// Without a deletion vector: the one range 0..n, also when n is 0.
std::vector<RowRange> live_row_ranges(uint64_t num_physical_rows, const DeletionVector* deletion_vector);

// The ranges (ascending, not overlapping) less the deleted offsets; neighbours are not
// merged, empty ranges vanish.
std::vector<RowRange> subtract_deleted_rows(std::vector<RowRange> ranges, const DeletionVector& deletion_vector);

// The offsets 0 .. n - 1 of fragment `fragment_id` that `mask` selects, as maximal ascending
// runs, for a fragment whose row ids are its row addresses (no stable row ids): the ranges a
// sequence of those ids would map the mask to, without making a bitmap of all its rows.
std::vector<RowRange> masked_offset_ranges(const RowIdMask& mask, uint32_t fragment_id, uint64_t num_physical_rows);

// The part of a fragment's `ranges` that a scan range [start, end) keeps, the fragment's
// rows taking the scan positions offset .. offset + rows - 1. The ranges are walked in order:
// the first rows before the scan range are passed over and the rows inside it retained.
std::vector<RowRange> cut_ranges_to_scan_range(std::vector<RowRange> ranges, uint64_t offset, uint64_t rows,
                                                   RowRange scan_range);

}  // namespace vimra
