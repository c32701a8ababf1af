#pragma once
// The one bounds-checked reader of untrusted bytes. Every parser of file, peer or user
// bytes reads offsets, lengths and little-endian values through it, so no length read
// from the data can move a pointer outside the buffer, whatever it claims.
//
// This layer knows no error type: an overrun is an empty optional (or false), and each
// caller turns it into its own error (the engine's face is vimra::ByteCursor, which
// reports CorruptFile; the IPC reader reports an IPC error).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace rt {

// Whether [offset, offset + len) lies inside `size` bytes. Written so that no sum can
// wrap: a huge offset or length read from a file is simply out of range.
constexpr bool range_within(uint64_t offset, uint64_t len, uint64_t size) {
  return offset <= size && len <= size - offset;
}

// a + b and a * b, or nothing when the result does not fit in 64 bits: sizes and positions
// computed from numbers a file gives.
constexpr std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
constexpr std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <typename T>
concept LittleEndianValue = (std::is_integral_v<T> || std::is_floating_point_v<T> || std::is_enum_v<T>) &&
                            !std::is_same_v<T, bool>;

namespace detail {
template <size_t N>
struct UintOfSize;
template <>
struct UintOfSize<1> { using type = uint8_t; };
template <>
struct UintOfSize<2> { using type = uint16_t; };
template <>
struct UintOfSize<4> { using type = uint32_t; };
template <>
struct UintOfSize<8> { using type = uint64_t; };
}  // namespace detail

// A little-endian value at p. Unchecked: only for bytes whose length was checked.
template <LittleEndianValue T>
T load_le(const uint8_t* p) {
  using U = typename detail::UintOfSize<sizeof(T)>::type;
  U u;
  std::memcpy(&u, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}

// Writes v little-endian at p (p has room for sizeof(T) bytes).
template <LittleEndianValue T>
void store_le(uint8_t* p, T v) {
  using U = typename detail::UintOfSize<sizeof(T)>::type;
  U u = std::bit_cast<U>(v);
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof(U));
}

// n little-endian values of T over bytes whose length was checked as a whole. Hot decode
// loops read through it: one bounds check for the page, then plain loads that need no
// alignment.
template <LittleEndianValue T>
class LeValues {
 public:
  LeValues() = default;
  // The whole values in `bytes`; a partial one at the end is not among them.
  explicit LeValues(std::span<const uint8_t> bytes) : bytes_(bytes.first(bytes.size() / sizeof(T) * sizeof(T))) {}

  size_t size() const { return bytes_.size() / sizeof(T); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  // i < size(): an index past the checked values is the caller's bug, not the data's.
  T operator[](size_t i) const { return load_le<T>(bytes_.data() + i * sizeof(T)); }

 private:
  std::span<const uint8_t> bytes_;
};

// A read position over a span of bytes. Every read either lies wholly inside the span
// or fails without moving the position.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  ByteReader(const uint8_t* data, size_t size) : bytes_(data, size) {}

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  // The bytes from the position to the end.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  // The next little-endian value.
  template <LittleEndianValue T>
  std::optional<T> read() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  // The next n bytes.
  std::optional<std::span<const uint8_t>> take(uint64_t n) {
    if (!range_within(pos_, n, bytes_.size())) return std::nullopt;
    auto out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  // The next n little-endian values of T; n * sizeof(T) is checked without wrapping.
  template <LittleEndianValue T>
  std::optional<LeValues<T>> take_values(uint64_t n) {
    if (n > remaining() / sizeof(T)) return std::nullopt;
    return LeValues<T>(*take(n * sizeof(T)));
  }

  bool skip(uint64_t n) { return take(n).has_value(); }

  // Moves to an absolute position; the end itself is a valid position.
  bool seek(uint64_t pos) {
    if (pos > bytes_.size()) return false;
    pos_ = static_cast<size_t>(pos);
    return true;
  }

  // Bytes [offset, offset + len) of the whole span; the position does not move.
  std::optional<std::span<const uint8_t>> slice_at(uint64_t offset, uint64_t len) const {
    if (!range_within(offset, len, bytes_.size())) return std::nullopt;
    return bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
  }

  // The little-endian value at `offset` of the whole span.
  template <LittleEndianValue T>
  std::optional<T> read_at(uint64_t offset) const {
    if (!range_within(offset, sizeof(T), bytes_.size())) return std::nullopt;
    return load_le<T>(bytes_.data() + offset);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace rt
