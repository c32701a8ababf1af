/*
 * Compiles SQL text into physical expressions and checks what they yield on a small batch. compile
 * parses the text and binds it to a schema, where column names become positions; run_cases then
 * evaluates the result over sample() and compares the rows as text, the display, and the promised
 * type against the evaluated one. The expected strings therefore depend on the column order of
 * sample_schema() and on the values in sample(). Other tests bring their own schema and batch, for
 * dictionary columns or narrow types, or check the nodes directly for nullability, refusals,
 * equality and rebuilding.
 */
#include "platform/sql/physical_expr.h"

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "platform/sql/parser.h"
#include "platform/sql/tests/value_test_util.h"

namespace sql {
namespace {

// The order is part of the expected displays: i@0, f@1, s@2, b@3, k@4. Only k is declared
// non-nullable, which the nullability test relies on.
arrow::SchemaRef sample_schema() {
  return arrow::schema({arrow::field("i", arrow::int32()), arrow::field("f", arrow::float64()),
                        arrow::field("s", arrow::utf8()), arrow::field("b", arrow::boolean()),
                        arrow::field("k", arrow::int64(), false)});
}

// The third row is null in i, s and b, while f is null in the second, so i * f shows a null coming
// from either side. The strings a_b and 50% contain LIKE wildcards as plain text, which lets the
// escape cases tell the two meanings apart.
arrow::RecordBatch sample() {
  auto r = arrow::RecordBatch::try_new(
      sample_schema(), {arrow::Int32Array::from_optional({1, 2, std::nullopt, 4}),
                        arrow::Float64Array::from_optional({0.5, std::nullopt, 2.5, -1}),
                        arrow::StringArray::from_optional({"apple", "a_b", std::nullopt, "50%"}),
                        arrow::BooleanArray::from_optional({true, false, std::nullopt, true}),
                        arrow::Int64Array::from_optional({10, 20, 30, 40})});
  return *r;
}

using testing::rows_text;

// A failure may come from parsing or from binding to the schema; both arrive in the same Result.
Result<PhysicalExprRef> compile(std::string_view text, const arrow::Schema& schema) {
  auto e = VIMRA_TRY(parse_expr(text));
  return create_physical_expr(*e, schema, ExecutionProps{});
}

struct Case {
  std::string text;
  // The values in row order, joined by commas, with NULL for a null.
  std::string rows;
  std::string display;  // empty: not checked
};

// A failed ASSERT in here leaves this function but not the test that called it, so the cases left
// in the table are skipped and the caller's next statements still run.
void run_cases(const std::vector<Case>& cases) {
  auto batch = sample();
  for (const auto& c : cases) {
    auto p = compile(c.text, *batch.schema());
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    auto v = (*p)->evaluate(batch);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    // An expression made of constants may evaluate to a single value; the row count lets it be
    // written once per row, as 1 + 2 = 3 gives four times true.
    EXPECT_EQ(rows_text(*v, batch.num_rows()), c.rows) << c.text;
    if (!c.display.empty()) {
      EXPECT_EQ((*p)->to_string(), c.display) << c.text;
    }
    // The type announced from the schema alone must be the one evaluation delivers, since plans
    // are typed before any batch is read.
    auto t = (*p)->data_type(*batch.schema());
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_TRUE(arrow::type_equals(*t, v->data_type())) << c.text << ": typed " << (*t)->to_string()
                                                        << ", evaluated " << v->data_type()->to_string();
  }
}

TEST(PhysicalExpr, NullSemanticsOfOperatorsAndTests) {
  // AND and OR follow three-valued logic: false AND NULL is false and true OR NULL is true, but
  // true AND NULL stays NULL. IS tests and IS DISTINCT FROM answer true or false even for a null
  // row. BETWEEN has no node of its own and displays as two comparisons joined by AND.
  run_cases({
      {"i", "1,2,NULL,4", "i@0"},
      {"i > 1", "false,true,NULL,true", "i@0 > 1"},
      {"i + 1", "2,3,NULL,5", "i@0 + 1"},
      {"(i + 1) * 2", "4,6,NULL,10", "(i@0 + 1) * 2"},
      {"i * f", "0.5,NULL,NULL,-4.0", ""},
      {"k % 3", "1,2,0,1", ""},
      {"i = 2 OR b", "true,true,NULL,true", "i@0 = 2 OR b@3"},
      {"i > 5 AND b", "false,false,NULL,false", ""},
      {"i > 3 AND b", "false,false,NULL,true", "i@0 > 3 AND b@3"},
      {"b OR NULL", "true,NULL,NULL,true", ""},
      {"b AND NULL", "NULL,false,NULL,NULL", ""},
      {"NOT b", "false,true,NULL,false", "NOT b@3"},
      {"i IS NULL", "false,false,true,false", "i@0 IS NULL"},
      {"i IS NOT NULL", "true,true,false,true", ""},
      {"b IS TRUE", "true,false,false,true", "b@3 IS TRUE"},
      {"b IS FALSE", "false,true,false,false", ""},
      {"b IS NOT TRUE", "false,true,true,false", ""},
      {"b IS NOT FALSE", "true,false,true,true", ""},
      {"-i", "-1,-2,NULL,-4", "(- i@0)"},
      {"-(f - 0.5)", "-0.0,NULL,-2.0,1.5", ""},  // negating 0.0 gives -0.0
      {"-NULL", "NULL,NULL,NULL,NULL", ""},
      {"i BETWEEN 2 AND 4", "false,true,NULL,true", "i@0 >= 2 AND i@0 <= 4"},
      {"i NOT BETWEEN 2 AND 4", "true,false,NULL,false", ""},
      {"i IS DISTINCT FROM NULL", "true,true,false,true", ""},
      {"i IS NOT DISTINCT FROM 2", "false,true,false,false", ""},
      {"s || '!'", "apple!,a_b!,NULL,50%!", "s@2 || !"},
      {"s || i", "apple1,a_b2,NULL,50%4", ""},
      {"k >> 1", "5,10,15,20", "k@4 >> 1"},
      {"1 + 2 = 3", "true,true,true,true", "1 + 2 = 3"},
  });
}

TEST(PhysicalExpr, ShiftRightKeepsTheLeftType) {
  // The count wraps at the left operand's width; unsigned values above the signed range shift too.
  struct T {
    ScalarValue l, r, want;
  };
  // Int8 is 8 bits wide, so a count of 9 wraps to 1 and -128 becomes -64 with its sign kept. For
  // Int32 the all-ones count wraps to 31, which shifts 256 down to 0. The all-ones UInt64 shifted
  // by 60 leaves its top four bits, 15. A null count gives a null of the left type.
  std::vector<T> cases = {
      {ScalarValue::uint64(~uint64_t{0}), ScalarValue::int64(60), ScalarValue::uint64(15)},
      {ScalarValue::int8(-128), ScalarValue::int64(9), ScalarValue::int8(-64)},
      {ScalarValue::int32(256), ScalarValue::uint64(~uint64_t{0}), ScalarValue::int32(0)},
      {ScalarValue::int64(5), ScalarValue::int64(std::nullopt), ScalarValue::int64(std::nullopt)},
  };
  auto batch = sample();
  for (const auto& c : cases) {
    // Built from nodes instead of text so that each operand has exactly the wanted type, such as
    // Int8.
    auto e = binary(lit(c.l), Operator::BitwiseShiftRight, lit(c.r));
    auto p = create_physical_expr(*e, *batch.schema(), ExecutionProps{});
    ASSERT_TRUE(p.has_value()) << e->to_string() << ": " << p.error().to_string();
    auto v = (*p)->evaluate(batch);
    ASSERT_TRUE(v.has_value()) << e->to_string() << ": " << v.error().to_string();
    // std::get throws if the variant holds an array, so this also requires that two constants give
    // one value and not a column.
    EXPECT_EQ(std::get<ScalarValue>(v->value), c.want) << e->to_string();
  }
}

TEST(PhysicalExpr, ComparedConstantsTakeTheColumnTypeWhenExact) {
  // An Int32 or Float32 column compared with an Int64 or Float64 constant: the constant is
  // converted once when it converts exactly; otherwise the column is widened. Either way the
  // answers are those of the exact comparison.
  auto schema = arrow::schema({arrow::field("i", arrow::int32()), arrow::field("g", arrow::float32())});
  // 16777216 is 2^24, the point above which Float32 can no longer hold every whole number.
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_optional({1, 2, 3}),
                                                    arrow::Float32Array::from_optional({0.5f, 0.1f, 16777216.0f})})
                   .value();
  struct T {
    std::string text;
    std::string literal_type;  // the constant's type after compilation
    std::string rows;
  };
  // Turning 16777217 into Float32 would round it to 16777216 and wrongly match the third row, so
  // it keeps Int64 and the column is widened. Likewise 3000000000 is above the Int32 maximum of
  // 2147483647, and 1.5 has no Int32 form. The fraction 0.5 is exact in Float32 and is converted.
  std::vector<T> cases = {
      {"i > 1", "Int32", "false,true,true"},
      {"1 < i", "Int32", "false,true,true"},
      {"i > 1.5", "Float64", "false,true,true"},
      {"i < 3000000000", "Int64", "true,true,true"},
      {"g = 0.5", "Float32", "true,false,false"},
      {"g = 0.1", "Float64", "false,false,false"},  // 0.1 has no exact Float32 form
      {"g = 16777217", "Int64", "false,false,false"},
      {"g >= 16777216", "Float32", "false,false,true"},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text, *schema);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    std::string seen;
    // Finds the constant on whichever side it stands, so 1 < i is read like i > 1. A widened
    // column is not a literal and is passed over.
    for (const auto& k : (*p)->children()) {
      if (auto* l = dynamic_cast<const PhysicalLiteral*>(k.get())) seen = l->value().data_type()->to_string();
    }
    EXPECT_EQ(seen, c.literal_type) << c.text;
    EXPECT_EQ(rows_text((*p)->evaluate(batch).value(), 3), c.rows) << c.text;
  }
}

TEST(PhysicalExpr, LikeWithEscapes) {
  // A doubled backslash in the source is one in the SQL. '50!%' ESCAPE '!' matches exactly the
  // text 50%, and '%!%' matches what ends in a percent sign. The display names the escape
  // character only where the text gave one, and a null pattern makes every row null.
  run_cases({
      {"s LIKE 'a%'", "true,true,NULL,false", "s@2 LIKE a%"},
      {"s ILIKE 'A%'", "true,true,NULL,false", "s@2 ILIKE A%"},
      {"s NOT LIKE 'a%'", "false,false,NULL,true", "s@2 NOT LIKE a%"},
      {"s LIKE 'a_b'", "false,true,NULL,false", ""},
      {"s LIKE 'a\\_b'", "false,true,NULL,false", ""},     // backslash escapes by default
      {"s LIKE 'a\\_%'", "false,true,NULL,false", ""},     // only a literal underscore after a
      {"s LIKE '50!%' ESCAPE '!'", "false,false,NULL,true", "s@2 LIKE 50!% ESCAPE '!'"},
      {"s LIKE '%!%' ESCAPE '!'", "false,false,NULL,true", ""},
      {"s LIKE NULL", "NULL,NULL,NULL,NULL", ""},
  });
}

TEST(PhysicalExpr, InListsShortAndHashed) {
  // Short lists compare value by value; more than eight constants go through a hash set.
  // Both must give the same Kleene results: a match is true, else null when the list holds
  // a null, else false; a null tested value is null.
  run_cases({
      {"i IN (1, 4)", "true,false,NULL,true", "i@0 IN (SET) ([1, 4])"},
      {"i NOT IN (1, 4)", "false,true,NULL,false", "i@0 NOT IN (SET) ([1, 4])"},
      {"i IN (1, NULL)", "true,NULL,NULL,NULL", ""},
      {"i NOT IN (1, NULL)", "false,NULL,NULL,NULL", ""},
      {"i IN (NULL)", "NULL,NULL,NULL,NULL", ""},
      {"i IN (1.0, 2)", "true,true,NULL,false", ""},
      {"i IN (k / 10, 4)", "true,true,NULL,true", "i@0 IN (k@4 / 10, 4)"},
      {"i IN (1, 4, 10, 11, 12, 13, 14, 15, 16)", "true,false,NULL,true", ""},
      {"i NOT IN (1, 4, 10, 11, 12, 13, 14, 15, 16)", "false,true,NULL,false", ""},
      {"i IN (1, 10, 11, 12, 13, 14, 15, 16, NULL)", "true,NULL,NULL,NULL", ""},
      {"i NOT IN (1, 10, 11, 12, 13, 14, 15, 16, NULL)", "false,NULL,NULL,NULL", ""},
      {"f IN (0.5, 1, 2, 3, 4, 5, 6, 7, 8, -1)", "true,NULL,false,true", ""},
      {"s IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'apple', '50%')", "true,false,NULL,true", ""},
      {"s NOT IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'apple', NULL)", "false,NULL,NULL,NULL", ""},
      {"k IN (10, 11, 12, 13, 14, 15, 16, 17, 40)", "true,false,false,true", ""},
      {"2 IN (1, 2, 3, 4, 5, 6, 7, 8, 9)", "true,true,true,true", ""},
  });
}

TEST(PhysicalExpr, DictionaryColumnsCompareByValue) {
  // A dictionary column stores each distinct string once and a key per row, so a comparison must
  // look through the keys to the strings.
  arrow::StringDictionaryBuilder<arrow::Int32Type> b;
  for (const char* v : {"red", "green", "red"}) ASSERT_TRUE(b.append_value(v).has_value());
  b.append_null();
  auto dict = b.finish();
  // The type is taken from the finished array, so the column stays dictionary-encoded through
  // compilation.
  auto schema = arrow::schema({arrow::field("c", dict->data_type())});
  auto batch = arrow::RecordBatch::try_new(schema, {dict}).value();
  // The same column meets a plain comparison, a short list, two hashed lists and LIKE. In the NOT
  // IN case red is found and gives false, while green is not found and the null member turns its
  // answer to NULL.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"c = 'red'", "true,false,true,NULL"},
      {"c IN ('green', 'blue')", "false,true,false,NULL"},
      {"c IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'green')", "false,true,false,NULL"},
      {"c NOT IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'red', NULL)", "false,NULL,false,NULL"},
      {"c LIKE 'r%'", "true,false,true,NULL"},
      {"c NOT ILIKE '%EE%'", "true,false,true,NULL"},
  };
  for (const auto& [text, want] : cases) {
    auto p = compile(text, *schema);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().to_string();
    auto v = (*p)->evaluate(batch);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
    EXPECT_EQ(rows_text(*v, 4), want) << text;
  }
}

TEST(PhysicalExpr, CastsAndCase) {
  // A null condition counts as not met, so the row with a null i falls through to 'none'. CASE i
  // WHEN 2 THEN f picks the second row, where f itself is null, so all four rows are NULL. In the
  // last case the row with k = 20 is settled by the first WHEN and must not reach the second
  // condition, which would divide by zero.
  run_cases({
      {"CAST(i AS BIGINT)", "1,2,NULL,4", "CAST(i@0 AS Int64)"},
      {"CAST(i AS VARCHAR)", "1,2,NULL,4", ""},
      {"TRY_CAST(s AS INT)", "NULL,NULL,NULL,NULL", "TRY_CAST(s@2 AS Int32)"},
      {"CAST(f AS INT)", "0,NULL,2,-1", ""},
      {"CASE WHEN i = 1 THEN 'one' WHEN i > 1 THEN 'many' ELSE 'none' END", "one,many,none,many",
       "CASE WHEN i@0 = 1 THEN one WHEN i@0 > 1 THEN many ELSE none END"},
      {"CASE i WHEN 2 THEN f END", "NULL,NULL,NULL,NULL", "CASE i@0 WHEN 2 THEN f@1 END"},
      {"CASE WHEN b THEN i END", "1,NULL,NULL,4", ""},
      {"CASE WHEN NULL THEN 1 ELSE k END", "10,20,30,40", ""},
      {"CASE WHEN i > 1 THEN 'big' END", "NULL,big,NULL,big", ""},
      {"CASE WHEN b THEN NULL END", "NULL,NULL,NULL,NULL", ""},
      // The values meet in their common type: no arm is cut down to the first one's.
      {"CASE WHEN i = 1 THEN 1 ELSE 2.5 END", "1.0,2.5,2.5,2.5", ""},
      {"CASE WHEN b THEN i ELSE f END", "1.0,NULL,2.5,4.0", ""},
      // Each THEN sees only its own rows: the guarded division never divides by zero.
      {"CASE WHEN k - 20 <> 0 THEN 100 / (k - 20) ELSE -1 END", "-10,-1,10,5", ""},
      {"CASE k WHEN 20 THEN 0 WHEN 10 THEN 1 ELSE 100 / (k - 20) END", "1,0,10,5", ""},
      {"CASE WHEN k = 20 THEN 0 WHEN 100 / (k - 20) > 5 THEN 1 END", "NULL,0,1,NULL", ""},
  });
  auto batch = sample();
  auto bad = compile("CAST(s AS INT)", *batch.schema());
  // Compilation succeeds because a string may be cast to a number; only the values, such as apple,
  // fail, and that shows at evaluation.
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE((*bad)->evaluate(batch).has_value());  // a plain CAST reports what does not convert
}

TEST(PhysicalExpr, TypesAndNullability) {
  auto schema = sample_schema();
  struct T {
    std::string text;
    std::string type;
    bool nullable;
  };
  // Nullability is worked out from the schema, not from data. TRY_CAST is nullable even over k
  // because a failed conversion gives null. A CASE without ELSE is nullable because a row may
  // match nothing; with ELSE 0 it is not, although its condition b can be null.
  std::vector<T> cases = {
      {"k", "Int64", false},          {"i", "Int32", true},
      {"k + 1", "Int64", false},      {"k + i", "Int64", true},
      {"k + f", "Float64", true},     {"k > 1", "Boolean", false},
      {"i IS NULL", "Boolean", false}, {"i IS DISTINCT FROM k", "Boolean", false},
      {"TRY_CAST(k AS INT)", "Int32", true}, {"CAST(k AS INT)", "Int32", false},
      {"k IN (1, 2)", "Boolean", false}, {"k IN (1, NULL)", "Boolean", true},
      {"CASE WHEN b THEN k ELSE 0 END", "Int64", false}, {"CASE WHEN b THEN k END", "Int64", true},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text, *schema);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().to_string();
    EXPECT_EQ((*p)->data_type(*schema).value()->to_string(), c.type) << c.text;
    EXPECT_EQ((*p)->nullable(*schema).value(), c.nullable) << c.text;
  }
  // An alias compiles to the expression it names.
  auto aliased = create_physical_expr(*alias(col("k"), "renamed"), *schema, ExecutionProps{});
  ASSERT_TRUE(aliased.has_value());
  EXPECT_EQ((*aliased)->to_string(), "k@4");
}

TEST(PhysicalExpr, CompileRefusals) {
  auto schema = sample_schema();
  struct R {
    std::string text;
    SqlErrorKind kind;
  };
  // These all fail before a batch is seen. An unknown name is a Schema error, while operand types
  // that do not fit are Plan errors. Aggregates such as max(i) are refused too, as they have no
  // value for a single row.
  std::vector<R> cases = {
      {"zz = 1", SqlErrorKind::Schema},
      {"s + 1", SqlErrorKind::Plan},
      {"NOT i", SqlErrorKind::Plan},
      {"i AND b", SqlErrorKind::Plan},
      {"-s", SqlErrorKind::Plan},
      {"i LIKE 'a'", SqlErrorKind::Plan},
      {"max(i)", SqlErrorKind::Plan},
      {"count(*) > 1", SqlErrorKind::Plan},
      {"i IN ('x', 'y')", SqlErrorKind::Plan},
  };
  for (const auto& c : cases) {
    auto p = compile(c.text, *schema);
    ASSERT_FALSE(p.has_value()) << c.text << " compiled to " << (*p)->to_string();
    EXPECT_EQ(p.error().kind(), c.kind) << c.text << ": " << p.error().to_string();
  }
  // A name the schema holds twice cannot be resolved.
  auto dup = arrow::schema({arrow::field("x", arrow::int64()), arrow::field("x", arrow::int64())});
  auto p = compile("x > 5", *dup);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), SqlErrorKind::Schema);
}

TEST(PhysicalExpr, ColumnsResolveToPositions) {
  auto schema = sample_schema();
  // Called directly, physical_col reports an unknown name with kind Arrow, whereas the same
  // mistake inside compiled text is kind Schema, as zz = 1 shows above.
  auto p = physical_col("s", *schema);
  ASSERT_TRUE(p.has_value());
  auto* c = dynamic_cast<const PhysicalColumn*>(p->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->index(), 2u);
  EXPECT_EQ(c->to_string(), "s@2");
  // A missing name fails as the schema's lookup does, with the Arrow schema error.
  auto missing = physical_col("_rowid", *schema);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SqlErrorKind::Arrow);
  EXPECT_NE(missing.error().to_string().find("Unable to get field named \"_rowid\". Valid fields: [\"i\", \"f\""),
            std::string::npos)
      << missing.error().to_string();
  // A column whose position lies outside the batch is an error, not a read past the end.
  PhysicalColumn far("far", 9);
  EXPECT_FALSE(far.evaluate(sample()).has_value());
  EXPECT_FALSE(far.data_type(*schema).has_value());
}

TEST(PhysicalExpr, EqualityAndRebuilding) {
  auto schema = sample_schema();
  // a and b are compiled separately and share no nodes, so equals has to compare structure; c
  // differs in one constant.
  auto a = compile("i > 1 AND s IN ('apple', 'b')", *schema).value();
  auto b = compile("i > 1 AND s IN ('apple', 'b')", *schema).value();
  auto c = compile("i > 2 AND s IN ('apple', 'b')", *schema).value();
  EXPECT_TRUE(a->equals(*b));
  EXPECT_FALSE(a->equals(*c));

  // Rebuilding over the same children gives an equal node; over other children, the new one.
  auto same = a->with_new_children(a->children());
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE((*same)->equals(*a));
  auto kids = a->children();
  // Child 0 is the left side of the AND; the IN test on the right is kept.
  kids[0] = compile("k < 30", *schema).value();
  auto other = a->with_new_children(kids).value();
  EXPECT_EQ(other->to_string(), "k@4 < 30 AND s@2 IN (SET) ([apple, b])");
  auto batch = sample();
  // k < 30 gives true, true, false, false and the IN test gives true, false, NULL, false. The
  // third row is false because false AND NULL is false.
  EXPECT_EQ(rows_text(other->evaluate(batch).value(), 4), "true,false,false,false");
  // An AND needs its two children, so an empty list is an error.
  EXPECT_FALSE(a->with_new_children({}).has_value());

  // An IN list whose members are replaced by columns no longer uses its constant set.
  auto in = compile("i IN (1, 2)", *schema).value();
  auto in_kids = in->children();
  // Child 0 is the tested value and the list members follow, so index 2 is the constant 2.
  in_kids[2] = compile("k / 10", *schema).value();
  auto rebuilt = in->with_new_children(in_kids).value();
  EXPECT_EQ(rebuilt->to_string(), "i@0 IN (1, k@4 / 10)");
  // k / 10 is 1, 2, 3, 4 down the rows, so the last row matches 4. Had the old set of 1 and 2 been
  // kept, that row would be false.
  EXPECT_EQ(rows_text(rebuilt->evaluate(batch).value(), 4), "true,true,NULL,true");
}

TEST(PhysicalExpr, SortExprDisplay) {
  auto schema = sample_schema();
  // The first flag is descending and the second is nulls first. NULLS LAST is written out here,
  // while the second expression, descending with nulls first, prints as plain DESC.
  PhysicalSortExpr a{physical_col("i", *schema).value(), {false, false}};
  PhysicalSortExpr b{physical_col("f", *schema).value(), {true, true}};
  EXPECT_EQ(a.to_string(), "i@0 ASC NULLS LAST");
  EXPECT_EQ(b.to_string(), "f@1 DESC");
}

}  // namespace
}  // namespace sql
