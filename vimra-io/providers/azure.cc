#include "vimra-io/providers/azure.h"

#include <map>

#include "platform/cloud/azure_auth.h"
#include "platform/cloud/azure_sign.h"
#include "platform/http/request.h"
#include "platform/objstore/cloud/azure.h"
#include "platform/utf8/ascii.h"
#include "platform/utf8/utf8.h"
#include "vimra-io/providers/config_keys.h"
#include "vimra-io/providers/store_start.h"

namespace vimra::io {
namespace {

const ConfigKey kAzureKeys[] = {
    {"azure_storage_account_name", {"azure_storage_account_name", "account_name"}},
    {"azure_storage_account_key",
     {"azure_storage_account_key", "azure_storage_access_key", "azure_storage_master_key", "account_key",
      "access_key", "master_key"}},
    {"azure_storage_sas_key", {"azure_storage_sas_key", "azure_storage_sas_token", "sas_key", "sas_token"}},
    {"azure_storage_token", {"azure_storage_token", "bearer_token", "token"}},
    {"azure_storage_use_emulator", {"azure_storage_use_emulator", "use_emulator"}},
    {"azure_storage_endpoint", {"azure_storage_endpoint", "azure_endpoint", "endpoint"}},
    {"azure_container_name", {"azure_container_name", "container_name"}},
    {"azure_skip_signature", {"azure_skip_signature", "skip_signature"}},
    {"azure_storage_client_id", {"azure_storage_client_id", "client_id", "azure_client_id"}},
    {"azure_storage_client_secret", {"azure_storage_client_secret", "client_secret", "azure_client_secret"}},
    {"azure_storage_tenant_id",
     {"azure_storage_tenant_id", "tenant_id", "authority_id", "azure_tenant_id", "azure_authority_id",
      "azure_storage_authority_id"}},
    {"azure_storage_authority_host", {"azure_storage_authority_host", "authority_host", "azure_authority_host"}},
    {"azure_use_azure_cli", {"azure_use_azure_cli", "use_azure_cli"}},
    {"azure_msi_endpoint", {"azure_msi_endpoint", "msi_endpoint", "identity_endpoint", "azure_identity_endpoint"}},
    {"azure_object_id", {"azure_object_id", "object_id"}},
    {"azure_msi_resource_id", {"azure_msi_resource_id", "msi_resource_id"}},
    {"azure_federated_token_file", {"azure_federated_token_file", "federated_token_file"}},
    // Known and accepted; this client has no Fabric URL form or token service and sets no
    // tags, so they change nothing.
    {"azure_use_fabric_endpoint", {"azure_use_fabric_endpoint", "use_fabric_endpoint"}},
    {"azure_disable_tagging", {"azure_disable_tagging", "disable_tagging"}},
    {"azure_fabric_token_service_url", {"azure_fabric_token_service_url", "fabric_token_service_url"}},
    {"azure_fabric_workload_host", {"azure_fabric_workload_host", "fabric_workload_host"}},
    {"azure_fabric_session_token", {"azure_fabric_session_token", "fabric_session_token"}},
    {"azure_fabric_cluster_identifier", {"azure_fabric_cluster_identifier", "fabric_cluster_identifier"}},
};

}  // namespace

std::optional<std::string> parse_azure_config_key(std::string_view name) {
  return find_config_or_client_key(kAzureKeys, name, "azure_");
}

void merge_azure_environment(StorageOptions& options, const cloud::EnvBlock& env) {
  for (const auto& [name, value] : env) {
    if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
    std::string lowered = utf8::lower_ascii(name);
    // Only AZURE_* variables: an unprefixed TOKEN or ENDPOINT belongs to someone else.
    if (!lowered.starts_with("azure_")) continue;
    if (auto canonical = parse_azure_config_key(lowered)) options.try_emplace(*canonical, value);
  }
}

Result<ObjectStoreRef> AzureBlobStoreProvider::new_store(Url base, const ObjectStoreParams& params) {
  CloudStoreStart start = cloud_store_start(params);
  const cloud::EnvBlock env = env_ ? *env_ : cloud::process_env_block();
  merge_azure_environment(start.options, env);

  std::map<std::string, std::string> az;
  for (const auto& [key, value] : start.options) {
    if (auto canonical = parse_azure_config_key(utf8::lower_ascii(key))) az[*canonical] = value;
  }
  objstore::AzureConfig config;
  config.container = base.host();
  config.retry = start.retry;
  auto io_error = [](const std::string& m) { return std::unexpected(VimraError::io_from_message(m)); };
  for (const auto& [key, value] : az) {
    auto flag = [&](bool& out) -> bool {
      auto v = http::parse_flag(value);
      if (v) out = *v;
      return v.has_value();
    };
    if (http::ClientOptions::is_client_key(key)) {
      if (auto r = config.client.apply(key, value); !r) return io_error(r.error());
    } else if (key == "azure_storage_account_name") {
      config.account = value;
    } else if (key == "azure_storage_account_key") {
      config.access_key = value;
    } else if (key == "azure_storage_sas_key") {
      config.sas = value;
    } else if (key == "azure_storage_token") {
      config.bearer_token = value;
    } else if (key == "azure_storage_endpoint") {
      config.endpoint = value;
    } else if (key == "azure_container_name" && config.container.empty()) {
      config.container = value;
    } else if (key == "azure_storage_use_emulator") {
      if (!flag(config.use_emulator)) return io_error("failed to parse \"" + value + "\" for " + key);
    } else if (key == "azure_skip_signature") {
      if (!flag(config.skip_signature)) return io_error("failed to parse \"" + value + "\" for " + key);
    }
  }
  // Azure AD tokens, when no key, SAS or fixed token is given: a service principal's
  // secret, the CLI when asked, else managed identity when one is named or the App
  // Service identity endpoint is in the environment.
  auto opt = [&](const char* key) -> std::optional<std::string> {
    auto it = az.find(key);
    return it == az.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (!config.use_emulator && !config.skip_signature && !config.access_key && !config.sas && !config.bearer_token) {
    cloud::AzureAuthSettings auth;
    if (auto host = opt("azure_storage_authority_host")) auth.authority_host = *host;
    bool use_cli = false;
    if (auto cli = opt("azure_use_azure_cli")) {
      auto v = http::parse_flag(*cli);
      if (!v) return io_error("failed to parse \"" + *cli + "\" for azure_use_azure_cli");
      use_cli = *v;
    }
    cloud::ManagedIdentityOptions msi{opt("azure_storage_client_id"), opt("azure_object_id"), opt("azure_msi_resource_id"),
                                      opt("azure_msi_endpoint"), cloud::env_lookup(env, "IDENTITY_ENDPOINT"),
                                      cloud::env_lookup(env, "IDENTITY_HEADER")};
    std::shared_ptr<cloud::TokenSource> source;
    auto secret = opt("azure_storage_client_secret");
    auto federated = opt("azure_federated_token_file");
    if (secret || federated) {
      auto id = opt("azure_storage_client_id");
      auto tenant = opt("azure_storage_tenant_id");
      if (!id || !tenant) {
        return io_error("a client secret or federated token file needs azure_storage_client_id and "
                        "azure_storage_tenant_id");
      }
      source = secret ? std::make_shared<cloud::AzureClientSecretTokenSource>(*tenant, *id, *secret, auth)
                      : cloud::AzureClientSecretTokenSource::federated(*tenant, *id, *federated, auth);
    } else if (use_cli) {
      source = std::make_shared<cloud::AzureCliTokenSource>(auth);
    } else if (msi.client_id || msi.object_id || msi.msi_resource_id || msi.endpoint ||
               (msi.identity_endpoint && msi.identity_header)) {
      source = std::make_shared<cloud::AzureManagedIdentityTokenSource>(msi, auth);
    }
    if (source) config.bearer_provider = std::make_shared<cloud::CachedTokenProvider>(std::move(source));
  }
  if (config.use_emulator) {
    if (config.account.empty()) config.account = cloud::kAzureEmulatorAccount;
    if (!config.endpoint) config.endpoint = cloud::env_lookup(env, "AZURITE_BLOB_STORAGE_URL");
    // The emulator listens on loopback over plain http.
    config.client.allow_http = true;
  }
  if (config.account.empty()) return io_error("Missing Azure storage account name (azure_storage_account_name)");
  if (config.container.empty()) return io_error("Missing Azure container name");
  if (!config.use_emulator && !config.skip_signature && !config.access_key && !config.sas && !config.bearer_token &&
      !config.bearer_provider)
    return io_error("No Azure credential: give azure_storage_account_key, azure_storage_sas_key, "
                    "azure_storage_token, a client secret, azure_use_azure_cli or a managed identity");

  return build_store({.inner = objstore::AzureBlobStore::make(std::move(config)),
                      .scheme = "az",
                      .block_size = start.block_size,
                      .list_is_lexically_ordered = true,
                      .io_parallelism = 64,
                      .download_retry_count = start.download_retry_count});
}

}  // namespace vimra::io
