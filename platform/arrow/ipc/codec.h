#pragma once
// Body-buffer codecs of the IPC format: LZ4 frame and ZSTD.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/arrow/error.h"

namespace arrow::ipc {

enum class Codec { Lz4Frame, Zstd };

const char* codec_name(Codec c);  // "LZ4_FRAME", "ZSTD"

Result<std::vector<uint8_t>> compress(Codec codec, std::span<const uint8_t> input);

// Decompresses into exactly `expected` bytes: a frame that yields fewer or more bytes
// is an error, so a length read from a file never becomes more than what its frame holds.
Result<void> decompress(Codec codec, std::span<const uint8_t> input, std::span<uint8_t> out);

}  // namespace arrow::ipc
