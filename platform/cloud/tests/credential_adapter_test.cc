#include "platform/cloud/credential_adapter.h"

#include <gtest/gtest.h>

#include <atomic>

namespace cloud {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A chain stand-in that counts its calls: the real chain's sources (files, token
// exchanges) are the seams; what is under test is when the adapter asks.
class CountingSource final : public CredentialSource {
 public:
  objstore::Result<ExpiringCredential> fetch() override {
    ++calls;
    if (fail) return std::unexpected(objstore::Error::generic("S3", "the chain broke"));
    return ExpiringCredential{{"id" + std::to_string(calls.load()), "secret", token}, expiry};
  }
  std::atomic<int> calls{0};
  bool fail = false;
  std::optional<std::string> token;
  std::optional<TimePoint> expiry;
};

TEST(AwsCredentialAdapter, Staleness) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1800000000);
  struct Case {
    std::string name;
    std::optional<TimePoint> expiry;
    std::chrono::nanoseconds offset;
    int calls_after_two;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, 60s, 1},
      {"10 min left, 1 min offset", now + 10min, 1min, 1},
      {"10 min left, 15 min offset", now + 10min, 15min, 2},
      {"refresh point exactly now", now + 1min, 1min, 1},
      {"offset before the clock's start", now, std::chrono::nanoseconds::max(), 2},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<CountingSource>();
    source->expiry = c.expiry;
    AwsCredentialAdapter adapter(source, c.offset, [&] { return now; });
    auto first = adapter.get_credential();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->key_id, "id1");
    EXPECT_FALSE(first->token.has_value()) << "absent, not empty";
    ASSERT_TRUE(adapter.get_credential()) << c.name;
    EXPECT_EQ(source->calls, c.calls_after_two) << c.name;
  }
}

TEST(AwsCredentialAdapter, ChainFailureKeepsTheOldEntry) {
  TimePoint now = std::chrono::system_clock::from_time_t(1800000000);
  auto source = std::make_shared<CountingSource>();
  source->expiry = now + 2min;
  source->token = "SESSIONTOKEN";
  AwsCredentialAdapter adapter(source, 1min, [&] { return now; });
  ASSERT_EQ(adapter.get_credential()->token, "SESSIONTOKEN");
  now += 90s;  // stale
  source->fail = true;
  auto failed = adapter.get_credential();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().store(), "N/A");
  EXPECT_NE(failed.error().to_string().find("Failed to get AWS credentials: Generic S3 error: the chain broke"),
            std::string::npos)
      << failed.error().to_string();
  source->fail = false;
  auto again = adapter.get_credential();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_id, "id3");
  EXPECT_EQ(source->calls, 3);
  EXPECT_EQ(adapter.debug_string().find("SESSIONTOKEN"), std::string::npos);
}

}  // namespace
}  // namespace cloud
