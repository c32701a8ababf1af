/*
 * Checks how location text turns into a URL, using a fixed HOME and a temporary current folder.
 * One test walks a table of inputs and one refused path; the other shows that the same relative
 * text gives different URLs from different folders. Both switch the current folder of the whole
 * process, so a CwdGuard has to restore it before its TempDir is destroyed.
 */
#include "vimra-io/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/objstore/tests/temp_dir.h"

namespace vimra::io {
namespace {

EnvLookup home_is(std::string home) {
  return [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
}

class CwdGuard {
 public:
  // old_ is read before the switch. If the switch throws, the destructor does not run and the
  // folder is unchanged.
  explicit CwdGuard(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(UrlTest, UriToUrl) {
  objstore::testing::TempDir dir;
  CwdGuard cwd(dir.path());
  // Read back after the switch rather than taken from dir.path(), since the system may report the
  // folder with symbolic links resolved.
  std::string base = "file://" + objstore::encode_url_path(std::filesystem::current_path().string());
  auto env = home_is("/home/tester");
  struct Case {
    const char* uri;
    std::string want;
  };
  const Case cases[] = {
      {"file:///data/t.vimra", "file:///data/t.vimra"},
      {"s3://bucket/t.vimra", "s3://bucket/t.vimra"},
      {"/data/t.vimra", "file:///data/t.vimra/"},
      {"/data/./x/../t.vimra/", "file:///data/t.vimra/"},
      {"~", "file:///home/tester/"},
      {"~/data", "file:///home/tester/data/"},
      {"~data", base + "/~data/"},
      {"data/../t.vimra", base + "/t.vimra/"},
      {"", base + "/"},
      {".", base + "/"},
      // A one-letter scheme is a drive letter, never a URL; on this system it is a name.
      {"C:/data/t.vimra", base + "/C:/data/t.vimra/"},
      {"/tmp/100% sure", "file:///tmp/100%25%20sure/"},
  };
  for (const auto& c : cases) {
    auto url = uri_to_url(c.uri, env);
    ASSERT_TRUE(url) << c.uri << ": " << url.error();
    EXPECT_EQ(url->to_string(), c.want) << c.uri;
  }
  // The root has no segment left to remove, so this is refused rather than staying at the root.
  auto above_root = uri_to_url("/..", env);
  ASSERT_FALSE(above_root);
  EXPECT_EQ(above_root.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(above_root.error().to_string().find(".. consumed root"), std::string::npos);
}

TEST(UrlTest, RelativePathsFollowTheCurrentFolder) {
  objstore::testing::TempDir a, b;
  std::string first, second;
  {
    CwdGuard cwd(a.path());
    first = uri_to_url("t.vimra")->to_string();
  }
  {
    CwdGuard cwd(b.path());
    second = uri_to_url("t.vimra")->to_string();
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vimra::io
