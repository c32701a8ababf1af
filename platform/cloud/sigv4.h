#pragma once
// AWS Signature Version 4, as S3 and DynamoDB take it: the request is signed in place by
// adding x-amz-date, x-amz-content-sha256 (when a payload hash is given), the session
// token and Authorization. Every header already on the request is signed, with the host.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/credential.h"
#include "platform/http/request.h"

namespace cloud {

// The payload hash S3 accepts in place of a body's digest.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Request {
  std::string region;
  std::string service;  // "s3", "dynamodb"
  std::chrono::system_clock::time_point time;
  // The hex SHA-256 of the body (or kUnsignedPayload), sent as x-amz-content-sha256.
  // Without it the body's digest is signed and no such header is sent (DynamoDB).
  std::optional<std::string> payload_sha256;
};

// The signing steps, kept apart so a test can compare each with a peer's.
struct SigV4Parts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
};

// Signs `request` in place. Fails only for a URL that cannot be signed.
std::expected<SigV4Parts, std::string> sign_v4(http::Request& request, const AwsCredential& credential,
                                               const SigV4Request& how);

// "20130524T000000Z" for the time given.
std::string amz_date(std::chrono::system_clock::time_point t);

}  // namespace cloud
