/*
 * Pins down how columnar data is held in blocks of raw buffers, measured, and converted to and
 * from Arrow arrays. The tests start with the buffer type (owned or borrowed bytes, typed views,
 * slicing, zipping), go on to block sizes and statistics, then join arrays with from_arrays and
 * turn blocks back with to_arrow_data. Small helpers build blocks by hand without checking them,
 * so a test can also pass in inconsistent lengths and offsets. Damaged or unsupported input is
 * expected to come back as an error value with a specific kind, while calling compute_stat twice
 * on a variable-width block is expected to end the process. Many checks compare data pointers,
 * because whether bytes are shared or copied is part of the tested behaviour.
 */
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/bytepacked.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <numeric>

#include "platform/arrow/array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"

namespace vimra::encoding {
namespace {

// Flattens a statistic into a plain vector so that tests can compare it with a literal. A
// statistic that is absent yields {99999}, which stays distinct from one that is present but has
// no entries, returned as {}. The cast assumes a UInt64 array, so a statistic of another type
// cannot be read this way.
std::vector<uint64_t> stat(const DataBlock& b, Stat s) {
  auto a = b.get_stat(s);
  if (!a) return {99999};
  const auto& u = arrow::as<arrow::UInt64Array>(**a);
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < u.length(); ++i) out.push_back(u.value(i));
  return out;
}

// The value count is derived from the byte length rather than passed in: two uint32_t at 32 bits
// give 2 * 4 * 8 / 32 = 2. Overriding bits reinterprets the same bytes at another width, and a
// width of 0 gives a count of 0 instead of dividing by zero.
template <typename T>
DataBlock fixed(const std::vector<T>& values, uint64_t bits = sizeof(T) * 8) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), bits,
                                       bits == 0 ? 0 : values.size() * sizeof(T) * 8 / bits, BlockInfo::create()});
}

// Takes one offset more than there are values, so {0, 2, 2} describes two values and {0} describes
// none. The list must not be empty, because size() - 1 would wrap to a huge count. Offsets are not
// compared with the data here, which lets tests build blocks whose offsets run too far or go
// backwards.
DataBlock variable32(std::string data, std::vector<uint32_t> offsets) {
  std::vector<uint8_t> off(offsets.size() * 4);
  std::memcpy(off.data(), offsets.data(), off.size());
  // data is a by-value parameter that dies on return, so the block needs bytes of its own and not
  // a pointer into the string.
  return DataBlock(VariableWidthBlock{VimraBuffer::copy_of({reinterpret_cast<const uint8_t*>(data.data()), data.size()}),
                                      VimraBuffer::owned(std::move(off)), 32, offsets.size() - 1,
                                      BlockInfo::create()});
}

TEST(VimraBufferTest, DebugTextShowsAtMostTenBytes) {
  struct Case {
    size_t len;
    std::string want;
  } cases[] = {
      {0, "VimraBuffer::Owned(bytes=0x #bytes=0)"},
      {3, "VimraBuffer::Owned(bytes=0x010203 #bytes=3)"},
      {10, "VimraBuffer::Owned(bytes=0x0102030405060708090A #bytes=10)"},
      {11, "VimraBuffer::Owned(bytes=0x0102030405060708090A... #bytes=11)"},
  };
  // The bytes count up from 1, so the tenth prints as 0A. Lengths 10 and 11 sit on either side of
  // the limit: the ellipsis appears as soon as one byte is left out, while #bytes still gives the
  // full length.
  for (const auto& c : cases) {
    std::vector<uint8_t> v(c.len);
    std::iota(v.begin(), v.end(), 1);
    EXPECT_EQ(VimraBuffer::owned(v).debug_string(), c.want);
  }
  auto b = VimraBuffer::owned({0xAB});
  // The returned clone is dropped on purpose: the call also changes b itself, and that is what the
  // Borrowed prefix below shows.
  b.borrow_and_clone();
  EXPECT_EQ(b.debug_string(), "VimraBuffer::Borrowed(bytes=0xAB #bytes=1)");
}

TEST(VimraBufferTest, BorrowAndCloneSharesTheOwnedBytes) {
  auto b = VimraBuffer::owned({1, 2, 3, 4});
  const uint8_t* before = b.data();
  // Cloning switches b from owned to borrowed in place without moving its bytes, so both buffers
  // end at the address b had before. A pointer taken before the call therefore still matches.
  auto c = b.borrow_and_clone();
  EXPECT_TRUE(b.is_borrowed());
  EXPECT_TRUE(c.is_borrowed());
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(c.data(), before);
}

TEST(VimraBufferTest, TypedViewsRefuseRaggedLengthsAndCopyOnlyMisalignedBytes) {
  // Six bytes leave a remainder of 2 when divided by 4, so the uint32_t view is refused, while 6 /
  // 2 gives three uint16_t values. The expected {1, 2, 3} relies on a little-endian host, where
  // the bytes 1, 0 read as 1.
  auto six = VimraBuffer::owned({1, 0, 2, 0, 3, 0});
  auto r = six.borrow_to_typed_slice<uint32_t>();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find(
                "attempt to borrow_to_typed_slice to data type of size 4 but we have 6 bytes which isn't evenly divisible"),
            std::string::npos);
  auto u16 = six.borrow_to_typed_slice<uint16_t>();
  ASSERT_TRUE(u16.has_value());
  EXPECT_EQ(std::vector<uint16_t>(u16->values.begin(), u16->values.end()), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(u16->values.data(), reinterpret_cast<const uint16_t*>(six.data()));  // shared, not copied

  // A view one byte past an aligned address.
  std::vector<uint8_t> raw(9);
  uint32_t vals[2] = {0x11223344, 7};
  std::memcpy(raw.data() + 1, vals, 8);
  auto whole = VimraBuffer::borrowed(arrow::Buffer::copy_from(raw.data(), 9));
  // Starting at byte 1 puts both integers off a 4-byte boundary, so they cannot be read in place
  // as uint32_t.
  auto odd = *whole.slice_with_length(1, 8);
  const uint8_t* start = odd.data();
  auto view = odd.borrow_to_typed_slice<uint32_t>();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->values[0], 0x11223344u);
  EXPECT_EQ(view->values[1], 7u);
  // The realigned copy belongs to the view alone: the buffer it was taken from stays borrowed and
  // keeps its address.
  EXPECT_TRUE(odd.is_borrowed());
  EXPECT_EQ(odd.data(), start);

  // The window would end at 5 + 5 = 10, one byte past the 9 that exist.
  auto past = whole.slice_with_length(5, 5);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(past.error().to_string().find("the offset + length of the sliced Buffer cannot exceed the existing length"),
            std::string::npos);
  // Slicing an owned buffer copies exactly the window.
  auto owned = VimraBuffer::owned({1, 2, 3, 4});
  auto piece = *owned.slice_with_length(1, 2);
  EXPECT_FALSE(piece.is_borrowed());
  EXPECT_EQ(piece, VimraBuffer::owned({2, 3}));
}

TEST(VimraBufferTest, FromBytesCopiesOnlyMisalignedPowerOfTwoWidths) {
  auto shared = arrow::Buffer::copy_from("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
  auto odd = shared.slice(1, 8);
  struct Case {
    arrow::Buffer bytes;
    uint64_t width;
    bool borrowed;
  } cases[] = {{shared, 8, true}, {odd, 8, false}, {odd, 1, true}, {odd, 3, true}};
  // Copying takes both a misaligned start and a width that demands alignment. The odd slice is
  // copied at width 8, but shared at width 1, where any address will do, and at width 3, which is
  // not a power of two. The aligned buffer is shared even at width 8.
  for (const auto& c : cases) {
    auto b = VimraBuffer::from_bytes(c.bytes, c.width);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->is_borrowed(), c.borrowed) << c.width;
    EXPECT_EQ(b->size(), static_cast<size_t>(c.bytes.size()));
    EXPECT_EQ(b->bytes()[0], c.bytes.data()[0]);
  }
  // Values of no bytes need no alignment: shared as they are.
  auto none = VimraBuffer::from_bytes(shared, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_borrowed());
}

TEST(BytepackedTest, NarrowestWholeByteWidth) {
  struct Case {
    uint64_t max;
    unsigned width;
  } cases[] = {{0, 0}, {255, 1}, {256, 2}, {65535, 2}, {65536, 4}, {4294967296ull, 8}};
  // The width follows from the declared maximum, not from the values appended, and it goes from 2
  // straight to 4 bytes at 65536. With a maximum of 0 the width is 0, so nothing is stored, not
  // even for the appended 1.
  for (const auto& c : cases) {
    BytepackedIntegerEncoder e(2, c.max);
    e.append(c.max);
    e.append(1);
    EXPECT_EQ(e.bytes_per_value(), c.width);
    auto bytes = std::move(e).into_data();
    ASSERT_EQ(bytes.size(), 2u * c.width);
    // At width 0 the output is empty and bytes[c.width] would read past its end.
    if (c.width) {
      uint64_t first = 0;
      std::memcpy(&first, bytes.data(), c.width);
      EXPECT_EQ(first, c.max);
      // The second value starts right after the first, at index c.width, and its low byte comes
      // first on a little-endian host.
      EXPECT_EQ(bytes[c.width], 1);
    }
  }
}

TEST(VimraBufferTest, ZipIntoOneInterleavesRows) {
  std::vector<std::pair<VimraBuffer, uint64_t>> in;
  // Each row takes 8 bits from the first buffer and 16 from the second, so it fills 3 bytes and
  // the three rows fill 9. The bytes 2, 20, 0 are row 1.
  in.emplace_back(VimraBuffer::owned({1, 2, 3}), 8);
  in.emplace_back(VimraBuffer::owned({10, 0, 20, 0, 30, 0}), 16);
  auto z = VimraBuffer::zip_into_one(std::move(in), 3);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(std::vector<uint8_t>(z->bytes().begin(), z->bytes().end()),
            (std::vector<uint8_t>{1, 10, 0, 2, 20, 0, 3, 30, 0}));
  std::vector<std::pair<VimraBuffer, uint64_t>> bits;
  // A width of 1 bit is not a whole number of bytes, so its rows cannot be interleaved bytewise
  // and the call reports InvalidInput.
  bits.emplace_back(VimraBuffer::owned({1}), 1);
  auto e = VimraBuffer::zip_into_one(std::move(bits), 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(DataBlockTest, DataSizeByVariant) {
  std::vector<uint32_t> hundred(100);
  DataBlock nullable(NullableDataBlock{std::make_unique<DataBlock>(fixed(hundred)),
                                       VimraBuffer::owned(std::vector<uint8_t>(13)), BlockInfo::create()});
  // 100 values of 4 bytes plus 13 bytes of validity, which is 100 bits rounded up to whole bytes.
  EXPECT_EQ(nullable.data_size(), 413u);
  EXPECT_EQ(DataBlock().data_size(), 0u);
  EXPECT_EQ(DataBlock(AllNullDataBlock{7}).data_size(), 0u);
  // Offsets count towards the size: 2 bytes of text plus three 4-byte offsets.
  EXPECT_EQ(variable32("ab", {0, 2, 2}).data_size(), 14u);
  EXPECT_EQ(DataBlock(OpaqueBlock{}).data_size(), 0u);
  DataBlock fsl(FixedSizeListBlock{std::make_unique<DataBlock>(fixed(hundred)), 50});
  // The list adds nothing of its own, so grouping the 100 values in fifties leaves the size at
  // 400.
  EXPECT_EQ(fsl.data_size(), 400u);
  // Struct and dictionary sizes are the sums of their parts.
  StructDataBlock s;
  s.children.push_back(fixed(std::vector<uint32_t>{1, 2}));
  s.children.push_back(fixed(std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(DataBlock(std::move(s)).data_size(), 24u);
  DictionaryDataBlock d{fixed(std::vector<uint8_t>{0, 1, 1}).as<FixedWidthDataBlock>(),
                        std::make_unique<DataBlock>(variable32("xy", {0, 1, 2}))};
  // 3 one-byte indices, 2 bytes of text and three 4-byte offsets.
  EXPECT_EQ(DataBlock(std::move(d)).data_size(), 3u + 2 + 12);

  auto constant = DataBlock(ConstantDataBlock{VimraBuffer::owned({1}), 4}).debug_string();
  // rfind with position 0 can match only at the start, so this is a prefix test. How the buffer
  // itself is printed is left open.
  EXPECT_EQ(constant.rfind("Constant(ConstantDataBlock { data: ", 0), 0u) << constant;
  EXPECT_NE(constant.find("num_values: 4"), std::string::npos);
}

TEST(BlockStatsTest, FixedWidthStatistics) {
  auto zeros = fixed(std::vector<uint32_t>(2048));
  ASSERT_TRUE(zeros.compute_stat().has_value());
  // Bit widths are kept per chunk of 1024 values, so 2048 values give two entries. Zeros need 0
  // bits, and the whole block is a single run.
  EXPECT_EQ(stat(zeros, Stat::BitWidth), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(stat(zeros, Stat::RunCount), (std::vector<uint64_t>{1}));

  std::vector<uint16_t> v(1500);
  // Index 3 falls in the first chunk and index 1100 in the second, which is only partly filled
  // with 476 values. The largest values are 255 and 256, so the chunks need 8 and 9 bits.
  v[3] = 255;
  v[1100] = 256;
  auto sixteen = fixed(v);
  ASSERT_TRUE(sixteen.compute_stat().has_value());
  EXPECT_EQ(stat(sixteen, Stat::BitWidth), (std::vector<uint64_t>{8, 9}));

  // Widths are measured on the raw bit pattern: -1 has all 32 bits set, so one negative value
  // brings the chunk to full width.
  auto negative = fixed(std::vector<int32_t>{1, -1});
  ASSERT_TRUE(negative.compute_stat().has_value());
  EXPECT_EQ(stat(negative, Stat::BitWidth), (std::vector<uint64_t>{32}));

  // With no values the maximum length is still 16, since it comes from the declared 128 bits and
  // not from the data. Bit width still has one entry, of 0, whereas byte position entropy has
  // none.
  auto empty128 = fixed(std::vector<uint64_t>{}, 128);
  ASSERT_TRUE(empty128.compute_stat().has_value());
  EXPECT_EQ(stat(empty128, Stat::DataSize), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stat(empty128, Stat::BitWidth), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stat(empty128, Stat::MaxLength), (std::vector<uint64_t>{16}));
  EXPECT_EQ(stat(empty128, Stat::RunCount), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stat(empty128, Stat::BytePositionEntropy), (std::vector<uint64_t>{}));
  EXPECT_EQ(stat(empty128, Stat::Cardinality), (std::vector<uint64_t>{0}));

  // All ten bits are set, yet the run count is 10, so for single-bit values it equals the number
  // of values and equal neighbours are not merged. The maximum length is counted in whole bytes,
  // and 1 / 8 rounds down to 0.
  DataBlock booleans(FixedWidthDataBlock{VimraBuffer::owned({0xFF, 0x03}), 1, 10, BlockInfo::create()});
  ASSERT_TRUE(booleans.compute_stat().has_value());
  EXPECT_EQ(stat(booleans, Stat::BitWidth), (std::vector<uint64_t>{1}));
  EXPECT_EQ(stat(booleans, Stat::MaxLength), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stat(booleans, Stat::RunCount), (std::vector<uint64_t>{10}));
  EXPECT_EQ(stat(booleans, Stat::BytePositionEntropy), (std::vector<uint64_t>{}));

  // 15 bytes at 3 bytes per value make 5 values. They are identical, but the bit width stays at
  // the full 24 and the run count equals the value count. Entropy has one entry per byte position,
  // each 0 because that byte never changes.
  DataBlock b24(FixedWidthDataBlock{VimraBuffer::owned(std::vector<uint8_t>(15, 1)), 24, 5, BlockInfo::create()});
  ASSERT_TRUE(b24.compute_stat().has_value());
  EXPECT_EQ(stat(b24, Stat::BitWidth), (std::vector<uint64_t>{24}));
  EXPECT_EQ(stat(b24, Stat::RunCount), (std::vector<uint64_t>{5}));
  EXPECT_EQ(stat(b24, Stat::MaxLength), (std::vector<uint64_t>{3}));
  EXPECT_EQ(stat(b24, Stat::BytePositionEntropy), (std::vector<uint64_t>{0, 0, 0}));

  // The last 1 opens a new run although the value occurred earlier: 1 1 | 2 2 2 | 1.
  auto runs = fixed(std::vector<uint8_t>{1, 1, 2, 2, 2, 1});
  ASSERT_TRUE(runs.compute_stat().has_value());
  EXPECT_EQ(stat(runs, Stat::RunCount), (std::vector<uint64_t>{3}));

  struct EntropyCase {
    std::vector<uint8_t> values;
    uint64_t want;
  };
  std::vector<uint8_t> ramp64(64), ramp100(100), halves(64);
  std::iota(ramp64.begin(), ramp64.end(), 0);
  std::iota(ramp100.begin(), ramp100.end(), 0);
  for (size_t i = 0; i < 64; ++i) halves[i] = i % 2 ? 7 : 9;
  // Entropy is in thousandths of a bit: 64 equally frequent values give log2(64) = 6, stored as
  // 6000, and two give 1000. The 100-value ramp also yields 6000, where counting all its values
  // would give about 6644, so the figure does not cover the whole input.
  for (const auto& c : std::vector<EntropyCase>{{ramp64, 6000}, {ramp100, 6000}, {halves, 1000}, {{5, 5, 5}, 0}}) {
    auto b = fixed(c.values);
    ASSERT_TRUE(b.compute_stat().has_value());
    EXPECT_EQ(stat(b, Stat::BytePositionEntropy), (std::vector<uint64_t>{c.want}));
  }

  // A second computation replaces the entries.
  ASSERT_TRUE(runs.compute_stat().has_value());
  EXPECT_EQ(stat(runs, Stat::RunCount), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(runs.get_stat(Stat::FixedSize).has_value());
  // Cardinality is absent for these 8-bit values, although the 128-bit block above has an entry
  // for it even when empty.
  EXPECT_FALSE(runs.get_stat(Stat::Cardinality).has_value());
}

TEST(BlockStatsTest, VariableWidthStructListAndAllNull) {
  // The value lengths are 3, 0 and 7, so the maximum is 7. The data size is the 10 bytes of text
  // plus four 4-byte offsets.
  auto vw = variable32("abcdefghij", {0, 3, 3, 10});
  ASSERT_TRUE(vw.compute_stat().has_value());
  // All three are stored by the computation itself.
  EXPECT_EQ(vw.get_if<VariableWidthBlock>()->block_info.state().map.size(), 3u);
  EXPECT_EQ(stat(vw, Stat::MaxLength), (std::vector<uint64_t>{7}));
  EXPECT_EQ(stat(vw, Stat::DataSize), (std::vector<uint64_t>{10 + 16}));
  EXPECT_EQ(stat(vw, Stat::Cardinality), (std::vector<uint64_t>{3}));
  auto one = variable32("", {0});
  ASSERT_TRUE(one.compute_stat().has_value());
  EXPECT_EQ(stat(one, Stat::MaxLength), (std::vector<uint64_t>{0}));
  EXPECT_EQ(stat(one, Stat::Cardinality), (std::vector<uint64_t>{0}));
  // Unlike the fixed-width block above, a variable-width block may be computed only once.
  // EXPECT_DEATH runs the statement in a child process, so vw is unchanged here afterwards.
  EXPECT_DEATH((void)vw.compute_stat(), "compute_stat should only be called once during DataBlock construction");

  // Offsets that run past the values come from damaged input: an error, not a stop.
  auto broken = variable32("ab", {0, 5});
  auto r = broken.compute_stat();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);

  DataBlock all_null(AllNullDataBlock{7});
  // The null count is available without a compute_stat call, because it is the block's own value
  // count.
  EXPECT_EQ(stat(all_null, Stat::NullCount), (std::vector<uint64_t>{7}));
  EXPECT_FALSE(all_null.get_stat(Stat::DataSize).has_value());

  // The list measures its length per row, 768 * 4 = 3072 bytes, but its bit widths per chunk of
  // child values. The 1536 children make two chunks, and the value 3 needs 2 bits in each.
  auto child = fixed(std::vector<uint32_t>(768 * 2, 3));
  DataBlock fsl(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), 768});
  ASSERT_TRUE(fsl.compute_stat().has_value());
  EXPECT_EQ(stat(fsl, Stat::MaxLength), (std::vector<uint64_t>{3072}));
  EXPECT_EQ(stat(fsl, Stat::BitWidth), (std::vector<uint64_t>{2, 2}));

  StructDataBlock s;
  s.children.push_back(fixed(std::vector<uint32_t>{1, 2}));
  s.children.push_back(fixed(std::vector<uint64_t>{1, 2}));
  // The children come first because the struct adds up their results: the maximum length is 4 + 8
  // = 12 and the data size 8 + 16 = 24.
  for (auto& c : s.children) ASSERT_TRUE(c.compute_stat().has_value());
  DataBlock st(std::move(s));
  ASSERT_TRUE(st.compute_stat().has_value());
  EXPECT_EQ(stat(st, Stat::MaxLength), (std::vector<uint64_t>{12}));
  EXPECT_EQ(stat(st, Stat::DataSize), (std::vector<uint64_t>{24}));

  // A struct with an all-null child has no defined statistics: refused, not a stop.
  StructDataBlock bad;
  bad.children.push_back(DataBlock(AllNullDataBlock{2}));
  auto e = DataBlock(std::move(bad)).compute_stat();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(e.error().to_string().find("DataBlock does not have `MaxLength` statistics."), std::string::npos);
}

arrow::ArrayRef utf8(const std::vector<std::optional<std::string_view>>& v) {
  return arrow::StringArray::from_optional(v);
}

TEST(FromArraysTest, JoinsOffsetsAndValidity) {
  // The second array's offsets are shifted by the 3 bytes already joined, so its 0, 0, 3 become 3,
  // 3, 6 and the shared boundary is stored once. An empty string shows up as a repeated offset.
  auto block = DataBlock::from_arrays({utf8({"a", "bc"}), utf8({"", "def"})}, 4);
  ASSERT_TRUE(block.has_value());
  auto& vw = block->as<VariableWidthBlock>();
  auto off = vw.offsets.borrow_to_typed_slice<uint32_t>();
  EXPECT_EQ(std::vector<uint32_t>(off->values.begin(), off->values.end()), (std::vector<uint32_t>{0, 1, 3, 3, 6}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()), vw.data.size()), "abcdef");
  // The joined block arrives with statistics already stored, with no compute_stat call by the
  // caller.
  EXPECT_FALSE(vw.block_info.empty());

  // A slice contributes only its window.
  auto sliced = utf8({"xx", "yyy", "z"})->slice(1, 2);
  auto s = DataBlock::from_arrays({sliced}, 2);
  auto& svw = s->as<VariableWidthBlock>();
  off = svw.offsets.borrow_to_typed_slice<uint32_t>();
  EXPECT_EQ(std::vector<uint32_t>(off->values.begin(), off->values.end()), (std::vector<uint32_t>{0, 3, 4}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(svw.data.data()), svw.data.size()), "yyyz");

  EXPECT_TRUE(DataBlock::from_arrays({}, 0)->is<AllNullDataBlock>());
  // A column with nothing but nulls keeps just its row count; neither its type nor its buffers
  // survive in the block.
  auto nulls = DataBlock::from_arrays({utf8({std::nullopt, std::nullopt})}, 2);
  EXPECT_EQ(nulls->as<AllNullDataBlock>().num_values, 2u);

  auto booleans = DataBlock::from_arrays({arrow::BooleanArray::from_optional({true, std::nullopt, true})}, 3);
  auto& nb = booleans->as<NullableDataBlock>();
  // Validity is packed from the lowest bit up, with 1 meaning present, so the null in the middle
  // row clears bit 1.
  EXPECT_EQ(nb.nulls.bytes()[0], 0b101);
  EXPECT_EQ(nb.data->as<FixedWidthDataBlock>().bits_per_value, 1u);

  auto wrong = DataBlock::from_arrays(
      {arrow::make_array(arrow::new_null_data(arrow::list(arrow::int32()), 0)), arrow::Int32Array::from_vector({1})},
      1);
  EXPECT_FALSE(wrong.has_value());
}

TEST(FromArraysTest, RefusesDimensionZeroAndListTypes) {
  auto values = arrow::Int32Array::from_vector({});
  // With a list size of 0 the row count cannot be worked out from the child values, so it is
  // passed explicitly as 3.
  auto fsl = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::int32()), 0, values, std::nullopt, 3);
  ASSERT_TRUE(fsl.has_value());
  auto r = DataBlock::from_arrays({*fsl}, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);

  auto list = arrow::ListArray::try_new(arrow::field("item", arrow::int32()),
                                        arrow::Buffer::from_values<int32_t>(std::vector<int32_t>{0, 1}),
                                        arrow::Int32Array::from_vector({5}), std::nullopt);
  ASSERT_TRUE(list.has_value());
  auto l = DataBlock::from_arrays({*list}, 1);
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().to_string().find("cannot be converted to data block"), std::string::npos);
}

// Joined 32-bit offsets past 2^31 - 1 would wrap and corrupt the page. Two arrays over one
// untouched 1.1 GiB mapping exceed it without using the memory.
TEST(FromArraysTest, RefusesJoinedOffsetsThatWouldWrap) {
  // One mapping is 1,153,433,600 bytes and fits a signed 32-bit offset. Two together reach
  // 2,306,867,200, beyond 2,147,483,647.
  const int64_t len = int64_t{1100} << 20;
  void* p = mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // This has to come before the owner is created. MAP_FAILED is not a null pointer, so a
  // shared_ptr holding it would later call munmap on an invalid address.
  ASSERT_NE(p, MAP_FAILED);
  // The deleter unmaps the region when the last holder of owner lets go, so no explicit munmap is
  // needed on any exit from the test, including a failed ASSERT.
  auto owner = std::shared_ptr<const void>(p, [len](const void* q) { munmap(const_cast<void*>(q), len); });
  auto values = arrow::Buffer::from_foreign(p, len, owner);
  arrow::ArrayData d;
  d.type = arrow::binary();
  d.length = 1;
  d.buffers = {arrow::Buffer::from_values<int32_t>(std::vector<int32_t>{0, static_cast<int32_t>(len)}), values};
  auto a = arrow::make_array(d);
  auto b = arrow::make_array(d);
  auto r = DataBlock::from_arrays({a, b}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  // One of them alone shares its bytes.
  auto one = DataBlock::from_arrays({a}, 1);
  ASSERT_TRUE(one.has_value());
  // With a single input there is nothing to join, so the block points straight into the mapping.
  EXPECT_EQ(one->as<VariableWidthBlock>().data.data(), static_cast<const uint8_t*>(p));
}

TEST(FromArraysTest, DictionaryNullRowsPointAtANullItem) {
  auto keys = arrow::Int8Array::from_optional({0, std::nullopt, 1});
  auto dict = arrow::DictionaryArray::try_new(keys, utf8({"a", "b"}));
  ASSERT_TRUE(dict.has_value());
  auto block = DataBlock::from_arrays({*dict}, 3);
  ASSERT_TRUE(block.has_value());
  auto& db = block->as<DictionaryDataBlock>();
  EXPECT_EQ(db.indices.bits_per_value, 8u);
  // The null row is given index 2, the slot of a null item added behind a and b. Nullness thus
  // moves from the keys into the dictionary, which is why the dictionary grows to 3 items and
  // becomes the nullable part.
  EXPECT_EQ(std::vector<uint8_t>(db.indices.data.bytes().begin(), db.indices.data.bytes().end()),
            (std::vector<uint8_t>{0, 2, 1}));
  EXPECT_EQ(db.dictionary->num_values(), 3u);
  EXPECT_TRUE(db.dictionary->is<NullableDataBlock>());

  // 128 items under Int8 keys and a null row: the null item's index needs wider keys.
  std::vector<std::optional<int8_t>> k(128);
  for (int i = 0; i < 128; ++i) k[i] = static_cast<int8_t>(i);
  k.push_back(std::nullopt);
  std::vector<std::string> items(128);
  for (int i = 0; i < 128; ++i) items[i] = std::to_string(i);
  auto wide = arrow::DictionaryArray::try_new(arrow::Int8Array::from_optional(k), arrow::StringArray::from_strings(items));
  ASSERT_TRUE(wide.has_value());
  auto wb = DataBlock::from_arrays({*wide}, 129);
  ASSERT_TRUE(wb.has_value());
  auto& wd = wb->as<DictionaryDataBlock>();
  EXPECT_EQ(wd.indices.bits_per_value, 32u);
  EXPECT_EQ(wd.dictionary->num_values(), 129u);
}

// Blocks made from arrays come back as the same values, over a table of types.
TEST(FromArraysTest, RoundTripsThroughArrowData) {
  static constexpr bool kValidity[] = {true, false, true};
  std::vector<std::vector<arrow::ArrayRef>> cases;
  cases.push_back({arrow::Int32Array::from_optional({1, std::nullopt, 3}), arrow::Int32Array::from_vector({4, 5})});
  cases.push_back({arrow::Float64Array::from_vector({1.5, -2, 3, 4})->slice(1, 2)});
  // Here the joined bits do not line up with bytes: the slice begins at bit 1 of its source, and
  // the second array has to be appended from bit 3 of the result.
  cases.push_back({arrow::BooleanArray::from_optional({true, false, std::nullopt, true})->slice(1, 3),
                   arrow::BooleanArray::from_vector({true, true, false})});
  cases.push_back({utf8({"a", std::nullopt, "ccc"}), utf8({"dd"})->slice(0, 1)});
  cases.push_back({arrow::LargeStringArray::from_strings({"large", "", "values"})});
  cases.push_back({*arrow::DictionaryArray::try_new(arrow::Int16Array::from_optional({1, std::nullopt, 0, 1}),
                                                   utf8({"x", "y"}))});
  {
    auto fields = arrow::Fields{arrow::field("i", arrow::int32()), arrow::field("s", arrow::utf8())};
    auto st = arrow::StructArray::try_new(fields,
                                          {arrow::Int32Array::from_vector({1, 2, 3}), utf8({"p", "q", "r"})},
                                          arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(kValidity)));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    cases.push_back({*st});
  }
  {
    std::vector<float> f(768 * 3);
    std::iota(f.begin(), f.end(), 0.0f);
    auto fsl = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 768,
                                                  arrow::Float32Array::from_vector(f), std::nullopt);
    ASSERT_TRUE(fsl.has_value());
    // Dropping the first row means the child values must start at float 768, so the row offset has
    // to be scaled by the list size.
    cases.push_back({(*fsl)->slice(1, 2)});
  }
  for (const auto& arrays : cases) {
    uint64_t n = 0;
    for (const auto& a : arrays) n += static_cast<uint64_t>(a->length());
    auto block = DataBlock::from_arrays(arrays, n);
    ASSERT_TRUE(block.has_value()) << block.error();
    auto type = arrays.front()->data_type();
    auto data = to_arrow_data(std::move(*block), type, true);
    ASSERT_TRUE(data.has_value()) << type->to_string() << ": " << data.error();
    auto back = arrow::make_array(*data);
    // The arrays come back as one, so this tracks where each original begins in it, and every part
    // is compared with its own source.
    int64_t at = 0;
    // Taken by value because the dictionary branch replaces it with its decoded form; the table
    // entry must stay as it was.
    for (auto a : arrays) {
      auto part = back->slice(at, a->length());
      if (type->id() == arrow::TypeId::Dictionary) {
        // Null rows come back as keys of a null item: compare the values they stand for.
        part = *arrow::compute::cast(*part, type->dictionary_value());
        a = *arrow::compute::cast(*a, type->dictionary_value());
      }
      EXPECT_TRUE(part->equals(*a)) << type->to_string() << "\n"
                                                            << back->debug_string() << "\n"
                                                            << a->debug_string();
      at += a->length();
    }
  }
}

// Offsets 0, 1, ..., n (one byte per value) but for one step back at `at`.
std::vector<uint32_t> steps_dropping_at(int32_t n, int32_t at) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i <= n; ++i) out.push_back(static_cast<uint32_t>(i == at ? i - 2 : i));
  return out;
}

TEST(ToArrowDataTest, ChecksBlocksMadeFromFileBytes) {
  struct Case {
    const char* what;
    // A function and not a finished block, so that every conversion gets a fresh block to consume.
    std::function<DataBlock()> block;
    arrow::DataTypeRef type;
    VimraError::Kind kind;
  };
  // The kind tells the causes apart. InvalidInput stands for bytes that contradict the declared
  // layout, such as 4 bytes for two 32-bit values or an offset of 9 into 2 bytes. Internal stands
  // for a block that does not fit the requested type at all, and NotSupported for the constant
  // layout.
  std::vector<Case> cases = {
      {"constant", [] { return DataBlock(ConstantDataBlock{VimraBuffer::owned({1}), 3}); }, arrow::int8(),
       VimraError::Kind::NotSupported},
      {"short values",
       [] { return DataBlock(FixedWidthDataBlock{VimraBuffer::owned({1, 2, 3, 4}), 32, 2, BlockInfo::create()}); },
       arrow::int32(), VimraError::Kind::InvalidInput},
      {"offsets past values", [] { return variable32("ab", {0, 1, 9}); }, arrow::utf8(),
       VimraError::Kind::InvalidInput},
      {"offsets backwards", [] { return variable32("ab", {0, 2, 1}); }, arrow::utf8(),
       VimraError::Kind::InvalidInput},
      // Offsets are checked in blocks: drops inside the first block, past it and at the end.
      {"offsets backwards among many", [] { return variable32(std::string(40, 'x'), steps_dropping_at(40, 20)); },
       arrow::utf8(), VimraError::Kind::InvalidInput},
      {"offsets backwards in the first block", [] { return variable32(std::string(40, 'x'), steps_dropping_at(40, 3)); },
       arrow::utf8(), VimraError::Kind::InvalidInput},
      {"offsets backwards at the end", [] { return variable32(std::string(40, 'x'), steps_dropping_at(40, 40)); },
       arrow::utf8(), VimraError::Kind::InvalidInput},
      {"offset width", [] { return variable32("ab", {0, 2}); }, arrow::large_utf8(), VimraError::Kind::InvalidInput},
      {"a value count whose offsets wrap to none", [] {
         // n values need n + 1 offsets, and UINT64_MAX + 1 wraps to 0. Without a check for that,
         // the empty offsets buffer would look long enough.
         return DataBlock(VariableWidthBlock{VimraBuffer(), VimraBuffer(), 32, UINT64_MAX, BlockInfo::create()});
       }, arrow::utf8(), VimraError::Kind::InvalidInput},
      {"dictionary key", [] {
         // Key 5 points outside a dictionary of 2 items.
         return DataBlock(DictionaryDataBlock{fixed(std::vector<uint8_t>{0, 5}).as<FixedWidthDataBlock>(),
                                              std::make_unique<DataBlock>(variable32("ab", {0, 1, 2}))});
       }, arrow::dictionary(arrow::uint8(), arrow::utf8()), VimraError::Kind::InvalidInput},
      {"dictionary type", [] {
         return DataBlock(DictionaryDataBlock{fixed(std::vector<uint8_t>{0}).as<FixedWidthDataBlock>(),
                                              std::make_unique<DataBlock>(variable32("a", {0, 1}))});
       }, arrow::utf8(), VimraError::Kind::Internal},
      {"short validity", [] {
         // 20 rows need 3 bytes of validity, and the block brings 1.
         std::vector<uint32_t> v(20);
         return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(fixed(v)), VimraBuffer::owned({0xFF}),
                                            BlockInfo::create()});
       }, arrow::uint32(), VimraError::Kind::InvalidInput},
      {"opaque", [] { return DataBlock(OpaqueBlock{}); }, arrow::int8(), VimraError::Kind::Internal},
  };
  for (auto& c : cases) {
    // Validation is switched off here, so these errors must come from the layout checks, which run
    // either way.
    auto r = to_arrow_data(c.block(), c.type, false);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error();
  }
  // The counterpart to the three drop cases: the same 40 values without a step back are accepted,
  // so the refusals above are due to the drop.
  EXPECT_TRUE(to_arrow_data(variable32(std::string(40, 'x'), steps_dropping_at(40, -1)), arrow::utf8(), true))
      << "offsets that only grow";
  // Invalid UTF-8 passes the layout checks and is caught by validation.
  auto bad_utf8 = to_arrow_data(variable32("\xff", {0, 1}), arrow::utf8(), true);
  EXPECT_FALSE(bad_utf8.has_value());
  // The byte 0xFF never occurs in UTF-8, yet it passes with validation off. A caller passing false
  // can therefore receive text that is not valid UTF-8.
  EXPECT_TRUE(to_arrow_data(variable32("\xff", {0, 1}), arrow::utf8(), false).has_value());
  auto childless = to_arrow_data(DataBlock(StructDataBlock{}), arrow::struct_({}), true);
  ASSERT_TRUE(childless.has_value());
  // A struct takes its row count from its children, so without any it converts to length 0.
  EXPECT_EQ(childless->length, 0);
}

TEST(DataBlockTest, IntoBuffersInPageOrderAndFlatten) {
  DataBlock nb(NullableDataBlock{std::make_unique<DataBlock>(variable32("ab", {0, 2})), VimraBuffer::owned({1}),
                                 BlockInfo::create()});
  // The order goes from the outside in: validity first, then the offsets of the inner block, then
  // its bytes. Code that reads the buffers by position depends on it.
  auto bufs = std::move(nb).into_buffers();
  ASSERT_EQ(bufs.size(), 3u);
  EXPECT_EQ(bufs[0].size(), 1u);  // nulls
  EXPECT_EQ(bufs[1].size(), 8u);  // offsets
  EXPECT_EQ(bufs[2].size(), 2u);  // data

  // 10 rows of a list of 3 over a list of 4 over Float32 flatten to 384 bits per value.
  auto inner = fixed(std::vector<float>(120));
  FixedSizeListBlock l4{std::make_unique<DataBlock>(std::move(inner)), 4};
  FixedSizeListBlock l3{std::make_unique<DataBlock>(DataBlock(std::move(l4))), 3};
  auto flat = flatten_fixed_width(std::move(l3));
  ASSERT_TRUE(flat.has_value());
  ASSERT_TRUE(flat->has_value());
  EXPECT_EQ((*flat)->bits_per_value, 384u);
  EXPECT_EQ((*flat)->num_values, 10u);
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// A copy of a block shares its buffers: borrow_and_clone makes owned ones shared first;
// try_clone refuses a block still holding an owned buffer.
TEST(DataBlockTest, ClonesShareTheirBuffers) {
  auto make = [] {
    return DataBlock(NullableDataBlock{
        std::make_unique<DataBlock>(FixedWidthDataBlock{VimraBuffer::owned({1, 2, 3, 4}), 8, 4, BlockInfo::create()}),
        VimraBuffer::owned({0x0f}), BlockInfo::create()});
  };
  DataBlock owned = make();
  auto refused = owned.try_clone();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(refused.error().to_string().find("try_clone called on an owned buffer"), std::string::npos);

  // This call also turns the buffers inside owned into shared ones, nested child included. That is
  // why the same try_clone refused above succeeds on the next line, and swapping the two would
  // make it fail again.
  DataBlock shared = owned.borrow_and_clone();
  auto again = owned.try_clone();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  const auto& a = owned.as<NullableDataBlock>();
  const auto& b = shared.as<NullableDataBlock>();
  const auto& c = again->as<NullableDataBlock>();
  // Equal addresses show that both kinds of clone reach the child's bytes through the nested block
  // without copying them.
  EXPECT_EQ(a.data->as<FixedWidthDataBlock>().data.data(), b.data->as<FixedWidthDataBlock>().data.data());
  EXPECT_EQ(a.data->as<FixedWidthDataBlock>().data.data(), c.data->as<FixedWidthDataBlock>().data.data());
  EXPECT_EQ(a.nulls.data(), c.nulls.data());
  EXPECT_TRUE(a.block_info.same_as(c.block_info));
}

}  // namespace
}  // namespace vimra::encoding
