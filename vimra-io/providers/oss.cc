#include "vimra-io/providers/oss.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/cloud/credential.h"
#include "platform/cloud/oss_sts.h"
#include "platform/utf8/lower.h"
#include "vimra-io/providers/config_keys.h"
#include "vimra-io/providers/store_start.h"

namespace vimra::io {
namespace {

void erase_all(std::string& s, std::string_view what) {
  size_t pos = 0;
  std::string out;
  while (true) {
    size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + what.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string config_error(const std::string& key, const std::string& value, const std::string& why) {
  return fmt::format("ConfigInvalid (permanent) => failed to deserialize config, source: parse config '{}' with "
                     "value '{}' failed for {}",
                     key, value, why);
}

}  // namespace

Result<OssConfigMap> oss_config_map(const Url& url, const StorageOptions& options, const cloud::EnvBlock& env) {
  const std::string& bucket = url.host();
  if (bucket.empty()) return std::unexpected(VimraError::invalid_input("OSS URL must contain bucket name"));
  std::string_view path = url.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  OssConfigMap map;
  for (const auto& [name, value] : env) {
    if (!name.starts_with("OSS_") && !name.starts_with("AWS_") && !name.starts_with("ALIBABA_CLOUD_")) continue;
    // Names that are not valid UTF-8 give no configuration key: they are skipped.
    std::optional<std::string> lowered = utf8::lower_unicode(name);
    if (!lowered) continue;
    std::string key = std::move(*lowered);
    erase_all(key, "oss_");
    erase_all(key, "aws_");
    erase_all(key, "alibaba_cloud_");
    map[key] = value;
  }
  map["bucket"] = bucket;
  if (!path.empty()) map["root"] = "/";
  if (!options.empty()) {
    const std::pair<const char*, const char*> copied[] = {{"oss_endpoint", "endpoint"},
                                                          {"oss_access_key_id", "access_key_id"},
                                                          {"oss_secret_access_key", "access_key_secret"},
                                                          {"oss_region", "region"}};
    for (auto [option, key] : copied) {
      if (auto it = options.find(option); it != options.end()) map[key] = it->second;
    }
  }
  if (!map.contains("endpoint"))
    return std::unexpected(VimraError::invalid_input(
        "OSS endpoint is required. Please provide 'oss_endpoint' in storage options or set OSS_ENDPOINT "
        "environment variable"));
  return map;
}

std::expected<objstore::OssConfig, std::string> oss_service_config(const OssConfigMap& map) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto flag = [&](const char* key) -> std::expected<bool, std::string> {
    auto it = map.find(key);
    if (it == map.end()) return false;
    std::string v = it->second;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "true" || v == "on") return true;
    if (v == "false" || v == "off") return false;
    return std::unexpected(config_error(key, it->second, "\"invalid bool value\""));
  };
  auto number = [&](const char* key) -> std::expected<std::optional<uint64_t>, std::string> {
    auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return std::optional<uint64_t>();
    std::string_view v = it->second;
    if (v.starts_with('+')) v.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range)
      return std::unexpected(config_error(key, it->second, "ParseIntError { kind: PosOverflow }"));
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
      return std::unexpected(config_error(key, it->second, "ParseIntError { kind: InvalidDigit }"));
    return std::optional<uint64_t>(n);
  };
  objstore::OssConfig c;
  auto it = map.find("bucket");
  c.bucket = it == map.end() ? "" : it->second;
  c.allow_anonymous = VIMRA_TRY(flag("allow_anonymous"));
  VIMRA_TRY(flag("enable_versioning"));
  for (const char* key : {"batch_max_operations", "delete_max_size"}) {
    VIMRA_TRY(number(key));
  }
  auto endpoint = text("endpoint");
  if (!endpoint) return std::unexpected(std::string("ConfigInvalid (permanent) => endpoint is empty"));
  if (c.bucket.empty()) return std::unexpected(std::string("ConfigInvalid (permanent) => bucket is empty"));
  c.endpoint = *endpoint;
  auto id = text("access_key_id");
  auto secret = text("access_key_secret");
  // A RAM role (only an Alibaba one: AWS_ROLE_ARN lands under the same key) is assumed
  // through STS with an OIDC token, else with the access key pair; its temporary keys are
  // kept until a minute before they expire.
  auto role_arn = text("role_arn");
  if (role_arn && !role_arn->starts_with("acs:ram::")) role_arn.reset();
  std::shared_ptr<cloud::CredentialSource> role_source;
  if (role_arn) {
    cloud::AlibabaRole role;
    role.role_arn = *role_arn;
    if (auto name = text("role_session_name")) role.session_name = *name;
    if (auto endpoint = text("sts_endpoint")) {
      role.endpoint = endpoint->find("://") == std::string::npos ? "https://" + *endpoint : *endpoint;
    }
    auto provider_arn = text("oidc_provider_arn");
    auto token_file = text("oidc_token_file");
    if (provider_arn && token_file) {
      role_source = std::make_shared<cloud::AlibabaOidcRoleSource>(role, *provider_arn, *token_file);
    } else if (id && secret) {
      role_source = std::make_shared<cloud::AlibabaAssumeRoleSource>(
          role, cloud::AwsCredential{*id, *secret, text("security_token")});
    }
  }
  if (role_source) {
    c.credentials = std::make_shared<cloud::AwsCredentialAdapter>(role_source, std::chrono::seconds(60));
  } else if (id && secret) {
    c.credentials = std::make_shared<cloud::StaticCredentialProvider>(
        cloud::AwsCredential{*id, *secret, text("security_token")});
  }
  return c;
}

Result<ObjectStoreRef> OssStoreProvider::new_store(Url base, const ObjectStoreParams& params) {
  CloudStoreStart start = cloud_store_start(params);
  auto map = VIMRA_TRY(oss_config_map(base, start.options, env_ ? *env_ : cloud::process_env_block()));
  auto config = oss_service_config(map);
  if (!config)
    return std::unexpected(VimraError::invalid_input(fmt::format("Failed to create OSS operator: {}", config.error())));
  return build_store({.inner = objstore::OssStore::make(std::move(*config)),
                      .scheme = "oss",
                      .block_size = start.block_size,
                      .use_constant_size_upload_parts = params.use_constant_size_upload_parts,
                      .list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(true),
                      .io_parallelism = 64,
                      .download_retry_count = start.download_retry_count});
}

}  // namespace vimra::io
