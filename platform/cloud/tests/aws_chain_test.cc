/*
 * Checks the AWS credential chain, the region lookup and the two answer parsers against a loopback
 * HTTP server. Each networked test registers handlers that play a container, metadata or STS
 * endpoint, points the settings at that server, fetches, and then compares both the credential and
 * what the server saw. Settings are built from an explicit environment block, so a test names the
 * variables it depends on. The corruption tests call the parsers directly with truncated or
 * malformed text.
 */
#include "platform/cloud/aws_chain.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"

namespace cloud {
namespace {

// Runs an httplib server on a free loopback port in its own thread. The constructor returns only
// once the server is running, so a test can send requests at once; the destructor stops the
// listener before joining, because the thread ends only when listening does.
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

// Endpoints a test does not supply point at port 1 on loopback, where no server is expected, so a
// lookup that strays to them fails locally and does not reach a real metadata service.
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
  // 1893553445 is 2030-01-02T03:04:05Z, the Expiration in kAnswer, in seconds since the epoch.
  EXPECT_EQ(c->expiry, std::chrono::system_clock::from_time_t(1893553445));
  // The token arrives exactly as configured, with no scheme such as Bearer put before it.
  EXPECT_EQ(auth, "ctok");
}

// IMDSv2: a session token first, then the role, then its credentials, each with the token.
TEST(AwsChain, InstanceMetadataV2) {
  Server s;
  std::mutex mu;
  std::vector<std::string> seen;
  s.raw().Put("/latest/api/token", [&](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on the server's threads, so additions to the shared list are locked.
    std::lock_guard lock(mu);
    seen.push_back("PUT token ttl=" + req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
    res.set_content("SESSION", "text/plain");
  });
  s.raw().Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
              [&](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu);
                seen.push_back("GET " + req.path + " " + req.get_header_value("X-aws-ec2-metadata-token"));
                // One pattern serves both steps: an empty capture is the request for the role's
                // name, anything else the request for that role's credentials.
                if (req.matches[1].str().empty()) {
                  // The newline is deliberate: the last path expected below ends in my-role, so
                  // the name must be trimmed before it is used.
                  res.set_content("my-role\n", "text/plain");
                } else {
                  res.set_content(kAnswer, "application/json");
                }
              });
  auto c = AwsDefaultChain(settings({}, s.url())).fetch();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->credential.key_id, "ASIAX");
  // Comparing the whole list pins the order and number of requests as well as their content. The
  // requested token lifetime, 21600 seconds, is six hours.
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
  // The closing brace is the last byte, so each proper prefix, the empty one included, is
  // incomplete JSON and must fail.
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(parse_credential_json(good.substr(0, cut))) << cut;
  // In turn: a wrong top-level type, a missing secret, a number as the key id, an Expiration that
  // is no date, one that is no string, and bytes that are not UTF-8.
  for (const char* bad : {R"([])", R"({"AccessKeyId":"a"})", R"({"AccessKeyId":1,"SecretAccessKey":"s"})",
                          R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":"soon"})",
                          R"({"AccessKeyId":"a","SecretAccessKey":"s","Expiration":7})", "\xff\xfe"}) {
    EXPECT_FALSE(parse_credential_json(bad)) << bad;
  }
  // Expiration and Token are optional, unlike the key pair: without them the parse succeeds and
  // leaves both unset.
  auto no_expiry = parse_credential_json(R"({"AccessKeyId":"a","SecretAccessKey":"s"})");
  ASSERT_TRUE(no_expiry);
  EXPECT_FALSE(no_expiry->expiry);
  EXPECT_FALSE(no_expiry->credential.token);
}

// The Expiration has a fraction of a second, unlike the one in kAnswer; the test below expects the
// same whole second, so the .123 is dropped.
const char* kStsAnswer = R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <Credentials>
      <AccessKeyId>ASIAWEB</AccessKeyId>
      <SecretAccessKey>websecret</SecretAccessKey>
      <SessionToken>websession</SessionToken>
      <Expiration>2030-01-02T03:04:05.123Z</Expiration>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>)";

// A web identity token traded with STS, from the environment or from a profile; the
// request carries the token and no signature, and errors never echo the token.
TEST(AwsChain, WebIdentityThroughSts) {
  objstore::testing::TempDir dir;
  const std::string token_file = dir.path() + "/token";
  // The token ends in a newline and contains + and /, so the body expected below shows both the
  // trimming and the encoding: eyJ.web%2Btoken%2Fx.
  std::ofstream(token_file) << "eyJ.web+token/x\n";
  Server s;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  // The handler captures status and answer by reference, so assigning to them later changes the
  // next reply without a new server.
  int status = 200;
  std::string answer = kStsAnswer;
  s.raw().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.status = status;
    res.set_content(answer, "text/xml");
  });
  auto with_sts = [&](AwsChainSettings c) {
    c.sts_endpoint = s.url();
    return c;
  };
  auto c = AwsDefaultChain(with_sts(settings({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                              {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/reader"},
                                              {"AWS_ROLE_SESSION_NAME", "sess"}})))
               .fetch();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->credential, (AwsCredential{"ASIAWEB", "websecret", "websession"}));
  EXPECT_EQ(c->expiry, std::chrono::system_clock::from_time_t(1893553445));
  ASSERT_EQ(seen.size(), 1u);
  // The body is compared whole, so the order of the parameters is pinned too.
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Freader"
            "&RoleSessionName=sess&WebIdentityToken=eyJ.web%2Btoken%2Fx");
  // httplib returns an empty string for an absent header, so this means that no signature was
  // sent.
  EXPECT_EQ(seen[0].get_header_value("Authorization"), "");

  // The same from a profile of the config file.
  const std::string config = dir.path() + "/config";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the chain reads it.
  std::ofstream(config) << "[profile web]\nrole_arn = arn:aws:iam::1:role/p\nweb_identity_token_file = " << token_file
                        << "\n";
  auto p = AwsDefaultChain(with_sts(settings({{"AWS_PROFILE", "web"}, {"AWS_CONFIG_FILE", config}}))).fetch();
  ASSERT_TRUE(p) << p.error().to_string();
  // Only the role is checked, as this profile sets no session name to compare with.
  EXPECT_NE(seen.back().body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fp"), std::string::npos);

  // Refused: the error code, not the token; a configured web identity that fails is the
  // chain's answer (the chain does not go on to other sources).
  status = 403;
  answer = "<ErrorResponse><Error><Code>AccessDenied</Code><Message>Not authorized</Message></Error></ErrorResponse>";
  auto refused = AwsDefaultChain(with_sts(settings({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                                    {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}})))
                     .fetch();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("STS answered 403: AccessDenied"), std::string::npos)
      << refused.error().to_string();
  // eyJ is how the token file's content begins, so finding it would mean the error repeats the
  // token.
  EXPECT_EQ(refused.error().to_string().find("eyJ"), std::string::npos);
  // The server still answers 403 here, so the message expected below shows that the failure came
  // from reading the file and not from STS.
  auto unreadable = AwsDefaultChain(with_sts(settings({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.path() + "/none"},
                                                       {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}})))
                        .fetch();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string().find("cannot read the token file"), std::string::npos);
}

TEST(AwsChain, CorruptStsAnswers) {
  const std::string good = kStsAnswer;
  ASSERT_TRUE(parse_sts_credentials(good));
  // The longest prefix tried drops the last 31 bytes. The closing root tag is 36 bytes long, so
  // each prefix tried leaves the root element unclosed.
  for (size_t cut = 0; cut + 30 < good.size(); ++cut) EXPECT_FALSE(parse_sts_credentials(good.substr(0, cut))) << cut;
  for (const char* bad :
       {"", "<a/>", "<AssumeRoleWithWebIdentityResponse/>",
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>a</AccessKeyId>"
        "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
        // An entity from a DOCTYPE is never expanded.
        "<!DOCTYPE r [<!ENTITY k \"ASIA\">]><AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
        "<Credentials><AccessKeyId>&k;</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
        "<Expiration>later</Expiration></Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"}) {
    EXPECT_FALSE(parse_sts_credentials(bad)) << bad;
  }
}

// The region lookup's last step asks the instance metadata service (IMDSv2).
TEST(AwsChain, RegionFromInstanceMetadata) {
  Server s;
  // Atomic because the server's thread increments it while the test's thread reads it.
  std::atomic<int> asked{0};
  std::string region = "eu-central-1\n";
  s.raw().Put("/latest/api/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("SESSION", "text/plain");
  });
  s.raw().Get("/latest/meta-data/placement/region", [&](const httplib::Request& req, httplib::Response& res) {
    ++asked;
    // A request without the session token gets a 401, so the lookup succeeds only if it fetched
    // the token first and sent it along.
    if (req.get_header_value("X-aws-ec2-metadata-token") != "SESSION") res.status = 401;
    res.set_content(region, "text/plain");
  });
  EXPECT_EQ(aws_default_region(settings({}, s.url())), "eu-central-1");
  EXPECT_EQ(aws_default_region(settings({{"AWS_REGION", "us-east-2"}}, s.url())), "us-east-2");
  // Still one: AWS_REGION settled the second lookup without asking the metadata service.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(aws_default_region(settings({{"AWS_EC2_METADATA_DISABLED", "true"}}, s.url())), std::nullopt);
  // A 200 answer is not enough: text that does not look like a region gives no region, so an error
  // page is not taken for a name.
  region = "<html>not a region</html>";
  EXPECT_EQ(aws_default_region(settings({}, s.url())), std::nullopt);
}

}  // namespace
}  // namespace cloud
