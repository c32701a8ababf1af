/*
 * Tests a set of row addresses kept as a map from fragment id to either a bitmap of offsets or a
 * mark for the whole fragment. The encoding is a 4-byte count, then per entry the fragment, a byte
 * length and the bitmap's portable form; the tests pin these bytes, the errors for damaged ones,
 * and the set operations. Two distinctions matter throughout: a whole fragment has no known size,
 * so len and addresses give nothing for it, and an entry with an empty bitmap is not the same as
 * no entry.
 */
#include "vimra-core/row_id_tree_map.h"

#include <gtest/gtest.h>

#include <random>

#include "vimra-core/io_error.h"

namespace vimra {
namespace {

using Bytes = std::vector<uint8_t>;
// The number of offsets in a fragment and the exclusive end of their range; 2^32 does not fit in
// 32 bits.
constexpr uint64_t kAll = uint64_t{1} << 32;

// An empty list still makes an entry, one with an empty bitmap.
RowIdTreeMap partial(uint32_t frag, std::initializer_list<uint32_t> offsets) {
  RowIdTreeMap m;
  m.insert_bitmap(frag, RoaringBitmap(offsets));
  return m;
}

RowIdTreeMap full(uint32_t frag) {
  RowIdTreeMap m;
  m.insert_fragment(frag);
  return m;
}

std::vector<uint64_t> drain(RowAddressIter it) {
  std::vector<uint64_t> out;
  while (auto a = it.next()) out.push_back(*a);
  return out;
}

TEST(RowIdTreeMap, EncodingGoldenBytes) {
  struct Case {
    const char* name;
    RowIdTreeMap map;
    Bytes bytes;
  };
  // A length of 0 marks a whole fragment. That cannot clash with a bitmap, since even an empty one
  // takes 8 bytes.
  std::vector<Case> cases = {
      {"empty set", RowIdTreeMap(), {0, 0, 0, 0}},
      {"whole fragment 7", full(7), {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"empty bitmap", partial(2, {}), {1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 0x3A, 0x30, 0, 0, 0, 0, 0, 0}},
      {"offsets 1 and 3 of fragment 2",
       partial(2, {1, 3}),
       {1, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0,                      // count, fragment, length
        0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.map.encoded_size(), c.bytes.size()) << c.name;
    EXPECT_EQ(c.map.encode(), c.bytes) << c.name;
    auto back = RowIdTreeMap::decode_from(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.map) << c.name;
  }
  // The empty bitmap comes back as an empty bitmap, not as a whole fragment.
  auto back = RowIdTreeMap::decode_from(cases[2].bytes);
  ASSERT_NE(back->inner().at(2).bitmap(), nullptr);
  EXPECT_TRUE(back->inner().at(2).bitmap()->is_empty());

  // Mixed entries, dense containers and a run-form bitmap survive a round trip.
  RowIdTreeMap big = RowIdTreeMap::from_range(row_address(3, 10), row_address(3, 70000));
  big.insert_fragment(9);
  big.insert(row_address(1, 5));
  // The encoded bytes are a temporary that is gone after this statement, so the decoded set must
  // own its data.
  auto again = RowIdTreeMap::decode_from(big.encode());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, big);
}

TEST(RowIdTreeMap, DecodeIsLenientWhereTheFormatAllows) {
  // Entries out of order, a repeated fragment (the later one wins), slack
  // inside an entry and bytes after the last entry are all accepted.
  Bytes bytes{3, 0, 0, 0,
              5, 0, 0, 0, 0, 0, 0, 0,                                              // 5: Full
              2, 0, 0, 0, 0, 0, 0, 0,                                              // 2: Full
              2, 0, 0, 0, 11, 0, 0, 0, 0x3A, 0x30, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC,  // 2: {} + 3 slack
              0xDD};
  // The third entry's length of 11 is 8 bytes of empty bitmap plus the 3 of slack, and 0xDD lies
  // past the last counted entry.
  auto m = RowIdTreeMap::decode_from(bytes);
  ASSERT_TRUE(m.has_value()) << m.error();
  RowIdTreeMap want = full(5);
  want.insert_bitmap(2, RoaringBitmap());
  EXPECT_EQ(*m, want);
}

TEST(RowIdTreeMap, DecodeErrors) {
  // 32 bytes: count at 0, fragment at 4, length at 8 and the bitmap from 12. The edits below index
  // into this layout.
  Bytes good = partial(2, {1, 3}).encode();
  struct Case {
    const char* name;
    Bytes bytes;
    bool end_of_data;  // else the bitmap reader's own error
  };
  Bytes huge_length = good;
  // A length of 0xFFFFFFFF added to position 12 in 32 bits would wrap to 11 and look in range, so
  // a bounds check must not rest on such a sum.
  huge_length[8] = huge_length[9] = huge_length[10] = huge_length[11] = 0xFF;
  Bytes bad_cookie = good;
  bad_cookie[12] = 0x00;
  Bytes short_bitmap = good;
  short_bitmap[8] = 18;  // the entry says 18 bytes, the bitmap needs 20
  // A cut in the set's own fields, or a length beyond the input, is an end-of-data error. Once the
  // length fits, the bitmap reader fails instead, and it sees just the entry's bytes: with a
  // length of 18 it runs out although 20 are there.
  std::vector<Case> cases = {
      {"no count", {1, 0}, true},
      {"count without entries", {2, 0, 0, 0}, true},
      {"fragment id cut", {1, 0, 0, 0, 2, 0, 0}, true},
      {"length cut", {1, 0, 0, 0, 2, 0, 0, 0, 20}, true},
      {"length beyond the bytes", Bytes(good.begin(), good.end() - 1), true},
      {"length near 4 GiB", huge_length, true},
      {"bitmap cookie", bad_cookie, false},
      {"bitmap cut short by its length", short_bitmap, false},
  };
  for (const Case& c : cases) {
    auto r = RowIdTreeMap::decode_from(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO) << c.name;
    // The IO error wraps its cause, and the type of that source tells whether the set's own
    // decoding or the bitmap reader failed.
    ASSERT_NE(r.error().source(), nullptr) << c.name;
    if (c.end_of_data) {
      const IoError* io = r.error().source()->as<IoError>();
      ASSERT_NE(io, nullptr) << c.name;
      EXPECT_EQ(io->kind(), IoErrorKind::UnexpectedEof) << c.name;
    } else {
      EXPECT_NE(r.error().source()->as<RoaringError>(), nullptr) << c.name << ": " << r.error();
    }
  }
}

// Random damage to valid encodings: an error or a set that re-encodes, never a
// crash (run under ASan).
TEST(RowIdTreeMap, CorruptedEncodingNeverCrashes) {
  RowIdTreeMap seed = RowIdTreeMap::from_range(row_address(3, 10), row_address(3, 9000));
  seed.insert_fragment(9);
  seed.insert(row_address(1, 5));
  seed.insert_bitmap(4, RoaringBitmap());
  const Bytes good = seed.encode();
  std::mt19937_64 rng(5);
  for (int round = 0; round < 5000; ++round) {
    Bytes b = good;
    for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
      // About half of the flips go to the first 64 bytes, where the count and the first entry
      // header are; spread evenly, they would mostly land in the 8192-byte container of fragment
      // 3. That container also keeps b longer than 64 bytes, so at is in range.
      size_t at = rng() % 2 ? rng() % b.size() : rng() % 64;
      b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    if (auto m = RowIdTreeMap::decode_from(b)) {
      auto again = RowIdTreeMap::decode_from(m->encode());
      ASSERT_TRUE(again.has_value());
      ASSERT_EQ(*again, *m);
    } else {
      ASSERT_EQ(m.error().kind(), VimraError::Kind::IO);
    }
  }
}

TEST(RowIdTreeMap, EncodeIntoShortRangeKeepsWhatFits) {
  RowIdTreeMap m = partial(2, {1, 3});
  // Fields are written whole: count and fragment fill 8 bytes, the length needs 4 and finds 2, so
  // no part of it is written. The 0xEE filler shows which bytes were left alone.
  Bytes out(10, 0xEE);
  Status s = m.encode_into(out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), VimraError::Kind::IO);
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0xEE, 0xEE}));
}

TEST(RowIdTreeMap, FromRange) {
  EXPECT_TRUE(RowIdTreeMap::from_range(10, 10).is_empty());
  EXPECT_TRUE(RowIdTreeMap::from_range(10, 3).is_empty());
  // Covers the last six offsets of fragment 2, the full range of fragment 3, and offsets 0 to 2 of
  // fragment 4, as the end is exclusive.
  RowIdTreeMap m = RowIdTreeMap::from_range(row_address(2, 4294967290u), row_address(4, 3));
  ASSERT_EQ(m.inner().size(), 3u);
  EXPECT_EQ(*m.inner().at(2).bitmap(), RoaringBitmap::from_range(4294967290u, kAll));
  EXPECT_EQ(*m.inner().at(3).bitmap(), RoaringBitmap::from_range(0, kAll));  // a bitmap, not Full
  EXPECT_EQ(*m.inner().at(4).bitmap(), (RoaringBitmap{0, 1, 2}));
  // The length is known because fragment 3 is held as a bitmap; a whole-fragment mark would give
  // none.
  EXPECT_EQ(m.len(), 6u + kAll + 3u);
}

TEST(RowIdTreeMap, InsertRemoveContains) {
  RowIdTreeMap m;
  m.insert(row_address(1, 5));
  m.insert(row_address(1, 6));
  m.insert_fragment(2);
  m.insert(row_address(2, 9));  // whole fragment: no change
  EXPECT_EQ(m.inner().at(2), RowIdSelection::full());
  EXPECT_TRUE(m.contains(row_address(2, 123456)));
  EXPECT_TRUE(m.contains(row_address(1, 5)));
  EXPECT_FALSE(m.contains(row_address(1, 7)));
  EXPECT_FALSE(m.contains(row_address(3, 0)));

  EXPECT_FALSE(m.remove(row_address(3, 0)));
  EXPECT_FALSE(m.remove(row_address(1, 7)));
  EXPECT_TRUE(m.remove(row_address(1, 5)));
  EXPECT_TRUE(m.remove(row_address(1, 6)));
  EXPECT_FALSE(m.inner().contains(1));  // emptied entries go

  EXPECT_EQ(m.len(), std::nullopt);
  // Taking one row out of a whole fragment turns the mark into a bitmap of the 2^32 - 1 others,
  // after which the length is known again.
  EXPECT_TRUE(m.remove(row_address(2, 9)));
  ASSERT_NE(m.inner().at(2).bitmap(), nullptr);
  EXPECT_EQ(m.len(), 4294967295u);
  EXPECT_FALSE(m.contains(row_address(2, 9)));

  // An already empty bitmap entry goes on any remove of its fragment.
  RowIdTreeMap e = partial(4, {});
  EXPECT_FALSE(e.remove(row_address(4, 1)));
  EXPECT_TRUE(e.is_empty());
}

TEST(RowIdTreeMap, LenAndAddresses) {
  RowIdTreeMap m = partial(3, {7, 1});
  m.insert(row_address(1, 2));
  // An entry without rows adds nothing to the length, and the iterator has to step over it to
  // reach fragment 3.
  m.insert_bitmap(2, RoaringBitmap());
  EXPECT_EQ(m.len(), 3u);
  auto it = m.addresses();
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->size_hint(), 3u);
  EXPECT_EQ(it->next(), row_address(1, 2));
  EXPECT_EQ(it->size_hint(), 2u);
  EXPECT_EQ(drain(std::move(*it)), (std::vector<uint64_t>{row_address(3, 1), row_address(3, 7)}));
  EXPECT_EQ(std::move(m).into_addresses(),
            (std::vector<uint64_t>{row_address(1, 2), row_address(3, 1), row_address(3, 7)}));

  RowIdTreeMap with_full = partial(3, {1});
  with_full.insert_fragment(8);
  EXPECT_EQ(with_full.len(), std::nullopt);
  EXPECT_FALSE(with_full.addresses().has_value());
  // The death test runs the call in a child process, so the abort does not end the test run.
  EXPECT_DEATH(std::move(with_full).into_addresses(), "Size of full fragment is unknown");

  auto empty = RowIdTreeMap().addresses();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->next(), std::nullopt);
}

TEST(RowIdTreeMap, SetAlgebra) {
  // The optional keeps three cases apart: F is a whole fragment, {{}} an entry with an empty
  // bitmap, and a fragment left out has no entry. The inner lists refer to arrays that live until
  // the call ends, so mk copies them into bitmaps.
  auto mk = [](std::initializer_list<std::pair<uint32_t, std::optional<std::initializer_list<uint32_t>>>> entries) {
    RowIdTreeMap m;
    for (const auto& [f, offs] : entries) {
      if (offs) {
        m.insert_bitmap(f, RoaringBitmap(*offs));
      } else {
        m.insert_fragment(f);
      }
    }
    return m;
  };
  const std::nullopt_t F = std::nullopt;
  RowIdTreeMap a = mk({{1, F}, {2, {{1, 2}}}, {3, {{5}}}, {4, F}, {6, {{}}}});
  RowIdTreeMap b = mk({{1, {{4, 9}}}, {2, {{2, 3}}}, {3, {{6}}}, {4, F}, {5, {{1}}}});

  RowIdTreeMap i = a;
  // Fragment 1 takes the other side's {4, 9} and fragment 2 keeps offset 2. Fragment 3 goes
  // because {5} and {6} share nothing, and fragments 5 and 6 go because one side lacks them.
  i.intersect_in_place(b);
  EXPECT_EQ(i, mk({{1, {{4, 9}}}, {2, {{2}}}, {4, F}})) << i.debug_string();

  RowIdTreeMap u = RowIdTreeMap::union_(a, b);
  EXPECT_EQ(u, mk({{1, F}, {2, {{1, 2, 3}}}, {3, {{5, 6}}}, {4, F}, {5, {{1}}}, {6, {{}}}})) << u.debug_string();
  RowIdTreeMap u2 = mk({{2, {{1}}}});
  u2.union_in_place(mk({{2, F}}));
  EXPECT_EQ(u2, mk({{2, F}}));

  // The union of many in one pass: the same set as pairwise unions, whole fragments whole
  // whichever set holds them, and no input changed.
  const RowIdTreeMap c = mk({{2, {{7}}}, {4, {{1}}}, {7, {{0}}}, {1, {{4}}}});
  const RowIdTreeMap a0 = a, b0 = b, c0 = c;
  const RowIdTreeMap* many[] = {&a, &b, &c};
  RowIdTreeMap all = RowIdTreeMap::union_all(many);
  EXPECT_EQ(all, RowIdTreeMap::union_(RowIdTreeMap::union_(a, b), c)) << all.debug_string();
  EXPECT_EQ(all, mk({{1, F}, {2, {{1, 2, 3, 7}}}, {3, {{5, 6}}}, {4, F}, {5, {{1}}}, {6, {{}}}, {7, {{0}}}}));
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
  EXPECT_EQ(c, c0);
  const RowIdTreeMap* one[] = {&c};
  EXPECT_EQ(RowIdTreeMap::union_all(one), c);
  EXPECT_TRUE(RowIdTreeMap::union_all({}).is_empty());

  RowIdTreeMap d = a;
  d.subtract_in_place(b);
  // Fragment 6 stays as an empty entry because b has nothing for it; an entry that the subtraction
  // itself empties is removed. Fragment 1 turns from whole into a bitmap of the 2^32 - 2 offsets
  // other than 4 and 9.
  RowIdTreeMap want = mk({{2, {{1}}}, {3, {{5}}}, {6, {{}}}});
  RoaringBitmap rest = RoaringBitmap::from_range(0, kAll);
  rest.remove(4);
  rest.remove(9);
  want.insert_bitmap(1, rest);
  EXPECT_EQ(d, want);  // fragment 4 went: Full minus Full
  RowIdTreeMap d2 = mk({{2, {{1}}}});
  d2.subtract_in_place(mk({{2, F}}));
  EXPECT_TRUE(d2.is_empty());
}

TEST(RowIdTreeMap, FromRoaring64DeepSizeAndText) {
  RoaringBitmap64 r;
  r.add(row_address(7, 1));
  r.add(row_address(2, 3));
  r.bitmaps()[9];  // an empty bitmap is kept as an entry
  // The upper 32 bits of each value become the fragment id, the lower 32 the offset.
  RowIdTreeMap m = RowIdTreeMap::from_roaring64(std::move(r));
  EXPECT_EQ(m, [] {
    RowIdTreeMap w = partial(2, {3});
    w.insert_bitmap(7, RoaringBitmap{1});
    w.insert_bitmap(9, RoaringBitmap());
    return w;
  }());

  RowIdTreeMap s = partial(2, {1, 3});
  s.insert_fragment(4);
  s.insert_bitmap(5, RoaringBitmap::from_range(0, 5000));  // one bitmap container
  // 28 per entry plus the bitmap's portable size: 20 for {1, 3}, and 8 + 8 + 8192 for the 5000
  // values. The whole fragment adds just its 28.
  EXPECT_EQ(s.deep_size(), (28 + 20) + 28 + (28 + 8 + 8 + 8192));
  // The short bitmap is printed value by value, the large one as a count with its bounds.
  EXPECT_EQ(s.debug_string(),
            "RowIdTreeMap { inner: {2: Partial(RoaringBitmap<[1, 3]>), 4: Full, "
            "5: Partial(RoaringBitmap<5000 values between 0 and 4999>)} }");

  std::vector<uint64_t> addrs{row_address(1, 2), row_address(2, 0)};
  EXPECT_EQ(format_row_addresses(addrs), "[(1, 2), (2, 0)]");
  EXPECT_EQ(format_row_address(row_address(3, 17)), "(3, 17)");
}

}  // namespace
}  // namespace vimra
