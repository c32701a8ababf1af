/*
 * Formats and parses HTTP dates in whole seconds, using one pattern and a private C locale for
 * both directions, so the process's locale affects neither.
 */
#include "platform/http/date.h"

#include <locale.h>
#include <time.h>

namespace http {
namespace {

constexpr const char* kFormat = "%a, %d %b %Y %H:%M:%S GMT";

locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime_l(buf, sizeof buf, kFormat, &tm, c_locale());
  return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime_l(text.c_str(), kFormat, &tm, c_locale());
  // Rejects a mismatch as well as text left over after the pattern.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace http
