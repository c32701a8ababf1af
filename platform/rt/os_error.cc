#include "platform/rt/os_error.h"

#include <cerrno>
#include <cstring>

namespace rt {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace rt
