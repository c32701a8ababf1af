/*
 * Checks icon lookup by path: what comes back is base64 text of a PNG, shared between paths with
 * the same picture and kept for the run. The cache statistics show which lookups needed the worker
 * and how much was stored.
 */
#include "src/icons/icon_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/tests/temp_dir.h"

namespace sorvi {
namespace {

using sorvi::app_testing::TempDir;
using sorvi::app_testing::write_file;
namespace fs = std::filesystem;

struct Png {
  bool valid = false;
  uint32_t width = 0, height = 0;
};

// Reads only the header, not the pixels; on other data valid stays false and the sizes 0.
Png decode(const std::string& b64) {
  gsize len = 0;
  guchar* raw = g_base64_decode(b64.c_str(), &len);
  Png p;
  static const unsigned char sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length test comes first, so the reads up to raw[23] stay in bounds. After the 8-byte
  // signature and 4-byte chunk length, the type is at 12, the width at 16 and the height at 20.
  if (len > 24 && std::equal(sig, sig + 8, raw) && std::string(reinterpret_cast<char*>(raw) + 12, 4) == "IHDR") {
    p.valid = true;
    // Big-endian: bytes 00 00 01 00 give 1 << 8 = 256.
    p.width = (raw[16] << 24) | (raw[17] << 16) | (raw[18] << 8) | raw[19];
    p.height = (raw[20] << 24) | (raw[21] << 16) | (raw[22] << 8) | raw[23];
  }
  g_free(raw);
  return p;
}

// One process per test (ctest), so the caches start empty in each.
TEST(Icons, MissingPathGivesEmptyTextWithoutTheWorker) {
  EXPECT_EQ(lookup_icon("/nonexistent/file.txt"), "");
  EXPECT_EQ(get_icons_json({}), "{}");
  EXPECT_FALSE(icon_cache_stats().worker_started);
}

TEST(Icons, RendersSharesAndCachesPictures) {
  TempDir dir;
  write_file(dir / "a.txt", "one");
  write_file(dir / "b.txt", "two");
  fs::create_directory(dir / "folder");

  std::string a = lookup_icon(dir / "a.txt");
  ASSERT_FALSE(a.empty());
  auto png = decode(a);
  EXPECT_TRUE(png.valid);
  EXPECT_EQ(png.width, 256u);
  EXPECT_EQ(png.height, 256u);

  // Same type, same picture: one stored text for both paths.
  EXPECT_EQ(lookup_icon(dir / "b.txt"), a);
  std::string folder = lookup_icon(dir / "folder");
  EXPECT_FALSE(folder.empty());
  EXPECT_NE(folder, a);
  auto stats = icon_cache_stats();
  EXPECT_TRUE(stats.worker_started);
  // Three paths (a.txt, b.txt, folder) but two pictures, as the text files share one.
  EXPECT_EQ(stats.paths, 3u);
  EXPECT_EQ(stats.pictures, 2u);

  // A path keeps its first icon for the run, even once its file is gone.
  fs::remove(dir / "a.txt");
  EXPECT_EQ(lookup_icon(dir / "a.txt"), a);

  auto reply = nlohmann::json::parse(
      get_icons_json({dir / "b.txt", dir / "folder", dir / "b.txt", dir / "missing"}));
  // Four paths were asked for, but b.txt twice, so three keys; the missing one is kept with empty
  // text.
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[dir / "b.txt"], a);
  EXPECT_EQ(reply[dir / "folder"], folder);
  EXPECT_EQ(reply[dir / "missing"], "");
}

}  // namespace
}  // namespace sorvi
