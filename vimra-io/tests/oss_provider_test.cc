#include "vimra-io/providers/oss.h"

#include <gtest/gtest.h>

namespace vimra::io {
namespace {

// The pointers are followed unchecked, so callers first assert that the store was built. The cast
// is to a reference: an inner store of another type throws std::bad_cast instead of giving a null
// to test for.
const objstore::S3Config& oss_of(const ObjectStoreRef& store) {
  return dynamic_cast<const objstore::S3Store&>(*store->inner).config();
}

// The configuration map: environment, then the URL's bucket and root, then the options.
TEST(OssProvider, ConfigurationMap) {
  // A key in neither want nor absent goes unchecked, so a row pins down just the entries it is
  // about.
  struct Case {
    std::string name, url;
    StorageOptions options;
    cloud::EnvBlock env;
    std::map<std::string, std::string> want;  // entries that must be there
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"empty path, no root", "oss://b", {{"oss_endpoint", "e"}}, {}, {{"bucket", "b"}, {"endpoint", "e"}}, {"root"}},
      {"slashes only, no root", "oss://b///", {{"oss_endpoint", "e"}}, {}, {{"bucket", "b"}}, {"root"}},
      {"path gives root", "oss://b/data", {{"oss_endpoint", "e"}}, {}, {{"root", "/"}}, {}},
      {"OSS_ROOT kept for an empty path", "oss://b", {}, {{"OSS_ROOT", "/r"}, {"OSS_ENDPOINT", "e"}},
       {{"root", "/r"}}, {}},
      {"OSS_ROOT replaced for a path", "oss://b/x", {}, {{"OSS_ROOT", "/r"}, {"OSS_ENDPOINT", "e"}},
       {{"root", "/"}}, {}},
      {"OSS_BUCKET never wins", "oss://b", {}, {{"OSS_BUCKET", "other"}, {"OSS_ENDPOINT", "e"}},
       {{"bucket", "b"}}, {}},
      {"option beats environment", "oss://b", {{"oss_endpoint", "opt"}}, {{"OSS_ENDPOINT", "env"}},
       {{"endpoint", "opt"}}, {}},
      {"AWS_ENDPOINT alone", "oss://b", {}, {{"AWS_ENDPOINT", "aws"}}, {{"endpoint", "aws"}}, {}},
      {"later of two wins", "oss://b", {}, {{"OSS_ENDPOINT", "first"}, {"AWS_ENDPOINT", "second"}},
       {{"endpoint", "second"}}, {}},
      {"every occurrence is removed", "oss://b", {}, {{"ALIBABA_CLOUD_OSS_ENDPOINT", "e"},
                                                     {"OSS_SERVER_SIDE_ENCRYPTION_KEY_ID", "k"},
                                                     {"ALIBABA_CLOUD_SECURITY_TOKEN", "t"}},
       {{"endpoint", "e"}, {"server_side_encryption_key_id", "k"}, {"security_token", "t"}}, {}},
      {"region option", "oss://b", {{"oss_endpoint", "e"}, {"oss_region", "cn"}}, {}, {{"region", "cn"}}, {}},
      // Names are lower-cased as Unicode: the Kelvin sign becomes "k", "É" becomes "é"; a
      // name that is not UTF-8 gives no key.
      {"Unicode lower case", "oss://b", {}, {{"OSS_ENDPOINT", "e"}, {"OSS_ACCESS_\u212aEY_ID", "id"},
                                             {"OSS_\u00c9T\u00c9", "x"}, {"OSS_\xff", "bad"}},
       {{"access_key_id", "id"}, {"\u00e9t\u00e9", "x"}}, {"\xff"}},
  };
  for (const auto& c : cases) {
    auto map = oss_config_map(*Url::parse(c.url), c.options, c.env);
    ASSERT_TRUE(map) << c.name << ": " << map.error().to_string();
    // operator[] inserts a missing key with an empty value, so a lost entry shows up as "" against
    // the wanted text. Wanted values must therefore be non-empty to prove anything.
    for (const auto& [k, v] : c.want) EXPECT_EQ((*map)[k], v) << c.name << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(map->contains(k)) << c.name << " " << k;
  }
  // Names in the wrong case are not read, from either side.
  auto lower_env = oss_config_map(*Url::parse("oss://b"), {}, {{"oss_endpoint", "e"}});
  auto upper_option = oss_config_map(*Url::parse("oss://b"), {{"OSS_ENDPOINT", "e"}}, {});
  // Each call offers an endpoint solely under the wrongly cased name, so the missing-endpoint
  // error shows that the name was passed over.
  for (const auto* r : {&lower_env, &upper_option}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(r->error().to_string().find("OSS endpoint is required. Please provide 'oss_endpoint' in storage "
                                          "options or set OSS_ENDPOINT environment variable"),
              std::string::npos);
  }
  // Three slashes leave the host part empty. The endpoint is supplied so that the bucket is the
  // one thing lacking.
  auto nobucket = oss_config_map(*Url::parse("oss:///x"), {{"oss_endpoint", "e"}}, {});
  ASSERT_FALSE(nobucket);
  EXPECT_NE(nobucket.error().to_string().find("OSS URL must contain bucket name"), std::string::npos);
  // An empty endpoint passes the provider's check.
  EXPECT_TRUE(oss_config_map(*Url::parse("oss://b"), {}, {{"OSS_ENDPOINT", ""}}));
}

// The service's value forms, and the store the provider builds.
TEST(OssProvider, ValueFormsAndStore) {
  struct Case {
    std::string name;
    cloud::EnvBlock env;
    std::string error;  // empty: builds
  };
  // 18446744073709551616 is 2^64, one above the largest unsigned 64-bit value, hence the overflow;
  // "-1" already fails at its sign. The last row gets through oss_config_map, which accepts an
  // empty endpoint, and fails afterwards, when the store is built.
  const Case cases[] = {
      {"ON is true", {{"OSS_ALLOW_ANONYMOUS", "ON"}}, ""},
      {"yes is not a flag", {{"OSS_ALLOW_ANONYMOUS", "yes"}},
       "Failed to create OSS operator: ConfigInvalid (permanent) => failed to deserialize config, source: parse "
       "config 'allow_anonymous' with value 'yes' failed for \"invalid bool value\""},
      {"+100", {{"OSS_BATCH_MAX_OPERATIONS", "+100"}}, ""},
      {"empty number is unset", {{"OSS_BATCH_MAX_OPERATIONS", ""}}, ""},
      {"-1", {{"OSS_BATCH_MAX_OPERATIONS", "-1"}}, "'batch_max_operations' with value '-1' failed for ParseIntError { kind: InvalidDigit }"},
      {"too large", {{"OSS_DELETE_MAX_SIZE", "18446744073709551616"}}, "kind: PosOverflow"},
      {"empty endpoint is unset for the service", {{"OSS_ENDPOINT", ""}}, "Failed to create OSS operator"},
  };
  for (const auto& c : cases) {
    cloud::EnvBlock env = c.env;
    // Rows are picked by name: one with "endpoint" in it brings its own, and the others get a
    // working one. Appending here for the empty-endpoint row would let the later value win, and
    // the expected failure would not come. Renaming a row can thus change what it tests.
    if (c.name.find("endpoint") == std::string::npos) env.emplace_back("OSS_ENDPOINT", "oss-cn-hangzhou.aliyuncs.com");
    OssStoreProvider provider(env);
    auto store = provider.new_store(*Url::parse("oss://b/data"), {});
    if (c.error.empty()) {
      ASSERT_TRUE(store) << c.name << ": " << store.error().to_string();
      EXPECT_EQ((*store)->scheme, "oss");
      // The parameters were passed as {}, so these are the values a caller gets without asking for
      // any.
      EXPECT_EQ((*store)->block_size, 65536u);
      EXPECT_EQ((*store)->download_retry_count, 3u);
      EXPECT_TRUE((*store)->list_is_lexically_ordered);
      EXPECT_EQ(oss_of(*store).endpoint, "https://oss-cn-hangzhou.aliyuncs.com");
      // OSS refuses to replace an existing object when a request carries this header, so
      // create-only writes depend on it.
      EXPECT_EQ(oss_of(*store).create_condition.first, "x-oss-forbid-overwrite");
    } else {
      ASSERT_FALSE(store) << c.name;
      EXPECT_EQ(store.error().kind(), VimraError::Kind::InvalidInput) << c.name;
      EXPECT_NE(store.error().to_string().find(c.error), std::string::npos) << c.name << ": " << store.error().to_string();
    }
  }
  ObjectStoreParams params;
  // The opposite of the default seen in the loop above, so the check below can pass only if the
  // parameter is carried over.
  params.list_is_lexically_ordered = false;
  params.use_constant_size_upload_parts = true;
  params.storage_options = StorageOptions{{"oss_endpoint", "e"}, {"oss_access_key_id", "id"},
                                          {"oss_secret_access_key", "OSSSECRET"}};
  // The provider is a temporary that is gone after this statement, so the store must stand without
  // it. With an empty environment block, the key id can come from the options alone.
  auto store = OssStoreProvider(cloud::EnvBlock{}).new_store(*Url::parse("oss://b/d"), params);
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->list_is_lexically_ordered);
  EXPECT_TRUE((*store)->use_constant_size_upload_parts);
  EXPECT_EQ(oss_of(*store).credentials->get_credential()->key_id, "id");
  // Joining the two texts lets one search cover both; the secret may appear in neither.
  EXPECT_EQ((oss_of(*store).credentials->debug_string() + (*store)->debug_string()).find("OSSSECRET"), std::string::npos);
}

// RAM roles are acted on: assumed with an OIDC token, else with the key pair; an ARN that
// is not Alibaba's (AWS_ROLE_ARN lands under the same key) leaves the keys as they are.
TEST(OssProvider, RoleCredentials) {
  struct Case {
    std::string name;
    cloud::EnvBlock env;
    std::string provider;  // start of the credential provider's debug text
  };
  // The first row has no key pair: the role, the OIDC provider and the token file are enough to
  // build a store. Both role rows expect the same adapter, so the test tells a role from static
  // keys, not one way of assuming it from the other.
  const Case cases[] = {
      {"oidc role",
       {{"ALIBABA_CLOUD_ROLE_ARN", "acs:ram::1:role/r"},
        {"ALIBABA_CLOUD_OIDC_PROVIDER_ARN", "acs:ram::1:oidc-provider/p"},
        {"ALIBABA_CLOUD_OIDC_TOKEN_FILE", "/var/run/token"}},
       "AwsCredentialAdapter"},
      {"role with keys",
       {{"OSS_ACCESS_KEY_ID", "id"}, {"OSS_ACCESS_KEY_SECRET", "KEYSECRET"}, {"ALIBABA_CLOUD_ROLE_ARN", "acs:ram::1:role/r"}},
       "AwsCredentialAdapter"},
      {"an AWS role is not ours",
       {{"OSS_ACCESS_KEY_ID", "id"}, {"OSS_ACCESS_KEY_SECRET", "KEYSECRET"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}},
       "StaticCredentialProvider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud::EnvBlock env = c.env;
    // Without an endpoint new_store would fail before there were any credentials to look at.
    env.emplace_back("OSS_ENDPOINT", "oss-cn-hangzhou.aliyuncs.com");
    auto store = OssStoreProvider(env).new_store(*Url::parse("oss://b/data"), {});
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_NE(oss_of(*store).credentials, nullptr);
    // The choice is read from the debug text. get_credential is not called here, so the test
    // itself asks for no role to be assumed.
    const std::string debug = oss_of(*store).credentials->debug_string();
    EXPECT_TRUE(debug.starts_with(c.provider)) << debug;
    EXPECT_EQ(debug.find("KEYSECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace vimra::io
