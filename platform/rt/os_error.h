#pragma once
// The one form in which an operating-system error reaches a message, in every layer:
// the system's message, then " (os error N)".

#include <string>

namespace rt {

std::string os_error_text(int err);

// os_error_text(errno) at the time of the call.
std::string last_os_error_text();

}  // namespace rt
