#pragma once
// The engine's reader of untrusted bytes: a position over the bytes of one file (a page, a
// record, a decoded block of it) whose every read is checked against the end. An overrun (a
// length or offset from the file pointing past the bytes, or an offset + length that would
// wrap) is CorruptFile naming the file and, when known, the column: never a crash.
//
// The checks themselves are rt::ByteReader's, which stays the platform's reader (it knows no
// engine error) and that of the engine's codecs whose errors are their format's own (the
// protobuf wire, the portable Roaring form, compression frames): their callers name the file.
// Hot loops take their values once per page (`take_values`) and read them unchecked.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

#include "platform/arrow/buffer.h"
#include "platform/objstore/bytes.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"

namespace vimra {

// An Arrow buffer over the bytes: no copy, one allocation, and the buffer's allocation is
// the bytes' whole block, so memory accounting sees what the buffer keeps alive.
arrow::Buffer arrow_buffer_of(const objstore::Bytes& bytes);

class ByteCursor {
 public:
  using Loc = std::source_location;

  // Over bytes the caller keeps alive (a page's buffer, a decoded block): reads give views.
  ByteCursor(std::span<const uint8_t> bytes, FileOrigin origin) : reader_(bytes), origin_(std::move(origin)) {}
  // Over shared bytes, which the cursor keeps: `take_shared` and `take_buffer` hand out parts
  // of them without a copy.
  ByteCursor(objstore::Bytes bytes, FileOrigin origin)
      : shared_(std::move(bytes)), reader_(shared_.data(), shared_.size()), origin_(std::move(origin)) {}

  size_t size() const { return reader_.size(); }
  size_t position() const { return reader_.position(); }
  size_t remaining() const { return reader_.remaining(); }
  bool at_end() const { return reader_.at_end(); }
  // The bytes from the position to the end.
  std::span<const uint8_t> rest() const { return reader_.rest(); }
  const FileOrigin& origin() const { return origin_; }

  // The next little-endian value.
  template <rt::LittleEndianValue T>
  Result<T> read(Loc loc = Loc::current()) {
    if (auto v = reader_.read<T>()) return *v;
    return std::unexpected(overrun(reader_.position(), sizeof(T), loc));
  }

  // The little-endian value at `offset` of the whole buffer; the position does not move.
  template <rt::LittleEndianValue T>
  Result<T> read_at(uint64_t offset, Loc loc = Loc::current()) const {
    if (auto v = reader_.read_at<T>(offset)) return *v;
    return std::unexpected(overrun(offset, sizeof(T), loc));
  }

  // The next n bytes.
  Result<std::span<const uint8_t>> take(uint64_t n, Loc loc = Loc::current());

  // The next n little-endian values of T, checked once as a whole (n * sizeof(T) does not
  // wrap): a loop over them reads without further checks.
  template <rt::LittleEndianValue T>
  Result<rt::LeValues<T>> take_values(uint64_t n, Loc loc = Loc::current()) {
    const size_t at = reader_.position();
    if (auto v = reader_.take_values<T>(n)) return *v;
    return std::unexpected(overrun(at, n > UINT64_MAX / sizeof(T) ? UINT64_MAX : n * sizeof(T), loc));
  }

  Status skip(uint64_t n, Loc loc = Loc::current());
  // Moves to an absolute position; the end is a valid position.
  Status seek(uint64_t pos, Loc loc = Loc::current());

  // Bytes [offset, offset + len) of the whole buffer; the position does not move.
  Result<std::span<const uint8_t>> slice_at(uint64_t offset, uint64_t len, Loc loc = Loc::current()) const;

  // Over shared bytes only. The next n bytes, sharing the cursor's memory.
  Result<objstore::Bytes> take_shared(uint64_t n, Loc loc = Loc::current());
  // Bytes [offset, offset + len) of the whole buffer, shared; the position does not move.
  Result<objstore::Bytes> slice_shared(uint64_t offset, uint64_t len, Loc loc = Loc::current()) const;
  // The next n bytes as an Arrow buffer whose start is a multiple of `align` (a power of
  // two up to 64): shared when the bytes already sit so, else copied once.
  Result<arrow::Buffer> take_buffer(uint64_t n, size_t align, Loc loc = Loc::current());

  // CorruptFile naming this cursor's file, for a check of the caller's own (a count that
  // contradicts another, a value out of its range).
  VimraError corrupt(std::string_view message, Loc loc = Loc::current()) const { return origin_.corrupt(message, loc); }

 private:
  VimraError overrun(uint64_t offset, uint64_t len, const Loc& loc) const;
  objstore::Bytes shared(size_t start, size_t len) const;

  objstore::Bytes shared_;
  rt::ByteReader reader_;
  FileOrigin origin_;
};

}  // namespace vimra
