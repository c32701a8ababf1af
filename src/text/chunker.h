#pragma once
// Cuts a document's text into overlapping windows for embedding.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi {

// Window and step in characters (Unicode scalar values): consecutive chunks share 128.
inline constexpr size_t kChunkSize = 750;
inline constexpr size_t kChunkStep = 622;

// The text trimmed of Unicode white space at both ends, cut into windows of kChunkSize
// characters starting every kChunkStep characters. Empty when the text is only white space.
std::vector<std::string> chunk_text(std::string_view text);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace sorvi
