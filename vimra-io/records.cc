/*
 * Encodes integers as little-endian bytes and sends all output through one helper, which turns a
 * writer's failure into an IO VimraError and so ends the call before the next piece.
 */
#include "vimra-io/records.h"

#include "platform/rt/byte_reader.h"

namespace vimra::io {
namespace detail {

Result<void> write_framed_bytes(Writer& writer, std::span<const uint8_t> bytes) {
  if (auto r = writer.write_all(bytes); !r) return std::unexpected(VimraError::io(box_error(r.error())));
  return {};
}

Result<void> write_length(Writer& writer, uint32_t length) {
  uint8_t le[4];
  rt::store_le(le, length);
  return write_framed_bytes(writer, le);
}

}  // namespace detail

Result<void> write_magics(Writer& writer, int64_t position, int16_t major, int16_t minor,
                          std::span<const uint8_t> magic) {
  // Position at 0, major at 8, minor at 10: version 2.1 follows the position as 02 00 01 00.
  uint8_t head[12];
  rt::store_le(head, position);
  rt::store_le(head + 8, major);
  rt::store_le(head + 10, minor);
  VIMRA_TRY(detail::write_framed_bytes(writer, {head, 8}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 8, 2}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 10, 2}));
  return detail::write_framed_bytes(writer, magic);
}

}  // namespace vimra::io
