#pragma once
// A small absolute-URL parser (RFC 3986 syntax) and the conversion of dataset locations
// into URLs. Local paths take their POSIX form: "~" is $HOME, "/" starts an absolute
// path, and a one-letter "scheme" (a drive letter such as C:) is never taken for a URL.

#include <optional>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-io/storage_options.h"

namespace vimra::io {

class Url {
 public:
  // Parses an absolute URL "scheme:[//authority]path[?query][#fragment]". The scheme is
  // lowered; "." and ".." path segments are resolved; bytes that cannot stand in a path
  // are percent-encoded. Fails (none) without a valid scheme.
  static std::optional<Url> parse(std::string_view text);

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

// A local path text to a folder URL "file:///.../" (ends with "/"). `env` supplies HOME;
// the current folder comes from the process.
Result<Url> expand_path_to_url(std::string_view path, const EnvLookup& env = process_env());

// A dataset location to a URL: a parsable URL with a scheme of two or more characters is
// taken as it is; anything else is a local path (expand_path_to_url).
Result<Url> uri_to_url(std::string_view uri, const EnvLookup& env = process_env());

}  // namespace vimra::io
