/*
 * Casts small hand-made arrays and compares the printed result, or single values where the bits
 * matter, with answers written out by hand. With default options a value that can't be converted
 * becomes null, while CastOptions{false} makes the same value fail the whole cast, so several
 * cases run one input both ways. Inputs are often slices, so a cast that ignored the offset would
 * read a wrong row. The last test puts type pairs to can_cast, which needs no data.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/row_equal.h"
#include "platform/arrow/tests/fixtures.h"

namespace arrow::compute {
namespace {

// Folds success and failure into one string, so a cast that fails unexpectedly shows its error
// text in the EXPECT_EQ output instead of dereferencing an empty result.
std::string show(const Result<ArrayRef>& r) { return r ? (*r)->debug_string() : "error: " + r.error().to_string(); }

TEST(CastTest, NumbersSafeAndUnsafe) {
  // The slice leaves 1, -129, 127, null, -128. The strict cast below must name -129, not 1000,
  // which proves that rows outside the slice are not examined.
  auto src = Int32Array::from_optional({1000, 1, -129, 127, std::nullopt, -128})->slice(1, 5);
  EXPECT_EQ(show(cast(*src, int8())), "PrimitiveArray<Int8>\n[\n  1,\n  null,\n  127,\n  null,\n  -128,\n]");
  auto strict = cast(*src, int8(), CastOptions{false});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ErrorKind::Cast);
  EXPECT_EQ(strict.error().message(), "Can't cast value -129 to type Int8");
  EXPECT_EQ(show(cast(*Int64Array::from_vector({-1, 5}), uint32())), "PrimitiveArray<UInt32>\n[\n  null,\n  5,\n]");
  // The fraction is dropped toward zero, so -1.9 gives -1 and not -2. NaN and 3e9 have no int32
  // value, while 2147483647.0 is exact in a double and is the largest one that fits.
  auto f = Float64Array::from_vector({1.9, -1.9, NAN, 3e9, 2147483647.0});
  EXPECT_EQ(show(cast(*f, int32())), "PrimitiveArray<Int32>\n[\n  1,\n  -1,\n  null,\n  null,\n  2147483647,\n]");
  // 16777217 is 2^24 + 1, one bit more than a float's significand holds. It rounds to 16777216:
  // lost precision is accepted, unlike a value out of range.
  EXPECT_EQ(show(cast(*Int32Array::from_vector({16777217}), float32())), "PrimitiveArray<Float32>\n[\n  16777216.0,\n]");
  EXPECT_EQ(show(cast(*UInt64Array::from_vector({UINT64_MAX}), float64())), "PrimitiveArray<Float64>\n[\n  1.8446744073709552e19,\n]");
  EXPECT_EQ(show(cast(*BooleanArray::from_optional({true, std::nullopt}), int16())),
            "PrimitiveArray<Int16>\n[\n  1,\n  null,\n]");
  EXPECT_EQ(show(cast(*Float32Array::from_vector({0, 2.5}), boolean())), "BooleanArray\n[\n  false,\n  true,\n]");
}

TEST(CastTest, FloatToHalfRoundsToNearestEven) {
  // Halves next to 1.0 are 2^-10 apart. The second value is 1 + 2^-11, midway between 0x3C00 and
  // 0x3C01, and the third is 1 + 3 * 2^-11, midway between 0x3C01 and 0x3C02; both ties go to the
  // even pattern. 70000 lies beyond the largest half, 65504, and becomes infinity.
  auto f = Float32Array::from_vector({1.0f, 1.00048828125f, 1.00146484375f, 70000.0f, -0.0f, NAN});
  auto h = cast(*f, float16());
  ASSERT_TRUE(h);
  const auto& a = as<Float16Array>(**h);
  EXPECT_EQ(a.value(0).bits, 0x3C00);
  EXPECT_EQ(a.value(1).bits, 0x3C00);
  EXPECT_EQ(a.value(2).bits, 0x3C02);
  EXPECT_EQ(a.value(3).bits, 0x7C00);
  EXPECT_EQ(a.value(4).bits, 0x8000);
  EXPECT_TRUE(a.value(5).is_nan());
  auto back = cast(a, float64());
  ASSERT_TRUE(back);
  EXPECT_EQ(as<Float64Array>(**back).value(2), 1.001953125);
  // Just above the tie, so the answer is the next half up, 1 + 2^-10. Going through float first
  // would lose the 1e-9, leave an exact tie and round down to 1.0.
  EXPECT_EQ(show(cast(*Float64Array::from_vector({1.00048828125 + 1e-9}), float16())),
            "PrimitiveArray<Float16>\n[\n  1.0009766,\n]");
}

TEST(CastTest, TextAndBinary) {
  auto s = StringArray::from_optional({"skip", "a", std::nullopt, "héllo", ""})->slice(1, 4);
  auto large = cast(*s, large_utf8());
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)->data_type()->id(), TypeId::LargeUtf8);
  // Null rows stand as an empty string on both sides, so binary_value is asked about valid rows
  // alone.
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ((*large)->is_null(i) ? "" : binary_value(**large, i), s->is_null(i) ? "" : binary_value(*s, i));
  auto back = cast(**large, utf8());
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->equals(*s));
  // The byte 0xFF can't occur in UTF-8, so the second value has no string form: null by default,
  // an error in strict mode.
  auto bin = BinaryArray::from_vector({"ok", "\xff\xfe"});
  EXPECT_EQ(show(cast(*bin, utf8())), "StringArray\n[\n  \"ok\",\n  null,\n]");
  EXPECT_FALSE(cast(*bin, utf8(), CastOptions{false}));
  // The whole text must parse, so "1e3" is no integer but is 1000 as a float further down, and the
  // empty string is null for both. A leading plus sign is accepted.
  auto nums = StringArray::from_vector({"12", "-3", "x", "+4", "", "1e3"});
  EXPECT_EQ(show(cast(*nums, int32())), "PrimitiveArray<Int32>\n[\n  12,\n  -3,\n  null,\n  4,\n  null,\n  null,\n]");
  auto bad = cast(*nums, int32(), CastOptions{false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Cannot cast string 'x' to value of Int32 type");
  EXPECT_EQ(show(cast(*nums, float64())),
            "PrimitiveArray<Float64>\n[\n  12.0,\n  -3.0,\n  null,\n  4.0,\n  null,\n  1000.0,\n]");
  EXPECT_EQ(show(cast(*Float64Array::from_vector({1.5, 2}), utf8())), "StringArray\n[\n  \"1.5\",\n  \"2.0\",\n]");
  EXPECT_EQ(show(cast(*StringArray::from_vector({"true", "No", "maybe"}), boolean())),
            "BooleanArray\n[\n  true,\n  false,\n  null,\n]");
}

TEST(CastTest, TextToTemporal) {
  auto s = StringArray::from_vector({"2018-12-31", "2018-12-31T01:02:03.5Z", "2018-12-31 01:02:03+01:00", "2018-02-30", "nope"});
  EXPECT_EQ(show(cast(*s, date32())),
            "PrimitiveArray<Date32>\n[\n  2018-12-31,\n  2018-12-31,\n  2018-12-31,\n  null,\n  null,\n]");
  // A bare date means midnight. An offset is taken off to reach UTC, so 01:02:03+01:00 is stored
  // as 00:02:03.
  EXPECT_EQ(show(cast(*s, timestamp(TimeUnit::Millisecond))),
            "PrimitiveArray<Timestamp(Millisecond, None)>\n[\n  2018-12-31T00:00:00,\n  2018-12-31T01:02:03.500,\n"
            "  2018-12-31T00:02:03,\n  null,\n  null,\n]");
  // February 30 has well-formed digits but is no calendar day, and it comes before "nope", so it
  // is the value the error names.
  auto strict = cast(*s, date32(), CastOptions{false});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "Cannot cast string '2018-02-30' to value of Date32 type");
  // Days since 1970-01-01, with -1 the day before. The cast to seconds multiplies by 86400: 17896
  // becomes 1546214400.
  auto d = Date32Array::from_vector({17896, -1});
  EXPECT_EQ(show(cast(*d, timestamp(TimeUnit::Second, "UTC"))),
            "PrimitiveArray<Timestamp(Second, Some(\"UTC\"))>\n[\n  2018-12-31T00:00:00+00:00,\n  1969-12-31T00:00:00+00:00,\n]");
  // One millisecond before the epoch belongs to the previous day. Division that truncates would
  // give day 0, 1970-01-01.
  auto ts = TimestampMillisecondArray::from_vector({-1});
  EXPECT_EQ(show(cast(*ts, date32())), "PrimitiveArray<Date32>\n[\n  1969-12-31,\n]");
  // A coarser unit truncates toward zero (-1500 ms is -1 s); dates floor.
  EXPECT_EQ(show(cast(*TimestampMillisecondArray::from_vector({-1500}), timestamp(TimeUnit::Second))),
            "PrimitiveArray<Timestamp(Second, None)>\n[\n  1969-12-31T23:59:59,\n]");
  // The fraction is cut off, not rounded: 1.999999999 s is 1 s.
  EXPECT_EQ(show(cast(*Time64NanosecondArray::from_vector({1999999999}), time32(TimeUnit::Second))),
            "PrimitiveArray<Time32(Second)>\n[\n  00:00:01,\n]");
  // Multiplying INT64_MAX seconds by 1000 leaves the int64 range, which strict mode must report
  // instead of wrapping.
  EXPECT_FALSE(cast(*TimestampSecondArray::from_vector({INT64_MAX}), timestamp(TimeUnit::Millisecond), CastOptions{false}));
  EXPECT_EQ(show(cast(*Int64Array::from_vector({86400000}), date64())), "PrimitiveArray<Date64>\n[\n  1970-01-02,\n]");
  EXPECT_EQ(show(cast(*d, utf8())), "StringArray\n[\n  \"2018-12-31\",\n  \"1969-12-31\",\n]");
}

TEST(CastTest, DecimalsAndTimes) {
  // The integers are unscaled: with scale 2, -12345 stands for -123.45 and 5 for 0.05.
  auto dec = Decimal128Array::from_optional({-12345, std::nullopt, 5}, decimal128(10, 2));
  EXPECT_EQ(show(cast(*dec, float64())), "PrimitiveArray<Float64>\n[\n  -123.45,\n  null,\n  0.05,\n]");
  EXPECT_EQ(show(cast(*dec, utf8())), "StringArray\n[\n  \"-123.45\",\n  null,\n  \"0.05\",\n]");
  // With scale 1, 7 is stored as 70, but 1000 would be 10000, five digits where the precision
  // allows four.
  EXPECT_EQ(show(cast(*Int32Array::from_vector({7, 1000}), decimal128(4, 1))),
            "PrimitiveArray<Decimal128(4, 1)>\n[\n  7.0,\n  null,\n]");
  EXPECT_FALSE(cast(*Int32Array::from_vector({1000}), decimal128(4, 1), CastOptions{false}));
  // Rescaling between decimals: half away from zero when the scale shrinks, precision checked.
  auto cents = Decimal128Array::from_optional({-12345, std::nullopt, 5, 14, -15}, decimal128(10, 2));
  // Dropping one digit turns -12345 into -1234.5 and then -1235, 5 into 0.5 and then 1, 14 into
  // 1.4 and then 1, and -15 into -1.5 and then -2.
  EXPECT_EQ(show(cast(*cents, decimal128(12, 1))),
            "PrimitiveArray<Decimal128(12, 1)>\n[\n  -123.5,\n  null,\n  0.1,\n  0.1,\n  -0.2,\n]");
  EXPECT_EQ(show(cast(*cents, decimal128(21, 4))),
            "PrimitiveArray<Decimal128(21, 4)>\n[\n  -123.4500,\n  null,\n  0.0500,\n  0.1400,\n  -0.1500,\n]");
  // -123.45 at scale 4 is -1234500, seven digits against a precision of six, so that row is null
  // although the wider type above holds it.
  EXPECT_EQ(show(cast(*cents, decimal128(6, 4))),
            "PrimitiveArray<Decimal128(6, 4)>\n[\n  null,\n  null,\n  0.0500,\n  0.1400,\n  -0.1500,\n]");
  EXPECT_FALSE(cast(*cents, decimal128(6, 4), CastOptions{false}));
  EXPECT_EQ(show(cast(*Float64Array::from_vector({1.005, -2.5, NAN}), decimal128(10, 1))),
            "PrimitiveArray<Decimal128(10, 1)>\n[\n  1.0,\n  -2.5,\n  null,\n]");
  EXPECT_EQ(show(cast(*StringArray::from_vector({"01:02:03.5", "25:00:00", "00:00"}), time32(TimeUnit::Millisecond))),
            "PrimitiveArray<Time32(Millisecond)>\n[\n  01:02:03.500,\n  null,\n  00:00:00,\n]");
}

TEST(CastTest, ListKinds) {
  ListBuilder<Float32Builder> lb{Float32Builder()};
  for (int r = 0; r < 5; ++r) {
    if (r == 2) {
      // The null row adds no child elements, so later rows sit earlier in the child array than two
      // elements per row would suggest.
      lb.append(false);
      continue;
    }
    lb.values().append_value(static_cast<float>(r));
    // 70000 turns into infinity as a half, which shows that elements are really converted. Row 3
    // holds a null element inside a valid list.
    if (r != 3) lb.values().append_value(70000.0f); else lb.values().append_null();
    lb.append(true);
  }
  auto lists = lb.finish()->slice(1, 4);
  auto half_item = field("item", float16(), true);
  auto large = cast(*lists, large_list(half_item));
  ASSERT_TRUE(large) << large.error().to_string();
  ASSERT_TRUE((*large)->data().validate_full());
  const auto& ll = as<LargeListArray>(**large);
  EXPECT_TRUE(ll.is_null(1));
  EXPECT_EQ(as<Float16Array>(*ll.value(0)).value(1).bits, 0x7C00);
  EXPECT_TRUE(ll.value(2)->is_null(1));
  // A fixed-size list has no offsets: row i starts at element 2 * i. The null row therefore needs
  // two filler elements, and reading 3.0 at the start of row 2 proves that the rows after it did
  // not shift.
  auto fixed = cast(*lists, fixed_size_list(half_item, 2));
  ASSERT_TRUE(fixed);
  ASSERT_TRUE((*fixed)->data().validate_full());
  const auto& fl = as<FixedSizeListArray>(**fixed);
  EXPECT_TRUE(fl.is_null(1));
  EXPECT_EQ(as<Float16Array>(*fl.value(2)).value(0).to_float(), 3.0f);
  // A row of another length: null when safe, an error otherwise.
  auto three = cast(*lists, fixed_size_list(half_item, 3));
  ASSERT_TRUE(three);
  // The three rows of length two don't fit a size of three, and the fourth was null already.
  EXPECT_EQ((*three)->null_count(), 4);
  EXPECT_FALSE(cast(*lists, fixed_size_list(half_item, 3), CastOptions{false}));
  // Fixed-size to fixed-size of the same size casts the elements; sizes must match.
  auto back = cast(**fixed, fixed_size_list(field("item", float32(), true), 2));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->is_null(1));
  // The value passed through a half on the way, so it stays infinite and doesn't return to 70000.
  EXPECT_EQ(as<Float32Array>(*as<FixedSizeListArray>(**back).value(0)).value(1), INFINITY);
  // Differing sizes are refused by type, even with default options, whereas a variable-length row
  // of the wrong length becomes null.
  EXPECT_FALSE(cast(**fixed, fixed_size_list(field("item", float32(), true), 4)));
  auto to_list = cast(**fixed, list(float64()));
  ASSERT_TRUE(to_list);
  EXPECT_EQ(as<ListArray>(**to_list).value_length(3), 2);
}

TEST(CastTest, Dictionaries) {
  StringDictionaryBuilder<Int8Type> b;
  for (const char* v : {"7", "x", "7", "12"}) (void)b.append_value(v);
  b.append_null();
  // The slice leaves the rows "x", "7", "12" and null, while the dictionary still holds its values
  // in the order they first came, "7" first.
  auto d = b.finish()->slice(1, 4);
  EXPECT_EQ(show(cast(*d, utf8())), "StringArray\n[\n  \"x\",\n  \"7\",\n  \"12\",\n  null,\n]");
  EXPECT_EQ(show(cast(*d, int32())), "PrimitiveArray<Int32>\n[\n  null,\n  7,\n  12,\n  null,\n]");
  auto wide = cast(*d, dictionary(uint32(), large_utf8()));
  ASSERT_TRUE(wide);
  EXPECT_TRUE((*wide)->data().validate_full());
  auto wide_values = cast(**wide, utf8());
  ASSERT_TRUE(wide_values);
  // Key and value types both changed, so the two arrays are compared after decoding them to plain
  // strings.
  EXPECT_TRUE((*wide_values)->equals(**cast(*d, utf8())));
  auto packed = cast(*StringArray::from_optional({"a", "b", "a", std::nullopt}), dictionary(int16(), utf8()));
  ASSERT_TRUE(packed);
  // Four rows share two distinct values, and the null takes no place in the dictionary.
  EXPECT_EQ(as<DictionaryArray>(**packed).values()->length(), 2);
  EXPECT_TRUE((*packed)->is_null(3));
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(std::to_string(i));
  // The views point into the strings of many, which must not change or go away before the array is
  // built.
  std::vector<std::string_view> views(many.begin(), many.end());
  // int8 keys run from 0 to 127, too few for 300 distinct values. This is an error even with
  // default options, since no single row is at fault.
  auto overflow = cast(*StringArray::from_vector(views), dictionary(int8(), utf8()));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::DictionaryKeyOverflow);
}

TEST(CastTest, SameTypeNullAndStructs) {
  for (const auto& [name, a] : testing::sample_arrays()) {
    auto same = cast(*a, a->data_type());
    ASSERT_TRUE(same) << name;
    // Comparing the buffer's address shows whether memory is shared. Arrays without buffers count
    // as a null pointer on both sides.
    EXPECT_EQ((*same)->data().buffers.empty() ? nullptr : (*same)->data().buffers[0].data(),
              a->data().buffers.empty() ? nullptr : a->data().buffers[0].data())
        << name;  // shared, not copied
    EXPECT_TRUE(can_cast(*a->data_type(), *a->data_type()));
  }
  auto n = cast(*new_null_array(null(), 2), list(utf8()));
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->null_count(), 2);
  auto s = *StructArray::try_new({field("a", int32())}, {Int32Array::from_vector({1, 300})}, std::nullopt);
  // The field names differ and the cast still goes through. 300 doesn't fit int8, so the child's
  // row is null.
  auto t = cast(*s, struct_({field("b", int8())}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(as<StructArray>(**t).column(0)->is_null(1));
}

TEST(CastTest, CanCastMatrix) {
  struct Case {
    DataTypeRef from, to;
    bool ok;
  };
  // The refusals are as deliberate as the rest: a list may change its kind and element type
  // together, but fixed sizes must agree, and a 256-bit decimal has no route to float64 although a
  // 128-bit one does.
  const Case cases[] = {
      {int32(), float16(), true},
      {utf8(), large_utf8(), true},
      {utf8(), timestamp(TimeUnit::Microsecond, "UTC"), true},
      {utf8(), time32(TimeUnit::Second), true},
      {utf8(), duration(TimeUnit::Second), false},
      {decimal128(10, 2), float64(), true},
      {decimal256(10, 2), float64(), false},
      {fixed_size_list(float32(), 8), fixed_size_list(float16(), 8), true},
      {fixed_size_list(float32(), 8), fixed_size_list(float32(), 4), false},
      {list(int32()), large_list(utf8()), true},
      {dictionary(int8(), utf8()), utf8(), true},
      {dictionary(int8(), utf8()), dictionary(uint32(), utf8()), true},
      {struct_({field("a", int8())}), int8(), false},
      {binary(), date32(), false},
      {utf8_view(), utf8(), false},
      {null(), struct_({field("a", int8())}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_cast(*c.from, *c.to), c.ok) << c.from->to_string() << " -> " << c.to->to_string();
  }
  // An unsupported pair of types is an error under default options too; it doesn't yield a column
  // of nulls.
  auto r = cast(*BinaryArray::from_vector({"x"}), date32());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Casting from Binary to Date32 not supported");
}

}  // namespace
}  // namespace arrow::compute
