#include "vimra-io/providers/gcp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/objstore/cloud/s3.h"
#include "platform/objstore/tests/temp_dir.h"

namespace vimra::io {
namespace {

const objstore::S3Config& gcs_of(const ObjectStoreRef& store) {
  return dynamic_cast<const objstore::S3Store&>(*store->inner).config();
}

TEST(GcsProvider, SettingsOptionsAndEnvironment) {
  struct Case {
    std::string name;
    StorageOptions options;
    cloud::EnvBlock env;
    std::string bucket;
    std::optional<std::string> token;
    std::chrono::milliseconds timeout{30000};
    uint64_t download_retries = 3;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "b", std::nullopt},
      {"option bucket beside the URL's", {{"google_bucket", "b1"}}, {{"GOOGLE_BUCKET", "b2"}}, "b", std::nullopt},
      {"environment timeout", {}, {{"TIMEOUT", "5s"}}, "b", std::nullopt, std::chrono::milliseconds(5000)},
      {"prefixed client key", {{"google_timeout", "7s"}}, {}, "b", std::nullopt, std::chrono::milliseconds(7000)},
      {"environment token", {}, {{"GOOGLE_STORAGE_TOKEN", "tok"}}, "b", "tok"},
      {"token option", {{"google_storage_token", "opt"}}, {{"GOOGLE_STORAGE_TOKEN", "env"}}, "b", "opt"},
      {"token option in capitals is not seen", {{"GOOGLE_STORAGE_TOKEN", "x"}}, {}, "b", std::nullopt},
      {"download retries", {{"download_retry_count", "7"}}, {{"DOWNLOAD_RETRY_COUNT", "9"}}, "b", std::nullopt,
       std::chrono::milliseconds(30000), 7},
  };
  for (const auto& c : cases) {
    GcsStoreProvider provider(c.env);
    ObjectStoreParams params;
    params.storage_options = c.options;
    auto store = provider.new_store(*Url::parse("gs://b/data"), params);
    ASSERT_TRUE(store) << c.name << ": " << store.error().to_string();
    EXPECT_EQ((*store)->scheme, "gs") << c.name;
    EXPECT_EQ((*store)->block_size, 65536u) << c.name;
    EXPECT_EQ((*store)->io_parallelism, 64u) << c.name;
    EXPECT_TRUE((*store)->list_is_lexically_ordered) << c.name;
    EXPECT_EQ((*store)->download_retry_count, c.download_retries) << c.name;
    const auto& cfg = gcs_of(*store);
    EXPECT_EQ(cfg.bucket, c.bucket) << c.name;
    EXPECT_EQ(cfg.bearer_token, c.token) << c.name;
    EXPECT_EQ(cfg.client.timeout, c.timeout) << c.name;
    EXPECT_EQ(cfg.retry.max_retries, 10u) << c.name;
    EXPECT_EQ(cfg.create_condition.first, "x-goog-if-generation-match") << c.name;
    EXPECT_EQ((*store)->debug_string().find("tok"), std::string::npos) << c.name;
  }
  GcsStoreProvider provider(cloud::EnvBlock{});
  ObjectStoreParams bad;
  bad.storage_options = StorageOptions{{"timeout", "later"}};
  auto refused = provider.new_store(*Url::parse("gs://b/data"), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::IO);
}

// Without a fixed token the store asks an OAuth2 token source chosen from the options;
// a key that cannot be read fails the store at once, naming no secret.
TEST(GcsProvider, TokenSources) {
  objstore::testing::TempDir dir;
  const std::string key_json =
      R"({"type":"service_account","client_email":"sa@p.iam.gserviceaccount.com","private_key":"-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----\n"})";
  std::ofstream(dir.path() + "/sa.json") << key_json;
  struct Case {
    std::string name;
    StorageOptions options;
    cloud::EnvBlock env;
    std::string source;  // the start of the provider's debug text; empty: no provider; "!": refused
  };
  const Case cases[] = {
      {"inline key", {{"google_service_account_key", key_json}}, {}, "CachedTokenProvider { source: ServiceAccountTokenSource"},
      {"key file", {{"service_account", dir.path() + "/sa.json"}}, {}, "CachedTokenProvider { source: ServiceAccountTokenSource"},
      {"application credentials from the environment", {}, {{"GOOGLE_APPLICATION_CREDENTIALS", dir.path() + "/sa.json"}},
       "CachedTokenProvider { source: ServiceAccountTokenSource"},
      {"nothing given", {}, {{"HOME", dir.path()}}, "CachedTokenProvider { source: MetadataTokenSource"},
      {"skip signature", {{"google_skip_signature", "true"}}, {}, ""},
      {"fixed token", {{"google_storage_token", "t"}, {"google_service_account_key", key_json}}, {}, ""},
      {"missing key file", {{"google_service_account", dir.path() + "/nope.json"}}, {}, "!"},
      {"key without a private key", {{"google_service_account_key", R"({"client_email":"x"})"}}, {}, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GcsStoreProvider provider(c.env);
    ObjectStoreParams params;
    params.storage_options = c.options;
    auto store = provider.new_store(*Url::parse("gs://b/data"), params);
    if (c.source == "!") {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().to_string().find("SECRETKEYBYTES"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(store) << store.error().to_string();
    const auto& cfg = gcs_of(*store);
    if (c.source.empty()) {
      EXPECT_EQ(cfg.bearer_provider, nullptr);
    } else {
      ASSERT_NE(cfg.bearer_provider, nullptr);
      EXPECT_TRUE(cfg.bearer_provider->debug_string().starts_with(c.source)) << cfg.bearer_provider->debug_string();
      EXPECT_EQ(cfg.bearer_provider->debug_string().find("SECRETKEYBYTES"), std::string::npos);
      EXPECT_FALSE(cfg.skip_signature);
    }
  }
}

}  // namespace
}  // namespace vimra::io
