#include "vimra-core/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace vimra {
namespace {

using objstore::Bytes;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Bytes sixteen() {
  std::vector<uint8_t> v(16);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return Bytes::copy_of(v.data(), v.size());
}

template <typename T>
Status status_of(const Result<T>& r) {
  VIMRA_TRY(r);
  return {};
}

// Every way of naming a range, at and around the end of a 16-byte buffer and where
// offset + length wraps. A range either comes back whole or fails as CorruptFile without
// moving the position.
TEST(ByteCursor, EveryBoundary) {
  enum Op { Take, Slice, ReadU32, ReadAtU64, Seek };
  struct Case {
    const char* name;
    Op op;
    uint64_t start;  // the position before the call (Take, ReadU32) or the offset (Slice, ReadAt, Seek)
    uint64_t len;
    bool ok;
  };
  const Case cases[] = {
      {"take nothing at the start", Take, 0, 0, true},
      {"take everything", Take, 0, 16, true},
      {"take one past everything", Take, 0, 17, false},
      {"take nothing at the end", Take, 16, 0, true},
      {"take one at the end", Take, 16, 1, false},
      {"take the last byte", Take, 15, 1, true},
      {"take a length that wraps the position", Take, 1, kMax, false},
      {"take the largest length", Take, 0, kMax, false},
      {"slice nothing at the end", Slice, 16, 0, true},
      {"slice nothing past the end", Slice, 17, 0, false},
      {"slice the tail", Slice, 8, 8, true},
      {"slice one past the tail", Slice, 8, 9, false},
      {"slice where offset + length wraps to 7", Slice, 8, kMax, false},
      {"slice from the largest offset", Slice, kMax, 2, false},
      {"slice where offset + length wraps to 0", Slice, kMax - 7, 8, false},
      {"read u32 ending at the end", ReadU32, 12, 4, true},
      {"read u32 one byte short", ReadU32, 13, 4, false},
      {"read u64 at the last full word", ReadAtU64, 8, 8, true},
      {"read u64 one byte short", ReadAtU64, 9, 8, false},
      {"read u64 where offset + 8 wraps", ReadAtU64, kMax - 3, 8, false},
      {"seek to the end", Seek, 16, 0, true},
      {"seek past the end", Seek, 17, 0, false},
  };
  Bytes bytes = sixteen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(bytes, FileOrigin("data/f.bin"));
    if (c.op == Take || c.op == ReadU32) { ASSERT_TRUE(cursor.seek(c.start)); }
    size_t before = cursor.position();
    Status status;
    switch (c.op) {
      case Take: {
        auto r = cursor.take(c.len);
        if (r) {
          EXPECT_EQ(r->size(), c.len);
          EXPECT_EQ(r->data(), bytes.data() + c.start);  // shared, not copied
        }
        status = status_of(r);
        break;
      }
      case Slice: {
        auto r = cursor.slice_shared(c.start, c.len);
        if (r) { EXPECT_EQ(r->view(), bytes.view().substr(c.start, c.len)); }
        status = status_of(r);
        break;
      }
      case ReadU32: {
        auto r = cursor.read<uint32_t>();
        if (r) { EXPECT_EQ(*r, 0x0F0E0D0Cu); }
        status = status_of(r);
        break;
      }
      case ReadAtU64: {
        auto r = cursor.read_at<uint64_t>(c.start);
        if (r) { EXPECT_EQ(*r, 0x0F0E0D0C0B0A0908u); }
        status = status_of(r);
        break;
      }
      case Seek:
        status = cursor.seek(c.start);
        break;
    }
    EXPECT_EQ(status.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(status.error().kind(), VimraError::Kind::CorruptFile);
    EXPECT_NE(status.error().to_string().find("data/f.bin"), std::string::npos) << status.error().to_string();
    EXPECT_EQ(cursor.position(), before);
  }
}

TEST(ByteCursor, ReadsLittleEndianValuesInOrder) {
  const uint8_t raw[] = {0x34, 0x12,                                      // u16 0x1234
                         0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // double 1.0
                         0x07};                                           // a byte short of an i16
  ByteCursor cursor(Bytes::copy_of(raw, sizeof raw), FileOrigin("f"));
  EXPECT_EQ(cursor.read<uint16_t>().value(), 0x1234);
  EXPECT_EQ(cursor.read<int32_t>().value(), -2);
  EXPECT_EQ(cursor.read<double>().value(), 1.0);
  EXPECT_FALSE(cursor.read<int16_t>());
  EXPECT_EQ(cursor.read<uint8_t>().value(), 7);
  EXPECT_TRUE(cursor.at_end());
}

// A taken piece outlives the cursor and the bytes it came from: it holds their block.
TEST(ByteCursor, TakenBytesKeepTheirBlockAlive) {
  Bytes piece;
  {
    ByteCursor cursor(sixteen(), FileOrigin("f"));
    ASSERT_TRUE(cursor.skip(4));
    piece = cursor.take_shared(3).value();
  }
  EXPECT_EQ(piece.to_vector(), (std::vector<uint8_t>{4, 5, 6}));
}

TEST(ByteCursor, TakeBufferSharesAlignedBytesAndCopiesOthersOnce) {
  Bytes bytes = Bytes::copy_of(std::vector<uint8_t>(256, 9).data(), 256);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);  // an I/O block is 64-byte aligned
  ByteCursor cursor(bytes, FileOrigin("f"));

  auto first = cursor.take_buffer(64, 64).value();
  EXPECT_EQ(first.data(), bytes.data());
  ASSERT_TRUE(cursor.skip(4));
  auto odd = cursor.take_buffer(8, 8).value();  // starts at 68: not a multiple of 8
  EXPECT_NE(odd.data(), bytes.data() + 68);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(odd.data()) % 64, 0u);
  EXPECT_EQ(std::vector<uint8_t>(odd.data(), odd.data() + 8), std::vector<uint8_t>(8, 9));
  auto bytewise = cursor.take_buffer(8, 1).value();  // any address suits single bytes
  EXPECT_EQ(bytewise.data(), bytes.data() + 76);

  // Both shared buffers record the whole block as their allocation, so memory accounting
  // counts it once and in full, though each pins only a slice.
  EXPECT_EQ(first.allocation_ptr(), bytes.block()->data());
  EXPECT_EQ(bytewise.allocation_ptr(), first.allocation_ptr());
  EXPECT_EQ(first.capacity(), static_cast<int64_t>(bytes.block()->capacity()));

  auto past = cursor.take_buffer(cursor.remaining() + 1, 8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), VimraError::Kind::CorruptFile);
}

}  // namespace
}  // namespace vimra
