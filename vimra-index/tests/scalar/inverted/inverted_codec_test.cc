/*
 * Pins down the byte format of posting lists and checks that decoding undoes encoding. Fixed byte
 * strings hold the layout still, round trips cover bit widths and list lengths around the
 * 128-entry block size, and seeded damage shows that bad input ends in an error or a normal
 * decode. Most tests take one path: a PostingListBuilder is filled, build_posting_list_blocks
 * turns it into a one-row batch, and a PostingBlockIterator reads the blocks back after
 * check_posting_blocks has accepted them. The last test stays with the builder and its chunked
 * storage, before any encoding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-index/scalar/inverted/bitpack.h"
#include "vimra-index/scalar/inverted/encoding.h"
#include "vimra-index/scalar/inverted/posting_builder.h"

namespace vimra::index {
namespace {

// Writes bytes as two upper-case digits each, parted by single spaces, the form in which the
// expected strings below are written.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string hex(std::string_view v) { return hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()); }

TEST(InvertedCodec, PackingGoldenBytes) {
  uint32_t x[128];
  for (uint32_t i = 0; i < 128; ++i) x[i] = i;
  uint8_t out[512];
  pack(x, 7, out);
  // Values are spread over four 32-bit lanes, so lane 0 takes values 0, 4, 8, 12 and so on. At 7
  // bits, 4 << 7, 8 << 14 and 12 << 21 add up to 0x01820200, stored low byte first as 00 02 82 01.
  EXPECT_EQ(hex(out, 16), "00 02 82 01 81 42 A2 11 02 83 C2 21 83 C3 E2 31");
  // Value 16 starts at bit 28 of lane 0, so its upper three bits spill into the lane's next word:
  // 1, then 20 << 3, 24 << 10, 28 << 17 and the low byte of 32 << 24 give 0x203860A1.
  EXPECT_EQ(hex(out + 16, 4), "A1 60 38 20");
  EXPECT_EQ(packed_width(x), 7u);
}

TEST(InvertedCodec, EveryWidthMatchesTheReferenceAndRoundTrips) {
  std::mt19937 rng(7);
  for (uint32_t width = 0; width <= 32; ++width) {
    for (int round = 0; round < 4; ++round) {
      uint32_t x[128];
      for (auto& v : x) {
        // The limit is 64 bits wide because 2^32 does not fit in 32. At width 0 it is 1, which
        // leaves zero as the one possible value.
        const uint64_t limit = width == 32 ? (uint64_t{1} << 32) : (uint64_t{1} << width);
        v = static_cast<uint32_t>(round == 0 ? limit - 1 : rng() % limit);  // round 0: every bit set
      }
      uint8_t fast[512], slow[512];
      // Filled with junk so that a pack relying on a zeroed output buffer would show up in the
      // comparison.
      std::memset(fast, 0xAB, sizeof(fast));
      pack(x, width, fast);
      pack_scalar(x, width, slow);
      // 128 values of w bits take 16 * w bytes, at most the 512 of the buffers; nothing is
      // compared at width 0.
      ASSERT_EQ(0, std::memcmp(fast, slow, 16 * width)) << "width " << width;
      uint32_t back[128], back_slow[128];
      unpack(fast, width, back);
      unpack_scalar(fast, width, back_slow);
      for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(back[i], x[i]) << "width " << width << " value " << i;
        ASSERT_EQ(back_slow[i], x[i]);
      }
    }
  }
}

// A list of n entries: documents 3i + 1, frequencies i % 5 + 1, positions when given.
PostingListBuilder list_of(uint32_t n, bool positions, uint32_t positions_per_entry = 2) {
  PostingListBuilder b(positions);
  for (uint32_t i = 0; i < n; ++i) {
    if (positions) {
      std::vector<uint32_t> p;
      for (uint32_t k = 0; k < positions_per_entry; ++k) p.push_back(k * 7 + i % 3);
      // The frequency then is the number of positions, so the i % 5 pattern appears only in lists
      // without positions.
      b.add(3 * i + 1, PositionRecorder::position(p));
    } else {
      b.add(3 * i + 1, PositionRecorder::count(i % 5 + 1));
    }
  }
  return b;
}

// Column 0 holds one row per posting list, and that row is itself a list of binary blocks; row 0
// is taken because these batches carry a single list.
std::shared_ptr<const arrow::LargeBinaryArray> blocks_of(const arrow::RecordBatch& batch) {
  auto posting = arrow::downcast<arrow::ListArray>(batch.column(0));
  return arrow::downcast<arrow::LargeBinaryArray>(posting->value(0));
}

TEST(InvertedCodec, GoldenPostingBlocks) {
  PostingListBuilder one(false);
  one.add(7, PositionRecorder::count(2));
  auto batch = build_posting_list_blocks(std::move(one), {1.5f}).value();
  // A short block is stored raw: the score 1.5 as a little-endian float, then the document 7, then
  // the frequency 2, four bytes each.
  EXPECT_EQ(hex(blocks_of(batch)->value(0)), "00 00 C0 3F 07 00 00 00 02 00 00 00");
  EXPECT_EQ(arrow::downcast<arrow::Float32Array>(batch.column(1))->value(0), 1.5f);
  EXPECT_EQ(arrow::downcast<arrow::UInt32Array>(batch.column(2))->value(0), 1u);

  PostingListBuilder run(false);
  for (uint32_t d = 1000; d < 1128; ++d) run.add(d, PositionRecorder::count(1));
  auto full = build_posting_list_blocks(std::move(run), {1.5f}).value();
  // A full block is packed: score, first document 1000 (E8 03 00 00), width 1, then 16 bytes of
  // differences. The first difference is 0 and the others 1, hence FE before the run of FF. The
  // frequencies follow as a width byte and 16 bytes, with no first value.
  std::string want = "00 00 C0 3F E8 03 00 00 01 FE FF FF FF";
  for (int i = 0; i < 12; ++i) want += " FF";
  want += " 01";
  for (int i = 0; i < 16; ++i) want += " FF";
  EXPECT_EQ(hex(blocks_of(full)->value(0)), want);
  EXPECT_EQ(full.schema()->num_fields(), 3u);
}

TEST(InvertedCodec, BlockCountsAndRoundTrips) {
  struct Case {
    uint32_t n;
    bool positions;
    uint32_t per_entry;
    std::vector<int64_t> block_sizes;  // -1: any
  };
  // A raw block of m entries takes 4 + 8 * m bytes: 1020 for 127 entries, 12 for the one left over
  // from 129. With 300 entries, two full blocks leave 44.
  const Case cases[] = {
      {1, false, 0, {12}},
      {127, false, 0, {1020}},
      {128, false, 0, {-1}},
      {129, false, 0, {-1, 12}},
      {300, true, 3, {-1, -1, 4 + 8 * 44}},
      {5, true, 300, {44}},
      {2, true, 128, {20}},
  };
  for (const Case& c : cases) {
    PostingListBuilder b = list_of(c.n, c.positions, c.per_entry);
    std::vector<float> scores((c.n + 127) / 128, 0.5f);
    // The largest score sits in the last block, so for lists of several blocks the list maximum
    // checked below cannot simply be the first block's score.
    scores.back() = 2.0f;
    auto batch = build_posting_list_blocks(std::move(b), scores).value();
    auto blocks = blocks_of(batch);
    ASSERT_EQ(blocks->length(), static_cast<int64_t>(c.block_sizes.size())) << c.n;
    for (size_t i = 0; i < c.block_sizes.size(); ++i) {
      if (c.block_sizes[i] >= 0) {
        EXPECT_EQ(blocks->value_length(static_cast<int64_t>(i)), c.block_sizes[i]) << c.n;
      }
    }
    EXPECT_EQ(arrow::downcast<arrow::Float32Array>(batch.column(1))->value(0), 2.0f);
    ASSERT_TRUE(check_posting_blocks(*blocks, c.n));
    std::shared_ptr<const arrow::ListArray> positions;
    if (c.positions) positions = arrow::downcast<arrow::ListArray>(arrow::downcast<arrow::ListArray>(batch.column(3))->value(0));
    // The last argument is a document count; the highest document here is 3 * (n - 1) + 1, which
    // stays below 3 * n + 1.
    PostingBlockIterator it(blocks, c.n, positions, 3 * c.n + 1);
    for (uint32_t i = 0; i < c.n; ++i) {
      auto e = it.next().value();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->doc_id, 3 * i + 1);
      if (c.positions) {
        ASSERT_TRUE(e->positions);
        ASSERT_EQ(e->positions->size(), c.per_entry);
        EXPECT_EQ(e->frequency, c.per_entry);
        for (uint32_t k = 0; k < c.per_entry; ++k) EXPECT_EQ((*e->positions)[k], k * 7 + i % 3);
      } else {
        EXPECT_EQ(e->frequency, i % 5 + 1);
      }
    }
    EXPECT_FALSE(it.next().value().has_value());
  }
}

TEST(InvertedCodec, PositionListShapes) {
  // 300 positions: the count, two packed blocks and a raw value of 44 positions.
  auto batch = build_posting_list_blocks(list_of(1, true, 300), {1.0f}).value();
  auto outer = arrow::downcast<arrow::ListArray>(batch.column(3));
  auto entry = arrow::downcast<arrow::ListArray>(outer->value(0));
  auto values = arrow::downcast<arrow::LargeBinaryArray>(entry->value(0));
  ASSERT_EQ(values->length(), 4);
  EXPECT_EQ(values->value_length(0), 4);
  // 300 - 2 * 128 leaves 44 positions, and 44 * 4 bytes make 176.
  EXPECT_EQ(values->value_length(3), 176);
  auto none = arrow::LargeBinaryArray::from_vector({std::string_view("\0\0\0\0", 4)});
  EXPECT_TRUE(decode_positions(*none).value().empty());
}

TEST(InvertedCodec, WrappingDifferencesAndEqualValues) {
  uint32_t v[128];
  // Differences are taken modulo 2^32: 5 to 0xFFFFFFF0 gives 0xFFFFFFEB, and the way back gives
  // 21. The large one forces the full width of 32 bits.
  for (int i = 0; i < 128; ++i) v[i] = i % 2 ? 0xFFFFFFF0u : 5u;  // falls as well as rises
  arrow::LargeBinaryBuilder b;
  encode_doc_id_block(v, b);
  b.close_value();
  uint32_t same[128];
  for (auto& s : same) s = 42;
  encode_doc_id_block(same, b);
  b.close_value();
  auto a = b.finish();
  // Four bytes of first value and one of width precede the packed differences; equal values have
  // width 0 and so end after those five bytes.
  EXPECT_EQ(a->value_length(0), 5 + 16 * 32);
  EXPECT_EQ(a->value_length(1), 5);
  uint32_t scratch[128];
  std::vector<uint32_t> out;
  auto bytes = [&](int64_t i) {
    auto s = a->value(i);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The result is the number of bytes consumed, and the decoded values are appended to out, which
  // is why the second block is found from index 128 on.
  EXPECT_EQ(decode_doc_id_block(bytes(0), scratch, out).value(), 5u + 512);
  EXPECT_EQ(decode_doc_id_block(bytes(1), scratch, out).value(), 5u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[i], v[i]);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[128 + i], 42u);
}

// Seeded damage to every decoder input: each gives an Index error or decodes, never reads
// out of bounds (the ASan step runs this loop).
TEST(InvertedCodec, DamagedBytesGiveErrors) {
  std::mt19937 rng(43);
  auto batch = build_posting_list_blocks(list_of(300, true, 130), {1, 2, 3}).value();
  auto blocks = blocks_of(batch);
  auto positions = arrow::downcast<arrow::ListArray>(arrow::downcast<arrow::ListArray>(batch.column(3))->value(0));
  std::vector<std::string> values;
  for (int64_t i = 0; i < blocks->length(); ++i) values.emplace_back(blocks->value(i));
  int errors = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> damaged = values;
    // One of the three blocks is hit per round: cut short, given one random byte, or lengthened by
    // up to 19 bytes. The pristine copy in values is never touched, so damage does not pile up.
    std::string& v = damaged[rng() % damaged.size()];
    switch (rng() % 3) {
      case 0: v.resize(rng() % (v.size() + 1)); break;
      case 1: v[rng() % v.size()] = static_cast<char>(rng()); break;
      default: v.append(rng() % 20, '\xff'); break;
    }
    std::vector<std::string_view> views(damaged.begin(), damaged.end());
    auto array = arrow::LargeBinaryArray::from_vector(views);
    // In a quarter of the rounds the claimed length is random as well, so it can disagree with the
    // blocks.
    const uint32_t length = rng() % 4 == 0 ? rng() % 400 : 300;
    if (!check_posting_blocks(*array, length)) {
      ++errors;
      continue;
    }
    PostingBlockIterator it(array, length, rng() % 2 ? positions : nullptr, 901);
    for (;;) {
      auto e = it.next();
      if (!e) {
        EXPECT_EQ(e.error().kind(), VimraError::Kind::Index);
        ++errors;
        break;
      }
      if (!e->has_value()) break;
    }
  }
  // A round counts at most one error. The floor keeps the loop from passing when damage goes
  // largely unnoticed.
  EXPECT_GT(errors, 500);
  // Position lists: short counts, missing values, bad widths.
  for (int round = 0; round < 500; ++round) {
    // The count reads 300, which needs four values as in the shapes test, but at most three are
    // supplied here.
    std::vector<std::string> pos = {std::string("\x2c\x01\x00\x00", 4), std::string(5 + 16 * (rng() % 40), '\x01'),
                                    std::string(rng() % 200, '\x02')};
    // Byte 4 follows the first value and holds the width; it is drawn apart from the payload size
    // and can exceed 32. The string has at least five bytes, so the index is valid.
    pos[1][4] = static_cast<char>(rng() % 40);
    pos.resize(rng() % 4);
    std::vector<std::string_view> views(pos.begin(), pos.end());
    auto r = decode_positions(*arrow::LargeBinaryArray::from_vector(views));
    if (!r) {
      EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    }
  }
}

TEST(InvertedPostingBuilder, ChunksAddAndRemap) {
  ChunkList c(128);
  for (uint32_t i = 0; i < 200; ++i) c.push(i);
  // Chunks double in size. The first seven hold 127 values together, so the remaining 73 of 200 go
  // into the eighth.
  EXPECT_EQ(c.chunk_capacities(), (std::vector<size_t>{1, 2, 4, 8, 16, 32, 64, 128}));
  EXPECT_EQ(c.len(), 200u);

  PostingListBuilder with(true), without(false);
  with.add(0, PositionRecorder::count(3));
  without.add(0, PositionRecorder::count(3));
  EXPECT_EQ(with.frequency_values(), std::vector<uint32_t>{3});
  // A bare count in a list with positions leaves a single position 0, while the frequency stays 3.
  EXPECT_EQ(with.positions()->positions, std::vector<uint32_t>{0});
  EXPECT_EQ(without.frequency_values(), std::vector<uint32_t>{3});

  PostingListBuilder b(true);
  for (uint32_t d : {1u, 2u, 3u, 5u, 8u}) b.add(d, PositionRecorder::position({d, d + 10}));
  const std::vector<uint32_t> removed = {2, 5};
  b.remap(removed);
  // Removed documents drop out and the others move down by the number of removed ones below them:
  // 1 stays, 3 becomes 2 and 8 becomes 6. Their positions keep their values.
  EXPECT_EQ(b.doc_id_values(), (std::vector<uint32_t>{1, 2, 6}));
  EXPECT_EQ(b.positions()->positions, (std::vector<uint32_t>{1, 11, 3, 13, 8, 18}));
  b.remap({});
  EXPECT_EQ(b.doc_id_values(), (std::vector<uint32_t>{1, 2, 6}));
}

}  // namespace
}  // namespace vimra::index
