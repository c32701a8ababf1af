#pragma once
// The digests and MACs the request signers need, over OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

// Raw digest bytes.
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);

std::string hex_lower(std::string_view bytes);
std::string base64(std::string_view bytes);
// Standard alphabet with padding; none for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace cloud
