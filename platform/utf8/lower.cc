/*
 * Lower-cases well-formed UTF-8 through ICU and reports refused input or an ICU failure as
 * nullopt.
 */
#include "platform/utf8/lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <limits>

#include "platform/utf8/utf8.h"

namespace utf8 {

std::optional<std::string> lower_unicode(std::string_view s) {
  // ICU takes lengths as int32_t, so this size check is what keeps both casts below from
  // overflowing.
  if (!is_valid(s) || s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace utf8
