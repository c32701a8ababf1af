#pragma once
// The store provider of "oss" locations: Alibaba Cloud Object Storage Service, configured
// through one text map built from the environment, the URL and four storage options.

#include <map>
#include <optional>
#include <string>

#include "platform/cloud/environment.h"
#include "platform/objstore/cloud/s3.h"
#include "vimra-io/registry.h"

namespace vimra::io {

using OssConfigMap = std::map<std::string, std::string>;

// The map for a location: environment entries, then "bucket", "root" and the options.
// Fails with the bucket error for a URL without a host.
Result<OssConfigMap> oss_config_map(const Url& url, const StorageOptions& options, const cloud::EnvBlock& env);

// The OSS service's reading of the map: its 18 keys in their value forms. The error is
// the service's text ("failed to deserialize config" with the parse-config cause).
std::expected<objstore::OssConfig, std::string> oss_service_config(const OssConfigMap& map);

class OssStoreProvider final : public ObjectStoreProvider {
 public:
  explicit OssStoreProvider(std::optional<cloud::EnvBlock> env = std::nullopt) : env_(std::move(env)) {}
  std::string debug_string() const override { return "OssStoreProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override;

 private:
  std::optional<cloud::EnvBlock> env_;
};

}  // namespace vimra::io
