#pragma once
// The quoted diagnostic form of a text, which every layer's debug texts and many error
// messages embed: "a\"b".

#include <string>
#include <string_view>

namespace utf8 {

// The text in double quotes with \" \\ \n \r \t \0 escaped, other control characters and
// DEL as \u{N} (lower-case hex); every other byte as it is.
std::string debug_quoted(std::string_view text);

}  // namespace utf8
