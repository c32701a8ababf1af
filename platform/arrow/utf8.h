#pragma once
// The array checks and casts read UTF-8 through the shared home in platform/utf8.

#include "platform/utf8/utf8.h"

namespace arrow {

inline int64_t utf8_error_position(std::string_view s) { return utf8::error_position(s); }
inline bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

}  // namespace arrow
