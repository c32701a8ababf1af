// Our SigV4 signer against @smithy/signature-v4 on generated requests.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/cloud/crypto.h"
#include "platform/cloud/sigv4.h"
#include "platform/cloud/url.h"
#include "sorvi_test_paths.h"

namespace cloud {
namespace {

TEST(SigV4Interop, MatchesSmithyOnGeneratedRequests) {
  std::mt19937 rng(33);
  auto pick = [&](std::initializer_list<std::string> xs) { return *(xs.begin() + rng() % xs.size()); };
  auto word = [&](size_t n) {
    static const std::string chars = "abcXYZ019-_.~ +=&/%!$'()*,;:@ü";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      std::string c = chars.substr(rng() % (chars.size() - 1), 1);
      if (static_cast<unsigned char>(c[0]) >= 0x80) c = "ü";
      out += c;
    }
    return out;
  };
  const std::string file = ::testing::TempDir() + "/sigv4-requests.jsonl";
  std::ofstream out(file);
  std::vector<std::string> ours;
  for (int i = 0; i < 60; ++i) {
    bool s3 = i % 3 != 0;
    std::string service = s3 ? "s3" : "dynamodb";
    std::string method = s3 ? pick({"GET", "PUT", "HEAD", "DELETE", "POST"}) : "POST";
    std::string key = s3 ? word(1 + rng() % 12) + "/" + word(1 + rng() % 8) : "";
    std::string path = "/" + uri_encode(key, true);
    nlohmann::json query = nlohmann::json::object();
    std::string query_text;
    for (int q = 0, n = static_cast<int>(rng() % 3); s3 && q < n; ++q) {
      std::string k = pick({"prefix", "list-type", "start-after", "uploadId", "partNumber"});
      if (query.contains(k)) continue;
      std::string v = word(rng() % 6);
      query[k] = v;
      query_text += (query_text.empty() ? "?" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
    }
    std::string body = method == "PUT" || method == "POST" ? word(rng() % 40) : "";
    nlohmann::json headers = nlohmann::json::object();
    http::Headers ours_headers;
    if (rng() % 2) {
      headers["range"] = "bytes=0-" + std::to_string(rng() % 1000);
      ours_headers.emplace_back("Range", headers["range"]);
    }
    if (rng() % 2) {
      headers["x-amz-meta-note"] = "a  b   c";
      ours_headers.emplace_back("X-Amz-Meta-Note", "a  b   c");
    }
    if (!s3) {
      headers["x-amz-target"] = "DynamoDB_20120810.GetItem";
      headers["content-type"] = "application/x-amz-json-1.0";
      ours_headers.emplace_back("X-Amz-Target", "DynamoDB_20120810.GetItem");
      ours_headers.emplace_back("Content-Type", "application/x-amz-json-1.0");
    }
    std::optional<std::string> payload;
    if (s3) {
      payload = hex_lower(sha256(body));
      headers["x-amz-content-sha256"] = *payload;
    }
    std::optional<std::string> token;
    if (rng() % 2) token = "tok" + std::to_string(i);
    const int64_t time = 1700000000 + static_cast<int64_t>(rng() % 100000000);
    const std::string host = s3 ? "bucket.s3.eu-west-1.amazonaws.com" : "dynamodb.eu-west-1.amazonaws.com";
    http::Request req{method, "https://" + host + path + query_text, ours_headers, body};
    auto parts = sign_v4(req, {"AKIDEXAMPLE", "secret/" + std::to_string(i), token},
                         {"eu-west-1", service, std::chrono::system_clock::from_time_t(time), payload});
    ASSERT_TRUE(parts);
    ours.push_back(parts->signature);
    nlohmann::json line = {{"service", service}, {"region", "eu-west-1"}, {"key_id", "AKIDEXAMPLE"},
                           {"secret", "secret/" + std::to_string(i)}, {"token", token.value_or("")},
                           {"host", host}, {"method", method}, {"path", path}, {"query", query},
                           {"headers", headers}, {"body", body}, {"time", time}};
    out << line.dump() << "\n";
  }
  out.close();
  std::string cmd = "cd " + std::string(SORVI_SOURCE_DIR) + "/tests/interop && node sigv4_peer.mjs < " + file;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> theirs;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    theirs.push_back(s);
  }
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "request " << i;
}

}  // namespace
}  // namespace cloud
