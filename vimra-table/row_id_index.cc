/*
 * Flattens the fragments' segments into one map from id range to a pair of segments, ids and
 * addresses, matched by position. A lookup finds the range, then the id's position in it, then the
 * address there.
 */
#include "vimra-table/row_id_index.h"

#include <algorithm>
#include <unordered_set>

namespace vimra::table_format {

Result<RowIdIndex> RowIdIndex::make(
    const std::vector<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>>& fragments, bool allow_overlap) {
  struct Pending {
    std::pair<uint64_t, uint64_t> key;
    const U64Segment* segment;
    U64Segment addresses;
  };
  std::vector<Pending> entries;
  for (const auto& [fragment_id, sequence] : fragments) {
    if (!sequence) continue;
    uint64_t base = uint64_t{fragment_id} << 32;
    uint64_t position = 0;
    for (const auto& segment : sequence->segments()) {
      uint64_t n = segment.len();
      if (auto key = segment.range()) {
        // Fragment 2's segment after 10 earlier rows gets addresses from (2 << 32) + 10.
        entries.push_back({*key, &segment, U64Segment::range(base + position, base + position + n)});
      }
      position += n;
    }
  }
  // Stable, so of two ranges with the same first id the later fragment's is inserted last and
  // wins.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key.first < b.key.first; });
  if (!allow_overlap) {
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      // Bounds are inclusive: 0-9 then 9-12 is refused, 10-12 passes. Once sorted, any overlap
      // shows up between some neighbours.
      if (entries[i].key.second >= entries[i + 1].key.first) {
        return std::unexpected(VimraError::not_supported("Overlapping ranges are not yet supported"));
      }
    }
  }
  RowIdIndex index;
  for (auto& e : entries) {
    index.map_.insert(e.key.first, e.key.second, Mapping{*e.segment, std::move(e.addresses)});
  }
  return index;
}

std::optional<uint64_t> RowIdIndex::get(uint64_t row_id) const {
  const Mapping* m = map_.get(row_id);
  if (m == nullptr) return std::nullopt;
  auto position = m->row_ids.position(row_id);
  // A range gives only the bounds; an id in a gap has no position.
  if (!position) return std::nullopt;
  return m->addresses.get(*position);
}

size_t RowIdIndex::deep_size() const {
  size_t bytes = sizeof(RowIdIndex);
  std::unordered_set<const Mapping*> seen;
  map_.for_each_value([&](const std::shared_ptr<const Mapping>& m) {
    bytes += sizeof(std::pair<uint64_t, uint64_t>) + sizeof(Mapping);
    if (seen.insert(m.get()).second) bytes += m->row_ids.heap_bytes() + m->addresses.heap_bytes();
  });
  return bytes;
}

}  // namespace vimra::table_format
