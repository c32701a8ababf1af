#include "vimra-table/row_id_index.h"

#include <algorithm>

namespace vimra::table_format {

Result<RowIdIndex> RowIdIndex::make(
    const std::vector<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>>& fragments, bool allow_overlap) {
  struct Pending {
    std::pair<uint64_t, uint64_t> key;
    const U64Segment* segment;
    U64Segment addresses;
  };
  std::vector<Pending> entries;
  size_t bytes = 0;
  for (const auto& [fragment_id, sequence] : fragments) {
    if (!sequence) continue;
    uint64_t base = uint64_t{fragment_id} << 32;
    uint64_t position = 0;
    for (const auto& segment : sequence->segments()) {
      uint64_t n = segment.len();
      if (auto key = segment.range()) {
        entries.push_back({*key, &segment, U64Segment::range(base + position, base + position + n)});
      }
      position += n;
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key.first < b.key.first; });
  if (!allow_overlap) {
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      if (entries[i].key.second >= entries[i + 1].key.first) {
        return std::unexpected(VimraError::not_supported("Overlapping ranges are not yet supported"));
      }
    }
  }
  RowIdIndex index;
  for (auto& e : entries) {
    bytes += sizeof(Mapping) + 64;
    if (auto* a = std::get_if<U64Segment::Array>(&e.segment->kind())) bytes += a->array.len() * 8;
    if (auto* a = std::get_if<U64Segment::SortedArray>(&e.segment->kind())) bytes += a->array.len() * 8;
    if (auto* h = std::get_if<U64Segment::RangeWithHoles>(&e.segment->kind())) bytes += h->holes.len() * 8;
    if (auto* b = std::get_if<U64Segment::RangeWithBitmap>(&e.segment->kind())) bytes += b->bitmap.data.size();
    index.map_.insert(e.key.first, e.key.second, Mapping{*e.segment, std::move(e.addresses)});
  }
  index.bytes_ = bytes;
  return index;
}

std::optional<uint64_t> RowIdIndex::get(uint64_t row_id) const {
  const Mapping* m = map_.get(row_id);
  if (m == nullptr) return std::nullopt;
  auto position = m->row_ids.position(row_id);
  if (!position) return std::nullopt;
  return m->addresses.get(*position);
}

size_t RowIdIndex::deep_size() const { return sizeof(RowIdIndex) + bytes_; }

}  // namespace vimra::table_format
