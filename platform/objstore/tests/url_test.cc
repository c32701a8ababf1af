#include "platform/objstore/url.h"

#include <gtest/gtest.h>

namespace objstore {
namespace {

TEST(UrlTest, ParsesAndPrintsUrls) {
  auto u = Url::parse("s3://user:pw@bucket:9000/a/b?ddbTableName=t#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "s3");
  EXPECT_EQ(u->host(), "bucket");
  EXPECT_EQ(u->port(), "9000");
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "ddbTableName=t");
  EXPECT_EQ(u->to_string(), "s3://user:pw@bucket:9000/a/b?ddbTableName=t#frag");
  EXPECT_EQ(Url::parse("file:///data/x/../t.vimra")->to_string(), "file:///data/t.vimra");
  EXPECT_EQ(Url::parse("https://h/a/./b/../c", Url::DotSegments::Keep)->path(), "/a/./b/../c");
  EXPECT_EQ(Url::parse("FILE:///a b")->to_string(), "file:///a%20b");
  EXPECT_FALSE(Url::parse("relative/path"));
  EXPECT_FALSE(Url::parse("/abs/path"));
  EXPECT_FALSE(Url::parse("~/data"));
}

TEST(UrlTest, PercentAndFormDecoding) {
  struct Case {
    std::string_view text;
    std::string percent;
    std::string form;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"a+b%20c", "a+b c", "a b c"},
      {"%41%", "A%", "A%"},
      // A "%" without two hex digits after it stays.
      {"%4", "%4", "%4"},
      {"%G1%1", "%G1%1", "%G1%1"},
      {"100%", "100%", "100%"},
      {"%00%ff", std::string("\0\xff", 2), std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
  }
  std::string escaped;
  for (unsigned char b : {0x00, 0x2f, 0xab}) append_percent_escape(escaped, b);
  EXPECT_EQ(escaped, "%00%2F%AB");
  EXPECT_EQ(percent_decode(escaped), std::string("\0/\xab", 3));
}

}  // namespace
}  // namespace objstore
