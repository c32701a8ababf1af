// The S3 client on s3rver beyond the shared suite.

#include <gtest/gtest.h>

#include "platform/objstore/cloud/tests/emulators.h"

namespace objstore {
namespace {

std::vector<std::string> paths_of(ListStream s) {
  std::vector<std::string> out;
  auto all = s.collect();
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  if (!all) return out;
  for (auto& m : *all) out.push_back(m.location.as_str());
  return out;
}

// Listing pages through continuation tokens, and start-after serves list_with_offset at
// the service.
TEST(S3Interop, ListingPagesAndStartsAfter) {
  auto store = testing::s3rver_bucket(3);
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
  auto store = testing::s3rver_bucket();
  ASSERT_TRUE(store);
  Path odd = Path::from_parts({PathPart::from("dir with space"), PathPart::from("a+b=c&d%e")});
  ASSERT_TRUE(store->put(odd, Bytes::copy_of("odd")));
  EXPECT_EQ(store->get(odd)->bytes()->to_string(), "odd");
  EXPECT_EQ(paths_of(store->list(std::nullopt)), std::vector<std::string>{odd.as_str()});

}

}  // namespace
}  // namespace objstore
