/*
 * Decodes, validates, repairs and encodes UTF-8. Validation and lossy conversion both advance by
 * decode, which hands bytes of 0x80 and above to decode_non_ascii, so they agree on where an
 * ill-formed sequence starts and ends. The lead-byte table holds the rules for what is
 * well-formed.
 */
#include "platform/utf8/utf8.h"

#include <cstring>

namespace utf8 {
namespace {

// Length of the sequence a lead byte starts and the allowed range of its second byte;
// 0 for a byte that starts nothing.
struct Lead {
  uint32_t len;
  uint8_t lo, hi;
};

Lead lead_of(uint8_t c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  // A second byte below 0xA0 would be an overlong form of a value under U+0800; the 0x90 floor for
  // 0xF0 likewise excludes values under U+10000.
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Step decode_non_ascii(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t c = p[i];
  Lead l = lead_of(c);
  if (l.len == 0) return {kReplacement, 1, false};
  char32_t cp = c & (l.len == 2 ? 0x1F : l.len == 3 ? 0x0F : 0x07);
  uint32_t k = 1;
  // Stops at the first byte that does not fit, leaving it for the next step: E2 82 41 gives an
  // invalid step of length 2, then 'A'. With E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
  for (; k < l.len && i + k < s.size(); ++k) {
    uint8_t d = p[i + k];
    bool ok = k == 1 ? (d >= l.lo && d <= l.hi) : (d >= 0x80 && d <= 0xBF);
    if (!ok) break;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (k < l.len) return {kReplacement, k, false};
  return {cp, l.len, true};
}

int64_t error_position(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      // memcpy allows a load from any alignment. The mask tests the top bit of all eight bytes, so
      // byte order does not matter.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Step st = decode(s, i);
    if (!st.valid) return static_cast<int64_t>(i);
    i += st.len;
  }
  return -1;
}

std::string lossy(std::string_view s) {
  int64_t bad = error_position(s);
  if (bad < 0) return std::string(s);
  // Everything before the first error is known to be well-formed and is copied in one go; stepping
  // starts at the error itself.
  std::string out(s.substr(0, static_cast<size_t>(bad)));
  out.reserve(s.size() + 8);
  for (size_t i = static_cast<size_t>(bad); i < s.size();) {
    Step st = decode(s, i);
    if (st.valid) out.append(s.substr(i, st.len));
    else append(out, kReplacement);
    i += st.len;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The recursion ends after one call, because U+FFFD lies in this three-byte range and is not a
    // surrogate.
    if (cp >= 0xD800 && cp <= 0xDFFF) return append(out, kReplacement);
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    append(out, kReplacement);
  }
}

}  // namespace utf8
