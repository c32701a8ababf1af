#pragma once
// Case folding of ASCII letters only, for names that must compare alike whatever the
// process's locale (header names, option keys, identifiers): every other byte stays.

#include <string>
#include <string_view>

namespace utf8 {

std::string lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace utf8
