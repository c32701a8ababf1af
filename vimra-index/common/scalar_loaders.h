#pragma once
// The loader of each scalar index kind. A loader opens the index in `store` (its directory),
// remaps it through the dataset's fragment-reuse index when there is one, and keeps what it
// loads later in `index_cache` (a handle scoped to the index).

#include <memory>

#include "vimra-core/cache.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/frag_reuse/frag_reuse.h"

namespace vimra::index {

using ScalarIndexLoad = Result<ScalarIndexRef> (*)(IndexStoreRef store,
                                                   std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                   const VimraCache& index_cache);

// The loader of `kind`; null for a kind that has none.
ScalarIndexLoad scalar_index_loader(ScalarIndexType kind);

// Opens an index of `kind`. A kind without a loader is NotSupported, naming the kind.
Result<ScalarIndexRef> load_scalar_index(ScalarIndexType kind, IndexStoreRef store,
                                         std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                         const VimraCache& index_cache);

// Puts another loader in the place of `kind`'s while it lives, the kind's own back after; for
// tests that stand an index of their own in for a kind. One at a time per kind.
class ScopedScalarIndexLoader {
 public:
  ScopedScalarIndexLoader(ScalarIndexType kind, ScalarIndexLoad load);
  ~ScopedScalarIndexLoader();
  ScopedScalarIndexLoader(const ScopedScalarIndexLoader&) = delete;
  ScopedScalarIndexLoader& operator=(const ScopedScalarIndexLoader&) = delete;

 private:
  ScalarIndexType kind_;
  ScalarIndexLoad previous_;
};

}  // namespace vimra::index
