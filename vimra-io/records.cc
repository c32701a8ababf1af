#include "vimra-io/records.h"

namespace vimra::io {
namespace detail {

Result<void> write_framed_bytes(Writer& writer, std::span<const uint8_t> bytes) {
  if (auto r = writer.write_all(bytes); !r) return std::unexpected(VimraError::io(box_error(r.error())));
  return {};
}

Result<void> write_length(Writer& writer, uint32_t length) {
  uint8_t le[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 24)};
  return write_framed_bytes(writer, le);
}

}  // namespace detail

Result<void> write_magics(Writer& writer, int64_t position, int16_t major, int16_t minor,
                          std::span<const uint8_t> magic) {
  uint8_t head[12];
  uint64_t p = static_cast<uint64_t>(position);
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(p >> (8 * i));
  head[8] = static_cast<uint8_t>(static_cast<uint16_t>(major));
  head[9] = static_cast<uint8_t>(static_cast<uint16_t>(major) >> 8);
  head[10] = static_cast<uint8_t>(static_cast<uint16_t>(minor));
  head[11] = static_cast<uint8_t>(static_cast<uint16_t>(minor) >> 8);
  VIMRA_TRY(detail::write_framed_bytes(writer, {head, 8}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 8, 2}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 10, 2}));
  return detail::write_framed_bytes(writer, magic);
}

}  // namespace vimra::io
