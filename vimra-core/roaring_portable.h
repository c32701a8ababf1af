// Roaring bitmaps of unsigned 32-bit values (over CRoaring) and an ordered
// map of them keyed by the upper 32 bits of 64-bit values, with the portable
// serialization format.
//
// The writer always produces the form without run containers (cookie 12346).
// The reader accepts both forms (12346 and 12347) and validates every count,
// length, order and cardinality before it trusts the bytes: stored bitmaps come
// from files and peers, and the library's own reader does not check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <roaring/roaring.h>

namespace vimra {

// Why a portable bitmap could not be read or written.
struct RoaringError {
  enum class Kind {
    UnexpectedEnd,  // the bytes end before the bitmap does
    WritePastEnd,   // the output range is too short
    Invalid,        // the bytes are not a valid bitmap
  };
  Kind kind;
  std::string message;

  const std::string& to_string() const { return message; }
};

template <typename T>
using RoaringResult = std::expected<T, RoaringError>;

class RoaringBitmap {
 public:
  RoaringBitmap();
  RoaringBitmap(std::initializer_list<uint32_t> values);
  RoaringBitmap(const RoaringBitmap& other);
  RoaringBitmap(RoaringBitmap&& other) noexcept;
  RoaringBitmap& operator=(const RoaringBitmap& other);
  RoaringBitmap& operator=(RoaringBitmap&& other) noexcept;
  ~RoaringBitmap();

  // Every value in [start, end); end may be 2^32.
  static RoaringBitmap from_range(uint64_t start, uint64_t end);
  static RoaringBitmap from_values(std::span<const uint32_t> values);

  void add(uint32_t value);
  // Adds and tells whether the value was new.
  bool insert(uint32_t value);
  void add_many(std::span<const uint32_t> values);
  // Adds [start, end); end may be 2^32.
  void add_range(uint64_t start, uint64_t end);
  // Removes and tells whether the value was present.
  bool remove(uint32_t value);
  void remove_range(uint64_t start, uint64_t end);

  bool contains(uint32_t value) const;
  // Whether every value of [start, end) is present; true for an empty range.
  bool contains_range(uint64_t start, uint64_t end) const;
  uint64_t cardinality() const;
  bool is_empty() const;
  // Number of values <= value.
  uint64_t rank(uint32_t value) const;
  std::optional<uint32_t> minimum() const;
  std::optional<uint32_t> maximum() const;

  void union_with(const RoaringBitmap& other);
  // A new bitmap of every value of any of `bitmaps`, made in one pass over them all; none is
  // changed. No bitmaps give an empty one.
  static RoaringBitmap union_many(std::span<const RoaringBitmap* const> bitmaps);
  void intersect_with(const RoaringBitmap& other);
  void subtract(const RoaringBitmap& other);

  bool operator==(const RoaringBitmap& other) const;

  std::vector<uint32_t> to_vector() const;
  // Writes `high | v` for every value v, ascending, at `out`, which has room for
  // cardinality() values.
  void compose_into(uint64_t high, uint64_t* out) const;
  // "RoaringBitmap<[1, 3]>"; large bitmaps by count and bounds.
  std::string debug_string() const;

  // Ascending and lazy; the bitmap must outlive the iterator and stay
  // unchanged while it is used.
  class Iter {
   public:
    explicit Iter(const RoaringBitmap& bitmap);
    std::optional<uint32_t> next();

   private:
    roaring_uint32_iterator_t it_;
  };
  Iter iter() const { return Iter(*this); }

  // Containers as the portable format sees them: key and cardinality.
  struct ContainerInfo {
    uint16_t key;
    uint32_t cardinality;
  };
  std::vector<ContainerInfo> containers() const;
  size_t container_count() const;

  // Exact byte size of the no-run portable form, from the container
  // cardinalities alone.
  size_t portable_size() const;
  // Writes the no-run portable form at the start of out.
  RoaringResult<size_t> write_portable(std::span<uint8_t> out) const;
  std::vector<uint8_t> to_portable() const;

  struct Read;
  // Reads one portable bitmap (either form) from the start of bytes; trailing
  // bytes are left for the caller.
  static RoaringResult<Read> read_portable(std::span<const uint8_t> bytes);

  // The bitmap to read (a shared empty one while none is made) and to change (made here).
  const roaring_bitmap_t* raw() const { return r_ != nullptr ? r_ : empty_raw(); }
  roaring_bitmap_t* raw() { return made(); }

 private:
  explicit RoaringBitmap(roaring_bitmap_t* r) : r_(r) {}
  static const roaring_bitmap_t* empty_raw();
  roaring_bitmap_t* made();
  roaring_bitmap_t* r_;  // none until the first change
};

struct RoaringBitmap::Read {
  RoaringBitmap bitmap;
  size_t consumed;  // bytes the bitmap occupied
};

// Unsigned 64-bit values as 32-bit bitmaps keyed by the upper 32 bits, in
// increasing key order. A key may hold an empty bitmap.
class RoaringBitmap64 {
 public:
  using Map = std::map<uint32_t, RoaringBitmap>;

  void add(uint64_t value);
  bool remove(uint64_t value);
  bool contains(uint64_t value) const;
  uint64_t cardinality() const;
  bool is_empty() const;  // no value, whatever the number of keys
  std::vector<uint64_t> to_vector() const;

  const Map& bitmaps() const { return map_; }
  Map& bitmaps() { return map_; }
  Map take_bitmaps() && { return std::move(map_); }

  bool operator==(const RoaringBitmap64& other) const { return map_ == other.map_; }

  // Portable 64-bit layout: an unsigned 64-bit count of bitmaps, then per
  // bitmap in increasing key order the 32-bit key and the portable 32-bit
  // bitmap.
  size_t portable_size() const;
  RoaringResult<size_t> write_portable(std::span<uint8_t> out) const;
  std::vector<uint8_t> to_portable() const;
  struct Read;
  static RoaringResult<Read> read_portable(std::span<const uint8_t> bytes);

 private:
  Map map_;
};

struct RoaringBitmap64::Read {
  RoaringBitmap64 bitmap;
  size_t consumed;
};

}  // namespace vimra
