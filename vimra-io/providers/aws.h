#pragma once
// The store provider of "s3" and "s3+ddb" locations: S3 and the services that speak its
// protocol. It merges the S3 settings of the environment into its copy of the options,
// settles region and credentials, and builds an S3 client.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/aws_chain.h"
#include "platform/cloud/credential.h"
#include "vimra-io/registry.h"

namespace vimra::io {

// Amazon S3's global endpoint domain, asked for a bucket's region.
inline constexpr const char* kS3GlobalDomain = "s3.amazonaws.com";
// Cloudflare R2's storage domain: its multipart uploads want parts of one size.
inline constexpr const char* kR2StorageDomain = "r2.cloudflarestorage.com";

// What the provider reads from outside, as seams for tests.
struct AwsProviderSettings {
  // The environment and home folder; read from the process at each use when unset.
  std::optional<cloud::AwsChainSettings> chain;
  // "https://" + bucket + "." + this answers the bucket-region question.
  std::string bucket_region_domain = kS3GlobalDomain;
  // The scheme of that request; tests point it at a loopback server over plain http.
  std::string bucket_region_scheme = "https";
};

// Adds to `options` every environment variable whose lowered name is an S3 client key,
// under its canonical key, unless that key is already there; the first variable of the
// block wins among several naming one key.
void merge_s3_environment(StorageOptions& options, const cloud::EnvBlock& env);

// The bucket's region: "aws_region" as given; none with a custom endpoint; else asked of
// S3 (404 and a missing header are errors naming the bucket).
Result<std::optional<std::string>> choose_s3_region(const Url& base, const std::map<std::string, std::string>& s3,
                                                   const AwsProviderSettings& settings);

// A static provider when the map has both keys (empty texts count).
std::shared_ptr<cloud::CredentialProvider> static_s3_credentials(const std::map<std::string, std::string>& s3);

// What the S3 client gets when the credential chain fails: a generic error of store "N/A"
// whose source is the engine's Internal error "Failed to get AWS credentials: <the chain's
// error>", kept whole.
objstore::Error aws_credentials_failure(const objstore::Error& chain_error);

struct S3Credentials {
  std::shared_ptr<cloud::CredentialProvider> provider;
  std::string region;
};
// The caller's provider, else static keys, else the default chain; the region as given,
// else the default lookup, else "us-west-2".
S3Credentials make_s3_credentials(std::chrono::nanoseconds refresh_offset,
                                  std::shared_ptr<cloud::CredentialProvider> given,
                                  const std::optional<std::map<std::string, std::string>>& s3,
                                  std::optional<std::string> region, const AwsProviderSettings& settings);

class AwsStoreProvider final : public ObjectStoreProvider {
 public:
  explicit AwsStoreProvider(AwsProviderSettings settings = {}) : settings_(std::move(settings)) {}
  std::string debug_string() const override { return "AwsStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;

 private:
  AwsProviderSettings settings_;
};

}  // namespace vimra::io
