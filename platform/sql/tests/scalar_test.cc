/*
 * Checks single typed values: how they print, compare, hash, convert and turn into arrays. A value
 * is its type and content together, and this runs through all the tests, from nulls that keep
 * their type to arrays of the type's own class. Arrays built through the Arrow builders serve as
 * input and as the expected result.
 */
#include "platform/sql/scalar.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include <cmath>
#include <unordered_set>

#include "platform/arrow/builder.h"

namespace sql {
namespace {

TEST(ScalarValue, DisplayForms) {
  struct Case {
    ScalarValue v;
    std::string text, debug, sql;
  };
  // An empty debug or sql text skips that check. INT64_MIN nanoseconds is -9223372036.854775808
  // seconds; rounding down to whole seconds leaves a positive fraction of .145224192, the digits
  // expected here.
  std::vector<Case> cases = {
      {ScalarValue::int64(5), "5", "Int64(5)", "5"},
      {ScalarValue::int64(std::nullopt), "NULL", "Int64(NULL)", "NULL"},
      {ScalarValue(), "NULL", "NULL", "NULL"},
      {ScalarValue::utf8("it's"), "it's", "Utf8(\"it's\")", "'it''s'"},
      {ScalarValue::boolean(true), "true", "Boolean(true)", "TRUE"},
      {ScalarValue::float64(1.5), "1.5", "Float64(1.5)", "1.5"},
      {ScalarValue::binary(std::string_view("\x01\xff", 2)), "01ff", "Binary(01ff)", "CAST('01ff' AS Binary)"},
      {ScalarValue::date32(1), "1970-01-02", "Date32(1970-01-02)", "CAST('1970-01-02' AS Date32)"},
      {ScalarValue::list(arrow::Int32Array::from_optional({1, std::nullopt, 3})), "[1, NULL, 3]", "", ""},
      // the ends of the nanosecond range display without overflowing on the way
      {ScalarValue::timestamp(INT64_MIN, arrow::TimeUnit::Nanosecond), "1677-09-21T00:12:43.145224192", "", ""},
      {ScalarValue::timestamp(INT64_MAX, arrow::TimeUnit::Nanosecond), "2262-04-11T23:47:16.854775807", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_string(), c.text) << c.debug;
    if (!c.debug.empty()) {
      EXPECT_EQ(c.v.debug_string(), c.debug);
    }
    if (!c.sql.empty()) {
      EXPECT_EQ(c.v.to_sql(), c.sql) << c.debug;
    }
  }
}

TEST(ScalarValue, EqualityAndHashFollowTypeAndValue) {
  EXPECT_EQ(ScalarValue::int64(1), ScalarValue::int64(1));
  EXPECT_NE(ScalarValue::int64(1), ScalarValue::int32(1));  // the type is part of the value
  EXPECT_EQ(ScalarValue::int64(std::nullopt), ScalarValue::null_of(arrow::int64()));
  EXPECT_NE(ScalarValue::int64(std::nullopt), ScalarValue::int64(0));
  // A null that has a type is not the same value as the untyped null.
  EXPECT_NE(ScalarValue::int64(std::nullopt), ScalarValue());
  // NaN equals NaN here, unlike the == of plain doubles, so that equal values can be found again
  // in a hash set.
  EXPECT_EQ(ScalarValue::float64(std::nan("")), ScalarValue::float64(std::nan("")));
  EXPECT_EQ(ScalarValue::list(arrow::Int32Array::from_vector({1, 2})),
            ScalarValue::list(arrow::Int32Array::from_vector({1, 2})));
  EXPECT_NE(ScalarValue::list(arrow::Int32Array::from_vector({1, 2})),
            ScalarValue::list(arrow::Int32Array::from_vector({1})));

  std::unordered_set<ScalarValue, ScalarValueHash> set;
  set.insert(ScalarValue::utf8("a"));
  set.insert(ScalarValue::utf8("a"));
  set.insert(ScalarValue::large_utf8("a"));
  set.insert(ScalarValue::utf8(std::nullopt));
  // The two Utf8 values merge, while the LargeUtf8 one and the null stay separate.
  EXPECT_EQ(set.size(), 3u);
}

TEST(ScalarValue, FromArrayToArrayAndCast) {
  auto arr = arrow::StringArray::from_optional({"x", std::nullopt, "z"});
  // The slice starts at element 1, so its own index 1 is z; ignoring the offset would read the
  // null instead.
  auto z = ScalarValue::from_array(*arr->slice(1, 2), 1);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, ScalarValue::utf8("z"));
  EXPECT_TRUE(ScalarValue::from_array(*arr, 1)->is_null());
  EXPECT_FALSE(ScalarValue::from_array(*arr, 3).has_value());

  auto rep = ScalarValue::int32(7).to_array(3);
  ASSERT_TRUE(rep.has_value());
  EXPECT_TRUE((*rep)->equals(*arrow::Int32Array::from_vector({7, 7, 7})));
  auto nulls = ScalarValue::null_of(arrow::utf8()).to_array(2);
  EXPECT_EQ((*nulls)->null_count(), 2);

  EXPECT_EQ(*ScalarValue::utf8("12").cast_to(arrow::int64()), ScalarValue::int64(12));
  // By default a failed cast gives null; passing false makes it an error.
  EXPECT_TRUE(ScalarValue::utf8("x").cast_to(arrow::int64())->is_null());
  EXPECT_FALSE(ScalarValue::utf8("x").cast_to(arrow::int64(), false).has_value());

  EXPECT_EQ(ScalarValue::uint8(200).as_i64(), 200);
  // UINT64_MAX does not fit a signed 64-bit number, so the result is empty instead of wrapping to
  // -1.
  EXPECT_EQ(ScalarValue::uint64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(ScalarValue::uint64(UINT64_MAX).as_f64(), static_cast<double>(UINT64_MAX));
  EXPECT_EQ(ScalarValue::utf8("a").as_i64(), std::nullopt);
  EXPECT_FALSE(ScalarValue::int32(7).to_array(-1).has_value());
}

// A scalar's array is of its type's own array class, the one the kernels cast to when they
// dispatch on the type (a timestamp is not held as a plain Int64 array).
TEST(ScalarValue, ArraysAreOfTheirTypesClass) {
  for (auto unit : {arrow::TimeUnit::Second, arrow::TimeUnit::Millisecond, arrow::TimeUnit::Microsecond,
                    arrow::TimeUnit::Nanosecond}) {
    auto v = ScalarValue::timestamp(5, unit, "+00:00");
    // The null array serves only as a sample of the class that belongs to this type; its content
    // plays no part.
    arrow::ArrayRef own = arrow::new_null_array(v.data_type(), 1);
    const arrow::Array& held = *v.array();
    // typeid on a reference to a polymorphic object gives its runtime class, so a timestamp held
    // in an Int64 array would be caught.
    EXPECT_EQ(typeid(held), typeid(*own)) << v.debug_string();
  }
}

}  // namespace
}  // namespace sql
