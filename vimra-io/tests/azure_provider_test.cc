#include "vimra-io/providers/azure.h"

#include <gtest/gtest.h>

#include "platform/objstore/cloud/azure.h"

namespace vimra::io {
namespace {

const objstore::AzureConfig& az_of(const ObjectStoreRef& store) {
  return dynamic_cast<const objstore::AzureBlobStore&>(*store->inner).config();
}

TEST(AzureProvider, OptionsEnvironmentAndRefusals) {
  struct Case {
    std::string name;
    StorageOptions options;
    cloud::EnvBlock env;
    std::string account;  // empty: refused
    bool emulator;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"key in options", {{"account_name", "acct"}, {"access_key", "a2V5"}}, {}, "acct", false, std::nullopt},
      {"from the environment", {}, {{"AZURE_STORAGE_ACCOUNT_NAME", "envacct"}, {"AZURE_STORAGE_SAS_KEY", "sv=1"}},
       "envacct", false, std::nullopt},
      {"option beats environment", {{"azure_storage_account_name", "opt"}, {"sas_key", "sv=1"}},
       {{"AZURE_STORAGE_ACCOUNT_NAME", "env"}}, "opt", false, std::nullopt},
      {"unprefixed TOKEN is not ours", {{"account_name", "a"}}, {{"TOKEN", "t"}}, "", false, std::nullopt},
      {"emulator", {{"use_emulator", "true"}}, {{"AZURITE_BLOB_STORAGE_URL", "http://127.0.0.1:1"}},
       "devstoreaccount1", true, "http://127.0.0.1:1"},
      {"no credential", {{"account_name", "a"}}, {}, "", false, std::nullopt},
      {"bad flag", {{"use_emulator", "maybe"}}, {}, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    AzureBlobStoreProvider provider(c.env);
    ObjectStoreParams params;
    params.storage_options = c.options;
    auto store = provider.new_store(*Url::parse("az://cont/ds"), params);
    if (c.account.empty()) {
      ASSERT_FALSE(store) << c.name;
      EXPECT_EQ(store.error().kind(), VimraError::Kind::IO) << c.name;
      continue;
    }
    ASSERT_TRUE(store) << c.name << ": " << store.error().to_string();
    EXPECT_EQ((*store)->scheme, "az");
    EXPECT_EQ((*store)->io_parallelism, 64u);
    const auto& cfg = az_of(*store);
    EXPECT_EQ(cfg.account, c.account) << c.name;
    EXPECT_EQ(cfg.container, "cont") << c.name;
    EXPECT_EQ(cfg.use_emulator, c.emulator) << c.name;
    if (c.endpoint) {
      EXPECT_EQ(cfg.endpoint, c.endpoint) << c.name;
    }
    std::string text = (*store)->debug_string();
    EXPECT_EQ(text.find("a2V5"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("sv=1"), std::string::npos) << c.name;
  }
}

// Without a key, SAS or fixed token, Azure AD tokens: a service principal's secret, the
// CLI when asked, managed identity when one is named; the secret shows in no text.
TEST(AzureProvider, TokenSources) {
  struct Case {
    std::string name;
    StorageOptions options;
    cloud::EnvBlock env;
    std::string source;  // start of the token source's debug text; "!": refused
  };
  const StorageOptions account{{"account_name", "acct"}};
  auto with = [&](StorageOptions more) {
    more.insert(account.begin(), account.end());
    return more;
  };
  const Case cases[] = {
      {"client secret", with({{"client_id", "app"}, {"client_secret", "SHHH"}, {"tenant_id", "t"}}), {},
       "CachedTokenProvider { source: AzureClientSecretTokenSource"},
      {"client secret from the environment", account,
       {{"AZURE_CLIENT_ID", "app"}, {"AZURE_CLIENT_SECRET", "SHHH"}, {"AZURE_TENANT_ID", "t"}},
       "CachedTokenProvider { source: AzureClientSecretTokenSource"},
      {"secret without a tenant", with({{"client_id", "app"}, {"client_secret", "SHHH"}}), {}, "!"},
      {"canonical keys", with({{"azure_storage_client_id", "app"}, {"AZURE_STORAGE_CLIENT_SECRET", "SHHH"},
                               {"azure_storage_authority_id", "t"}}), {},
       "CachedTokenProvider { source: AzureClientSecretTokenSource"},
      {"workload identity", account,
       {{"AZURE_CLIENT_ID", "app"}, {"AZURE_TENANT_ID", "t"}, {"AZURE_FEDERATED_TOKEN_FILE", "/var/run/token"}},
       "CachedTokenProvider { source: AzureClientSecretTokenSource { tenant_id: \"t\", client_id: \"app\", "
       "federated_token_file"},
      {"fabric keys are known and change nothing", with({{"use_fabric_endpoint", "true"}, {"client_id", "app"}}), {},
       "CachedTokenProvider { source: AzureManagedIdentityTokenSource"},
      {"cli when asked", with({{"use_azure_cli", "true"}}), {}, "CachedTokenProvider { source: AzureCliTokenSource"},
      {"cli flag unreadable", with({{"use_azure_cli", "sure"}}), {}, "!"},
      {"user-assigned identity", with({{"client_id", "app"}}), {},
       "CachedTokenProvider { source: AzureManagedIdentityTokenSource"},
      {"app service identity", account, {{"IDENTITY_ENDPOINT", "http://127.0.0.1:1/t"}, {"IDENTITY_HEADER", "h"}},
       "CachedTokenProvider { source: AzureManagedIdentityTokenSource"},
      {"nothing at all", account, {}, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AzureBlobStoreProvider provider(c.env);
    ObjectStoreParams params;
    params.storage_options = c.options;
    auto store = provider.new_store(*Url::parse("az://cont/ds"), params);
    if (c.source == "!") {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().to_string().find("SHHH"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(store) << store.error().to_string();
    const auto& cfg = az_of(*store);
    ASSERT_NE(cfg.bearer_provider, nullptr);
    EXPECT_TRUE(cfg.bearer_provider->debug_string().starts_with(c.source)) << cfg.bearer_provider->debug_string();
    EXPECT_EQ((*store)->debug_string().find("SHHH"), std::string::npos) << (*store)->debug_string();
  }
}

}  // namespace
}  // namespace vimra::io
