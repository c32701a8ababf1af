// The STS RPC signature against ali-oss's STS client: ali-oss sends AssumeRole to a
// loopback recording server, and the signature it computed must be ours over the same
// parameters.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>

#include "platform/cloud/oss_sts.h"
#include "platform/objstore/cloud/tests/recording_server.h"
#include "sorvi_test_paths.h"

namespace cloud {
namespace {

using objstore::testing::Recorded;
using objstore::testing::RecordingServer;

TEST(AlibabaStsInterop, RpcSignatureMatchesAliOss) {
  RecordingServer server([](const Recorded&, httplib::Response& res) {
    res.set_content(
        R"({"Credentials":{"AccessKeyId":"a","AccessKeySecret":"s","SecurityToken":"t","Expiration":"2030-01-02T03:04:05Z"}})",
        "application/json");
  });
  const std::pair<const char*, const char*> keys[] = {
      {"LTAI5tExample", "plainsecret"},
      {"LTAI+/=key", "s3cr3t with spaces & symbols/+=*~"},
  };
  for (const auto& [id, secret] : keys) {
    SCOPED_TRACE(id);
    const std::string cmd = "cd " + std::string(SORVI_SOURCE_DIR) + "/tests/interop && node oss_sts_peer.mjs '" +
                            server.url() + "' '" + id + "' '" + secret + "' 'acs:ram::1234:role/with*star' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ASSERT_EQ(pclose(p), 0) << out;
    ASSERT_EQ(out, "ok\n");
    httplib::Params form;
    httplib::detail::parse_query_text(server.seen().back().body, form);
    std::map<std::string, std::string> params(form.begin(), form.end());
    ASSERT_TRUE(params.contains("Signature"));
    const std::string theirs = params["Signature"];
    params.erase("Signature");
    EXPECT_EQ(params["Action"], "AssumeRole");
    EXPECT_EQ(params["AccessKeyId"], id);
    EXPECT_EQ(alibaba_rpc_signature("POST", params, secret), theirs);
  }
}

}  // namespace
}  // namespace cloud
