#pragma once
// Alibaba Cloud STS for OSS: a RAM role assumed with an OIDC token (unsigned: the token is
// the proof) or with an access key pair (an RPC request signed with HMAC-SHA1), giving
// temporary keys with a security token. Both are CredentialSources: AwsCredentialAdapter
// keeps an answer until shortly before it expires.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/cloud/credential_adapter.h"

namespace cloud {

inline constexpr const char* kAlibabaStsEndpoint = "https://sts.aliyuncs.com";

// The RPC signature: base64(HMAC-SHA1(secret + "&", method + "&%2F&" + encode(sorted,
// encoded "k=v" pairs joined by "&"))), "encode" being RFC 3986 percent-encoding.
std::string alibaba_rpc_signature(const std::string& method, const std::map<std::string, std::string>& params,
                                  const std::string& secret);

// The answer's Credentials: AccessKeyId, AccessKeySecret, SecurityToken, Expiration.
objstore::Result<ExpiringCredential> parse_alibaba_sts_answer(std::string_view json_text);

struct AlibabaRole {
  std::string role_arn;
  std::string session_name = "sorvi-session";
  std::string endpoint = kAlibabaStsEndpoint;
  std::function<std::chrono::system_clock::time_point()> now;
};

class AlibabaOidcRoleSource final : public CredentialSource {
 public:
  AlibabaOidcRoleSource(AlibabaRole role, std::string oidc_provider_arn, std::string oidc_token_file)
      : role_(std::move(role)), provider_arn_(std::move(oidc_provider_arn)), token_file_(std::move(oidc_token_file)) {}
  objstore::Result<ExpiringCredential> fetch() override;

 private:
  AlibabaRole role_;
  std::string provider_arn_;
  std::string token_file_;
};

class AlibabaAssumeRoleSource final : public CredentialSource {
 public:
  AlibabaAssumeRoleSource(AlibabaRole role, AwsCredential keys) : role_(std::move(role)), keys_(std::move(keys)) {}
  objstore::Result<ExpiringCredential> fetch() override;

 private:
  AlibabaRole role_;
  AwsCredential keys_;
};

}  // namespace cloud
