/*
 * Folds A to Z one byte at a time through a shared helper, so bytes of 0x80 and above, including
 * those of multi-byte UTF-8 characters, stay unchanged.
 */
#include "platform/utf8/ascii.h"

namespace utf8 {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace utf8
