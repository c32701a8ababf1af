#include "src/icons/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/tests/temp_dir.h"

namespace sorvi {
namespace {

std::string hex(const Blake3Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The digest of the same bytes from the b3sum tool, an implementation of its own.
std::string b3sum_of(const std::string& path) {
  std::string cmd = "b3sum --no-names '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  int rc = pclose(p);
  if (rc != 0) return "b3sum failed: " + std::to_string(rc);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Lengths on each side of the block (64 bytes) and chunk (1024 bytes) edges, trees of
// several levels, and the size of a 256 x 256 RGBA icon.
TEST(Blake3, AgreesWithB3sumAcrossBlockChunkAndTreeEdges) {
  app_testing::TempDir dir;
  for (size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 5120, 31744, 102400,
                     262144, 1000003}) {
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::string path = dir.path() + "/in" + std::to_string(len);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), len);
    std::string want = b3sum_of(path);
    EXPECT_EQ(hex(blake3(bytes)), want) << len << " bytes at once";

    // The same bytes fed in uneven pieces give the same digest.
    Blake3 h;
    for (size_t at = 0, step = 1; at < len; at += step, step = step * 3 % 1531 + 1)
      h.update(std::span(bytes).subspan(at, std::min(step, len - at)));
    EXPECT_EQ(hex(h.digest()), want) << len << " bytes in pieces";
  }
  // The published digest of "abc", independent of the tool.
  const std::string abc = "abc";
  EXPECT_EQ(hex(blake3(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace sorvi
