#pragma once
// Compact encodings of ordered lists of distinct unsigned 64-bit values: the segments
// that row-id sequences are made of, and the packed arrays segments keep explicit
// values in. Every operation stays inside its arrays whatever the values are; whether
// a stored segment is well formed is checked once, when it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vimra::table_format {

// Values in the order given, never sorted: base + 16- or 32-bit offsets, or plain values.
class EncodedU64Array {
 public:
  struct U16 {
    uint64_t base = 0;
    std::vector<uint16_t> offsets;
    bool operator==(const U16&) const = default;
  };
  struct U32 {
    uint64_t base = 0;
    std::vector<uint32_t> offsets;
    bool operator==(const U32&) const = default;
  };
  struct U64 {
    std::vector<uint64_t> values;
    bool operator==(const U64&) const = default;
  };
  using Form = std::variant<U16, U32, U64>;

  EncodedU64Array() : form_(U64{}) {}
  explicit EncodedU64Array(Form form) : form_(std::move(form)) {}

  // The narrowest form; the base is the smallest value.
  static EncodedU64Array from_values(std::span<const uint64_t> values);

  size_t len() const;
  bool empty() const { return len() == 0; }
  std::optional<uint64_t> get(size_t index) const;
  // Unchecked: index < len().
  uint64_t at(size_t index) const;
  std::vector<uint64_t> to_vector() const;

  // For an ascending array: (true, index) when found, else (false, number of smaller values).
  std::pair<bool, size_t> binary_search(uint64_t value) const;

  // Smallest ..= largest, reading bases and offsets as the range kinds do; none when empty.
  std::optional<std::pair<uint64_t, uint64_t>> min_max() const;

  const Form& form() const { return form_; }
  bool operator==(const EncodedU64Array&) const = default;

 private:
  Form form_;
};

// A presence bitmap, least significant bit first. Reads past `data` see clear bits.
struct SegmentBitmap {
  std::vector<uint8_t> data;
  uint64_t len = 0;

  static SegmentBitmap all_set(uint64_t len);
  bool get(uint64_t bit) const {
    return bit < len && bit / 8 < data.size() && ((data[bit / 8] >> (bit % 8)) & 1) != 0;
  }
  void clear(uint64_t bit) {
    if (bit < len && bit / 8 < data.size()) data[bit / 8] = static_cast<uint8_t>(data[bit / 8] & ~(1u << (bit % 8)));
  }
  uint64_t count_ones() const { return count_ones_below(len); }
  // Set bits at positions below `bit`.
  uint64_t count_ones_below(uint64_t bit) const;
  bool operator==(const SegmentBitmap&) const = default;
};

class U64Segment {
 public:
  struct Range {
    uint64_t start = 0, end = 0;
    bool operator==(const Range&) const = default;
  };
  struct RangeWithHoles {
    uint64_t start = 0, end = 0;
    EncodedU64Array holes;
    bool operator==(const RangeWithHoles&) const = default;
  };
  struct RangeWithBitmap {
    uint64_t start = 0, end = 0;
    SegmentBitmap bitmap;
    bool operator==(const RangeWithBitmap&) const = default;
  };
  struct SortedArray {
    EncodedU64Array array;
    bool operator==(const SortedArray&) const = default;
  };
  struct Array {
    EncodedU64Array array;
    bool operator==(const Array&) const = default;
  };
  // In storage-tag order.
  using Kind = std::variant<Range, RangeWithHoles, RangeWithBitmap, SortedArray, Array>;

  U64Segment() : kind_(Range{0, 0}) {}
  U64Segment(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: a segment is its kind
  template <typename K>
    requires(std::is_same_v<K, Range> || std::is_same_v<K, RangeWithHoles> || std::is_same_v<K, RangeWithBitmap> ||
             std::is_same_v<K, SortedArray> || std::is_same_v<K, Array>)
  U64Segment(K kind) : kind_(std::move(kind)) {}  // NOLINT

  static U64Segment range(uint64_t start, uint64_t end) { return U64Segment(Range{start, end}); }
  // The cheapest segment holding exactly these distinct values in this order.
  static U64Segment from_slice(std::span<const uint64_t> values);

  uint64_t len() const;
  // The heap bytes the segment owns, capacities counted: nothing for a range; the holes or
  // values by capacity times their element width (2, 4 or 8 bytes); the bitmap's bytes.
  size_t heap_bytes() const;
  std::optional<uint64_t> get(uint64_t position) const;
  std::optional<std::pair<uint64_t, uint64_t>> range() const;
  std::optional<uint64_t> position(uint64_t value) const;
  bool contains(uint64_t value) const { return position(value).has_value(); }

  // Removes the values at these positions (ascending, distinct, below len()).
  void mask(std::span<const uint32_t> positions);
  // Up to `count` values from position `start` on.
  U64Segment slice(uint64_t start, uint64_t count) const;

  // Calls f(value) for every value in the segment's order; f returns false to stop.
  template <typename F>
  void for_each(F&& f) const;
  std::vector<uint64_t> to_vector() const;

  const Kind& kind() const { return kind_; }
  bool operator==(const U64Segment&) const = default;
  std::string debug_string() const;

 private:
  Kind kind_;
};

template <typename F>
void U64Segment::for_each(F&& f) const {
  if (auto* r = std::get_if<Range>(&kind_)) {
    for (uint64_t v = r->start; v < r->end; ++v)
      if (!f(v)) return;
  } else if (auto* h = std::get_if<RangeWithHoles>(&kind_)) {
    size_t n = h->holes.len(), next = 0;
    for (uint64_t v = h->start; v < h->end; ++v) {
      // Holes are ascending: skip those already passed, then test the next one.
      while (next < n && h->holes.at(next) < v) ++next;
      if (next < n && h->holes.at(next) == v) continue;
      if (!f(v)) return;
    }
  } else if (auto* b = std::get_if<RangeWithBitmap>(&kind_)) {
    for (uint64_t v = b->start; v < b->end; ++v)
      if (b->bitmap.get(v - b->start) && !f(v)) return;
  } else {
    const auto& arr = std::holds_alternative<SortedArray>(kind_) ? std::get<SortedArray>(kind_).array
                                                                  : std::get<Array>(kind_).array;
    for (size_t i = 0, n = arr.len(); i < n; ++i)
      if (!f(arr.at(i))) return;
  }
}

}  // namespace vimra::table_format
