#include "src/text/chunker.h"

#include "platform/utf8/utf8.h"

namespace sorvi {
namespace {

// Moves `at` forward by up to `count` characters, not past `end`; returns how many it moved.
size_t advance(std::string_view text, size_t& at, size_t end, size_t count) {
  size_t moved = 0;
  while (moved < count && at < end) {
    at += utf8::decode(text, at).len;
    ++moved;
  }
  return moved;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Step st = utf8::decode(text, i);
    if (!is_unicode_white_space(st.cp)) return false;
    i += st.len;
  }
  return true;
}

std::vector<std::string> chunk_text(std::string_view text) {
  // The trimmed text is [first, last) in bytes. Windows are found by stepping through the
  // characters with two cursors, so memory stays that of the chunks themselves, whatever
  // the length of the text.
  size_t first = text.size(), last = 0;
  for (size_t i = 0; i < text.size();) {
    utf8::Step st = utf8::decode(text, i);
    if (!is_unicode_white_space(st.cp)) {
      if (first == text.size()) first = i;
      last = i + st.len;
    }
    i += st.len;
  }
  std::vector<std::string> chunks;
  if (first >= last) return chunks;
  for (size_t start = first; start < last;) {
    size_t end = start;
    advance(text, end, last, kChunkSize);
    chunks.emplace_back(text.substr(start, end - start));
    advance(text, start, last, kChunkStep);
  }
  return chunks;
}

}  // namespace sorvi
