/*
 * Compresses small blocks as mini-block chunks, per-value rows or whole blocks, decodes them with
 * the decompressor that the encoding record selects, and compares bytes or strings. In the
 * mini-block tests decode_chunks cuts the buffers by the recorded chunk sizes, and the joined
 * result must equal the source, which is copied or rebuilt because encoding consumes the block.
 * Expected chunk lists and records pin the stored layout. The strategy tests check which encoder
 * or decompressor is picked. The last tests feed hand-made, truncated or bit-flipped input, which
 * must give an error or a result of bounded size.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <random>

#include <google/protobuf/text_format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/compression/compressors.h"

namespace vimra::encoding {
namespace {

// The file the chunks of these tests stand for: what their damage is blamed on.
const FileOrigin kChunks("chunks.vimra");

template <typename T>
DataBlock fixed(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  DataBlock b(FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), sizeof(T) * 8, values.size(), BlockInfo::create()});
  // The statistics are filled in before the block is handed on. with_entropy depends on this
  // order, since it replaces one of them afterwards and a later computation could undo that.
  EXPECT_TRUE(b.compute_stat().has_value());
  return b;
}

// For widths no C++ type has, such as 1, 7 or 24 bits. The byte count and the value count are
// given separately, so the caller has to supply n * bits / 8 bytes, rounded up.
DataBlock raw_fixed(std::vector<uint8_t> bytes, uint64_t bits, uint64_t n) {
  DataBlock b(FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), bits, n, BlockInfo::create()});
  EXPECT_TRUE(b.compute_stat().has_value());
  return b;
}

template <typename O>
std::vector<uint8_t> offsets_for(const std::vector<std::string>& v) {
  // There is one offset more than there are values, and the first is 0, so value i lies between
  // offsets i and i + 1. The strings "ab" and "c" give 0, 2, 3.
  std::vector<uint8_t> out((v.size() + 1) * sizeof(O));
  O at = 0;
  std::memcpy(out.data(), &at, sizeof(O));
  for (size_t i = 0; i < v.size(); ++i) {
    at += static_cast<O>(v[i].size());
    std::memcpy(out.data() + (i + 1) * sizeof(O), &at, sizeof(O));
  }
  return out;
}

// A variable-width block with its statistics, shared buffers as blocks made from Arrow arrays have.
DataBlock strings(const std::vector<std::string>& v, bool large = false) {
  std::vector<uint8_t> data;
  for (const auto& x : v) data.insert(data.end(), x.begin(), x.end());
  // The flag changes the width of the offsets alone; the string bytes are the same. The width is
  // repeated in the block below and has to agree with the type chosen here, because readers step
  // through the offset buffer by it.
  auto offsets = large ? offsets_for<uint64_t>(v) : offsets_for<uint32_t>(v);
  DataBlock b(VariableWidthBlock{VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(data))),
                                 VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(offsets))),
                                 static_cast<uint8_t>(large ? 64 : 32), v.size(), BlockInfo::create()});
  EXPECT_TRUE(b.compute_stat().has_value());
  return b;
}

// Builds a nullable field whose metadata carries the compression settings under test, since the
// strategy reads its settings from the field.
Field make_field(std::string name, arrow::DataTypeRef type, arrow::Metadata md = {}) {
  auto f = Field::try_from_arrow(*arrow::field(std::move(name), std::move(type), true, std::move(md)));
  EXPECT_TRUE(f.has_value());
  return *f;
}

std::vector<uint8_t> bytes_of(const VimraBuffer& b) { return {b.data(), b.data() + b.size()}; }

// Cuts the chunked buffers into their chunks and decodes each with `d`.
std::vector<DataBlock> decode_chunks(const ChunkedBuffers& c, const MiniBlockDecompressor& d) {
  // One read position per buffer, as a chunk takes a piece of its own size from each of them. For
  // RLE, a chunk with sizes 16 and 4 advances the values by 16 bytes and the run lengths by 4.
  std::vector<size_t> pos(c.buffers.size(), 0);
  uint64_t remaining = c.num_values;
  std::vector<DataBlock> out;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& chunk = c.chunks[i];
    // The last chunk may record 0 as its log, so its count is whatever the earlier chunks left
    // over. With 1500 values and chunks of log 10 and 0, the first has 1024 values and the last
    // 476.
    const uint64_t count = i + 1 == c.chunks.size() ? remaining : uint64_t{1} << chunk.values_log2;
    std::vector<VimraBuffer> pieces;
    for (size_t b = 0; b < c.buffers.size(); ++b) {
      auto piece = c.buffers[b].slice_with_length(pos[b], chunk.buffer_sizes[b]);
      EXPECT_TRUE(piece.has_value());
      pieces.push_back(std::move(*piece));
      pos[b] += chunk.buffer_sizes[b];
    }
    auto block = d.decompress(std::move(pieces), count, kChunks);
    EXPECT_TRUE(block.has_value()) << (block ? "" : block.error().to_string());
    // The failure is already recorded; stopping here avoids using a block that does not exist, and
    // the caller then sees too few blocks.
    if (!block) return out;
    EXPECT_EQ(block->num_values(), count);
    out.push_back(std::move(*block));
    remaining -= count;
  }
  EXPECT_EQ(remaining, 0u);
  // The recorded sizes must use up each buffer exactly. Bytes left at the end would mean that the
  // chunk list and the data disagree.
  for (size_t b = 0; b < c.buffers.size(); ++b) EXPECT_EQ(pos[b], c.buffers[b].size());
  return out;
}

std::vector<uint8_t> joined_fixed(const std::vector<DataBlock>& blocks) {
  std::vector<uint8_t> out;
  for (const auto& b : blocks) {
    const auto& fw = b.as<FixedWidthDataBlock>();
    // A decoded buffer may be longer than its values need, so only the bytes they occupy are
    // taken. The division rounds down, which suits widths of whole bytes.
    const uint64_t n = fw.num_values * fw.bits_per_value / 8;
    EXPECT_GE(fw.data.size(), n);
    out.insert(out.end(), fw.data.data(), fw.data.data() + n);
  }
  return out;
}

template <typename O>
std::vector<std::string> strings_of_typed(const VariableWidthBlock& vw) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < vw.num_values; ++i) {
    O s, e;
    // Copying the offsets out works at any alignment; a decoded block may hold its offsets at an
    // address that is not a multiple of their width. Subtracting the two gives the length, so
    // offsets need not start at 0.
    std::memcpy(&s, vw.offsets.data() + i * sizeof(O), sizeof(O));
    std::memcpy(&e, vw.offsets.data() + (i + 1) * sizeof(O), sizeof(O));
    out.emplace_back(reinterpret_cast<const char*>(vw.data.data()) + s, e - s);
  }
  return out;
}

std::vector<std::string> strings_of(const DataBlock& b) {
  const auto& vw = b.as<VariableWidthBlock>();
  return vw.bits_per_offset == 64 ? strings_of_typed<uint64_t>(vw) : strings_of_typed<uint32_t>(vw);
}

std::vector<std::string> joined_strings(const std::vector<DataBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    auto s = strings_of(b);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::string rec(const pb21::CompressiveEncoding& e) { return e.ShortDebugString(); }

// The error's display text (message texts of boxed errors show only there).
std::string text(const VimraError& e) { return e.to_string(); }

// Records are written as protobuf text, which lets a test describe encodings that no encoder here
// produces. A text that does not parse fails the test and returns whatever was read so far.
pb21::CompressiveEncoding parse_record(const std::string& text) {
  pb21::CompressiveEncoding e;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &e)) << text;
  return e;
}

const DefaultDecompressionStrategy kDecompression;

// Returns null after recording the failure, so a caller that goes on to use the result should
// check it first when creation can fail.
std::unique_ptr<MiniBlockDecompressor> mini_decompressor(const pb21::CompressiveEncoding& e) {
  auto d = kDecompression.create_miniblock_decompressor(e, kChunks);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return d ? std::move(*d) : nullptr;
}

std::vector<uint32_t> iota32(size_t n, uint32_t mod = 0) {
  std::vector<uint32_t> v(n);
  // Without mod the rows are multiples of an odd number kept to 32 bits, so they do not repeat and
  // there are no runs: 0, 2654435761, 1013904226 and so on. With mod 3 they are 0, 1, 2, 0, 1, 2,
  // which is small in width but still free of runs.
  for (size_t i = 0; i < n; ++i) v[i] = mod ? static_cast<uint32_t>(i % mod) : static_cast<uint32_t>(i * 2654435761u);
  return v;
}

// ---- flat values ----

TEST(FlatEncodingTest, ChunkSizesFollowTheValueWidth) {
  struct Case {
    uint64_t bits;
    uint64_t values_per_chunk;
    uint8_t log;
    uint16_t bytes;
  };
  // The chunk size is bounded in bytes as well as in values. Four values of 2046 bytes take 8184
  // and share a chunk, while values of 2047 bytes go two to a chunk, as four would take 8188. Two
  // of 4092 bytes, 8184 again, are the largest pair accepted here.
  const Case cases[] = {{1, 4096, 12, 512},    {7, 4096, 12, 3584},   {8, 4096, 12, 4096},  {12, 2048, 11, 3072},
                        {16, 2048, 11, 4096},  {24, 2048, 11, 6144},  {32, 1024, 10, 4096}, {64, 512, 9, 4096},
                        {128, 256, 8, 4096},   {8192, 4, 2, 4096},    {2046 * 8, 4, 2, 8184}, {2047 * 8, 2, 1, 4094},
                        {4092 * 8, 2, 1, 8184}};
  for (const auto& c : cases) {
    // One value more than two full chunks, so the third chunk holds a single value. At 1 bit that
    // is 8193 values in 1025 bytes: 512, 512 and 1.
    const uint64_t n = 2 * c.values_per_chunk + 1;
    const uint64_t total = (n * c.bits + 7) / 8;
    auto r = ValueEncoder().compress_mini_block(raw_fixed(std::vector<uint8_t>(total, 1), c.bits, n));
    ASSERT_TRUE(r.has_value()) << c.bits;
    ASSERT_EQ(r->data.chunks.size(), 3u) << c.bits;
    EXPECT_EQ(r->data.chunks[0], (EncodedChunk{{c.bytes}, c.log})) << c.bits;
    // The last chunk's log is 0 whatever it holds; readers take its count from the total.
    EXPECT_EQ(r->data.chunks[2], (EncodedChunk{{static_cast<uint16_t>(total - 2 * c.bytes)}, 0})) << c.bits;
    EXPECT_EQ(rec(r->encoding), fmt::format("flat {{ bits_per_value: {} }}", c.bits));
  }
  // A value of 4093 bytes cannot share a chunk with another: refused, not a stop.
  auto wide = ValueEncoder().compress_mini_block(raw_fixed(std::vector<uint8_t>(4093 * 3), 4093 * 8, 3));
  // Two such values would take 8186 bytes, just above the largest pair that fits, and a chunk with
  // a single value is not an option except at the end.
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(FlatEncodingTest, FinalChunkIsAlwaysWritten) {
  struct Case {
    uint64_t bits, n;
    std::vector<EncodedChunk> chunks;
  };
  std::vector<EncodedChunk> eight(8, EncodedChunk{{4096}, 10});
  // 8192 values of 32 bits fill eight chunks of 1024. Because all of those record their log, a
  // ninth chunk with no bytes closes the list.
  eight.push_back({{0}, 0});
  // A page without values still gets its one closing chunk. 1000 values fit below a full chunk and
  // are the closing chunk themselves, and 4097 booleans leave one bit, stored in 1 byte, after the
  // first 512 bytes.
  const Case cases[] = {{32, 0, {{{0}, 0}}},
                        {32, 8192, eight},
                        {32, 1000, {{{4000}, 0}}},
                        {1, 4097, {{{512}, 12}, {{1}, 0}}}};
  for (const auto& c : cases) {
    auto r = ValueEncoder().compress_mini_block(raw_fixed(std::vector<uint8_t>((c.n * c.bits + 7) / 8, 7), c.bits, c.n));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data.chunks, c.chunks) << c.n;
    EXPECT_EQ(r->data.num_values, c.n);
  }
}

// A list block: `rows` rows of `dim` u32 items, the items nullable (every third null) when asked.
DataBlock u32_list(uint64_t rows, uint64_t dim, bool nullable_items) {
  std::vector<uint32_t> items(rows * dim);
  // Distinct values that are not zero, so a row that is shifted or swapped shows up in the
  // comparison.
  for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<uint32_t>(i * 7 + 1);
  DataBlock child = fixed(items);
  if (nullable_items) {
    std::vector<uint8_t> bits((items.size() + 7) / 8, 0);
    for (size_t i = 0; i < items.size(); ++i)
      if (i % 3 != 0) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    // The validity wraps the items and the list wraps both, so the bitmap has one bit for each
    // item and not for each row. Items 0, 3, 6 and so on are null; their values are still stored
    // underneath.
    child = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(child)),
                                        VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(bits))),
                                        BlockInfo::create()});
  }
  return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), dim});
}

// Items and validity bits of a (possibly nested) list block, flattened, for comparison.
void flatten_list(const DataBlock& b, uint64_t count, std::vector<std::string>& out) {
  // Goes from the outer level inwards: a list level multiplies the count by its dimension, a
  // validity level adds its bits as text, and the items end the walk with their raw bytes. Ten
  // rows of three nullable items give a text of 30 digits and then 120 bytes. Using digits lets
  // bitmaps of several chunks be joined although their bits do not end on a byte.
  if (auto* l = b.get_if<FixedSizeListBlock>()) return flatten_list(*l->child, count * l->dimension, out);
  if (auto* n = b.get_if<NullableDataBlock>()) {
    std::string bits;
    for (uint64_t i = 0; i < count; ++i) bits += ((n->nulls.data()[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    out.push_back(bits);
    return flatten_list(*n->data, count, out);
  }
  const auto& fw = b.as<FixedWidthDataBlock>();
  out.emplace_back(reinterpret_cast<const char*>(fw.data.data()), count * fw.bits_per_value / 8);
}

std::vector<std::string> flat_list(const DataBlock& b) {
  std::vector<std::string> out;
  flatten_list(b, b.num_values(), out);
  return out;
}

TEST(FlatEncodingTest, ListsChunkByRowAndCarryTheirValidity) {
  struct Case {
    uint64_t rows, dim;
    bool nullable;
    std::vector<EncodedChunk> first_chunks;
    std::string encoding;
  };
  // A row of three 32-bit items takes 12 bytes, so 512 rows make 6144 and the other 488 make 5856.
  // With 1024 rows the last chunk is full and keeps its log of 9, and no empty chunk follows,
  // unlike for flat values. With validity, 256 rows of four items need 1024 bits, 128 bytes,
  // beside 4096 bytes of items; the last 88 rows need 44 and 1408.
  const Case cases[] = {
      {1000, 3, false, {{{6144}, 9}, {{5856}, 0}}, "fixed_size_list { items_per_value: 3 values { flat { bits_per_value: 32 } } }"},
      {1024, 3, false, {{{6144}, 9}, {{6144}, 9}}, "fixed_size_list { items_per_value: 3 values { flat { bits_per_value: 32 } } }"},
      {600, 4, true, {{{128, 4096}, 8}, {{128, 4096}, 8}, {{44, 1408}, 0}},
       "fixed_size_list { items_per_value: 4 values { flat { bits_per_value: 32 } } has_validity: true }"},
      {0, 4, true, {}, "fixed_size_list { items_per_value: 4 values { flat { bits_per_value: 32 } } has_validity: true }"},
  };
  for (const auto& c : cases) {
    auto expected = flat_list(u32_list(c.rows, c.dim, c.nullable));
    auto r = ValueEncoder().compress_mini_block(u32_list(c.rows, c.dim, c.nullable));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->data.chunks, c.first_chunks) << c.rows;
    EXPECT_EQ(r->data.buffers.size(), c.nullable ? 2u : 1u);
    EXPECT_EQ(rec(r->encoding), c.encoding);
    auto d = mini_decompressor(r->encoding);
    auto blocks = decode_chunks(r->data, *d);
    // Compare chunk by chunk against the same rows of the source.
    uint64_t row = 0;
    // Each level has its own text, validity or items, and the pieces of successive chunks are
    // appended to it, so the joined texts can be compared with those of the whole source.
    std::vector<std::string> got(expected.size());
    for (const auto& b : blocks) {
      auto parts = flat_list(b);
      ASSERT_EQ(parts.size(), got.size());
      for (size_t i = 0; i < parts.size(); ++i) got[i] += parts[i];
      row += b.num_values();
    }
    EXPECT_EQ(row, c.rows);
    // Without rows there are no chunks, so nothing was decoded that could be compared.
    if (c.rows > 0) {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(FlatEncodingTest, PerValueRowsZipTheirValidity) {
  // Three nullable 32-bit items per row: 13-byte rows.
  auto r = ValueEncoder().compress_per_value(u32_list(10, 3, true));
  ASSERT_TRUE(r.has_value());
  const auto& fw = r->data.as<FixedWidthDataBlock>();
  // The three validity bits are padded to a byte and put in front of the 12 bytes of items: 8 + 96
  // = 104 bits, and ten rows take 130 bytes.
  EXPECT_EQ(fw.bits_per_value, 104u);
  EXPECT_EQ(fw.num_values, 10u);
  EXPECT_EQ(fw.data.size(), 130u);
  auto d = kDecompression.create_fixed_per_value_decompressor(r->encoding, kChunks);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->bits_per_value(), 104u);
  auto back = (*d)->decompress(FixedWidthDataBlock{fw.data, 104, 10, BlockInfo::create()}, 10, kChunks);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(flat_list(*back), flat_list(u32_list(10, 3, true)));
  // A wrong length is refused, not read past.
  auto shortened = fw.data.slice_with_length(0, 129);
  // The block still claims ten rows of 104 bits but is a byte short, so the length has to be
  // checked before the rows are taken apart.
  auto bad = (*d)->decompress(FixedWidthDataBlock{*shortened, 104, 10, BlockInfo::create()}, 10, kChunks);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::CorruptFile);

  // Without validity the rows are the items themselves, shared.
  auto plain = ValueEncoder().compress_per_value(u32_list(5, 3, false));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->data.as<FixedWidthDataBlock>().bits_per_value, 96u);
  auto pd = kDecompression.create_fixed_per_value_decompressor(plain->encoding, kChunks);
  auto pb = (*pd)->decompress(std::move(plain->data.as<FixedWidthDataBlock>()), 5, kChunks);
  ASSERT_TRUE(pb.has_value());
  EXPECT_EQ(flat_list(*pb), flat_list(u32_list(5, 3, false)));

  // Values and rows that are not whole bytes come back as they are (the full-zip writer
  // refuses them): booleans, and two booleans a row without validity.
  auto bools = ValueEncoder().compress_per_value(raw_fixed({0xA5}, 1, 8));
  ASSERT_TRUE(bools.has_value()) << text(bools.error());
  EXPECT_EQ(bools->data.as<FixedWidthDataBlock>().bits_per_value, 1u);
  EXPECT_EQ(bools->data.as<FixedWidthDataBlock>().num_values, 8u);
  EXPECT_EQ(bools->data.as<FixedWidthDataBlock>().data.data()[0], 0xA5);
  EXPECT_EQ(bools->encoding.flat().bits_per_value(), 1u);
  // Eight booleans at two a row make four rows of 2 bits, and the record keeps the item width of 1
  // bit rather than the row width.
  auto bool_rows = ValueEncoder().compress_per_value(
      DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(raw_fixed({0xA5}, 1, 8)), 2}));
  ASSERT_TRUE(bool_rows.has_value()) << text(bool_rows.error());
  EXPECT_EQ(bool_rows->data.as<FixedWidthDataBlock>().bits_per_value, 2u);
  EXPECT_EQ(bool_rows->data.as<FixedWidthDataBlock>().num_values, 4u);
  EXPECT_EQ(bool_rows->encoding.fixed_size_list().values().flat().bits_per_value(), 1u);
}

TEST(FlatEncodingTest, TwoLevelListRecordsUnzip) {
  // Outer dimension 2 with validity, inner 3 with validity, 32-bit items: 1 + 1 + 24 bytes a row.
  pb21::CompressiveEncoding e;
  auto* outer = e.mutable_fixed_size_list();
  outer->set_items_per_value(2);
  outer->set_has_validity(true);
  auto* inner = outer->mutable_values()->mutable_fixed_size_list();
  inner->set_items_per_value(3);
  inner->set_has_validity(true);
  inner->mutable_values()->mutable_flat()->set_bits_per_value(32);
  auto d = kDecompression.create_fixed_per_value_decompressor(e, kChunks);
  ASSERT_TRUE(d.has_value());
  // The outer validity of 2 bits and the inner one of 6 are padded to a byte each, and the 2 * 3
  // items take 192 bits: 8 + 8 + 192 = 208.
  EXPECT_EQ((*d)->bits_per_value(), 208u);
  std::vector<uint8_t> rows;
  for (int r = 0; r < 2; ++r) {
    // The patterns differ between the two rows and are not symmetric, so rows taken in the wrong
    // order, or bits read from the wrong end, change the result.
    rows.push_back(r == 0 ? 0b01 : 0b10);        // outer validity: 2 bits
    rows.push_back(r == 0 ? 0b111110 : 0b000001);  // inner validity: 6 bits
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t v = r * 100 + i;
      rows.insert(rows.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
    }
  }
  auto b = (*d)->decompress(FixedWidthDataBlock{VimraBuffer::owned(rows), 208, 2, BlockInfo::create()}, 2, kChunks);
  ASSERT_TRUE(b.has_value());
  auto parts = flat_list(*b);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "1001");
  // Unzipping removes the padding between rows: the 6 bits of row 0, read lowest first as 011111,
  // are followed at once by the 100000 of row 1, which therefore straddles a byte boundary in the
  // new bitmap.
  EXPECT_EQ(parts[1], "011111100000");
  EXPECT_EQ(b->as<FixedSizeListBlock>().dimension, 2u);
  // Zero rows need empty data.
  auto none = (*d)->decompress(FixedWidthDataBlock{VimraBuffer(), 208, 0, BlockInfo::create()}, 0, kChunks);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->num_values(), 0u);
}

// A flat chunk lists one validity bitmap per list level that has one, outermost first, then the
// items; buffers before those are not the chunk's.
TEST(FlatEncodingTest, TwoLevelListChunkTakesItsBitmapsOutermostFirst) {
  auto d = kDecompression.create_miniblock_decompressor(
      parse_record("fixed_size_list { items_per_value: 2 has_validity: true values { fixed_size_list { "
                   "items_per_value: 3 has_validity: true values { flat { bits_per_value: 32 } } } } }"),
      kChunks);
  ASSERT_TRUE(d.has_value()) << text(d.error());
  std::vector<uint8_t> items(6 * 4);
  for (uint8_t i = 0; i < 6; ++i) items[4 * i] = static_cast<uint8_t>(10 + i);
  std::vector<VimraBuffer> buffers;
  // The record calls for three buffers, two bitmaps and the items, and four are passed. The
  // chunk's own are the last three; if they were counted from the front, 0xAA would be taken for
  // the outer bitmap.
  buffers.push_back(VimraBuffer::owned({0xAA}));        // not the chunk's
  buffers.push_back(VimraBuffer::owned({0b10}));        // outer level: 2 bits
  buffers.push_back(VimraBuffer::owned({0b011110}));    // inner level: 6 bits
  buffers.push_back(VimraBuffer::owned(items));
  auto b = (*d)->decompress(std::move(buffers), 1, kChunks);
  ASSERT_TRUE(b.has_value()) << text(b.error());
  const auto& outer = b->as<FixedSizeListBlock>();
  EXPECT_EQ(outer.dimension, 2u);
  const auto& outer_nulls = outer.child->as<NullableDataBlock>();
  EXPECT_EQ(outer_nulls.nulls.bytes()[0], 0b10);
  const auto& inner = outer_nulls.data->as<FixedSizeListBlock>();
  EXPECT_EQ(inner.dimension, 3u);
  const auto& inner_nulls = inner.child->as<NullableDataBlock>();
  EXPECT_EQ(inner_nulls.nulls.bytes()[0], 0b011110);
  const auto& fw = inner_nulls.data->as<FixedWidthDataBlock>();
  EXPECT_EQ(fw.num_values, 6u);
  EXPECT_EQ(fw.bits_per_value, 32u);
  // Item 5 is the last one and was given the value 15. Its lowest byte lies at 4 * 5, as the items
  // are 4 bytes each.
  EXPECT_EQ(fw.data.bytes()[4 * 5], 15);
}

TEST(FlatEncodingTest, BitSliceShiftsAndClears) {
  // The middle byte differs from its neighbours, so a slice that starts a byte too early or too
  // late gives another result.
  auto bitmap = VimraBuffer::borrowed(arrow::Buffer::from_vector(std::vector<uint8_t>{0xFF, 0xAB, 0xFF}));
  auto aligned = bit_slice(bitmap, 8, 8);
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(bytes_of(*aligned), std::vector<uint8_t>{0xAB});
  auto shifted = bit_slice(bitmap, 4, 6);  // bits 4..9: 1111 then 11 of 0xAB's low bits
  ASSERT_TRUE(shifted.has_value());
  // The six bits are all set, and the two spare bits of the result byte must be cleared: 0x3F, not
  // 0xFF. Bits from beyond the slice would otherwise end up in the written page.
  EXPECT_EQ(bytes_of(*shifted), std::vector<uint8_t>{0x3F});
  // The bitmap has 24 bits and the slice would end at bit 25. The fault is InvalidInput here, not
  // CorruptFile, because no file is being read.
  auto past = bit_slice(bitmap, 20, 5);  // the writer's own bitmap: asking past it is the caller's fault
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(FlatEncodingTest, BlockRoleAndConstants) {
  auto r = ValueEncoder().compress_block(fixed(std::vector<uint16_t>{1, 2, 3}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 6u);
  auto d = kDecompression.create_block_decompressor(pb21::CompressiveEncoding(*[] {
    static pb21::CompressiveEncoding e;
    e.mutable_flat()->set_bits_per_value(16);
    return &e;
  }()), kChunks);
  ASSERT_TRUE(d.has_value());
  auto back = (*d)->decompress(*r, 3, kChunks);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as<FixedWidthDataBlock>().num_values, 3u);
  // Buffers in front of those a chunk needs are ignored.
  std::vector<VimraBuffer> extra;
  extra.push_back(VimraBuffer::copy_of(std::vector<uint8_t>{9, 9}));
  // The real buffer goes last, since a decompressor takes what it needs from the end of the list.
  extra.push_back(*r);
  auto mini = kDecompression.create_miniblock_decompressor(parse_record("flat { bits_per_value: 16 }"), kChunks);
  auto with_extra = (*mini)->decompress(std::move(extra), 3, kChunks);
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_EQ(bytes_of(with_extra->as<FixedWidthDataBlock>().data), bytes_of(*r));
  // Four 16-bit values need 8 bytes and the buffer has 6, so the count from the page description
  // does not fit the data and the file is blamed.
  auto too_many = (*d)->decompress(*r, 4, kChunks);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), VimraError::Kind::CorruptFile);

  pb21::CompressiveEncoding c;
  // The length is given because the value contains a zero byte, at which a plain C string would
  // end.
  c.mutable_constant()->set_value(std::string("\x2A\x00", 2));
  auto cd = kDecompression.create_block_decompressor(c, kChunks);
  ASSERT_TRUE(cd.has_value());
  // A constant needs no bytes from the page: the value comes from the record and the count from
  // the caller, so the buffer is empty for no values and for five alike.
  for (uint64_t n : {0u, 5u}) {
    auto block = (*cd)->decompress(VimraBuffer(), n, kChunks);
    ASSERT_TRUE(block.has_value());
    const auto& k = block->as<ConstantDataBlock>();
    EXPECT_EQ(k.num_values, n);
    EXPECT_EQ(bytes_of(k.data), (std::vector<uint8_t>{0x2A, 0x00}));
  }
}

// ---- variable-width values ----

TEST(BinaryEncodingTest, ChunksAreCutByDoubling) {
  struct Case {
    std::vector<std::string> values;
    std::vector<EncodedChunk> chunks;
  };
  std::vector<std::string> mixed(512, "");
  for (int i = 0; i < 512; ++i) mixed.push_back(std::string(200, 'q'));
  // A chunk holds its offsets and then its bytes. 512 values of "abc" take 513 * 4 + 1536 = 3588
  // bytes, and the other 488 take 489 * 4 + 1464 = 3420. A single "xyz" takes 8 + 3 = 11, padded
  // to 12. Without values there is no chunk at all.
  const Case cases[] = {
      {std::vector<std::string>(1000, "abc"), {{{3588}, 9}, {{3420}, 0}}},
      {{"xyz"}, {{{12}, 0}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto r = BinaryMiniBlockEncoder().compress_mini_block(strings(c.values));
    ASSERT_TRUE(r.has_value()) << text(r.error());
    EXPECT_EQ(r->data.chunks, c.chunks);
    EXPECT_EQ(rec(r->encoding), "variable { offsets { flat { bits_per_value: 32 } } }");
    EXPECT_EQ(joined_strings(decode_chunks(r->data, *mini_decompressor(r->encoding))), c.values);
  }
  auto m = BinaryMiniBlockEncoder().compress_mini_block(strings(mixed));
  ASSERT_TRUE(m.has_value());
  // The first chunk closes at 512 values with 513 * 4 = 2052 bytes. Doubling to 1024 would pull in
  // 512 strings of 200 bytes, over 100000 bytes, far more than a chunk's 16-bit size can record.
  EXPECT_EQ(m->data.chunks.front(), (EncodedChunk{{2052}, 9}));
  // One value pads to the offset width with 0x48, and the decoded offsets start at 0.
  auto one = BinaryMiniBlockEncoder().compress_mini_block(strings({"hello"}, true));
  ASSERT_TRUE(one.has_value());
  // The stored offsets count from the start of the chunk, so the first is 16, the size of the two
  // 8-byte offsets themselves, and the second is 16 + 5 = 21. Three filler bytes bring the chunk
  // to 24, a multiple of 8.
  EXPECT_EQ(bytes_of(one->data.buffers[0]),
            (std::vector<uint8_t>{16, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0x48, 0x48, 0x48}));
  // A chunk shared with the page's read gives values of their own: the chunk is not kept.
  auto shared = one->data.buffers[0].borrow_and_clone();
  ASSERT_TRUE(shared.is_borrowed());
  auto own = mini_decompressor(one->encoding)->decompress({shared}, 1, kChunks);
  ASSERT_TRUE(own.has_value()) << own.error();
  // Holding on to the chunk would keep the whole page read in memory for as long as the values
  // live, so the decoded bytes are a copy.
  EXPECT_FALSE(own->as<VariableWidthBlock>().data.is_borrowed());
  EXPECT_EQ(strings_of(*own), (std::vector<std::string>{"hello"}));
  // Two values too large for one chunk's 16-bit size are refused instead of truncated.
  auto huge = BinaryMiniBlockEncoder().compress_mini_block(strings({std::string(40000, 'a'), std::string(40000, 'b')}));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(BinaryEncodingTest, BlockFormat) {
  auto r = VariableEncoder().compress_block(strings({"ab", "c"}));
  ASSERT_TRUE(r.has_value());
  // The header is the offset width in bits, 0x20, then the count 2, then 0x15 = 21, the position
  // of the first string byte: 1 + 4 + 4 bytes of header and three offsets of 4. The offsets and
  // the bytes follow without padding.
  EXPECT_EQ(bytes_of(*r), (std::vector<uint8_t>{0x20, 2, 0, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                                'a', 'b', 'c'}));
  auto back = BinaryBlockDecompressor().decompress(*r, 2, kChunks);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(strings_of(*back), (std::vector<std::string>{"ab", "c"}));

  // Offsets that start at 7 are stored as they are and still find their values.
  std::vector<uint8_t> offs;
  for (uint32_t o : {7u, 9u, 12u}) offs.insert(offs.end(), reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + 4);
  // Seven filler bytes come before the first string, so a reader that assumed the first offset to
  // be 0 would return dashes.
  DataBlock shifted(VariableWidthBlock{VimraBuffer::copy_of(std::vector<uint8_t>{'-', '-', '-', '-', '-', '-', '-', 'h', 'i', 'y', 'o', 'u'}),
                                       VimraBuffer::owned(offs), 32, 2, BlockInfo::create()});
  auto s = VariableEncoder().compress_block(std::move(shifted));
  ASSERT_TRUE(s.has_value());
  auto sb = BinaryBlockDecompressor().decompress(*s, 2, kChunks);
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(strings_of(*sb), (std::vector<std::string>{"hi", "you"}));

  // The offset width stored in the first byte is all the reader has to go by: it is not told from
  // outside that these offsets are 64 bits wide.
  auto large = VariableEncoder().compress_block(strings({"x", "", "yz"}, true));
  ASSERT_TRUE(large.has_value());
  auto lb = BinaryBlockDecompressor().decompress(*large, 3, kChunks);
  ASSERT_TRUE(lb.has_value());
  EXPECT_EQ(lb->as<VariableWidthBlock>().bits_per_offset, 64);
  EXPECT_EQ(strings_of(*lb), (std::vector<std::string>{"x", "", "yz"}));
}

// ---- run-length, byte-stream-split, bit-packing, packed structs ----

TEST(RleEncodingTest, WorkedChunks) {
  struct Case {
    DataBlock block;
    std::vector<EncodedChunk> chunks;
  };
  std::vector<uint64_t> alternating(4096);
  // Neighbouring values differ, so each run has length 1, which is the worst case for run-length
  // encoding: it adds a length byte to each value.
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2;
  std::vector<Case> cases;
  // A run length is one byte, so 1000 equal values split into runs of 255, 255, 255 and 235: four
  // values of 4 bytes and four lengths.
  cases.push_back({fixed(std::vector<uint32_t>(1000, 9)), {{{16, 4}, 0}}});
  // A window of 2048 equal bytes needs 9 runs, eight of 255 and one of 8. The last 904 values need
  // 4.
  cases.push_back({fixed(std::vector<uint8_t>(5000, 1)), {{{9, 9}, 11}, {{9, 9}, 11}, {{4, 4}, 0}}});
  // With 8-byte values a chunk stops at 512 runs, 4096 bytes of values and 512 of lengths, so 4096
  // values take eight chunks. The last is exactly full, yet it records a log of 0 and no empty
  // chunk follows.
  std::vector<EncodedChunk> alt(8, EncodedChunk{{4096, 512}, 9});
  alt.back().values_log2 = 0;
  cases.push_back({fixed(alternating), alt});
  cases.push_back({fixed(std::vector<uint16_t>{}), {}});
  // Runs of length 1: 8- and 16-bit chunks take the whole 2048-value window, 32-bit chunks
  // reach the byte limit after 1637 runs and roll back to the 1024-value checkpoint.
  auto ones = [](auto zero, size_t n) {
    // The parameter supplies the value type alone; its value is not used.
    std::vector<decltype(zero)> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<decltype(zero)>(i % 2);
    return v;
  };
  cases.push_back({fixed(ones(uint8_t{0}, 4096)), {{{2048, 2048}, 11}, {{2048, 2048}, 0}}});
  cases.push_back({fixed(ones(uint16_t{0}, 4096)), {{{4096, 2048}, 11}, {{4096, 2048}, 0}}});
  std::vector<EncodedChunk> alt32(4, EncodedChunk{{4096, 1024}, 10});
  alt32.back().values_log2 = 0;
  cases.push_back({fixed(ones(uint32_t{0}, 4096)), alt32});
  for (auto& c : cases) {
    // The expected bytes are copied out first, because the block is moved into the encoder on the
    // next line.
    auto expected = bytes_of(c.block.as<FixedWidthDataBlock>().data);
    auto r = RleMiniBlockEncoder().compress_mini_block(std::move(c.block));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data.chunks, c.chunks);
    auto d = mini_decompressor(r->encoding);
    EXPECT_EQ(joined_fixed(decode_chunks(r->data, *d)), expected);
  }
}

TEST(RleEncodingTest, RunsStraddlingACheckpointDecodeOnce) {
  // Short runs, then one long run that crosses the chunk's value limit.
  std::vector<uint32_t> v;
  for (int i = 0; i < 900; ++i) v.push_back(i);
  for (int i = 0; i < 3000; ++i) v.push_back(7);
  for (int i = 0; i < 1200; ++i) v.push_back(i % 5);
  auto r = RleMiniBlockEncoder().compress_mini_block(fixed(v));
  ASSERT_TRUE(r.has_value());
  std::vector<uint8_t> expected(v.size() * 4);
  std::memcpy(expected.data(), v.data(), expected.size());
  // The long run cannot end on a chunk boundary by itself, so it has to be split between chunks.
  // If its part past the boundary were written twice or dropped, the joined values would be too
  // long, too short or shifted.
  EXPECT_EQ(joined_fixed(decode_chunks(r->data, *mini_decompressor(r->encoding))), expected);
  // Except for the last chunk, a log of 0 would tell a reader that the chunk has one value, so
  // these must record their real power of two.
  for (size_t i = 0; i + 1 < r->data.chunks.size(); ++i) EXPECT_GT(r->data.chunks[i].values_log2, 0);
}

// Runs that fall short of the values a chunk claims: the error gives the bytes they hold.
TEST(RleEncodingTest, RunsShortOfTheClaimedValuesSayWhatTheyHold) {
  const std::vector<uint8_t> values = {1, 0, 2, 0};  // two u16 runs
  const std::vector<uint8_t> lengths = {3, 4};
  // The runs hold 3 + 4 = 7 values, 14 bytes at 16 bits, so claims of 8 and 600 values expect 16
  // and 1200. One claim is barely out of reach and the other far off, and the message must start
  // the same way for both.
  for (uint64_t claimed : {uint64_t{8}, uint64_t{600}}) {
    SCOPED_TRACE(claimed);
    auto r = RleMiniBlockDecompressor(16).decompress({VimraBuffer::owned(std::vector<uint8_t>(values)),
                                                      VimraBuffer::owned(std::vector<uint8_t>(lengths))},
                                                     claimed, kChunks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().find(fmt::format("Invalid user input: RLE decoding produced 14 bytes, expected {},", claimed * 2)), 0u)
        << r.error();
  }
}

TEST(ByteStreamSplitTest, PlanesAndChunks) {
  std::vector<float> v(1500);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  v[0] = 1.0f;
  v[1] = -0.0f;
  uint32_t nan_bits = 0x7FC01234;
  // Written as raw bits to put a particular NaN into the data. Together with the negative zero it
  // shows that bytes are kept, which comparing floats would miss: NaN is unequal to itself, and
  // -0.0 equals 0.0.
  std::memcpy(&v[2], &nan_bits, 4);
  auto block = fixed(v);
  auto expected = bytes_of(block.as<FixedWidthDataBlock>().data);
  auto r = ByteStreamSplitEncoder(32).compress_mini_block(std::move(block));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.chunks, (std::vector<EncodedChunk>{{{4096}, 10}, {{1904}, 0}}));
  const uint8_t* planes = r->data.buffers[0].data();
  // Byte k of value i lies at k * 1024 + i within a full chunk. Value 0 is 1.0, or 0x3F800000,
  // whose bytes from the lowest are 00, 00, 80 and 3F, one at the start of each plane.
  EXPECT_EQ(planes[0], 0x00);
  EXPECT_EQ(planes[1024], 0x00);
  EXPECT_EQ(planes[2048], 0x80);
  EXPECT_EQ(planes[3072], 0x3F);
  EXPECT_EQ(rec(r->encoding), "byte_stream_split { values { flat { bits_per_value: 32 } } }");
  EXPECT_EQ(joined_fixed(decode_chunks(r->data, *mini_decompressor(r->encoding))), expected);

  auto d64 = ByteStreamSplitEncoder(64).compress_mini_block(fixed(std::vector<double>(2048, 2.5)));
  ASSERT_TRUE(d64.has_value());
  // Doubles go 512 to a chunk, 4096 bytes again, so 2048 of them make four chunks.
  ASSERT_EQ(d64->data.chunks.size(), 4u);
  EXPECT_EQ(d64->data.chunks[2].values_log2, 9);
  EXPECT_EQ(d64->data.chunks[3].values_log2, 0);
  auto exact = ByteStreamSplitEncoder(32).compress_mini_block(fixed(std::vector<float>(1024, 1.0f)));
  // Exactly one full chunk is written as the last one, with a log of 0 and nothing after it;
  // ValueEncoder would add an empty chunk here.
  EXPECT_EQ(exact->data.chunks, (std::vector<EncodedChunk>{{{4096}, 0}}));
}

TEST(InlineBitpackingTest, ChunksCarryTheirWidth) {
  std::vector<uint32_t> v(1500);
  for (size_t i = 0; i < 1024; ++i) v[i] = i % 32;           // 5 bits
  for (size_t i = 1024; i < 1500; ++i) v[i] = 256 + i % 200;  // 9 bits
  auto r = InlineBitpacking(32).compress_mini_block(fixed(v));
  ASSERT_TRUE(r.has_value()) << r.error();
  // A chunk starts with its bit width in one 32-bit word. Width 5 gives 4 + 128 * 5 = 644 bytes.
  // The other 476 values reach 455, which needs 9 bits, and are packed as a full group of 1024: 4
  // + 128 * 9 = 1156.
  EXPECT_EQ(r->data.chunks, (std::vector<EncodedChunk>{{{644}, 10}, {{1156}, 0}}));
  EXPECT_EQ(rec(r->encoding), "inline_bitpacking { uncompressed_bits_per_value: 32 }");
  std::vector<uint8_t> expected(v.size() * 4);
  std::memcpy(expected.data(), v.data(), expected.size());
  auto d = mini_decompressor(r->encoding);
  EXPECT_EQ(joined_fixed(decode_chunks(r->data, *d)), expected);
  // A last chunk of one value returns the group's first value.
  std::vector<VimraBuffer> chunk0;
  chunk0.push_back(*r->data.buffers[0].slice_with_length(0, 644));
  // The chunk is full, but the caller asks for one value. The packed data cannot tell how many of
  // the 1024 slots are real, so the count passed in decides.
  auto first = d->decompress(std::move(chunk0), 1, kChunks);
  ASSERT_TRUE(first.has_value());
  std::vector<DataBlock> one_value;
  one_value.push_back(std::move(*first));
  EXPECT_EQ(joined_fixed(one_value), std::vector<uint8_t>(expected.begin(), expected.begin() + 4));

  auto one = InlineBitpacking(64).compress_mini_block(fixed(std::vector<uint64_t>{1}));
  ASSERT_TRUE(one.has_value());
  // The header word is as wide as the values, here 8 bytes, and a lone value of 1 still takes a
  // whole group at 1 bit: 8 + 128 = 136.
  EXPECT_EQ(one->data.chunks, (std::vector<EncodedChunk>{{{136}, 0}}));
  // Every bit used still gets its header word.
  auto full = InlineBitpacking(8).compress_mini_block(fixed(std::vector<uint8_t>(2048, 0xFF)));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->data.chunks, (std::vector<EncodedChunk>{{{1025}, 10}, {{1025}, 0}}));
  EXPECT_EQ(joined_fixed(decode_chunks(full->data, *mini_decompressor(full->encoding))), std::vector<uint8_t>(2048, 0xFF));
}

TEST(PackedStructTest, RowsPackAndSplit) {
  std::vector<int32_t> a(1000);
  std::vector<int64_t> b(1000);
  std::vector<int16_t> c(1000);
  for (int i = 0; i < 1000; ++i) {
    a[i] = i * 3;
    // Multiplied in 64 bits: from i = 3 on the product is past the range of a 32-bit integer, so
    // the field really uses its upper bytes.
    b[i] = -int64_t{i} * 1000000007;
    c[i] = static_cast<int16_t>(i);
  }
  StructDataBlock st;
  st.children.push_back(fixed(a));
  st.children.push_back(fixed(b));
  st.children.push_back(fixed(c));
  DataBlock block(std::move(st));
  ASSERT_TRUE(block.compute_stat().has_value());
  auto r = PackedStructFixedWidthMiniBlockEncoder().compress_mini_block(std::move(block));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rec(r->encoding), "packed_struct { bits_per_value: 32 bits_per_value: 64 bits_per_value: 16 values { flat { bits_per_value: 112 } } }");
  // A row is 4 + 8 + 2 = 14 bytes, 112 bits, and the rows are then chunked like flat values of
  // that width: 512 * 14 = 7168.
  EXPECT_EQ(r->data.chunks[0], (EncodedChunk{{7168}, 9}));
  auto blocks = decode_chunks(r->data, *mini_decompressor(r->encoding));
  std::vector<DataBlock> fields[3];
  for (auto& blk : blocks) {
    auto& s = blk.as<StructDataBlock>();
    ASSERT_EQ(s.children.size(), 3u);
    // The decoder returns one struct for each chunk; regrouping the children by field lets each
    // column be joined and compared with its source.
    for (int f = 0; f < 3; ++f) fields[f].push_back(std::move(s.children[f]));
  }
  EXPECT_EQ(joined_fixed(fields[0]), bytes_of(fixed(a).as<FixedWidthDataBlock>().data));
  EXPECT_EQ(joined_fixed(fields[1]), bytes_of(fixed(b).as<FixedWidthDataBlock>().data));
  EXPECT_EQ(joined_fixed(fields[2]), bytes_of(fixed(c).as<FixedWidthDataBlock>().data));

  StructDataBlock empty;
  empty.children.push_back(fixed(std::vector<int32_t>{}));
  auto e = PackedStructFixedWidthMiniBlockEncoder().compress_mini_block(DataBlock(std::move(empty)));
  ASSERT_TRUE(e.has_value());
  // A struct without rows still yields the closing chunk that flat values get, since the zipped
  // rows are written the same way.
  EXPECT_EQ(e->data.chunks, (std::vector<EncodedChunk>{{{0}, 0}}));
}

// ---- FSST and general compression ----

std::vector<std::string> sample_paths(size_t n) {
  std::vector<std::string> v;
  // The strings share long stretches, which is what a symbol table can shorten, yet the number at
  // the end makes them all different, so strings returned in the wrong order are noticed.
  for (size_t i = 0; i < n; ++i) v.push_back(fmt::format("/usr/share/doc/package-{}/copyright.{}", i % 97, i));
  return v;
}

TEST(FsstEncodingTest, MiniBlockAndPerValueRoundTrip) {
  auto values = sample_paths(3000);
  values[5] = "";
  auto r = FsstMiniBlockEncoder().compress_mini_block(strings(values));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->encoding.has_fsst());
  // The symbol table travels in the record and not in the chunks, and the inner record describes
  // the compressed strings as ordinary variable-width values. A decoder must undo the inner
  // encoding first and then apply the table.
  EXPECT_EQ(r->encoding.fsst().symbol_table().size(), 2312u);
  EXPECT_EQ(rec(r->encoding.fsst().values()), "variable { offsets { flat { bits_per_value: 32 } } }");
  auto d = mini_decompressor(r->encoding);
  EXPECT_EQ(joined_strings(decode_chunks(r->data, *d)), values);

  // The same values with 64-bit offsets, this time as one block. FSST shortens the strings and
  // leaves storing them to the encoder it wraps.
  auto pv = FsstPerValueEncoder(std::make_unique<VariableEncoder>()).compress_per_value(strings(values, true));
  ASSERT_TRUE(pv.has_value());
  auto vd = kDecompression.create_variable_per_value_decompressor(pv->encoding, kChunks);
  ASSERT_TRUE(vd.has_value());
  EXPECT_EQ((*vd)->debug_string().find("FsstPerValueDecompressor"), 0u);
  EXPECT_NE((*vd)->debug_string().find("inner_decompressor: VariableDecoder"), std::string::npos);
  auto back = (*vd)->decompress(std::move(pv->data.as<VariableWidthBlock>()), kChunks);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(strings_of(*back), values);
  // The decoded values are a buffer of their own, cut to the bytes the strings hold.
  size_t text_bytes = 0;
  for (const auto& v : values) text_bytes += v.size();
  EXPECT_FALSE(back->as<VariableWidthBlock>().data.is_borrowed());
  // Decoding has to reserve room before the final size is known, so the buffer must be trimmed to
  // the text afterwards.
  EXPECT_EQ(back->as<VariableWidthBlock>().data.size(), text_bytes);

  // Empty strings decode to offsets that are all 0 and no bytes.
  auto empties = FsstMiniBlockEncoder().compress_mini_block(strings(std::vector<std::string>(10, "")));
  ASSERT_TRUE(empties.has_value());
  auto eb = decode_chunks(empties->data, *mini_decompressor(empties->encoding));
  ASSERT_EQ(eb.size(), 1u);
  // Ten strings have eleven offsets of 4 bytes, 44 in all.
  EXPECT_EQ(bytes_of(eb[0].as<VariableWidthBlock>().offsets), std::vector<uint8_t>(44, 0));
  EXPECT_EQ(eb[0].as<VariableWidthBlock>().data.size(), 0u);

  // A damaged symbol table fails every chunk as the file's damage, the table's refusal whole.
  auto bad = r->encoding;
  // One byte short of the 2312 the table had. Creating the decompressor still succeeds, and the
  // table is refused when a chunk is decoded.
  bad.mutable_fsst()->mutable_symbol_table()->resize(2311);
  auto bd = mini_decompressor(bad);
  auto first = bd->decompress({*r->data.buffers[0].slice_with_length(0, r->data.chunks[0].buffer_sizes[0])},
                              uint64_t{1} << r->data.chunks[0].values_log2, kChunks);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), VimraError::Kind::CorruptFile) << first.error();
  // The cause stays attached to the error, so a caller can tell a bad symbol table from other
  // damage without searching the message.
  ASSERT_NE(first.error().source(), nullptr);
  EXPECT_NE(first.error().source()->as<fsst::FsstError>(), nullptr) << first.error();
}

// A stored description names its scheme in messages; a scheme this build does not know
// prints as its number.
TEST(GeneralCompressionTest, DescriptionsPrintTheirVariantAndScheme) {
  pb21::CompressiveEncoding e;
  auto* g = e.mutable_general();
  g->mutable_compression()->set_scheme(pb21::CompressionAlgorithmZstd);
  g->mutable_values()->mutable_flat()->set_bits_per_value(8);
  EXPECT_EQ(compressive_encoding_debug(e),
            "CompressiveEncoding { compression: Some(General(General { compression: Some(BufferCompression { scheme: "
            "CompressionAlgorithmZstd, level: None }), values: Some(CompressiveEncoding { compression: Some(Flat(Flat { "
            "bits_per_value: 8, data: None })) }) })) }");
  // Protobuf keeps enum numbers it has no name for, so a record written with a later scheme can be
  // held and printed although it cannot be decoded.
  g->mutable_compression()->set_scheme(static_cast<pb21::CompressionScheme>(7));
  EXPECT_NE(compressive_encoding_debug(e).find("scheme: 7,"), std::string::npos) << compressive_encoding_debug(e);
  EXPECT_EQ(compressive_encoding_debug(pb21::CompressiveEncoding()), "CompressiveEncoding { compression: None }");
}

TEST(GeneralCompressionTest, WrapsOnlyWhenItPays) {
  for (auto scheme : {CompressionScheme::Zstd, CompressionScheme::Lz4}) {
    // LZ4 is given no level, and the check on has_level below expects the record to leave it out
    // rather than store a default.
    const CompressionConfig config{scheme, scheme == CompressionScheme::Zstd ? std::optional<int32_t>(3) : std::nullopt};
    // 4095 bytes of flat values: never wrapped.
    auto small = GeneralMiniBlockCompressor(std::make_unique<ValueEncoder>(), config)
                     .compress_mini_block(raw_fixed(std::vector<uint8_t>(4095, 0), 8, 4095));
    ASSERT_TRUE(small.has_value());
    EXPECT_TRUE(small->encoding.has_flat());
    // 4096 compressible bytes are.
    auto big = GeneralMiniBlockCompressor(std::make_unique<ValueEncoder>(), config)
                   .compress_mini_block(raw_fixed(std::vector<uint8_t>(4096, 0), 8, 4096));
    ASSERT_TRUE(big.has_value());
    ASSERT_TRUE(big->encoding.has_general());
    // The record's outer part must name the scheme that was used, as the decompressor is built
    // from the record and knows nothing of the configuration above.
    EXPECT_EQ(big->encoding.general().compression().scheme(),
              scheme == CompressionScheme::Zstd ? pb21::CompressionAlgorithmZstd : pb21::CompressionAlgorithmLz4);
    EXPECT_EQ(big->encoding.general().compression().has_level(), scheme == CompressionScheme::Zstd);
    EXPECT_EQ(joined_fixed(decode_chunks(big->data, *mini_decompressor(big->encoding))), std::vector<uint8_t>(4096, 0));
    // Random bytes do not shrink: the inner record comes back.
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(20000);
    for (auto& x : noise) x = static_cast<uint8_t>(rng());
    auto incompressible = GeneralMiniBlockCompressor(std::make_unique<ValueEncoder>(), config)
                              .compress_mini_block(raw_fixed(noise, 8, noise.size()));
    ASSERT_TRUE(incompressible.has_value());
    EXPECT_TRUE(incompressible->encoding.has_flat());
    // A two-buffer encoding keeps its second buffer untouched.
    auto rle = GeneralMiniBlockCompressor(std::make_unique<RleMiniBlockEncoder>(), config)
                   .compress_mini_block(fixed(iota32(20000, 3)));
    ASSERT_TRUE(rle.has_value());
    ASSERT_TRUE(rle->encoding.has_general());
    // The same input encoded without the wrapper shows what the second buffer, the run lengths,
    // should look like. Only the first buffer, the run values, may differ between the two.
    auto bare = RleMiniBlockEncoder().compress_mini_block(fixed(iota32(20000, 3)));
    ASSERT_EQ(rle->data.chunks.size(), bare->data.chunks.size());
    for (size_t i = 0; i < bare->data.chunks.size(); ++i)
      EXPECT_EQ(rle->data.chunks[i].buffer_sizes[1], bare->data.chunks[i].buffer_sizes[1]);
    EXPECT_EQ(bytes_of(rle->data.buffers[1]), bytes_of(bare->data.buffers[1]));
    auto expected = bytes_of(fixed(iota32(20000, 3)).as<FixedWidthDataBlock>().data);
    EXPECT_EQ(joined_fixed(decode_chunks(rle->data, *mini_decompressor(rle->encoding))), expected);
  }
  // A record that claims compression without a scheme could not be read back, so describing None
  // is refused.
  auto none = make_general_encoding({CompressionScheme::None, std::nullopt}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(text(none.error()).find("Unsupported compression scheme: None"), std::string::npos);
}

TEST(GeneralCompressionTest, ChunkOutputIsBounded) {
  // A chunk buffer that would decompress past 65,535 bytes is refused.
  std::vector<uint8_t> packed;
  // 70000 equal bytes compress to very little, so the compressed size raises no suspicion; it is
  // the size after decompression that breaks the limit. The caller asks for 4096 values, which is
  // an ordinary count.
  ASSERT_TRUE(ZstdBufferCompressor(0).compress(std::vector<uint8_t>(70000, 1), packed).has_value());
  GeneralMiniBlockDecompressor d(std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat([] {
                                   pb21::Flat f;
                                   f.set_bits_per_value(8);
                                   return f;
                                 }())),
                                 {CompressionScheme::Zstd, std::nullopt});
  auto r = d.decompress({VimraBuffer::owned(packed)}, 4096, kChunks);
  ASSERT_FALSE(r.has_value());
}

TEST(GeneralCompressionTest, PerValueRoundTrips) {
  struct Case {
    std::vector<std::string> values;
    bool large;
  };
  // The list mixes very short strings with a long one, and is followed by a block without values
  // and one with 64-bit offsets. Each string is compressed by itself, so a reader can fetch a
  // single value.
  const Case cases[] = {{{"", "a", std::string(5000, 'z'), ""}, false}, {{}, false}, {sample_paths(50), true}};
  for (const auto& c : cases) {
    for (int zstd = 0; zstd < 2; ++zstd) {
      std::unique_ptr<BufferCompressor> bc;
      if (zstd) bc = std::make_unique<ZstdBufferCompressor>(0);
      else bc = std::make_unique<Lz4BufferCompressor>();
      auto r = CompressedBufferEncoder(std::move(bc)).compress_per_value(strings(c.values, c.large));
      ASSERT_TRUE(r.has_value()) << text(r.error());
      const auto& vw = r->data.as<VariableWidthBlock>();
      // Empty values still take a non-empty unit.
      auto offsets = strings_of(r->data);
      for (const auto& o : offsets) EXPECT_FALSE(o.empty());
      EXPECT_EQ(vw.bits_per_offset, c.large ? 64 : 32);
      auto d = kDecompression.create_variable_per_value_decompressor(r->encoding, kChunks);
      ASSERT_TRUE(d.has_value());
      auto back = (*d)->decompress(std::move(r->data.as<VariableWidthBlock>()), kChunks);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(strings_of(*back), c.values);
    }
  }
  // Offsets that start past 0 read only their own bytes; the result starts at 0.
  std::vector<uint8_t> data(5, 0xEE);
  // Five filler bytes stand in front of the first unit, so the offsets begin at 5. Each round
  // appends a unit and records the end of the data, which is the start of the next unit.
  std::vector<uint32_t> offs = {5};
  for (const char* s : {"abc", "hello world"}) {
    std::vector<uint8_t> unit;
    ASSERT_TRUE(Lz4BufferCompressor().compress({reinterpret_cast<const uint8_t*>(s), std::strlen(s)}, unit).has_value());
    data.insert(data.end(), unit.begin(), unit.end());
    offs.push_back(static_cast<uint32_t>(data.size()));
  }
  std::vector<uint8_t> ob(offs.size() * 4);
  std::memcpy(ob.data(), offs.data(), ob.size());
  CompressedBufferEncoder lz(std::make_unique<Lz4BufferCompressor>());
  auto back = lz.decompress(VariableWidthBlock{VimraBuffer::owned(data), VimraBuffer::owned(ob), 32, 2, BlockInfo::create()}, kChunks);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(strings_of(*back), (std::vector<std::string>{"abc", "hello world"}));
  // The new offsets are taken over as a shared buffer, the values are an owned one.
  EXPECT_TRUE(back->as<VariableWidthBlock>().offsets.is_borrowed());
  EXPECT_FALSE(back->as<VariableWidthBlock>().data.is_borrowed());
  // A unit whose size prefix claims more than 32-bit offsets can address is refused before
  // anything is allocated for it.
  std::vector<uint8_t> claim = {0, 0, 0, 0, 1, 0, 0, 0, 0x28, 0xB5, 0x2F, 0xFD};
  std::vector<uint8_t> claim_offsets = {0, 0, 0, 0, 12, 0, 0, 0};
  CompressedBufferEncoder zs(std::make_unique<ZstdBufferCompressor>(0));
  auto huge = zs.decompress(VariableWidthBlock{VimraBuffer::owned(claim), VimraBuffer::owned(claim_offsets), 32, 1,
                                               BlockInfo::create()}, kChunks);
  ASSERT_FALSE(huge.has_value());
  // Offsets past the data are refused.
  ob[8] = 0xFF;
  auto bad = lz.decompress(VariableWidthBlock{VimraBuffer::owned(data), VimraBuffer::owned(ob), 32, 2, BlockInfo::create()}, kChunks);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::CorruptFile);
}

// A value larger than a reader lets one compressed value decompress to is refused when it is
// written, so nothing is committed that its reader refuses. The value's bytes are untouched
// pages of a mapping, which cost no memory.
TEST(GeneralCompressionTest, PerValueRefusesAValueLargerThanItsReaderTakes) {
  // One byte above the limit, so it is the smallest value that has to be refused.
  const uint64_t len = MAX_DECOMPRESSED_VALUE_BYTES + 1;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The deleter unmaps the region when the last holder lets go. The buffer below gets a copy of
  // this pointer, so the mapping lasts as long as anything still refers to it, also when an
  // assertion leaves the test early.
  auto unmap = std::shared_ptr<const void>(p, [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  // An empty value, then the large one.
  const std::vector<uint64_t> offsets = {0, 0, len};
  std::vector<uint8_t> ob(offsets.size() * 8);
  std::memcpy(ob.data(), offsets.data(), ob.size());
  const VimraBuffer data = VimraBuffer::borrowed(arrow::Buffer::from_foreign(p, static_cast<int64_t>(len), unmap));
  for (int zstd = 0; zstd < 2; ++zstd) {
    std::unique_ptr<BufferCompressor> bc;
    if (zstd) bc = std::make_unique<ZstdBufferCompressor>(0);
    else bc = std::make_unique<Lz4BufferCompressor>();
    auto r = CompressedBufferEncoder(std::move(bc))
                 .compress_per_value(DataBlock(VariableWidthBlock{data, VimraBuffer::owned(ob), 64, 2, BlockInfo::create()}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << text(r.error());
    // The message must contain the length of the value, so that a writer can see which one was too
    // large.
    EXPECT_NE(text(r.error()).find(std::to_string(len)), std::string::npos) << text(r.error());
  }
}

// ---- every mini-block encoding, bare and wrapped ----

TEST(MiniBlockRoundTripTest, EveryEncodingOverSmallBlocks) {
  // An encoder is moved into its wrapper and a block into the encoder, so neither can be used
  // twice. The table therefore holds functions that make new ones for each combination of size and
  // wrapping.
  struct Maker {
    std::string name;
    std::function<std::unique_ptr<MiniBlockCompressor>()> make;
    std::function<DataBlock(size_t)> block;
  };
  const std::vector<Maker> makers = {
      {"value", [] { return std::make_unique<ValueEncoder>(); }, [](size_t n) { return fixed(iota32(n)); }},
      {"rle", [] { return std::make_unique<RleMiniBlockEncoder>(); }, [](size_t n) { return fixed(iota32(n, 4)); }},
      {"bss", [] { return std::make_unique<ByteStreamSplitEncoder>(64); },
       [](size_t n) { return fixed(std::vector<double>(n, 0.1)); }},
      {"bitpack", [] { return std::make_unique<InlineBitpacking>(16); },
       [](size_t n) {
         std::vector<uint16_t> v(n);
         // Values from 1 to 1000 need 10 of the 16 bits, and as none is 0, no chunk has a width of
         // zero.
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(1 + i % 1000);
         return fixed(v);
       }},
      {"binary", [] { return std::make_unique<BinaryMiniBlockEncoder>(); },
       [](size_t n) { return strings(sample_paths(n)); }},
      {"fsst", [] { return std::make_unique<FsstMiniBlockEncoder>(); },
       [](size_t n) { return strings(sample_paths(n), true); }},
  };
  for (const auto& m : makers) {
    // A lone value, a block of 1024, one of 4096, and one that leaves a remainder at the usual
    // chunk sizes: 5001 is four times 1024 plus 905.
    for (size_t n : {size_t{1}, size_t{1024}, size_t{4096}, size_t{5001}}) {
      for (int wrap = 0; wrap < 3; ++wrap) {
        auto compressor = m.make();
        // The wrapper takes the encoder over and stands in its place, so the code below treats
        // bare and wrapped encoders alike. Whether it really compresses depends on the data: with
        // n at 1 the inner record may simply come back.
        if (wrap == 1) compressor = std::make_unique<GeneralMiniBlockCompressor>(std::move(compressor), CompressionConfig{CompressionScheme::Zstd, 1});
        if (wrap == 2) compressor = std::make_unique<GeneralMiniBlockCompressor>(std::move(compressor), CompressionConfig{CompressionScheme::Lz4, std::nullopt});
        auto source = m.block(n);
        const bool is_strings = source.is<VariableWidthBlock>();
        std::vector<std::string> want_strings;
        std::vector<uint8_t> want_bytes;
        // The expected content is copied before the source is moved into the encoder.
        if (is_strings) want_strings = strings_of(source);
        else want_bytes = bytes_of(source.as<FixedWidthDataBlock>().data);
        auto r = compressor->compress_mini_block(std::move(source));
        ASSERT_TRUE(r.has_value()) << m.name << " " << n << ": " << r.error();
        auto d = mini_decompressor(r->encoding);
        ASSERT_NE(d, nullptr);
        auto blocks = decode_chunks(r->data, *d);
        if (is_strings) EXPECT_EQ(joined_strings(blocks), want_strings) << m.name << " " << n << " " << wrap;
        else EXPECT_EQ(joined_fixed(blocks), want_bytes) << m.name << " " << n << " " << wrap;
      }
    }
  }
}

// ---- strategies ----


TEST(DecompressionStrategyTest, RecordsToDecompressors) {
  // One row gives a record and what each of the four factories should make of it. An entry
  // starting with an exclamation mark expects an error containing the rest, and a bare one asks
  // for a refusal whatever its text.
  struct Case {
    std::string record;
    std::string mini;       // debug prefix, or "!" + error text
    std::string fixed;
    std::string variable;
    std::string block;
  };
  const std::string nyi = "!not yet implemented";
  // Some rows show where the roles differ. The block role accepts a variable record with any
  // offsets, because its buffer carries the offset width in its first byte. The per-value role
  // ignores a stored compression level, as decompressing does not need it: level 9 is printed as
  // 0. Schemes with a number of 7 or none at all are refused under the same name.
  const Case cases[] = {
      {"flat { bits_per_value: 32 }", "ValueDecompressor { bits_per_item: 32, bits_per_value: 32", "ValueDecompressor",
       "!not yet implemented: variable-per-value decompressor for CompressiveEncoding", "ValueDecompressor"},
      {"variable { offsets { flat { bits_per_value: 64 } } }", "BinaryMiniBlockDecompressor { bits_per_offset: 64 }",
       "!not yet implemented: fixed-per-value decompressor for CompressiveEncoding", "VariableDecoder",
       "BinaryBlockDecompressor"},
      {"variable { offsets { flat { bits_per_value: 254 } } }", "!Variable compression offsets of 254 bits", "!", "VariableDecoder",
       "BinaryBlockDecompressor"},
      {"variable { offsets { flat { bits_per_value: 255 } } }", "!", "!", "!Variable compression offsets of 255 bits",
       "BinaryBlockDecompressor"},
      {"variable { offsets { rle { } } }", "!Variable compression only supports flat offsets", "!",
       "!Variable compression only supports flat offsets", "BinaryBlockDecompressor"},
      {"constant { value: \"x\" }", nyi, "!", "!", "ConstantDecompressor"},
      {"general { compression { scheme: CompressionAlgorithmZstd level: 9 } values { fsst { symbol_table: \"t\" values { "
       "variable { offsets { flat { bits_per_value: 32 } } } } } } }",
       "GeneralMiniBlockDecompressor { inner: FsstMiniBlockDecompressor { symbol_table: VimraBuffer::Owned(bytes=0x74 "
       "#bytes=1), inner_decompressor: BinaryMiniBlockDecompressor { bits_per_offset: 32 } }, compression: "
       "CompressionConfig { scheme: Zstd, level: Some(9) } }",
       "!", "CompressedBufferEncoder { compressor: ZstdBufferCompressor { compression_level: 0 } }", nyi},
      {"general { compression { } values { flat { bits_per_value: 8 } } }",
       "!Unsupported compression scheme: CompressionAlgorithmUnspecified", "!",
       "!Unsupported compression scheme: CompressionAlgorithmUnspecified", nyi},
      {"general { compression { scheme: 7 } values { flat { bits_per_value: 8 } } }",
       "!Unsupported compression scheme: CompressionAlgorithmUnspecified", "!",
       "!Unsupported compression scheme: CompressionAlgorithmUnspecified", nyi},
      {"general { values { flat { bits_per_value: 8 } } }", "!GeneralMiniBlock missing compression config", "!",
       "!Expected option to have value", nyi},
      {"general { compression { scheme: CompressionAlgorithmLz4 level: 3 } values { flat { bits_per_value: 8 } } }",
       "GeneralMiniBlockDecompressor { inner: ValueDecompressor { bits_per_item: 8, bits_per_value: 8, items_per_value: "
       "1, layers: [] }, compression: CompressionConfig { scheme: Lz4, level: Some(3) } }",
       "!", "CompressedBufferEncoder { compressor: Lz4BufferCompressor }", nyi},
      {"general { compression { scheme: CompressionAlgorithmLz4 } }", "!GeneralMiniBlock missing inner encoding", "!",
       "CompressedBufferEncoder { compressor: Lz4BufferCompressor }", nyi},
      {"fsst { symbol_table: \"t\" values { flat { bits_per_value: 8 } } }", "FsstMiniBlockDecompressor", "!",
       "FsstPerValueDecompressor { symbol_table: VimraBuffer::Owned(bytes=0x74 #bytes=1), inner_decompressor: "
       "VariableDecoder }",
       nyi},
      {"rle { values { flat { bits_per_value: 16 } } run_lengths { flat { bits_per_value: 8 } } }",
       "RleMiniBlockDecompressor { bits_per_value: 16 }", "!", "!", nyi},
      {"rle { values { flat { bits_per_value: 16 } } run_lengths { flat { bits_per_value: 16 } } }",
       "!RLE compression only supports 8-bit run lengths", "!", "!", nyi},
      {"rle { values { variable { } } run_lengths { flat { bits_per_value: 8 } } }",
       "!RLE compression only supports flat values", "!", "!", nyi},
      {"byte_stream_split { values { flat { bits_per_value: 16 } } }",
       "!ByteStreamSplit only supports 32-bit (f32) or 64-bit (f64) values", "!", "!", nyi},
      {"inline_bitpacking { uncompressed_bits_per_value: 24 }",
       "!not implemented: Bitpacking word size must be 8, 16, 32, or 64", "!", "!", nyi},
      {"fixed_size_list { items_per_value: 3 values { flat { bits_per_value: 16 } } }",
       "ValueDecompressor { bits_per_item: 16, bits_per_value: 48, items_per_value: 3, layers: [ValueFslDesc { "
       "dimension: 3, has_validity: false }] }",
       "ValueDecompressor", "!", nyi},
      {"fixed_size_list { items_per_value: 3 values { variable { } } }", "!", "!", "!", nyi},
      {"fixed_size_list { items_per_value: 0 values { flat { bits_per_value: 8 } } }", "!", "!", "!", nyi},
      {"packed_struct { bits_per_value: 8 bits_per_value: 32 values { flat { bits_per_value: 40 } } }",
       "PackedStructFixedWidthMiniBlockDecompressor { bits_per_values: [8, 32]", "!", "!", nyi},
      {"packed_struct { bits_per_value: 8 values { rle { } } }",
       "!Currently only `ArrayEncoding::Flat` is supported in packed struct encoding in Vimra 2.1.", "!", "!", nyi},
      {"dictionary { }", nyi, "!", "!", nyi},
      {"", nyi, "!not yet implemented: fixed-per-value decompressor for CompressiveEncoding { compression: None }", "!", nyi},
  };
  // Takes the result of whichever factory was called, as they differ only in the type of
  // decompressor. Printed forms are compared by their beginning, which lets a row name just the
  // part it cares about.
  auto check = [](const std::string& want, auto result, const std::string& what) {
    if (want.starts_with("!")) {
      // The message dereferences the result, which is valid here because it is built only when the
      // assertion fails, that is, when there is a decompressor.
      ASSERT_FALSE(result.has_value()) << what << ": " << (*result)->debug_string();
      EXPECT_NE(text(result.error()).find(want.substr(1)), std::string::npos) << what << ": " << text(result.error());
    } else {
      ASSERT_TRUE(result.has_value()) << what << ": " << result.error();
      EXPECT_TRUE((*result)->debug_string().starts_with(want)) << what << ": " << (*result)->debug_string();
    }
  };
  for (const auto& c : cases) {
    auto e = parse_record(c.record);
    check(c.mini, kDecompression.create_miniblock_decompressor(e, kChunks), "mini " + c.record);
    check(c.fixed, kDecompression.create_fixed_per_value_decompressor(e, kChunks), "fixed " + c.record);
    check(c.variable, kDecompression.create_variable_per_value_decompressor(e, kChunks), "variable " + c.record);
    check(c.block, kDecompression.create_block_decompressor(e, kChunks), "block " + c.record);
  }
  // Given what keeps the record alive, its byte fields are shared with the decompressor.
  auto fsst = std::make_shared<const pb21::CompressiveEncoding>(
      parse_record("fsst { symbol_table: \"t\" values { flat { bits_per_value: 8 } } }"));
  // The same kind of record printed an owned buffer in the table above, where no keeper was
  // passed. With the shared pointer as third argument the table's bytes stay in the record, and
  // the decompressor keeps the record alive instead of copying them.
  check("FsstMiniBlockDecompressor { symbol_table: VimraBuffer::Borrowed(bytes=0x74 #bytes=1)",
        kDecompression.create_miniblock_decompressor(*fsst, kChunks, fsst), "shared mini");
  check("FsstPerValueDecompressor { symbol_table: VimraBuffer::Borrowed(bytes=0x74 #bytes=1)",
        kDecompression.create_variable_per_value_decompressor(*fsst, kChunks, fsst), "shared variable");
  auto constant = std::make_shared<const pb21::CompressiveEncoding>(parse_record("constant { value: \"x\" }"));
  check("ConstantDecompressor { scalar: VimraBuffer::Borrowed",
        kDecompression.create_block_decompressor(*constant, kChunks, constant), "shared block");
}

TEST(CompressionStrategyTest, SettingsParseAndPatternsMatch) {
  struct Md {
    arrow::Metadata md;
    std::string debug;
  };
  // A setting that cannot be parsed counts as not given, without an error: a space after the
  // number or a second sign is enough. The compression name is the exception, as it is kept as
  // written, and ZSTD in capitals is turned down later, when the strategy looks it up.
  const Md mds[] = {
      {{{"vimra-encoding:compression-level", "+50"}}, "compression_level: Some(50)"},
      {{{"vimra-encoding:compression-level", "-5"}}, "compression_level: Some(-5)"},
      {{{"vimra-encoding:compression-level", "5 "}}, "compression_level: None"},
      {{{"vimra-encoding:compression-level", "+-5"}}, "compression_level: None"},
      {{{"vimra-encoding:rle-threshold", "0.25"}}, "rle_threshold: Some(0.25)"},
      {{{"vimra-encoding:rle-threshold", "lots"}}, "rle_threshold: None"},
      {{{"vimra-encoding:bss", "AUTO"}}, "bss: Some(Auto)"},
      {{{"vimra-encoding:bss", "yes"}}, "bss: None"},
      {{{"vimra-encoding:compression", "ZSTD"}}, "compression: Some(\"ZSTD\")"},
  };
  for (const auto& m : mds) {
    auto p = field_params_from_metadata(make_field("x", arrow::int32(), m.md));
    EXPECT_NE(p.debug_string().find(m.debug), std::string::npos) << p.debug_string();
  }
  struct Pat {
    std::string pattern, name;
    bool matches;
  };
  // A star stands for any run of characters, also for none, so "a*z" matches "az". The text before
  // and after it must not share characters, which is why a lone "a" does not match.
  const Pat pats[] = {{"emb*", "embedding", true}, {"*_id", "row_id", true}, {"a*z", "az", true},
                      {"a*z", "a", false},         {"*", "", true},          {"abc", "abd", false}};
  for (const auto& p : pats) EXPECT_EQ(column_pattern_matches(p.pattern, p.name), p.matches) << p.pattern << " " << p.name;

  CompressionParams params;
  // Several patterns can match one column and the longest wins, so "embed" takes its setting from
  // "emb*" and not from "em*" or the star. "embedding" also matches "*ing", which is equally long
  // and sorts first because the star comes before letters.
  params.columns["*"].compression = "lz4";
  params.columns["em*"].compression = "zstd";
  params.columns["emb*"].compression = "fsst";
  params.columns["*ing"].compression = "none";  // as long as "emb*": the lexicographically first wins
  params.columns["exact"].compression_level = 4;
  params.types[arrow::int32()->to_string()].rle_threshold = 0.9;
  EXPECT_EQ(params.get_field_params("embedding", *arrow::utf8()).compression, "none");
  EXPECT_EQ(params.get_field_params("embed", *arrow::utf8()).compression, "fsst");
  EXPECT_EQ(params.get_field_params("other", *arrow::utf8()).compression, "lz4");
  auto exact = params.get_field_params("exact", *arrow::int32());
  // An exact name beats the patterns, and its settings are not mixed with theirs: "exact" also
  // matches the star, yet lz4 is not inherited. Settings for the data type do come through, as the
  // threshold of 0.9 shows.
  EXPECT_EQ(exact.compression, std::nullopt);
  EXPECT_EQ(exact.compression_level, 4);
  EXPECT_EQ(exact.rle_threshold, 0.9);
}

DataBlock with_entropy(std::vector<float> v, uint64_t entropy) {
  auto b = fixed(v);
  auto& s = b.as<FixedWidthDataBlock>().block_info.state();
  // One entry for each of the four byte positions of a float. Setting the statistic by hand puts a
  // case exactly at the threshold, which would be hard to reach with real data.
  s.map[Stat::BytePositionEntropy] = arrow::UInt64Array::from_vector({entropy, entropy, entropy, entropy});
  return b;
}

TEST(CompressionStrategyTest, MiniBlockChoices) {
  const DefaultCompressionStrategy strategy;
  // Two runs in 3000 values are far below the share at which run-length encoding pays, so the
  // choice falls on it unless a setting forbids it.
  std::vector<uint32_t> two_runs(3000, 1);
  for (size_t i = 1500; i < 3000; ++i) two_runs[i] = 2;
  // 16-bit values never get byte-stream-split, whatever their entropy.
  std::vector<uint16_t> short_runs(3000, 1);
  for (size_t i = 1500; i < 3000; ++i) short_runs[i] = 2;
  std::vector<uint16_t> zero_chunk(2048, 0);
  // The first 1024 values are all zero and would be packed at a width of 0. The case built from
  // this expects flat values instead of bit-packing, although the rest of the block would pack.
  for (size_t i = 1024; i < 2048; ++i) zero_chunk[i] = static_cast<uint16_t>(i);
  std::vector<uint32_t> exact_rle(100);
  // Pairs of equal values, so the number of runs is exactly at the threshold; the expected
  // ValueEncoder shows that the share has to lie below it.
  for (size_t i = 0; i < 100; ++i) exact_rle[i] = static_cast<uint32_t>(i / 2);  // 50 runs = 100 x 0.5
  // 2048 strings of 12 bytes and their 2049 offsets of 4 come to 32772 bytes, just over 32 KiB.
  // The case with 2047 strings comes to 32756, just under, and gets the plain encoder.
  std::vector<std::string> many(2048, std::string("twelve chars"));
  struct Case {
    std::string name;
    arrow::Metadata md;
    std::function<DataBlock()> block;
    std::string expected;  // debug prefix or "!" + error
  };
  // The table follows the order of decisions. An entropy of 3999 selects byte-stream-split and
  // 4000 does not. Setting it to on overrides the entropy, but without a general compressor behind
  // it nothing is split, since splitting saves no space by itself. Asking for fsst on integers is
  // no error and leaves the usual choice in place.
  const std::vector<Case> cases = {
      {"none", {{"vimra-encoding:compression", "none"}}, [&] { return fixed(two_runs); }, "ValueEncoder"},
      {"rle", {}, [&] { return fixed(two_runs); }, "RleMiniBlockEncoder"},
      {"fsst on ints", {{"vimra-encoding:compression", "fsst"}}, [&] { return fixed(short_runs); }, "RleMiniBlockEncoder"},
      {"zstd", {{"vimra-encoding:compression", "zstd"}}, [&] { return fixed(short_runs); },
       "GeneralMiniBlockCompressor { inner: RleMiniBlockEncoder, compression: CompressionConfig { scheme: Zstd, level: None } }"},
      {"exact threshold", {}, [&] { return fixed(exact_rle); }, "ValueEncoder"},
      {"bitpack", {}, [] { return fixed(iota32(5000, 1000)); }, "InlineBitpacking { uncompressed_bit_width: 32 }"},
      {"zero width chunk", {}, [&] { return fixed(zero_chunk); }, "ValueEncoder"},
      {"single small chunk", {}, [] { return fixed(std::vector<uint8_t>{200, 3, 100, 7, 1, 2, 3}); }, "ValueEncoder"},
      {"odd width", {}, [] { return raw_fixed(std::vector<uint8_t>(30, 1), 24, 10); }, "ValueEncoder"},
      {"bss low entropy", {{"vimra-encoding:compression", "zstd"}}, [] { return with_entropy(std::vector<float>(100, 1), 3999); },
       "GeneralMiniBlockCompressor { inner: ByteStreamSplitEncoder { bits_per_value: 32 }"},
      {"bss high entropy", {{"vimra-encoding:compression", "zstd"}}, [] { return with_entropy(std::vector<float>(100, 1), 4000); },
       "GeneralMiniBlockCompressor { inner: RleMiniBlockEncoder"},
      {"bss on without compression", {{"vimra-encoding:bss", "on"}}, [] { return with_entropy(std::vector<float>(100, 1), 0); },
       "RleMiniBlockEncoder"},
      {"bss on", {{"vimra-encoding:bss", "on"}, {"vimra-encoding:compression", "lz4"}}, [] { return with_entropy(std::vector<float>(100, 1), 8000); },
       "GeneralMiniBlockCompressor { inner: ByteStreamSplitEncoder"},
      {"bss off", {{"vimra-encoding:bss", "off"}, {"vimra-encoding:compression", "lz4"}}, [] { return with_entropy(std::vector<float>(100, 1), 0); },
       "GeneralMiniBlockCompressor { inner: RleMiniBlockEncoder"},
      {"ZSTD", {{"vimra-encoding:compression", "ZSTD"}}, [&] { return fixed(two_runs); }, "!Unknown compression scheme: ZSTD"},
      {"small strings", {}, [] { return strings(std::vector<std::string>(2047, "twelve chars")); }, "BinaryMiniBlockEncoder"},
      {"32 KiB of strings", {}, [&] { return strings(many); }, "FsstMiniBlockEncoder"},
      // Values shorter than 5 bytes are never worth a symbol table, however many there are.
      {"many 4-byte strings", {}, [] { return strings(std::vector<std::string>(8000, "four")); }, "BinaryMiniBlockEncoder"},
      {"many 5-byte strings", {}, [] { return strings(std::vector<std::string>(8000, "fives")); }, "FsstMiniBlockEncoder"},
      {"strings none", {{"vimra-encoding:compression", "none"}}, [&] { return strings(many); }, "BinaryMiniBlockEncoder"},
      {"strings fsst", {{"vimra-encoding:compression", "fsst"}}, [] { return strings({"a"}); }, "FsstMiniBlockEncoder"},
      {"strings lz4", {{"vimra-encoding:compression", "lz4"}}, [] { return strings({"a"}); },
       "GeneralMiniBlockCompressor { inner: BinaryMiniBlockEncoder"},
      {"list", {}, [] { return u32_list(3, 2, false); }, "ValueEncoder"},
      {"all null", {}, [] { return DataBlock(AllNullDataBlock{3}); }, "!Mini-block compression not yet supported for block type AllNull"},
  };
  for (const auto& c : cases) {
    // The field is declared int32 even where the block holds strings or a list, so the outcome
    // depends on the block and the metadata and not on the declared type.
    auto field = make_field("col", arrow::int32(), c.md);
    auto block = c.block();
    auto r = strategy.create_miniblock_compressor(field, block);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(text(r.error()).find(c.expected.substr(1)), std::string::npos) << c.name << ": " << text(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_TRUE((*r)->debug_string().starts_with(c.expected)) << c.name << ": " << (*r)->debug_string();
    }
  }
}

TEST(CompressionStrategyTest, PerValueBlockAndStructChoices) {
  const DefaultCompressionStrategy strategy;
  auto field = make_field("col", arrow::utf8());
  struct Case {
    std::string name;
    arrow::Metadata md;
    std::function<DataBlock()> block;
    std::string expected;
  };
  std::vector<std::string> huge = {std::string(40000, 'h')};
  // In this role the size of single values matters too: long strings are compressed one by one
  // with zstd. An explicit request for fsst applies even to two tiny strings, while unasked they
  // are stored plainly.
  const std::vector<Case> cases = {
      {"flat", {}, [] { return fixed(iota32(10)); }, "ValueEncoder"},
      {"list", {}, [] { return u32_list(3, 2, true); }, "ValueEncoder"},
      {"large values", {}, [&] { return strings(huge); }, "CompressedBufferEncoder { compressor: ZstdBufferCompressor { compression_level: 0 } }"},
      // A value of exactly 32 KiB is not large: it goes to FSST like any long string.
      {"a 32 KiB value", {}, [] { return strings({std::string(32768, 'h')}); },
       "FsstPerValueEncoder { inner: VariableEncoder }"},
      {"a value past 32 KiB", {}, [] { return strings({std::string(32769, 'h')}); },
       "CompressedBufferEncoder { compressor: ZstdBufferCompressor { compression_level: 0 } }"},
      {"many 4-byte strings", {}, [] { return strings(std::vector<std::string>(8000, "four")); }, "VariableEncoder"},
      {"many 5-byte strings", {}, [] { return strings(std::vector<std::string>(8000, "fives")); },
       "FsstPerValueEncoder { inner: VariableEncoder }"},
      {"plain", {}, [] { return strings({"a", "b"}); }, "VariableEncoder"},
      {"fsst asked", {{"vimra-encoding:compression", "fsst"}}, [] { return strings({"a", "b"}); },
       "FsstPerValueEncoder { inner: VariableEncoder }"},
      {"struct", {}, [] {
         StructDataBlock s;
         s.children.push_back(fixed(iota32(3)));
         return DataBlock(std::move(s));
       }, "!field col: full-zip pages have no per-value compression for a Struct block"},
  };
  for (const auto& c : cases) {
    auto f = make_field("col", arrow::utf8(), c.md);
    auto block = c.block();
    auto r = strategy.create_per_value(f, block);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r.has_value());
      // A struct is refused as NotSupported rather than InvalidInput, and the message names the
      // column, so the user can tell which field needs another layout.
      EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
      EXPECT_NE(text(r.error()).find(c.expected.substr(1)), std::string::npos) << text(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ((*r)->debug_string(), c.expected) << c.name;
    }
  }
  // This factory returns the record together with the compressor, before anything is compressed.
  // For strings the record has to show the width of the offsets, 64 bits in the second call.
  auto levels = strategy.create_block_compressor(field, fixed(std::vector<uint16_t>{1, 2}));
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(rec(levels->encoding), "flat { bits_per_value: 16 }");
  auto dict = strategy.create_block_compressor(field, strings({"a"}, true));
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(rec(dict->encoding), "variable { offsets { flat { bits_per_value: 64 } } }");
  EXPECT_EQ(dict->compressor->debug_string(), "VariableEncoder");

  // Packed structs: whole-byte fixed-width fields only, refused when the encoder is made.
  auto make_struct = [](DataBlock child) {
    // The first child is a valid column of four 32-bit values, so the result depends on the second
    // child alone. Both children need the same number of rows.
    StructDataBlock s;
    s.children.push_back(fixed(iota32(4)));
    s.children.push_back(std::move(child));
    DataBlock b(std::move(s));
    EXPECT_TRUE(b.compute_stat().has_value());
    return b;
  };
  auto ok = strategy.create_miniblock_compressor(field, make_struct(fixed(std::vector<uint16_t>(4, 1))));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->debug_string(), "PackedStructFixedWidthMiniBlockEncoder");
  for (int kind = 0; kind < 2; ++kind) {
    auto r = strategy.create_miniblock_compressor(
        field, make_struct(kind == 0 ? raw_fixed({0x0F}, 1, 4) : strings({"a", "b", "c", "d"})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  }
}

// ---- damaged chunks ----

TEST(CorruptChunksTest, DecompressorsRefuseBadBytes) {
  auto buf = [](std::vector<uint8_t> b) { return VimraBuffer::owned(std::move(b)); };
  struct Case {
    std::string name;
    std::string record;
    std::vector<VimraBuffer> buffers;
    uint64_t num_values;
    bool block = false;  // a block decompressor (dictionaries, levels) rather than a chunk's
  };
  // A well-formed chunk to start from: a 4-byte header with the width 5, then 128 * 5 bytes of
  // packed values. The cases change one thing at a time, so a refusal has a single cause.
  std::vector<uint8_t> bp32(4 + 128 * 5, 0);
  bp32[0] = 5;
  std::vector<uint8_t> bp_wide = bp32;
  // A width of 33 would need more bits than the 32-bit values have.
  bp_wide[0] = 33;
  std::vector<Case> cases;
  cases.push_back({"flat short", "flat { bits_per_value: 32 }", {buf({1, 2, 3})}, 1});
  cases.push_back({"list missing validity", "fixed_size_list { items_per_value: 2 has_validity: true values { flat { bits_per_value: 8 } } }",
                   {buf({1, 2})}, 1});
  cases.push_back({"binary shorter than offsets", "variable { offsets { flat { bits_per_value: 32 } } }", {buf({1, 2, 3})}, 1});
  // The chunk is 8 bytes long and the second offset points to 200. In the case after it the
  // offsets are in range but fall from 12 to 11, which would give a string of negative length.
  cases.push_back({"binary offsets past chunk", "variable { offsets { flat { bits_per_value: 32 } } }",
                   {buf({8, 0, 0, 0, 200, 0, 0, 0})}, 1});
  cases.push_back({"binary offsets decrease", "variable { offsets { flat { bits_per_value: 32 } } }",
                   {buf({12, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0})}, 2});
  // 16 bytes hold two 64-bit offsets, while five values need six, 48 bytes.
  cases.push_back({"binary too many values", "variable { offsets { flat { bits_per_value: 64 } } }",
                   {buf(std::vector<uint8_t>(16, 0))}, 5});
  // The chunk itself is intact, but a chunk holds at most 1024 values and 1025 are asked for.
  cases.push_back({"bitpack too many values", "inline_bitpacking { uncompressed_bits_per_value: 32 }", {buf(bp32)}, 1025});
  cases.push_back({"bitpack wide", "inline_bitpacking { uncompressed_bits_per_value: 32 }", {buf(bp_wide)}, 10});
  // The last byte is cut off, so the packed group is not complete even though the ten values asked
  // for lie well before the cut.
  cases.push_back({"bitpack short", "inline_bitpacking { uncompressed_bits_per_value: 32 }",
                   {buf(std::vector<uint8_t>(bp32.begin(), bp32.end() - 1))}, 10});
  cases.push_back({"rle one buffer", "rle { values { flat { bits_per_value: 32 } } run_lengths { flat { bits_per_value: 8 } } }",
                   {buf({1, 0, 0, 0})}, 3});
  // 5 bytes are not a whole number of 32-bit values, so they cannot be matched with run lengths.
  cases.push_back({"rle uneven", "rle { values { flat { bits_per_value: 32 } } run_lengths { flat { bits_per_value: 8 } } }",
                   {buf({1, 0, 0, 0, 1}), buf({3})}, 3});
  cases.push_back({"rle short runs", "rle { values { flat { bits_per_value: 16 } } run_lengths { flat { bits_per_value: 8 } } }",
                   {buf({1, 0}), buf({2})}, 3});
  // Two run values and a single length: the length of 2 would satisfy the count asked for, so the
  // mismatch between the buffers has to be checked by itself.
  cases.push_back({"rle runs vs lengths", "rle { values { flat { bits_per_value: 16 } } run_lengths { flat { bits_per_value: 8 } } }",
                   {buf({1, 0, 2, 0}), buf({2})}, 2});
  cases.push_back({"bss size", "byte_stream_split { values { flat { bits_per_value: 32 } } }", {buf({1, 2, 3, 4, 5})}, 1});
  cases.push_back({"packed rows short", "packed_struct { bits_per_value: 32 bits_per_value: 32 values { flat { bits_per_value: 64 } } }",
                   {buf({1, 2, 3})}, 1});
  // The two fields need 64 bits but the record gives rows of 32, so the second field would be read
  // from beyond its row.
  cases.push_back({"packed field past row", "packed_struct { bits_per_value: 32 bits_per_value: 32 values { flat { bits_per_value: 32 } } }",
                   {buf({1, 2, 3, 4})}, 1});
  cases.push_back({"general garbage", "general { compression { scheme: CompressionAlgorithmLz4 } values { flat { bits_per_value: 8 } } }",
                   {buf({0xFF, 0xFF, 0xFF, 0x7F, 1, 2})}, 4});
  cases.push_back({"general no buffers", "general { compression { scheme: CompressionAlgorithmZstd } values { flat { bits_per_value: 8 } } }",
                   {}, 4});
  // A count of 2^64 - 1 values (a dictionary's, from the page description) wants 2^64 offsets:
  // the count of offsets must not wrap to 0 and pass an empty header.
  cases.push_back({"binary block count wraps", "variable { offsets { flat { bits_per_value: 32 } } }",
                   {buf({32, 0, 0, 0, 0, 9, 0, 0, 0})}, UINT64_MAX, true});
  cases.push_back({"binary block count wraps, 64-bit offsets", "variable { offsets { flat { bits_per_value: 64 } } }",
                   {buf({64, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0})}, UINT64_MAX, true});
  size_t named = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Result has to start out with some value, and an error serves here because it would make the
    // kind of failure plain if neither branch assigned to it.
    Result<DataBlock> r = std::unexpected(VimraError::internal("not run"));
    if (c.block) {
      auto d = kDecompression.create_block_decompressor(parse_record(c.record), kChunks);
      ASSERT_TRUE(d.has_value());
      ASSERT_EQ(c.buffers.size(), 1u);
      r = (*d)->decompress(std::move(c.buffers[0]), c.num_values, kChunks);
    } else {
      auto d = mini_decompressor(parse_record(c.record));
      ASSERT_NE(d, nullptr);
      r = d->decompress(std::move(c.buffers), c.num_values, kChunks);
    }
    ASSERT_FALSE(r.has_value());
    // Damage the decompressors find is CorruptFile naming the file the chunk came from.
    if (r.error().kind() == VimraError::Kind::CorruptFile) {
      ++named;
      EXPECT_NE(r.error().to_string().find("Encountered corrupt file chunks.vimra: "), std::string::npos) << r.error();
    }
  }
  // Keeps the check above from passing emptily: at least half of the cases have to reach it.
  EXPECT_GE(named, cases.size() / 2);
}

TEST(CorruptChunksTest, TruncatedAndFlippedChunksNeverCrash) {
  std::vector<std::unique_ptr<MiniBlockCompressor>> encoders;
  encoders.push_back(std::make_unique<ValueEncoder>());
  encoders.push_back(std::make_unique<RleMiniBlockEncoder>());
  encoders.push_back(std::make_unique<InlineBitpacking>(32));
  encoders.push_back(std::make_unique<ByteStreamSplitEncoder>(32));
  encoders.push_back(std::make_unique<BinaryMiniBlockEncoder>());
  encoders.push_back(std::make_unique<FsstMiniBlockEncoder>());
  encoders.push_back(std::make_unique<GeneralMiniBlockCompressor>(std::make_unique<ValueEncoder>(), CompressionConfig{CompressionScheme::Zstd, std::nullopt}));
  encoders.push_back(std::make_unique<GeneralMiniBlockCompressor>(std::make_unique<BinaryMiniBlockEncoder>(), CompressionConfig{CompressionScheme::Lz4, std::nullopt}));
  std::mt19937 rng(42);
  for (auto& enc : encoders) {
    // The choice goes by the printed name. A wrapper prints its inner encoder, so a compressor
    // around the binary encoder is recognised as well and gets strings.
    DataBlock block = enc->debug_string().find("Binary") != std::string::npos || enc->debug_string().find("Fsst") != std::string::npos
                          ? strings(sample_paths(3000))
                          : fixed(iota32(3000, 37));
    auto r = enc->compress_mini_block(std::move(block));
    ASSERT_TRUE(r.has_value()) << enc->debug_string();
    auto d = mini_decompressor(r->encoding);
    const auto& chunk = r->data.chunks[0];
    // The first chunk may also be the last, and then its log says nothing about its count, which
    // is the total.
    const uint64_t count = r->data.chunks.size() == 1 ? r->data.num_values : uint64_t{1} << chunk.values_log2;
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t b = 0; b < r->data.buffers.size(); ++b) {
      auto bytes = r->data.buffers[b].bytes().subspan(0, chunk.buffer_sizes[b]);
      pieces.emplace_back(bytes.begin(), bytes.end());
    }
    for (int round = 0; round < 300; ++round) {
      auto damaged = pieces;
      auto& victim = damaged[rng() % damaged.size()];
      if (round % 2 == 0 && !victim.empty()) {
        victim.resize(rng() % victim.size());
      } else {
        // Flips up to four bits chosen at random; the same bit can be hit twice and so be
        // restored, which makes an unharmed chunk possible.
        for (int k = 0; k < 4 && !victim.empty(); ++k) victim[rng() % victim.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      std::vector<VimraBuffer> bufs;
      for (auto& p : damaged) bufs.push_back(VimraBuffer::owned(p));
      // In each seventh round the caller also asks for one value more than the chunk holds, so
      // wrong counts and wrong bytes are tested together.
      auto out = d->decompress(std::move(bufs), count + (round % 7 == 0 ? 1 : 0), kChunks);
      // A flipped bit in a value cannot be told from real data, so success is fine as long as no
      // more values come back than were asked for.
      if (out.has_value()) {
        EXPECT_LE(out->num_values(), count + 1);
      }
    }
  }
}


// Flips or truncates one of `parts` in place.
void damage(std::vector<std::vector<uint8_t>>& parts, std::mt19937& rng, int round) {
  auto& victim = parts[rng() % parts.size()];
  // An empty part has no byte to change, and taking a remainder by its size of 0 would be
  // undefined.
  if (victim.empty()) return;
  if (round % 2 == 0) {
    victim.resize(rng() % victim.size());
  } else {
    for (int k = 0; k < 4; ++k) victim[rng() % victim.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
  }
}

TEST(CorruptChunksTest, PerValueAndBlockDecompressorsSurviveDamage) {
  std::mt19937 rng(99);
  auto values = sample_paths(400);
  // Block role: the binary block format and flat buffers.
  auto block = VariableEncoder().compress_block(strings(values));
  ASSERT_TRUE(block.has_value());
  const auto block_bytes = bytes_of(*block);
  // Per-value role: zipped list rows, FSST and per-value zstd values.
  auto zipped = ValueEncoder().compress_per_value(u32_list(50, 3, true));
  ASSERT_TRUE(zipped.has_value());
  auto fixed_d = kDecompression.create_fixed_per_value_decompressor(zipped->encoding, kChunks);
  ASSERT_TRUE(fixed_d.has_value());
  const auto zipped_bytes = bytes_of(zipped->data.as<FixedWidthDataBlock>().data);
  std::vector<std::unique_ptr<PerValueCompressor>> pvs;
  pvs.push_back(std::make_unique<FsstPerValueEncoder>(std::make_unique<VariableEncoder>()));
  pvs.push_back(std::make_unique<CompressedBufferEncoder>(std::make_unique<ZstdBufferCompressor>(0)));
  pvs.push_back(std::make_unique<CompressedBufferEncoder>(std::make_unique<Lz4BufferCompressor>()));
  struct Variable {
    std::unique_ptr<VariablePerValueDecompressor> d;
    // Kept as plain bytes so that each round can damage a new copy and leave these as they are for
    // the next one.
    std::vector<std::vector<uint8_t>> parts;  // data, offsets, and the FSST table when there is one
    uint64_t n;
  };
  std::vector<Variable> vars;
  for (auto& pv : pvs) {
    std::vector<std::string> many;
    // The 400 paths are repeated 20 times, which makes the block large enough for the encoders to
    // have something to work on and spreads the damage over many values.
    for (int k = 0; k < 20; ++k) many.insert(many.end(), values.begin(), values.end());
    auto r = pv->compress_per_value(strings(many));
    ASSERT_TRUE(r.has_value());
    auto d = kDecompression.create_variable_per_value_decompressor(r->encoding, kChunks);
    ASSERT_TRUE(d.has_value());
    const auto& vw = r->data.as<VariableWidthBlock>();
    std::vector<std::vector<uint8_t>> parts = {bytes_of(vw.data), bytes_of(vw.offsets)};
    if (r->encoding.has_fsst()) {
      const auto& t = r->encoding.fsst().symbol_table();
      // The symbol table belongs to the record and not to the block, so it is added as a third
      // part; its presence is what marks the FSST entry further down.
      parts.emplace_back(t.begin(), t.end());
    }
    vars.push_back({std::move(*d), std::move(parts), vw.num_values});
  }
  for (int round = 0; round < 400; ++round) {
    std::vector<std::vector<uint8_t>> b = {block_bytes};
    damage(b, rng, round);
    auto rb = BinaryBlockDecompressor().decompress(VimraBuffer::owned(b[0]), values.size(), kChunks);
    if (rb.has_value()) {
      EXPECT_EQ(rb->num_values(), values.size());
    }
    std::vector<std::vector<uint8_t>> z = {zipped_bytes};
    damage(z, rng, round);
    // The row width and the row count stay as they were, 104 bits and 50, so a cut buffer no
    // longer holds the 650 bytes these call for.
    auto rz = (*fixed_d)->decompress(FixedWidthDataBlock{VimraBuffer::owned(z[0]), 104, 50, BlockInfo::create()}, 50, kChunks);
    if (rz.has_value()) {
      EXPECT_EQ(rz->num_values(), 50u);
    }
    for (auto& v : vars) {
      auto parts = v.parts;
      damage(parts, rng, round);
      std::unique_ptr<VariablePerValueDecompressor> fresh;
      const VariablePerValueDecompressor* d = v.d.get();
      if (parts.size() == 3) {
        // The stored decompressor was built with the intact table, so a damaged table needs a new
        // decompressor. It is held by a pointer outside this block, as it is used after the block
        // ends.
        fresh = std::make_unique<FsstPerValueDecompressor>(VimraBuffer::owned(parts[2]), std::make_unique<VariableDecoder>());
        d = fresh.get();
      }
      auto r = d->decompress(VariableWidthBlock{VimraBuffer::owned(parts[0]), VimraBuffer::owned(parts[1]), 32, v.n,
                                                BlockInfo::create()}, kChunks);
      if (r.has_value()) {
        // Decoding may return wrong strings, but it must return as many as were asked for; a
        // shorter block would put the rows behind it out of step.
        EXPECT_EQ(r->num_values(), v.n);
      }
    }
  }
}

}  // namespace
}  // namespace vimra::encoding
