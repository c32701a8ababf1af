// take, filter, concat and interleave against a row-by-row reference, on inputs that
// start at non-zero offsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/row_equal.h"
#include "platform/arrow/tests/fixtures.h"

namespace arrow::compute {
namespace {

using testing::sample_arrays;

// A check on the buffers themselves, since comparing rows could pass on an array whose layout is
// still malformed.
void expect_valid(const ArrayRef& a, const std::string& what) {
  auto r = a->data().validate_full();
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().message());
}

TEST(TakeTest, EveryKindMatchesReference) {
  // Indices with a null, a repeat and reversed order, themselves sliced.
  auto idx32 = UInt32Array::from_optional({99, 7, 0, std::nullopt, 3, 3, 5, 1})->slice(1, 7);
  // No nulls here, but a repeat and the index 7, so the sample arrays need at least 8 rows. In
  // idx32 the slice cuts off the 99, which would be out of bounds if take ignored the offset of
  // its indices.
  auto idx64 = UInt64Array::from_vector({2, 2, 6, 4, 7, 0});
  auto empty = UInt32Array::from_vector({});
  for (const auto& [name, values] : sample_arrays()) {
    for (const ArrayRef& idx : std::vector<ArrayRef>{idx32, idx64, empty}) {
      auto out = take(*values, *idx);
      ASSERT_TRUE(out) << name << ": " << out.error().message();
      ASSERT_EQ((*out)->length(), idx->length()) << name;
      EXPECT_TRUE((*out)->data_type()->equals(*values->data_type())) << name;
      expect_valid(*out, name);
      for (int64_t i = 0; i < idx->length(); ++i) {
        if (idx->is_null(i)) {
          // The logical null is asked for because some types, such as unions, have no validity
          // bitmap of their own to carry a null index.
          EXPECT_TRUE((*out)->is_logical_null(i)) << name << " row " << i;
          continue;
        }
        int64_t j = idx->type_id() == TypeId::UInt32 ? as<UInt32Array>(*idx).value(i)
                                                      : static_cast<int64_t>(as<UInt64Array>(*idx).value(i));
        EXPECT_TRUE(rows_equal(**out, i, *values, j)) << name << " row " << i;
      }
    }
  }
}

TEST(TakeTest, RejectsOutOfBoundsAndNonIntegerIndices) {
  // The slice holds 2 and 3. Index 2 would still hit the parent's memory, so this shows that
  // bounds follow the slice's length.
  auto values = Int32Array::from_vector({1, 2, 3})->slice(1, 2);
  auto r = take(*values, *UInt32Array::from_vector({0, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Array index out of bounds, cannot get item at index 2 from 2 entries");
  EXPECT_FALSE(take(*values, *Int64Array::from_vector({-1})));
  EXPECT_FALSE(take(*values, *Float32Array::from_vector({0})));
  // A null index may hold any value.
  EXPECT_TRUE(take(*values, *UInt32Array::from_optional({std::nullopt})));
}

// Long index arrays take the vector gathers: runs of consecutive indices (some crossing
// a block's edge), sorted ones close together, descending ones, repeats and random ones, with a tail, for
// 4- and 8-byte values and strings; a bad index anywhere - inside a block, in the tail,
// negative - still fails.
TEST(TakeTest, GathersAndRunsOnLongInputs) {
  std::mt19937 rng(11);
  const int64_t n = 1000;
  // Three extra rows let the slices below start at offset 3, which is not on a byte boundary of
  // the validity bits.
  std::vector<std::optional<int64_t>> vals(n + 3);
  std::vector<std::optional<std::string>> strs(n + 3);
  for (size_t i = 0; i < vals.size(); ++i) {
    if (rng() % 9 == 0) continue;
    // The factor keeps the values distinct, also after rounding to float, so a gather from the
    // wrong row cannot match by chance.
    vals[i] = static_cast<int64_t>(i) * 1000003;
    // Lengths run from 0 to 4, so empty strings occur beside nulls.
    strs[i] = std::string(rng() % 5, static_cast<char>('a' + i % 26));
  }
  // These views point into strs, which must stay alive and unchanged while they are in use.
  std::vector<std::optional<std::string_view>> views(strs.begin(), strs.end());
  std::vector<std::optional<float>> floats;
  for (const auto& v : vals) floats.push_back(v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt);
  std::vector<std::pair<const char*, ArrayRef>> arrays = {
      {"int64", Int64Array::from_optional(vals)->slice(3, n)},
      {"float32", Float32Array::from_optional(floats)->slice(3, n)},
      {"int32 without nulls", Int32Array::from_vector(std::vector<int32_t>(n, 5))},
      {"utf8", StringArray::from_optional(views)->slice(3, n)},
  };
  std::vector<int32_t> idx;
  // Eleven runs starting at 5, 42 and so on up to 375. As 29 is odd, their edges drift against any
  // power-of-two block size.
  for (int32_t s = 5; s < 400; s += 37) {
    for (int32_t k = 0; k < 29; ++k) idx.push_back(s + k);  // runs of 29 from odd starts
  }
  // Sorted with repeats and gaps (blocks inside a short window), also against the end.
  for (int32_t lo : {500, static_cast<int32_t>(n) - 40}) {
    // 200 draws from 40 values must repeat some. The second window covers 960 to 999, so it ends
    // exactly on the last row.
    std::vector<int32_t> near(200);
    for (auto& x : near) x = lo + static_cast<int32_t>(rng() % 40);
    std::sort(near.begin(), near.end());
    idx.insert(idx.end(), near.begin(), near.end());
  }
  // Descending within a window, and one index repeated over whole blocks.
  for (int32_t k = 0; k < 40; ++k) idx.push_back(700 - k);
  for (int32_t k = 0; k < 40; ++k) idx.push_back(321);
  for (int k = 0; k < 300; ++k) idx.push_back(static_cast<int32_t>(rng() % n));
  idx.push_back(n - 1);
  std::vector<uint32_t> uidx(idx.begin(), idx.end());
  // There are 1100 indices in all. The unsigned copy is sliced to 1095, which starts at offset 2
  // and leaves a tail of 7 after blocks of 8. Signed and unsigned indices are both covered.
  std::vector<ArrayRef> index_arrays = {Int32Array::from_vector(idx), UInt32Array::from_vector(uidx)->slice(2, idx.size() - 5)};
  for (const auto& [name, values] : arrays) {
    for (const auto& ia : index_arrays) {
      auto out = take(*values, *ia);
      ASSERT_TRUE(out) << name;
      expect_valid(*out, name);
      for (int64_t i = 0; i < ia->length(); ++i) {
        int64_t j = ia->type_id() == TypeId::Int32 ? as<Int32Array>(*ia).value(i) : as<UInt32Array>(*ia).value(i);
        ASSERT_TRUE(rows_equal(**out, i, *values, j)) << name << " row " << i;
      }
    }
    // The bad index goes near the start, further in, and on the very last position. 1000 is the
    // first row out of range, and -1 must not be taken for a large valid index.
    for (size_t at : {size_t{3}, size_t{40}, idx.size() - 1}) {
      for (int32_t bad : {static_cast<int32_t>(n), -1}) {
        auto b = idx;
        b[at] = bad;
        EXPECT_FALSE(take(*values, *Int32Array::from_vector(b))) << name << " at " << at << " index " << bad;
      }
    }
    // A block whose other indices sit just after a bad first one, or run past the end
    // from just before it, is in a short window yet not in bounds.
    std::vector<int32_t> after_negative = {-1};
    std::vector<int32_t> past_end;
    // This builds -1 followed by 0 to 30, and 980 to 1010, of which the first 20 are valid.
    // Checking just one end of such a block would miss the bad indices in one of the two.
    for (int32_t k = 0; k < 31; ++k) {
      after_negative.push_back(k);
      past_end.push_back(static_cast<int32_t>(n) - 20 + k);
    }
    EXPECT_FALSE(take(*values, *Int32Array::from_vector(after_negative))) << name;
    EXPECT_FALSE(take(*values, *Int32Array::from_vector(past_end))) << name;
  }
}

TEST(FilterTest, EveryKindMatchesReference) {
  // After the slice the mask reads true, false, true, null, true, true, false, false, so rows 0,
  // 2, 4 and 5 are kept.
  auto mask = BooleanArray::from_optional({false, true, false, true, std::nullopt, true, true, false, false, true})->slice(1, 8);
  for (const auto& [name, values] : sample_arrays()) {
    auto out = filter(*values, as<BooleanArray>(*mask));
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    expect_valid(*out, name);
    int64_t k = 0;
    for (int64_t i = 0; i < values->length(); ++i) {
      // A null in the mask counts as not selected. The reference keeps its own output position k,
      // which moves on kept rows alone.
      if (mask->is_null(i) || !as<BooleanArray>(*mask).value(i)) continue;
      EXPECT_TRUE(rows_equal(**out, k, *values, i)) << name << " row " << i;
      ++k;
    }
    EXPECT_EQ((*out)->length(), k) << name;
    auto none = filter(*values, *BooleanArray::from_vector(std::vector<bool>(8, false)));
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->length(), 0);
  }
  // Mask and values must have the same length; the shorter one does not decide.
  EXPECT_FALSE(filter(*Int32Array::from_vector({1}), *BooleanArray::from_vector({true, false})));
}

// The filter picks its path by width and selectivity: sparse visits, the processor's
// compress, whole-word copies and skips, and a scalar tail. Long inputs at odd offsets,
// with nulls, for every width those paths exist for, under masks that are random or made
// of long runs (whole mask words set or clear, also at the slice's ends).
TEST(FilterTest, EveryPathOnLongInputs) {
  std::mt19937 rng(3);
  // 2990 is 46 words of 64 bits plus 46 rows, so the tail after the whole words is never empty.
  const int64_t n = 2990;
  std::vector<std::optional<int64_t>> vals(n + 11);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = rng() % 7 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(i));
  Int8Builder i8;
  Int16Builder i16;
  Float32Builder f32;
  std::vector<std::optional<i128>> d128;
  BooleanBuilder bools;
  for (const auto& v : vals) {
    if (!v) {
      // Each builder gets its null in the same step, which keeps all of them at the same row.
      i8.append_null(), i16.append_null(), f32.append_null(), d128.push_back(std::nullopt), bools.append_null();
      continue;
    }
    // The int8 cast wraps, so its values repeat every 256 rows. The int16 values stay below 21,100
    // and fit.
    i8.append_value(static_cast<int8_t>(*v)), i16.append_value(static_cast<int16_t>(*v * 7));
    // Shifting by 70 puts the whole number in the upper 64 bits, so a path that moved just the
    // lower half of each value would be caught.
    f32.append_value(static_cast<float>(*v) / 2), d128.push_back(static_cast<i128>(*v) << 70);
    bools.append_value(*v % 3 == 0);
  }
  std::vector<std::pair<const char*, ArrayRef>> arrays = {
      {"int8", i8.finish()->slice(5, n)},    {"int16", i16.finish()->slice(5, n)},
      {"float32", f32.finish()->slice(5, n)}, {"int64", Int64Array::from_optional(vals)->slice(5, n)},
      {"decimal128", Decimal128Array::from_optional(d128, decimal128(38, 0))->slice(5, n)}, {"bool", bools.finish()->slice(5, n)},
      {"int32 without nulls", Int32Array::from_vector(std::vector<int32_t>(n + 3, 9))->slice(3, n)},
  };
  std::vector<std::pair<std::string, std::vector<bool>>> masks;
  for (int percent : {1, 50, 99, 100}) {
    std::vector<bool> m(n + 7);
    // vector<bool> hands out proxy objects, not references to bool, hence auto&&. At 100 percent
    // the comparison always holds and every row is kept.
    for (auto&& b : m) b = static_cast<int>(rng() % 100) < percent;
    masks.push_back({std::to_string(percent) + "%", m});
  }
  std::vector<bool> runs(n + 7);
  // Rows alternate between 150 set and 150 clear, long enough for whole 64-bit words to be set.
  // Every 97th row is set as well, such as 194, which puts lone bits into the clear stretches.
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 150) % 2 == 0 || i % 97 == 0;
  masks.push_back({"runs", runs});
  for (const auto& [mname, m] : masks) {
    // The mask starts at bit 7 while the values start at 5 or 3, so the two never share a position
    // within a byte.
    auto mask = BooleanArray::from_vector(m)->slice(7, n);
    for (const auto& [name, values] : arrays) {
      auto out = filter(*values, as<BooleanArray>(*mask));
      ASSERT_TRUE(out) << name;
      expect_valid(*out, name);
      int64_t k = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (!as<BooleanArray>(*mask).value(i)) continue;
        ASSERT_TRUE(rows_equal(**out, k, *values, i)) << name << " " << mname << " row " << i;
        ++k;
      }
      EXPECT_EQ((*out)->length(), k) << name << " " << mname;
    }
  }
}

TEST(ConcatTest, EveryKindMatchesReference) {
  for (const auto& [name, values] : sample_arrays()) {
    // Rows 0 to 2, an empty part, rows 3 to 7, then rows 1 and 2 again: 10 rows, with the last
    // part going backwards in the source.
    std::vector<ArrayRef> parts = {values->slice(0, 3), values->slice(3, 0), values->slice(3, 5), values->slice(1, 2)};
    auto out = concat(parts);
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    expect_valid(*out, name);
    int64_t k = 0;
    for (const auto& p : parts) {
      for (int64_t i = 0; i < p->length(); ++i, ++k) EXPECT_TRUE(rows_equal(**out, k, *p, i)) << name << " row " << k;
    }
    EXPECT_EQ((*out)->length(), k);
  }
  EXPECT_FALSE(concat(std::vector<ArrayRef>{Int32Array::from_vector({1}), Int64Array::from_vector({1})}));
  // With no input there is no type to give the result, so this is an error and not an empty array.
  EXPECT_FALSE(concat(std::vector<ArrayRef>{}));
}

// Arrays without nulls, nested lists of binaries included, are joined in one pass over
// their rows: slices at odd offsets, empty parts and lists whose rows cover only part of
// their values keep every row.
TEST(ConcatTest, NestedListsWithoutNullsKeepTheirRows) {
  ListBuilder<ListBuilder<LargeBinaryBuilder>> nested{ListBuilder<LargeBinaryBuilder>{LargeBinaryBuilder{}}};
  ListBuilder<LargeBinaryBuilder> flat{LargeBinaryBuilder{}};
  Int64Builder ints;
  for (int r = 0; r < 40; ++r) {
    for (int i = 0; i < r % 4; ++i) {
      // Row r has r % 4 inner lists, and inner list i has (r + i) % 3 binaries. Row 7 gets three
      // lists with 1, 2 and 0 entries, so empty lists occur at both levels.
      for (int j = 0; j < (r + i) % 3; ++j) nested.values().values().append_value(std::string(static_cast<size_t>(r + j), 'a' + static_cast<char>(j)));
      // append closes the list over the values added since the last one, so it must follow them;
      // the same holds for the outer append.
      nested.values().append(true);
    }
    nested.append(true);
    for (int j = 0; j < r % 5; ++j) flat.values().append_value(std::to_string(r * 10 + j));
    flat.append(true);
    ints.append_value(r * 3);
  }
  const std::vector<std::pair<const char*, ArrayRef>> arrays = {
      {"list of lists of binaries", nested.finish()}, {"list of binaries", flat.finish()}, {"int64", ints.finish()}};
  for (const auto& [name, values] : arrays) {
    // The parts hold 7, 0, 1, 23 and 1 rows, 32 in all, and jump back and forth, so list offsets
    // cannot be copied without rebasing them.
    std::vector<ArrayRef> parts = {values->slice(3, 7), values->slice(10, 0), values->slice(0, 1), values->slice(17, 23),
                                   values->slice(5, 1)};
    auto out = concat(parts);
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    expect_valid(*out, name);
    EXPECT_EQ((*out)->null_count(), 0) << name;
    int64_t k = 0;
    for (const auto& p : parts) {
      for (int64_t i = 0; i < p->length(); ++i, ++k) EXPECT_TRUE(rows_equal(**out, k, *p, i)) << name << " row " << k;
    }
    EXPECT_EQ((*out)->length(), k) << name;
  }
}

// A copy of a slice holds its rows alone, at offset 0, in buffers of its own; the one array
// concat hands back is the slice itself.
TEST(ConcatTest, CopyRowsOfASliceHoldsOnlyItsRows) {
  for (const auto& [name, values] : sample_arrays()) {
    // With 4 rows or more, the slice of rows 1 and 2 leaves data on both sides that the copy must
    // drop.
    if (values->length() < 4) continue;
    const ArrayRef slice = values->slice(1, 2);
    auto copy = copy_rows(*slice);
    ASSERT_TRUE(copy) << name << ": " << copy.error().message();
    expect_valid(*copy, name);
    ASSERT_EQ((*copy)->length(), 2) << name;
    EXPECT_EQ((*copy)->offset(), 0) << name;
    for (int64_t i = 0; i < 2; ++i) EXPECT_TRUE(rows_equal(**copy, i, *slice, i)) << name << " row " << i;
    for (size_t b = 0; b < (*copy)->data().buffers.size() && b < values->data().buffers.size(); ++b) {
      // Empty buffers are skipped because their addresses say nothing about sharing.
      if (values->data().buffers[b].size() == 0) continue;
      EXPECT_NE((*copy)->data().buffers[b].data(), values->data().buffers[b].data()) << name << " buffer " << b;
    }
  }
  auto big = Int64Array::from_vector(std::vector<int64_t>(100'000, 7));
  auto few = copy_rows(*big->slice(50'000, 3));
  ASSERT_TRUE(few);
  // Three int64 values need 24 bytes and the source holds 800,000, so the limit allows for padding
  // but not for a kept parent buffer.
  EXPECT_LT((*few)->memory_size(), 1024);
  // The slice's buffer pointer equals the parent's although the slice starts at row 5, because the
  // offset is kept beside the buffer.
  EXPECT_EQ((*concat(std::vector<ArrayRef>{big->slice(5, 3)}))->data().buffers[0].data(), big->data().buffers[0].data());
}

TEST(ConcatTest, DictionariesMergeAndDetectKeyOverflow) {
  auto dict = [](std::vector<std::string> vals, std::vector<std::optional<int8_t>> keys) {
    // The views refer to the parameter vals, which lives until the lambda returns.
    std::vector<std::string_view> v(vals.begin(), vals.end());
    return *DictionaryArray::try_new(Int8Array::from_optional(keys), StringArray::from_vector(v));
  };
  auto a = dict({"x", "y"}, {0, 1, std::nullopt, 0});
  auto b = dict({"y", "z"}, {1, 0, 0});
  // The slice of a reads y, null, x and b reads z, y, y. The keys of b must be rewritten, as its
  // key 0 means y while key 0 in a means x.
  auto out = concat(std::vector<ArrayRef>{a->slice(1, 3), b});
  ASSERT_TRUE(out);
  const auto& d = as<DictionaryArray>(**out);
  EXPECT_EQ(d.values()->length(), 3);  // "y" is shared
  std::vector<std::optional<std::string>> want = {"y", std::nullopt, "x", "z", "y", "y"};
  for (int64_t i = 0; i < d.length(); ++i) {
    if (!want[i]) {
      EXPECT_TRUE(d.is_null(i));
      continue;
    }
    // Looking up each value through its key leaves the order of the merged dictionary open.
    EXPECT_EQ(binary_value(*d.values(), d.key(i)), *want[i]) << i;
  }
  // Same dictionary: the keys are joined and the values shared.
  auto same = concat(std::vector<ArrayRef>{a, a->slice(2, 2)});
  ASSERT_TRUE(same);
  EXPECT_EQ(as<DictionaryArray>(**same).values()->data().buffers[1].data(), a->values()->data().buffers[1].data());

  std::vector<std::string> v1, v2;
  std::vector<std::optional<int8_t>> k;
  // Each dictionary fits int8 keys by itself with keys 0 to 99. Together they have 200 distinct
  // values, more than the 128 keys from 0 to 127.
  for (int i = 0; i < 100; ++i) {
    v1.push_back("a" + std::to_string(i));
    v2.push_back("b" + std::to_string(i));
    k.push_back(static_cast<int8_t>(i));
  }
  auto big = concat(std::vector<ArrayRef>{dict(v1, k), dict(v2, k)});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::DictionaryKeyOverflow);
}

TEST(ConcatTest, Batches) {
  auto s = schema({field("a", int32()), field("b", utf8())});
  auto b1 = *RecordBatch::try_new(s, {Int32Array::from_vector({1, 2}), StringArray::from_vector({"x", "y"})});
  auto out = concat_batches(s, {b1, b1.slice(1, 1)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 3);
  EXPECT_EQ(binary_value(*out->column(1), 2), "y");
  // Unlike concat, this gets a schema, so an empty list of batches can still give a batch with no
  // rows.
  auto none = concat_batches(s, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
}

TEST(InterleaveTest, PicksRowsAcrossArrays) {
  for (const auto& [name, values] : sample_arrays()) {
    std::vector<ArrayRef> arrays = {values->slice(0, 4), values->slice(4, 4)};
    // Each pair is the array, then the row in it. With halves of 4 rows the picks are source rows
    // 4, 2, 4, 3 and 7, so one row is taken twice and the order is not kept.
    std::vector<std::pair<size_t, size_t>> picks = {{1, 0}, {0, 2}, {1, 0}, {0, 3}, {1, 3}};
    auto out = interleave(arrays, picks);
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    expect_valid(*out, name);
    ASSERT_EQ((*out)->length(), 5);
    for (size_t i = 0; i < picks.size(); ++i) {
      EXPECT_TRUE(rows_equal(**out, static_cast<int64_t>(i), *arrays[picks[i].first], static_cast<int64_t>(picks[i].second)))
          << name << " row " << i;
    }
  }
  auto a = Int32Array::from_vector({1, 2});
  // The first case names an array that is not there, the second a row one past the end of a.
  EXPECT_FALSE(interleave({a}, {{1, 0}}));
  EXPECT_FALSE(interleave({a}, {{0, 2}}));
  EXPECT_FALSE(interleave({}, {}));
  // One array is enough to fix the type, so no picks give an empty array, while no arrays at all
  // is an error.
  auto empty = interleave({a}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 0);
}

}  // namespace
}  // namespace arrow::compute
