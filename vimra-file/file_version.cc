#include "vimra-file/file_version.h"

#include <string>

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-core/debug_format.h"

namespace vimra::datafile {

Result<VimraFileVersion> parse_file_version(std::string_view text) {
  // ASCII lower-casing finds the same names as full Unicode lower-casing would: the only
  // non-ASCII letters that lower-case into ASCII are the Kelvin sign (to "k") and the
  // dotted capital I (to "i" plus a combining dot), and no name holds a "k" or a lone "i".
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "0.1" || lower == "legacy") return VimraFileVersion::Legacy;
  if (lower == "2.0" || lower == "0.3") return VimraFileVersion::V2_0;
  if (lower == "stable") return VimraFileVersion::Stable;
  if (lower == "2.1") return VimraFileVersion::V2_1;
  if (lower == "next") return VimraFileVersion::Next;
  return std::unexpected(VimraError::invalid_input(fmt::format("Unknown Vimra storage version: {}", text)));
}

Result<VimraFileVersion> file_version_from_major_minor(uint32_t major, uint32_t minor) {
  if (major == 0 && minor <= 2) return VimraFileVersion::Legacy;
  if ((major == 0 && minor == 3) || (major == 2 && minor == 0)) return VimraFileVersion::V2_0;
  if (major == 2 && minor == 1) return VimraFileVersion::V2_1;
  return std::unexpected(
      VimraError::invalid_input(fmt::format("Unknown Vimra storage version: {}.{}", major, minor)));
}

Result<std::pair<uint16_t, uint16_t>> file_version_to_major_minor(std::optional<VimraFileVersion> version) {
  switch (version.value_or(VimraFileVersion::V2_0)) {
    case VimraFileVersion::V2_0:
    case VimraFileVersion::Stable: return std::pair<uint16_t, uint16_t>{0, 3};
    case VimraFileVersion::V2_1:
    case VimraFileVersion::Next: return std::pair<uint16_t, uint16_t>{2, 1};
    case VimraFileVersion::Legacy: break;
  }
  return std::unexpected(
      VimraError::invalid_input("Version 0.1 files are written by the version-1 writer and have no 2.x version pair"));
}

Result<std::pair<uint16_t, uint16_t>> read_file_version(const objstore::Bytes& tail) {
  if (tail.size() < 8) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "does not have sufficient data, len: {}, bytes: {}", tail.size(), debug::bytes_literal(tail))));
  }
  // The version pair sits before the 4-byte magic; eight bytes are there, checked above.
  const rt::LeValues<uint16_t> pair(std::span<const uint8_t>(tail.data() + tail.size() - 8, 4));
  return std::pair{pair[0], pair[1]};
}

}  // namespace vimra::datafile
