/*
 * Checks the printed text, equality and byte widths of data types, then the editing, printing and
 * lookup of schemas. The tests build small values through factory functions and compare the
 * results with literals, so a change in spacing, quoting or member order in the printed form fails
 * here. No state is shared, so the tests can run in any order. Calls that can fail are tested for
 * success or failure before their value or error is read.
 */
#include <gtest/gtest.h>

#include "platform/arrow/field.h"

namespace arrow {
namespace {

TEST(DataTypeTest, DisplayTextsAreFrozen) {
  struct Case {
    DataTypeRef type;
    const char* text;
  };
  // Types with children print the whole child field, not just its type. A bare child such as the
  // one in list(int32()) becomes a nullable field named "item", and a missing time zone prints as
  // None.
  const Case cases[] = {
      {null(), "Null"},
      {boolean(), "Boolean"},
      {int8(), "Int8"},
      {uint64(), "UInt64"},
      {float16(), "Float16"},
      {float32(), "Float32"},
      {float64(), "Float64"},
      {utf8(), "Utf8"},
      {large_utf8(), "LargeUtf8"},
      {binary(), "Binary"},
      {large_binary(), "LargeBinary"},
      {utf8_view(), "Utf8View"},
      {date32(), "Date32"},
      {date64(), "Date64"},
      {timestamp(TimeUnit::Nanosecond), "Timestamp(Nanosecond, None)"},
      {timestamp(TimeUnit::Millisecond, "UTC"), "Timestamp(Millisecond, Some(\"UTC\"))"},
      {time32(TimeUnit::Second), "Time32(Second)"},
      {time64(TimeUnit::Microsecond), "Time64(Microsecond)"},
      {duration(TimeUnit::Millisecond), "Duration(Millisecond)"},
      {interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {fixed_size_binary(2), "FixedSizeBinary(2)"},
      {decimal128(38, 10), "Decimal128(38, 10)"},
      {decimal256(76, -2), "Decimal256(76, -2)"},
      {list(int32()),
       "List(Field { name: \"item\", data_type: Int32, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} })"},
      {large_list(field("x", utf8(), false)),
       "LargeList(Field { name: \"x\", data_type: Utf8, nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} })"},
      {fixed_size_list(field("item", float32(), true, {{"k", "v"}}), 4),
       "FixedSizeList(Field { name: \"item\", data_type: Float32, nullable: true, dict_id: 0, dict_is_ordered: false, "
       "metadata: {\"k\": \"v\"} }, 4)"},
      {struct_({field("a", int64(), false)}),
       "Struct([Field { name: \"a\", data_type: Int64, nullable: false, dict_id: 0, dict_is_ordered: false, metadata: {} }])"},
      {dictionary(int8(), utf8()), "Dictionary(Int8, Utf8)"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on, so one run reports every text that changed.
    EXPECT_EQ(c.type->to_string(), c.text);
    EXPECT_EQ(c.type->debug_string(), c.text);
  }
}

TEST(DataTypeTest, DeepEqualityLooksAtNestedFields) {
  // Guards against an equals that refuses everything, which would satisfy the negative checks
  // below.
  EXPECT_TRUE(list(int32())->equals(*list(int32())));
  EXPECT_FALSE(list(int32())->equals(*list(field("element", int32()))));             // child name
  EXPECT_FALSE(list(int32())->equals(*list(field("item", int32(), false))));         // nullability
  EXPECT_FALSE(list(int32())->equals(*list(field("item", int32(), true, {{"a", "b"}}))));  // metadata
  EXPECT_FALSE(list(int32())->equals(*large_list(int32())));
  EXPECT_FALSE(fixed_size_list(float32(), 3)->equals(*fixed_size_list(float32(), 4)));
  // The unit matches on both sides, so the zone alone must tell them apart: no zone is not the
  // same as UTC.
  EXPECT_FALSE(timestamp(TimeUnit::Second)->equals(*timestamp(TimeUnit::Second, "UTC")));
  EXPECT_FALSE(dictionary(int8(), utf8())->equals(*dictionary(int16(), utf8())));
  EXPECT_TRUE(struct_({field("a", int8())})->equals(*struct_({field("a", int8())})));
  EXPECT_FALSE(struct_({field("a", int8())})->equals(*struct_({field("b", int8())})));
}

TEST(DataTypeTest, ByteWidths) {
  // Arrow packs booleans as bits, so there is no whole number of bytes to report.
  EXPECT_EQ(boolean()->byte_width(), std::nullopt);
  EXPECT_EQ(fixed_size_binary(16)->byte_width(), 16);
  EXPECT_EQ(fixed_size_list(float32(), 768)->byte_width(), 3072);
  // Widths multiply through the nesting: 4 floats of 4 bytes make 16, and 3 of those make 48. A
  // child without a fixed width, as in the next check, leaves the whole list without one.
  EXPECT_EQ(fixed_size_list(fixed_size_list(float32(), 4), 3)->byte_width(), 48);
  EXPECT_EQ(fixed_size_list(utf8(), 2)->byte_width(), std::nullopt);
  EXPECT_EQ(timestamp(TimeUnit::Second, "UTC")->byte_width(), 8);
  EXPECT_EQ(interval(IntervalUnit::MonthDayNano)->byte_width(), 16);
  EXPECT_EQ(interval(IntervalUnit::YearMonth)->byte_width(), 4);
  // The width follows the decimal kind, not the precision: 10 digits still take 32 bytes.
  EXPECT_EQ(decimal256(10, 2)->byte_width(), 32);
}

TEST(SchemaTest, EditsRefuseDuplicateNames) {
  auto s = schema({field("a", int32()), field("b", utf8())}, {{"m", "1"}});
  // The name alone causes the refusal; the new column has a different type from the existing one.
  auto dup = s->try_with_column(field("a", int64()));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(dup.error().message(), "Can not append column a on schema: " + s->debug_string());
  auto first = s->try_with_column_first(field("b", int64()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "Failed to modify schema: Inserting column b, would create a duplicate column in schema: " +
                s->debug_string());

  auto ok = s->try_with_column_first(field("A", int64()));  // names are case-sensitive
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->field(0)->name(), "A");
  EXPECT_EQ((*ok)->metadata(), s->metadata());

  // schema() itself accepts repeated names. Removing "a" drops both matches, leaving one field of
  // three, and removing an unknown name returns an equal schema instead of an error.
  auto two = schema({field("a", int32()), field("x", int8()), field("a", int64())});
  EXPECT_EQ(two->without_column("a")->num_fields(), 1u);
  EXPECT_TRUE(s->without_column("zz")->equals(*s));
}

TEST(SchemaTest, DebugTextAndEquality) {
  // The quote inside the value makes the expected text depend on escaping.
  auto s = schema({field("a", int32(), false)}, {{"k", "v\"q"}});
  EXPECT_EQ(s->debug_string(),
            "Schema { fields: [Field { name: \"a\", data_type: Int32, nullable: false, dict_id: 0, "
            "dict_is_ordered: false, metadata: {} }], metadata: {\"k\": \"v\\\"q\"} }");
  // Schema metadata counts for equals but not for fields_equal.
  EXPECT_FALSE(s->equals(*s->with_metadata({})));
  EXPECT_TRUE(s->fields_equal(*s->with_metadata({})));
  auto missing = s->try_index_of("b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to get field named \"b\". Valid fields: [\"a\"]");
}

}  // namespace
}  // namespace arrow
