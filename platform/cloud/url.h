#pragma once
// The pieces of an http(s) URL a request signer needs, and the percent-encoding the
// cloud services agree on.

#include <expected>
#include <string>
#include <string_view>

namespace cloud {

struct UrlParts {
  std::string scheme;     // "https"
  std::string authority;  // host, with ":port" when the URL gives one
  std::string host;       // without the port
  std::string path;       // "/" when the URL has none; still percent-encoded
  std::string query;      // without "?", still percent-encoded
};

// Fails with the reason for a URL that is not absolute http(s) or has no host.
std::expected<UrlParts, std::string> parse_url(std::string_view url);

// Encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash) as %XX (upper
// case hex).
std::string uri_encode(std::string_view s, bool keep_slash);
// Decodes %XX; a "%" not followed by two hex digits stays as it is.
std::string uri_decode(std::string_view s);

}  // namespace cloud
