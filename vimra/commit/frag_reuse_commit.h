#pragma once
// Writing a new fragment-reuse entry, and merging into a transaction's entry the history
// that concurrent commits recorded meanwhile. Every change builds a whole new entry under
// a fresh uuid; an entry is never changed in place.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/rt/clock.h"
#include "vimra-core/error.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-io/object_store.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// Where a new entry is written and which version it describes.
struct FragReuseTarget {
  const io::ObjectStore& store;
  objstore::Path base;
  uint64_t dataset_version = 0;
  const rt::Clock& clock = rt::Clock::system();
};

// The versions stably sorted by dataset version, inline up to 204,800 encoded bytes, else
// in `_indices/{uuid}/details.binpb`; the store's errors pass unchanged.
Result<IndexMetadata> build_frag_reuse_index_metadata(std::vector<index::FragReuseVersion> versions,
                                                      RoaringBitmap fragment_bitmap, const FragReuseTarget& target,
                                                      const IndexMetadata* previous);

// A CreateIndex that writes the fragment-reuse entry: its history, then the newest
// version of each collected entry, as one new entry in place of the old.
Status rebase_frag_reuse_create_index(Transaction& transaction, const std::vector<IndexMetadata>& collected,
                                      const FragReuseTarget& target);

// A Rewrite that carries the fragment-reuse entry: drops the versions older than what the
// collected entries keep. A history it needs a bound of but that has no versions is
// `Index`.
Status rebase_frag_reuse_rewrite(Transaction& transaction, const std::vector<IndexMetadata>& collected,
                                 const FragReuseTarget& target);

}  // namespace vimra
