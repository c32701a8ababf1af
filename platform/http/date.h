#pragma once
// The HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of request headers and answers. Day and
// month names are English whatever the process's locale: the desktop shell sets the
// user's locale for the whole process, and a service refuses a date in another language.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

std::string http_date(std::chrono::system_clock::time_point t);
// The whole text must be an HTTP date.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s);

}  // namespace http
