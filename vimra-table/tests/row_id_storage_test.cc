/*
 * Checks the stored form of row id sequences in both directions: fixed bytes for each kind of
 * segment, refusal of encodings that break a segment's rules, and round trips of random sequences.
 * The reader carries the validation, which is why some tests write a sequence that breaks the
 * rules and expect the read to fail. A last test damages good encodings at random and runs the
 * sequence operations on whatever is still accepted.
 */
#include "vimra-table/row_id_storage.h"

#include <gtest/gtest.h>

#include <random>

namespace vimra::table_format {
namespace {

using S = U64Segment;
using A = EncodedU64Array;
using Bytes = std::vector<uint8_t>;

RowIdSequence seq(std::vector<S> s) { return RowIdSequence(std::move(s)); }

// Expects two digits per byte with one separator between bytes, as the step of 3 assumes. An empty
// string gives no bytes, and text that is not hexadecimal makes std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(RowIdStorage, GoldenBytes) {
  struct Case {
    const char* what;
    RowIdSequence s;
    std::string bytes;
  };
  // A field that is 0 is left out: the range from 0 is two bytes shorter than the one from 100,
  // and the empty segment has no fields at all yet still takes its place in the list.
  const Case cases[] = {
      {"range from 0", seq({S::range(0, 3)}), "0A 04 0A 02 10 03"},
      {"range", seq({S::range(100, 105)}), "0A 06 0A 04 08 64 10 69"},
      {"empty segment", seq({S::range(0, 0)}), "0A 02 0A 00"},
      {"bitmap", seq({S::RangeWithBitmap{0, 3, SegmentBitmap{{0x05}, 3}}}), "0A 07 1A 05 10 03 1A 01 05"},
      {"holes", seq({S::RangeWithHoles{0, 32, A(A::U16{7, {0}})}}), "0A 0E 12 0C 10 20 1A 08 0A 06 08 07 12 02 00 00"},
      {"sorted u32", seq({S::SortedArray{A(A::U32{1, {0, 999999}})}}),
       "0A 10 22 0E 12 0C 08 01 12 08 00 00 00 00 3F 42 0F 00"},
      {"array u16", seq({S::Array{A(A::U16{1, {2, 0, 1}})}}), "0A 0E 2A 0C 0A 0A 08 01 12 06 02 00 00 00 01 00"},
      {"array u64", seq({S::Array{A(A::U64{{0, uint64_t{1} << 40}})}}),
       "0A 16 2A 14 1A 12 12 10 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writing and reading are checked separately, so an error made the same way in both cannot
    // cancel out.
    EXPECT_EQ(write_row_ids(c.s), hex(c.bytes));
    EXPECT_EQ(read_row_ids(hex(c.bytes)).value(), c.s);
  }
  // A sequence without segments is zero bytes long, and zero bytes read back as that sequence
  // rather than as an error.
  EXPECT_TRUE(write_row_ids(RowIdSequence()).empty());
  EXPECT_EQ(read_row_ids({}).value(), RowIdSequence());
  // Values in field 1 of a U64Array are not the values.
  EXPECT_EQ(read_row_ids(hex("0A 06 2A 04 1A 02 0A 00")).value(), seq({S::Array{A(A::U64{})}}));
}

TEST(RowIdStorage, RefusesWhatOperationsCouldNotUseSafely) {
  struct Case {
    const char* what;
    std::string bytes;
    // IO stands for bytes that do not parse as a message, InvalidInput for a message that parses
    // but describes a segment that cannot be used.
    VimraError::Kind kind;
    const char* text;
  };
  // Some entries share an expected text, so `what` in the trace tells which one failed.
  const Case cases[] = {
      {"not a message", "0A 05 0A", VimraError::Kind::IO, "failed to decode"},
      {"no segment member", "0A 00", VimraError::Kind::InvalidInput, "missing segment type"},
      {"holes absent", "0A 02 12 00", VimraError::Kind::InvalidInput, "missing hole"},
      {"array without member", "0A 02 22 00", VimraError::Kind::InvalidInput, "missing array type"},
      {"odd u16 bytes", "0A 09 22 07 0A 05 08 01 12 01 00", VimraError::Kind::InvalidInput,
       "Must have even number of bytes to store u16 array"},
      {"u32 bytes", "0A 0A 22 08 12 06 08 01 12 02 00 00", VimraError::Kind::InvalidInput,
       "Must have even number of bytes to store u32 array"},
      {"u64 bytes", "0A 08 22 06 1A 04 12 02 00 00", VimraError::Kind::InvalidInput,
       "Must have even number of bytes to store u64 array"},
      {"range backwards", "0A 06 0A 04 08 05 10 02", VimraError::Kind::InvalidInput, "runs backwards"},
      {"holes range backwards", "0A 0A 12 08 08 05 10 02 1A 02 1A 00", VimraError::Kind::InvalidInput,
       "runs backwards"},
      // [0, 32) with holes 9, 7: unsorted.
      {"holes unsorted", "0A 10 12 0E 10 20 1A 0A 0A 08 08 07 12 04 02 00 00 00", VimraError::Kind::InvalidInput,
       "ascending"},
      {"holes repeated", "0A 10 12 0E 10 20 1A 0A 0A 08 08 07 12 04 00 00 00 00", VimraError::Kind::InvalidInput,
       "ascending"},
      // [0, 2) with hole 7 (more holes than the range could even hold a second time).
      {"hole outside", "0A 0E 12 0C 10 02 1A 08 0A 06 08 07 12 02 00 00", VimraError::Kind::InvalidInput, "inside"},
      // [0, 17) needs three bitmap bytes; two are given.
      {"short bitmap", "0A 08 1A 06 10 11 1A 02 FF FF", VimraError::Kind::InvalidInput, "too short"},
      {"bitmap backwards", "0A 08 1A 06 08 03 10 01 1A 00", VimraError::Kind::InvalidInput, "runs backwards"},
      // base 2^64 - 1 plus offset 1.
      {"base plus offset", "0A 13 22 11 0A 0F 08 FF FF FF FF FF FF FF FF FF 01 12 02 01 00", VimraError::Kind::InvalidInput,
       "past the largest row id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_row_ids(hex(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    // Matches a part of the message, leaving the wording around it free to change.
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
  }
}

TEST(RowIdStorage, RandomSequencesRoundTrip) {
  std::mt19937_64 rng(103);
  for (int round = 0; round < 200; ++round) {
    RowIdSequence s;
    std::vector<uint64_t> all;
    // Runs on through all the pieces, so no id repeats within a sequence.
    uint64_t next = rng() % 5000;
    // One to four pieces, each of which may be empty.
    for (int k = rng() % 4; k >= 0; --k) {
      std::vector<uint64_t> ids;
      for (size_t i = 0, n = rng() % 100; i < n; ++i) {
        ids.push_back(next);
        // Three steps in four are exactly 1, giving long runs. The others may jump, by up to a
        // million in every third round, so narrow and wide encodings both occur.
        next += 1 + (rng() % 4 == 0 ? rng() % (round % 3 == 0 ? 1000000 : 5) : 0);
      }
      if (rng() % 4 == 0) std::shuffle(ids.begin(), ids.end(), rng);
      all.insert(all.end(), ids.begin(), ids.end());
      // Touching ranges may be joined here, so the number of segments can be lower than the number
      // of pieces.
      s.extend(RowIdSequence({S::from_slice(ids)}));
    }
    auto back = read_row_ids(write_row_ids(s));
    ASSERT_TRUE(back) << back.error();
    // Compares the segments themselves, so the encoding has to survive as well as the ids.
    ASSERT_EQ(*back, s);
    ASSERT_EQ(back->to_vector(), all);
    std::vector<uint64_t> positions(all.size());
    std::iota(positions.begin(), positions.end(), 0);
    // Selecting all positions in order must return the full list, which exercises the position
    // arithmetic on segments that came from storage.
    ASSERT_EQ(back->select(positions), all);
  }
}

// A sorted array that repeats a value or goes down is not what its kind says: refused on
// read, before a mask or slice sizes anything from it.
TEST(RowIdStorage, SortedArraysMustAscendStrictly) {
  // One list repeats a value, the other falls from 9 to 7. Both are written without complaint; the
  // refusal comes on reading. The valid range in front makes sure the check goes beyond the first
  // segment.
  for (const auto& values : {std::vector<uint64_t>{1, 1, 2}, std::vector<uint64_t>{5, 9, 7}}) {
    auto r = read_row_ids(write_row_ids(seq({S::range(0, 4), S::SortedArray{A(A::U64{values})}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error();
    EXPECT_NE(r.error().to_string().find("ascending and distinct"), std::string::npos) << r.error();
  }
}

// Damaged encodings either fail with the reader's error kinds (IO for bytes that are no
// message, InvalidInput for a message whose segments could not be used safely) or give
// segments whose operations stay inside their arrays (run under the address sanitizer to
// see a stray read).
TEST(RowIdStorage, DamagedBytesGiveTheirErrorOrASafeValue) {
  // Between them the seeds hold all five kinds of segment and arrays of 16, 32 and 64 bits.
  std::vector<RowIdSequence> seeds = {
      seq({S::range(100, 105), S::RangeWithHoles{0, 32, A(A::U16{7, {0, 3}})}}),
      seq({S::RangeWithBitmap{0, 20, SegmentBitmap{{0xF5, 0x0F, 0x01}, 20}}, S::SortedArray{A(A::U32{1, {0, 999999}})}}),
      seq({S::Array{A(A::U64{{9, uint64_t{1} << 40, 3}})}, S::Array{A(A::U16{1, {2, 0, 1}})}}),
  };
  std::mt19937_64 rng(1);
  for (const auto& seed : seeds) {
    auto good = write_row_ids(seed);
    for (int round = 0; round < 3000; ++round) {
      // Damage starts from the good bytes each round and does not pile up.
      auto bytes = good;
      // The limit is drawn again on each pass, so a round makes between one and three edits.
      for (int k = 0; k <= int(rng() % 3); ++k) {
        // Needs at least one byte, hence the check that ends the loop once the edits have emptied
        // the buffer.
        size_t at = rng() % bytes.size();
        switch (rng() % 3) {
          // Overwrites a byte, removes one, or cuts off the tail. These breaks leave the switch,
          // not the loop.
          case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
          case 1: bytes.erase(bytes.begin() + static_cast<long>(at)); break;
          default: bytes.resize(at); break;
        }
        if (bytes.empty()) break;
      }
      auto r = read_row_ids(bytes);
      if (!r) {
        const auto kind = r.error().kind();
        ASSERT_TRUE(kind == VimraError::Kind::IO || kind == VimraError::Kind::InvalidInput) << r.error();
        continue;
      }
      // A changed bound can turn a short range into an enormous one. The callback returns false on
      // its 100000th call, which stops the walk.
      size_t budget = 100000;
      r->for_each([&](uint64_t) { return --budget > 0; });
      for (const auto& s : r->segments()) {
        (void)s.range();
        // Forty goes past the end of the short seed segments, so lookups outside the segment are
        // tried as well.
        for (uint64_t p = 0; p < 40; ++p) (void)s.get(p);
        for (uint64_t v = 0; v < 40; ++v) (void)s.position(v);
      }
      (void)r->select(std::vector<uint64_t>{0, 5, 3, 1000});
      // Masking is tried on sequences of moderate length only, as a damaged range may claim far
      // more ids than a test could work through.
      if (r->len() < 100000) {
        // The mask is applied to a copy, so the call after it still sees the sequence as it was
        // read.
        auto copy = *r;
        copy.mask(std::vector<uint32_t>{0, 2, 4});
        (void)r->mask_to_offset_ranges(RowIdMask::all_rows());
      }
    }
  }
}

}  // namespace
}  // namespace vimra::table_format
