// Sorting, comparisons, boolean logic, arithmetic, LIKE, partition and min/max, each
// against a naive reference on inputs at non-zero offsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "platform/arrow/compute/aggregate.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/like.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/compute/partition.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/zip.h"
#include "platform/arrow/row_equal.h"
#include "platform/arrow/tests/fixtures.h"

namespace arrow::compute {
namespace {

// Negating it sets the sign bit. In the total order used here -NaN sorts below -infinity and NaN
// above +infinity, so the sign decides which end a NaN lands on.
const double kNaN = std::nan("");

// Copies the values out, so that EXPECT_EQ can compare and print them as a vector.
std::vector<uint32_t> indices(const UInt32Array& a) { return {a.values().begin(), a.values().end()}; }

TEST(SortTest, FloatsInTotalOrderWithNullPlacement) {
  // The slice leaves ten rows: 1, NaN, null, -0.0, 0.0, -infinity, 1, -NaN, null, 2. The expected
  // indices count from the start of the slice, not of the buffer.
  auto values = Float64Array::from_optional({5, 1, kNaN, std::nullopt, -0.0, 0.0, -INFINITY, 1, -kNaN, std::nullopt, 2})->slice(1, 10);
  for (bool desc : {false, true}) {
    for (bool nulls_first : {false, true}) {
      auto got = sort_to_indices(*values, {desc, nulls_first});
      ASSERT_TRUE(got);
      // Reference: stable sort on the total-order key of each valid value.
      const auto& v = as<Float64Array>(*values);
      std::vector<uint32_t> valid, nulls;
      // Rows are split in row order, so the nulls stay in ascending row order whatever the
      // direction.
      for (uint32_t i = 0; i < v.length(); ++i) (v.is_null(i) ? nulls : valid).push_back(i);
      std::stable_sort(valid.begin(), valid.end(), [&](uint32_t a, uint32_t b) {
        // The keys make NaN and the two zeros comparable. A plain < on NaN would break the
        // ordering that std::stable_sort requires. Descending swaps the test instead of reversing
        // the result, so the two 1s, rows 0 and 6, stay in that order both ways.
        auto ka = total_order_key(v.value(a)), kb = total_order_key(v.value(b));
        return desc ? ka > kb : ka < kb;
      });
      std::vector<uint32_t> want = nulls_first ? nulls : valid;
      // Both arms of the conditional name existing vectors, so begin() and end() refer to the same
      // vector and not to two temporary copies.
      want.insert(want.end(), (nulls_first ? valid : nulls).begin(), (nulls_first ? valid : nulls).end());
      EXPECT_EQ(indices(**got), want) << desc << nulls_first;
    }
  }
  // -NaN first, then -inf ... and NaN last when ascending.
  auto asc = *sort_to_indices(*values, {false, false});
  // Ascending, the rows come out as 7, 5, 3, 4, 0, 6, 9, 1 and then the nulls 2 and 8, so the last
  // valid position, 7, holds row 1, the positive NaN.
  EXPECT_EQ(asc->value(0), 7u);
  EXPECT_EQ(asc->value(7), 1u);
  auto top2 = sort_to_indices(*values, {true, true}, 2);
  ASSERT_TRUE(top2);
  EXPECT_EQ((*top2)->length(), 2);
}

TEST(SortTest, LexsortAndNonPrimitiveKinds) {
  auto a = StringArray::from_optional({"zz", "b", "a", "b", std::nullopt, "a"})->slice(1, 5);
  auto b = Int32Array::from_optional({9, 2, 3, 1, 7, std::nullopt})->slice(1, 5);
  // Null placement is separate from direction: b is descending, yet its null in row 4 still comes
  // after the 3 in row 1.
  auto got = lexsort_to_indices({{a, {false, false}}, {b, {true, false}}});
  ASSERT_TRUE(got);
  // a asc (nulls last), then b desc (nulls last): (a,3) (a,null) (b,2) (b,1) (null,7)
  EXPECT_EQ(indices(**got), (std::vector<uint32_t>{1, 4, 0, 2, 3}));
  // Sort columns of different lengths have no common rows, so the call must fail.
  EXPECT_FALSE(lexsort_to_indices({{a, {}}, {Int32Array::from_vector({1}), {}}}));
  // No reference order is built here. Checking that no neighbour is greater than the next works
  // for the sample types alike, but says nothing about the order of ties.
  for (const auto& [name, values] : testing::sample_arrays()) {
    auto idx = sort_to_indices(*values);
    ASSERT_TRUE(idx) << name;
    auto cmp = *make_comparator(*values, *values);
    for (int64_t i = 1; i < (*idx)->length(); ++i) {
      EXPECT_LE(cmp((*idx)->value(i - 1), (*idx)->value(i)), 0) << name << " position " << i;
    }
  }
}

// The order the comparators give, stable, with the columns' null placement and direction.
std::vector<uint32_t> reference_order(const std::vector<SortColumn>& cols, std::optional<size_t> limit) {
  std::vector<RowComparator> cmps;
  // Each column is compared with itself, so a comparator takes two row numbers of the same array.
  for (const auto& c : cols) cmps.push_back(*make_comparator(*c.values, *c.values));
  std::vector<uint32_t> idx(static_cast<size_t>(cols[0].values->length()));
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) {
    for (size_t k = 0; k < cols.size(); ++k) {
      const auto& a = *cols[k].values;
      bool xn = a.is_null(x), yn = a.is_null(y);
      // Decided before the direction is looked at, so descending order doesn't move the nulls to
      // the other end.
      if (xn != yn) return cols[k].options.nulls_first ? xn : yn;
      // Two nulls tie, and the next column decides.
      if (xn) continue;
      int c = cmps[k](x, y);
      if (c != 0) return cols[k].options.descending ? c > 0 : c < 0;
    }
    // Rows equal in all columns are reported as not less, so std::stable_sort keeps them in row
    // order.
    return false;
  });
  // The limit cuts a complete sort, so a limited kernel must return exactly the first rows of the
  // full order, ties included. A limit past the row count changes nothing.
  if (limit && *limit < idx.size()) idx.resize(*limit);
  return idx;
}

// Many rows with few distinct values (long runs of ties), some nulls, at an offset: every
// key width, both directions, both null placements, and limits on both sides of the
// point where a limit turns the sort into a selection.
TEST(SortTest, RadixAndSelectionMatchTheStableOrder) {
  // The fixed seed lets a failure be reproduced by running the test again.
  std::mt19937 rng(7);
  const int64_t n = 3000;
  // About one value in 13 is replaced by null.
  auto opt = [&](auto v) -> std::optional<decltype(v)> {
    if (rng() % 13 == 0) return std::nullopt;
    return v;
  };
  std::vector<std::optional<int8_t>> i8;
  std::vector<std::optional<uint16_t>> u16;
  std::vector<std::optional<int32_t>> i32;
  std::vector<std::optional<int64_t>> i64;
  std::vector<std::optional<float>> f32;
  std::vector<std::optional<double>> f64;
  const float specials[] = {-0.0f, 0.0f, INFINITY, -INFINITY, std::nanf(""), -std::nanf("")};
  // Five rows more than needed, so that slice(5, n) stays within the array.
  for (int64_t i = 0; i < n + 5; ++i) {
    // The subtraction is unsigned and wraps below zero; narrowing to int8_t then brings 0 out as
    // -128 and 255 as 127.
    i8.push_back(opt(static_cast<int8_t>(rng() % 256 - 128)));
    // Values reach 39000, past 32767, so some keys have the top bit set and would sort first if
    // read as signed.
    u16.push_back(opt(static_cast<uint16_t>(rng() % 40 * 1000)));
    i32.push_back(opt(static_cast<int32_t>(rng() % 50) - 25));
    // Multiples of 2^40 from -32 to 17 times that. The low 40 bits are the same in all of them, so
    // the order rests on the high bytes and the sign.
    i64.push_back(opt(static_cast<int64_t>(rng() % 50) * (int64_t{1} << 40) - (int64_t{1} << 45)));
    // One draw in seven is a zero, an infinity or a NaN of either sign; the others are quarter
    // steps from -3.75 to 3.5, so ties are common.
    f32.push_back(opt(rng() % 7 == 0 ? specials[rng() % 6] : static_cast<float>(static_cast<int>(rng() % 30) - 15) / 4));
    f64.push_back(opt(static_cast<double>(rng() % 40) - 20.5));
  }
  std::vector<float> dense_f32;
  // Nulls become -7.5, below the quarter steps, which gives a column without nulls that still has
  // a long run of ties.
  for (const auto& f : f32) dense_f32.push_back(f.value_or(-7.5f));
  std::vector<std::optional<Half>> f16;
  for (const auto& f : f32) f16.push_back(f ? std::optional<Half>(Half::from_float(*f)) : std::nullopt);
  std::vector<std::pair<const char*, ArrayRef>> arrays = {
      {"int8", Int8Array::from_optional(i8)->slice(5, n)},       {"uint16", UInt16Array::from_optional(u16)->slice(5, n)},
      {"int32", Int32Array::from_optional(i32)->slice(5, n)},    {"int64", Int64Array::from_optional(i64)->slice(5, n)},
      {"float32", Float32Array::from_optional(f32)->slice(5, n)}, {"float64", Float64Array::from_optional(f64)->slice(5, n)},
      {"int32 all equal", Int32Array::from_vector(std::vector<int32_t>(n, 3))->slice(0, n)},
      {"float32 without nulls", Float32Array::from_vector(dense_f32)->slice(3, n)},
      {"float16", Float16Array::from_optional(f16)->slice(5, n)},
  };
  // Zero asks for an empty result, and 2999, 3000 and 5000 lie just below, at and past the number
  // of rows.
  const std::optional<size_t> limits[] = {std::nullopt, 0, 1, 10, 187, 188, 2999, 3000, 5000};
  for (const auto& [name, a] : arrays) {
    for (bool desc : {false, true}) {
      for (bool nf : {false, true}) {
        for (auto limit : limits) {
          auto got = sort_to_indices(*a, {desc, nf}, limit);
          ASSERT_TRUE(got);
          // Index lists must match exactly, so tied rows have to come out in row order even where
          // a limit cuts through a run of them. In the message a missing limit prints as the
          // largest size_t.
          EXPECT_EQ(indices(**got), reference_order({{a, {desc, nf}}}, limit))
              << name << " desc " << desc << " nulls_first " << nf << " limit " << limit.value_or(-1);
        }
      }
    }
  }
  // Enough rows for the first pass to split them into buckets sorted on their own: keys
  // spread over every byte, a few repeats, nulls.
  {
    const int64_t big = 70000;
    std::vector<std::optional<float>> bf;
    std::vector<std::optional<int64_t>> bi;
    for (int64_t i = 0; i < big; ++i) {
      // 20000 possible values for 70000 rows, so keys repeat. The cast to int32_t comes before the
      // subtraction, which can then go negative.
      bf.push_back(opt(static_cast<float>(static_cast<int32_t>(rng() % 20000) - 10000) * 1.5f));
      // The large multiplier spreads small draws over many bytes. Taking off 2^40 makes draws up
      // to 1099 negative, so both signs occur.
      bi.push_back(opt(static_cast<int64_t>(rng() % 30000) * 1000000007LL - (int64_t{1} << 40)));
    }
    // Full-width keys drawn from a pool, so that ties reach every digit, and floats spread
    // over many exponents (buckets of very different sizes).
    std::vector<int64_t> pool(40000);
    // The generator yields 32 bits a call, so two draws fill a 64-bit key. The rows below pick
    // from 40000 such keys 70000 times, so equal full-width keys are certain to recur.
    for (auto& p : pool) p = static_cast<int64_t>((uint64_t{rng()} << 32) | rng());
    std::vector<std::optional<int64_t>> wide;
    std::vector<std::optional<float>> spread;
    std::uniform_real_distribution<float> uniform(-1000, 1000);
    for (int64_t i = 0; i < big; ++i) {
      wide.push_back(opt(pool[rng() % pool.size()]));
      spread.push_back(opt(uniform(rng)));
    }
    // The slices start at 0, 1 or 2 and are shortened to match, so they end with the array.
    std::vector<std::pair<const char*, ArrayRef>> large = {{"large float32", Float32Array::from_optional(bf)->slice(1, big - 1)},
                                                           {"large int64", Int64Array::from_optional(bi)->slice(1, big - 1)},
                                                           {"full-width int64", Int64Array::from_optional(wide)->slice(0, big)},
                                                           {"spread float32", Float32Array::from_optional(spread)->slice(2, big - 2)}};
    // Past the size sorted in cache at once, so that the first digit splits the rows: floats
    // with every special value, a third of them one tied value, and nulls; and 32-bit keys
    // whose top bits never change, so that the first digit lies below the counted window.
    const int64_t huge = 150000;
    std::vector<std::optional<float>> hf;
    std::vector<std::optional<int32_t>> narrow;
    for (int64_t i = 0; i < huge; ++i) {
      const uint32_t r = rng() % 9;
      // Of the nine outcomes 0 to 2 give the tied 1.5, 3 gives a special value and 4 to 8 a spread
      // one.
      hf.push_back(opt(r < 3 ? 1.5f : r == 3 ? specials[rng() % 6] : uniform(rng)));
      // Values below 5000 fit in 13 bits, so the upper 19 bits are zero in each key.
      narrow.push_back(opt(static_cast<int32_t>(rng() % 5000)));
    }
    large.push_back({"huge float32 with specials and ties", Float32Array::from_optional(hf)->slice(1, huge - 1)});
    large.push_back({"huge narrow int32", Int32Array::from_optional(narrow)->slice(0, huge)});
    for (const auto& [name, a] : large) {
      for (bool desc : {false, true}) {
        for (bool nf : {false, true}) {
          // These rows are sorted without a limit, so the whole permutation is compared.
          EXPECT_EQ(indices(**sort_to_indices(*a, {desc, nf})), reference_order({{a, {desc, nf}}}, std::nullopt))
              << name << " desc " << desc << " nulls_first " << nf;
        }
      }
    }
  }
  // All-null rows and a selection limit: the nulls come first or fill the tail.
  auto all_null = Int32Array::from_optional(std::vector<std::optional<int32_t>>(400))->slice(0, 400);
  // With no valid values both placements leave the same tie among all rows, so the limit of 5 must
  // return the first five in row order.
  for (bool nf : {false, true}) EXPECT_EQ(indices(**sort_to_indices(*all_null, {false, nf}, 5)), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Several numeric columns, and numbers mixed with strings.
  auto s = StringArray::from_optional({"b", "a", std::nullopt, "a", "b", "a", "c", "a", std::nullopt, "b"});
  // Rows 0 and 9 agree in s, x and y, and so do rows 1 and 5. For those pairs only stability fixes
  // the order, whichever columns are used.
  auto x = Int32Array::from_optional({1, 2, 1, std::nullopt, 1, 2, 0, 2, 1, 1});
  auto y = Float64Array::from_optional({0.5, -1, 2, 2, std::nullopt, -1, 3, 0.5, 1, 0.5});
  // The first two cases are numeric throughout; the third puts a string column between two numeric
  // ones, so the kinds of key have to work together.
  const std::vector<std::vector<SortColumn>> lex = {
      {{x, {false, true}}, {y, {true, false}}},
      {{y, {true, true}}, {x, {false, false}}},
      {{x, {true, false}}, {s, {false, true}}, {y, {false, false}}},
  };
  for (size_t c = 0; c < std::size(lex); ++c) {
    for (auto limit : {std::optional<size_t>{}, std::optional<size_t>{3}}) {
      auto got = lexsort_to_indices(lex[c], limit);
      ASSERT_TRUE(got);
      EXPECT_EQ(indices(**got), reference_order(lex[c], limit)) << "case " << c;
    }
  }
}

// Strings order by an 8-byte prefix first: ties on it (long shared prefixes, a shorter
// value padded with zero bytes) must still fall back to the whole value.
TEST(SortTest, StringsBeyondTheirPrefix) {
  using namespace std::string_view_literals;
  // The slice drops "abcdefghZ". "abcdefgh" and "abcdefghA" agree in their first eight bytes,
  // while "a" and "a\0" agree once padded with zeros and differ in length alone. The sv suffix
  // keeps that trailing zero, which a plain literal would lose. The repeated "abcdefgh" and "a"
  // are true ties, to be kept in row order.
  auto a = StringArray::from_optional({"abcdefghZ", "abcdefgh", "abcdefghA", std::nullopt, "a", "a\0"sv, "", "abcdefgh",
                                       "b", "abcdefgi", "a", std::nullopt})
               ->slice(1, 11);
  for (bool desc : {false, true}) {
    for (bool nf : {false, true}) {
      // Limits of 4 and 1 can cut between strings that share a prefix, so a limited sort needs the
      // whole-value comparison as well.
      for (auto limit : {std::optional<size_t>{}, std::optional<size_t>{4}, std::optional<size_t>{1}}) {
        EXPECT_EQ(indices(**sort_to_indices(*a, {desc, nf}, limit)), reference_order({{a, {desc, nf}}}, limit))
            << desc << nf << limit.value_or(-1);
      }
    }
  }
}

TEST(CmpTest, MatchesReferenceForArraysAndScalars) {
  // After slicing, the pairs are 1 and 1, 2 and 3, null and 3, 4 and null, 5 and 4, 6 and 7:
  // equal, less and greater, and a null on either side.
  auto l = Int32Array::from_optional({0, 1, 2, std::nullopt, 4, 5, 6})->slice(1, 6);
  auto r = Int32Array::from_optional({9, 1, 3, 3, std::nullopt, 4, 7, 9})->slice(1, 6);
  // Pairs a kernel with a plain comparison of two ints. The reference knows nothing of nulls, so
  // the loop below deals with them before calling it.
  struct Case {
    const char* name;
    Result<std::shared_ptr<const BooleanArray>> (*fn)(const Datum&, const Datum&);
    bool (*ref)(int, int);
  };
  const Case cases[] = {
      {"eq", eq, [](int a, int b) { return a == b; }},   {"neq", neq, [](int a, int b) { return a != b; }},
      {"lt", lt, [](int a, int b) { return a < b; }},    {"lt_eq", lt_eq, [](int a, int b) { return a <= b; }},
      {"gt", gt, [](int a, int b) { return a > b; }},    {"gt_eq", gt_eq, [](int a, int b) { return a >= b; }},
  };
  const auto& L = as<Int32Array>(*l);
  const auto& R = as<Int32Array>(*r);
  auto three = Int32Array::from_vector({3});
  for (const auto& c : cases) {
    auto out = c.fn(l, r);
    ASSERT_TRUE(out) << c.name;
    // The one-row array is wrapped in scalar, which makes its value apply to each row of the other
    // side.
    auto sc = c.fn(l, scalar(three));
    ASSERT_TRUE(sc) << c.name;
    for (int64_t i = 0; i < 6; ++i) {
      if (L.is_null(i) || R.is_null(i)) {
        EXPECT_TRUE((*out)->is_null(i)) << c.name << i;
      } else {
        EXPECT_EQ((*out)->value(i), c.ref(L.value(i), R.value(i))) << c.name << i;
      }
      // The scalar 3 is valid, so a null here can come from the left side only.
      if (L.is_null(i)) EXPECT_TRUE((*sc)->is_null(i));
      else EXPECT_EQ((*sc)->value(i), c.ref(L.value(i), 3)) << c.name << i;
    }
  }
  auto d = distinct(l, r);
  ASSERT_TRUE(d);
  // A null counts as a value here: null against 3 is distinct, and the result has no nulls, unlike
  // the comparisons above.
  EXPECT_EQ((*d)->null_count(), 0);
  EXPECT_TRUE((*d)->value(2));   // null vs 3
  EXPECT_FALSE((*d)->value(0));  // 1 vs 1
  // The types must match exactly; Int32 is not widened to Int64.
  auto err = eq(l, Int64Array::from_vector({1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Invalid comparison operation: Int32 == Int64");
  // An array of one row is not stretched to six unless it is wrapped in scalar.
  EXPECT_FALSE(eq(l, Int32Array::from_vector({1})));
}

TEST(CmpTest, FloatsStringsAndDictionaries) {
  auto f = Float32Array::from_vector({1, NAN, -0.0f, 0.0f});
  auto g = Float32Array::from_vector({NAN, NAN, 0.0f, 0.0f});
  // Equality follows the total order, not IEEE: NaN equals NaN, while -0.0 and 0.0 differ.
  auto e = *eq(f, g);
  EXPECT_EQ(e->debug_string(), "BooleanArray\n[\n  false,\n  true,\n  false,\n  true,\n]");
  EXPECT_TRUE((*lt(f, g))->value(0));  // NaN is the largest
  // The slice leaves "apple", "b" and null. "apple" and "apricot" part at the third byte, where p
  // is below r, so the first row is not greater.
  auto s = StringArray::from_optional({"x", "apple", "b", std::nullopt})->slice(1, 3);
  auto t = *gt(s, scalar(StringArray::from_vector({"apricot"})));
  EXPECT_FALSE(t->value(0));
  EXPECT_TRUE(t->value(1));
  EXPECT_TRUE(t->is_null(2));
  // The repeated "b" shares one dictionary entry, so the rows are "b", "a", "b" over two values.
  StringDictionaryBuilder<Int16Type> db;
  for (const char* v : {"b", "a", "b"}) (void)db.append_value(v);
  auto dict = db.finish();
  auto de = eq(dict, dict);
  ASSERT_TRUE(de);
  EXPECT_EQ((*de)->true_count(), 3);
  auto vs_scalar = eq(dict, scalar(StringArray::from_vector({"b"})));  // by the dictionary's values
  ASSERT_TRUE(vs_scalar);
  EXPECT_EQ((*vs_scalar)->debug_string(), "BooleanArray\n[\n  true,\n  false,\n  true,\n]");
}

// Byte strings of every width against a literal and against each other: empty values, nulls,
// equal lengths differing only in the first, a middle or the last byte (short and long),
// prefixes, and a slice so the rows start past the buffers' first offset.
TEST(CmpTest, ByteStringsMatchRowByRowComparison) {
  const std::string lng = "/home/user/Documents/report-000123-final.pdf";
  // Returns the long string with byte k set to c. The length doesn't change, so a comparison can't
  // settle the answer from lengths and has to look at the bytes.
  auto at = [&](size_t k, char c) { std::string s = lng; s[k] = c; return s; };
  const std::vector<std::optional<std::string>> xs = {
      "skip",      lng,          at(0, '~'), at(20, 'X'), at(lng.size() - 1, 'f'), at(lng.size() - 8, '9'), "",
      std::nullopt, "abc",       "abd",      "bbc",       "ab",       lng + "x",  lng.substr(0, lng.size() - 1),
      "",          std::nullopt, lng};
  // The reference returns an optional, where nullopt means the result row must be null. The
  // ordinary comparisons give nullopt when either side is null, whereas the two distinct forms
  // compare the optionals themselves, so two nulls are equal and an answer is always there.
  struct Op {
    const char* name;
    Result<std::shared_ptr<const BooleanArray>> (*fn)(const Datum&, const Datum&);
    std::optional<bool> (*ref)(const std::optional<std::string>&, const std::optional<std::string>&);
  };
  const Op ops[] = {
      {"eq", eq, [](const auto& a, const auto& b) { return a && b ? std::optional(*a == *b) : std::nullopt; }},
      {"neq", neq, [](const auto& a, const auto& b) { return a && b ? std::optional(*a != *b) : std::nullopt; }},
      {"lt", lt, [](const auto& a, const auto& b) { return a && b ? std::optional(*a < *b) : std::nullopt; }},
      {"gt_eq", gt_eq, [](const auto& a, const auto& b) { return a && b ? std::optional(*a >= *b) : std::nullopt; }},
      {"distinct", distinct, [](const auto& a, const auto& b) { return std::optional(a != b); }},
      {"not_distinct", not_distinct, [](const auto& a, const auto& b) { return std::optional(a == b); }}};
  // The tag carries the array type without needing a value of it, so one body covers strings and
  // binaries with both offset widths.
  auto check = [&](auto tag) {
    using A = typename decltype(tag)::type;
    // These views point into xs, so its strings must stay in place while the arrays are built.
    std::vector<std::optional<std::string_view>> views(xs.begin(), xs.end());
    std::vector<std::optional<std::string_view>> rev(views.rbegin(), views.rend());
    const int64_t n = static_cast<int64_t>(xs.size()) - 1;
    // The slice drops "skip", so row i of l is xs[i + 1].
    ArrayRef l = A::from_optional(views)->slice(1, n);
    // The reversed copy has "skip" at its end, where this slice cuts it off: row i of r is xs[16 -
    // i]. Rows 0 and 15 therefore pair the long string with itself, at different places in the two
    // buffers.
    ArrayRef r = A::from_optional(rev)->slice(0, n);
    SCOPED_TRACE(l->data_type()->to_string());
    // Literals: the long value, one byte off at its end, an empty string, a null.
    for (int64_t lit : {0, 3, 5, 6}) {
      // The literal is cut out of l, so it starts at a non-zero offset too and must be read from
      // there.
      Datum lit_side = scalar(l->slice(lit, 1));
      for (const auto& op : ops) {
        // Ordering is not symmetric, so a kernel that swapped its operands for a literal on the
        // left without turning the test round would fail here.
        for (bool lit_left : {false, true}) {
          auto got = lit_left ? op.fn(lit_side, l) : op.fn(l, lit_side);
          ASSERT_TRUE(got) << op.name;
          for (int64_t i = 0; i < n; ++i) {
            const auto& v = xs[static_cast<size_t>(i + 1)];
            const auto& w = xs[static_cast<size_t>(lit + 1)];
            auto want = lit_left ? op.ref(w, v) : op.ref(v, w);
            SCOPED_TRACE(::testing::Message() << op.name << " literal " << lit << " left " << lit_left << " row " << i);
            // Without an answer from the reference the row must be null. Otherwise it must be
            // valid and hold that answer when true; is_valid is tested first, so value is not read
            // from a null row.
            if (!want) EXPECT_TRUE((*got)->is_null(i));
            else EXPECT_EQ((*got)->is_valid(i) && (*got)->value(i), *want);
          }
        }
      }
    }
    for (const auto& op : ops) {
      auto got = op.fn(l, r);
      ASSERT_TRUE(got) << op.name;
      for (int64_t i = 0; i < n; ++i) {
        // The second index is 16 - i, the place in xs from which the reversed array took its row.
        auto want = op.ref(xs[static_cast<size_t>(i + 1)], xs[xs.size() - 1 - static_cast<size_t>(i)]);
        if (!want) EXPECT_TRUE((*got)->is_null(i)) << op.name << i;
        else EXPECT_EQ((*got)->is_valid(i) && (*got)->value(i), *want) << op.name << i;
      }
    }
  };
  check(std::type_identity<StringArray>{});
  check(std::type_identity<LargeStringArray>{});
  check(std::type_identity<BinaryArray>{});
  check(std::type_identity<LargeBinaryArray>{});
  // No rows at all: nothing to read, still a result.
  auto none = eq(StringArray::from_vector({})->slice(0, 0), scalar(StringArray::from_vector({"a"})));
  // Zero rows against a one-row scalar must give zero rows: the result takes the array's length,
  // not the scalar's.
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->length(), 0);
}

TEST(BooleanTest, KleeneAndPlainTruthTables) {
  // All nine combinations of {true, false, null}, sliced by one row.
  std::vector<std::optional<bool>> l = {std::nullopt}, r = {std::nullopt};
  const std::optional<bool> vals[] = {true, false, std::nullopt};
  // Row k holds vals[k / 3] on the left and vals[k % 3] on the right. Both vectors began with a
  // null, which the slice cuts off.
  for (auto a : vals)
    for (auto b : vals) l.push_back(a), r.push_back(b);
  auto L = BooleanArray::from_optional(l)->slice(1, 9);
  auto R = BooleanArray::from_optional(r)->slice(1, 9);
  const auto& LA = as<BooleanArray>(*L);
  const auto& RA = as<BooleanArray>(*R);
  // The two families differ where one null meets a deciding value: row 5, false with null, is
  // false under and_kleene but null under and_; row 2, true with null, is true under or_kleene but
  // null under or_.
  auto ka = *and_kleene(LA, RA), ko = *or_kleene(LA, RA), pa = *and_(LA, RA), po = *or_(LA, RA);
  for (int64_t i = 0; i < 9; ++i) {
    auto a = LA.get(i), b = RA.get(i);
    // The variables are optionals, so a == false holds for a present false and not for null, and a
    // && b asks whether both are present, not whether both are true. Once false is ruled out on
    // both sides, two present values must both be true.
    std::optional<bool> kand = (a == false || b == false) ? std::optional<bool>(false)
                               : (a && b)                ? std::optional<bool>(true)
                                                         : std::nullopt;
    // The mirror case: with true ruled out, two present values must both be false, hence the false
    // in the second arm.
    std::optional<bool> kor = (a == true || b == true) ? std::optional<bool>(true)
                              : (a && b)               ? std::optional<bool>(false)
                                                       : std::nullopt;
    EXPECT_EQ(ka->get(i), kand) << i;
    EXPECT_EQ(ko->get(i), kor) << i;
    // The plain forms give null as soon as either side is null. The dereferences are reached only
    // when both values are present.
    EXPECT_EQ(pa->get(i), (a && b) ? std::optional<bool>(*a && *b) : std::nullopt) << i;
    EXPECT_EQ(po->get(i), (a && b) ? std::optional<bool>(*a || *b) : std::nullopt) << i;
    EXPECT_EQ(not_(LA)->get(i), a ? std::optional<bool>(!*a) : std::nullopt) << i;
  }
  // Nine rows against two is an error; the shorter side is not padded.
  EXPECT_FALSE(and_kleene(LA, as<BooleanArray>(*R->slice(0, 2))));
}

TEST(BooleanTest, IsNullUsesLogicalNulls) {
  for (const auto& [name, a] : testing::sample_arrays()) {
    auto n = is_null(*a), nn = is_not_null(*a);
    ASSERT_EQ(n->length(), a->length());
    for (int64_t i = 0; i < a->length(); ++i) {
      // The expected value comes from is_logical_null, not from the validity bitmap, because for
      // some types a row can be null without a cleared bit of its own.
      EXPECT_EQ(n->value(i), a->is_logical_null(i)) << name << i;
      EXPECT_EQ(nn->value(i), !a->is_logical_null(i)) << name << i;
    }
  }
  // A null-typed array has no validity bitmap in the Arrow format, yet both of its rows must count
  // as null.
  EXPECT_EQ(is_null(*new_null_array(null(), 2))->true_count(), 2);
}

// Longer than a byte of results, with a partial last byte, scalars on either side, and
// the float values whose order is special (NaN largest, -0.0 before 0.0).
TEST(CmpTest, EveryShapeMatchesRowByRowComparison) {
  // These 21 rows need three bytes of result bits, the last with five in use. Row 10 meets itself
  // in the reversed copy, and the other rows meet their mirror image.
  const std::vector<std::optional<double>> xs = {1.5, NAN, -0.0, 0.0, std::nullopt, -3, 1.5, 7, -INFINITY, INFINITY,
                                                 0.0, NAN, 2, std::nullopt, -0.0, 1.5, 4, -1, 3, 0.0, 1.5};
  std::vector<std::optional<double>> ys(xs.rbegin(), xs.rend());
  auto l = Float64Array::from_optional(xs);
  auto r = Float64Array::from_optional(ys);
  std::vector<std::optional<int64_t>> is;
  // NaN and the infinities become null because converting them to an integer is undefined. The
  // cast truncates before the product, so 1.5 gives 3.
  for (const auto& x : xs) is.push_back(x && std::isfinite(*x) ? std::optional<int64_t>(static_cast<int64_t>(*x) * 3) : std::nullopt);
  auto li = Int64Array::from_optional(is);
  auto ri = Int64Array::from_optional(std::vector<std::optional<int64_t>>(is.rbegin(), is.rend()));
  // holds turns the sign of a three-way comparison into the operator's answer, so one comparator
  // serves as the reference for all six.
  struct Op {
    const char* name;
    Result<std::shared_ptr<const BooleanArray>> (*fn)(const Datum&, const Datum&);
    bool (*holds)(int);
  };
  const Op ops[] = {{"eq", eq, [](int c) { return c == 0; }},     {"neq", neq, [](int c) { return c != 0; }},
                    {"lt", lt, [](int c) { return c < 0; }},      {"lt_eq", lt_eq, [](int c) { return c <= 0; }},
                    {"gt", gt, [](int c) { return c > 0; }},      {"gt_eq", gt_eq, [](int c) { return c >= 0; }}};
  auto check = [&](const ArrayRef& a, const ArrayRef& b) {
    for (const auto& op : ops) {
      for (int shape = 0; shape < 3; ++shape) {  // array-array, array-scalar, scalar-array
        // The scalars come from row 3 on the left and row 0 on the right, both valid, so nulls in
        // these results stem from the array side.
        Datum x = shape == 2 ? scalar(a->slice(3, 1)) : Datum(a);
        Datum y = shape == 1 ? scalar(b->slice(0, 1)) : Datum(b);
        auto got = op.fn(x, y);
        ASSERT_TRUE(got) << op.name;
        // The length is that of the full array even when the left operand is the scalar.
        ASSERT_EQ((*got)->length(), static_cast<int64_t>(xs.size()));
        for (int64_t i = 0; i < (*got)->length(); ++i) {
          // A scalar's array holds a single row, so a result row must be translated to a row of
          // each operand before anything is read.
          int64_t xi = x.row(i), yi = y.row(i);
          SCOPED_TRACE(::testing::Message() << op.name << " shape " << shape << " row " << i);
          if (x.values->is_null(xi) || y.values->is_null(yi)) {
            // Null rows are settled here, so the comparator below sees valid values only.
            EXPECT_TRUE((*got)->is_null(i));
            continue;
          }
          auto cmp = make_comparator(*x.values, *y.values);
          ASSERT_TRUE(cmp);
          EXPECT_EQ((*got)->value(i), op.holds((*cmp)(xi, yi)));
        }
      }
    }
  };
  check(l, r);
  check(li, ri);
}

TEST(ArithmeticTest, IntegersOverflowAndDivisionByZero) {
  // After slicing, the rows are 100, -128, 7, null, -7 against 27, 1, 2, 0, 2. The first sum, 127,
  // is the largest that fits, so overflow must not be reported one step early.
  auto l = Int8Array::from_optional({0, 100, -128, 7, std::nullopt, -7})->slice(1, 5);
  auto r = Int8Array::from_optional({0, 27, 1, 2, 0, 2})->slice(1, 5);
  auto sum = add(l, r);
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)->debug_string(), "PrimitiveArray<Int8>\n[\n  127,\n  -127,\n  9,\n  null,\n  -5,\n]");
  // 100 + 28 is 128, past the int8 maximum. Checked arithmetic fails the whole call and doesn't
  // null the row, while the wrapping form below gives 128 - 256 = -128.
  auto over = add(l, scalar(Int8Array::from_vector({28})));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::ArithmeticOverflow);
  EXPECT_EQ(over.error().message(), "Overflow happened on: 100 + 28");
  auto wrapped = add_wrapping(l, scalar(Int8Array::from_vector({28})));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(as<Int8Array>(**wrapped).value(0), -128);
  EXPECT_FALSE(sub(l, scalar(Int8Array::from_vector({1}))));  // -128 - 1
  // The null row divides by zero but is never computed.
  auto q = div(l, r);
  ASSERT_TRUE(q);
  EXPECT_EQ(as<Int8Array>(**q).value(2), 3);
  // Division truncates toward zero: -7 / 2 is -3, where flooring would give -4.
  EXPECT_EQ(as<Int8Array>(**q).value(4), -3);
  auto m = rem(l, r);
  ASSERT_TRUE(m);
  // The remainder takes the sign of the dividend, which keeps -3 * 2 + -1 equal to -7.
  EXPECT_EQ(as<Int8Array>(**m).value(4), -1);
  // A scalar on the left: -10 - each row, the null row staying null.
  auto from_ten = sub(scalar(Int8Array::from_vector({-10})), l);
  ASSERT_TRUE(from_ten);
  EXPECT_EQ((*from_ten)->debug_string(), "PrimitiveArray<Int8>\n[\n  -110,\n  118,\n  -17,\n  null,\n  -3,\n]");
  // With 10 on the left the first row still fits, 10 - 100 = -90, but the second is 138. The
  // message shows the operands in the order given, scalar first.
  auto over_left = sub(scalar(Int8Array::from_vector({10})), l);  // 10 - -128
  ASSERT_FALSE(over_left);
  EXPECT_EQ(over_left.error().message(), "Overflow happened on: 10 - -128");
  auto z = div(l, scalar(Int8Array::from_vector({0})));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), ErrorKind::DivideByZero);
  // The quotient would be 128, which int8 can't hold: the one signed division that overflows
  // without a zero divisor.
  EXPECT_FALSE(div(Int8Array::from_vector({-128}), Int8Array::from_vector({-1})));
  EXPECT_FALSE(mul(Int8Array::from_vector({64}), Int8Array::from_vector({2})));
  // Int8 and Int16 are not brought to a common type.
  EXPECT_FALSE(add(l, Int16Array::from_vector({1, 2, 3, 4, 5})));
  auto neg1 = neg(*Int32Array::from_vector({5, -3}));
  ASSERT_TRUE(neg1);
  EXPECT_EQ(as<Int32Array>(**neg1).value(1), 3);
}

// A scalar divisor that is a power of two takes shifts and masks; the results must be
// those of division by the same divisor given as an array.
TEST(ArithmeticTest, ScalarDivisorsMatchArrayDivisors) {
  std::vector<int8_t> small;
  // The counter is an int because an int8_t could never pass 127 and the loop would not end.
  for (int v = -128; v <= 127; ++v) small.push_back(static_cast<int8_t>(v));
  // Holds both ends of the int64 range, zero, and values on and beside plus and minus 8, where
  // rounding and the remainder's sign can go wrong. The 42 is dropped by the slice below.
  const std::vector<int64_t> big = {42, INT64_MIN, INT64_MIN + 1, -(int64_t{1} << 40) - 1, -9, -8, -7, -1, 0, 1, 7, 8, 9,
                                    int64_t{1} << 40, INT64_MAX};
  auto check = [](const auto& values, const auto& divisors) {
    using A = std::remove_cvref_t<decltype(*values)>;
    for (auto d : divisors) {
      SCOPED_TRACE(::testing::Message() << "divisor " << static_cast<int64_t>(d));
      // The same divisor repeated in each row is the array form, whose result serves as the
      // reference for the scalar form. For negative values a bare shift isn't enough: shifting -7
      // right by one gives -4, while -7 / 2 is -3, and masking it with 1 gives 1, while the
      // remainder is -1.
      auto same = A::from_vector(std::vector<typename A::Native>(static_cast<size_t>(values->length()), d));
      auto one = A::from_vector({d});
      for (auto fn : {div, rem}) {
        auto want = fn(values, same);
        auto got = fn(values, scalar(one));
        // Both forms must succeed, so a divisor of 0, or of -1 where the smallest value is
        // present, can't be in these lists.
        ASSERT_TRUE(want && got);
        EXPECT_TRUE((*got)->equals(**want));
      }
    }
  };
  // Division by -1 of the smallest value overflows, so the small set leaves -1 out.
  check(Int8Array::from_vector(small), std::vector<int8_t>{1, 2, 4, 64, 3, -2, -4, 127, -128});
  auto b = Int64Array::from_vector(big)->slice(1, static_cast<int64_t>(big.size()) - 1);  // at an offset
  // slice returns the general array type, but check takes its element type from the concrete one,
  // hence the cast. 2^62 is the largest power of two an int64_t can hold.
  check(std::static_pointer_cast<const Int64Array>(b), std::vector<int64_t>{1, 2, 8, int64_t{1} << 40, int64_t{1} << 62, 6, -8});
  // 65535 and 32768 have the top bit set, so treating them as signed would give wrong quotients.
  check(UInt16Array::from_vector({0, 1, 7, 8, 9, 65535}), std::vector<uint16_t>{1, 4, 32768, 3});
}

TEST(ArithmeticTest, FloatsFollowIeee) {
  // Floating-point division by zero is no error, unlike the integer case: the rows give infinity,
  // -infinity, NaN and 2.75.
  auto l = Float64Array::from_vector({1, -1, 0, 5.5});
  auto r = Float64Array::from_vector({0, 0, 0, 2});
  auto q = *div(l, r);
  const auto& d = as<Float64Array>(*q);
  EXPECT_EQ(d.value(0), INFINITY);
  EXPECT_EQ(d.value(1), -INFINITY);
  EXPECT_TRUE(std::isnan(d.value(2)));
  EXPECT_EQ(as<Float64Array>(**rem(l, r)).value(3), 1.5);
  // 1.5, 2.25 and their sum 3.75 are exact as halves, so the check needs no tolerance.
  auto h = add(Float16Array::from_vector({Half::from_float(1.5f)}), Float16Array::from_vector({Half::from_float(2.25f)}));
  ASSERT_TRUE(h);
  EXPECT_EQ(as<Float16Array>(**h).value(0).to_float(), 3.75f);
}

TEST(LikeTest, PatternTable) {
  struct Case {
    const char* text;
    const char* pattern;
    bool like;
    bool ilike;
  };
  // An underscore takes one character and not one byte, as the é shows, and ILIKE folds É to é as
  // well. After a backslash, % and _ stand for themselves and a second backslash for one. A
  // backslash at the very end is literal, so that pattern matches the text with the backslash and
  // not the bare "abc".
  const Case cases[] = {
      {"hello", "hello", true, true},      {"hello", "h%", true, true},       {"hello", "%llo", true, true},
      {"hello", "%l%", true, true},        {"hello", "h_llo", true, true},    {"hello", "h_lo", false, false},
      {"Hello", "hello", false, true},     {"HÉLLO", "hé%", false, true},     {"héllo", "h_llo", true, true},
      {"", "%", true, true},               {"", "_", false, false},           {"a%b", "a\\%b", true, true},
      {"axb", "a\\%b", false, false},      {"a_b", "a\\_b", true, true},      {"a\\b", "a\\\\b", true, true},
      {"abc", "abc\\", false, false},      {"abc\\", "abc\\", true, true},    {"mississippi", "%iss%ppi", true, true},
      {"aaa", "%a%a%a%", true, true},      {"aa", "%a%a%a%", false, false},   {"x.y", "x.y", true, true},
  };
  // The padding entry is cut off by the slice, so row i of the array is case i.
  std::vector<std::optional<std::string_view>> texts = {"pad"};
  std::vector<bool> want_like, want_ilike;
  for (const auto& c : cases) {
    texts.push_back(c.text);
    EXPECT_EQ(LikeMatcher(c.pattern, false, U'\\').matches(c.text), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(LikeMatcher(c.pattern, true, U'\\').matches(c.text), c.ilike) << c.text << " ILIKE " << c.pattern;
  }
  texts.push_back(std::nullopt);
  auto arr = StringArray::from_optional(texts)->slice(1, static_cast<int64_t>(texts.size()) - 1);
  // Row 0 is "hello", which contains an l. The last row is the null appended after the cases, and
  // it must stay null.
  auto got = like(arr, scalar(StringArray::from_vector({"%l%"})));
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->is_null((*got)->length() - 1));
  EXPECT_TRUE((*got)->value(0));
  auto negated = nlike(arr, scalar(StringArray::from_vector({"%l%"})));
  EXPECT_FALSE((*negated)->value(0));
  // A custom escape character, and per-row patterns.
  EXPECT_TRUE(LikeMatcher("10#%", false, U'#').matches("10%"));
  // Each text is tested against the pattern in its own row: "ab" against "a%", "cd" against "x%".
  auto per_row = like(StringArray::from_vector({"ab", "cd"}), LargeStringArray::from_vector({"a%", "x%"}));
  ASSERT_TRUE(per_row);  // Utf8 text against LargeUtf8 patterns
  EXPECT_TRUE((*per_row)->value(0));
  EXPECT_FALSE((*per_row)->value(1));
  // Numbers are refused; they are not turned into text first.
  EXPECT_FALSE(like(Int32Array::from_vector({1}), scalar(StringArray::from_vector({"1"}))));
}

TEST(PartitionTest, RunsOfEqualRowsWithNullsEqual) {
  auto a = Int32Array::from_optional({9, 1, 1, std::nullopt, std::nullopt, 2, 2, 2})->slice(1, 7);
  auto b = StringArray::from_optional({"q", "x", "x", "y", "y", "y", std::nullopt, std::nullopt})->slice(1, 7);
  auto one = partition({a});
  ASSERT_TRUE(one);
  // Ranges are half open: rows 0 and 1 hold 1, rows 2 and 3 are null and form one run, and rows 4
  // to 6 hold 2.
  EXPECT_EQ(*one, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {2, 4}, {4, 7}}));
  auto two = partition({a, b});
  ASSERT_TRUE(two);
  // A change in any column starts a new range. In b the value turns from "y" to null at row 5,
  // which splits the last run at a point where a stays at 2.
  EXPECT_EQ(*two, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {2, 4}, {4, 5}, {5, 7}}));
  auto empty = partition({Int32Array::from_vector({})});
  // No rows is a valid input with no ranges, whereas no columns at all, tested below, is an error
  // because there is no row count to go by.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(partition({a, Int32Array::from_vector({1})}));
  EXPECT_FALSE(partition({}));
}

TEST(MinMaxTest, TotalOrderAndNulls) {
  auto f = Float64Array::from_optional({kNaN, 3, -1, std::nullopt, -kNaN, 2})->slice(1, 5);
  // The positive NaN was sliced off, so 3 is the maximum, while -NaN is below all other values and
  // is the minimum.
  EXPECT_EQ(as<Float64Array>(**max(*f)).value(0), 3);
  EXPECT_TRUE(std::signbit(as<Float64Array>(**min(*f)).value(0)) && std::isnan(as<Float64Array>(**min(*f)).value(0)));
  auto g = Float64Array::from_vector({1, kNaN});
  EXPECT_TRUE(std::isnan(as<Float64Array>(**max(*g)).value(0)));
  auto s = StringArray::from_optional({"zz", "b", std::nullopt, "a", "c"})->slice(1, 4);
  EXPECT_EQ(binary_value(**min(*s), 0), "a");
  EXPECT_EQ(binary_value(**max(*s), 0), "c");
  auto none = max(*Int32Array::from_optional({std::nullopt, std::nullopt}));
  ASSERT_TRUE(none);
  // Without a valid value the result is still one row, holding null, so a caller must check for
  // null before reading it.
  EXPECT_EQ((*none)->length(), 1);
  EXPECT_TRUE((*none)->is_null(0));
  EXPECT_EQ(min_value(as<Int32Array>(*Int32Array::from_optional({4, std::nullopt, -2}))), -2);

  // Columns without nulls, sliced: both zeros and both NaNs keep their total order.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto h = Float32Array::from_vector({-5, 0.0f, -0.0f, nan, 7, -nan, 1})->slice(1, 5);
  // NaN is not equal even to itself, so the two results are told apart by isnan together with the
  // sign bit.
  float lo = as<Float32Array>(**min(*h)).value(0), hi = as<Float32Array>(**max(*h)).value(0);
  EXPECT_TRUE(std::isnan(lo) && std::signbit(lo));
  EXPECT_TRUE(std::isnan(hi) && !std::signbit(hi));
  auto zeros = Float32Array::from_vector({0.0f, -0.0f});
  // -0.0 == 0.0 holds, so a comparison by value could not tell which zero came back; the sign bit
  // can.
  EXPECT_TRUE(std::signbit(as<Float32Array>(**min(*zeros)).value(0)));
  EXPECT_FALSE(std::signbit(as<Float32Array>(**max(*zeros)).value(0)));
  // UINT64_MAX read as signed would be -1 and turn up as the minimum.
  auto u = UInt64Array::from_vector({5, UINT64_MAX, 0, 9});
  EXPECT_EQ(as<UInt64Array>(**min(*u)).value(0), 0u);
  EXPECT_EQ(as<UInt64Array>(**max(*u)).value(0), UINT64_MAX);
  // The slice leaves both limits of int8, the smaller one twice.
  auto i8 = Int8Array::from_vector({3, -128, 127, -128})->slice(1, 3);
  EXPECT_EQ(as<Int8Array>(**min(*i8)).value(0), -128);
  EXPECT_EQ(as<Int8Array>(**max(*i8)).value(0), 127);
}

TEST(SumTest, ValidRowsOnly) {
  // The slice leaves 1, null and 2: the 100 before it must not be added, and the null is skipped.
  EXPECT_EQ(as<Int32Array>(**sum(*Int32Array::from_optional({100, 1, std::nullopt, 2})->slice(1, 3))).value(0), 3);
  // A column without valid rows sums to null and not to zero.
  EXPECT_TRUE((*sum(*Float64Array::from_optional({std::nullopt})))->is_null(0));
  // The sum keeps the column's type, so 200 overflows int8 and is reported instead of wrapped.
  auto over = sum(*Int8Array::from_vector({100, 100}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::ArithmeticOverflow);
  EXPECT_FALSE(sum(*StringArray::from_vector({"a"})));
}

TEST(ZipTest, PicksByMaskWithScalars) {
  // The rows pair the mask true, false, null, true with "a", "b", "c", null. A null in the mask
  // picks the second source, as false does, so row 2 is "else", while row 3 takes its null from
  // the first source.
  auto mask = BooleanArray::from_optional({false, true, false, std::nullopt, true})->slice(1, 4);
  auto t = StringArray::from_optional({"skip", "a", "b", "c", std::nullopt})->slice(1, 4);
  auto out = zip(as<BooleanArray>(*mask), t, scalar(StringArray::from_vector({"else"})));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->debug_string(), "StringArray\n[\n  \"a\",\n  \"else\",\n  \"else\",\n  null,\n]");
  // Both sources must have one type, and a one-row array that isn't wrapped in scalar fails on its
  // length.
  EXPECT_FALSE(zip(as<BooleanArray>(*mask), t, Int32Array::from_vector({1, 2, 3, 4})));
  EXPECT_FALSE(zip(as<BooleanArray>(*mask), t, StringArray::from_vector({"x"})));
}

}  // namespace
}  // namespace arrow::compute
