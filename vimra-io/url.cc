#include "vimra-io/url.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace vimra::io {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char kHex[] = "0123456789ABCDEF";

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

void push_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string encode_parsed(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back('%');
      continue;
    }
    if (path_byte_ok(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      push_escape(out, c);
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

VimraError resolve_error(std::string_view what) { return VimraError::io_from_message(what); }

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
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
  url.path_ = remove_dot_segments(encode_parsed(rest));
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
      push_escape(out, c);
    }
  }
  return out;
}

Result<Url> expand_path_to_url(std::string_view input, const EnvLookup& env) {
  std::string text(input);
  // Home folder: "~" alone or followed by "/"; "~user" is a plain name.
  if (text == "~" || text.starts_with("~/")) {
    if (auto home = env("HOME"); home && !home->empty()) text = *home + text.substr(1);
  }
  auto current_dir = []() -> Result<std::string> {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(resolve_error("getting current_dir while resolving absolute"));
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  };
  std::vector<std::string> parts;
  bool started = false;
  auto start_from_cwd = [&]() -> Result<void> {
    if (started) return {};
    started = true;
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    size_t pos = 0;
    while (pos <= cwd->size()) {
      size_t next = cwd->find('/', pos);
      if (next == std::string::npos) next = cwd->size();
      if (next > pos) parts.push_back(cwd->substr(pos, next - pos));
      pos = next + 1;
    }
    return {};
  };
  if (!text.empty() && text.front() == '/') started = true;  // the root
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string seg = text.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    VIMRA_TRY(start_from_cwd());
    if (seg == "..") {
      if (parts.empty()) return std::unexpected(resolve_error(".. consumed root while resolving absolute"));
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  if (!started) {
    VIMRA_TRY(start_from_cwd());
  }
  std::string fs_path;
  for (const auto& p : parts) fs_path += "/" + p;
  fs_path += "/";
  auto url = Url::parse("file://" + encode_url_path(fs_path));
  if (!url) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Invalid table location: '{}'", input)));
  }
  return *url;
}

Result<Url> uri_to_url(std::string_view uri, const EnvLookup& env) {
  auto url = Url::parse(uri);
  if (!url || url->scheme().size() == 1) return expand_path_to_url(uri, env);
  return *url;
}

}  // namespace vimra::io
