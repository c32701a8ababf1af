// The zstd and LZ4 framings checked against independent tools: the `zstd` command and the
// Debian python3-lz4 module (its size-prefixed block form is our LZ4 framing).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vimra-encoding/block_compression.h"

namespace vimra::encoding {
namespace {

namespace fs = std::filesystem;

// Holds the sample bytes and a scratch directory through which the library and the outside tools
// exchange files. The directory carries the process id, so test processes running at the same time
// do not overwrite each other's files, and it is removed after each test.
class BlockCompressionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kernels-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::mt19937 rng(17);
    std::string s;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "0123 "};
    while (s.size() < 300000) s += words[rng() % 6];
    // Random bytes after the repetitive words give the compressors a stretch they cannot shrink as
    // well as one they can.
    for (int i = 0; i < 5000; ++i) s.push_back(char(rng()));
    data_.assign(s.begin(), s.end());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before a command reads them.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  std::vector<uint8_t> read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // ASSERT leaves only this function when the command fails; the calling test carries on and fails
  // again at its next comparison.
  void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  std::string at(const std::string& name) { return "'" + (dir_ / name).string() + "'"; }

  fs::path dir_;
  std::vector<uint8_t> data_;
};

constexpr const char* kPython = "/usr/bin/python3";

TEST_F(BlockCompressionInterop, Lz4SizePrefixedBlocksBothWays) {
  std::vector<uint8_t> ours;
  ASSERT_TRUE(Lz4BufferCompressor().compress(data_, ours));
  write("ours.lz4", ours);
  write("plain", data_);
  // Arguments 1 and 2 take our block to plain bytes, arguments 3 and 4 take the plain bytes to a
  // block with its size in front.
  run(std::string(kPython) + " -c \"import lz4.block,sys; "
      "d=lz4.block.decompress(open(sys.argv[1],'rb').read()); open(sys.argv[2],'wb').write(d); "
      "open(sys.argv[4],'wb').write(lz4.block.compress(open(sys.argv[3],'rb').read(), store_size=True))\" " +
      at("ours.lz4") + " " + at("theirs.out") + " " + at("plain") + " " + at("theirs.lz4"));
  EXPECT_EQ(read("theirs.out"), data_);
  std::vector<uint8_t> back;
  ASSERT_TRUE(Lz4BufferCompressor().decompress(read("theirs.lz4"), back, data_.size()));
  EXPECT_EQ(back, data_);
}

TEST_F(BlockCompressionInterop, ZstdFramesWithAndWithoutPrefix) {
  std::vector<uint8_t> ours;
  ASSERT_TRUE(ZstdBufferCompressor(3).compress(data_, ours));
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t{ours[i]} << (8 * i);
  EXPECT_EQ(n, data_.size());
  // The command knows plain zstd frames only, so our 8-byte little-endian length is cut off first.
  write("ours.zst", std::vector<uint8_t>(ours.begin() + 8, ours.end()));
  run("zstd -q -d -c " + at("ours.zst") + " > " + at("ours.out"));
  EXPECT_EQ(read("ours.out"), data_);

  write("plain", data_);
  run("zstd -q -c -5 " + at("plain") + " > " + at("theirs.zst"));
  auto frame = read("theirs.zst");
  std::vector<uint8_t> bare;
  // The tool's frame has no length prefix and must decode as it is; below, the same frame gets the
  // prefix by hand and must decode to the same bytes.
  ASSERT_TRUE(ZstdBufferCompressor(0).decompress(frame, bare, data_.size()));
  EXPECT_EQ(bare, data_);
  std::vector<uint8_t> prefixed(8);
  for (int i = 0; i < 8; ++i) prefixed[i] = uint8_t(uint64_t(data_.size()) >> (8 * i));
  prefixed.insert(prefixed.end(), frame.begin(), frame.end());
  std::vector<uint8_t> back;
  ASSERT_TRUE(ZstdBufferCompressor(0).decompress(prefixed, back, data_.size()));
  EXPECT_EQ(back, data_);
}

}  // namespace
}  // namespace vimra::encoding
