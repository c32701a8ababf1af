#pragma once
// dynalite, the DynamoDB emulator, started once per test run on 127.0.0.1 with a port the
// system picks (tests/interop/dynalite_peer.mjs), and fresh tables on it. A test that needs
// a second endpoint starts one more of its own.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/dynamodb.h"
#include "platform/objstore/tests/peer_process.h"
#include "sorvi_test_paths.h"

namespace vimra::table_format::testing {

inline std::unique_ptr<objstore::testing::PeerProcess> start_dynalite() {
  return std::make_unique<objstore::testing::PeerProcess>(
      std::vector<std::string>{"/usr/bin/env", "node", std::string(SORVI_SOURCE_DIR) + "/tests/interop/dynalite_peer.mjs"},
      R"(dynalite listening on (\d+))");
}

inline objstore::testing::PeerProcess& dynalite() {
  static std::unique_ptr<objstore::testing::PeerProcess> peer = start_dynalite();
  return *peer;
}

// The validated-table set lives for the process: every test takes tables of its own.
inline std::string unique_table(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// dynalite checks that a request is signed, not the signature.
inline cloud::DynamoDbClientRef dynalite_client(const objstore::testing::PeerProcess& peer = dynalite()) {
  cloud::DynamoDbConfig c;
  c.region = "us-east-1";
  c.endpoint = peer.url();
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"AKID", "test-secret", {}});
  c.retry.max_retries = 0;
  return std::make_shared<const cloud::DynamoDbClient>(std::move(c));
}

// A table keyed as given: (name, key type) pairs, each attribute of type `types`.
inline bool create_table(const cloud::DynamoDbClient& client, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& keys,
                         const std::vector<std::pair<std::string, std::string>>& types) {
  std::string schema;
  for (const auto& [attr, type] : keys) {
    schema += (schema.empty() ? "" : ",") + std::string(R"({"AttributeName":")") + attr + R"(","KeyType":")" + type +
              R"("})";
  }
  std::string defs;
  for (const auto& [attr, type] : types) {
    defs += (defs.empty() ? "" : ",") + std::string(R"({"AttributeName":")") + attr + R"(","AttributeType":")" +
            type + R"("})";
  }
  std::string body = R"({"TableName":")" + name + R"(","KeySchema":[)" + schema + R"(],"AttributeDefinitions":[)" +
                     defs + R"(],"ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5}})";
  if (!client.call("CreateTable", body)) return false;
  for (int i = 0; i < 200; ++i) {
    auto d = client.call("DescribeTable", R"({"TableName":")" + name + R"("})");
    if (d && d->find(R"("TableStatus":"ACTIVE")") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

inline bool create_manifest_table(const cloud::DynamoDbClient& client, const std::string& name) {
  return create_table(client, name, {{"base_uri", "HASH"}, {"version", "RANGE"}}, {{"base_uri", "S"}, {"version", "N"}});
}

}  // namespace vimra::table_format::testing
