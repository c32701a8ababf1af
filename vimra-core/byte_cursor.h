#pragma once
// The engine's reader of untrusted bytes: a position over Bytes whose every read is
// checked against the end. An overrun (a length or offset from the file pointing past
// the bytes, or an offset + length that would wrap) is CorruptFile, never a crash.
//
// The checks themselves are rt::ByteReader's, shared with the platform readers that may
// not know the engine's error; this face adds CorruptFile and hands out shared Bytes and
// Arrow buffers instead of raw spans.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>

#include "platform/arrow/buffer.h"
#include "platform/objstore/bytes.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/error.h"

namespace vimra {

// An Arrow buffer over the bytes: no copy, one allocation, and the buffer's allocation is
// the bytes' whole block, so memory accounting sees what the buffer keeps alive.
arrow::Buffer arrow_buffer_of(const objstore::Bytes& bytes);

class ByteCursor {
 public:
  using Loc = std::source_location;

  // `path` names the file in errors; it may be empty.
  explicit ByteCursor(objstore::Bytes bytes, std::string path = {})
      : bytes_(std::move(bytes)), reader_(bytes_.data(), bytes_.size()), path_(std::move(path)) {}

  size_t size() const { return reader_.size(); }
  size_t position() const { return reader_.position(); }
  size_t remaining() const { return reader_.remaining(); }
  bool at_end() const { return reader_.at_end(); }
  const objstore::Bytes& bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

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

  // The next n bytes, sharing this buffer's memory.
  Result<objstore::Bytes> take(uint64_t n, Loc loc = Loc::current());

  // The next n bytes as an Arrow buffer whose start is a multiple of `align` (a power of
  // two up to 64): shared when the bytes already sit so, else copied once.
  Result<arrow::Buffer> take_buffer(uint64_t n, size_t align, Loc loc = Loc::current());

  Status skip(uint64_t n, Loc loc = Loc::current());
  // Moves to an absolute position; the end is a valid position.
  Status seek(uint64_t pos, Loc loc = Loc::current());

  // Bytes [offset, offset + len) of the whole buffer; the position does not move.
  Result<objstore::Bytes> slice_at(uint64_t offset, uint64_t len, Loc loc = Loc::current()) const;

 private:
  VimraError overrun(uint64_t offset, uint64_t len, const Loc& loc) const;

  objstore::Bytes bytes_;
  rt::ByteReader reader_;
  std::string path_;
};

}  // namespace vimra
