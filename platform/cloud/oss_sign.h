#pragma once
// Alibaba OSS header signatures (version 1): HMAC-SHA1 over the verb, Content-MD5,
// Content-Type, Date, the x-oss-* headers and the bucket/object resource with its
// signed sub-resources.

#include <chrono>
#include <expected>
#include <string>

#include "platform/cloud/credential.h"
#include "platform/http/request.h"

namespace cloud {

// The string a signature covers. `resource` is "/bucket/key" (or "/bucket/"); the
// request URL's sub-resources that OSS signs are appended from its query.
std::string oss_string_to_sign(const http::Request& request, const std::string& resource);

// Adds x-oss-date (in place of a Date the request lacks), the security token and Authorization: OSS <id>:<signature>.
void sign_oss_v1(http::Request& request, const AwsCredential& credential, const std::string& resource,
                 std::chrono::system_clock::time_point now);

}  // namespace cloud
