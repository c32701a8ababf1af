#pragma once
// What every opened index answers (`Index`), and what a scalar index answers besides
// (`ScalarIndex`). Opened indices are immutable and shared: any number of searches run on
// one at once. A holder recovers the concrete kind with dynamic_cast.

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sql/exec/stream.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-index/common/scalar_query.h"

namespace vimra::index {

class VectorSearchIndex;

class Index {
 public:
  virtual ~Index() = default;
  virtual std::string debug_string() const = 0;
  // The index object's own size plus everything it owns, shared parts once
  // (`index_deep_size` below does it for a kind).
  virtual size_t deep_size_of() const = 0;
  virtual size_t deep_size_of_children(DeepSizeContext& ctx) const = 0;
  // A JSON object describing the opened index.
  virtual Result<nlohmann::json> statistics() const = 0;
  // Loads what searches would load, ahead of them.
  virtual Status prewarm() const = 0;
  virtual IndexType index_type() const = 0;
  // The fragment ids the index covers.
  virtual Result<RoaringBitmap> calculate_included_frags() const = 0;
};

class ScalarIndex : public Index {
 public:
  // A scalar index is no vector index: every kind refuses, in its own words.
  virtual Result<std::shared_ptr<const VectorSearchIndex>> as_vector_index() const {
    return std::unexpected(VimraError::not_supported("a scalar index is not a vector index"));
  }
  // The rows whose value satisfies `query`; a query of a kind the index does not answer is
  // InvalidInput.
  virtual Result<SearchResult> search(const AnyQuery& query, MetricsCollector& metrics) const = 0;
  // Whether `remap` can carry the index through a compaction.
  virtual bool can_remap() const = 0;
  // This index with its rows moved by `mapping`, written into `destination`.
  virtual Status remap(const RowIdMap& mapping, const IndexStore& destination) const = 0;
  // This index with `new_data` (the column and `_rowid`) added, written into `destination`.
  virtual Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const = 0;
};

using ScalarIndexRef = std::shared_ptr<const ScalarIndex>;

// `deep_size_of` for a kind T: its own size and its children, the object itself counted as
// seen so that a handle back to it is not counted again.
template <typename T>
size_t index_deep_size(const T& self) {
  DeepSizeContext ctx;
  ctx.first_visit(&self);
  return sizeof(T) + self.deep_size_of_children(ctx);
}

}  // namespace vimra::index
