// The byte buffer of the encoding layer: it either shares the bytes of an Arrow buffer
// (data read from a file or taken from an Arrow array is never copied just to be encoded or
// decoded) or owns a byte vector the encoding layer has just produced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/buffer.h"
#include "vimra-core/error.h"

namespace vimra::encoding {

using u128 = unsigned __int128;

// A read-only view of a buffer as unsigned integers; `holder` keeps the bytes alive.
template <typename T>
struct TypedSlice {
  arrow::Buffer holder;
  std::span<const T> values;
  std::size_t size() const { return values.size(); }
  const T& operator[](std::size_t i) const { return values[i]; }
};

class VimraBuffer {
 public:
  struct Borrowed {
    arrow::Buffer buffer;
  };
  struct Owned {
    std::vector<uint8_t> bytes;
  };

  VimraBuffer() : v_(Owned{}) {}
  static VimraBuffer borrowed(arrow::Buffer b) { return VimraBuffer(Borrowed{std::move(b)}); }
  static VimraBuffer owned(std::vector<uint8_t> bytes) { return VimraBuffer(Owned{std::move(bytes)}); }
  static VimraBuffer copy_of(std::span<const uint8_t> bytes) {
    return owned(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  bool is_borrowed() const { return std::holds_alternative<Borrowed>(v_); }
  const uint8_t* data() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }

  // A second buffer over the same bytes. An owned buffer first becomes, in place, a borrowed
  // one over its very allocation; nothing is copied.
  VimraBuffer borrow_and_clone();
  // A new handle on the same bytes of a borrowed buffer; Internal "try_clone called on an
  // owned buffer" for an owned one.
  Result<VimraBuffer> try_clone() const;

  // The buffer as unsigned integers of T (2, 4, 8 or 16 bytes). Misaligned bytes are copied
  // into an aligned allocation; aligned ones are shared. A length that is not a multiple of
  // the element size comes from damaged input and is refused.
  template <typename T>
  Result<TypedSlice<T>> borrow_to_typed_slice();

  // Bytes [offset, offset + length): a borrowed buffer gives a view over the same memory, an
  // owned one a copy. Out of range is refused, since file bytes reach it.
  Result<VimraBuffer> slice_with_length(std::size_t offset, std::size_t length) const;

  // Shared bytes as a buffer of values of `bytes_per_value`: borrowed without a copy, except
  // that a power-of-two width at a misaligned start is copied into owned memory.
  static Result<VimraBuffer> from_bytes(arrow::Buffer bytes, uint64_t bytes_per_value);

  // The bytes as an Arrow buffer: an owned vector is taken over, a borrowed view handed on.
  arrow::Buffer into_arrow() &&;

  // Row by row interleaving of fixed-width buffers, each holding num_values values of the
  // given bits per value (whole bytes only).
  static Result<VimraBuffer> zip_into_one(std::vector<std::pair<VimraBuffer, uint64_t>> buffers,
                                          uint64_t num_values);

  // "VimraBuffer::Owned(bytes=0x010203 #bytes=3)"; at most the first 10 bytes are shown.
  std::string debug_string() const;

  bool operator==(const VimraBuffer& o) const {
    auto a = bytes(), b = o.bytes();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  explicit VimraBuffer(std::variant<Borrowed, Owned> v) : v_(std::move(v)) {}
  std::variant<Borrowed, Owned> v_;
};

}  // namespace vimra::encoding
