/*
 * Maps version names and stored major/minor pairs to VimraFileVersion and back, and reads the pair
 * out of a file's last bytes. Several names and pairs lead to one version, while writing settles
 * on a single pair for it, so each direction has its own checks and a round trip joins them. In
 * the tables an empty optional marks input that must be refused with InvalidInput and a message
 * repeating that input. Legacy can be read from a pair but not turned into one.
 */
#include <gtest/gtest.h>

#include <string>

#include "vimra-file/file_version.h"

namespace vimra::datafile {
namespace {

using V = VimraFileVersion;

TEST(FileVersion, ParsesNamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<V> version;
  };
  // Letter case is ignored, but nothing is trimmed or completed: " 2.0" and "2" are both refused.
  // The last literal is split because b is a hex digit and would otherwise be taken into the \xaa
  // escape.
  for (const Case& c : std::vector<Case>{{"LEGACY", V::Legacy},
                                         {"0.1", V::Legacy},
                                         {"Stable", V::Stable},
                                         {"NEXT", V::Next},
                                         {"2.0", V::V2_0},
                                         {"0.3", V::V2_0},
                                         {"2.1", V::V2_1},
                                         {" 2.0", std::nullopt},
                                         {"2", std::nullopt},
                                         {"St\xe2\x84\xaa" "ble", std::nullopt}}) {
    auto r = parse_file_version(c.text);
    if (c.version) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.version) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find(std::string("Unknown Vimra storage version: ") + c.text),
                std::string::npos)
          << r.error().to_string();
    }
  }
}

TEST(FileVersion, StoredPairs) {
  struct Case {
    uint32_t major, minor;
    std::optional<V> version;
  };
  // Minor versions 2 and 3 under major 0 are the border between Legacy and V2_0. The last row
  // guards against narrowing: 65539 is 65536 + 3, so cut to 16 bits it would become 3 and pass as
  // V2_0.
  for (const Case& c : std::vector<Case>{{0, 0, V::Legacy},
                                         {0, 2, V::Legacy},
                                         {0, 3, V::V2_0},
                                         {2, 0, V::V2_0},
                                         {2, 1, V::V2_1},
                                         {1, 0, std::nullopt},
                                         {2, 2, std::nullopt},
                                         {3, 0, std::nullopt},
                                         {0, 65539, std::nullopt}}) {
    auto r = file_version_from_major_minor(c.major, c.minor);
    if (c.version) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.version);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find(fmt::format("Unknown Vimra storage version: {}.{}", c.major, c.minor)),
                std::string::npos);
    }
  }
  using Pair = std::pair<uint16_t, uint16_t>;
  // No version given means the same pair as V2_0. That version is written as 0.3, although 2.0 is
  // accepted as well when reading.
  EXPECT_EQ(*file_version_to_major_minor(std::nullopt), Pair(0, 3));
  EXPECT_EQ(*file_version_to_major_minor(V::V2_0), Pair(0, 3));
  EXPECT_EQ(*file_version_to_major_minor(V::Stable), Pair(0, 3));
  EXPECT_EQ(*file_version_to_major_minor(V::V2_1), Pair(2, 1));
  EXPECT_EQ(*file_version_to_major_minor(V::Next), Pair(2, 1));
  EXPECT_EQ(file_version_to_major_minor(V::Legacy).error().kind(), VimraError::Kind::InvalidInput);
  // What is written reads back as the version it stands for.
  for (V v : {V::V2_0, V::Stable, V::V2_1, V::Next}) {
    auto [major, minor] = *file_version_to_major_minor(v);
    // The aliases do not survive storage: Stable comes back as V2_0 and Next as V2_1, so the
    // expected value is the concrete version.
    EXPECT_EQ(*file_version_from_major_minor(major, minor), encoding::is_v2_1_or_later(v) ? V::V2_1 : V::V2_0);
  }
}

TEST(FileVersion, ReadsThePairBeforeTheMagic) {
  // Two little-endian 16-bit numbers followed by the four magic bytes. The explicit length of 8 is
  // needed because the literal contains zero bytes. The pair 2, 5 is returned as it stands, so
  // whether a version is known is decided by file_version_from_major_minor and not here.
  auto v = read_file_version(objstore::Bytes::copy_of(std::string("\x02\x00\x05\x00" "VIMR", 8)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, 2);
  EXPECT_EQ(v->second, 5);
  // Three bytes cannot hold the pair and the magic. The error must give the length and quote the
  // bytes, with the unprintable one escaped.
  auto short_tail = read_file_version(objstore::Bytes::copy_of(std::string("ab\x01", 3)));
  ASSERT_FALSE(short_tail);
  EXPECT_NE(short_tail.error().to_string().find("does not have sufficient data, len: 3, bytes: b\"ab\\x01\""),
            std::string::npos);
}

}  // namespace
}  // namespace vimra::datafile
