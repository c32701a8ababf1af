#include "platform/cloud/aws_chain.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace cloud {
namespace {

class Server {
 public:
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& raw() { return server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const char* kAnswer =
    R"({"AccessKeyId":"ASIAX","SecretAccessKey":"sec","Token":"tok","Expiration":"2030-01-02T03:04:05Z"})";

AwsChainSettings settings(EnvBlock env, const std::string& imds = "http://127.0.0.1:1") {
  AwsChainSettings s{std::move(env), "/nonexistent"};
  s.imds_endpoint = imds;
  s.container_endpoint = "http://127.0.0.1:1";
  return s;
}

// The container endpoint, with its authorisation token, and its expiring answer.
TEST(AwsChain, ContainerEndpoint) {
  Server s;
  std::string auth;
  s.raw().Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    res.set_content(kAnswer, "application/json");
  });
  AwsDefaultChain chain(settings({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", s.url() + "/creds"},
                                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ctok"}}));
  auto c = chain.fetch();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->credential, (AwsCredential{"ASIAX", "sec", "tok"}));
  EXPECT_EQ(c->expiry, std::chrono::system_clock::from_time_t(1893553445));
  EXPECT_EQ(auth, "ctok");
}

// IMDSv2: a session token first, then the role, then its credentials, each with the token.
TEST(AwsChain, InstanceMetadataV2) {
  Server s;
  std::mutex mu;
  std::vector<std::string> seen;
  s.raw().Put("/latest/api/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back("PUT token ttl=" + req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
    res.set_content("SESSION", "text/plain");
  });
  s.raw().Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
              [&](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu);
                seen.push_back("GET " + req.path + " " + req.get_header_value("X-aws-ec2-metadata-token"));
                if (req.matches[1].str().empty()) {
                  res.set_content("my-role\n", "text/plain");
                } else {
                  res.set_content(kAnswer, "application/json");
                }
              });
  auto c = AwsDefaultChain(settings({}, s.url())).fetch();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->credential.key_id, "ASIAX");
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT token ttl=21600",
                                            "GET /latest/meta-data/iam/security-credentials/ SESSION",
                                            "GET /latest/meta-data/iam/security-credentials/my-role SESSION"}));
  // Switched off: not asked at all.
  seen.clear();
  EXPECT_FALSE(AwsDefaultChain(settings({{"AWS_EC2_METADATA_DISABLED", "true"}}, s.url())).fetch());
  EXPECT_TRUE(seen.empty());
}

// Credential answers are peer bytes: every cut or missing member is an error, never a crash.
TEST(AwsChain, CorruptCredentialAnswers) {
  const std::string good = kAnswer;
  ASSERT_TRUE(parse_credential_json(good));
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(parse_credential_json(good.substr(0, cut))) << cut;
  for (const char* bad : {R"([])", R"({"AccessKeyId":"a"})", R"({"AccessKeyId":1,"SecretAccessKey":"s"})",
                          R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":"soon"})",
                          R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":7})", "\xff\xfe"}) {
    EXPECT_FALSE(parse_credential_json(bad)) << bad;
  }
  auto no_expiry = parse_credential_json(R"({"AccessKeyId":"a","SecretAccessKey":"s"})");
  ASSERT_TRUE(no_expiry);
  EXPECT_FALSE(no_expiry->expiry);
  EXPECT_FALSE(no_expiry->credential.token);
}

}  // namespace
}  // namespace cloud
