#pragma once
// What an index search (a vector partition, a full-text posting list) asks about the rows it
// found: which of them survive the deletions since the index was built, the fragments that
// left the dataset and the query's filter. The work behind it starts in the background when
// the prefilter is made, so it overlaps the index's own loading.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/row_id_mask.h"

namespace vimra::index {

class PreFilter {
 public:
  virtual ~PreFilter() = default;
  // Blocks until the mask is known; a failure of the work behind it comes back, each time,
  // as PrerequisiteFailed. Call it before `mask` and `selected_positions`.
  virtual Status wait_for_ready() const = 0;
  // Nothing to filter: every row survives, no need to wait.
  virtual bool is_empty() const = 0;
  // The rows that survive (shared, not copied).
  virtual std::shared_ptr<const RowIdMask> mask() const = 0;
  // The positions (from 0) of the values that survive, in input order.
  virtual std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const = 0;
};

using PreFilterRef = std::shared_ptr<const PreFilter>;

}  // namespace vimra::index
