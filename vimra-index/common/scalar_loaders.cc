/*
 * Keeps one table of loader functions for the whole process, indexed by scalar index kind, and
 * opens indices through it. Lookups, opens and the scoped override reach an entry through the same
 * checked slot, and entries are atomic, so an override can be swapped in while other threads look
 * loaders up.
 */
#include "vimra-index/common/scalar_loaders.h"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra-index/scalar/label_list/label_list_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"

namespace vimra::index {

namespace {

// The kinds' own loaders, by ScalarIndexType code: BTree, Bitmap, LabelList, NGram, Inverted.
// A kind that is not built has none.
std::array<std::atomic<ScalarIndexLoad>, 5>& loaders() {
  static std::array<std::atomic<ScalarIndexLoad>, 5> table{
      load_btree_index,
      load_bitmap_index,
      load_label_list_index,
      load_ngram_index,
      load_inverted_index,
  };
  return table;
}

std::atomic<ScalarIndexLoad>& slot(ScalarIndexType kind) {
  const auto code = static_cast<size_t>(kind);
  // Indexing a std::array is unchecked, so a code of 5 or more, cast from a bad number, has to
  // stop here.
  VIMRA_CHECK(code < loaders().size(), "a scalar index kind has a loader slot");
  return loaders()[code];
}

}  // namespace

ScalarIndexLoad scalar_index_loader(ScalarIndexType kind) { return slot(kind).load(); }

Result<ScalarIndexRef> load_scalar_index(ScalarIndexType kind, IndexStoreRef store,
                                         std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                         const VimraCache& index_cache) {
  // Read once, so the pointer tested for null is the one called, even if an override is swapped in
  // between.
  ScalarIndexLoad load = scalar_index_loader(kind);
  if (load == nullptr) {
    return std::unexpected(
        VimraError::not_supported(fmt::format("Scalar indices of kind {} cannot be opened by this build", to_string(kind))));
  }
  return load(std::move(store), std::move(frag_reuse_index), index_cache);
}

// The exchange installs the new loader and fetches the old one in one step, leaving no gap for
// another swap.
ScopedScalarIndexLoader::ScopedScalarIndexLoader(ScalarIndexType kind, ScalarIndexLoad load)
    : kind_(kind), previous_(slot(kind).exchange(load)) {}

ScopedScalarIndexLoader::~ScopedScalarIndexLoader() { slot(kind_).store(previous_); }

}  // namespace vimra::index
