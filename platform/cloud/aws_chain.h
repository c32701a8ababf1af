#pragma once
// Where AWS credentials and the region come from when the caller gives neither: the
// environment, then the shared profile files. (Web identity through STS, the container
// endpoint and the instance metadata service are further links of the same chain.)

#include <optional>
#include <string>

#include "platform/cloud/credential.h"
#include "platform/cloud/credential_adapter.h"
#include "platform/cloud/environment.h"

namespace cloud {

// The sections of an INI-style profile file: "[default]", "[profile x]" (config file) or
// "[x]" (credentials file), keys lowered and trimmed.
std::optional<std::string> profile_value(const std::string& file_text, const std::string& profile,
                                         const std::string& key);

// The instance metadata service, asked last.
inline constexpr const char* kImdsEndpoint = "http://169.254.169.254";
// The container credentials host for AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
inline constexpr const char* kContainerEndpoint = "http://169.254.170.2";
// STS, for web identity tokens: "https://sts." + region + this, or the global endpoint
// when no region is known.
inline constexpr const char* kStsDomainSuffix = ".amazonaws.com";
inline constexpr const char* kStsGlobalEndpoint = "https://sts.amazonaws.com";

struct AwsChainSettings {
  EnvBlock env;
  // The user's home folder; the profile files default to ~/.aws/config and ~/.aws/credentials.
  std::string home;
  // Seams for tests; AWS_EC2_METADATA_SERVICE_ENDPOINT also overrides the first.
  std::string imds_endpoint = kImdsEndpoint;
  std::string container_endpoint = kContainerEndpoint;
  // Replaces the regional or global STS endpoint when set.
  std::optional<std::string> sts_endpoint = std::nullopt;
  static AwsChainSettings from_process();
};

// The region of the default lookup: AWS_REGION, AWS_DEFAULT_REGION, the profile's
// "region" in the config file, then the instance metadata service's placement (IMDSv2,
// unless AWS_EC2_METADATA_DISABLED). None when nothing gives one.
std::optional<std::string> aws_default_region(const AwsChainSettings& settings);

// The default credential chain: the environment, the profile files, a web identity token
// exchanged with STS (AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN, or the profile's
// web_identity_token_file and role_arn), the container credentials endpoint, then the
// instance metadata service (IMDSv2: a session token first).
// Each call walks it anew; AwsCredentialAdapter keeps expiring answers until they are due.
class AwsDefaultChain final : public CredentialProvider, public CredentialSource {
 public:
  explicit AwsDefaultChain(AwsChainSettings settings) : settings_(std::move(settings)) {}
  objstore::Result<AwsCredential> get_credential() override;
  // Keys from the environment and the profile files do not expire.
  objstore::Result<ExpiringCredential> fetch() override;
  std::string debug_string() const override { return "AwsDefaultChain"; }

 private:
  AwsChainSettings settings_;
};

// The JSON answer of the container and metadata endpoints: AccessKeyId, SecretAccessKey,
// Token and Expiration (RFC 3339). Missing or malformed members are errors.
objstore::Result<ExpiringCredential> parse_credential_json(std::string_view body);

// STS's AssumeRoleWithWebIdentity answer (XML): the Credentials member's AccessKeyId,
// SecretAccessKey, SessionToken and Expiration, all required.
objstore::Result<ExpiringCredential> parse_sts_credentials(std::string_view xml);

}  // namespace cloud
