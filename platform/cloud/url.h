#pragma once
// The URL of a request to sign, and the percent-encoding the cloud services agree on.

#include <expected>
#include <string>
#include <string_view>

#include "platform/objstore/url.h"

namespace cloud {

// An absolute http(s) URL with a host and no user information, its path as written ("/"
// when the URL has none). Fails with the reason for any other.
std::expected<objstore::Url, std::string> parse_request_url(std::string_view url);

// Encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash) as %XX (upper
// case hex).
std::string uri_encode(std::string_view s, bool keep_slash);

}  // namespace cloud
