/*
 * Checks the ways a path is built and what can be read from it. parse takes text that is already
 * encoded and refuses bad escapes and dot segments, from takes raw text and encodes it, and
 * from_url_path decodes a URL path segment by segment. The last test feeds parsed paths to the
 * local store's name mapping, which has its own refusals.
 */
#include "platform/objstore/path.h"

#include <gtest/gtest.h>

#include "platform/objstore/local.h"

namespace objstore {
namespace {

TEST(PathTest, ParseAcceptsAndRefuses) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"a/b/c", "a/b/c"},
      {"/a/b/", "a/b"},
      {"a%2Fb/c", "a%2Fb/c"},
      {"a//b", nullptr},
      {"a/./b", nullptr},
      {"a/../b", nullptr},
      {"..", nullptr},
      {"a/%zz", nullptr},
      {"a/%2", nullptr},
      {"a\nb", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Path::parse(c.text);
    if (c.want) {
      // The streamed error() is evaluated only when the assertion fails, so a parsed path is never
      // asked for its error.
      ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
      EXPECT_EQ(p->as_str(), c.want) << c.text;
    } else {
      EXPECT_FALSE(p.has_value()) << c.text;
    }
  }
}

TEST(PathTest, FromEncodesSegmentsSoNothingEscapes) {
  EXPECT_EQ(Path::from("/a//b/").as_str(), "a/b");
  // Dot segments are kept as encoded names, not resolved against the segment before them.
  EXPECT_EQ(Path::from("a/./..").as_str(), "a/%2E/%2E%2E");
  EXPECT_EQ(Path::from("100%/x#y").as_str(), "100%25/x%23y");
  EXPECT_EQ(PathPart::from("a/b").as_str(), "a%2Fb");
  EXPECT_EQ(PathPart::from("a/b").decoded(), "a/b");
  // An encoded path parses back to itself.
  auto p = Path::from("we ird/%zz/..");
  // The raw "%zz" and ".." would be refused by parse; from has turned them into "%25zz" and
  // "%2E%2E", which it accepts.
  EXPECT_EQ(Path::parse(p.as_str()).value(), p);
}

TEST(PathTest, FromUrlPathDecodesPerSegment) {
  EXPECT_EQ(Path::from_url_path("/C:/data/my%20t.vimra").value().as_str(), "C:/data/my t.vimra");
  // The decoded slash stays inside its segment, so there are two parts, not three.
  EXPECT_EQ(Path::from_url_path("/a%2Fb/c").value().parts().size(), 2u);
  EXPECT_FALSE(Path::from_url_path("/a/%2E%2E/b").has_value());
}

TEST(PathTest, PartsChildFilenameAndPrefix) {
  Path p = Path::from("data/_versions/1.manifest");
  EXPECT_EQ(p.parts().size(), 3u);
  EXPECT_EQ(p.filename(), "1.manifest");
  EXPECT_EQ(p.extension(), "manifest");
  EXPECT_EQ(Path::from("data").child("_versions").child("1.manifest"), p);
  // An empty name (a damaged record's) adds no segment: a path never holds an empty one.
  EXPECT_EQ(Path::from("data").child(""), Path::from("data"));
  EXPECT_EQ(Path().child(""), Path());
  EXPECT_EQ(Path::from("data").child("").parts().size(), 1u);
  EXPECT_TRUE(p.starts_with(Path::from("data/_versions")));
  // Prefixes match whole segments: "_ver" begins the text "_versions" but is a different segment.
  EXPECT_FALSE(p.starts_with(Path::from("data/_ver")));
  EXPECT_EQ(p.prefix_match(Path::from("data"))->size(), 2u);
  EXPECT_FALSE(Path().filename().has_value());
  EXPECT_FALSE(Path::from(".hidden").extension().has_value());
}

TEST(PathTest, LocalNamesNeverLeaveTheRoot) {
  EXPECT_EQ(LocalFileSystem::filesystem_path("/srv/root", Path::from("a/b c")).value(), "/srv/root/a/b c");
  EXPECT_EQ(LocalFileSystem::filesystem_path("/", Path::from("home/x")).value(), "/home/x");
  // Encoded "..", "." or "/" would name something outside the segment: refused.
  for (const char* bad : {"a/%2E%2E/b", "%2E", "a%2Fb"}) {
    // parse accepts all three texts, so the refusal checked here comes from filesystem_path.
    auto r = LocalFileSystem::filesystem_path("/srv/root", Path::parse(bad).value());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
  }
}

}  // namespace
}  // namespace objstore
