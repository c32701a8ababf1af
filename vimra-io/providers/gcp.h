#pragma once
// The store provider of "gs" locations: Google Cloud Storage.

#include <optional>
#include <string>

#include "platform/cloud/environment.h"
#include "platform/cloud/gcp_auth.h"
#include "vimra-io/registry.h"

namespace vimra::io {

// The GCS client's key parser: the canonical key for a lowered name, or none.
std::optional<std::string> parse_gcs_config_key(std::string_view lowered_name);

// Adds GCS keys (and "google_storage_token") from the environment that the options lack.
void merge_gcs_environment(StorageOptions& options, const cloud::EnvBlock& env);

// The token settings of an environment: its HOME for gcloud's files, GCE_METADATA_HOST.
cloud::GoogleAuthSettings google_auth_settings(const cloud::EnvBlock& env);

// Requests are signed with google_storage_token when given, else not at all with
// google_skip_signature, else with OAuth2 tokens of the service-account key (inline or a
// file), the application credentials file, or the default credentials.
class GcsStoreProvider final : public ObjectStoreProvider {
 public:
  // Without an environment given, the process's is read at each new_store.
  explicit GcsStoreProvider(std::optional<cloud::EnvBlock> env = std::nullopt) : env_(std::move(env)) {}
  std::string debug_string() const override { return "GcsStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;

 private:
  std::optional<cloud::EnvBlock> env_;
};

}  // namespace vimra::io
