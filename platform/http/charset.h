#pragma once
// Text of a reply body in the charset its Content-Type names.

#include <string>
#include <string_view>

namespace http::detail {

// `body` decoded from `charset` (a lower-cased label, "" when the reply named none) to
// UTF-8, each invalid sequence replaced by U+FFFD. A label the system does not know reads
// as UTF-8.
std::string decode_charset(std::string_view body, std::string_view charset);

}  // namespace http::detail
