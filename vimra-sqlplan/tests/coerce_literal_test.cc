/*
 * Checks how literals in a filter are turned into the type of the column they are compared with.
 * The tests go up in layers: coerce_scalar_to_type on single values and lists, column_type_of_expr
 * for the type of a column or field access, then coerce_filter_literals on whole expressions, and
 * last the two calls that take a target type directly. A value the target cannot take gives an
 * empty result at the scalar level and an InvalidInput error at the expression level. The helpers
 * build one-row scalars and small expressions, and test_schema supplies the columns for the tests
 * that need a schema.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-sqlplan/literal_coercion.h"

namespace vimra::sqlplan {
namespace {

using arrow::TimeUnit;
using sql::ScalarValue;

// A one-row scalar of any fixed-width `type` whose values are held as M's native type.
template <typename M>
ScalarValue fixed(const arrow::DataTypeRef& type, std::optional<typename M::Native> v) {
  // The array is filled through M but labelled with `type`; make_array on its data then picks the
  // array class that fits the label, and from_one_row reads the single row. M's native width must
  // match that of `type`, as Int64Type does for date64 and timestamps. An empty `v` gives a null
  // that still carries the type.
  return *ScalarValue::from_one_row(arrow::make_array(arrow::PrimitiveArray<M>::from_optional({v}, type)->data()));
}
// Counts milliseconds, so one day is 86400000, whereas date32 counts whole days.
ScalarValue date64(std::optional<int64_t> v) { return fixed<arrow::Int64Type>(arrow::date64(), v); }
// The unit is part of the type, so the same number under another unit is another time: 7 seconds
// must become 7000 milliseconds.
ScalarValue time32(TimeUnit u, std::optional<int32_t> v) { return fixed<arrow::Int32Type>(arrow::time32(u), v); }
ScalarValue time64(TimeUnit u, std::optional<int64_t> v) { return fixed<arrow::Int64Type>(arrow::time64(u), v); }
// Without `tz` the type has no zone, which is not the same type as one with zone "A"; the zone
// cases in the table rest on this difference.
ScalarValue ts(TimeUnit u, std::optional<int64_t> v, std::optional<std::string> tz = std::nullopt) {
  return fixed<arrow::Int64Type>(arrow::timestamp(u, std::move(tz)), v);
}
ScalarValue large_binary(std::optional<std::string_view> v) {
  return *ScalarValue::from_one_row(arrow::LargeBinaryArray::from_optional({v}));
}
// A given `v` must be exactly `width` bytes long, since the builder's result is dereferenced at
// once and the slots of this type share one width.
ScalarValue fsb(int32_t width, std::optional<std::string_view> v) {
  return *ScalarValue::from_one_row(*arrow::FixedSizeBinaryArray::from_optional(width, {v}));
}
// Takes the raw 16 bits, not a number to be converted.
ScalarValue f16(uint16_t bits) { return fixed<arrow::UInt16Type>(arrow::float16(), bits); }
// `v` is the unscaled value: with a scale of 2, 500 stands for 5.00.
ScalarValue dec128(int64_t v) {
  return *ScalarValue::from_one_row(
      arrow::make_array(arrow::Decimal128Array::from_optional({v}, arrow::decimal128(10, 2))->data()));
}

// One row of the conversion table. An empty `want` means the conversion must be refused, while a
// `want` that holds a null scalar means it must succeed and give that null.
struct ScalarCase {
  std::string name;
  ScalarValue in;
  arrow::DataTypeRef target;
  std::optional<ScalarValue> want;  // nothing: no result expected
};

TEST(CoerceScalarToType, ConversionTable) {
  const auto i8 = arrow::int8(), i16 = arrow::int16(), i32 = arrow::int32(), i64 = arrow::int64();
  const auto u8 = arrow::uint8(), u16 = arrow::uint16(), u32 = arrow::uint32(), u64 = arrow::uint64();
  const auto f32 = arrow::float32(), f64 = arrow::float64();
  // Typed as an optional scalar so that it can't be mistaken for ScalarValue(), the untyped null,
  // which is a real expected result in some rows.
  const auto nothing = std::optional<ScalarValue>();
  // Some rows turn on rounding. 16777217 is 2^24 + 1, one past what a float32 can tell apart, so
  // 16777216 is expected. A coarser time unit cuts toward zero and does not round down: -1500 ms
  // gives -1 s, and date64 -1 gives day 0, not day -1. 1999999999 ns gives 1 s. Going to a finer
  // unit multiplies, and an overflow, as with INT64_MAX seconds to milliseconds, gives no result.
  // With an unchanged unit a timestamp keeps its own zone; with a changed unit it takes the
  // target's, even if that is none.
  std::vector<ScalarCase> cases = {
      // integers: in range converts exactly, anything else gives nothing
      {"i64 127 -> i8", ScalarValue::int64(127), i8, ScalarValue::int8(127)},
      {"i64 128 -> i8", ScalarValue::int64(128), i8, nothing},
      {"i64 -129 -> i8", ScalarValue::int64(-129), i8, nothing},
      {"i64 -128 -> i8", ScalarValue::int64(-128), i8, ScalarValue::int8(-128)},
      {"i64 -1 -> u8", ScalarValue::int64(-1), u8, nothing},
      {"i64 -1 -> u16", ScalarValue::int64(-1), u16, nothing},
      {"i64 -1 -> u32", ScalarValue::int64(-1), u32, nothing},
      {"i64 -1 -> u64", ScalarValue::int64(-1), u64, nothing},
      {"u64 2^63 -> i64", ScalarValue::uint64(9223372036854775808ULL), i64, nothing},
      {"u64 2^63-1 -> i64", ScalarValue::uint64(9223372036854775807ULL), i64,
       ScalarValue::int64(9223372036854775807LL)},
      {"u64 max -> u64", ScalarValue::uint64(UINT64_MAX), u64, ScalarValue::uint64(UINT64_MAX)},
      {"u32 max -> i32", ScalarValue::uint32(4294967295U), i32, nothing},
      {"u32 max -> i64", ScalarValue::uint32(4294967295U), i64, ScalarValue::int64(4294967295LL)},
      {"u8 200 -> i8", ScalarValue::uint8(200), i8, nothing},
      {"i64 4294967295 -> u32", ScalarValue::int64(4294967295LL), u32, ScalarValue::uint32(4294967295U)},
      {"i64 4294967296 -> u32", ScalarValue::int64(4294967296LL), u32, nothing},
      {"i8 -5 -> i64 widens", ScalarValue::int8(-5), i64, ScalarValue::int64(-5)},
      {"i16 7 -> u16", ScalarValue::int16(7), u16, ScalarValue::uint16(7)},
      // integers to floats: nearest float; to nothing else
      {"i64 16777217 -> f32", ScalarValue::int64(16777217), f32, ScalarValue::float32(16777216.0f)},
      {"u64 max -> f64", ScalarValue::uint64(UINT64_MAX), f64, ScalarValue::float64(18446744073709551615.0)},
      {"i32 -3 -> f64", ScalarValue::int32(-3), f64, ScalarValue::float64(-3.0)},
      {"i64 -> f16", ScalarValue::int64(1), arrow::float16(), nothing},
      {"i64 -> decimal", ScalarValue::int64(5), arrow::decimal128(10, 2), nothing},
      {"i64 -> bool", ScalarValue::int64(1), arrow::boolean(), nothing},
      {"i64 -> utf8", ScalarValue::int64(1), arrow::utf8(), nothing},
      {"i64 -> date32", ScalarValue::int64(1), arrow::date32(), nothing},
      {"i64 -> timestamp", ScalarValue::int64(1), arrow::timestamp(TimeUnit::Second), nothing},
      // floats
      {"f64 0.1 -> f32", ScalarValue::float64(0.1), f32, ScalarValue::float32(0.1f)},
      {"f32 0.5 -> f64", ScalarValue::float32(0.5f), f64, ScalarValue::float64(0.5)},
      {"f64 2.0 -> i64", ScalarValue::float64(2.0), i64, nothing},
      {"f32 2.0 -> i32", ScalarValue::float32(2.0f), i32, nothing},
      {"f64 -> decimal", ScalarValue::float64(2.0), arrow::decimal128(10, 2), nothing},
      // nulls: the untyped null goes anywhere; a typed numeric null only to its own type
      {"null -> i32", ScalarValue(), i32, ScalarValue()},
      {"null -> decimal", ScalarValue(), arrow::decimal128(10, 2), ScalarValue()},
      {"null -> utf8view", ScalarValue(), arrow::utf8_view(), ScalarValue()},
      {"i32 null -> i32", ScalarValue::int32(std::nullopt), i32, ScalarValue::int32(std::nullopt)},
      {"i32 null -> i64", ScalarValue::int32(std::nullopt), i64, nothing},
      {"f32 null -> f64", ScalarValue::float32(std::nullopt), f64, nothing},
      // booleans
      {"bool -> bool", ScalarValue::boolean(true), arrow::boolean(), ScalarValue::boolean(true)},
      {"bool -> i8", ScalarValue::boolean(true), i8, nothing},
      // text: only between the two Utf8 widths, no parsing
      {"utf8 -> large_utf8", ScalarValue::utf8("a'b"), arrow::large_utf8(), ScalarValue::large_utf8("a'b")},
      {"large_utf8 -> utf8", ScalarValue::large_utf8("x"), arrow::utf8(), ScalarValue::utf8("x")},
      {"utf8 null -> large_utf8", ScalarValue::utf8(std::nullopt), arrow::large_utf8(),
       ScalarValue::large_utf8(std::nullopt)},
      {"utf8 -> utf8view", ScalarValue::utf8("x"), arrow::utf8_view(), nothing},
      {"utf8 number -> i64", ScalarValue::utf8("5"), i64, nothing},
      {"utf8 -> date32", ScalarValue::utf8("2024-01-01"), arrow::date32(), nothing},
      {"utf8 -> timestamp", ScalarValue::utf8("2024-01-01T00:00:00"), arrow::timestamp(TimeUnit::Second), nothing},
      {"utf8 -> binary", ScalarValue::utf8("x"), arrow::binary(), nothing},
      // binary kinds
      {"binary -> binary", ScalarValue::binary("ab"), arrow::binary(), ScalarValue::binary("ab")},
      {"binary -> large_binary", ScalarValue::binary("ab"), arrow::large_binary(), large_binary("ab")},
      {"binary null -> large_binary", ScalarValue::binary(std::nullopt), arrow::large_binary(),
       large_binary(std::nullopt)},
      {"binary 4 -> fsb 4", ScalarValue::binary("abcd"), arrow::fixed_size_binary(4), fsb(4, "abcd")},
      {"binary 3 -> fsb 4", ScalarValue::binary("abc"), arrow::fixed_size_binary(4), nothing},
      {"binary null -> fsb", ScalarValue::binary(std::nullopt), arrow::fixed_size_binary(4), nothing},
      {"fsb 4 -> binary", fsb(4, "abcd"), arrow::binary(), ScalarValue::binary("abcd")},
      {"fsb null -> binary", fsb(4, std::nullopt), arrow::binary(), ScalarValue::binary(std::nullopt)},
      {"fsb 4 -> fsb 4", fsb(4, "abcd"), arrow::fixed_size_binary(4), fsb(4, "abcd")},
      {"fsb 4 -> fsb 8", fsb(4, "abcd"), arrow::fixed_size_binary(8), nothing},
      {"fsb -> large_binary", fsb(4, "abcd"), arrow::large_binary(), nothing},
      {"large_binary -> large_binary", large_binary("ab"), arrow::large_binary(), nothing},
      {"large_binary -> binary", large_binary("ab"), arrow::binary(), nothing},
      // dates
      {"date32 1 -> date64", ScalarValue::date32(1), arrow::date64(), date64(86400000)},
      {"date32 null -> date64", ScalarValue::date32(std::nullopt), arrow::date64(), date64(std::nullopt)},
      {"date64 -1 -> date32", date64(-1), arrow::date32(), ScalarValue::date32(0)},
      {"date64 2 days -> date32", date64(2 * 86400000LL + 5), arrow::date32(), ScalarValue::date32(2)},
      {"date32 -> timestamp", ScalarValue::date32(1), arrow::timestamp(TimeUnit::Second), nothing},
      // times
      {"time32 s 7 -> ms", time32(TimeUnit::Second, 7), arrow::time32(TimeUnit::Millisecond),
       time32(TimeUnit::Millisecond, 7000)},
      {"time64 ns -> time32 s", time64(TimeUnit::Nanosecond, 1999999999), arrow::time32(TimeUnit::Second),
       time32(TimeUnit::Second, 1)},
      {"time32 ms -> time64 ns", time32(TimeUnit::Millisecond, 1500), arrow::time64(TimeUnit::Nanosecond),
       time64(TimeUnit::Nanosecond, 1500000000)},
      {"time64 us -> time64 ns", time64(TimeUnit::Microsecond, 3), arrow::time64(TimeUnit::Nanosecond),
       time64(TimeUnit::Nanosecond, 3000)},
      {"time32 null -> ms", time32(TimeUnit::Second, std::nullopt), arrow::time32(TimeUnit::Millisecond), nothing},
      {"time32 null -> itself", time32(TimeUnit::Second, std::nullopt), arrow::time32(TimeUnit::Second),
       time32(TimeUnit::Second, std::nullopt)},
      {"time32 -> time32 us", time32(TimeUnit::Second, 1), arrow::time32(TimeUnit::Microsecond), nothing},
      {"time32 -> i32", time32(TimeUnit::Second, 1), i32, nothing},
      // timestamps
      {"ts ms -1500 -> s", ts(TimeUnit::Millisecond, -1500), arrow::timestamp(TimeUnit::Second),
       ts(TimeUnit::Second, -1)},
      {"ts s max -> ms overflows", ts(TimeUnit::Second, INT64_MAX), arrow::timestamp(TimeUnit::Millisecond), nothing},
      {"ts s -> ns", ts(TimeUnit::Second, 2), arrow::timestamp(TimeUnit::Nanosecond),
       ts(TimeUnit::Nanosecond, 2000000000)},
      {"ts zone A -> same unit zone B keeps A", ts(TimeUnit::Second, 5, "A"), arrow::timestamp(TimeUnit::Second, "B"),
       ts(TimeUnit::Second, 5, "A")},
      {"ts zone A -> ms zone B takes B", ts(TimeUnit::Second, 5, "A"), arrow::timestamp(TimeUnit::Millisecond, "B"),
       ts(TimeUnit::Millisecond, 5000, "B")},
      {"ts zone A -> ms no zone", ts(TimeUnit::Second, 5, "A"), arrow::timestamp(TimeUnit::Millisecond),
       ts(TimeUnit::Millisecond, 5000)},
      {"ts null -> other unit", ts(TimeUnit::Second, std::nullopt), arrow::timestamp(TimeUnit::Millisecond), nothing},
      {"ts -> date32", ts(TimeUnit::Second, 86400), arrow::date32(), nothing},
      // kinds that never convert, not even to their own type
      {"f16 -> f16", f16(0x3c00), arrow::float16(), nothing},
      {"f16 -> f32", f16(0x3c00), f32, nothing},
      {"decimal -> same decimal", dec128(500), arrow::decimal128(10, 2), nothing},
  };
  for (const auto& c : cases) {
    // Names the table row in any failure message below; without it, the rows would share the same
    // line numbers and could not be told apart.
    SCOPED_TRACE(c.name);
    auto got = coerce_scalar_to_type(c.in, c.target);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << got->debug_string();
      // Nothing is left to compare for a refused conversion, and `want` must not be dereferenced
      // when it is empty.
      continue;
    }
    // ASSERT, not EXPECT, because the next line dereferences `got`; a failure here ends the test
    // and the later rows are not run.
    ASSERT_TRUE(got.has_value());
    // The types are printed next to the values because two scalars can read the same and differ in
    // type, such as 5 as Int32 and 5 as Int64.
    EXPECT_TRUE(*got == *c.want) << got->debug_string() << " vs " << c.want->debug_string() << " types "
                                 << got->data_type()->to_string() << " vs " << c.want->data_type()->to_string();
  }
}

TEST(CoerceScalarToType, ListsCastElementwise) {
  // The null in the middle shows whether nulls keep their place when the elements are cast.
  auto items = arrow::Int32Array::from_optional({1, std::nullopt, 3});
  ScalarValue l = ScalarValue::list(items);

  auto to_f32 = coerce_scalar_to_type(l, arrow::list(arrow::float32()));
  ASSERT_TRUE(to_f32.has_value());
  // The result must carry the target list type, not merely converted elements.
  EXPECT_EQ(to_f32->data_type()->to_string(), arrow::list(arrow::float32())->to_string());
  EXPECT_EQ(to_f32->to_string(), "[1.0, NULL, 3.0]");

  // The target size of 3 equals the number of items, so the variable list fits the fixed one. Item
  // type and list kind both change in this one step.
  auto to_fsl = coerce_scalar_to_type(l, arrow::fixed_size_list(arrow::int64(), 3));
  ASSERT_TRUE(to_fsl.has_value());
  EXPECT_EQ(to_fsl->data_type()->id(), arrow::TypeId::FixedSizeList);
  EXPECT_FALSE(to_fsl->is_null());

  // Here the items stay Int32 and only the list kind changes.
  auto to_large = coerce_scalar_to_type(l, arrow::large_list(arrow::int32()));
  ASSERT_TRUE(to_large.has_value());
  EXPECT_EQ(to_large->data_type()->id(), arrow::TypeId::LargeList);

  // A value the target's elements cannot hold gives no result, as for any other literal
  // (the cast would have made it a null); nulls given in the literal stay nulls.
  auto big = ScalarValue::list(arrow::Int32Array::from_optional({1, 300}));
  // 300 lies beyond the Int8 maximum of 127, and one such element is enough to refuse the whole
  // list, although the 1 would fit.
  EXPECT_FALSE(coerce_scalar_to_type(big, arrow::list(arrow::int8())).has_value());
  // The size of 2 matches the item count, so the refusal comes from the value 300 and not from the
  // length.
  EXPECT_FALSE(coerce_scalar_to_type(big, arrow::fixed_size_list(arrow::int8(), 2)).has_value());
  // 127 is the largest Int8, so this list sits just inside the range. It also holds a null from
  // the start, which must not be taken for a value lost in the cast.
  auto fits = coerce_scalar_to_type(ScalarValue::list(arrow::Int32Array::from_optional({1, std::nullopt, 127})),
                                    arrow::list(arrow::int8()));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->to_string(), "[1, NULL, 127]");
  // One level down as well.
  auto inner = ScalarValue::list(arrow::Int32Array::from_optional({7, 300}));
  // Wraps the list once more, giving one outer element that is itself the list [7, 300].
  auto nested = ScalarValue::list(inner.array());
  EXPECT_FALSE(coerce_scalar_to_type(nested, arrow::list(arrow::list(arrow::int8()))).has_value());
  // The same nested value with a wide enough item type, which shows that the refusal above is
  // about the range and not about nesting.
  EXPECT_TRUE(coerce_scalar_to_type(nested, arrow::list(arrow::list(arrow::int64()))).has_value());

  // A list has no scalar or text form here, so both targets give no result.
  EXPECT_FALSE(coerce_scalar_to_type(l, arrow::int32()).has_value());
  EXPECT_FALSE(coerce_scalar_to_type(l, arrow::utf8()).has_value());
}

// ---- expression level ----

Schema test_schema() {
  // The column types are picked so that an Int64 literal needs a conversion for x, y and the
  // fields of s, while price and d serve the refusals. The struct s holds a second struct t, which
  // lets field access be tested at two depths: s.a is Int16 and s.t.b is UInt8.
  arrow::Schema s({
      arrow::field("x", arrow::int32()),
      arrow::field("y", arrow::float32()),
      arrow::field("name", arrow::utf8()),
      arrow::field("price", arrow::decimal128(10, 2)),
      arrow::field("d", arrow::date32()),
      arrow::field("s", arrow::struct_({arrow::field("a", arrow::int16()),
                                        arrow::field("t", arrow::struct_({arrow::field("b", arrow::uint8())}))})),
  });
  return *Schema::try_from_arrow(s);
}

// Builds field access in the form the code under test recognises: a call named get_field with the
// base first and the field name as a Utf8 literal second. Calls nest, so s.t.b is
// get_field(get_field(s, "t"), "b").
sql::ExprRef get_field(sql::ExprRef base, const char* name) {
  return sql::call("get_field", {std::move(base), sql::lit(ScalarValue::utf8(name))});
}
// Expression literals, unlike the locals of the same names in ConversionTable, which are data
// types. Int64 is the usual input in the cases below and Int32 the expected type for column x.
sql::ExprRef i64(int64_t v) { return sql::lit(ScalarValue::int64(v)); }
sql::ExprRef i32(int32_t v) { return sql::lit(ScalarValue::int32(v)); }

TEST(ColumnTypeOfExpr, FollowsColumnsAndFieldAccess) {
  Schema schema = test_schema();
  // Turns the optional type into text, with "none" for an empty result, so that found and not
  // found can be compared in the same way.
  auto type_of = [&](const sql::ExprRef& e) -> std::string {
    auto t = column_type_of_expr(*e, schema);
    return t ? (*t)->to_string() : "none";
  };
  EXPECT_EQ(type_of(sql::col("x")), "Int32");
  EXPECT_EQ(type_of(get_field(sql::col("s"), "a")), "Int16");
  // The type has to be followed through two structs, from s to t to b.
  EXPECT_EQ(type_of(get_field(get_field(sql::col("s"), "t"), "b")), "UInt8");
  EXPECT_EQ(type_of(sql::col("missing")), "none");
  EXPECT_EQ(type_of(get_field(sql::col("s"), "zz")), "none");
  EXPECT_EQ(type_of(get_field(sql::col("x"), "a")), "none");  // not a struct
  // Malformed calls: one lacks the field name, and the next gives a number in its place. Both
  // yield no type and must not fail otherwise.
  EXPECT_EQ(type_of(sql::call("get_field", {sql::col("s")})), "none");
  EXPECT_EQ(type_of(sql::call("get_field", {sql::col("s"), i64(0)})), "none");
  // The argument is a known column, yet a function other than get_field may return another type,
  // so no type is derived from it.
  EXPECT_EQ(type_of(sql::call("upper", {sql::col("name")})), "none");
  EXPECT_EQ(type_of(i64(1)), "none");
}

TEST(CoerceFilterLiterals, RewritesLiteralsAgainstColumns) {
  Schema schema = test_schema();
  using sql::Operator;
  // `want` is spelled out in full even where nothing should change, so an unwanted rewrite shows
  // up as a difference.
  struct Case {
    const char* name;
    sql::ExprRef in;
    sql::ExprRef want;
  };
  auto x = sql::col("x");
  auto s_a = get_field(sql::col("s"), "a");
  // The literal may stand on either side of the comparison. In x = 1 + 2 both leaves take the
  // column's type and the sum is not folded to 3. AND and OR are searched for comparisons, and in
  // the nested case each literal follows its own column, Int32 for x and Int16 for s.a. NOT is not
  // descended into, so its literal stays Int64. An IN list is converted for a plain column but
  // left alone for a field access, although s.a = 5 is converted. An unknown column leaves the
  // expression as it is and raises no error.
  std::vector<Case> cases = {
      {"x = 5", sql::eq(x, i64(5)), sql::eq(x, i32(5))},
      {"5 < x", sql::binary(i64(5), Operator::Lt, x), sql::binary(i32(5), Operator::Lt, x)},
      {"x = 1 + 2 keeps the sum", sql::eq(x, sql::binary(i64(1), Operator::Plus, i64(2))),
       sql::eq(x, sql::binary(i32(1), Operator::Plus, i32(2)))},
      {"AND / OR descend", sql::or_(sql::eq(x, i64(1)), sql::and_(sql::eq(x, i64(2)), sql::eq(s_a, i64(3)))),
       sql::or_(sql::eq(x, i32(1)), sql::and_(sql::eq(x, i32(2)), sql::eq(s_a, sql::lit(ScalarValue::int16(3)))))},
      {"s.a = 5", sql::eq(s_a, i64(5)), sql::eq(s_a, sql::lit(ScalarValue::int16(5)))},
      {"y = 1 becomes float", sql::eq(sql::col("y"), i64(1)),
       sql::eq(sql::col("y"), sql::lit(ScalarValue::float32(1.0f)))},
      {"name = 'a' stays", sql::eq(sql::col("name"), sql::lit(ScalarValue::utf8("a"))),
       sql::eq(sql::col("name"), sql::lit(ScalarValue::utf8("a")))},
      {"x = NULL", sql::eq(x, sql::lit(ScalarValue())), sql::eq(x, sql::lit(ScalarValue()))},
      {"between", sql::between(x, i64(1), i64(9), true), sql::between(x, i32(1), i32(9), true)},
      {"in list on column", sql::in_list(x, {i64(1), i64(2)}), sql::in_list(x, {i32(1), i32(2)})},
      {"in list on field access unchanged", sql::in_list(s_a, {i64(1)}), sql::in_list(s_a, {i64(1)})},
      {"NOT unchanged", sql::not_(sql::eq(x, i64(5))), sql::not_(sql::eq(x, i64(5)))},
      {"IS NULL unchanged", sql::is_null(x), sql::is_null(x)},
      {"f(x) = 5 unchanged", sql::eq(sql::call("abs", {x}), i64(5)), sql::eq(sql::call("abs", {x}), i64(5))},
      {"two columns unchanged", sql::eq(x, sql::col("y")), sql::eq(x, sql::col("y"))},
      {"column vs call unchanged", sql::eq(x, sql::call("abs", {i64(1)})), sql::eq(x, sql::call("abs", {i64(1)}))},
      {"unknown column unchanged", sql::eq(sql::col("nope"), i64(300)), sql::eq(sql::col("nope"), i64(300))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = coerce_filter_literals(c.in, schema);
    // Leaving an expression unchanged counts as success too, so each row here must give a value;
    // the refusals have their own test below.
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(**got == *c.want) << (*got)->to_string() << " vs " << c.want->to_string();
  }
}

TEST(CoerceFilterLiterals, RefusesLiteralsTheColumnCannotHold) {
  Schema schema = test_schema();
  struct Case {
    const char* name;
    sql::ExprRef in;
    const char* message;
  };
  // The message names the literal and the column's type. 3000000000 is above the Int32 maximum of
  // 2147483647, and 1LL << 40 is 1099511627776. In the IN list the first element converts and the
  // second fails, so the error names the second and the text "z" after it is not mentioned. Under
  // AND one bad side refuses the whole filter, even though the other side converts. Text literals
  // appear in quotes, and a date in text form is not parsed.
  std::vector<Case> cases = {
      {"price = 5 on decimal", sql::eq(sql::col("price"), i64(5)),
       "Received literal 5 and could not convert to literal of type 'Decimal128(10, 2)'"},
      {"x = 3000000000", sql::eq(sql::col("x"), i64(3000000000LL)),
       "Received literal 3000000000 and could not convert to literal of type 'Int32'"},
      {"text vs date", sql::eq(sql::col("d"), sql::lit(ScalarValue::utf8("2024-01-01"))),
       "Received literal '2024-01-01' and could not convert to literal of type 'Date32'"},
      {"second list element", sql::in_list(sql::col("x"), {i64(1), i64(1LL << 40), sql::lit(ScalarValue::utf8("z"))}),
       "Received literal 1099511627776 and could not convert to literal of type 'Int32'"},
      {"inside AND", sql::and_(sql::eq(sql::col("x"), i64(1)), sql::eq(sql::col("x"), sql::lit(ScalarValue::float64(1.5)))),
       "Received literal 1.5 and could not convert to literal of type 'Int32'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = coerce_filter_literals(c.in, schema);
    ASSERT_FALSE(got.has_value()) << (*got)->to_string();
    EXPECT_EQ(got.error().kind(), VimraError::Kind::InvalidInput);
    // Looks for the message as a part of the text, so that anything the error type adds around it
    // does not matter.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << got.error().to_string();
  }
}

TEST(CoerceLiteralExpr, NonLiteralIsRefused) {
  // This call expects the expression itself to be a literal, so a column is an error even though x
  // could be compared with an Int32. The message shows both the wanted type and the expression
  // received.
  auto r = coerce_literal_expr(sql::col("x"), arrow::int32());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find("Expected a literal of type 'Int32' but received: x"), std::string::npos)
      << r.error().to_string();

  // coerce_literals_to_type leaves non-literal, non-binary expressions alone.
  auto kept = coerce_literals_to_type(sql::col("x"), arrow::int32());
  ASSERT_TRUE(kept.has_value());
  // The same column and type as above, but here success with an equal expression is expected. A
  // caller can therefore hand over either side of a comparison without first checking that it is a
  // literal.
  EXPECT_TRUE(**kept == *sql::col("x"));
}

}  // namespace
}  // namespace vimra::sqlplan
