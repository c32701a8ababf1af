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

struct AwsChainSettings {
  EnvBlock env;
  // The user's home folder; the profile files default to ~/.aws/config and ~/.aws/credentials.
  std::string home;
  static AwsChainSettings from_process();
};

// The region of the default lookup: AWS_REGION, AWS_DEFAULT_REGION, then the profile's
// "region" in the config file. None when nothing gives one.
std::optional<std::string> aws_default_region(const AwsChainSettings& settings);

// The default credential chain. Each get_credential() walks it anew, so rotated keys in
// the environment or the files are picked up.
class AwsDefaultChain final : public CredentialProvider, public CredentialSource {
 public:
  explicit AwsDefaultChain(AwsChainSettings settings) : settings_(std::move(settings)) {}
  objstore::Result<AwsCredential> get_credential() override;
  // Keys from the environment and the profile files do not expire.
  objstore::Result<ExpiringCredential> fetch() override {
    auto c = get_credential();
    if (!c) return std::unexpected(c.error());
    return ExpiringCredential{std::move(*c), std::nullopt};
  }
  std::string debug() const override { return "AwsDefaultChain"; }

 private:
  AwsChainSettings settings_;
};

}  // namespace cloud
