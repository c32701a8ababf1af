#include "vimra-io/providers/aws.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/objstore/cloud/s3.h"

namespace vimra::io {
namespace {

// A settings seam with the given environment and no home folder: nothing of the machine
// running the tests leaks in, and no request leaves loopback.
AwsProviderSettings with_env(cloud::EnvBlock env, std::string home = "/nonexistent") {
  AwsProviderSettings s;
  s.chain = cloud::AwsChainSettings{std::move(env), std::move(home)};
  s.chain->imds_endpoint = "http://127.0.0.1:1";
  s.chain->container_endpoint = "http://127.0.0.1:1";
  s.bucket_region_domain = "invalid.";  // never asked unless a test points it somewhere
  return s;
}

const objstore::S3Store& s3_of(const ObjectStoreRef& store) {
  return dynamic_cast<const objstore::S3Store&>(*store->inner);
}

// The store settings the provider decides, from the options and the URL.
TEST(AwsProvider, StoreSettings) {
  struct Case {
    std::string name, url;
    StorageOptions options;
    std::string scheme = "s3";
    bool constant_parts = false;
    bool lexical = true;
    uint64_t download_retries = 3;
  };
  const Case cases[] = {
      {"plain", "s3://b1/prefix", {{"aws_region", "eu-central-1"}}},
      {"s3+ddb drops its query", "s3+ddb://b1/prefix?ddbTableName=t1", {{"aws_region", "eu-central-1"}}},
      {"R2 endpoint", "s3://b1/p", {{"aws_endpoint", "https://acct.r2.cloudflarestorage.com"}}, "s3", true},
      {"other endpoint", "s3://b1/p", {{"aws_endpoint", "https://minio.local"}}, "s3", false},
      {"express bucket", "s3://d1--x-s3/p", {{"aws_region", "us-east-1"}}, "s3", false, false},
      {"express option", "s3://b1/p", {{"aws_region", "us-east-1"}, {"aws_s3_express", "true"}}, "s3", false, false},
      {"express option not exactly true", "s3://b1/p", {{"aws_region", "us-east-1"}, {"aws_s3_express", "True"}},
       "s3", false, true},
      {"download retries", "s3://b1/p", {{"aws_region", "x"}, {"download_retry_count", "7"}}, "s3", false, true, 7},
  };
  for (const auto& c : cases) {
    AwsStoreProvider provider(with_env({}));
    ObjectStoreParams params;
    params.storage_options = c.options;
    params.use_constant_size_upload_parts = true;  // not read: the endpoint decides
    auto store = provider.new_store(*Url::parse(c.url), params);
    ASSERT_TRUE(store) << c.name << ": " << store.error().to_string();
    EXPECT_EQ((*store)->scheme, c.scheme) << c.name;
    EXPECT_EQ((*store)->block_size, 65536u) << c.name;
    EXPECT_EQ((*store)->io_parallelism, 64u) << c.name;
    EXPECT_EQ((*store)->download_retry_count, c.download_retries) << c.name;
    EXPECT_EQ((*store)->use_constant_size_upload_parts, c.constant_parts) << c.name;
    EXPECT_EQ((*store)->list_is_lexically_ordered, c.lexical) << c.name;
    const auto& cfg = s3_of(*store).config();
    EXPECT_EQ(cfg.bucket, Url::parse(c.url)->host()) << c.name;
    EXPECT_EQ(cfg.conditional_put, objstore::S3Config::ConditionalPut::ETag) << c.name;
    EXPECT_EQ(cfg.retry.max_retries, 10u) << c.name;
    EXPECT_EQ(cfg.retry.retry_timeout, std::chrono::seconds(180)) << c.name;
  }
}

// Environment S3 keys fill what the options leave open; the options always win, and the
// first of two variables naming one key wins. The numeric options never come from it.
TEST(AwsProvider, EnvironmentMerge) {
  StorageOptions options{{"aws_region", "from-option"}};
  merge_s3_environment(options, {{"AWS_REGION", "from-env"},
                                 {"AWS_ENDPOINT", "http://first"},
                                 {"AWS_ENDPOINT_URL", "http://second"},
                                 {"TOKEN", "tok"},
                                 {"AWS_ALLOW_HTTP", "true"},
                                 {"TIMEOUT", "5s"},
                                 {"HOME", "/root"},
                                 {"AWS_DOWNLOAD_RETRY_COUNT", "9"}});
  EXPECT_EQ(options["aws_region"], "from-option");
  EXPECT_EQ(options["aws_endpoint"], "http://first");
  EXPECT_EQ(options["aws_session_token"], "tok");
  EXPECT_EQ(options["allow_http"], "true");
  EXPECT_EQ(options["timeout"], "5s");
  EXPECT_FALSE(options.contains("HOME"));
  EXPECT_FALSE(options.contains("download_retry_count"));
  EXPECT_EQ(get_download_retry_count(options), 3u);

  AwsStoreProvider provider(with_env({{"AWS_REGION", "ap-south-1"}, {"AWS_CONDITIONAL_PUT", "disabled"}}));
  auto store = provider.new_store(*Url::parse("s3://b1/p"), {});
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(s3_of(*store).config().region, "ap-south-1");
  EXPECT_EQ(s3_of(*store).config().conditional_put, objstore::S3Config::ConditionalPut::Disabled);
}

class RegionServer {
 public:
  explicit RegionServer(std::function<void(httplib::Response&)> answer) {
    server_.Get(".*", [answer, this](const httplib::Request& req, httplib::Response& res) {
      host_ = req.get_header_value("Host");
      answer(res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RegionServer() {
    server_.stop();
    thread_.join();
  }
  // Buckets are asked at "<bucket>.<domain>": any name under "localhost" is loopback.
  AwsProviderSettings settings(cloud::EnvBlock env = {}) const {
    auto s = with_env(std::move(env));
    s.bucket_region_scheme = "http";
    s.bucket_region_domain = "localhost:" + std::to_string(port_);
    return s;
  }
  std::string host_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The bucket's region comes from the options, else (without a custom endpoint) from S3's
// answer about the bucket; its failures read as the S3 client's.
TEST(AwsProvider, BucketRegion) {
  struct Case {
    std::string name;
    int status;
    std::string header;
    std::map<std::string, std::string> s3;
    std::string want;  // a region, or the error text's start
    bool ok;
  };
  const Case cases[] = {
      {"given region, no request", 500, "", {{"aws_region", "eu-central-1"}}, "eu-central-1", true},
      {"found", 200, "eu-west-1", {}, "eu-west-1", true},
      {"forbidden still tells", 403, "us-east-2", {{"aws_default_region", "x"}}, "us-east-2", true},
      {"missing bucket", 404, "", {}, "Generic S3 error: Bucket 'b1' not found", false},
      {"no header", 200, "", {}, "Generic S3 error: Failed to parse the region for bucket 'b1'", false},
  };
  for (const auto& c : cases) {
    RegionServer server([&](httplib::Response& res) {
      res.status = c.status;
      if (!c.header.empty()) res.set_header("x-amz-bucket-region", c.header);
    });
    auto r = choose_s3_region(*Url::parse("s3://b1/p"), c.s3, server.settings());
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->value_or(""), c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), VimraError::Kind::IO) << c.name;
      EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
  // A custom endpoint is never looked up; a URL without a bucket cannot be.
  EXPECT_FALSE(choose_s3_region(*Url::parse("s3://b1/p"), {{"aws_endpoint", "http://x"}}, with_env({})).value());
  auto nobucket = choose_s3_region(*Url::parse("s3:///p"), {}, with_env({}));
  ASSERT_FALSE(nobucket);
  EXPECT_EQ(nobucket.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(nobucket.error().to_string().find("Could not parse bucket from url: s3:///p"), std::string::npos);
  // Nobody answering.
  AwsProviderSettings dead = with_env({});
  dead.bucket_region_scheme = "http";
  dead.bucket_region_domain = "localhost:1";
  auto unreachable = choose_s3_region(*Url::parse("s3://b1/p"), {}, dead);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().to_string().find("Failed to resolve region for bucket 'b1'"), std::string::npos);
}

// Which credentials sign: the caller's, else both static keys, else the default chain,
// which reads the environment and then the profile files.
TEST(AwsProvider, CredentialChoice) {
  auto caller = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"caller", "s", {}});
  auto key_of = [](const S3Credentials& c) { return c.provider->get_credential().value().key_id; };
  auto s = with_env({});
  EXPECT_EQ(key_of(make_s3_credentials({}, caller, std::map<std::string, std::string>{{"aws_access_key_id", "opt"},
                                                                                      {"aws_secret_access_key", "x"}},
                                       "r", s)),
            "caller");
  auto empty = make_s3_credentials({}, nullptr,
                                   std::map<std::string, std::string>{{"aws_access_key_id", ""},
                                                                      {"aws_secret_access_key", ""}},
                                   "r", s);
  EXPECT_EQ(empty.provider->get_credential().value(), (cloud::AwsCredential{"", "", std::nullopt}));

  // Only a key id: the chain, here from the environment.
  auto env = with_env({{"AWS_ACCESS_KEY_ID", "envkey"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}});
  auto chained = make_s3_credentials({}, nullptr, std::map<std::string, std::string>{{"aws_access_key_id", "opt"}},
                                     std::nullopt, env);
  EXPECT_EQ(key_of(chained), "envkey");
  EXPECT_EQ(chained.region, "us-west-2");

  // Profile files in a temporary home: the named profile's keys and region.
  auto home = std::filesystem::temp_directory_path() / ("aws-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_access_key_id = dkey\naws_secret_access_key = d\n"
                                                   "[work]\naws_access_key_id=wkey\naws_secret_access_key=w\n"
                                                   "aws_session_token = wtok\n";
  std::ofstream(home / ".aws" / "config") << "[default]\nregion = eu-north-1\n[profile work]\nregion = sa-east-1\n";
  auto files = with_env({{"AWS_PROFILE", "work"}}, home.string());
  auto from_files = make_s3_credentials({}, nullptr, std::nullopt, std::nullopt, files);
  auto cred = from_files.provider->get_credential();
  ASSERT_TRUE(cred) << cred.error().to_string();
  EXPECT_EQ(cred->key_id, "wkey");
  EXPECT_EQ(cred->token, "wtok");
  EXPECT_EQ(from_files.region, "sa-east-1");
  EXPECT_EQ(make_s3_credentials({}, nullptr, std::nullopt, std::nullopt, with_env({}, home.string())).region,
            "eu-north-1");
  std::filesystem::remove_all(home);

  // A chain that finds nothing: the client's generic error of store "N/A" over the engine's
  // Internal error, kept whole.
  auto none = make_s3_credentials({}, nullptr, std::nullopt, "r", s).provider->get_credential();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), objstore::ErrorKind::Generic);
  EXPECT_EQ(none.error().store(), "N/A");
  const VimraError* source = none.error().source_as<VimraError>();
  ASSERT_NE(source, nullptr) << none.error().to_string();
  EXPECT_EQ(source->kind(), VimraError::Kind::Internal);
  EXPECT_EQ(source->message().rfind("Failed to get AWS credentials: ", 0), 0u) << source->message();
  EXPECT_NE(source->message().find("no AWS credentials"), std::string::npos) << source->message();
  EXPECT_EQ(none.error().to_string(), "Generic N/A error: " + source->to_string());
}

TEST(AwsProvider, RefusedValuesAndSecrets) {
  AwsStoreProvider provider(with_env({}));
  ObjectStoreParams params;
  params.storage_options = StorageOptions{{"aws_region", "r"}, {"aws_conditional_put", "sometimes"}};
  auto bad = provider.new_store(*Url::parse("s3://b1/p"), params);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::IO);
  params.storage_options = StorageOptions{{"aws_region", "r"}, {"timeout", "soon"}};
  EXPECT_FALSE(provider.new_store(*Url::parse("s3://b1/p"), params));

  params.storage_options = StorageOptions{{"aws_region", "r"},
                                          {"aws_access_key_id", "AKID"},
                                          {"aws_secret_access_key", "TOPSECRET"},
                                          {"aws_session_token", "SESSIONSECRET"}};
  auto store = provider.new_store(*Url::parse("s3://b1/p"), params);
  ASSERT_TRUE(store);
  std::string text = (*store)->debug_string() + s3_of(*store).config().credentials->debug_string();
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("SESSIONSECRET"), std::string::npos) << text;
}

// The web identity step of the chain trades its token at the STS endpoint the options name.
TEST(AwsProvider, WebIdentityAtTheOptionsStsEndpoint) {
  httplib::Server sts;
  std::atomic<int> asked{0};
  sts.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    ++asked;
    EXPECT_NE(req.body.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
    res.set_content("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                    "<AccessKeyId>ASIASTS</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
                    "<SessionToken>t</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration>"
                    "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
                    "text/xml");
  });
  const int port = sts.bind_to_any_port("127.0.0.1");
  std::thread server([&] { sts.listen_after_bind(); });
  while (!sts.is_running()) std::this_thread::yield();
  auto token_file = std::filesystem::temp_directory_path() / ("web-token-" + std::to_string(::getpid()));
  std::ofstream(token_file) << "eyJ.token";
  auto s = with_env({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.string()}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}});
  auto creds = make_s3_credentials(
      {}, nullptr,
      std::map<std::string, std::string>{{"aws_endpoint_url_sts", "http://127.0.0.1:" + std::to_string(port)}},
      "us-east-1", s);
  auto cred = creds.provider->get_credential();
  sts.stop();
  server.join();
  std::filesystem::remove(token_file);
  ASSERT_TRUE(cred) << cred.error().to_string();
  EXPECT_EQ(cred->key_id, "ASIASTS");
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace vimra::io
