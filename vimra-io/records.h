#pragma once
// Framed records: a 4-byte little-endian length and a Protocol Buffers message, and the
// position-version-magic trailer that ends the engine's metadata files.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>

#include <google/protobuf/message_lite.h>

#include <fmt/format.h>

#include "vimra-core/error.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/record_limits.h"

namespace vimra::io {

// Any generated message: it knows its encoded size and encodes into a buffer.
template <typename M>
concept ProtoMessage = requires(const M& m, void* out, int n) {
  { m.ByteSizeLong() } -> std::convertible_to<size_t>;
  { m.SerializeToArray(out, n) } -> std::convertible_to<bool>;
};

namespace detail {
Result<void> write_framed_bytes(Writer& writer, std::span<const uint8_t> bytes);
Result<void> write_length(Writer& writer, uint32_t length);
}  // namespace detail

// Writes the record at the writer's position and returns that position. A message whose
// encoding is larger than a reader decodes (kMaxRecordBytes) is refused before any byte
// of it is written.
template <ProtoMessage M>
Result<uint64_t> write_protobuf(Writer& writer, const M& message) {
  uint64_t position = writer.tell();
  size_t len = message.ByteSizeLong();
  if (len > kMaxRecordBytes) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a record of {} bytes is larger than the {} bytes a record may have to be read back", len, kMaxRecordBytes)));
  }
  VIMRA_TRY(detail::write_length(writer, static_cast<uint32_t>(len)));
  auto buf = std::unique_ptr<uint8_t[]>(new uint8_t[len == 0 ? 1 : len]);
  if (len > 0 && !message.SerializeToArray(buf.get(), static_cast<int>(len))) {
    return std::unexpected(VimraError::internal("failed to encode a record"));
  }
  VIMRA_TRY(detail::write_framed_bytes(writer, {buf.get(), len}));
  return position;
}

// A record type with its conversion into a message (`to_proto`).
template <typename R>
  requires requires(const R& r) {
    { r.to_proto() } -> ProtoMessage;
  }
Result<uint64_t> write_struct(Writer& writer, const R& record) {
  auto message = record.to_proto();
  return write_protobuf(writer, message);
}

// The trailer: position (i64), major (i16), minor (i16), then the magic bytes, all
// little-endian.
Result<void> write_magics(Writer& writer, int64_t position, int16_t major, int16_t minor,
                          std::span<const uint8_t> magic);

}  // namespace vimra::io
