/*
 * Holds row ids in compact forms and answers length, position and value lookups on each form
 * without expanding it. Integer arrays are a base with 16- or 32-bit offsets, or plain 64-bit
 * values. from_slice chooses a segment's form from the values; slice and mask expand the ids, drop
 * some and encode the rest again. Positions count only ids that are present, so holes and clear
 * bits shift them, and get and position must agree on that shift. Searches over holes and sorted
 * arrays need ascending order and do not test for it.
 */
#include "vimra-table/segment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vimra::table_format {

// ---- EncodedU64Array ----

EncodedU64Array EncodedU64Array::from_values(std::span<const uint64_t> values) {
  // Must come first: on an empty span minmax_element returns end iterators, which may not be
  // dereferenced.
  if (values.empty()) return EncodedU64Array(U64{});
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  uint64_t min = *lo, spread = *hi - *lo;
  // The spread is the largest offset, so it alone decides the width: 100 and 65635 differ by 65535
  // and fit 16 bits, while 100 and 65636 need 32. Subtracting the minimum keeps the input order,
  // so 7, 5, 9 becomes base 5 with offsets 2, 0, 4.
  if (spread < 0x10000) {
    U16 out{min, {}};
    out.offsets.reserve(values.size());
    for (uint64_t v : values) out.offsets.push_back(static_cast<uint16_t>(v - min));
    return EncodedU64Array(std::move(out));
  }
  if ((spread >> 32) == 0) {
    U32 out{min, {}};
    out.offsets.reserve(values.size());
    for (uint64_t v : values) out.offsets.push_back(static_cast<uint32_t>(v - min));
    return EncodedU64Array(std::move(out));
  }
  return EncodedU64Array(U64{std::vector<uint64_t>(values.begin(), values.end())});
}

size_t EncodedU64Array::len() const {
  return std::visit(
      [](const auto& f) -> size_t {
        if constexpr (requires { f.values; }) {
          return f.values.size();
        } else {
          return f.offsets.size();
        }
      },
      form_);
}

// No bounds check: the caller keeps index below len(), or uses get. The case numbers follow the
// order of the variant's alternatives, and std::get throws if the two drift apart.
uint64_t EncodedU64Array::at(size_t index) const {
  switch (form_.index()) {
    case 0: {
      const auto& f = std::get<U16>(form_);
      return f.base + f.offsets[index];
    }
    case 1: {
      const auto& f = std::get<U32>(form_);
      return f.base + f.offsets[index];
    }
    default: return std::get<U64>(form_).values[index];
  }
}

std::optional<uint64_t> EncodedU64Array::get(size_t index) const {
  if (index >= len()) return std::nullopt;
  return at(index);
}

std::vector<uint64_t> EncodedU64Array::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(len());
  for (size_t i = 0, n = len(); i < n; ++i) out.push_back(at(i));
  return out;
}

// Returns whether the value is present and how many elements lie below it; U64Segment::position
// uses that count even when nothing is found. With base 10 and offsets 0, 3, 5, searching 13 gives
// {true, 1}, 14 gives {false, 2} and 9 gives {false, 0}.
std::pair<bool, size_t> EncodedU64Array::binary_search(uint64_t value) const {
  auto search = [](const auto& items, auto key) -> std::pair<bool, size_t> {
    auto it = std::lower_bound(items.begin(), items.end(), key);
    auto index = static_cast<size_t>(it - items.begin());
    return {it != items.end() && *it == key, index};
  };
  switch (form_.index()) {
    case 0: {
      const auto& f = std::get<U16>(form_);
      if (value < f.base) return {false, 0};
      // Must precede the narrowing cast: a difference of 65536 would become 0 and falsely match
      // the base. Every stored value is smaller, so the count below is the full size.
      if (value - f.base > 0xFFFF) return {false, f.offsets.size()};
      return search(f.offsets, static_cast<uint16_t>(value - f.base));
    }
    case 1: {
      const auto& f = std::get<U32>(form_);
      if (value < f.base) return {false, 0};
      if (value - f.base > 0xFFFFFFFFull) return {false, f.offsets.size()};
      return search(f.offsets, static_cast<uint32_t>(value - f.base));
    }
    default: return search(std::get<U64>(form_).values, value);
  }
}

// The offset forms report the base as the minimum, which is the smallest value in an array built
// by from_values, so only the maximum needs a scan. Values may be in any order.
std::optional<std::pair<uint64_t, uint64_t>> EncodedU64Array::min_max() const {
  if (empty()) return std::nullopt;
  switch (form_.index()) {
    case 0: {
      const auto& f = std::get<U16>(form_);
      return std::pair{f.base, f.base + *std::max_element(f.offsets.begin(), f.offsets.end())};
    }
    case 1: {
      const auto& f = std::get<U32>(form_);
      return std::pair{f.base, f.base + *std::max_element(f.offsets.begin(), f.offsets.end())};
    }
    default: {
      const auto& v = std::get<U64>(form_).values;
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return std::pair{*lo, *hi};
    }
  }
}

// ---- SegmentBitmap ----

SegmentBitmap SegmentBitmap::all_set(uint64_t len) {
  SegmentBitmap b;
  b.len = len;
  b.data.assign(static_cast<size_t>((len + 7) / 8), 0xFF);
  // Clears the bits past len in the last byte: 10 bits give FF 03. The condition also keeps back()
  // from being called on an empty vector when len is 0.
  if (len % 8 != 0) b.data.back() = static_cast<uint8_t>((1u << (len % 8)) - 1);
  return b;
}

// Counts set bits at indexes below `bit`, where index 0 is the lowest bit of the first byte. The
// limit is clamped to len and to the bytes present. For bytes FF 03 and bit 9, one full byte gives
// 8 and the masked second byte gives 1, so the result is 9.
uint64_t SegmentBitmap::count_ones_below(uint64_t bit) const {
  bit = std::min(bit, len);
  uint64_t full = std::min<uint64_t>(bit / 8, data.size());
  uint64_t ones = 0;
  size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    uint64_t word = 0;
    // memcpy permits a load from an unaligned address, and byte order does not matter because only
    // the number of set bits is used.
    std::memcpy(&word, data.data() + i, 8);
    ones += static_cast<uint64_t>(std::popcount(word));
  }
  for (; i < full; ++i) ones += static_cast<uint64_t>(std::popcount(data[i]));
  // The partial byte is read only if it exists; when the data ends earlier, the missing bits count
  // as clear.
  if (bit % 8 != 0 && full < data.size() && full == bit / 8) {
    ones += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(data[full] & ((1u << (bit % 8)) - 1))));
  }
  return ones;
}

// ---- U64Segment ----

namespace {

// Null for the three range kinds. len and get call it only in their default branch, where one of
// the two array kinds is held.
const EncodedU64Array* array_of(const U64Segment::Kind& k) {
  if (auto* s = std::get_if<U64Segment::SortedArray>(&k)) return &s->array;
  if (auto* a = std::get_if<U64Segment::Array>(&k)) return &a->array;
  return nullptr;
}

// A backwards range counts as empty instead of wrapping to a huge length.
uint64_t span_of(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

// Ascending distinct values, not a contiguous run: the cheapest of the three encodings.
U64Segment encode_sorted(std::span<const uint64_t> values, uint64_t min, uint64_t max) {
  // Estimated bytes: 4 per hole, one bit per id in the span, or 2 per value, each plus 24. Doubles
  // are used because max - min + 1 can wrap as an integer. Over a span of 1000 ids, 997 values
  // give 36, 149 and 2018, so holes win; 500 values give 2024, 149 and 1024, so the bitmap wins; 3
  // values give 4012, 149 and 30, so the sorted array wins.
  const double n = static_cast<double>(values.size());
  const double width = static_cast<double>(max - min) + 1.0;
  const double holes = (width - n) * 4 + 24;
  const double bitmap = std::ceil(width * 0.125) + 24;
  const double sorted = 2 * n + 24;
  // A range ending at the largest value cannot be written as half-open: keep the values.
  const bool ranged = max != UINT64_MAX;
  if (ranged && holes <= bitmap && holes <= sorted) {
    std::vector<uint64_t> missing;
    missing.reserve(static_cast<size_t>(max - min + 1 - values.size()));
    uint64_t expect = min;
    for (uint64_t v : values) {
      // Collects the gap before each value. For 0 to 99 without 40, expect is 40 when v is 41, so
      // 40 is pushed. The result is ascending, as binary_search on the holes requires.
      for (; expect < v; ++expect) missing.push_back(expect);
      expect = v + 1;
    }
    return U64Segment::RangeWithHoles{min, max + 1, EncodedU64Array::from_values(missing)};
  }
  if (ranged && bitmap <= sorted) {
    SegmentBitmap bits;
    bits.len = max - min + 1;
    bits.data.assign(static_cast<size_t>((bits.len + 7) / 8), 0);
    for (uint64_t v : values) {
      uint64_t k = v - min;
      // The values 5, 6, 9 set bits 0, 1 and 4, giving byte 0x13 for range 5..10.
      bits.data[k / 8] = static_cast<uint8_t>(bits.data[k / 8] | (1u << (k % 8)));
    }
    return U64Segment::RangeWithBitmap{min, max + 1, std::move(bits)};
  }
  return U64Segment::SortedArray{EncodedU64Array::from_values(values)};
}

}  // namespace

U64Segment U64Segment::from_slice(std::span<const uint64_t> values) {
  if (values.empty()) return U64Segment();
  uint64_t min = values[0], max = values[0];
  // Strictly: a repeated value is no sorted array, and the range encodings' sizes count on
  // distinct values (a repeat made the hole count wrap to about 2^64).
  bool ascending = true;
  for (size_t i = 1; i < values.size(); ++i) {
    // While the values still rise, max is the previous value, so this tests for a strict rise.
    // Once it fails the flag stays false, and min and max are no longer used for encoding.
    if (values[i] <= max) ascending = false;
    min = std::min(min, values[i]);
    max = std::max(max, values[i]);
  }
  if (!ascending) return Array{EncodedU64Array::from_values(values)};
  // Distinct ascending values whose spread is one less than their count have no gap: 5, 6, 7
  // becomes 5..8. A largest value of UINT64_MAX is kept out because max + 1 would wrap to 0.
  if (max != UINT64_MAX && max - min == values.size() - 1) return Range{min, max + 1};
  return encode_sorted(values, min, max);
}

namespace {
size_t encoded_array_bytes(const EncodedU64Array& a) {
  return std::visit(
      [](const auto& f) -> size_t {
        if constexpr (requires { f.values; }) {
          return f.values.capacity() * sizeof(uint64_t);
        } else {
          return f.offsets.capacity() * sizeof(f.offsets[0]);
        }
      },
      a.form());
}
}  // namespace

// Counts reserved capacity rather than elements in use. A plain range holds no payload on the
// heap.
size_t U64Segment::heap_bytes() const {
  if (auto* h = std::get_if<RangeWithHoles>(&kind_)) return encoded_array_bytes(h->holes);
  if (auto* b = std::get_if<RangeWithBitmap>(&kind_)) return b->bitmap.data.capacity();
  if (auto* a = std::get_if<SortedArray>(&kind_)) return encoded_array_bytes(a->array);
  if (auto* a = std::get_if<Array>(&kind_)) return encoded_array_bytes(a->array);
  return 0;
}

uint64_t U64Segment::len() const {
  switch (kind_.index()) {
    case 0: {
      const auto& r = std::get<Range>(kind_);
      return span_of(r.start, r.end);
    }
    case 1: {
      const auto& h = std::get<RangeWithHoles>(kind_);
      uint64_t width = span_of(h.start, h.end), holes = h.holes.len();
      return width > holes ? width - holes : 0;
    }
    case 2: {
      const auto& b = std::get<RangeWithBitmap>(kind_);
      // Counts the bits afresh on each call, so the cost grows with the width of the range.
      return b.bitmap.count_ones_below(span_of(b.start, b.end));
    }
    default: return array_of(kind_)->len();
  }
}

std::optional<uint64_t> U64Segment::get(uint64_t position) const {
  switch (kind_.index()) {
    case 0: {
      const auto& r = std::get<Range>(kind_);
      if (position >= span_of(r.start, r.end)) return std::nullopt;
      return r.start + position;
    }
    case 1: {
      const auto& h = std::get<RangeWithHoles>(kind_);
      if (position >= span_of(h.start, h.end)) return std::nullopt;
      // Each hole at or below the candidate pushes it one further.
      uint64_t v = h.start + position;
      // Ascending holes let the walk stop at the first one above the candidate. In 10..15 with
      // holes 11 and 13, position 1 starts at 11, moves to 12 and stops before 13; position 2
      // starts at 12 and moves to 13, then 14; position 3 reaches 15 and gives nothing.
      for (size_t i = 0, n = h.holes.len(); i < n; ++i) {
        uint64_t hole = h.holes.at(i);
        if (hole > v) break;
        if (hole >= h.start && ++v >= h.end) return std::nullopt;
      }
      if (v >= h.end) return std::nullopt;
      return v;
    }
    case 2: {
      const auto& b = std::get<RangeWithBitmap>(kind_);
      uint64_t width = std::min(span_of(b.start, b.end), b.bitmap.len);
      uint64_t seen = 0;
      for (size_t byte = 0; byte < b.bitmap.data.size() && uint64_t{byte} * 8 < width; ++byte) {
        auto ones = static_cast<uint64_t>(std::popcount(b.bitmap.data[byte]));
        // Skips whole bytes by their bit count, then scans the byte that holds the wanted bit. For
        // byte 0x13 and start 5, position 2 lies among its three set bits, at bit 4, so the id is
        // 9.
        if (seen + ones <= position) {
          seen += ones;
          continue;
        }
        for (uint64_t k = uint64_t{byte} * 8; k < width; ++k) {
          if (!b.bitmap.get(k)) continue;
          if (seen++ == position) return b.start + k;
        }
        // Reached when the set bits still needed in this byte lie at or past the width.
        return std::nullopt;
      }
      return std::nullopt;
    }
    default: {
      const auto* arr = array_of(kind_);
      if (position >= arr->len()) return std::nullopt;
      return arr->at(static_cast<size_t>(position));
    }
  }
}

// The bounds are inclusive, so 10..15 gives 10 and 14. For holes and bitmaps they are those of the
// enclosing range, whose end ids may themselves be absent.
std::optional<std::pair<uint64_t, uint64_t>> U64Segment::range() const {
  switch (kind_.index()) {
    case 0: {
      const auto& r = std::get<Range>(kind_);
      if (r.start >= r.end) return std::nullopt;
      return std::pair{r.start, r.end - 1};
    }
    case 1: {
      const auto& h = std::get<RangeWithHoles>(kind_);
      if (h.start >= h.end) return std::nullopt;
      return std::pair{h.start, h.end - 1};
    }
    case 2: {
      const auto& b = std::get<RangeWithBitmap>(kind_);
      if (b.start >= b.end) return std::nullopt;
      return std::pair{b.start, b.end - 1};
    }
    case 3: {
      const auto& a = std::get<SortedArray>(kind_).array;
      if (a.empty()) return std::nullopt;
      return std::pair{a.at(0), a.at(a.len() - 1)};
    }
    default: return std::get<Array>(kind_).array.min_max();
  }
}

std::optional<uint64_t> U64Segment::position(uint64_t value) const {
  switch (kind_.index()) {
    case 0: {
      const auto& r = std::get<Range>(kind_);
      if (value < r.start || value >= r.end) return std::nullopt;
      return value - r.start;
    }
    case 1: {
      const auto& h = std::get<RangeWithHoles>(kind_);
      if (value < h.start || value >= h.end) return std::nullopt;
      auto [found, below] = h.holes.binary_search(value);
      // A hole has no position. The second test keeps the subtraction below from wrapping.
      if (found || below > value - h.start) return std::nullopt;
      // In 10..15 with holes 11 and 13, value 14 is 4 past the start with 2 holes below it, so its
      // position is 2.
      return value - h.start - below;
    }
    case 2: {
      const auto& b = std::get<RangeWithBitmap>(kind_);
      // The bounds are tested first so that value - start cannot wrap before it indexes the
      // bitmap.
      if (value < b.start || value >= b.end || !b.bitmap.get(value - b.start)) return std::nullopt;
      return b.bitmap.count_ones_below(value - b.start);
    }
    case 3: {
      auto [found, index] = std::get<SortedArray>(kind_).array.binary_search(value);
      if (!found) return std::nullopt;
      return index;
    }
    default: {
      const auto& a = std::get<Array>(kind_).array;
      // Values have no order here, so this scans from the front, and a repeated value yields its
      // first position.
      for (size_t i = 0, n = a.len(); i < n; ++i)
        if (a.at(i) == value) return i;
      return std::nullopt;
    }
  }
}

void U64Segment::mask(std::span<const uint32_t> positions) {
  if (positions.empty()) return;
  // Declared outside the branch because positions may go on to view it until the end of the
  // method.
  std::vector<uint32_t> sorted;
  if (!std::is_sorted(positions.begin(), positions.end())) {
    sorted.assign(positions.begin(), positions.end());
    std::sort(sorted.begin(), sorted.end());
    positions = sorted;
  }
  std::vector<uint64_t> kept;
  uint64_t n = len();
  // Only a hint: repeated or out-of-range positions remove fewer ids than this assumes, and the
  // vector then grows.
  kept.reserve(static_cast<size_t>(n > positions.size() ? n - positions.size() : 0));
  size_t next = 0;
  uint64_t pos = 0;
  // Positions refer to the ids before any removal. Both cursors move forward together, and the
  // inner loop passes over repeats: positions 1, 1, 3 on ids 10 to 14 keep 10, 12 and 14.
  for_each([&](uint64_t v) {
    while (next < positions.size() && positions[next] < pos) ++next;
    if (!(next < positions.size() && positions[next] == pos)) kept.push_back(v);
    ++pos;
    return true;
  });
  if (kept.empty()) {
    // Whatever the kind was, an emptied segment becomes an empty range of length 0, which
    // RowIdSequence::mask then erases.
    kind_ = Range{0, 0};
  } else if (std::holds_alternative<Array>(kind_)) {
    // An unordered array keeps its kind even if the remaining ids happen to ascend. Other kinds
    // may change form, such as a range turning into a bitmap.
    kind_ = Array{EncodedU64Array::from_values(kept)};
  } else {
    *this = from_slice(kept);
  }
}

U64Segment U64Segment::slice(uint64_t start, uint64_t count) const {
  // Needed because the limit below is tested after the push: with start 0, a count of 0 would
  // still take one id.
  if (count == 0) return U64Segment();
  std::vector<uint64_t> taken;
  uint64_t pos = 0;
  for_each([&](uint64_t v) {
    // Walks from the first id, so the cost grows with start as well as count. On 10, 12, 14,
    // slice(1, 2) skips 10, takes 12 and 14 and stops; if the ids run out earlier, the result is
    // shorter.
    if (pos++ >= start) taken.push_back(v);
    return taken.size() < count;
  });
  return from_slice(taken);
}

std::vector<uint64_t> U64Segment::to_vector() const {
  std::vector<uint64_t> out;
  for_each([&](uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

std::string U64Segment::debug_string() const {
  switch (kind_.index()) {
    case 0: {
      const auto& r = std::get<Range>(kind_);
      return fmt::format("Range({}..{})", r.start, r.end);
    }
    case 1: {
      const auto& h = std::get<RangeWithHoles>(kind_);
      return fmt::format("RangeWithHoles({}..{}, holes: {})", h.start, h.end, fmt::join(h.holes.to_vector(), ", "));
    }
    case 2: {
      const auto& b = std::get<RangeWithBitmap>(kind_);
      // Prints the number of set bits rather than the ids, unlike the array forms, which list
      // every value.
      return fmt::format("RangeWithBitmap({}..{}, {} set)", b.start, b.end, len());
    }
    case 3: return fmt::format("SortedArray([{}])", fmt::join(std::get<SortedArray>(kind_).array.to_vector(), ", "));
    default: return fmt::format("Array([{}])", fmt::join(std::get<Array>(kind_).array.to_vector(), ", "));
  }
}

}  // namespace vimra::table_format
