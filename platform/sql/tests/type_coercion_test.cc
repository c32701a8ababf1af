/*
 * Checks how operands of different types are brought to one type before an expression is
 * evaluated. The first test asks the pairwise functions directly which type two types meet in. The
 * others parse SQL text, pass the tree through coerce_types with one small schema, and look at the
 * printed tree, the type held by a literal, the identity of the node or the error. Whole numbers
 * in the SQL arrive as Int64, which is why an Int32 column beside a plain 5 gains a cast.
 */
#include "platform/sql/type_coercion.h"

#include <gtest/gtest.h>

#include "platform/sql/parser.h"

namespace sql {
namespace {

using arrow::DataTypeRef;
using arrow::TimeUnit;

// An absent type becomes "none", so one EXPECT_EQ covers both a common type and a refusal, and a
// failure prints readable names.
std::string text(const std::optional<DataTypeRef>& t) { return t ? (*t)->to_string() : "none"; }

TEST(TypeCoercion, CommonTypes) {
  auto dict = arrow::dictionary(arrow::int32(), arrow::utf8());
  // The item field has the same name and nullability each time, so two lists differ in their
  // element type alone.
  auto list_of = [](DataTypeRef t) { return arrow::list(arrow::field("item", t)); };
  // s1 and s2 differ only in the type of x. Lists of Int32 and Int64 meet in the wider element
  // type, but structs get no such widening: s1 with s2 has no common type, while s1 with itself
  // has.
  auto s1 = arrow::struct_({arrow::field("x", arrow::int32())});
  auto s2 = arrow::struct_({arrow::field("x", arrow::int64())});
  struct Case {
    DataTypeRef l, r;
    // nullopt means that the two types do not meet. The two answers can differ for one pair: Utf8
    // and LargeUtf8 compare as LargeUtf8 but have no arithmetic type.
    std::optional<DataTypeRef> cmp, arith;
  };
  // The numeric rows turn on which values fit. UInt32 with Int8 needs Int64, because Int32 cannot
  // hold 4294967295. Int16 fits exactly in Float32, but Int32 does not, so that pair goes to
  // Float64. Int64 has up to 19 digits, and with the 2 decimal places of the other side this gives
  // Decimal128(21, 2).
  std::vector<Case> cases = {
      {arrow::int32(), arrow::int64(), arrow::int64(), arrow::int64()},
      {arrow::int8(), arrow::uint8(), arrow::int16(), arrow::int16()},
      {arrow::uint16(), arrow::int32(), arrow::int32(), arrow::int32()},
      {arrow::uint32(), arrow::int8(), arrow::int64(), arrow::int64()},
      {arrow::uint64(), arrow::int64(), arrow::int64(), arrow::int64()},
      {arrow::uint8(), arrow::uint32(), arrow::uint32(), arrow::uint32()},
      {arrow::int16(), arrow::float32(), arrow::float32(), arrow::float32()},
      {arrow::int32(), arrow::float32(), arrow::float64(), arrow::float64()},
      {arrow::float32(), arrow::float64(), arrow::float64(), arrow::float64()},
      {arrow::float16(), arrow::float32(), arrow::float32(), arrow::float32()},
      {arrow::null(), arrow::int32(), arrow::int32(), arrow::int32()},
      {arrow::int64(), arrow::decimal128(10, 2), arrow::decimal128(21, 2), arrow::decimal128(21, 2)},
      {arrow::utf8(), arrow::large_utf8(), arrow::large_utf8(), std::nullopt},
      {arrow::utf8(), arrow::int64(), std::nullopt, std::nullopt},
      {arrow::boolean(), arrow::int64(), std::nullopt, std::nullopt},
      {arrow::boolean(), arrow::boolean(), arrow::boolean(), std::nullopt},
      {arrow::utf8(), arrow::utf8_view(), std::nullopt, std::nullopt},
      {arrow::binary(), arrow::large_binary(), arrow::large_binary(), std::nullopt},
      {arrow::fixed_size_binary(4), arrow::binary(), arrow::binary(), std::nullopt},
      {arrow::date32(), arrow::date64(), arrow::date64(), std::nullopt},
      {arrow::date32(), arrow::timestamp(TimeUnit::Second), arrow::timestamp(TimeUnit::Second), std::nullopt},
      {arrow::timestamp(TimeUnit::Second), arrow::timestamp(TimeUnit::Millisecond, "UTC"),
       arrow::timestamp(TimeUnit::Millisecond, "UTC"), std::nullopt},
      {arrow::time32(TimeUnit::Second), arrow::time64(TimeUnit::Microsecond), arrow::time64(TimeUnit::Microsecond),
       std::nullopt},
      {arrow::utf8(), arrow::date32(), arrow::date32(), std::nullopt},
      {arrow::date32(), arrow::int32(), std::nullopt, std::nullopt},
      {dict, arrow::utf8(), arrow::utf8(), std::nullopt},
      {list_of(arrow::int32()), list_of(arrow::int64()), list_of(arrow::int64()), std::nullopt},
      {list_of(arrow::int32()), list_of(arrow::utf8()), std::nullopt, std::nullopt},
      {s1, s2, std::nullopt, std::nullopt},
      {s1, s1, s1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto what = c.l->to_string() + " with " + c.r->to_string();
    EXPECT_EQ(text(comparison_coercion(c.l, c.r)), text(c.cmp)) << what;
    // Comparison must not depend on which side a type stands, so each pair is also asked in
    // reverse. Arithmetic is asked only in the order of the row.
    EXPECT_EQ(text(comparison_coercion(c.r, c.l)), text(c.cmp)) << what << " (swapped)";
    EXPECT_EQ(text(arithmetic_coercion(c.l, c.r)), text(c.arith)) << what;
  }

  // In LIKE a null takes the string type of the other side and a dictionary counts as its value
  // type. A number is not turned into text here, unlike the operand of || in InsertsCasts.
  EXPECT_EQ(text(like_coercion(arrow::utf8(), arrow::utf8())), "Utf8");
  EXPECT_EQ(text(like_coercion(arrow::large_utf8(), arrow::null())), "LargeUtf8");
  EXPECT_EQ(text(like_coercion(dict, arrow::utf8())), "Utf8");
  EXPECT_EQ(text(like_coercion(arrow::int32(), arrow::utf8())), "none");
}

// The columns come in pairs that are close but not equal, such as i32 with i64 and s with ls, so
// that putting them together forces a cast.
arrow::Schema test_schema() {
  return arrow::Schema({arrow::field("i32", arrow::int32()), arrow::field("i64", arrow::int64()),
                        arrow::field("f32", arrow::float32()), arrow::field("s", arrow::utf8()),
                        arrow::field("ls", arrow::large_utf8()), arrow::field("d", arrow::date32()),
                        arrow::field("flag", arrow::boolean()),
                        arrow::field("st", arrow::struct_({arrow::field("x", arrow::int32())}))});
}

TEST(TypeCoercion, InsertsCasts) {
  auto schema = test_schema();
  // Columns are wrapped in a cast, while number literals change in place: in i64 IN (1, 2.5) the
  // list meets in Float64, so the column is cast and 1 prints as 1.0. Types are settled from the
  // inside out. (i32 + 1) * 2 is already Int64 when it meets f32, so the Float64 cast goes around
  // the whole product and not onto its parts.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"i32 = 5", "CAST(i32 AS Int64) = 5"},
      {"i32 + f32", "CAST(i32 AS Float64) + CAST(f32 AS Float64)"},
      {"i64 IN (1, 2.5)", "CAST(i64 AS Float64) IN (1.0, 2.5)"},
      {"i32 BETWEEN 1 AND i64", "CAST(i32 AS Int64) BETWEEN 1 AND i64"},
      {"s = ls", "CAST(s AS LargeUtf8) = ls"},
      {"CASE WHEN flag THEN i32 ELSE i64 END", "CASE WHEN flag THEN CAST(i32 AS Int64) ELSE i64 END"},
      {"CASE i32 WHEN i64 THEN 1 END", "CASE CAST(i32 AS Int64) WHEN i64 THEN 1 END"},
      {"(i32 + 1) * 2 > f32", "CAST((CAST(i32 AS Int64) + 1) * 2 AS Float64) > CAST(f32 AS Float64)"},
      {"s || i64", "s || CAST(i64 AS Utf8)"},
      // calls are typed through their function, arguments cast to what the signature takes
      {"get_field(st, 'x') = 5", "CAST(get_field(st, 'x') AS Int64) = 5"},
      {"upper(s) = ls", "CAST(upper(s) AS LargeUtf8) = ls"},
      {"character_length(s) > i64", "CAST(character_length(s) AS Int64) > i64"},
  };
  for (const auto& [in, want] : cases) {
    auto e = parse_expr(in);
    ASSERT_TRUE(e.has_value()) << in;
    auto out = coerce_types(*e, schema);
    ASSERT_TRUE(out.has_value()) << in << ": " << out.error().to_string();
    EXPECT_EQ((*out)->to_string(), want) << in;
  }
}

TEST(TypeCoercion, LiteralsAreConvertedInPlace) {
  auto schema = test_schema();
  // The literal's type after coercion, read off the node that holds it.
  auto literal_type = [](const ExprRef& e) -> DataTypeRef {
    // Only direct children are searched. A literal that ended up inside a cast is not found, and
    // the null result then fails the ASSERT_NE below.
    for (const auto& k : e->children()) {
      if (auto* l = k->as<Literal>()) return l->value.data_type();
    }
    return nullptr;
  };
  // The type has to be read off the node, because a printed literal such as the 5 in InsertsCasts
  // does not name its type.
  for (const auto& [in, type] : std::vector<std::pair<std::string, DataTypeRef>>{
           {"ls LIKE 'a%'", arrow::large_utf8()},
           {"d = '2024-01-02'", arrow::date32()},
           {"NULL AND flag", arrow::boolean()},
           {"f32 > 1", arrow::float64()},
       }) {
    auto out = coerce_types(*parse_expr(in), schema);
    ASSERT_TRUE(out.has_value()) << in << ": " << out.error().to_string();
    auto t = literal_type(*out);
    ASSERT_NE(t, nullptr) << (*out)->to_string();
    EXPECT_EQ(t->to_string(), type->to_string()) << in;
  }
  // A literal that does not convert keeps a cast, which fails only if it ever runs.
  auto bad = coerce_types(*parse_expr("d = 'not a date'"), schema);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)->to_string(), "d = CAST('not a date' AS Date32)");
}

TEST(TypeCoercion, NothingToDoKeepsTheSameNodes) {
  auto schema = test_schema();
  // In each of these the operands already agree or, as with IS NULL, need no common type.
  for (const char* in : {"s = 'x'", "i64 > 3 AND flag", "s LIKE 'a%'", "i32 IS NULL", "s IN ('a', 'b')"}) {
    auto e = *parse_expr(in);
    auto out = coerce_types(e, schema);
    ASSERT_TRUE(out.has_value()) << in;
    // This compares the references and not the text, so a tree rebuilt with equal contents would
    // fail.
    EXPECT_EQ(*out, e) << in;
  }
}

TEST(TypeCoercion, OperandsWithoutCommonTypeAreRefused) {
  auto schema = test_schema();
  // The types named are those that failed to meet, which need not include the column's own: i32 IN
  // (1, 'a') reports Int64 and Utf8.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"s = 5", "Cannot infer common argument type for comparison operation Utf8 = Int64"},
      {"flag < i32", "Cannot infer common argument type for comparison operation Boolean < Int32"},
      {"s + 1", "Cannot coerce arithmetic expression Utf8 + Int64 to valid types"},
      {"i32 LIKE 'a%'", "There isn't a common type to coerce Int32 and Utf8 in LIKE expression"},
      {"i32 IN (1, 'a')", "There isn't a common type to coerce Int64 and Utf8 in IN expression"},
      {"d BETWEEN 1 AND 2", "There isn't a common type to coerce Date32 and Int64 in BETWEEN expression"},
      {"NOT i32", "Cannot use i32 of type Int32 as a Boolean in NOT"},
      {"i32 AND flag", "Cannot use i32 of type Int32 as a Boolean in AND"},
      {"CASE WHEN flag THEN s ELSE 1 END", "There isn't a common type to coerce Utf8 and Int64 in CASE result"},
      {"upper(i64) = s", ""},
      {"get_field(st, 'y') = 1", ""},
      {"nope = 1", ""},
  };
  for (const auto& [in, want] : cases) {
    auto out = coerce_types(*parse_expr(in), schema);
    // The streamed part is evaluated only when the assertion fails, which is when out holds an
    // expression to print.
    ASSERT_FALSE(out.has_value()) << in << " -> " << (*out)->to_string();
    if (want.empty()) {
      // the texts of these belong to the schema and the functions
      EXPECT_TRUE(out.error().kind() == SqlErrorKind::Schema || out.error().kind() == SqlErrorKind::Plan) << in;
    } else {
      EXPECT_EQ(out.error().kind(), SqlErrorKind::Plan) << in;
      EXPECT_EQ(out.error().message(), want) << in;
    }
  }
}

}  // namespace
}  // namespace sql
