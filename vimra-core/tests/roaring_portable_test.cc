/*
 * Checks the portable byte form of 32-bit and 64-bit bitmaps, then set operations and the
 * behaviour of a bitmap that has not been made yet. Expected bytes are either written out by hand
 * or come from the roaring library's own serializer, reached through raw(). A read gives an error
 * with a kind and a message, or a bitmap with the count of bytes consumed. Damaged input is
 * covered twice: by a table of exact errors and by a seeded random loop.
 */
#include "vimra-core/roaring_portable.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace vimra {
namespace {

using Bytes = std::vector<uint8_t>;

// The library's own portable writer: uses run containers when the bitmap has
// them, so it gives us real run-form input for the reader.
Bytes library_portable(const RoaringBitmap& b, bool runs) {
  // Both conversions below change containers in place, and callers still compare against their own
  // bitmap afterwards, so they work on a copy.
  RoaringBitmap copy = b;
  if (runs) {
    roaring_bitmap_run_optimize(copy.raw());
  } else {
    roaring_bitmap_remove_run_compression(copy.raw());
  }
  // The size depends on the container kinds, so it has to be taken after the conversion.
  Bytes out(roaring_bitmap_portable_size_in_bytes(copy.raw()));
  roaring_bitmap_portable_serialize(copy.raw(), reinterpret_cast<char*>(out.data()));
  return out;
}

// Five containers, one per distinct upper 16 bits: 1 and 3 share key 0, 70000 = 65536 + 4464 lands
// in key 1, and the rest fall in keys 5, 9 and 65535.
RoaringBitmap sample_mixed() {
  RoaringBitmap b{1, 3, 70000};
  b.add_range(uint64_t{5} << 16, (uint64_t{5} << 16) + 10000);  // dense: a bitmap container
  b.add_range(uint64_t{9} << 16, (uint64_t{9} << 16) + 300);     // a run, 300 values
  b.add(0xFFFFFFFFu);
  return b;
}

TEST(RoaringPortable, WritesTheNoRunFormExactly) {
  EXPECT_EQ(RoaringBitmap().to_portable(), (Bytes{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  // 20 bytes: a 4-byte cookie, a 4-byte container count, key 0 with cardinality minus one (1, for
  // two values), the container's offset 16, then 1 and 3 as little-endian 16-bit values.
  EXPECT_EQ((RoaringBitmap{1, 3}.to_portable()),
            (Bytes{0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 3, 0}));
  // Whatever container kinds the library picked, the bytes are those of the
  // standard no-run form, and the size is known without writing.
  for (bool optimize : {false, true}) {
    RoaringBitmap b = sample_mixed();
    if (optimize) roaring_bitmap_run_optimize(b.raw());
    Bytes ours = b.to_portable();
    EXPECT_EQ(ours.size(), b.portable_size());
    EXPECT_EQ(ours, library_portable(b, false));
  }
}

TEST(RoaringPortable, ReadsBothFormsAndReportsConsumedBytes) {
  RoaringBitmap b = sample_mixed();
  // Three containers hold runs; with more than 4 containers the run form
  // carries offsets, with fewer it does not.
  RoaringBitmap few = RoaringBitmap::from_range(100, 9000);
  for (const RoaringBitmap& want : {b, few, RoaringBitmap{}}) {
    for (bool runs : {false, true}) {
      Bytes bytes = library_portable(want, runs);
      // An empty bitmap has no container to turn into a run, so it keeps the no-run cookie even
      // with runs set.
      if (runs && !want.is_empty()) {
        EXPECT_EQ(bytes[0], 0x3B);  // really the run form
      }
      // Taken before the extra byte is appended, so consumed must be one less than the length
      // given to the reader.
      size_t exact = bytes.size();
      bytes.push_back(0xEE);  // trailing bytes belong to the caller
      auto got = RoaringBitmap::read_portable(bytes);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->bitmap, want);
      EXPECT_EQ(got->consumed, exact);
      // Runs become array or bitmap containers.
      EXPECT_EQ(got->bitmap.to_portable(), want.to_portable());
    }
  }
  // A hand-made run container: values 10 to 14.
  Bytes run{0x3B, 0x30, 0, 0, 0x01, 0, 0, 4, 0, 1, 0, 10, 0, 4, 0};
  auto got = RoaringBitmap::read_portable(run);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->bitmap, (RoaringBitmap{10, 11, 12, 13, 14}));
}

TEST(RoaringPortable, RejectsInvalidBytes) {
  // The count starts at byte 4, the first value at 16 and the second at 18. A 1 at byte 18 gives
  // 1, 1 (a repeat); a 5 at byte 16 gives 5, 3 (descending).
  Bytes array{0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 3, 0};
  // 5000 values exceed the 4096 an array container may hold, so this is a bitmap container whose
  // words start at byte 16. Writing 0xFE there clears the bit of value 0, leaving 4999 bits
  // against a declared 5000.
  Bytes bitmap = RoaringBitmap::from_range(0, 5000).to_portable();
  // Byte 4 flags container 0 as a run, 7 holds cardinality minus one, 9 the number of runs, 11 the
  // start and 13 the length minus one. A start of 0xFFFE reaches 65534 + 4 = 65538, past the
  // 16-bit range; a 5 at byte 7 declares six values where the run has five.
  Bytes run{0x3B, 0x30, 0, 0, 0x01, 0, 0, 4, 0, 1, 0, 10, 0, 4, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    RoaringError::Kind kind;
    std::string message;
  };
  // Overwrites bytes in a by-value copy, so the base inputs stay valid for later cases. It does
  // not grow the vector: at plus the length of v must stay within b.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  // Two containers of one value each. The header takes 8 + 2 * 4 + 2 * 4 = 24 bytes, hence the
  // offsets 24 and 26. Just the low byte of a key is stored, so keys must stay below 256.
  auto two_keys = [](uint16_t k1, uint16_t k2) {
    return Bytes{0x3A, 0x30, 0, 0, 2, 0, 0, 0, static_cast<uint8_t>(k1), 0, 0, 0,
                 static_cast<uint8_t>(k2), 0, 0, 0, 24, 0, 0, 0, 26, 0, 0, 0, 1, 0, 1, 0};
  };
  // Count bytes 1, 0, 1, 0 read as 65537, one more than the 65536 possible keys. In the overlap
  // case the second run starts at 12, inside 10 to 14; the declared cardinality of 10 also differs
  // from the runs' 5 + 4, so the case pins that the order error is the one reported.
  std::vector<Case> cases = {
      {"empty input", {}, RoaringError::Kind::UnexpectedEnd, ""},
      {"cookie only", Bytes{0x3A, 0x30, 0, 0}, RoaringError::Kind::UnexpectedEnd, ""},
      {"unknown cookie", with(array, 0, {0x3C}), RoaringError::Kind::Invalid, "unknown cookie value"},
      {"too many containers", with(array, 4, {1, 0, 1, 0}), RoaringError::Kind::Invalid,
       "size is greater than supported"},
      {"count beyond the header", with(array, 4, {9}), RoaringError::Kind::UnexpectedEnd, ""},
      {"truncated array", Bytes(array.begin(), array.end() - 1), RoaringError::Kind::UnexpectedEnd, ""},
      {"truncated bitmap", Bytes(bitmap.begin(), bitmap.end() - 8), RoaringError::Kind::UnexpectedEnd, ""},
      {"array repeats", with(array, 18, {1}), RoaringError::Kind::Invalid, "Duplicate element found at index: 1"},
      {"array descends", with(array, 16, {5}), RoaringError::Kind::Invalid, "An element was out of order at index: 1"},
      {"keys repeat", two_keys(4, 4), RoaringError::Kind::Invalid, "container keys out of order"},
      {"keys descend", two_keys(4, 3), RoaringError::Kind::Invalid, "container keys out of order"},
      {"bitmap bit count", with(bitmap, 16, {0xFE}), RoaringError::Kind::Invalid,
       "Expected cardinality was 5000 but was 4999"},
      {"run overflows", with(run, 11, {0xFE, 0xFF}), RoaringError::Kind::Invalid, "invalid data"},
      {"run cardinality", with(run, 7, {5}), RoaringError::Kind::Invalid, "run container cardinality differs"},
      {"runs overlap", Bytes{0x3B, 0x30, 0, 0, 0x01, 0, 0, 9, 0, 2, 0, 10, 0, 4, 0, 12, 0, 3, 0},
       RoaringError::Kind::Invalid, "runs out of order"},
      {"truncated runs", Bytes(run.begin(), run.end() - 2), RoaringError::Kind::UnexpectedEnd, ""},
  };
  // The same builder with ascending keys is accepted, so the two key cases fail on the order and
  // not on some other byte.
  EXPECT_TRUE(RoaringBitmap::read_portable(two_keys(3, 4)).has_value());
  for (const Case& c : cases) {
    auto got = RoaringBitmap::read_portable(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.name << ": " << got.error().message;
  }
}

TEST(RoaringPortable, WriteIntoShortRangeFails) {
  RoaringBitmap b{1, 3};
  // One byte short of the 20 that {1, 3} needs.
  Bytes out(19);
  auto r = b.write_portable(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RoaringError::Kind::WritePastEnd);
}

// Random flips and truncations of valid input: every outcome is an error or a
// bitmap that survives its own round trip; nothing crashes (run under ASan).
TEST(RoaringPortable, CorruptedInputNeverCrashes) {
  std::vector<Bytes> seeds = {
      RoaringBitmap{1, 3}.to_portable(),
      library_portable(sample_mixed(), true),
      library_portable(sample_mixed(), false),
      RoaringBitmap64().to_portable(),
  };
  RoaringBitmap64 m;
  m.add(5);
  m.add((uint64_t{7} << 32) | 9);
  seeds.push_back(m.to_portable());
  // A fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(42);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = seeds[rng() % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // b cannot be empty here: the shortest seed has 8 bytes and the truncation comes after the
      // flips. Truncating first could make this a modulo by zero.
      size_t at = rng() % b.size();
      // Header bytes are where the interesting damage is.
      if (rng() % 2 == 0) at %= std::min<size_t>(b.size(), 32);
      // Two flips can hit the same bit and cancel out, so a round may pass undamaged input.
      b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    if (auto got = RoaringBitmap::read_portable(b)) {
      ++accepted;
      auto again = RoaringBitmap::read_portable(got->bitmap.to_portable());
      ASSERT_TRUE(again.has_value());
      ASSERT_EQ(again->bitmap, got->bitmap);
      ASSERT_EQ(again->bitmap.cardinality(), got->bitmap.to_vector().size());
    }
    if (auto got = RoaringBitmap64::read_portable(b)) {
      ASSERT_EQ(RoaringBitmap64::read_portable(got->bitmap.to_portable())->bitmap, got->bitmap);
    }
  }
  // Without this, a reader that rejected everything would pass the loop.
  EXPECT_GT(accepted, 0);
}

TEST(RoaringPortable, SixtyFourBitLayout) {
  EXPECT_EQ(RoaringBitmap64().to_portable(), Bytes(8, 0));
  RoaringBitmap64 m;
  m.add((uint64_t{2} << 32) | 3);
  m.add((uint64_t{2} << 32) | 1);
  m.add(7);
  // Key 0 and its bitmap take 4 + 18 bytes from byte 8, which puts key 2 at byte 30; the key swap
  // below relies on both positions. Keys and values come out ascending although 7 was added last.
  Bytes want{2, 0, 0, 0, 0, 0, 0, 0,                                                  // two bitmaps
             0, 0, 0, 0, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 7, 0,  // key 0: {7}
             2, 0, 0, 0, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 3, 0};
  EXPECT_EQ(m.to_portable(), want);
  EXPECT_EQ(m.portable_size(), want.size());
  auto got = RoaringBitmap64::read_portable(want);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bitmap, m);
  EXPECT_EQ(got->bitmap.to_vector(), (std::vector<uint64_t>{7, (uint64_t{2} << 32) | 1, (uint64_t{2} << 32) | 3}));

  Bytes swapped = want;
  std::swap_ranges(swapped.begin() + 8, swapped.begin() + 12, swapped.begin() + 30);  // keys 2, 0
  EXPECT_FALSE(RoaringBitmap64::read_portable(swapped).has_value());
  Bytes huge = want;
  huge[7] = 0x10;  // a count of 2^60 bitmaps fails on the bytes, not on memory
  EXPECT_EQ(RoaringBitmap64::read_portable(huge).error().kind, RoaringError::Kind::UnexpectedEnd);
}

TEST(RoaringBitmapOps, RangesRanksAndIteration) {
  // The end is exclusive and 64-bit, because 2^32 is needed to include the largest value:
  // 4294967290 to 4294967295 are six values.
  RoaringBitmap b = RoaringBitmap::from_range(4294967290u, uint64_t{1} << 32);
  EXPECT_EQ(b.cardinality(), 6u);
  EXPECT_TRUE(b.contains(0xFFFFFFFFu));
  EXPECT_TRUE(b.contains_range(4294967290u, uint64_t{1} << 32));
  EXPECT_FALSE(b.contains_range(4294967289u, 4294967291u));
  EXPECT_TRUE(RoaringBitmap().contains_range(7, 7));
  RoaringBitmap c{2, 4, 6};
  EXPECT_EQ(c.rank(1), 0u);
  // rank counts the values up to and including its argument, here 2 and 4.
  EXPECT_EQ(c.rank(4), 2u);
  EXPECT_TRUE(c.remove(4));
  EXPECT_FALSE(c.remove(4));
  auto it = c.iter();
  EXPECT_EQ(it.next(), 2u);
  EXPECT_EQ(it.next(), 6u);
  EXPECT_EQ(it.next(), std::nullopt);
  RoaringBitmap moved = std::move(c);
  EXPECT_TRUE(c.is_empty());  // a moved-from bitmap stays usable
  EXPECT_EQ(moved.cardinality(), 2u);
}

// A default or moved-from bitmap holds no made bitmap until changed: every read sees it
// empty, every change works on it, and copies of it, both ways, stay independent.
TEST(RoaringBitmapOps, AnUnmadeBitmapReadsAsEmptyAndTakesChanges) {
  const RoaringBitmap unmade;
  const RoaringBitmap made_empty = RoaringBitmap::from_values({});
  const RoaringBitmap some{3, 70000};
  EXPECT_TRUE(unmade.is_empty());
  EXPECT_EQ(unmade.cardinality(), 0u);
  EXPECT_FALSE(unmade.contains(3));
  EXPECT_EQ(unmade.minimum(), std::nullopt);
  EXPECT_EQ(unmade.container_count(), 0u);
  EXPECT_TRUE(unmade.to_vector().empty());
  EXPECT_EQ(unmade.iter().next(), std::nullopt);
  // Equality goes by content: a bitmap that was never made equals one that was made with no
  // values.
  EXPECT_EQ(unmade, made_empty);
  EXPECT_NE(unmade, some);
  EXPECT_EQ(unmade.to_portable(), made_empty.to_portable());
  auto read = RoaringBitmap::read_portable(unmade.to_portable());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->bitmap.is_empty());

  // Each change on a fresh unmade bitmap, with the other side unmade as well.
  struct Case {
    const char* name;
    std::function<void(RoaringBitmap&)> change;
    std::vector<uint32_t> want;
  };
  // A lambda checks the return value itself where that matters, since change returns nothing. The
  // loop gives each case its own new bitmap, so no case sees what another one made.
  const std::vector<Case> cases = {
      {"add", [](RoaringBitmap& b) { b.add(5); }, {5}},
      {"insert", [](RoaringBitmap& b) { EXPECT_TRUE(b.insert(5)); }, {5}},
      {"add_range", [](RoaringBitmap& b) { b.add_range(1, 3); }, {1, 2}},
      {"remove", [](RoaringBitmap& b) { EXPECT_FALSE(b.remove(5)); }, {}},
      {"union with some", [&](RoaringBitmap& b) { b.union_with(some); }, {3, 70000}},
      {"union with unmade", [&](RoaringBitmap& b) { b.union_with(unmade); }, {}},
      {"intersect", [&](RoaringBitmap& b) { b.intersect_with(some); }, {}},
      {"subtract", [&](RoaringBitmap& b) { b.subtract(some); }, {}},
  };
  for (const auto& c : cases) {
    RoaringBitmap b;
    c.change(b);
    EXPECT_EQ(b.to_vector(), c.want) << c.name;
  }
  // Now the unmade bitmap is the argument: intersecting empties the target, subtracting leaves it
  // as it was.
  RoaringBitmap target = some;
  target.intersect_with(unmade);
  EXPECT_TRUE(target.is_empty());
  target = some;
  target.subtract(unmade);
  EXPECT_EQ(target, some);

  // Moved-from, then changed; copies of an unmade bitmap; assignment of one over a made one.
  RoaringBitmap a{1, 2};
  RoaringBitmap b = std::move(a);
  a.add(9);
  EXPECT_EQ(a.to_vector(), std::vector<uint32_t>{9});
  EXPECT_EQ(b.to_vector(), (std::vector<uint32_t>{1, 2}));
  RoaringBitmap copy = unmade;
  copy.add(4);
  EXPECT_TRUE(unmade.is_empty());
  // Assigning the unmade bitmap must drop the 1 and 2 that b held.
  b = unmade;
  EXPECT_TRUE(b.is_empty());
  b.add(8);
  EXPECT_EQ(b.to_vector(), std::vector<uint32_t>{8});
  // copy holds 4 by now, while unmade adds nothing to the union.
  const RoaringBitmap* parts[] = {&unmade, &some, &copy};
  EXPECT_EQ(RoaringBitmap::union_many(parts).to_vector(), (std::vector<uint32_t>{3, 4, 70000}));
}

}  // namespace
}  // namespace vimra
