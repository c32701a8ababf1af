#pragma once
// Opening the scalar indices of a dataset version: by name (the dataset as the
// `ScalarIndexLoader` of index searches) or by uuid. The kind decides the loader; the index's
// store, the version's fragment-reuse index and a cache handle scoped to the index go to it,
// and the opened index stays in the index cache, keyed by its uuid and the fragment-reuse
// index's, so that opening it again costs one lookup.

#include <memory>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/index_lookup.h"

namespace vimra {

// An opened scalar index as the index cache holds it: weighed by the index's own size,
// everything it owns and 24 bytes.
struct CachedScalarIndex {
  index::ScalarIndexRef index;
  size_t deep_size() const { return index->deep_size_of() + 24; }
};

// The index whose uuid text (canonical, lower case) is `uuid`, on `column`. Any other text
// is `Index` "Index with id {} does not exist", as is a uuid no entry has.
Result<index::ScalarIndexRef> open_scalar_index(const Dataset& dataset, std::string_view column, std::string_view uuid,
                                                index::MetricsCollector& metrics);

// Whether this build has a loader for the kind of `index` (on `column`, a dotted path).
Result<bool> can_open_scalar_index(const Dataset& dataset, const IndexMetadata& index, std::string_view column);

// The store over `<dataset>/_indices/<uuid>`, its file metadata kept in the dataset's
// metadata cache under the directory's path. No I/O. `uuid` must be canonical uuid text.
std::shared_ptr<index::VimraIndexStore> open_index_store(const Dataset& dataset, const Uuid& uuid);

// The cache key of an opened index: its uuid text, then "-" and the fragment-reuse index's
// uuid text when the version has one.
std::string opened_index_key(const Uuid& uuid, const std::optional<Uuid>& frag_reuse);

}  // namespace vimra
