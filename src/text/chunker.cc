#include "src/text/chunker.h"

namespace sorvi {
namespace {

// Decodes one character at `i` of UTF-8 text; the input is meant to be valid, but a stray
// byte is taken as one character of its own rather than read past.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  *len = n;
  return cp;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (!is_unicode_white_space(decode_at(text, i, &len))) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> chunk_text(std::string_view text) {
  // Byte offset of every character, plus the end: windows are cut by character position.
  std::vector<size_t> starts;
  starts.reserve(text.size() + 1);
  std::vector<bool> white;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = decode_at(text, i, &len);
    starts.push_back(i);
    white.push_back(is_unicode_white_space(c));
    i += len;
  }
  size_t first = 0, last = starts.size();  // trimmed character range [first, last)
  while (first < last && white[first]) ++first;
  while (last > first && white[last - 1]) --last;
  starts.push_back(text.size());

  std::vector<std::string> chunks;
  size_t n = last - first;
  for (size_t start = 0; start < n; start += kChunkStep) {
    size_t end = std::min(start + kChunkSize, n);
    size_t from = starts[first + start];
    size_t to = starts[first + end];
    chunks.emplace_back(text.substr(from, to - from));
  }
  return chunks;
}

}  // namespace sorvi

namespace sorvi {

bool is_valid_utf8(std::string_view in) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return false;
    if (i + need >= in.size()) return false;
    for (size_t k = 1; k <= need; ++k) {
      unsigned char d = b(i + k);
      if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace sorvi
