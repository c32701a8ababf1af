#pragma once
// Reading framed records (a 4-byte little-endian length, then the message) back from a
// stored object or from a block the caller already holds, and the feature-flag limit
// every reader and writer of a table version tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <google/protobuf/message.h>

#include "vimra-core/error.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-io/reader.h"

namespace vimra::io {

// Flag words from 0 to 15 are understood; anything above names a feature this engine lacks.
inline constexpr uint64_t kFeatureFlagsLimit = 16;
inline bool reader_flags_supported(uint64_t flags) { return flags < kFeatureFlagsLimit; }
inline bool writer_flags_supported(uint64_t flags) { return flags < kFeatureFlagsLimit; }

// The record framed at `position`: one range request when the frame fits in the reader's
// block from there, else a second one for exactly the missing bytes. `IO` errors: the
// store's, "file size is too small" for a position past the end, a frame cut off by the
// end of the object, and the decoder's.
Status read_message_into(Reader& reader, uint64_t position, google::protobuf::Message& out);

// The bytes from `position` that hold the frame there, read as `read_message_into` reads
// them (one range, or the block and the missing bytes joined). They may run past the frame,
// or stop short of it when the object ends first: `frame_record` tells.
// One new buffer of exactly both lengths: `first`'s bytes, then `second`'s.
struct JoinedBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};
JoinedBytes concat_read_buffers(std::span<const uint8_t> first, std::span<const uint8_t> second);

struct FrameBytes {
  // The one range read; empty once joined.
  Bytes first;
  // The block and the rest, when one range did not hold it.
  JoinedBytes joined;
  std::span<const uint8_t> bytes() const {
    return joined.data ? std::span<const uint8_t>(joined.data.get(), joined.size)
                  : std::span<const uint8_t>(first.data(), first.size());
  }
};
Result<FrameBytes> read_frame_bytes(Reader& reader, uint64_t position);

// The record of the frame at the start of `bytes`; IO "file size is too small: the record
// needs {} bytes but only {} remain" when the bytes end inside it.
Result<std::span<const uint8_t>> frame_record(std::span<const uint8_t> bytes);

// The record framed at the start of `buffer`; bytes after the frame are ignored.
Status read_message_from_buf_into(std::span<const uint8_t> buffer, google::protobuf::Message& out);

// Where the frame at `position` begins in a tail block holding the last `tail.size()`
// bytes of a file of `file_size` bytes, or nothing when it does not begin there.
std::optional<std::span<const uint8_t>> frame_in_tail(std::span<const uint8_t> tail, uint64_t file_size,
                                                      uint64_t position);

// The files that end in a 16-byte footer (manifests, version-1 data and index files) keep
// the position of their metadata frame in its first 8 bytes: the little-endian value 16
// bytes before the end of `tail`, the file's last bytes. IO "does not have sufficient
// data, len: {}, bytes: {}" for a tail shorter than 16 bytes.
Result<uint64_t> read_metadata_offset(std::span<const uint8_t> tail);

template <typename M>
Result<M> read_message(Reader& reader, uint64_t position) {
  M message;
  VIMRA_TRY(read_message_into(reader, position, message));
  return message;
}

template <typename M>
Result<M> read_message_from_buf(std::span<const uint8_t> buffer) {
  M message;
  VIMRA_TRY(read_message_from_buf_into(buffer, message));
  return message;
}

// The record framed at `position`, converted by `convert` (message taken over).
template <typename M, typename Convert>
auto read_struct(Reader& reader, uint64_t position, Convert&& convert) -> decltype(convert(std::declval<M&&>())) {
  VIMRA_ASSIGN_OR_RETURN(M message, read_message<M>(reader, position));
  return convert(std::move(message));
}

}  // namespace vimra::io
