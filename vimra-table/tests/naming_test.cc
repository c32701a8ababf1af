/*
 * Pins down how a manifest version becomes a file name and how the name is read back, under both
 * naming schemes. Expected names are fixed literals, while a seeded random sweep checks that
 * formatting, parsing and scheme detection agree with each other. Staging names, which append a
 * suffix to the final name, are rejected by the strict detector but still resolve to a scheme
 * through the path-level one.
 */
#include "vimra-table/naming.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace vimra::table_format {
namespace {

const Path kBase = Path::from("data/t.vimra");

TEST(ManifestNaming, GoldenNames) {
  struct Case {
    ManifestNamingScheme scheme;
    uint64_t version;
    const char* name;
  };
  // V2 writes UINT64_MAX minus the version, zero-padded to 20 digits, so newer versions sort first
  // as text: version 1 gives 18446744073709551614. Version 2^63-1 gives a 19-digit result and so
  // shows the padding. Once the top bit is set, as in 2^63+5, both schemes write the same "d" name
  // with the plain version.
  const Case cases[] = {
      {ManifestNamingScheme::V1, 0, "0.manifest"},
      {ManifestNamingScheme::V1, 5, "5.manifest"},
      {ManifestNamingScheme::V2, 0, "18446744073709551615.manifest"},
      {ManifestNamingScheme::V2, 1, "18446744073709551614.manifest"},
      {ManifestNamingScheme::V2, 9223372036854775807ull, "09223372036854775808.manifest"},
      {ManifestNamingScheme::V1, 9223372036854775813ull, "d9223372036854775813.manifest"},
      {ManifestNamingScheme::V2, 9223372036854775813ull, "d9223372036854775813.manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scheme.manifest_path(kBase, c.version).as_str(), std::string("data/t.vimra/_versions/") + c.name);
  }
  // An empty base must yield a relative path with no leading slash.
  EXPECT_EQ(ManifestNamingScheme(ManifestNamingScheme::V2).manifest_path(Path(), 3).as_str(),
            "_versions/18446744073709551612.manifest");
}

TEST(ManifestNaming, ParseVersion) {
  const ManifestNamingScheme v1 = ManifestNamingScheme::V1, v2 = ManifestNamingScheme::V2;
  EXPECT_EQ(v2.parse_version("18446744073709551614.manifest"), 1u);
  EXPECT_EQ(v1.parse_version("+7.manifest"), 7u);
  EXPECT_EQ(v1.parse_version("7"), 7u);
  EXPECT_EQ(v1.parse_version("18446744073709551615.manifest"), UINT64_MAX);
  // The first entry is 2^64, one past the largest value accepted above, so overflow must yield
  // nullopt rather than wrap to 0. A single leading plus is allowed, but it needs digits after it.
  for (const char* bad : {"18446744073709551616.manifest", "d5.manifest", "+.manifest", "-1.manifest", "",
                          ".manifest", "manifest", "1a.manifest", "++1.manifest"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(v1.parse_version(bad), std::nullopt);
    EXPECT_EQ(v2.parse_version(bad), std::nullopt);
  }
}

TEST(ManifestNaming, DetectScheme) {
  using S = ManifestNamingScheme;
  EXPECT_EQ(S::detect_scheme(""), std::nullopt);
  EXPECT_EQ(S::detect_scheme("10.manifest"), S::V1);
  EXPECT_EQ(S::detect_scheme("manifest"), S::V1);  // recognised, yet its version does not parse
  EXPECT_EQ(S::detect_scheme("18446744073709551614.manifest"), S::V2);
  EXPECT_EQ(S::detect_scheme("d5.manifest"), S::V2);
  // A leading "d" is enough for V2, whatever the rest of the name or its extension.
  EXPECT_EQ(S::detect_scheme("dump.txt"), S::V2);
  EXPECT_EQ(S::detect_scheme("10.manifest-0f0e0d0c-0b0a-4908-8706-050403020100"), std::nullopt);
  EXPECT_EQ(S::detect_scheme("10.manifest#0011223344556677.tmp"), std::nullopt);

  EXPECT_EQ(S::detect_scheme_staging("18446744073709551614.manifest-0f0e0d0c-0b0a-4908-8706-050403020100"), S::V2);
  EXPECT_EQ(S::detect_scheme_staging("10.manifest-0f0e0d0c-0b0a-4908-8706-050403020100"), S::V1);
  // Characters, not bytes: 20 two-byte characters and then "." is V2.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(S::detect_scheme_staging(wide + ".x"), S::V2);

  EXPECT_EQ(S::detect(Path::from("a/_versions/7.manifest")).value(), S::V1);
  EXPECT_EQ(S::detect(Path::from("a/_versions/18446744073709551614.manifest-x")).value(), S::V2);
  auto empty = S::detect(Path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), VimraError::Kind::CorruptFile);
  EXPECT_NE(empty.error().to_string().find("Path does not follow known manifest naming convention."),
            std::string::npos);
}

TEST(ManifestNaming, EveryVersionRoundTrips) {
  std::mt19937_64 rng(7);
  for (auto scheme : {ManifestNamingScheme::V1, ManifestNamingScheme::V2}) {
    ManifestNamingScheme s = scheme;
    for (int i = 0; i < 2000; ++i) {
      // The random shift spreads values over all magnitudes, so short and long numbers both occur.
      // Clearing bit 63 keeps out the "d" names, which parse_version rejects.
      uint64_t v = i < 3 ? uint64_t(i) : (rng() >> (rng() % 64)) & ~(uint64_t{1} << 63);
      // The largest version without the top bit, where the V2 name starts with a zero.
      if (i == 3) v = (uint64_t{1} << 63) - 1;
      auto name = *s.manifest_path(kBase, v).filename();
      ASSERT_EQ(s.parse_version(name), v) << name;
      ASSERT_EQ(ManifestNamingScheme::detect_scheme(name), s) << name;
    }
  }
}

TEST(ManifestNaming, StagingPathIsAFreshV4UuidBesideTheFinalName) {
  auto final_path = ManifestNamingScheme(ManifestNamingScheme::V2).manifest_path(kBase, 4);
  auto a = make_staging_manifest_path(final_path).value();
  auto b = make_staging_manifest_path(final_path).value();
  EXPECT_NE(a, b);
  // The fixed 4 is the UUID version digit and [89ab] its variant; the end anchor allows nothing
  // after the UUID.
  const std::regex uuid("-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(a.as_str().starts_with(final_path.as_str()));
  EXPECT_TRUE(std::regex_search(a.as_str(), uuid)) << a.as_str();
  EXPECT_EQ(ManifestNamingScheme::detect_scheme(*a.filename()), std::nullopt);
  EXPECT_EQ(ManifestNamingScheme::detect(a).value(), ManifestNamingScheme::V2);
}

}  // namespace
}  // namespace vimra::table_format
