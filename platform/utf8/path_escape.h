#pragma once
// File names on Linux are bytes, not text. A name that is not UTF-8 still has to reach the
// page and come back naming the same file, so the page gets it with each byte of an
// ill-formed sequence written as a lone surrogate \udc80..\udcff (no UTF-8 text can hold
// one), keeps it as it is, and sends it back the same way; the way in turns those escapes
// into the bytes again.

#include <string>
#include <string_view>

namespace utf8 {

// `path` as a JSON string literal, ill-formed bytes as \udcXX escapes.
std::string json_path_string(std::string_view path);

// Command arguments as JSON text, with every lone \udc80..\udcff escape turned into
// something the JSON reader accepts: NUL then U+0080..U+00FF. A NUL that was sent
// itself becomes two NULs, so nothing else reads as an escaped byte. Sets `escaped` when
// the text held such an escape; the text is returned unchanged otherwise.
std::string escape_lone_surrogates(std::string_view json_text, bool& escaped);

// Reverses escape_lone_surrogates on one decoded string: the path's own bytes.
std::string unescape_path_bytes(std::string_view decoded);

}  // namespace utf8
