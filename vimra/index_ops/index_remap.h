#pragma once
// Carrying indices through a compaction: each index over a rewritten fragment is written
// anew with its row addresses translated (or kept when every row it listed is gone), and
// the (old, new) uuid pairs go into the Rewrite commit.

#include <memory>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra/transaction/operation.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

class IndexRemapper {
 public:
  virtual ~IndexRemapper() = default;
  // One pair per index that needed remapping, in index-list order; the first error ends it.
  virtual Result<std::vector<RewrittenIndex>> remap_indices(index::RowIdMap mapping,
                                                            const std::vector<uint64_t>& affected_fragments) = 0;
};

class IndexRemapperOptions {
 public:
  virtual ~IndexRemapperOptions() = default;
  virtual Result<std::unique_ptr<IndexRemapper>> create_remapper(const Dataset& dataset) const = 0;
};

// The remapper over a copy of the dataset handle.
class DatasetIndexRemapper final : public IndexRemapper {
 public:
  explicit DatasetIndexRemapper(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}
  Result<std::vector<RewrittenIndex>> remap_indices(index::RowIdMap mapping,
                                                    const std::vector<uint64_t>& affected_fragments) override;

 private:
  std::shared_ptr<const Dataset> dataset_;
};

struct DatasetIndexRemapperOptions final : IndexRemapperOptions {
  Result<std::unique_ptr<IndexRemapper>> create_remapper(const Dataset& dataset) const override;
};

// The uuid the index `uuid` has after the mapping: its own when the mapping drops exactly
// the rows of its fragments, else a fresh one naming the translated copy. `Index` errors:
// "Index with id {} does not exist", "Remapping indices with multiple fields is not
// supported", "expected inverted index", "Index type {} is not supported" (MemWal,
// FragmentReuse), and for a record whose field is gone from the schema.
Result<Uuid> remap_index(const Dataset& dataset, const Uuid& uuid, const index::RowIdMap& mapping);

}  // namespace vimra
