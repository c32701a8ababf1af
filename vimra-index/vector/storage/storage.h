#pragma once
// What every per-partition vector storage and its distance calculators offer. Checked at
// compile time: graph search and construction are templates over these, so an HNSW graph
// over PQ, SQ or flat storage is one generic code path.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

// The values of the visible lists of a fixed-size-list array (a slice's own), as M's type.
template <typename M>
std::span<const typename M::Native> list_values(const arrow::FixedSizeListArray& a) {
  return arrow::as<arrow::PrimitiveArray<M>>(*a.values())
      .values()
      .subspan(static_cast<size_t>(a.value_offset(0)),
               static_cast<size_t>(a.length()) * static_cast<size_t>(a.value_length()));
}

// Asks for the 64-byte cache lines of the `bytes` from p on. Each request is an asm
// statement of its own: GCC 12 drops a loop of __builtin_prefetch as work without effect
// once it is inlined through a view's pointer (a search's list and vector prefetches then
// vanished from the code), and an asm statement it keeps.
inline void prefetch_lines(const void* p, size_t bytes) {
  const char* at = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(at[off]));
#else
    __builtin_prefetch(at + off);
#endif
  }
}

// The rows of a storage held by another run in another order (a graph's node blocks, which
// keep each vector beside its neighbour list): row i's values are the first bytes at
// base + position_of[i] * stride, and position p holds row row_of[p]. The owner keeps the
// run and both maps alive.
struct PlacedRows {
  std::shared_ptr<const void> owner;
  const char* base = nullptr;
  size_t stride = 0;
  const uint32_t* position_of = nullptr;
  const uint32_t* row_of = nullptr;
  size_t len = 0;
  const char* row(uint32_t id) const { return base + static_cast<size_t>(position_of[id]) * stride; }
  const char* at(size_t position) const { return base + position * stride; }
  // Whether these are `n` rows of at least `row_bytes` each, the two maps each other's
  // inverse over them.
  bool stand_for(size_t n, size_t row_bytes) const {
    if (len != n || base == nullptr || position_of == nullptr || row_of == nullptr || stride < row_bytes) return false;
    for (size_t p = 0; p < n; ++p) {
      if (row_of[p] >= n || position_of[row_of[p]] != p) return false;
    }
    return true;
  }
};

class FragReuseIndex;
// Storages loaded with one apply its remapping to their rows as they are built.
using FragReuseIndexRef = std::shared_ptr<const FragReuseIndex>;
// A stored batch of `_rowid` and one more column with the index's remapping applied (rows
// it dropped removed); the batch itself without an index.
Result<arrow::RecordBatch> with_frag_reuse(const arrow::RecordBatch& batch, const FragReuseIndexRef& frag_reuse_index);

template <typename C>
concept DistCalculator = requires(const C& c, uint32_t id, size_t k_hint) {
  { c.distance(id) } -> std::convertible_to<float>;
  { c.distance_all(k_hint) } -> std::convertible_to<std::vector<float>>;
};

template <typename S>
concept VectorStore = requires(const S& s, uint32_t id, const RowIdMap& map) {
  { s.len() } -> std::convertible_to<size_t>;
  { s.is_empty() } -> std::convertible_to<bool>;
  { s.distance_type() } -> std::same_as<linalg::DistanceType>;
  { s.row_id(id) } -> std::convertible_to<uint64_t>;
  { s.to_batches() } -> std::convertible_to<std::vector<arrow::RecordBatch>>;
  { s.dist_calculator_from_id(id) } -> DistCalculator;
  { s.distance_between(id, id) } -> std::convertible_to<float>;
  s.remap(map);
};

}  // namespace vimra::index
