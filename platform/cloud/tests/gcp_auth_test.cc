// Google OAuth2: RS256 against the openssl command line, the JWT and token exchange on a
// loopback recording server standing in for Google's token endpoint and metadata server.
#include "platform/cloud/gcp_auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/cloud/crypto.h"
#include "platform/objstore/cloud/tests/recording_server.h"
#include "platform/objstore/tests/temp_dir.h"

namespace cloud {
namespace {

using objstore::testing::Recorded;
using objstore::testing::RecordingServer;
using objstore::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// A fresh RSA key made by openssl, in PKCS#8 and in PKCS#1 form.
struct OpensslKey {
  TempDir dir;
  std::string pkcs8 = dir.path() + "/key.pem";
  std::string pkcs1 = dir.path() + "/key-rsa.pem";
  bool ok = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pkcs8) &&
            run("openssl rsa -in " + pkcs8 + " -traditional -out " + pkcs1);
  // openssl's own RS256 signature of `data`.
  std::string openssl_sign(const std::string& data) const {
    std::ofstream(dir.path() + "/data", std::ios::binary) << data;
    if (!run("openssl dgst -sha256 -sign " + pkcs8 + " -out " + dir.path() + "/sig " + dir.path() + "/data")) return "";
    return slurp(dir.path() + "/sig");
  }
};

std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s.push_back('=');
  return base64_decode(s).value_or("<bad>");
}

TEST(Rs256, MatchesOpenssl) {
  OpensslKey key;
  ASSERT_TRUE(key.ok) << "openssl could not make a key";
  for (const std::string& data : {std::string(), std::string("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UifQ"),
                                 std::string(100000, 'x')}) {
    const std::string want = key.openssl_sign(data);
    ASSERT_EQ(want.size(), 256u);
    EXPECT_EQ(rs256_sign(slurp(key.pkcs8), data).value(), want);
    EXPECT_EQ(rs256_sign(slurp(key.pkcs1), data).value(), want);
  }
  EXPECT_EQ(base64url(std::string("\xfb\xff\xbe", 3)), "-_--");
  EXPECT_EQ(base64url("ab"), "YWI");
  // Keys that cannot sign RS256 are errors, not crashes.
  TempDir dir;
  ASSERT_TRUE(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir.path() + "/ec.pem"));
  EXPECT_EQ(rs256_sign(slurp(dir.path() + "/ec.pem"), "x").error(), "the private key is not an RSA key");
  const std::string pem = slurp(key.pkcs8);
  for (const std::string& bad : {std::string(), std::string("not a key"), pem.substr(0, pem.size() / 2)}) {
    EXPECT_FALSE(rs256_sign(bad, "x"));
  }
}

// A token endpoint that checks the JWT grant and answers with a token.
struct TokenEndpoint {
  std::string answer = R"({"access_token":"ya29.first","expires_in":3599,"token_type":"Bearer"})";
  int status = 200;
  RecordingServer server{[this](const Recorded&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
  }};
};

std::string service_account_json(const std::string& pem, const std::string& token_uri) {
  return nlohmann::json{{"type", "service_account"},      {"client_email", "sa@proj.iam.gserviceaccount.com"},
                        {"private_key", pem},             {"private_key_id", "kid-1"},
                        {"token_uri", token_uri}}
      .dump();
}

TEST(GoogleServiceAccount, JwtGrantAndCachedToken) {
  OpensslKey key;
  ASSERT_TRUE(key.ok);
  TokenEndpoint endpoint;
  GoogleAuthSettings settings;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  settings.now = [&] { return now; };
  const std::string uri = endpoint.server.url() + "/token";
  auto source = token_source_from_json(service_account_json(slurp(key.pkcs8), uri), settings).value();
  CachedTokenProvider provider(source, std::chrono::seconds(60), [&] { return now; });
  EXPECT_EQ(provider.get_token().value(), "ya29.first");
  EXPECT_EQ(provider.get_token().value(), "ya29.first");
  ASSERT_EQ(endpoint.server.seen().size(), 1u);

  const Recorded sent = endpoint.server.seen()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/token");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_TRUE(sent.body.starts_with(prefix)) << sent.body;
  const std::string jwt = sent.body.substr(prefix.size());
  const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  auto header = nlohmann::json::parse(base64url_decode(jwt.substr(0, d1)));
  auto claims = nlohmann::json::parse(base64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)));
  EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
  EXPECT_EQ(claims, (nlohmann::json{{"iss", "sa@proj.iam.gserviceaccount.com"},
                                    {"scope", kGcsReadWriteScope},
                                    {"aud", uri},
                                    {"iat", 1'700'000'000},
                                    {"exp", 1'700'003'600}}));
  // The signature is openssl's over the first two parts.
  EXPECT_EQ(base64url_decode(jwt.substr(d2 + 1)), key.openssl_sign(jwt.substr(0, d2)));

  // Renewed a minute before it runs out, not sooner.
  endpoint.answer = R"({"access_token":"ya29.second","expires_in":3599})";
  now += std::chrono::seconds(3599 - 61);
  EXPECT_EQ(provider.get_token().value(), "ya29.first");
  now += std::chrono::seconds(2);
  EXPECT_EQ(provider.get_token().value(), "ya29.second");

  // A refused exchange names the status and the error code, never what was sent.
  endpoint.status = 400;
  endpoint.answer = R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})";
  auto refused = source->fetch();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  EXPECT_NE(text.find("token exchange answered 400: invalid_grant"), std::string::npos) << text;
  EXPECT_EQ(text.find(jwt.substr(0, 20)), std::string::npos);
  EXPECT_EQ(source->debug_string().find("PRIVATE KEY"), std::string::npos) << source->debug_string();
}

TEST(GoogleTokens, CorruptAnswersAreErrors) {
  const auto now = std::chrono::system_clock::now();
  for (const char* body : {"", "null", "[]", "{", R"({"access_token":1})", R"({"access_token":""})",
                                 R"({"access_token":"t","expires_in":"3600"})", R"({"access_token":"t","expires_in":-5})",
                                 R"({"access_token":"t","expires_in":1e300})", R"({"access_token":"t","expires_in":99999999999999})"}) {
    EXPECT_FALSE(parse_token_answer(body, now)) << body;
  }
  auto ok = parse_token_answer(R"({"access_token":"t","expires_in":10})", now).value();
  EXPECT_EQ(ok.expiry, now + std::chrono::seconds(10));
  GoogleAuthSettings settings;
  for (const char* file : {"", "{}", R"({"type":"service_account","client_email":"x"})",
                                 R"({"type":"authorized_user","client_id":"c"})", R"({"type":"external_account"})",
                                 R"({"type":"service_account","client_email":"x","private_key":"junk","token_uri":"http://example.com/t"})"}) {
    auto s = token_source_from_json(file, settings);
    if (s) {
      EXPECT_FALSE((*s)->fetch()) << file;  // junk key, or a token endpoint that is not https
    }
  }
}

TEST(GoogleDefaultCredentials, FileThenGcloudThenMetadata) {
  TokenEndpoint endpoint;
  endpoint.answer = R"({"access_token":"ya29.user","expires_in":100})";
  TempDir home;
  GoogleAuthSettings settings;
  settings.home = home.path();
  settings.token_uri = endpoint.server.url() + "/token";
  settings.metadata_endpoint = endpoint.server.url();

  // Nothing configured: the metadata server, asked with its flavour header.
  auto metadata = google_default_credentials(settings).value();
  EXPECT_EQ(metadata->debug_string(), "MetadataTokenSource");
  EXPECT_EQ(metadata->fetch().value().token, "ya29.user");
  EXPECT_EQ(endpoint.server.seen().back().target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(endpoint.server.seen().back().header("Metadata-Flavor"), "Google");

  // gcloud's application-default file: an authorised user's refresh token.
  std::filesystem::create_directories(home.path() + "/.config/gcloud");
  std::ofstream(home.path() + "/.config/gcloud/application_default_credentials.json")
      << R"({"type":"authorized_user","client_id":"cid","client_secret":"c-secret","refresh_token":"r/tok+en"})";
  auto user = google_default_credentials(settings).value();
  EXPECT_EQ(user->fetch().value().token, "ya29.user");
  EXPECT_EQ(endpoint.server.seen().back().body,
            "grant_type=refresh_token&client_id=cid&client_secret=c-secret&refresh_token=r%2Ftok%2Ben");
  EXPECT_EQ(user->debug_string().find("c-secret"), std::string::npos) << user->debug_string();
  EXPECT_EQ(user->debug_string().find("r/tok"), std::string::npos) << user->debug_string();

  // GOOGLE_APPLICATION_CREDENTIALS wins; a file that is not there is an error naming it.
  OpensslKey key;
  ASSERT_TRUE(key.ok);
  const std::string sa = home.path() + "/sa.json";
  std::ofstream(sa) << service_account_json(slurp(key.pkcs8), endpoint.server.url() + "/token");
  settings.env = {{"GOOGLE_APPLICATION_CREDENTIALS", sa}};
  EXPECT_TRUE(google_default_credentials(settings).value()->debug_string().starts_with("ServiceAccountTokenSource"));
  settings.env = {{"GOOGLE_APPLICATION_CREDENTIALS", home.path() + "/missing.json"}};
  auto missing = google_default_credentials(settings);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing.json"), std::string::npos);
}

}  // namespace
}  // namespace cloud
