/*
 * Encodes pages at the 2.0 format's bit-packing and packed-struct encoders and checks the bytes,
 * the printed description and the running buffer counter. For bit-packing, the packed bytes are
 * cut into chunks and unpacked with the fastlanes functions, so the encoder is tested against the
 * unpacker a reader would use. The counter is passed by reference and moves by one for each buffer
 * the encoding describes, so nested encodings number their buffers in the order they are written.
 * Broken input must come back as an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/fastlanes/fastlanes.h"

namespace vimra::encoding {
namespace {

template <typename T>
DataBlock fixed(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may return a null data pointer, which memcpy does not accept even for zero
  // bytes, so the copy is skipped.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return DataBlock(
      FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), sizeof(T) * 8, values.size(), BlockInfo::create()});
}

template <typename T>
Status unpack_chunk(uint64_t w, std::span<const T> packed, std::span<T, ELEMS_PER_CHUNK> out) {
  // The unpacker is chosen by word size at compile time. The branches that do not match are
  // discarded, so their calls, whose spans have another element type, are not compiled. A type of
  // some other size would reach the end without a return.
  if constexpr (sizeof(T) == 1) return fastlanes_unpack_u8(w, packed, out);
  if constexpr (sizeof(T) == 2) return fastlanes_unpack_u16(w, packed, out);
  if constexpr (sizeof(T) == 4) return fastlanes_unpack_u32(w, packed, out);
  if constexpr (sizeof(T) == 8) return fastlanes_unpack_u64(w, packed, out);
}

template <typename T>
void round_trip_all_widths(const arrow::DataTypeRef& type) {
  constexpr uint64_t bits = sizeof(T) * 8;
  std::mt19937_64 rng(bits);
  // With 1024 values to a chunk, 2500 values fill two chunks and leave 452 in the third, which the
  // encoder pads with 572 more.
  const size_t n = 2500;  // two full chunks and a partial one
  for (uint64_t w = 1; w <= bits; ++w) {
    std::vector<T> values(n);
    // Shifting a 64-bit number by 64 is undefined, so the full width gets its mask of all ones
    // separately.
    const uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
    for (auto& v : values) v = static_cast<T>(rng() & mask);
    BitpackedForNonNegArrayEncoder enc(w, type);
    uint32_t counter = 0;
    auto r = enc.encode(fixed(values), type, counter);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto& out = std::get<FixedWidthDataBlock>(r->data.v);
    // A chunk of 1024 values at w bits takes 1024 * w / 8 = 128 * w bytes, and the partial third
    // chunk takes as much as a full one. Width 5 gives 3 * 640 = 1920 bytes whatever the word
    // size.
    ASSERT_EQ(out.data.size(), 3 * 128 * w) << "width " << w;
    std::vector<T> back;
    const size_t words = packed_words<T>(w);
    // The bytes are copied into a vector of T so that the unpacker reads aligned words; the page
    // buffer itself promises only bytes.
    std::vector<T> packed(out.data.size() / sizeof(T));
    std::memcpy(packed.data(), out.data.data(), out.data.size());
    for (size_t c = 0; c < 3; ++c) {
      std::array<T, ELEMS_PER_CHUNK> chunk{};
      ASSERT_TRUE(unpack_chunk<T>(w, std::span<const T>(packed).subspan(c * words, words), chunk).has_value());
      back.insert(back.end(), chunk.begin(), chunk.end());
    }
    // The writer pads the last chunk with zeros, so the page's bytes are fixed by its values.
    for (size_t i = n; i < back.size(); ++i) ASSERT_EQ(back[i], T{0}) << "width " << w << " row " << i;
    back.resize(n);
    ASSERT_EQ(back, values) << "width " << w;
  }
}

TEST(BitpackEncoderTest, UnpackingGivesThePageBackAtEveryWidth) {
  round_trip_all_widths<uint8_t>(arrow::uint8());
  round_trip_all_widths<uint16_t>(arrow::int16());
  round_trip_all_widths<uint32_t>(arrow::uint32());
  round_trip_all_widths<uint64_t>(arrow::int64());
}

TEST(BitpackEncoderTest, LayoutsAndCounterMoves) {
  struct Case {
    DataBlock block;
    arrow::DataTypeRef type;
    uint64_t width;
    size_t bytes;
    std::string encoding;
  };
  std::vector<Case> cases;
  // 1500 values need two chunks, and 2 * 128 * 11 = 2816 bytes. The next case fills one chunk
  // exactly: 128 * 7 = 896, with no empty chunk behind it.
  cases.push_back({fixed(std::vector<uint16_t>(1500, 1)), arrow::int16(), 11, 2816,
                   "bitpacked_for_non_neg { compressed_bits_per_value: 11 uncompressed_bits_per_value: 16 buffer { "
                   "buffer_index: 5 } }"});
  cases.push_back({fixed(std::vector<uint32_t>(1024, 3)), arrow::uint32(), 7, 896,
                   "bitpacked_for_non_neg { compressed_bits_per_value: 7 uncompressed_bits_per_value: 32 buffer { "
                   "buffer_index: 5 } }"});
  // A page without values packs to no bytes, yet it still describes a buffer and moves the counter
  // from 5 to 6.
  cases.push_back({fixed(std::vector<uint32_t>{}), arrow::uint32(), 3, 0,
                   "bitpacked_for_non_neg { compressed_bits_per_value: 3 uncompressed_bits_per_value: 32 buffer { "
                   "buffer_index: 5 } }"});
  for (auto& c : cases) {
    BitpackedForNonNegArrayEncoder enc(c.width, c.type);
    uint32_t counter = 5;
    auto r = enc.encode(std::move(c.block), c.type, counter);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(counter, 6u);
    EXPECT_EQ(r->encoding.ShortDebugString(), c.encoding);
    auto& fw = r->data.as<FixedWidthDataBlock>();
    EXPECT_EQ(fw.data.size(), c.bytes);
    EXPECT_EQ(fw.bits_per_value, c.width);
  }

  // For a nullable block the validity bitmap takes index 5 and the packed values take 6, so the
  // counter ends at 7. A reader finds the buffers by these numbers, so the order in which they are
  // drawn is part of the format.
  BitpackedForNonNegArrayEncoder enc(8, arrow::uint64());
  uint32_t counter = 5;
  DataBlock nullable(NullableDataBlock{std::make_unique<DataBlock>(fixed(std::vector<uint64_t>{1, 2})),
                                       VimraBuffer::owned({0b01}), BlockInfo::create()});
  auto r = enc.encode(std::move(nullable), arrow::uint64(), counter);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(counter, 7u);
  EXPECT_EQ(r->encoding.ShortDebugString(),
            "nullable { some_nulls { validity { flat { bits_per_value: 1 buffer { buffer_index: 5 } } } values { "
            "bitpacked_for_non_neg { compressed_bits_per_value: 8 uncompressed_bits_per_value: 64 buffer { "
            "buffer_index: 6 } } } } }");
  EXPECT_EQ(r->data.as<NullableDataBlock>().nulls.bytes()[0], 0b01);

  // A page of nulls alone has no buffer to number, so the counter stays at 5. The utf8 type is
  // accepted here because no values are packed.
  counter = 5;
  auto all = enc.encode(DataBlock(AllNullDataBlock{4}), arrow::utf8(), counter);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->encoding.ShortDebugString(), "nullable { all_nulls { } }");
  EXPECT_EQ(counter, 5u);

  // The nullable wrapper itself is fine; the refusal comes from the variable-width values inside
  // it, which have no fixed width to pack.
  counter = 0;
  auto bad = enc.encode(DataBlock(NullableDataBlock{std::make_unique<DataBlock>(VariableWidthBlock{}),
                                                    VimraBuffer::owned({1}), BlockInfo::create()}),
                        arrow::uint64(), counter);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("Bitpacking only supports fixed width data blocks"), std::string::npos);
}

// What the strategy never hands over (a float page, a width past the word, a buffer that does
// not hold its values) is an error, never a read past the block.
TEST(BitpackEncoderTest, RefusesBrokenPagesWithoutPacking) {
  struct Case {
    DataBlock block;
    arrow::DataTypeRef type;
    uint64_t width;
    VimraError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({fixed(std::vector<uint32_t>{1, 2}), arrow::float32(), 4, VimraError::Kind::Internal,
                   "BitpackedForNonNegArrayEncoder only supports data types of UInt8, Int8, UInt16, Int16, UInt32, "
                   "Int32, UInt64, Int64"});
  // Widths outside 1 to 8 are refused for 8-bit words: 9 is past the word and 0 would store
  // nothing.
  cases.push_back({fixed(std::vector<uint8_t>{1, 2}), arrow::uint8(), 9, VimraError::Kind::InvalidInput,
                   "internal error: entered unreachable code: Unsupported width: 9"});
  cases.push_back({fixed(std::vector<uint8_t>{1, 2}), arrow::uint8(), 0, VimraError::Kind::InvalidInput,
                   "internal error: entered unreachable code: Unsupported width: 0"});
  // The block claims 1025 values of 32 bits, 4100 bytes, but holds 4. Packing it on trust would
  // read past the buffer, so the byte count is compared with the claim first.
  cases.push_back({DataBlock(FixedWidthDataBlock{VimraBuffer::owned({1, 0, 0, 0}), 32, 1025, BlockInfo::create()}),
                   arrow::uint32(), 4, VimraError::Kind::InvalidInput, "A block of 1025 values of 32 bits holds 4 bytes"});
  // Too many bytes are refused as well: one 16-bit value takes 2 bytes and the buffer holds 3.
  cases.push_back({DataBlock(FixedWidthDataBlock{VimraBuffer::owned({1, 0, 0}), 16, 1, BlockInfo::create()}),
                   arrow::int16(), 4, VimraError::Kind::InvalidInput, "A block of 1 values of 16 bits holds 3 bytes"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    BitpackedForNonNegArrayEncoder enc(c.width, c.type);
    uint32_t counter = 0;
    auto r = enc.encode(std::move(c.block), c.type, counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    // The wrong type's text is the encoder's own, with no stop's prefix.
    if (c.kind == VimraError::Kind::Internal) {
      EXPECT_EQ(r.error().to_string().find("unreachable"), std::string::npos) << r.error().to_string();
    }
  }
}

// The width is that of the largest value: 5 is 101 in binary, so 3 bits. A page of zeros still
// gets 1 bit, a negative number needs the full 8 bits of its type because its sign bit is set, and
// the null in the last case does not count, leaving 2 with 2 bits.
TEST(BitpackEncoderTest, CompressedBitWidth) {
  struct Case {
    arrow::ArrayRef array;
    uint64_t want;
  } cases[] = {
      {arrow::UInt32Array::from_vector({0, 5, 3}), 3},
      {arrow::Int16Array::from_vector({0, 0}), 1},
      {arrow::Int8Array::from_vector({1, -1}), 8},
      {arrow::UInt64Array::from_optional({2, std::nullopt}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(*compute_compressed_bit_width({c.array}), c.want);
}

// Gets the packed-struct encoder the way a writer would, by asking the 2.0 strategy for a field
// whose metadata says packed. The strategy also wants sample arrays, and one null row of the right
// type is enough.
std::unique_ptr<ArrayEncoder> packed_for(const arrow::DataTypeRef& type) {
  CoreArrayEncodingStrategy s(VimraFileVersion::V2_0);
  auto f = Field::try_from_arrow(*arrow::field("p", type, true, {{"packed", "true"}}));
  return std::move(*s.create_array_encoder({arrow::new_null_array(type, 1)}, *f));
}

TEST(PackedStructEncoderTest, RowsSideBySide) {
  auto fields = arrow::Fields{arrow::field("a", arrow::int32()), arrow::field("b", arrow::uint8())};
  auto st = *arrow::StructArray::try_new(fields, {arrow::Int32Array::from_vector({1, 2}),
                                                  arrow::UInt8Array::from_vector({7, 8})},
                                         std::nullopt);
  auto enc = packed_for(st->data_type());
  uint32_t counter = 3;
  auto r = enc->encode(*DataBlock::from_single_array(st), st->data_type(), counter);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The whole struct is stored in one buffer, so the counter moves by one however many fields
  // there are. In the description below, the index 3 stands on the outer buffer and the inner ones
  // are left bare.
  EXPECT_EQ(counter, 4u);
  auto bytes = r->data.as<FixedWidthDataBlock>().data.bytes();
  // A row is the 4 bytes of a followed by the single byte of b, 5 bytes with no padding: 1, 0, 0,
  // 0, 7 and then 2, 0, 0, 0, 8.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 7, 2, 0, 0, 0, 8}));
  EXPECT_EQ(r->encoding.ShortDebugString(),
            "packed_struct { inner { nullable { no_nulls { values { flat { bits_per_value: 32 buffer { } } } } } } "
            "inner { nullable { no_nulls { values { flat { bits_per_value: 8 buffer { } } } } } } buffer { "
            "buffer_index: 3 } }");

  // A fixed-size list counts as one field of fixed width: two 32-bit floats make 64 bits, and with
  // the 64-bit integer beside them a row is 128 bits.
  auto vec = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 2,
                                                 arrow::Float32Array::from_vector({1, 2, 3, 4}), std::nullopt);
  auto fields2 = arrow::Fields{arrow::field("v", vec->data_type()), arrow::field("n", arrow::int64())};
  auto st2 = *arrow::StructArray::try_new(fields2, {vec, arrow::Int64Array::from_vector({5, 6})}, std::nullopt);
  counter = 0;
  auto r2 = packed_for(st2->data_type())->encode(*DataBlock::from_single_array(st2), st2->data_type(), counter);
  ASSERT_TRUE(r2.has_value()) << r2.error();
  EXPECT_EQ(r2->data.as<FixedWidthDataBlock>().bits_per_value, 128u);
}

TEST(PackedStructEncoderTest, RefusesWhatItCannotStore) {
  auto bool_fields = arrow::Fields{arrow::field("b", arrow::boolean())};
  auto with_bool = *arrow::StructArray::try_new(bool_fields, {arrow::BooleanArray::from_vector({true, false})},
                                                std::nullopt);
  // Nulls can sit in a child or on the struct rows, and neither has a place in the zipped rows.
  // The two arrays below carry one kind each and must get different messages.
  auto null_fields = arrow::Fields{arrow::field("a", arrow::int32()), arrow::field("b", arrow::int32())};
  auto child_nulls = *arrow::StructArray::try_new(
      null_fields, {arrow::Int32Array::from_optional({1, std::nullopt}), arrow::Int32Array::from_vector({1, 2})},
      std::nullopt);
  static constexpr bool kValid[] = {true, false};
  auto row_nulls = *arrow::StructArray::try_new(
      null_fields, {arrow::Int32Array::from_vector({1, 2}), arrow::Int32Array::from_vector({1, 2})},
      arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(kValid)));
  struct Case {
    arrow::ArrayRef array;
    std::string text;
  } cases[] = {
      {with_bool, "zip_into_one only supports full-byte buffers currently and received a buffer with 1 bits"},
      {child_nulls, "Packed struct encoder currently only implemented for fixed-width data blocks"},
      {row_nulls, "Packed struct encoder cannot store null struct rows"},
  };
  for (const auto& c : cases) {
    uint32_t counter = 0;
    auto r = packed_for(c.array->data_type())->encode(*DataBlock::from_single_array(c.array), c.array->data_type(),
                                                     counter);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
    // The failed encode must not use up an index, or the numbers of later buffers would no longer
    // match what was written.
    EXPECT_EQ(counter, 0u);
  }
  uint32_t counter = 0;
  // A struct without fields has rows of zero width; it is refused with an error as well.
  PackedStructEncoder childless({});
  auto r = childless.encode(DataBlock(StructDataBlock{}), arrow::struct_({}), counter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
}

}  // namespace
}  // namespace vimra::encoding
