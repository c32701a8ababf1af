#pragma once
// What the deltas of an index cover, opening an index of any kind by uuid, prewarming, and
// the MemWAL system index as the index cache holds it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/metrics.h"
#include "vimra/transaction/operation.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// For every delta of the index `name` (index-list order), the version's fragments its bitmap
// names, in manifest order. A delta without a bitmap is `Index` "Please upgrade vimra to 0.8+
// to use this function"; an unknown name gives no lists.
Result<std::vector<std::vector<table_format::Fragment>>> indexed_fragments(const Dataset& dataset,
                                                                            std::string_view name);

// The index `uuid` (canonical text) on `column`: one the index cache holds; else the
// fragment-reuse index, a vector index when its directory holds "index.idx", or a scalar
// index through `open_scalar_index`.
Result<std::shared_ptr<const index::Index>> open_generic_index(const Dataset& dataset, std::string_view column,
                                                               std::string_view uuid, index::MetricsCollector& metrics);

// The column an index record is opened by: the schema field its first field id names.
// `Index` "Index {} has no fields" or "Index {} names field {} which is not in the schema".
Result<std::string> index_column_name(const Dataset& dataset, const table_format::IndexMetadata& index);

// Opens the first delta of `name` by its own column and loads what its searches would load.
// `IndexNotFound` "name={}" when there is no such index.
Status prewarm_index(const Dataset& dataset, std::string_view name);

// The MemWAL entries of a dataset by region, then generation.
struct MemWalIndex {
  std::unordered_map<std::string, std::map<uint64_t, MemWal>> by_region;

  size_t num_regions() const { return by_region.size(); }
  size_t num_entries() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
};

MemWalIndex group_mem_wals(std::vector<MemWal> entries);

// The dataset's "__vimra_mem_wal" index, loaded once per index-cache key; none without one.
Result<std::shared_ptr<const MemWalIndex>> open_mem_wal_index(const Dataset& dataset,
                                                              index::MetricsCollector& metrics);

}  // namespace vimra
