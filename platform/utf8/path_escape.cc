/*
 * Carries path bytes that may not be UTF-8 through JSON and back. Outgoing paths get each
 * ill-formed byte as a lone surrogate escape. On return, escape_lone_surrogates rewrites the raw
 * JSON text before it is parsed, and unescape_path_bytes runs on each decoded string afterwards. A
 * NUL marks an escaped byte between those two steps. Sent NULs are doubled only when `escaped` is
 * set, so unescaping text that came back unchanged could merge two real NULs into one.
 */
#include "platform/utf8/path_escape.h"

#include <cstdio>
#include <optional>

#include "platform/utf8/utf8.h"

namespace utf8 {
namespace {

std::optional<unsigned> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

void put_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

// Walks the escapes of JSON text: calls `lone(byte)` for a lone \udc80..\udcff and
// `nul()` for \u0000; everything else is copied.
template <typename Lone, typename Nul>
void walk_escapes(std::string_view s, std::string* out, Lone lone, Nul nul) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      if (out) *out += s[i];
      ++i;
      continue;
    }
    if (s[i + 1] != 'u') {
      if (out) out->append(s.substr(i, 2));
      i += 2;
      continue;
    }
    auto v = hex4(s, i + 2);
    if (!v) {
      if (out) out->append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (*v >= 0xD800 && *v <= 0xDBFF && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      auto low = hex4(s, i + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {  // a pair is a character, not an escape
        if (out) out->append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (*v >= 0xDC80 && *v <= 0xDCFF) lone(*v - 0xDC00);
    else if (*v == 0) nul();
    else if (out) out->append(s.substr(i, 6));
    i += 6;
  }
}

}  // namespace

std::string json_path_string(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    utf8::Step st = utf8::decode(path, i);
    if (!st.valid) {
      for (size_t k = 0; k < st.len; ++k) put_escape(out, 0xDC00 + static_cast<unsigned char>(path[i + k]));
    } else if (st.cp == '"' || st.cp == '\\') {
      out += '\\';
      out += static_cast<char>(st.cp);
    } else if (st.cp < 0x20) {
      put_escape(out, st.cp);
    } else {
      out.append(path.substr(i, st.len));
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string escape_lone_surrogates(std::string_view json_text, bool& escaped) {
  escaped = false;
  walk_escapes(json_text, nullptr, [&](unsigned) { escaped = true; }, [] {});
  if (!escaped) return std::string(json_text);
  std::string out;
  out.reserve(json_text.size() + 16);
  walk_escapes(
      json_text, &out,
      [&](unsigned byte) {
        put_escape(out, 0);
        put_escape(out, byte);
      },
      [&] {
        put_escape(out, 0);
        put_escape(out, 0);
      });
  return out;
}

std::string unescape_path_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // A doubled NUL is consumed as a unit, so a real NUL followed by U+00E9 (00 00 C3 A9) keeps
    // that character intact.
    if (s[i + 1] == '\0') {
      out += '\0';
      ++i;
      continue;
    }
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if ((b1 == 0xC2 || b1 == 0xC3) && i + 2 < s.size()) {
      auto b2 = static_cast<unsigned char>(s[i + 2]);
      // Rebuilds the byte from the two-byte form of U+0080..U+00FF: C3 BF gives (3 << 6) | 0x3F =
      // 0xFF.
      out += static_cast<char>(((b1 & 0x03) << 6) | (b2 & 0x3F));
      i += 2;
      continue;
    }
    out += '\0';  // cannot come from the escape: left as a NUL, which the commands refuse
  }
  return out;
}

}  // namespace utf8
