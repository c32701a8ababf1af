#include "platform/objstore/url.h"

#include <vector>

namespace objstore {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

namespace {

std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes kept raw in a URL path; everything else is percent-encoded. An existing "%XX"
// escape in a parsed URL is kept (see encode_parsed).
bool path_byte_ok(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '\\':
    case '^': case '|': case '[': case ']':
      return false;
    default:
      return true;
  }
}

std::string encode_parsed(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back('%');
      continue;
    }
    if (path_byte_ok(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_dot_dot(std::string_view seg) {
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string low;
  for (char c : seg) low.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path ("/a/b/../c" -> "/a/c").
std::string remove_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  size_t pos = 1;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    bool last = next == path.size();
    if (is_dot(seg)) {
      trailing_slash = last;
    } else if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    pos = next + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

}  // namespace

std::string percent_decode(std::string_view s) { return decode(s, false); }

std::string form_decode(std::string_view s) { return decode(s, true); }

std::optional<Url> Url::parse(std::string_view text, DotSegments dots) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    url.scheme_.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority_ = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view user = auth.substr(0, at);
      auth = auth.substr(at + 1);
      if (size_t c = user.find(':'); c != std::string_view::npos) {
        url.password_ = std::string(user.substr(c + 1));
        user = user.substr(0, c);
      }
      url.username_ = std::string(user);
    }
    // A port is digits after the last ":" outside an IPv6 literal.
    size_t pc = auth.rfind(':');
    if (pc != std::string_view::npos && auth.find(']', pc) == std::string_view::npos) {
      std::string_view port = auth.substr(pc + 1);
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
      }
      url.port_ = std::string(port);
      auth = auth.substr(0, pc);
    }
    for (char c : auth) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return std::nullopt;
    }
    url.host_ = std::string(auth);
    if (url.scheme_ == "file" && url.host_ == "localhost") url.host_.clear();
    if (rest.empty() && url.scheme_ == "file") rest = "/";
  }
  url.path_ = encode_parsed(rest);
  if (dots == DotSegments::Resolve) url.path_ = remove_dot_segments(url.path_);
  return url;
}

std::string Url::authority() const {
  std::string out;
  if (!username_.empty() || password_) {
    out += username_;
    if (password_) out += ":" + *password_;
    out += "@";
  }
  out += host_;
  if (port_) out += ":" + *port_;
  return out;
}

std::string Url::to_string() const {
  std::string out = scheme_ + ":";
  if (has_authority_) out += "//" + authority();
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string encode_url_path(std::string_view fs_path) {
  std::string out;
  for (unsigned char c : fs_path) {
    if (c == '/' || path_byte_ok(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

}  // namespace objstore
