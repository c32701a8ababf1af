#pragma once
// UUIDs as the engine stores and names them: 16 bytes, shown in the 36-character
// lower-case hyphenated form (index folders, data files and transactions are named so).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimra {

using Uuid = std::array<uint8_t, 16>;

// A fresh version-4 UUID from the system's random source.
Uuid random_uuid_v4_bytes();
// The same, in its text form.
std::string random_uuid_v4();
// The canonical 36-character lower-case hyphenated form.
std::string uuid_to_string(const Uuid& uuid);
// The UUID written in exactly that form; none for any other text (upper case, braces,
// missing hyphens, ...).
std::optional<Uuid> parse_canonical_uuid(std::string_view text);

}  // namespace vimra
