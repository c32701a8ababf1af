/*
 * Builds and takes apart object paths, each held as one string of percent-encoded segments joined
 * by "/". The parse functions take text that is already encoded and refuse what does not fit,
 * while the from functions take raw text and escape it. The URL route decodes each piece, checks
 * it and escapes it again. Readers then split the stored string at "/" and decode a segment only
 * after the split, so an escaped slash is never taken for a delimiter.
 */
#include "platform/objstore/path.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/objstore/url.h"

namespace objstore {
namespace {

// Bytes that never stand raw inside a segment.
bool must_encode(unsigned char c) {
  // The unsigned parameter matters: as a negative signed char, a byte from 0x80 up would fall
  // below 0x20 and be escaped. As it is, UTF-8 text passes through unchanged.
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/': case '%': case '\\': case '#': case '?': case '*': case '"': case '<': case '>': case '|':
    case '[': case ']': case '{': case '}': case '^': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

PathPart PathPart::from(std::string_view raw) {
  // Dots are not escaped one by one, so only these two whole names need a special case; "..." and
  // ".a" stay as they are.
  if (raw == ".") return PathPart("%2E");
  if (raw == "..") return PathPart("%2E%2E");
  // Most segments need no escape: copy them whole.
  size_t clean = 0;
  while (clean < raw.size() && !must_encode(static_cast<unsigned char>(raw[clean]))) ++clean;
  if (clean == raw.size()) return PathPart(std::string(raw));
  std::string out;
  out.reserve(raw.size() + 8);
  out.append(raw.substr(0, clean));
  // Escaping resumes at the first byte that needs it: for "a/b", clean is 1, "a" is copied above,
  // and this loop adds "%2F" and "b".
  for (unsigned char c : raw.substr(clean)) {
    if (must_encode(c)) {
      append_percent_escape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return PathPart(std::move(out));
}

std::expected<PathPart, PathError> PathPart::parse(std::string_view s) {
  if (s.empty()) return std::unexpected(PathError("Path contained empty segment"));
  if (s == "." || s == "..") {
    return std::unexpected(PathError(fmt::format("Path \"{}\" contained illegal segment", s)));
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '/') return std::unexpected(PathError(fmt::format("Segment \"{}\" contained a delimiter", s)));
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(PathError(fmt::format("Segment \"{}\" contained a control character", s)));
    }
    if (c == '%') {
      // Both digits must lie inside the segment: "a%4" has i = 1 and size 3, so 3 >= 3 refuses it
      // before s[i + 2] is read.
      if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
        return std::unexpected(PathError(fmt::format("Segment \"{}\" contained a broken percent-escape", s)));
      }
      i += 2;
    }
  }
  // The spelling is kept, not normalized: "%41" and "A" decode alike but compare as different
  // segments.
  return PathPart(std::string(s));
}

std::string PathPart::decoded() const { return percent_decode(encoded_); }

std::expected<Path, PathError> Path::parse(std::string_view text) {
  std::string_view s = text;
  // One slash goes from each end, no more: "/a/" gives "a", but "//a" still starts with an empty
  // segment and is refused.
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return Path();
  size_t pos = 0;
  while (true) {
    size_t next = s.find('/', pos);
    std::string_view seg = s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    auto part = PathPart::parse(seg);
    if (!part) {
      return std::unexpected(PathError(fmt::format("Path \"{}\": {}", text, part.error().to_string())));
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return Path(std::string(s));
}

Path Path::from(std::string_view raw) {
  std::string out;
  size_t pos = 0;
  // The bound includes size() so that empty text and a trailing "/" yield one last empty piece,
  // which is skipped; next + 1 then passes the end and stops the loop.
  while (pos <= raw.size()) {
    size_t next = raw.find('/', pos);
    if (next == std::string_view::npos) next = raw.size();
    std::string_view seg = raw.substr(pos, next - pos);
    if (!seg.empty()) {
      if (!out.empty()) out.push_back('/');
      out += PathPart::from(seg).as_str();
    }
    pos = next + 1;
  }
  return Path(std::move(out));
}

std::expected<Path, PathError> Path::from_url_path(std::string_view url_path) {
  // Each piece is decoded on its own so that an encoded "/" stays inside its segment.
  std::string out;
  size_t pos = 0;
  while (pos <= url_path.size()) {
    size_t next = url_path.find('/', pos);
    if (next == std::string_view::npos) next = url_path.size();
    std::string_view seg = url_path.substr(pos, next - pos);
    if (!seg.empty()) {
      std::string raw = percent_decode(seg);
      // Tested after decoding, so "%2e%2E" is refused like "..". PathPart::from would otherwise
      // turn it into a valid segment.
      if (raw == "." || raw == "..") {
        return std::unexpected(PathError(fmt::format("Path \"{}\" contained illegal segment", url_path)));
      }
      if (!out.empty()) out.push_back('/');
      out += PathPart::from(raw).as_str();
    }
    pos = next + 1;
  }
  return Path(std::move(out));
}

Path Path::from_parts(const std::vector<PathPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p.as_str();
  }
  return Path(std::move(out));
}

std::vector<PathPart> Path::parts() const {
  std::vector<PathPart> out;
  if (raw_.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t next = raw_.find('/', pos);
    // value() throws if a stored segment does not parse, so whatever builds a Path must store only
    // segments that PathPart::parse accepts.
    out.push_back(PathPart::parse(raw_.substr(pos, next == std::string::npos ? std::string::npos : next - pos)).value());
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

Path Path::child(const PathPart& part) const {
  // A path holds no empty segment: an empty name adds none (and so names this path).
  if (part.as_str().empty()) return *this;
  if (raw_.empty()) return Path(part.as_str());
  return Path(raw_ + "/" + part.as_str());
}

std::optional<std::string> Path::filename() const {
  if (raw_.empty()) return std::nullopt;
  size_t slash = raw_.rfind('/');
  return percent_decode(slash == std::string::npos ? raw_ : raw_.substr(slash + 1));
}

std::optional<std::string> Path::extension() const {
  auto name = filename();
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // No extension for "name", ".name" or "name."; "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  return name->substr(dot + 1);
}

bool Path::starts_with(const Path& prefix) const {
  if (prefix.raw_.empty()) return true;
  if (raw_.size() < prefix.raw_.size()) return false;
  if (raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0) return false;
  // The match must end at a segment boundary: "a/b" is a prefix of "a/b/c" but not of "a/bc".
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == '/';
}

std::optional<std::vector<PathPart>> Path::prefix_match(const Path& prefix) const {
  if (!starts_with(prefix)) return std::nullopt;
  auto all = parts();
  size_t skip = prefix.raw_.empty() ? 0 : prefix.parts().size();
  // Equal paths give an empty vector, which differs from the nullopt of a mismatch.
  return std::vector<PathPart>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}

}  // namespace objstore
