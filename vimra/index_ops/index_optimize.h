#pragma once
// Bringing indices up to date: for every index name, its deltas and the rows of the
// fragments none of them covers become one new index, and all new records are committed
// together in one CreateIndex.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

struct OptimizeOptions {
  // Only these names; none: every index.
  std::optional<std::vector<std::string>> index_names;
  // For a vector index: how many of the newest deltas are merged.
  size_t num_indices_to_merge = 1;
  bool retrain = false;
};

struct DeltaMergeResult {
  std::vector<table_format::IndexMetadata> removed;
  RoaringBitmap fragment_bitmap;
  Uuid new_uuid{};
  int32_t new_index_version = 0;
};

// Writes the merged index of one group (its records oldest first) into a new directory.
// A scalar group becomes its oldest delta updated with the rows of every fragment outside
// that delta's coverage, and replaces every delta of the group.
Result<DeltaMergeResult> merge_index_deltas(std::shared_ptr<const Dataset> dataset,
                                            const std::vector<table_format::IndexMetadata>& deltas,
                                            const OptimizeOptions& options);

// Merges every selected group and commits the result; with nothing selected nothing is
// committed and the handle stays where it was.
Status optimize_indices(Dataset& dataset, const OptimizeOptions& options = {});

}  // namespace vimra
