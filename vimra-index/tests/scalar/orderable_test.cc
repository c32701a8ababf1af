/*
 * Checks how scalar values are ordered when they serve as index keys: which pairs compare and with
 * what sign, which pairs are refused and with what text, and which types may be indexed. Small
 * builders make one-row Arrow arrays and read row 0 back as a scalar, for kinds or bit patterns
 * that need a particular layout. The tables of cases then go through compare(), either by way of
 * order(), which reduces the result to a sign, or directly when an error is expected. The
 * remaining tests cover the steps around a comparison: bringing a query value to a map's type,
 * sorting inside a std::map, and refusing types without an order.
 */
#include "vimra-index/scalar/orderable.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <map>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"

namespace vimra::index {
namespace {

using sql::ScalarValue;

// Reads row 0 of a one-row array. The value() call expects the conversion to succeed, so a builder
// that makes a bad array stops the test here and not in a later comparison.
template <typename A>
ScalarValue one(std::shared_ptr<const A> array) {
  return ScalarValue::from_array(*array, 0).value();
}
// Goes through the bit pattern because two NaNs that differ only in payload, such as ...01 and
// ...02, cannot be told apart by a literal.
ScalarValue f64_bits(uint64_t bits) { return ScalarValue::float64(std::bit_cast<double>(bits)); }
// An empty v gives a null that still carries its precision and scale, which the refusal of two
// null decimals of unequal scale depends on.
ScalarValue dec128(std::optional<arrow::i128> v, uint8_t p, int8_t s) {
  return one(arrow::Decimal128Array::from_optional({v}, arrow::decimal128(p, s)));
}
// The width of the type is the length of the view, so bytes holding a zero need an explicit
// length: the three-byte "\x01\x02\x00" would otherwise end at its second byte.
ScalarValue fsb(std::string_view bytes) {
  return one(arrow::FixedSizeBinaryArray::from_optional(static_cast<int32_t>(bytes.size()), {bytes}).value());
}
ScalarValue day_time(int32_t days, int32_t ms) {
  return one(arrow::IntervalDayTimeArray::from_vector({arrow::IntervalDayTime{days, ms}}, arrow::interval(arrow::IntervalUnit::DayTime)));
}
ScalarValue month_day_nano(int32_t months, int32_t days, int64_t nanos) {
  return one(arrow::IntervalMonthDayNanoArray::from_vector({arrow::IntervalMonthDayNano{months, days, nanos}},
                                                           arrow::interval(arrow::IntervalUnit::MonthDayNano)));
}
// The type is fixed at precision 40 and scale 2, so two of these values differ by their unscaled
// number alone.
ScalarValue dec256(arrow::i128 v) {
  return one(arrow::Decimal256Array::from_vector({arrow::I256::from_i128(v)}, arrow::decimal256(40, 2)));
}
// Null is expressed by a null key, while the values array keeps one entry in both cases.
// dictionary(7) is key 0 into {7}; dictionary(nullopt) is a null key beside {0}.
ScalarValue dictionary(std::optional<int32_t> inner) {
  auto keys = arrow::Int8Array::from_optional({inner ? std::optional<int8_t>(0) : std::nullopt});
  auto values = arrow::Int32Array::from_vector({inner.value_or(0)});
  return one(arrow::DictionaryArray::try_new(keys, values).value());
}

// One value of a view kind in Arrow's view layout (short values are held inline).
ScalarValue view(const arrow::DataTypeRef& type, std::optional<std::string_view> bytes) {
  arrow::ArrayData d;
  d.type = type;
  d.length = 1;
  // One view takes 16 bytes: a 4-byte length and then up to 12 bytes of inline data. Callers must
  // therefore pass at most 12 bytes, as the copy below is not bounded by the row.
  std::vector<uint8_t> row(16, 0);
  if (bytes) {
    const auto n = static_cast<int32_t>(bytes->size());
    std::memcpy(row.data(), &n, 4);
    std::memcpy(row.data() + 4, bytes->data(), bytes->size());
  } else {
    // The row stays all zeros for a null; only the validity buffer marks it as one.
    d.nulls = arrow::NullBuffer::new_null(1);
  }
  d.buffers.push_back(arrow::Buffer::copy_from(row.data(), 16));
  return ScalarValue::from_one_row(arrow::make_array(std::move(d))).value();
}

// Gives -1, 0 or 1 for a against b. A refused pair fails the expectation and returns 99, which no
// case wants, so the caller's check also fails and prints the name of the case. The error in the
// message is read only on failure, since gtest evaluates streamed text only then.
int order(const ScalarValue& a, const ScalarValue& b) {
  auto c = OrderableScalarValue(a).compare(OrderableScalarValue(b));
  EXPECT_TRUE(c.has_value()) << a.debug_string() << " vs " << b.debug_string() << ": " << c.error().to_string();
  if (!c) return 99;
  return *c < 0 ? -1 : *c > 0 ? 1 : 0;
}

// Each row is checked in one direction only, a against b. Swapping the operands is not implied to
// work: an untyped null on the right is accepted here, but on the left of an Int32 it is refused
// in the next test.
TEST(OrderableScalarValue, OrdersWithinEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ScalarValue a, b;
    int want;
  };
  // Several rows pick numbers that a simpler comparison would get wrong. 90000000 ms is 25 hours,
  // yet it sorts below one day, so interval fields are compared in turn and not added up. Byte
  // 0x80 must count as 128, not -128, to land above 0x7f. UInt8 200 and Int8 -56 share their bits
  // but fall on opposite sides of 100. The decimal 1 << 64 has a lowest 64-bit word of 0, so
  // looking at that word alone would place it below 5.
  const Case cases[] = {
      {"null below every value", ScalarValue::int32(std::nullopt), ScalarValue::int32(INT32_MIN), -1},
      {"two nulls", ScalarValue::int32(std::nullopt), ScalarValue::int32(std::nullopt), 0},
      {"value above the untyped null", ScalarValue::int32(5), ScalarValue(), 1},
      {"null equals the untyped null", ScalarValue::int32(std::nullopt), ScalarValue(), 0},
      {"null before false", ScalarValue::boolean(std::nullopt), ScalarValue::boolean(false), -1},
      {"false before true", ScalarValue::boolean(false), ScalarValue::boolean(true), -1},
      {"-0.0 below +0.0", ScalarValue::float64(-0.0), ScalarValue::float64(0.0), -1},
      {"+NaN above +inf", ScalarValue::float64(nan), ScalarValue::float64(inf), 1},
      {"-NaN below -inf", ScalarValue::float64(-nan), ScalarValue::float64(-inf), -1},
      {"NaNs of equal bits", f64_bits(0x7ff8000000000001), f64_bits(0x7ff8000000000001), 0},
      {"NaNs of other payloads", f64_bits(0x7ff8000000000001), f64_bits(0x7ff8000000000002), -1},
      {"f32 total order", ScalarValue::float32(-0.0f), ScalarValue::float32(0.0f), -1},
      {"empty text after null", ScalarValue::utf8(""), ScalarValue::utf8(std::nullopt), 1},
      {"empty text before a", ScalarValue::utf8(""), ScalarValue::utf8("a"), -1},
      {"prefix first", ScalarValue::utf8("ab"), ScalarValue::large_utf8("abc"), -1},
      {"bytes, not case", ScalarValue::utf8("Z"), ScalarValue::utf8("a"), -1},
      {"Utf8 equals LargeUtf8", ScalarValue::utf8("abc"), ScalarValue::large_utf8("abc"), 0},
      {"null Utf8 below LargeUtf8", ScalarValue::utf8(std::nullopt), ScalarValue::large_utf8("a"), -1},
      {"unsigned bytes", ScalarValue::binary("\x80"), ScalarValue::binary("\x7f"), 1},
      {"UInt8 unsigned", ScalarValue::uint8(200), ScalarValue::uint8(100), 1},
      {"Int8 signed", ScalarValue::int8(-56), ScalarValue::int8(100), -1},
      {"UInt64 top", ScalarValue::uint64(UINT64_MAX), ScalarValue::uint64(0), 1},
      {"fixed-size binary ignores widths", fsb("\x01\x02"), fsb(std::string_view("\x01\x02\x00", 3)), -1},
      {"time zones play no part", ScalarValue::timestamp(5, arrow::TimeUnit::Second, "UTC"),
       ScalarValue::timestamp(5, arrow::TimeUnit::Second), 0},
      {"decimals by unscaled value", dec128(-5, 10, 2), dec128(3, 10, 2), -1},
      {"days decide first", day_time(1, 0), day_time(0, 90000000), 1},
      {"negative milliseconds", day_time(0, -1), day_time(0, 0), -1},
      {"months decide first", month_day_nano(1, -30, 0), month_day_nano(0, 30, INT64_MAX), 1},
      {"then days, signed", month_day_nano(0, -1, INT64_MAX), month_day_nano(0, 0, INT64_MIN), -1},
      {"then nanoseconds, signed", month_day_nano(0, 0, -1), month_day_nano(0, 0, 0), -1},
      {"decimal256 by its sign first", dec256(-1), dec256(1), -1},
      {"decimal256 by its low words", dec256(arrow::i128(1) << 64), dec256(5), 1},
      {"date32", ScalarValue::date32(-1), ScalarValue::date32(0), -1},
      {"dictionary by its value", dictionary(7), dictionary(3), 1},
      {"null dictionary first", dictionary(std::nullopt), dictionary(3), -1},
      {"dictionary above the untyped null", dictionary(7), ScalarValue(), 1},
      {"null dictionary equals the untyped null", dictionary(std::nullopt), ScalarValue(), 0},
      {"two untyped nulls", ScalarValue(), ScalarValue(), 0},
      {"a text view among the texts", ScalarValue::utf8("abc"), view(arrow::utf8_view(), "abc"), 0},
      {"a view on the left", view(arrow::utf8_view(), "ab"), ScalarValue::large_utf8("abc"), -1},
      {"a null text view first", view(arrow::utf8_view(), std::nullopt), ScalarValue::utf8("a"), -1},
      {"a binary view among the binaries", ScalarValue::binary("b"), view(arrow::binary_view(), "a"), 1},
      {"a struct holds a row, null or not", ScalarValue::null_of(arrow::struct_({arrow::field("a", arrow::int32(), true)})),
       ScalarValue(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.want) << c.what;
}

// The text names the kind of the left operand, so the order of a and b matters in each row. Equal
// numbers do not help: Int32 5 against Int64 5 is refused, as is 5 s against 5000 ms. The two null
// decimals show that precision and scale are checked even when there is no value to compare.
TEST(OrderableScalarValue, RefusesPairsWithoutAnOrder) {
  auto list = ScalarValue::list(arrow::Int32Array::from_vector({1}));
  struct Case {
    ScalarValue a, b;
    const char* text;
  };
  const Case cases[] = {
      {ScalarValue::int32(5), ScalarValue::int64(5), "Attempt to compare Int32 with non-Int32"},
      {ScalarValue::int64(5), ScalarValue::uint64(5), "Attempt to compare Int64 with non-Int64"},
      {ScalarValue::utf8("a"), ScalarValue::binary("a"), "Attempt to compare Utf8 with non-Utf8"},
      {ScalarValue::binary("a"), fsb("a"), "Attempt to compare Binary with non-Binary"},
      {ScalarValue::float64(1), ScalarValue::float32(1), "Attempt to compare f64 with non-f64"},
      {ScalarValue::boolean(true), ScalarValue::int8(1), "Attempt to compare boolean with non-boolean"},
      {ScalarValue::timestamp(5, arrow::TimeUnit::Second), ScalarValue::timestamp(5000, arrow::TimeUnit::Millisecond),
       "Attempt to compare TimestampSecond with non-TimestampSecond"},
      {dec128(std::nullopt, 10, 2), dec128(std::nullopt, 10, 3),
       "Attempt to compare decimals with unequal precision / scale"},
      {dec128(1, 10, 2), one(arrow::Decimal256Array::from_vector({arrow::I256::from_i128(1)}, arrow::decimal256(10, 2))),
       "Attempt to compare decimal with non-decimal"},
      {dictionary(1), ScalarValue::int32(1), "Attempt to compare Dictionary with non-Dictionary"},
      {ScalarValue(), ScalarValue::int32(5), "not yet implemented"},
      {list, list, "not yet implemented"},
      {list, ScalarValue::int32(1), "Attempt to compare List with non-List"},
  };
  for (const Case& c : cases) {
    auto r = OrderableScalarValue(c.a).compare(OrderableScalarValue(c.b));
    // Must be an ASSERT: the next line reads the error, which exists only if the comparison was
    // refused.
    ASSERT_FALSE(r.has_value()) << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A list value compares with the untyped null only: greater unless it is null.
  EXPECT_EQ(order(list, ScalarValue()), 1);
}

// Query values are brought to the map's type before any map comparison.
TEST(OrderableScalarValue, KeyForAMapOfOneType) {
  // An untyped null takes on the map's type. Left untyped it could not stand on the left of an
  // Int32 key, as the refusals above show.
  auto key = OrderableScalarValue::key_for(ScalarValue(), arrow::int32());
  ASSERT_TRUE(key);
  EXPECT_TRUE(arrow::type_equals(key->value().data_type(), arrow::int32()));
  EXPECT_TRUE(key->is_null());
  EXPECT_TRUE(OrderableScalarValue::key_for(ScalarValue::large_utf8("x"), arrow::utf8()));
  // The number 1 would fit an Int32, but the key is refused by its type and not converted. The
  // message puts the map's type first.
  auto bad = OrderableScalarValue::key_for(ScalarValue::int64(1), arrow::int32());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(bad.error().to_string().find("Attempt to compare Int32 with non-Int32"), std::string::npos);

  // A map of one type orders its keys by the total order, floats included.
  std::map<OrderableScalarValue, int, OrderableLess> m;
  // Inserted out of order on purpose. Under the plain < of doubles -0.0 and 0.0 would be one key
  // and the second emplace would be dropped; the total order keeps both, so five entries come out
  // below.
  for (double v : {1.0, -0.0, 0.0, -1.0}) m.emplace(OrderableScalarValue(ScalarValue::float64(v)), 0);
  m.emplace(OrderableScalarValue(ScalarValue::float64(std::nullopt)), 0);
  std::vector<std::string> order;
  for (const auto& [k, v] : m) order.push_back(k.value().to_string());
  EXPECT_EQ(order, (std::vector<std::string>{"NULL", "-1.0", "-0.0", "0.0", "1.0"}));
}

// A dictionary is judged by the type of its values: Utf8 values pass, while list values are
// refused just like a bare list. The error must spell out the whole type that was passed in.
TEST(OrderableScalarValue, CreationRefusesKindsWithoutAnOrder) {
  EXPECT_TRUE(check_orderable(*arrow::int64()));
  EXPECT_TRUE(check_orderable(*arrow::dictionary(arrow::int8(), arrow::utf8())));
  auto item = arrow::struct_({arrow::field("a", arrow::int32(), true)});
  for (const arrow::DataTypeRef& t : {item, arrow::list(arrow::int32()), arrow::dictionary(arrow::int8(), arrow::list(arrow::int32()))}) {
    auto r = check_orderable(*t);
    ASSERT_FALSE(r) << t->to_string();
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(r.error().to_string().find(t->to_string()), std::string::npos) << r.error().to_string();
  }
}

TEST(OrderableScalarValue, DebugForm) {
  EXPECT_EQ(OrderableScalarValue(ScalarValue::int32(5)).debug_string(), "OrderableScalarValue(Int32(5))");
}

}  // namespace
}  // namespace vimra::index
