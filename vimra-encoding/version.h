// The data file format versions, in order: Legacy < V2_0 < Stable < V2_1 < Next. Versions
// below V2_1 are written as format 2.0, V2_1 and above as format 2.1.
#pragma once

#include <cstdint>
#include <string_view>

namespace vimra::encoding {

enum class VimraFileVersion : uint8_t { Legacy, V2_0, Stable, V2_1, Next };

// "Legacy", "V2_0", "Stable", "V2_1", "Next": how encoding strategies show their version.
std::string_view version_debug_name(VimraFileVersion v);
// "0.1", "2.0", "stable", "2.1", "next": how messages name a version.
std::string_view version_display(VimraFileVersion v);

inline bool is_v2_1_or_later(VimraFileVersion v) { return v >= VimraFileVersion::V2_1; }

}  // namespace vimra::encoding
