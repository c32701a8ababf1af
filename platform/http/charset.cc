#include "platform/http/charset.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "platform/utf8/utf8.h"

namespace http::detail {
namespace {

// The label comes from the peer. iconv reads suffixes such as "//IGNORE" out of a name, so
// only the characters of registered charset names get through; anything else is unknown.
bool plain_label(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// Bytes skipped past an invalid sequence: one code unit of the charset, so a UTF-16 or
// UTF-32 text stays aligned after it.
size_t unit_of(std::string_view cs) {
  if (cs.starts_with("utf-16") || cs.starts_with("utf16") || cs.starts_with("ucs-2") || cs.starts_with("ucs2"))
    return 2;
  if (cs.starts_with("utf-32") || cs.starts_with("utf32") || cs.starts_with("ucs-4") || cs.starts_with("ucs4"))
    return 4;
  return 1;
}

class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string decode_charset(std::string_view body, std::string_view charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || !plain_label(charset)) return utf8::lossy(body);
  // Each byte is its own code point here, as these replies have always been read.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    std::string out;
    out.reserve(body.size());
    for (unsigned char c : body) utf8::append(out, c);
    return out;
  }
  std::string from(charset);
  // A bare "utf-16" body says its byte order by a byte-order mark; without one it is
  // little-endian, the order servers send it in.
  if (charset == "utf-16" || charset == "utf16") {
    from = "UTF-16LE";
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFE && static_cast<unsigned char>(body[1]) == 0xFF) {
      from = "UTF-16BE";
      body.remove_prefix(2);
    } else if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
               static_cast<unsigned char>(body[1]) == 0xFE) {
      body.remove_prefix(2);
    }
  }
  Iconv cd(from.c_str());
  if (!cd.ok()) return utf8::lossy(body);
  const size_t unit = unit_of(charset);
  std::string out;
  out.resize(body.size() * 2 + 16);
  size_t used = 0;
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  for (;;) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t rc = in_left == 0 ? iconv(cd.get(), nullptr, nullptr, &dst, &dst_left)  // flush shift state
                             : iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An invalid sequence, or one cut off by the end of the body.
    out.resize(used);
    utf8::append(out, utf8::kReplacement);
    used = out.size();
    out.resize(used + in_left * 2 + 16);
    if (errno != EILSEQ) break;
    size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

}  // namespace http::detail
