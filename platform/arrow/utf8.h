#pragma once
// UTF-8 checks shared by array validation and casts.

#include <cstdint>
#include <string_view>

namespace arrow {

// Byte position of the first invalid sequence, or -1 when the text is valid UTF-8.
int64_t utf8_error_position(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return utf8_error_position(s) < 0; }

}  // namespace arrow
