// Azure AD tokens on a loopback recording server standing in for the authority and the
// metadata service, and the CLI through a stand-in program (the Azure CLI is not
// installed here) that records its arguments and prints the CLI's answer.
#include "platform/cloud/azure_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/objstore/cloud/tests/recording_server.h"
#include "platform/objstore/tests/temp_dir.h"

namespace cloud {
namespace {

using objstore::testing::Recorded;
using objstore::testing::RecordingServer;

// Takes one recording server through client secret, workload identity, instance metadata and App
// Service requests. The handler reads answer and status by reference, so each step sets the next
// reply by assignment, and server.seen().back() is the request just made.
TEST(AzureTokens, ClientSecretAndManagedIdentity) {
  std::string answer = R"({"token_type":"Bearer","expires_in":3599,"access_token":"aad-token"})";
  int status = 200;
  RecordingServer server([&](const Recorded&, httplib::Response& res) {
    res.status = status;
    res.set_content(answer, "application/json");
  });
  // A fixed clock makes the expiry exact: expires_in 3599 must give t0 plus 3599 seconds.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  AzureAuthSettings settings;
  // The trailing slash is on purpose: the target expected below starts with a single slash, so
  // joining host and path must not double it.
  settings.authority_host = server.url() + "/";
  settings.imds_endpoint = server.url();
  settings.now = [&] { return t0; };

  // The secret holds @ and &, which must be escaped in a form: a bare & would end the value after
  // p@ss. The body below has p%40ss%26word.
  AzureClientSecretTokenSource secret("my-tenant", "app-id", "p@ss&word", settings);
  auto token = secret.fetch().value();
  EXPECT_EQ(token.token, "aad-token");
  EXPECT_EQ(token.expiry, t0 + std::chrono::seconds(3599));
  Recorded sent = server.seen().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/my-tenant/oauth2/v2.0/token");
  EXPECT_EQ(sent.body,
            "grant_type=client_credentials&client_id=app-id&client_secret=p%40ss%26word"
            "&scope=https%3A%2F%2Fstorage.azure.com%2F.default");
  EXPECT_EQ(secret.debug_string().find("p@ss"), std::string::npos) << secret.debug_string();

  // Workload identity: the federated token, read from its file at each exchange, in place
  // of a secret.
  objstore::testing::TempDir dir;
  // The newline must not reach the request; the client_assertion expected below ends at
  // eyJfederated.
  std::ofstream(dir.path() + "/federated") << "eyJfederated\n";
  auto workload = AzureClientSecretTokenSource::federated("my-tenant", "app-id", dir.path() + "/federated", settings);
  ASSERT_TRUE(workload->fetch());
  EXPECT_EQ(server.seen().back().body,
            "grant_type=client_credentials&client_id=app-id"
            "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
            "&client_assertion=eyJfederated&scope=https%3A%2F%2Fstorage.azure.com%2F.default");
  EXPECT_FALSE(AzureClientSecretTokenSource::federated("t", "c", dir.path() + "/gone", settings)->fetch());

  // The instance metadata service, for a user-assigned identity.
  answer = R"({"access_token":"mi-token","expires_on":"1893553445","resource":"https://storage.azure.com"})";
  // The members are positional. The first one set is the client id, which appears in the query
  // below; the App Service case further down fills only the last two, the endpoint and its header
  // value.
  AzureManagedIdentityTokenSource imds({"cid", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                       settings);
  token = imds.fetch().value();
  EXPECT_EQ(token.token, "mi-token");
  EXPECT_EQ(token.expiry, std::chrono::system_clock::from_time_t(1893553445));
  sent = server.seen().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target,
            "/metadata/identity/oauth2/token?api-version=2019-08-01&resource=https%3A%2F%2Fstorage.azure.com"
            "&client_id=cid");
  // The instance metadata service requires this header on token requests.
  EXPECT_EQ(sent.header("Metadata"), "true");

  // App Service's identity endpoint, with its header.
  AzureManagedIdentityTokenSource app({std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       server.url() + "/msi/token", "hdr-secret"},
                                      settings);
  ASSERT_TRUE(app.fetch());
  sent = server.seen().back();
  EXPECT_TRUE(sent.target.starts_with("/msi/token?api-version=2019-08-01")) << sent.target;
  EXPECT_EQ(sent.header("X-IDENTITY-HEADER"), "hdr-secret");

  // A refusal names its error code only.
  status = 401;
  answer = R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided."})";
  // The same source is used again after a success, and the 401 shows through, so this fetch did
  // not return the earlier token.
  auto refused = secret.fetch();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("token endpoint answered 401: invalid_client"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find("p@ss"), std::string::npos);
  // A remote authority over plain http is refused before anything is sent.
  settings.authority_host = "http://login.example.com";
  // A new source is built so that it takes the changed authority_host.
  EXPECT_FALSE(AzureClientSecretTokenSource("t", "c", "s", settings).fetch());
}

TEST(AzureTokens, CorruptAnswersAreErrors) {
  const auto now = std::chrono::system_clock::now();
  // Besides broken JSON and wrong types, the cases cover an empty token, a negative time and
  // numbers out of range: 1e400 does not fit a double, and 99999999999999999999 exceeds the
  // largest 64-bit integer.
  for (const char* body : {"", "[]", "{", R"({"access_token":5})", R"({"access_token":""})",
                           R"({"access_token":"t","expires_on":"soon"})", R"({"access_token":"t","expires_on":-1})",
                           R"({"access_token":"t","expires_in":1e400})", R"({"access_token":"t","expires_on":"99999999999999999999"})"}) {
    EXPECT_FALSE(parse_azure_token_answer(body, now)) << body;
  }
  for (const char* body : {"", "{}", R"({"accessToken":1})", R"({"accessToken":"t","expiresOn":"tomorrow"})",
                           R"({"accessToken":"t","expires_on":"x"})"}) {
    EXPECT_FALSE(parse_azure_cli_answer(body)) << body;
  }
  // Both forms of the expiry are present, and the result must be the instant in expires_on, which
  // means the same in any time zone.
  EXPECT_EQ(parse_azure_cli_answer(R"({"accessToken":"t","expires_on":1893553445,"expiresOn":"2030-01-02 03:04:05.000000"})")
                .value()
                .expiry,
            std::chrono::system_clock::from_time_t(1893553445));
  // expiresOn alone names no time zone, so the test asks only that some expiry was read, not which
  // instant.
  EXPECT_TRUE(parse_azure_cli_answer(R"({"accessToken":"t","expiresOn":"2030-01-02 03:04:05.000000"})").value().expiry);
}

// Writes a shell script and marks it executable, returning its path for use as a command. The
// stream is a temporary, closed before chmod runs, so the script is complete by the time it is
// started.
std::string make_program(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

TEST(AzureTokens, CliRunsWithoutAShell) {
  objstore::testing::TempDir dir;
  const std::string args_file = dir.path() + "/args";
  AzureAuthSettings settings;
  // The script writes each argument on its own line, so an argument that was split, joined or
  // reordered on the way would change the text compared below. It then prints an answer in the
  // CLI's format.
  settings.cli_command = {make_program(
      dir.path(), "az",
      "for a in \"$@\"; do echo \"$a\" >> " + args_file +
          "; done\necho '{\"accessToken\":\"cli-token\",\"expires_on\":1893553445,\"tokenType\":\"Bearer\"}'\n")};
  auto token = AzureCliTokenSource(settings).fetch();
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->token, "cli-token");
  std::ifstream in(args_file);
  std::stringstream args;
  args << in.rdbuf();
  EXPECT_EQ(args.str(), "account\nget-access-token\n--resource\nhttps://storage.azure.com\n--output\njson\n");

  // The reason goes to stderr and the exit status is 1; the error is expected to carry that
  // status.
  settings.cli_command = {make_program(dir.path(), "az-fails", "echo 'Please run az login' >&2\nexit 1\n")};
  auto failed = AzureCliTokenSource(settings).fetch();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("the Azure CLI failed (exit 1)"), std::string::npos);

  // exec replaces the shell with sleep, so the started process is itself the one that hangs. It
  // would run for 30 seconds against a limit of one, so only the timeout can produce the message
  // expected below.
  settings.cli_command = {make_program(dir.path(), "az-hangs", "exec sleep 30\n")};
  settings.cli_timeout = std::chrono::seconds(1);
  auto slow = AzureCliTokenSource(settings).fetch();
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().to_string().find("did not answer in time"), std::string::npos);

  // A program that cannot be started must also come back as an error value.
  settings.cli_command = {dir.path() + "/no-such-az"};
  EXPECT_FALSE(AzureCliTokenSource(settings).fetch());
}

}  // namespace
}  // namespace cloud
