/*
 * Maps a format version to fixed text with two switches, one for diagnostics and one for messages.
 * Neither switch has a default; the trailing "?" answers a value outside the enumerators, which a
 * cast could produce.
 */
#include "vimra-encoding/version.h"

namespace vimra::encoding {

std::string_view version_debug_name(VimraFileVersion v) {
  switch (v) {
    case VimraFileVersion::Legacy: return "Legacy";
    case VimraFileVersion::V2_0: return "V2_0";
    case VimraFileVersion::Stable: return "Stable";
    case VimraFileVersion::V2_1: return "V2_1";
    case VimraFileVersion::Next: return "Next";
  }
  return "?";
}

std::string_view version_display(VimraFileVersion v) {
  switch (v) {
    case VimraFileVersion::Legacy: return "0.1";
    case VimraFileVersion::V2_0: return "2.0";
    case VimraFileVersion::Stable: return "stable";
    case VimraFileVersion::V2_1: return "2.1";
    case VimraFileVersion::Next: return "next";
  }
  return "?";
}

}  // namespace vimra::encoding
