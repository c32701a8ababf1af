#pragma once
// UTF-8 for every layer: validation, the position of the first error, lossy decoding and
// stepping one code point at a time. Well-formed means what the Unicode standard says: no
// overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step through a text. An ill-formed sequence is one step over its longest prefix
// that could still begin a well-formed sequence (at least one byte), and reads as
// U+FFFD: the "maximal subpart" rule, so lossy decoding and stepping agree.
struct Step {
  char32_t cp;
  uint32_t len;
  bool valid;
};
// The steps that start at a byte of 0x80 or above.
Step decode_non_ascii(std::string_view s, size_t i);
// `i` must be below s.size(). An ASCII byte, nearly every character of most texts, is
// stepped inline.
inline Step decode(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  return decode_non_ascii(s, i);
}

// Byte position of the first ill-formed sequence, or -1 when the text is well-formed.
int64_t error_position(std::string_view s);
inline bool is_valid(std::string_view s) { return error_position(s) < 0; }

// The text with each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF
// appends U+FFFD).
void append(std::string& out, char32_t cp);

}  // namespace utf8
