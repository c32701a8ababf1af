#include "vimra-io/providers/gcp.h"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/cloud/gcp_auth.h"
#include "platform/http/request.h"
#include "platform/objstore/cloud/s3.h"
#include "platform/utf8/ascii.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/objstore_error.h"
#include "vimra-io/providers/config_keys.h"
#include "vimra-io/providers/store_start.h"

namespace vimra::io {
namespace {

const ConfigKey kGcsKeys[] = {
    {"google_service_account",
     {"google_service_account", "service_account", "google_service_account_path", "service_account_path"}},
    {"google_service_account_key", {"google_service_account_key", "service_account_key"}},
    {"google_bucket", {"google_bucket", "google_bucket_name", "bucket", "bucket_name"}},
    {"google_application_credentials", {"google_application_credentials", "application_credentials"}},
    {"google_skip_signature", {"google_skip_signature", "skip_signature"}},
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the bearer tokens come from: an inline key, a key file, an application
// credentials file, else the default credentials. Only the file names reach error texts.
Result<std::shared_ptr<cloud::TokenSource>> gcs_token_source(const std::map<std::string, std::string>& gcs,
                                                             const cloud::GoogleAuthSettings& settings) {
  if (auto key = gcs.find("google_service_account_key"); key != gcs.end()) {
    auto parsed = VIMRA_TRY(cloud::parse_service_account_key(key->second));
    return std::make_shared<cloud::ServiceAccountTokenSource>(std::move(parsed), settings);
  }
  for (const char* option : {"google_service_account", "google_application_credentials"}) {
    auto path = gcs.find(option);
    if (path == gcs.end()) continue;
    auto text = read_file(path->second);
    if (!text) return std::unexpected(VimraError::io_from_message("cannot read the " + std::string(option) + " file " + path->second));
    return VIMRA_TRY(cloud::token_source_from_json(*text, settings));
  }
  return VIMRA_TRY(cloud::google_default_credentials(settings));
}

}  // namespace

cloud::GoogleAuthSettings google_auth_settings(const cloud::EnvBlock& env) {
  cloud::GoogleAuthSettings s;
  s.env = env;
  s.home = cloud::env_lookup(env, "HOME").value_or("");
  // The metadata server's host, as Google's own libraries let it be moved.
  if (auto host = cloud::env_lookup(env, "GCE_METADATA_HOST"); host && !host->empty()) s.metadata_endpoint = "http://" + *host;
  return s;
}

std::optional<std::string> parse_gcs_config_key(std::string_view name) {
  return find_config_or_client_key(kGcsKeys, name, "google_");
}

void merge_gcs_environment(StorageOptions& options, const cloud::EnvBlock& env) {
  for (const auto& [name, value] : env) {
    if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
    std::string lowered = utf8::lower_ascii(name);
    if (auto canonical = parse_gcs_config_key(lowered)) {
      options.try_emplace(*canonical, value);
    } else if (lowered == "google_storage_token") {
      options.try_emplace("google_storage_token", value);
    }
  }
}

Result<ObjectStoreRef> GcsStoreProvider::new_store(Url base, const ObjectStoreParams& params) {
  CloudStoreStart start = cloud_store_start(params);
  const StorageOptions& options = start.options;
  const cloud::EnvBlock env = env_ ? *env_ : cloud::process_env_block();
  merge_gcs_environment(start.options, env);

  std::map<std::string, std::string> gcs;
  for (const auto& [key, value] : options) {
    if (auto canonical = parse_gcs_config_key(utf8::lower_ascii(key))) gcs[*canonical] = value;
  }
  objstore::GcsConfig config;
  config.bucket = base.host();
  config.retry = start.retry;
  for (const auto& [key, value] : gcs) {
    if (http::ClientOptions::is_client_key(key)) {
      if (auto r = config.client.apply(key, value); !r) return std::unexpected(VimraError::io_from_message(r.error()));
    } else if (key == "google_bucket" && config.bucket.empty()) {
      config.bucket = value;
    } else if (key == "google_skip_signature") {
      auto v = http::parse_flag(value);
      if (!v) return std::unexpected(VimraError::io_from_message(v.error() + " for google_skip_signature"));
      config.skip_signature = *v;
    }
  }
  if (config.bucket.empty()) return std::unexpected(VimraError::io_from_message("Missing bucket name"));
  if (auto token = options.find("google_storage_token"); token != options.end()) {
    config.bearer_token = token->second;
  } else if (!config.skip_signature) {
    auto source = VIMRA_TRY(gcs_token_source(gcs, google_auth_settings(env)));
    config.token_provider = std::make_shared<cloud::CachedTokenProvider>(std::move(source));
  }

  return build_store({.inner = objstore::GcsStore::make(std::move(config)),
                      .scheme = "gs",
                      .block_size = start.block_size,
                      .list_is_lexically_ordered = true,
                      .io_parallelism = 64,
                      .download_retry_count = start.download_retry_count});
}

}  // namespace vimra::io
