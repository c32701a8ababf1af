#include "platform/cloud/url.h"

#include <cctype>

namespace cloud {

std::expected<objstore::Url, std::string> parse_request_url(std::string_view text) {
  auto url = objstore::Url::parse(text, objstore::Url::DotSegments::Keep);
  if (!url || !url->has_authority()) return std::unexpected("not an absolute URL: " + std::string(text));
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected("not an http(s) URL: " + std::string(text));
  if (!url->username().empty() || url->password())
    return std::unexpected("a URL with user information cannot be signed: " + std::string(text));
  if (url->host().empty()) return std::unexpected("URL without a host: " + std::string(text));
  if (url->path().empty()) url->set_path("/");
  return *url;
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      objstore::append_percent_escape(out, c);
    }
  }
  return out;
}

}  // namespace cloud
