/*
 * Checks SQL expression evaluation end to end: each expression is parsed from text, evaluated
 * against a small in-memory record batch, and compared with the expected rows or error. The first
 * two tests share one batch builder, while the last builds its own batch from values at the limits
 * of their types. Expected rows are written as one comma-joined string in row order, so changing a
 * row in a batch changes the expected text of the cases that read it.
 */
#include "platform/sql/evaluate.h"

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/sql/parser.h"
#include "platform/sql/tests/value_test_util.h"

namespace sql {
namespace {

// Row 2 is null in every column, while `f` is also null in row 1, where `i` is 2. That offset lets
// a case tell a null operand from a null row: `i * f` is NULL in row 1 although `i` has a value
// there.
arrow::RecordBatch sample() {
  auto schema = arrow::schema({arrow::field("i", arrow::int32()), arrow::field("f", arrow::float64()),
                               arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean())});
  auto r = arrow::RecordBatch::try_new(
      schema, {arrow::Int32Array::from_optional({1, 2, std::nullopt, 4}),
               arrow::Float64Array::from_optional({0.5, std::nullopt, 2.5, -1}),
               arrow::StringArray::from_optional({"apple", "a_b", std::nullopt, "Axe"}),
               arrow::BooleanArray::from_optional({true, false, std::nullopt, true})});
  return *r;
}

using testing::rows_text;

TEST(Evaluate, NullSemanticsAndKernels) {
  auto batch = sample();
  // Several cases pin three-valued logic. In `b OR NULL`, true decides the result alone, but false
  // leaves it NULL. In `i IN (1, NULL)`, 1 matches, while 2 might equal the unknown item and so
  // gives NULL; NOT IN turns only the match into false. `CASE i WHEN 2 THEN f END` is NULL
  // throughout because the one matching row, row 1, has a null `f` and the others have no ELSE.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"i", "1,2,NULL,4"},
      {"i > 1", "false,true,NULL,true"},
      {"i + 1", "2,3,NULL,5"},
      {"i * f", "0.5,NULL,NULL,-4.0"},
      {"i = 2 OR b", "true,true,NULL,true"},
      {"i > 5 AND b", "false,false,NULL,false"},
      {"i > 3 AND b", "false,false,NULL,true"},
      {"i > 0 AND NOT b", "false,true,NULL,false"},
      {"b OR NULL", "true,NULL,NULL,true"},
      {"NOT b", "false,true,NULL,false"},
      {"i IS NULL", "false,false,true,false"},
      {"b IS NOT TRUE", "false,true,true,false"},
      {"b IS FALSE", "false,true,false,false"},
      {"-i", "-1,-2,NULL,-4"},
      {"i BETWEEN 2 AND 4", "false,true,NULL,true"},
      {"i NOT BETWEEN 2 AND 4", "true,false,NULL,false"},
      {"s LIKE 'a%'", "true,true,NULL,false"},
      {"s ILIKE 'a%'", "true,true,NULL,true"},
      {"s LIKE 'a\\_b'", "false,true,NULL,false"},
      {"s LIKE 'a!_b' ESCAPE '!'", "false,true,NULL,false"},
      {"s NOT LIKE 'a%'", "false,false,NULL,true"},
      {"i IN (1, 4)", "true,false,NULL,true"},
      {"i IN (1, NULL)", "true,NULL,NULL,NULL"},
      {"i NOT IN (1, NULL)", "false,NULL,NULL,NULL"},
      {"i IN (1.0, 2)", "true,true,NULL,false"},
      {"CAST(i AS VARCHAR)", "1,2,NULL,4"},
      {"TRY_CAST(s AS INT)", "NULL,NULL,NULL,NULL"},
      {"CASE WHEN i = 1 THEN 'one' WHEN i > 1 THEN 'many' ELSE 'none' END", "one,many,none,many"},
      {"CASE i WHEN 2 THEN f END", "NULL,NULL,NULL,NULL"},
      {"CASE WHEN b THEN i END", "1,NULL,NULL,4"},
      {"i IS DISTINCT FROM NULL", "true,true,false,true"},
  };
  for (const auto& [text, want] : cases) {
    auto e = parse_expr(text);
    // ASSERT ends the whole test at the first expression that fails to parse or evaluate, since
    // the next line dereferences the result; a mere mismatch of rows lets the remaining cases run.
    ASSERT_TRUE(e.has_value()) << text;
    auto v = evaluate(**e, batch);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
    EXPECT_EQ(rows_text(*v, batch.num_rows()), want) << text;
  }
}

TEST(Evaluate, ScalarsStayScalarAndErrorsSurface) {
  auto batch = sample();
  // No column is involved, so the result stays a single value instead of being repeated for the
  // four rows.
  auto v = evaluate(*parse_expr("1 + 2 = 3").value(), batch);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_scalar());
  EXPECT_EQ(std::get<ScalarValue>(v->value), ScalarValue::boolean(true));

  // The failure comes from text such as "apple" that is no number, not from a value out of range.
  auto overflow = evaluate(*parse_expr("CAST(s AS INT)").value(), batch);
  EXPECT_FALSE(overflow.has_value());  // plain CAST reports what does not convert
  auto div0 = evaluate(*parse_expr("i / 0").value(), batch);
  ASSERT_FALSE(div0.has_value());
  EXPECT_EQ(div0.error().kind(), SqlErrorKind::Arrow);
  // Parsing accepts an unknown column name; the lookup fails only during evaluation, as a Schema
  // error.
  auto missing = evaluate(*parse_expr("zz = 1").value(), batch);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SqlErrorKind::Schema);
}

// Casts and arithmetic at the edges of their types: a plain CAST reports a value that does
// not fit, TRY_CAST makes it null, integer arithmetic refuses to overflow or divide by zero,
// and float arithmetic follows IEEE 754.
TEST(Evaluate, CastsAndArithmeticAtTheEdges) {
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("f", arrow::float64()),
                               arrow::field("s", arrow::utf8()), arrow::field("u", arrow::uint8())});
  // Row 1 holds INT64_MIN and row 3 INT64_MAX, so each overflow case has one row that triggers it:
  // `i + 1` fails on row 3, `-i` and `i / -1` on row 1.
  auto batch = *arrow::RecordBatch::try_new(
      schema, {arrow::Int64Array::from_optional({1, INT64_MIN, std::nullopt, INT64_MAX}),
               arrow::Float64Array::from_optional({0.5, std::nullopt, 1e300, -0.0}),
               arrow::StringArray::from_optional({"12", " 7", std::nullopt, "99999999999999999999"}),
               arrow::UInt8Array::from_optional({1, 255, std::nullopt, 0})});
  struct Case {
    std::string text;
    std::string want;  // the rows, or the error's text
  };
  // Where several rows would fail, the expected error names the earliest: `CAST(i AS TINYINT)`
  // reports INT64_MIN from row 1, not INT64_MAX from row 3. Narrowing a double to FLOAT is no
  // error, so 1e300 becomes inf.
  std::vector<Case> cases = {
      {"TRY_CAST(i AS TINYINT)", "1,NULL,NULL,NULL"},
      {"CAST(i AS TINYINT)", "Arrow error: Cast error: Can't cast value -9223372036854775808 to type Int8"},
      {"TRY_CAST(f AS BIGINT)", "0,NULL,NULL,0"},
      {"CAST(f AS INT)", "Arrow error: Cast error: Can't cast value 1e300 to type Int32"},
      {"CAST(f AS FLOAT)", "0.5,NULL,inf,-0.0"},
      {"TRY_CAST(s AS BIGINT)", "12,NULL,NULL,NULL"},
      {"CAST(s AS BIGINT)", "Arrow error: Cast error: Cannot cast string ' 7' to value of Int64 type"},
      {"TRY_CAST(u AS TINYINT)", "1,NULL,NULL,0"},
      {"CAST(-1 AS BIGINT UNSIGNED)", "Arrow error: Cast error: Can't cast value -1 to type UInt64"},
      {"CAST(CAST('nan' AS DOUBLE) AS INT)", "Arrow error: Cast error: Can't cast value NaN to type Int32"},
      {"i + 1", "Arrow error: Arithmetic overflow: Overflow happened on: 9223372036854775807 + 1"},
      {"-i", "Arrow error: Arithmetic overflow: Overflow happened on: 0 - -9223372036854775808"},
      {"i / -1", "Arrow error: Arithmetic overflow: Overflow happened on: -9223372036854775808 / -1"},
      {"i % -1", "Arrow error: Arithmetic overflow: Overflow happened on: -9223372036854775808 % -1"},
      {"i % 0", "Arrow error: Divide by zero error"},
      {"u + 1", "2,256,NULL,1"},  // UInt8 with Int64 meets in Int64: no overflow at 255
      {"f / 0", "inf,NULL,inf,NaN"},
      {"-f", "-0.5,NULL,-1e300,0.0"},
  };
  for (const auto& c : cases) {
    auto e = parse_expr(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    auto v = evaluate(**e, batch);
    // Rows and error text go through the same comparison, so an unexpected error shows its message
    // in the failure output.
    EXPECT_EQ(v ? rows_text(*v, batch.num_rows()) : v.error().to_string(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace sql
