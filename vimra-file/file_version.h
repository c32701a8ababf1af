#pragma once
// The data file format versions as texts and as the (major, minor) pairs files store.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/objstore/bytes.h"
#include "vimra-core/error.h"
#include "vimra-encoding/version.h"

namespace vimra::datafile {

using encoding::VimraFileVersion;

inline constexpr uint64_t kFooterSize = 40;
inline constexpr char kMagic[4] = {'V', 'I', 'M', 'R'};
inline constexpr uint64_t kPageBufferAlignment = 64;
inline constexpr uint8_t kPaddingByte = 0x48;
inline constexpr uint64_t kOffsetEntrySize = 16;

// "0.1"/"legacy", "2.0"/"0.3", "stable", "2.1", "next", in any letter case; anything else
// is `InvalidInput` "Unknown Vimra storage version: {}" quoting the text as given.
Result<VimraFileVersion> parse_file_version(std::string_view text);

// (0, 0)-(0, 2) Legacy, (0, 3) and (2, 0) V2_0, (2, 1) V2_1; any other pair is
// `InvalidInput` "Unknown Vimra storage version: {major}.{minor}".
Result<VimraFileVersion> file_version_from_major_minor(uint32_t major, uint32_t minor);

// The pair a 2.x file of this version stores: (0, 3) for an unset version, V2_0 and Stable,
// (2, 1) for V2_1 and Next. Legacy files are not written by the 2.x writer, so asking for
// its pair is `InvalidInput`.
Result<std::pair<uint16_t, uint16_t>> file_version_to_major_minor(std::optional<VimraFileVersion> version);

// The major and minor version in the last 8 bytes of a file's tail (before the magic).
Result<std::pair<uint16_t, uint16_t>> read_file_version(const objstore::Bytes& tail);

}  // namespace vimra::datafile
