/*
 * Finds length-prefixed records in bytes already held, and fetches enough bytes from a reader to
 * hold one. Both sides rest on `frame_body`, whose error is a byte count: `read_frame_bytes` sizes
 * its second read by it, and `frame_record` puts it in the message. A frame cut off by the end of
 * the object is therefore reported when it is decoded, not when it is fetched.
 */
#include "vimra-io/frames.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-core/debug_format.h"

namespace vimra::io {
namespace {

VimraError cut_off(uint64_t needed, uint64_t available) {
  return VimraError::io_from_message(
      fmt::format("file size is too small: the record needs {} bytes but only {} remain", needed, available));
}

// The frame at the start of `bytes`: its message bytes, or how many bytes the whole frame
// needs when `bytes` holds less (4 while even its length is cut off).
std::expected<std::span<const uint8_t>, uint64_t> frame_body(std::span<const uint8_t> bytes) {
  rt::ByteReader frame(bytes);
  auto length = frame.read<uint32_t>();
  if (!length) return std::unexpected(uint64_t{4});
  auto body = frame.take(*length);
  // Widened before the addition, so a length near 2^32 does not wrap. A length of 100 with 50
  // bytes held gives 104.
  if (!body) return std::unexpected(uint64_t{*length} + 4);
  return *body;
}

}  // namespace

Result<std::span<const uint8_t>> frame_record(std::span<const uint8_t> bytes) {
  auto body = frame_body(bytes);
  if (!body) return std::unexpected(cut_off(body.error(), bytes.size()));
  return *body;
}

namespace {

Status decode_frame(std::span<const uint8_t> bytes, google::protobuf::Message& out) {
  auto body = VIMRA_TRY(frame_record(bytes));
  VIMRA_TRY(decode_message(body, out));
  return {};
}

}  // namespace

Status read_message_from_buf_into(std::span<const uint8_t> buffer, google::protobuf::Message& out) {
  return decode_frame(buffer, out);
}

std::optional<std::span<const uint8_t>> frame_in_tail(std::span<const uint8_t> tail, uint64_t file_size,
                                                      uint64_t position) {
  // The first test guards the unsigned subtraction. With a 1000-byte file and a 100-byte tail,
  // position 950 gives the last 50 bytes, while 850 would need 150 and gives nothing.
  if (position > file_size || file_size - position > tail.size()) return std::nullopt;
  return tail.last(static_cast<size_t>(file_size - position));
}

Result<uint64_t> read_metadata_offset(std::span<const uint8_t> tail) {
  if (tail.size() < 16) {
    return std::unexpected(VimraError::io_from_message(fmt::format("does not have sufficient data, len: {}, bytes: {}",
                                                                   tail.size(), debug::bytes_literal(tail))));
  }
  return rt::load_le<uint64_t>(tail.data() + tail.size() - 16);
}

Result<FrameBytes> read_frame_bytes(Reader& reader, uint64_t position) {
  auto size = reader.size();
  if (!size) return std::unexpected(VimraError::io(box_error(std::move(size).error())));
  uint64_t file_size = *size;
  if (position > file_size) return std::unexpected(VimraError::io_from_message("file size is too small"));
  // At least 4, so that the first read asks for the whole length prefix.
  uint64_t block = std::max<uint64_t>(reader.block_size(), 4);
  uint64_t first_end = position + std::min(block, file_size - position);
  auto first = reader.get_range(position, first_end);
  if (!first) return std::unexpected(VimraError::io(box_error(std::move(first).error())));
  FrameBytes out{std::move(*first), {}};
  auto needed = frame_body(out.bytes());
  // A need of 4 means the length itself was cut off; the first read asked for that much, so the
  // object ends there.
  if (needed || needed.error() <= 4) return out;

  // Only the missing bytes, and none past the end of the object; the two reads are joined
  // and both let go.
  uint64_t second_end = std::min(position + needed.error(), file_size);
  // Position 1000, block 4096 and length 10000 need 10004 bytes: the first read ends at 5096, this
  // one at 11004.
  auto second = reader.get_range(first_end, second_end);
  if (!second) return std::unexpected(VimraError::io(box_error(std::move(second).error())));
  out.joined = concat_read_buffers(std::span<const uint8_t>(out.first.data(), out.first.size()),
                                   std::span<const uint8_t>(second->data(), second->size()));
  out.first = Bytes();
  return out;
}

JoinedBytes concat_read_buffers(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  JoinedBytes out;
  out.size = first.size() + second.size();
  out.data = std::make_unique_for_overwrite<uint8_t[]>(out.size);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!first.empty()) std::memcpy(out.data.get(), first.data(), first.size());
  if (!second.empty()) std::memcpy(out.data.get() + first.size(), second.data(), second.size());
  return out;
}

Status read_message_into(Reader& reader, uint64_t position, google::protobuf::Message& out) {
  // The decoded body is a view into `frame`, which has to outlive the decoding.
  auto frame = VIMRA_TRY(read_frame_bytes(reader, position));
  return decode_frame(frame.bytes(), out);
}

}  // namespace vimra::io
