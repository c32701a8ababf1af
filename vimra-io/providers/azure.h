#pragma once
// The store provider of "az" locations: Azure Blob Storage, "az://<container>/<path>",
// the account and its credential from the options or the AZURE_* environment.

#include <optional>
#include <string>

#include "platform/cloud/environment.h"
#include "vimra-io/registry.h"

namespace vimra::io {

// The Azure client's key parser: the canonical key for a lowered name, or none.
std::optional<std::string> parse_azure_config_key(std::string_view lowered_name);
void merge_azure_environment(StorageOptions& options, const cloud::EnvBlock& env);

class AzureBlobStoreProvider final : public ObjectStoreProvider {
 public:
  explicit AzureBlobStoreProvider(std::optional<cloud::EnvBlock> env = std::nullopt) : env_(std::move(env)) {}
  std::string debug_string() const override { return "AzureBlobStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;

 private:
  std::optional<cloud::EnvBlock> env_;
};

}  // namespace vimra::io
