/*
 * Runs the buffer compressors forward and back, checks the bytes they put in front of the
 * compressed data, and feeds the decompressors prefixes and buffers that are wrong. Compressed
 * input carries its plain length, 8 bytes for zstd and 4 for LZ4, both little-endian, and the
 * caller passes a limit that this length must not exceed. Both directions append to the output
 * vector, so the tests clear it between uses or give a fresh one.
 */
#include "vimra-encoding/block_compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vimra::encoding {
namespace {

// 4 GiB, above what a 4-byte prefix can claim, so in the LZ4 cases that use it the limit check
// cannot be what refuses the input.
constexpr uint64_t kNoLimit = uint64_t{1} << 32;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> text_like(std::size_t n) {
  std::mt19937 rng(5);
  const char* words[] = {"the ", "licence ", "software ", "of ", "copy ", "and ", "any ", "program "};
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  // Words are added until the text is at least n long, then cut, so the size is exact and the last
  // word may be partial.
  s.resize(n);
  return bytes_of(s);
}

// The output of compress and decompress is appended: earlier bytes stay in front.
std::vector<uint8_t> round_trip(const BufferCompressor& c, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> packed = {0xAA, 0xBB};
  EXPECT_TRUE(c.compress(in, packed).has_value());
  EXPECT_EQ(packed[0], 0xAA);
  std::vector<uint8_t> out = {0xCC};
  // The two marker bytes are skipped because the compressed data starts behind them. The limit
  // equals the plain size, which shows that a limit is the largest size allowed and not one past
  // it.
  auto r = c.decompress(std::span<const uint8_t>(packed).subspan(2), out, in.size());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  EXPECT_EQ(out.at(0), 0xCC);
  return {out.begin() + 1, out.end()};
}

TEST(BlockCompression, RoundTripsEverySchemeAndSize) {
  NoopBufferCompressor noop;
  ZstdBufferCompressor zstd0(0), zstd9(9);
  Lz4BufferCompressor lz4;
  std::mt19937 rng(3);
  std::vector<uint8_t> random(100000);
  for (auto& b : random) b = uint8_t(rng());
  for (const BufferCompressor* c : std::initializer_list<const BufferCompressor*>{&noop, &zstd0, &zstd9, &lz4}) {
    SCOPED_TRACE(c->debug_string());
    for (const auto& in : {std::vector<uint8_t>{}, bytes_of("abc"), text_like(1 << 20), random}) {
      EXPECT_EQ(round_trip(*c, in), in);
    }
  }
}

TEST(BlockCompression, FramingsAndConfigs) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(NoopBufferCompressor().compress(bytes_of("abc"), out));
  EXPECT_EQ(out, bytes_of("abc"));

  out.clear();
  ASSERT_TRUE(Lz4BufferCompressor().compress(bytes_of("abc"), out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{3, 0, 0, 0}));
  out.clear();
  // 128 is the first length whose low byte has the top bit set. The prefix reads 0x80, 0, 0, 0, a
  // plain 4-byte integer; a variable-length one would continue with a 1.
  ASSERT_TRUE(Lz4BufferCompressor().compress(std::vector<uint8_t>(128, 'q'), out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0x80, 0, 0, 0}));

  out.clear();
  ASSERT_TRUE(ZstdBufferCompressor(0).compress({}, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), std::vector<uint8_t>(8, 0));
  // Even empty input yields a zstd frame behind its 8 length bytes. Decompressing no bytes at all,
  // as below, also works and gives no output.
  EXPECT_GT(out.size(), 8u);
  std::vector<uint8_t> none;
  ASSERT_TRUE(ZstdBufferCompressor(0).decompress({}, none, 0));
  EXPECT_TRUE(none.empty());

  struct Case {
    CompressionConfig config;
    CompressionConfig reported;
    std::string debug;
  };
  // The reported configuration can differ from the requested one: a level given for None or LZ4 is
  // dropped, and zstd without a level reports 0.
  const Case cases[] = {
      {{CompressionScheme::None, 5}, {CompressionScheme::None, std::nullopt}, "NoopBufferCompressor"},
      {{CompressionScheme::Zstd, std::nullopt}, {CompressionScheme::Zstd, 0}, "ZstdBufferCompressor { compression_level: 0 }"},
      {{CompressionScheme::Zstd, 7}, {CompressionScheme::Zstd, 7}, "ZstdBufferCompressor { compression_level: 7 }"},
      {{CompressionScheme::Lz4, 3}, {CompressionScheme::Lz4, std::nullopt}, "Lz4BufferCompressor"},
  };
  for (const auto& c : cases) {
    auto comp = compressor_for_config(c.config);
    ASSERT_TRUE(comp.has_value());
    EXPECT_EQ((*comp)->config(), c.reported);
    EXPECT_EQ((*comp)->debug_string(), c.debug);
  }
  // FSST is a known scheme name but has no buffer compressor, so asking for one gives
  // NotSupported.
  auto fsst = compressor_for_config({CompressionScheme::Fsst, std::nullopt});
  ASSERT_FALSE(fsst.has_value());
  EXPECT_EQ(fsst.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_EQ(parse_compression_scheme("zstd"), CompressionScheme::Zstd);
  EXPECT_EQ(parse_compression_scheme("ZSTD"), std::nullopt);
}

TEST(BlockCompression, ZstdAcceptsABareFrame) {
  auto in = text_like(5000);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(ZstdBufferCompressor(3).compress(in, packed));
  std::span<const uint8_t> frame = std::span<const uint8_t>(packed).subspan(8);
  std::vector<uint8_t> out;
  ASSERT_TRUE(ZstdBufferCompressor(0).decompress(frame, out, kNoLimit));
  EXPECT_EQ(out, in);
  // The bare stream is bounded by the limit too.
  out.clear();
  // The text is 5000 bytes, so a limit of 4999 is one short. There is no prefix to compare here;
  // the bound has to hold while the frame is decoded.
  auto r = ZstdBufferCompressor(0).decompress(frame, out, 4999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  // Three bytes are read as a bare stream, which is incomplete.
  out.clear();
  EXPECT_FALSE(ZstdBufferCompressor(0).decompress(bytes_of("abc"), out, kNoLimit).has_value());
}

// A buffer whose prefix disagrees with its content, or exceeds the caller's limit, is refused:
// never zero-padded, never allowed to allocate what the file claims.
TEST(BlockCompression, RefusesSizePrefixesThatDoNotHold) {
  auto six = bytes_of("sixsix");
  struct Case {
    std::string name;
    const BufferCompressor* c;
    std::size_t prefix_bytes;
    uint64_t prefix;
    uint64_t limit;
    VimraError::Kind kind;
    std::string text;
  };
  ZstdBufferCompressor zstd(0);
  Lz4BufferCompressor lz4;
  // For a text of 6 bytes, prefixes of 10 and 4 lie on either side of the truth and well under the
  // limit of 100, so they test the comparison with the content. The larger ones must be stopped by
  // the prefix alone: 0x80000000 is negative as a signed 32-bit number, and 0x7F000000 is positive
  // but beyond LZ4's largest input.
  const Case cases[] = {
      {"zstd prefix above content", &zstd, 8, 10, 100, VimraError::Kind::IO, ""},
      {"zstd prefix below content", &zstd, 8, 4, 100, VimraError::Kind::IO, ""},
      {"zstd prefix above limit", &zstd, 8, uint64_t{1} << 60, 100, VimraError::Kind::IO, "exceeds the limit"},
      {"lz4 prefix above content", &lz4, 4, 10, 100, VimraError::Kind::Internal, "LZ4 decompression error"},
      {"lz4 prefix below content", &lz4, 4, 4, 100, VimraError::Kind::Internal, "Input invalid or too long?"},
      {"lz4 prefix above limit", &lz4, 4, 1000, 100, VimraError::Kind::Internal, "exceeds the limit"},
      {"lz4 negative prefix", &lz4, 4, 0x80000000u, kNoLimit, VimraError::Kind::Internal,
       "Parsed size prefix in buffer must not be negative."},
      {"lz4 prefix too big", &lz4, 4, 0x7F000000u, kNoLimit, VimraError::Kind::Internal, "Given size parameter is too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(c.c->compress(six, packed));
    // Overwrites the length in place, lowest byte first, and leaves the compressed bytes behind it
    // intact, so the prefix is the sole cause of the refusal.
    for (std::size_t i = 0; i < c.prefix_bytes; ++i) packed[i] = uint8_t(c.prefix >> (8 * i));
    std::vector<uint8_t> out;
    auto r = c.c->decompress(packed, out, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  std::vector<uint8_t> out;
  auto r = lz4.decompress(bytes_of("abc"), out, kNoLimit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "LZ4 compressed data too short");
}

// Damaged compressed buffers give an error or some bytes within the limit, never a crash.
TEST(BlockCompression, CorruptionNeverCrashes) {
  auto in = text_like(20000);
  ZstdBufferCompressor zstd(1);
  Lz4BufferCompressor lz4;
  std::mt19937 rng(11);
  for (const BufferCompressor* c : std::initializer_list<const BufferCompressor*>{&zstd, &lz4}) {
    std::vector<uint8_t> packed;
    ASSERT_TRUE(c->compress(in, packed));
    for (int iter = 0; iter < 2000; ++iter) {
      auto bad = packed;
      int flips = 1 + int(rng() % 6);
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = uint8_t(rng());
      // A quarter of the rounds also cut the buffer, to a length below its present one and
      // possibly to nothing, which removes part or all of the prefix.
      if (rng() % 4 == 0) bad.resize(rng() % bad.size());
      std::vector<uint8_t> out;
      auto r = c->decompress(bad, out, 30000);
      // Damage can go unnoticed, so success is allowed; what must hold is that the output stays
      // within the 30000 bytes granted for a text of 20000.
      if (r) {
        ASSERT_LE(out.size(), 30000u);
      }
    }
  }
}

}  // namespace
}  // namespace vimra::encoding
