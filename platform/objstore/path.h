#pragma once
// Path: the location of an object inside a store.
//
// A path is a list of non-empty segments joined by "/". Each segment is kept in its
// percent-encoded form, so a segment may hold any byte (a "/" inside a name is "%2F").
// "." and ".." are never segments: a stored path can therefore never climb out of the
// root that a store maps it under. The empty path is the root.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objstore/error.h"

namespace objstore {

// One segment of a path.
class PathPart {
 public:
  // Encodes any text as one segment: "/", "%", control bytes and the other bytes that
  // cannot stand in a segment are percent-encoded; "." and ".." become "%2E" and "%2E%2E".
  static PathPart from(std::string_view raw);
  // Accepts an already-encoded segment, or says why it is not one.
  static std::expected<PathPart, PathError> parse(std::string_view encoded);

  const std::string& as_str() const { return encoded_; }
  // The segment's bytes with percent-escapes resolved.
  std::string decoded() const;
  bool operator==(const PathPart&) const = default;

 private:
  explicit PathPart(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

class Path {
 public:
  Path() = default;

  // Parses an encoded path: leading and trailing "/" are dropped; empty segments, "."
  // and "..", control bytes and broken percent-escapes are refused.
  static std::expected<Path, PathError> parse(std::string_view text);
  // Builds a path from raw text split at "/": empty pieces are dropped and every piece
  // is encoded with PathPart::from. Never fails.
  static Path from(std::string_view raw);
  // Percent-decodes the text first, then builds it as `from` does; used for URL paths.
  static std::expected<Path, PathError> from_url_path(std::string_view url_path);
  static Path from_parts(const std::vector<PathPart>& parts);

  const std::string& as_str() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  std::vector<PathPart> parts() const;
  // The path one segment down; an empty segment leaves the path as it is.
  Path child(const PathPart& part) const;
  Path child(std::string_view raw_segment) const { return child(PathPart::from(raw_segment)); }
  // The last segment, decoded; none for the root.
  std::optional<std::string> filename() const;
  // The text after the last "." of the file name, when there is one and it is not first.
  std::optional<std::string> extension() const;
  // Whether `prefix` is this path or one of its ancestors (segment-wise).
  bool starts_with(const Path& prefix) const;
  // The segments after `prefix`, when it is a prefix.
  std::optional<std::vector<PathPart>> prefix_match(const Path& prefix) const;

  bool operator==(const Path&) const = default;
  auto operator<=>(const Path& o) const { return raw_ <=> o.raw_; }

 private:
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

}  // namespace objstore
