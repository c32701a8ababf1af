#include "platform/objstore/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace objstore {
namespace {

bool inside_block(const Bytes& b) {
  return b.block() != nullptr && b.data() >= b.block()->data() &&
         b.data() + b.size() <= b.block()->data() + b.block()->capacity();
}

// Whatever made the bytes, they lie inside the block they report, so an Arrow buffer or a
// memory count over them sees the memory that really holds them. Short strings are the
// trap: their characters move with the string object.
TEST(Bytes, EverySourceReportsTheBlockHoldingIt) {
  MutableBytes filled(100);
  for (size_t i = 0; i < 100; ++i) filled.data()[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;
    bool aligned;
  };
  std::string filled_text;
  for (size_t i = 0; i < 100; ++i) filled_text.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"filled in place", std::move(filled).freeze(), filled_text, true},
      {"copy", Bytes::copy_of("copied"), "copied", true},
      {"empty copy", Bytes::copy_of(""), "", true},
      {"vector", Bytes::from_vector({1, 2, 3}), "\x01\x02\x03", false},
      {"short string", Bytes::from_string("abc"), "abc", false},
      {"long string", Bytes::from_string(std::string(100, 'x')), std::string(100, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes.view(), c.expect);
    EXPECT_TRUE(inside_block(c.bytes));
    if (c.aligned) { EXPECT_EQ(reinterpret_cast<uintptr_t>(c.bytes.data()) % kIoAlignment, 0u); }
  }
}

TEST(Bytes, SliceSharesTheBlockAndFreezeKeepsThePrefix) {
  MutableBytes m(10);
  for (size_t i = 0; i < 10; ++i) m.data()[i] = static_cast<uint8_t>('a' + i);
  Bytes b = std::move(m).freeze(6);
  EXPECT_EQ(b.view(), "abcdef");
  Bytes s = b.slice(2, 5);
  EXPECT_EQ(s.view(), "cde");
  EXPECT_EQ(s.block(), b.block());
  EXPECT_TRUE(b.slice(6, 6).empty());
}

TEST(BytesDeathTest, SliceOutsideTheBufferAborts) {
  Bytes b = Bytes::copy_of("abc");
  EXPECT_DEATH((void)b.slice(1, 4), "Bytes::slice out of range");
  EXPECT_DEATH((void)b.slice(3, 2), "Bytes::slice out of range");
}

}  // namespace
}  // namespace objstore
