/*
 * Tests the embedded assets, the mapping of page requests onto them, and the application context
 * built with them. The tests take their provider from shell_test_assets(), and source() reads the
 * same fixture files from the source tree, so expected contents come from disk and not from copies
 * in the test. The checks by position rely on the key order that the first test establishes.
 */
#include "platform/shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/shell/context.h"
#include "sorvi_test_paths.h"

// Declared outside the namespace because the function linked in is a global one; inside `shell`
// the declaration would name a different function.
shell::EmbeddedAssetProvider shell_test_assets();

namespace shell {
namespace {

// `rel` must start with a slash, as the asset keys do, because it is appended directly to the
// folder's name. A file that cannot be opened reads as an empty string, which shows up as a
// mismatch against an asset with contents.
std::string source(const std::string& rel) {
  std::ifstream in(std::string(SORVI_SOURCE_DIR) + "/platform/shell/tests/fixture_assets" + rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(EmbeddedAssets, StoresEveryFileCompressedAndGivesItBackExactly) {
  auto assets = shell_test_assets();
  std::vector<std::string> keys;
  for (const auto& e : assets.iterate()) keys.push_back(std::string(e.key));
  // The keys named to the build first, in their order; the rest in byte order.
  EXPECT_EQ(keys, (std::vector<std::string>{"/plain.html", "/assets/app-T3ST.js", "/assets/app-T3ST.css",
                                            "/docs/index.html", "/index.html"}));
  for (const auto& k : keys) {
    auto got = assets.get(k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(text(*got), source(k)) << k;
  }
  // Brotli with a window of at most 22 bits: the first byte encodes it (WBITS 22 -> 0x2b
  // when the low bits say "large window").
  const auto& js = assets.iterate()[1];
  // Stops the test if the order has changed, so that the sizes of two different files are not
  // compared below.
  ASSERT_EQ(js.key, "/assets/app-T3ST.js");
  EXPECT_LT(js.size, source("/assets/app-T3ST.js").size());
  EXPECT_FALSE(assets.get("/INDEX.html"));  // case counts
  EXPECT_FALSE(assets.get("index.html"));   // keys begin with "/"

  auto hashes = assets.hashes_for_page("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspKind::Script);
  // The length of a quoted SHA-256 source: 8 characters for the opening quote and "sha256-", 44
  // for the Base64 form of 32 bytes, and 1 for the closing quote.
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_TRUE(hashes[0].text.starts_with("'sha256-"));
  // "/other" is not among the keys, yet it still yields one hash.
  EXPECT_EQ(assets.hashes_for_page("/other").size(), 1u);
}

TEST(EmbeddedAssets, RequestsFallBackToTheEntryPage) {
  auto assets = shell_test_assets();
  struct Case {
    std::string request, key, type;
  };
  // The cases reach an asset by its exact key, by adding ".html", by adding "/index.html", and by
  // falling back to the entry page. "/docs" takes the third way to "/docs/index.html".
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/plain", "/plain.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/index.html", "text/html"},  // "docs/" + ".html" and "/index.html" miss
      {"/nothing/here", "/index.html", "text/html"},
      {"/ASSETS/app-T3ST.js", "/index.html", "text/html"},
      {"/assets/app-T3ST.js", "/assets/app-T3ST.js", "text/javascript"},
      {"/assets/app-T3ST.css", "/assets/app-T3ST.css", "text/css"},
  };
  for (const auto& c : cases) {
    auto got = serve_asset(assets, c.request);
    ASSERT_TRUE(got) << c.request;
    EXPECT_EQ(got->key, c.key) << c.request;
    // The type follows the asset served and not the path requested: "/ASSETS/app-T3ST.js" misses
    // because of its case and is expected as text/html.
    EXPECT_EQ(got->content_type, c.type) << c.request;
    EXPECT_EQ(text(got->body), source(c.key)) << c.request;
  }
  // The fixture has no SVG file, so this type is asked for directly.
  EXPECT_EQ(content_type_for("/vite.svg"), "image/svg+xml");
}

TEST(EmbeddedAssets, CorruptStreamsGiveNothing) {
  static const uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  auto good = shell_test_assets();
  // Position 3 is "/docs/index.html". Half of its stream begins correctly and then breaks off,
  // which tests another failure than the junk bytes do.
  const auto& e = good.iterate()[3];
  std::vector<uint8_t> truncated(e.data, e.data + e.size / 2);
  EmbeddedAssetProvider bad({{"/index.html", junk, sizeof junk}, {"/half.html", truncated.data(), truncated.size()}}, {});
  EXPECT_FALSE(bad.get("/index.html"));
  EXPECT_FALSE(bad.get("/half.html"));
  // The fallback page is itself corrupt here, so there is nothing left to serve.
  EXPECT_FALSE(serve_asset(bad, "/"));
}

TEST(ApplicationContext, IdentityWindowAndIcon) {
  auto ctx = build_application_context(shell_test_assets());
  EXPECT_EQ(ctx.product_name, "Sorvi Explorer");
  EXPECT_EQ(ctx.identifier, "com.sorvi.explorer");
  EXPECT_EQ(ctx.package.name, "Sorvi Explorer");
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
  EXPECT_EQ(ctx.package.description, "The AI Powered Sorvi File Exlorer");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Sorvi Explorer");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible);
  EXPECT_FALSE(ctx.content_security_policy);
  // 32 pixels by 32 pixels by 4 bytes of RGBA make 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);

  // The pre-release part runs from the hyphen to the plus sign and the build part follows it; both
  // are kept without their separators.
  auto v = parse_semver("2.10.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 10u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  // Semantic versions need all three numbers and allow no leading zeros, so "1.2" and "1.02.3" are
  // both refused.
  EXPECT_FALSE(parse_semver("1.2"));
  EXPECT_FALSE(parse_semver("1.02.3"));
}

}  // namespace
}  // namespace shell
