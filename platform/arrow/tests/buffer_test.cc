#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cmath>
#include <random>

#include "platform/arrow/buffer.h"
#include "sorvi_allocator.h"
#include "platform/arrow/half.h"

namespace arrow {
namespace {

TEST(BufferTest, AllocationsAreAlignedAndSlicesShareThem) {
  for (int64_t n : {0, 1, 63, 64, 65, 1000, 1 << 20, (3 << 20) + 5}) {
    auto b = Buffer::zeroed(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u) << n;
    EXPECT_EQ(b.capacity() % 64, 0) << n;
    EXPECT_GE(b.capacity(), n);
  }
  const char text[] = "hello world";
  auto b = Buffer::copy_from(text, 11);
  auto s = b.slice(6, 5);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.data()), 5), "world");
  EXPECT_EQ(s.allocation_ptr(), b.allocation_ptr());
  EXPECT_EQ(s.capacity(), b.capacity());
}

// Builds that link mimalloc must really run on it: a library listed after the C library,
// or dropped by the linker as unused, would leave the system allocator in place silently.
TEST(BufferTest, BuffersComeFromTheLinkedAllocator) {
#if SORVI_USES_MIMALLOC
  using InHeap = bool (*)(const void*);
  auto in_heap = reinterpret_cast<InHeap>(dlsym(RTLD_DEFAULT, "mi_is_in_heap_region"));
  ASSERT_NE(in_heap, nullptr) << "mimalloc is not loaded";
  auto b = Buffer::zeroed(1 << 20);
  EXPECT_TRUE(in_heap(b.data()));
  void* p = std::malloc(100);
  EXPECT_TRUE(in_heap(p)) << "malloc is not mimalloc's";
  std::free(p);
#else
  GTEST_SKIP() << "built with the system allocator";
#endif
}

TEST(BufferTest, AdoptsVectorsAndForeignMemoryWithoutCopy) {
  std::vector<int32_t> v = {1, 2, 3};
  const int32_t* p = v.data();
  auto b = Buffer::from_vector(std::move(v));
  EXPECT_EQ(b.typed_data<int32_t>(), p);
  EXPECT_EQ(b.size(), 12);

  auto owner = std::make_shared<std::string>("foreign bytes");
  std::weak_ptr<std::string> watch = owner;
  auto f = Buffer::from_foreign(owner->data(), 7, owner);
  owner.reset();
  EXPECT_FALSE(watch.expired());  // the buffer keeps it alive
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data()), 7), "foreign");
  f = Buffer();
  EXPECT_TRUE(watch.expired());

  // Two allocations over parts of one owner's memory: each buffer reports its own part, and
  // the owner lives until the last of them goes.
  struct Two {
    Two() : low(bytes, 8), high(bytes + 8, 24) {}
    uint8_t bytes[32] = {};
    Allocation low, high;
  };
  auto two = std::make_shared<Two>();
  std::weak_ptr<Two> two_watch = two;
  auto low = Buffer::from_allocation(std::shared_ptr<const Allocation>(two, &two->low), two->bytes, 8);
  auto high = Buffer::from_allocation(std::shared_ptr<const Allocation>(two, &two->high), two->bytes + 8, 20);
  const uint8_t* base = two->bytes;
  two.reset();
  EXPECT_EQ(low.capacity(), 8);
  EXPECT_EQ(high.capacity(), 24);
  EXPECT_EQ(high.size(), 20);
  EXPECT_EQ(low.allocation_ptr(), base);
  EXPECT_EQ(high.allocation_ptr(), base + 8);
  low = Buffer();
  EXPECT_FALSE(two_watch.expired());
  high = Buffer();
  EXPECT_TRUE(two_watch.expired());
}

// Bitwise operations and counts on bit runs that start mid-byte, against a per-bit reference.
TEST(BufferTest, BitOpsWithOffsetsMatchReference) {
  std::mt19937 rng(7);
  std::vector<bool> a(300), b(300);
  for (size_t i = 0; i < a.size(); ++i) a[i] = rng() & 1, b[i] = rng() % 3 == 0;
  BooleanBufferBuilder ba, bb;
  for (bool x : a) ba.append(x);
  for (bool x : b) bb.append(x);
  auto A = ba.finish(), B = bb.finish();
  for (auto [oa, ob, len] : {std::tuple{0, 0, 300}, {3, 5, 200}, {13, 0, 131}, {7, 7, 1}, {64, 1, 0}}) {
    auto x = A.slice(oa, len), y = B.slice(ob, len);
    auto land = x & y, lor = x | y, lnot = ~x, andn = x.and_not(y);
    int64_t count = 0;
    for (int64_t i = 0; i < len; ++i) {
      EXPECT_EQ(land.value(i), a[oa + i] && b[ob + i]);
      EXPECT_EQ(lor.value(i), a[oa + i] || b[ob + i]);
      EXPECT_EQ(lnot.value(i), !a[oa + i]);
      EXPECT_EQ(andn.value(i), a[oa + i] && !b[ob + i]);
      count += a[oa + i];
    }
    EXPECT_EQ(x.count_set_bits(), count);
    EXPECT_EQ(x.compact(), x);
    // Appending a mid-byte run keeps its bits.
    BooleanBufferBuilder c;
    c.append(true);
    c.append_bits(A.data(), oa, len);
    auto cc = c.finish();
    for (int64_t i = 0; i < len; ++i) EXPECT_EQ(cc.value(i + 1), a[oa + i]);
  }
}

TEST(BufferTest, NullBufferCountsAndUnion) {
  auto a = NullBuffer(BooleanBuffer::from_bools(std::array<bool, 4>{true, false, true, true}));
  auto b = NullBuffer(BooleanBuffer::from_bools(std::array<bool, 4>{true, true, false, true}));
  EXPECT_EQ(a.null_count(), 1);
  auto u = NullBuffer::union_(a, b);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->null_count(), 2);
  EXPECT_TRUE(u->is_null(1) && u->is_null(2) && u->is_valid(3));
  EXPECT_FALSE(NullBuffer::union_(std::nullopt, std::nullopt));
  NullBufferBuilder nb;
  nb.append_n_non_nulls(5);
  EXPECT_FALSE(nb.finish());  // no nulls, no bitmap
  nb.append_non_null();
  nb.append_null();
  auto n = nb.finish();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->len(), 2);
  EXPECT_EQ(n->null_count(), 1);
}

TEST(HalfTest, RoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},       // halfway to the next binade rounds to infinity
      {65519.0f, 0x7BFF},
      {1e10f, 0x7C00},
      {-INFINITY, 0xFC00},
      {5.960464477539063e-08f, 0x0001},  // smallest subnormal
      {2.98023223876953125e-08f, 0x0000},  // exactly half of it: ties to even (zero)
      {4.4703483581542969e-08f, 0x0001},  // 0.75 of it rounds up
      {1.0009765625f, 0x3C01},
      {1.00048828125f, 0x3C00},  // halfway between 0x3C00 and 0x3C01: even
      {1.00146484375f, 0x3C02},  // halfway between 0x3C01 and 0x3C02: even
      {-0.0f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(Half::from_float(c.in).bits, c.bits) << c.in;
  EXPECT_TRUE(Half::from_float(NAN).is_nan());
  for (uint32_t b = 0; b < 0x7C00; b += 7) {  // every finite half survives a round trip
    EXPECT_EQ(Half::from_float(Half::from_bits(static_cast<uint16_t>(b)).to_float()).bits, b);
  }
  // A double just above a halfway point must not round down through float.
  EXPECT_EQ(Half::from_double(1.00048828125 + 1e-12).bits, 0x3C01);
}

}  // namespace
}  // namespace arrow
