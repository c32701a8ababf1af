// Alibaba STS on a loopback recording server standing in for sts.aliyuncs.com.
#include "platform/cloud/oss_sts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/objstore/cloud/tests/recording_server.h"
#include "platform/objstore/tests/temp_dir.h"

namespace cloud {
namespace {

using objstore::testing::Recorded;
using objstore::testing::RecordingServer;

const char* kAnswer =
    R"({"RequestId":"r1","Credentials":{"AccessKeyId":"STS.key","AccessKeySecret":"sts-secret","SecurityToken":"sts-token","Expiration":"2030-01-02T03:04:05Z"}})";

TEST(AlibabaSts, OidcAndAssumeRole) {
  std::string answer = kAnswer;
  int status = 200;
  RecordingServer server([&](const Recorded&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
  });
  objstore::testing::TempDir dir;
  std::ofstream(dir.path() + "/oidc") << "eyJoidc.token\n";
  AlibabaRole role;
  role.role_arn = "acs:ram::123:role/reader";
  role.endpoint = server.url();
  role.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };

  auto oidc = AlibabaOidcRoleSource(role, "acs:ram::123:oidc-provider/k8s", dir.path() + "/oidc").fetch();
  ASSERT_TRUE(oidc) << oidc.error().to_string();
  EXPECT_EQ(oidc->credential, (AwsCredential{"STS.key", "sts-secret", "sts-token"}));
  EXPECT_EQ(oidc->expiry, std::chrono::system_clock::from_time_t(1893553445));
  const std::string body = server.seen().back().body;
  for (const char* part : {"Action=AssumeRoleWithOIDC", "Format=JSON", "Version=2015-04-01",
                           "Timestamp=2023-11-14T22%3A13%3A20Z", "RoleArn=acs%3Aram%3A%3A123%3Arole%2Freader",
                           "OIDCProviderArn=acs%3Aram%3A%3A123%3Aoidc-provider%2Fk8s", "OIDCToken=eyJoidc.token"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }
  EXPECT_EQ(body.find("Signature"), std::string::npos);

  auto assumed = AlibabaAssumeRoleSource(role, {"LTAIkey", "key-secret", std::nullopt}).fetch();
  ASSERT_TRUE(assumed) << assumed.error().to_string();
  EXPECT_EQ(server.seen().back().body.find("key-secret"), std::string::npos);

  // A refusal names the error code; the OIDC token and secrets stay out of the text.
  status = 403;
  answer = R"({"RequestId":"r2","Code":"NoPermission","Message":"You are not authorized"})";
  auto refused = AlibabaOidcRoleSource(role, "p", dir.path() + "/oidc").fetch();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("answered 403: NoPermission"), std::string::npos);
  EXPECT_EQ(refused.error().to_string().find("eyJoidc"), std::string::npos);
  EXPECT_FALSE(AlibabaOidcRoleSource(role, "p", dir.path() + "/missing").fetch());
  role.endpoint = "http://sts.example.com";
  EXPECT_FALSE(AlibabaAssumeRoleSource(role, {"k", "s", std::nullopt}).fetch());
}

TEST(AlibabaSts, CorruptAnswersAreErrors) {
  const std::string good = kAnswer;
  ASSERT_TRUE(parse_alibaba_sts_answer(good));
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(parse_alibaba_sts_answer(good.substr(0, cut))) << cut;
  for (const char* bad : {R"({"Credentials":[]})", R"({"Credentials":{"AccessKeyId":"a"}})",
                          R"({"Credentials":{"AccessKeyId":"a","AccessKeySecret":"s","SecurityToken":"t","Expiration":"2030"}})",
                          R"({"Credentials":{"AccessKeyId":1,"AccessKeySecret":"s","SecurityToken":"t","Expiration":"2030-01-02T03:04:05Z"}})"}) {
    EXPECT_FALSE(parse_alibaba_sts_answer(bad)) << bad;
  }
}

}  // namespace
}  // namespace cloud
