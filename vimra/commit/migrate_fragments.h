#pragma once
// Fragment records of older writers brought up to date: the physical row count and the
// deletion file's count of deleted rows filled in from the fragment's files.

#include <vector>

#include "vimra-core/error.h"
#include "vimra-table/fragment.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The records in the same order, each with its physical row count (read from its data when
// missing, or always with `recompute`) and its deletion file's deleted-row count (the length
// of its deletion vector when missing, or always with `recompute`). Up to the store's I/O
// parallelism of fragments at once; the first error is returned.
Result<std::vector<table_format::Fragment>> migrate_fragments(const Dataset& dataset,
                                                              std::vector<table_format::Fragment> fragments,
                                                              bool recompute);

}  // namespace vimra
