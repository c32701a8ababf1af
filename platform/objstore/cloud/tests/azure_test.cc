// The Azure client's wire behaviour where azurite cannot show it: a recording server checks
// the request and answers as the service documents.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/cloud/azure_sign.h"
#include "platform/objstore/cloud/azure.h"
#include "platform/objstore/cloud/tests/recording_server.h"

namespace objstore {
namespace {

using testing::Recorded;
using testing::RecordingServer;

AzureConfig config_on(const RecordingServer& server) {
  AzureConfig c;
  c.account = "acct";
  c.container = "cont";
  c.endpoint = server.url();
  c.client.allow_http = true;
  c.retry.max_retries = 0;
  c.copy_poll_interval = std::chrono::milliseconds(1);
  return c;
}

// A copy the service runs in the background is looked at until it ends.
TEST(AzureWire, CopyIsPolledWhilePending) {
  struct Case {
    std::string name;
    std::vector<std::string> states;  // answers of the copy, then of each look
    bool ok;
    size_t heads;
  };
  const Case cases[] = {
      {"done at once", {"success"}, true, 0},
      {"pending twice", {"pending", "pending", "pending", "success"}, true, 3},
      {"failed in the background", {"pending", "failed"}, false, 1},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> step{0};
    RecordingServer server([&](const Recorded&, httplib::Response& res) {
      size_t i = std::min(step++, c.states.size() - 1);
      res.status = i == 0 ? 202 : 200;
      res.set_header("x-ms-copy-status", c.states[i]);
    });
    AzureConfig cfg = config_on(server);
    cfg.access_key = cloud::kAzureEmulatorKey;
    auto r = AzureBlobStore::make(cfg)->copy(Path::from("a"), Path::from("b"));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    auto seen = server.seen();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].header("x-ms-copy-source"), server.url() + "/acct/cont/a");
    size_t heads = 0;
    for (const auto& s : seen) heads += s.method == "HEAD";
    EXPECT_EQ(heads, c.heads) << c.name;
  }
}

// Each way of authorising, and what it leaves in texts: no key, signature or token.
TEST(AzureWire, AuthorisationAndSecrets) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><Code>AuthenticationFailed</Code><Message>no</Message></Error>", "application/xml");
  });
  const std::string secret_key = cloud::kAzureEmulatorKey;

  AzureConfig sas = config_on(server);
  sas.sas = "?sv=2021-08-06&sig=SASSECRET";
  auto store = AzureBlobStore::make(sas);
  auto r = store->get(Path::from("o"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("AuthenticationFailed"), std::string::npos);
  auto seen = server.seen();
  EXPECT_EQ(seen.back().target, "/acct/cont/o?sv=2021-08-06&sig=SASSECRET");
  EXPECT_EQ(seen.back().header("Authorization"), "");

  AzureConfig bearer = config_on(server);
  bearer.bearer_token = "BEARERSECRET";
  (void)AzureBlobStore::make(bearer)->get(Path::from("o"));
  EXPECT_EQ(server.seen().back().header("Authorization"), "Bearer BEARERSECRET");

  AzureConfig key = config_on(server);
  key.access_key = secret_key;
  (void)AzureBlobStore::make(key)->get(Path::from("o"));
  EXPECT_EQ(server.seen().back().header("Authorization").rfind("SharedKey acct:", 0), 0u);

  // The emulator's public key serves emulator mode only.
  size_t before = server.seen().size();
  auto none = AzureBlobStore::make(config_on(server))->get(Path::from("o"));
  ASSERT_FALSE(none);
  EXPECT_EQ(server.seen().size(), before);

  std::string text = AzureBlobStore::make(sas)->debug_string() + AzureBlobStore::make(bearer)->debug_string() +
                     AzureBlobStore::make(key)->debug_string() + r.error().to_string();
  for (const std::string& s : {std::string("SASSECRET"), std::string("BEARERSECRET"), secret_key})
    EXPECT_EQ(text.find(s), std::string::npos) << s;

  // A failed request names its URL without the signature.
  sas.endpoint = "http://127.0.0.1:1";
  auto dead = AzureBlobStore::make(sas)->get(Path::from("o"));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().to_string().find("SASSECRET"), std::string::npos) << dead.error().to_string();
}

// A create is "If-None-Match: *" with the body's MD5; after a lost first answer, "exists"
// with our digest stored is our own write.
TEST(AzureWire, CreateRetriedAfterItsFirstAttemptLanded) {
  std::atomic<int> puts{0};
  std::string stored_md5;
  std::mutex mu;
  RecordingServer server([&](const Recorded& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.method == "PUT") {
      EXPECT_EQ(req.header("If-None-Match"), "*");
      if (puts++ == 0) {
        stored_md5 = req.header("Content-MD5");
        res.status = 503;
        return;
      }
      res.status = 409;
      res.set_content("<Error><Code>BlobAlreadyExists</Code><Message>exists</Message></Error>", "application/xml");
      return;
    }
    res.set_header("Content-MD5", stored_md5);
    res.set_header("ETag", "\"0x1\"");
  });
  AzureConfig c = config_on(server);
  c.access_key = cloud::kAzureEmulatorKey;
  c.retry.max_retries = 2;
  c.retry.sleep = [](std::chrono::milliseconds) {};
  auto r = AzureBlobStore::make(c)->put_opts(Path::from("v/3.manifest"), Bytes::copy_of("m"), {PutMode::create()});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->e_tag, "\"0x1\"");
}

}  // namespace
// Azure AD tokens come from the provider at each request; a failing provider stops the
// request before it is sent.
TEST(AzureWire, BearerFromTokenProvider) {
  RecordingServer server([](const Recorded&, httplib::Response& res) { res.status = 404; });
  struct Tokens final : cloud::TokenProvider {
    bool fail = false;
    objstore::Result<std::string> get_token() override {
      if (fail) return std::unexpected(Error::generic("MicrosoftAzure", "the Azure CLI failed"));
      return std::string("aad-token");
    }
    std::string debug_string() const override { return "Tokens"; }
  };
  auto tokens = std::make_shared<Tokens>();
  AzureConfig c = config_on(server);
  c.bearer_provider = tokens;
  c.retry.max_retries = 0;
  auto store = AzureBlobStore::make(c);
  (void)store->head(Path::from("a"));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].header("Authorization"), "Bearer aad-token");
  EXPECT_FALSE(server.seen()[0].header("x-ms-version").empty());
  tokens->fail = true;
  auto refused = store->head(Path::from("b"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("the Azure CLI failed"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(store->debug_string().find("aad-token"), std::string::npos);
}

}  // namespace objstore
