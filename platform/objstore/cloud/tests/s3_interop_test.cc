// The shared store suite on s3rver, a JavaScript S3 emulator, run on loopback.

#include <atomic>
#include <memory>

#include "platform/objstore/cloud/s3.h"
#include "platform/objstore/tests/peer_process.h"
#include "platform/objstore/tests/store_suite.h"

namespace objstore {

namespace {

const cloud::AwsCredential kS3rverKey{"S3RVER", "S3RVER", std::nullopt};

// One emulator for the whole run; every test gets its own bucket.
testing::PeerProcess& s3rver() {
  static testing::TempDir data;
  static testing::PeerProcess peer({testing::interop_bin("s3rver"), "-d", data.path(), "-a", "127.0.0.1", "-p", "0"},
                                   R"(listening on 127\.0\.0\.1:(\d+))",
                                   // Its listing tokens use a cipher OpenSSL 3 keeps in the legacy provider.
                                   {{"NODE_OPTIONS", "--openssl-legacy-provider"}});
  return peer;
}

S3Config s3rver_config(const std::string& bucket) {
  S3Config c;
  c.bucket = bucket;
  c.endpoint = s3rver().url();
  c.client.allow_http = true;
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(kS3rverKey);
  c.retry.max_retries = 2;
  return c;
}

std::shared_ptr<S3Store> fresh_bucket(std::optional<uint32_t> page_size = std::nullopt) {
  static std::atomic<int> n{0};
  if (s3rver().port() == 0) return nullptr;
  std::string bucket = "bucket-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  S3Config config = s3rver_config(bucket);
  config.list_page_size = page_size;
  auto store = S3Store::make(config);
  auto made = store->send({"PUT", s3_bucket_url(store->config()), {}, {}});
  if (!made || !made->result->success()) return nullptr;
  return store;
}

}  // namespace

ObjectStoreRef make_suite_store(const std::string&, testing::TempDir&) { return fresh_bucket(); }

std::optional<std::string> suite_gap(const std::string&, const std::string& feature) {
  if (feature == "suffix_range")
    return "s3rver answers bytes=-n with the object's first bytes (twin: S3Wire.RangedAnswers)";
  if (feature == "create_put") return "s3rver ignores If-None-Match on PUT (twin: S3Wire.CreatePut*)";
  if (feature == "get_if_match") return "s3rver ignores If-Match on GET (twin: S3Wire.GetConditions)";
  if (feature == "multipart_abort") return "s3rver lacks AbortMultipartUpload (twin: S3Wire.MultipartAbort)";
  if (feature == "copy_if_not_exists")
    return "S3 has no create-only copy unless configured (twin: S3Wire.CopyIfNotExists)";
  return std::nullopt;
}

namespace {

INSTANTIATE_TEST_SUITE_P(Cloud, StoreTest, ::testing::Values("s3rver"),
                         [](const auto& info) { return info.param; });

// Listing pages through continuation tokens, and start-after serves list_with_offset at
// the service.
TEST(S3Interop, ListingPagesAndStartsAfter) {
  auto store = fresh_bucket(3);
  ASSERT_TRUE(store);
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/%04d", i);
    want.push_back(name);
    ASSERT_TRUE(store->put(Path::from(name), Bytes::copy_of("x")));
  }
  auto all = paths_of(store->list(Path::from("many")));
  EXPECT_EQ(all, want);
  auto after = paths_of(store->list_with_offset(Path::from("many"), Path::from("many/0003")));
  EXPECT_EQ(after, (std::vector<std::string>{"many/0004", "many/0005", "many/0006", "many/0007"}));
  ASSERT_TRUE(store->put(Path::from("many/sub/x"), Bytes::copy_of("x")));
  auto folders = store->list_with_delimiter(Path::from("many"));
  ASSERT_TRUE(folders) << folders.error().to_string();
  EXPECT_EQ(folders->objects.size(), 8u);
  ASSERT_EQ(folders->common_prefixes.size(), 1u);
  EXPECT_EQ(folders->common_prefixes[0].as_str(), "many/sub");
}

// Keys that need encoding survive the round trip. (s3rver does not check signatures: the
// signer is checked against published vectors instead.)
TEST(S3Interop, EncodedKeysAndSigning) {
  auto store = fresh_bucket();
  ASSERT_TRUE(store);
  Path odd = Path::from_parts({PathPart::from("dir with space"), PathPart::from("a+b=c&d%e")});
  ASSERT_TRUE(store->put(odd, Bytes::copy_of("odd")));
  EXPECT_EQ(store->get(odd)->bytes()->to_string(), "odd");
  EXPECT_EQ(paths_of(store->list(std::nullopt)), std::vector<std::string>{odd.as_str()});

}

}  // namespace
}  // namespace objstore
