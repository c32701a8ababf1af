#pragma once
// Framed records: a 4-byte little-endian length and a Protocol Buffers message, and the
// position-version-magic trailer that ends the engine's metadata files.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include <google/protobuf/message_lite.h>

#include <fmt/format.h>

#include "vimra-core/error.h"
#include "vimra-io/object_writer.h"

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
// Encodes a message of `len` bytes (its ByteSizeLong, just computed) into `out` through a
// stream that hands out pieces of at most `piece` bytes, so that encodings past the 2 GiB
// a single buffer of the encoder can take are written too. False when the encoder fails or
// writes another length.
bool encode_in_pieces(const google::protobuf::MessageLite& message, uint8_t* out, size_t len,
                      size_t piece = size_t{1} << 30);
}  // namespace detail

// Writes the record at the writer's position and returns that position. A message whose
// encoding does not fit the 32-bit length (4 GiB or more) is refused rather than written
// with a truncated length.
template <ProtoMessage M>
Result<uint64_t> write_protobuf(Writer& writer, const M& message) {
  uint64_t position = writer.tell();
  size_t len = message.ByteSizeLong();
  constexpr bool kGenerated = std::is_base_of_v<google::protobuf::MessageLite, M>;
  const size_t most = kGenerated ? size_t{std::numeric_limits<uint32_t>::max()}
                                 : static_cast<size_t>(std::numeric_limits<int>::max());
  if (len > most) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("a record of {} bytes is too large for its 32-bit length prefix", len)));
  }
  VIMRA_TRY(detail::write_length(writer, static_cast<uint32_t>(len)));
  auto buf = std::unique_ptr<uint8_t[]>(new uint8_t[len == 0 ? 1 : len]);
  bool encoded = true;
  if constexpr (kGenerated) {
    if (len > static_cast<size_t>(std::numeric_limits<int>::max())) {
      encoded = detail::encode_in_pieces(message, buf.get(), len);
    } else if (len > 0) {
      encoded = message.SerializeToArray(buf.get(), static_cast<int>(len));
    }
  } else if (len > 0) {
    encoded = message.SerializeToArray(buf.get(), static_cast<int>(len));
  }
  if (!encoded) return std::unexpected(VimraError::internal("failed to encode a record"));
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
