#pragma once
// URLs of store locations and of store requests: a small absolute-URL parser (RFC 3986
// syntax) and the percent-encoding forms every layer shares.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace objstore {

// The value of a hex digit (either case), or -1.
int hex_value(char c);
// Appends "%XX" for the byte, in upper-case hex.
void append_percent_escape(std::string& out, unsigned char c);
// Decodes each "%XX"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);
// application/x-www-form-urlencoded text to bytes: "+" is a space, "%XX" as percent_decode.
std::string form_decode(std::string_view s);

class Url {
 public:
  // A location's "." and ".." path segments are resolved; a request's path is signed as
  // it is written, so it keeps them.
  enum class DotSegments { Resolve, Keep };

  // Parses an absolute URL "scheme:[//authority]path[?query][#fragment]". The scheme is
  // lowered; bytes that cannot stand in a path are percent-encoded. Fails (none) without a
  // valid scheme.
  static std::optional<Url> parse(std::string_view text, DotSegments dots = DotSegments::Resolve);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::string& host() const { return host_; }
  const std::optional<std::string>& port() const { return port_; }
  bool has_authority() const { return has_authority_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  void set_path(std::string path) { path_ = std::move(path); }
  void set_query(std::optional<std::string> q) { query_ = std::move(q); }

  // The authority as written: [user[:password]@]host[:port].
  std::string authority() const;
  std::string to_string() const;
  bool operator==(const Url& o) const { return to_string() == o.to_string(); }

 private:
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<std::string> port_;
  bool has_authority_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The percent-encoded form of a file-system path for a "file" URL ("%" and "/"-less
// unsafe bytes encoded, "/" kept).
std::string encode_url_path(std::string_view fs_path);

}  // namespace objstore
