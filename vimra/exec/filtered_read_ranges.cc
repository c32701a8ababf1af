/*
 * Turns deletions, row id masks and scan ranges into lists of half-open row ranges. The functions
 * share no state and take and return plain lists, so the output of one can be the input of the
 * next. Inputs are walked once, in order, without going back, so subtract_deleted_rows would miss
 * deletions if its ranges were not ascending.
 */
#include "vimra/exec/filtered_read_ranges.h"

#include <algorithm>

namespace vimra {

std::vector<RowRange> live_row_ranges(uint64_t n, const DeletionVector* deletion_vector) {
  std::vector<RowRange> out;
  out.reserve(4);
  if (deletion_vector == nullptr) {
    out.emplace_back(0, n);
    return out;
  }
  if (n == 0) return out;
  // c is the first offset not yet decided. With n = 10 and offsets 0, 3 and 4 deleted, c goes 1,
  // 4, 5 and the output is [1, 3), [5, 10).
  uint64_t c = 0;
  auto it = deletion_vector->to_sorted_iter();
  while (c < n) {
    auto d = it.next();
    if (!d) break;
    if (*d == c) {
      ++c;
    } else if (*d > c) {
      out.emplace_back(c, std::min<uint64_t>(*d, n));
      c = uint64_t{*d} + 1;
    }
  }
  if (c < n) out.emplace_back(c, n);
  return out;
}

std::vector<RowRange> subtract_deleted_rows(std::vector<RowRange> ranges, const DeletionVector& deletion_vector) {
  std::vector<RowRange> out;
  out.reserve(4);
  auto it = deletion_vector.to_sorted_iter();
  std::optional<uint32_t> d = it.next();
  for (auto [s, e] : ranges) {
    while (d && *d < s) d = it.next();
    while (s < e && d && *d < e) {
      if (*d != s) out.emplace_back(s, *d);
      // Widened before the + 1, since a deleted offset of 2^32 - 1 would otherwise wrap to 0.
      s = uint64_t{*d} + 1;
      d = it.next();
    }
    if (s < e) out.emplace_back(s, e);
  }
  return out;
}

std::vector<RowRange> masked_offset_ranges(const RowIdMask& mask, uint32_t fragment_id, uint64_t num_physical_rows) {
  std::vector<RowRange> out;
  const uint64_t n = std::min<uint64_t>(num_physical_rows, uint64_t{1} << 32);
  const RoaringBitmap* blocked = nullptr;
  if (mask.block_list) {
    auto b = mask.block_list->inner().find(fragment_id);
    if (b != mask.block_list->inner().end()) {
      // Settled before bitmap() is read: below, a null blocked means that nothing is blocked, the
      // opposite of a full block.
      if (b->second.is_full()) return out;
      blocked = b->second.bitmap();
    }
  }
  auto add = [&](uint64_t offset) {
    if (!out.empty() && out.back().end == offset) {
      ++out.back().end;
    } else {
      out.push_back(RowRange{offset, offset + 1});
    }
  };
  const RoaringBitmap* allowed = nullptr;
  if (mask.allow_list) {
    auto a = mask.allow_list->inner().find(fragment_id);
    // An allow list without this fragment selects none of its rows, while a block list without it
    // blocks none.
    if (a == mask.allow_list->inner().end()) return out;
    allowed = a->second.bitmap();  // null: the whole fragment
  }
  if (allowed != nullptr) {
    auto it = allowed->iter();
    while (auto offset = it.next()) {
      if (*offset >= n) break;
      if (blocked == nullptr || !blocked->contains(*offset)) add(*offset);
    }
    return out;
  }
  // Every row but the blocked ones.
  uint64_t from = 0;
  if (blocked != nullptr) {
    auto it = blocked->iter();
    while (auto offset = it.next()) {
      if (*offset >= n) break;
      if (*offset > from) out.push_back(RowRange{from, *offset});
      from = uint64_t{*offset} + 1;
    }
  }
  if (from < n) out.push_back(RowRange{from, n});
  return out;
}

std::vector<RowRange> cut_ranges_to_scan_range(std::vector<RowRange> ranges, uint64_t offset, uint64_t rows,
                                                   RowRange scan_range) {
  const auto [s, e] = scan_range;
  const uint64_t skip = s > offset ? s - offset : 0;
  const uint64_t hi = std::min(e, offset + rows);
  const uint64_t lo = std::max(offset, s);
  const uint64_t take = hi > lo ? hi - lo : 0;
  // Relies on rows being the summed length of ranges: the scan range then covers them all and they
  // go back uncut.
  if (s <= offset && take == rows) return ranges;
  std::vector<RowRange> out;
  // With offset 100, rows 50, ranges [0, 20), [30, 60) and scan range [110, 130), skip is 10 and
  // take is 20, which gives [10, 20), [30, 40).
  uint64_t to_skip = skip;
  uint64_t to_take = take;
  for (auto [a, b] : ranges) {
    if (to_take == 0) break;
    uint64_t len = b - a;
    if (to_skip >= len) {
      to_skip -= len;
      continue;
    }
    a += to_skip;
    to_skip = 0;
    uint64_t n = std::min(to_take, b - a);
    if (n > 0) out.emplace_back(a, a + n);
    to_take -= n;
  }
  return out;
}

}  // namespace vimra
