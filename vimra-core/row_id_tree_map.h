// Sets of row addresses kept per fragment: each fragment is selected whole or
// through a bitmap of its row offsets. A row address is the fragment id in the
// upper 32 bits and the row offset within the fragment in the lower 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"

namespace vimra {

inline constexpr uint64_t row_address(uint32_t fragment_id, uint32_t offset) {
  return (uint64_t{fragment_id} << 32) | offset;
}
inline constexpr uint32_t fragment_of(uint64_t address) { return static_cast<uint32_t>(address >> 32); }
inline constexpr uint32_t offset_of(uint64_t address) { return static_cast<uint32_t>(address); }

// "(3, 17)" for fragment 3, offset 17; lists as "[(1, 2), (2, 0)]".
std::string format_row_address(uint64_t address);
std::string format_row_addresses(std::span<const uint64_t> addresses);

// One fragment's entry: every row (`Full`, count unknown) or a bitmap of row
// offsets (`Partial`, possibly empty).
class RowIdSelection {
 public:
  static RowIdSelection full() { return RowIdSelection(Full{}); }
  static RowIdSelection partial(RoaringBitmap bitmap) { return RowIdSelection(std::move(bitmap)); }

  bool is_full() const { return std::holds_alternative<Full>(value_); }
  // Null for a `Full` entry.
  const RoaringBitmap* bitmap() const { return std::get_if<RoaringBitmap>(&value_); }
  RoaringBitmap* bitmap() { return std::get_if<RoaringBitmap>(&value_); }

  bool operator==(const RowIdSelection& other) const = default;
  std::string debug_string() const;

 private:
  struct Full {
    bool operator==(const Full&) const = default;
  };
  explicit RowIdSelection(Full f) : value_(f) {}
  explicit RowIdSelection(RoaringBitmap b) : value_(std::move(b)) {}
  std::variant<Full, RoaringBitmap> value_;
};

// Ascending row addresses of a set without whole fragments. Borrows the set's
// bitmaps: the set must outlive it and stay unchanged.
class RowAddressIter {
 public:
  RowAddressIter() = default;  // yields nothing
  std::optional<uint64_t> next();
  // Addresses not yet produced (exact, so also a valid lower bound).
  uint64_t size_hint() const { return remaining_; }

 private:
  friend class RowIdTreeMap;
  struct Part {
    const RoaringBitmap* bitmap;
    uint32_t fragment_id;
  };
  explicit RowAddressIter(std::vector<Part> parts);

  std::vector<Part> parts_;
  size_t index_ = 0;
  std::optional<RoaringBitmap::Iter> current_;
  uint64_t remaining_ = 0;
};

class RowIdTreeMap {
 public:
  using Inner = std::map<uint32_t, RowIdSelection>;

  RowIdTreeMap() = default;

  // [start, end) of row addresses; a fragment the range covers whole gets a
  // bitmap of every offset, not a `Full` entry.
  static RowIdTreeMap from_range(uint64_t start, uint64_t end);
  static RowIdTreeMap from_roaring64(RoaringBitmap64 bitmap);
  static RowIdTreeMap union_(RowIdTreeMap left, RowIdTreeMap right);
  // The union of many sets in one pass, fragment by fragment: a fragment any set selects
  // whole is whole, any other has the union of all its bitmaps. None of `sets` is changed;
  // no sets give an empty set.
  static RowIdTreeMap union_all(std::span<const RowIdTreeMap* const> sets);

  void insert(uint64_t address);
  // Replaces the fragment's entry, whatever it was; an empty bitmap is kept.
  void insert_bitmap(uint32_t fragment_id, RoaringBitmap bitmap);
  // Selects the whole fragment.
  void insert_fragment(uint32_t fragment_id);
  bool remove(uint64_t address);
  bool contains(uint64_t address) const;

  // Absent when any entry is `Full`.
  std::optional<uint64_t> len() const;
  std::optional<RowAddressIter> addresses() const;
  // addresses() into an existing iterator; false (and `out` untouched) when
  // any entry is `Full`.
  bool addresses_into(RowAddressIter& out) const;
  // All addresses of a set known to hold no whole fragment; a `Full` entry is
  // a broken invariant of the caller ("Size of full fragment is unknown").
  std::vector<uint64_t> into_addresses() &&;

  void union_in_place(RowIdTreeMap other);
  void intersect_in_place(const RowIdTreeMap& other);
  void subtract_in_place(const RowIdTreeMap& other);

  // Tree-map encoding, all integers little-endian: entry count (u32), then per
  // entry in increasing fragment id the fragment id (u32), the bitmap's byte
  // length L (u32, 0 for `Full`) and L bytes of portable bitmap.
  size_t encoded_size() const;
  Status encode_into(std::span<uint8_t> out) const;
  std::vector<uint8_t> encode() const;
  static Result<RowIdTreeMap> decode_from(std::span<const uint8_t> bytes);

  // Memory footprint used as the weight of cached row filters.
  size_t deep_size() const;

  const Inner& inner() const { return inner_; }
  bool is_empty() const { return inner_.empty(); }
  bool operator==(const RowIdTreeMap& other) const = default;
  std::string debug_string() const;

 private:
  Inner inner_;
};

}  // namespace vimra
