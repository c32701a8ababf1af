#pragma once
// Unicode lower case (full case mapping of the root locale: one code point may become
// several, a final capital sigma becomes a final small sigma).

#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// None when `s` is not valid UTF-8.
std::optional<std::string> lower_unicode(std::string_view s);

}  // namespace utf8
