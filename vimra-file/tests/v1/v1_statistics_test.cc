// Page statistics: the bounds of one column of one page, the statistics batch a file keeps,
// and reading it back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-file/tests/v1/v1_fixture.h"

namespace vimra::datafile::v1 {
namespace {

using testing::batch_of;
using testing::schema_of;

// Checks page statistics first as plain values and then as stored in files. The table of cases
// calls collect_statistics on the arrays of one page and compares null count, minimum and maximum.
// The file tests go through FileWriter and a reader: a write of one batch becomes one row of the
// statistics batch, and a column with statistics becomes a struct of null_count, min_value and
// max_value named by its field id. Files with no such column carry no statistics member, and a
// member that lists no field must make the open fail. Throughout, a null bound means that nothing
// is known on that side.
std::string bound_text(const sql::ScalarValue& v) { return v.is_null() ? "null" : v.to_string(); }

TEST(V1Statistics, BoundsOfOnePage) {
  auto f32 = [](std::vector<float> v) { return arrow::Float32Array::from_vector(std::move(v)); };
  auto bin = [](std::vector<std::string> v) { return arrow::BinaryArray::from_strings(v); };
  auto txt = [](std::vector<std::string> v) { return arrow::StringArray::from_strings(v); };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The arrays of a case together form one page, so the null count and bounds span them all:
  // "booleans both" has its values in the first array and its 2 nulls in the second.
  struct Case {
    const char* name;
    std::vector<arrow::ArrayRef> arrays;
    int64_t nulls;
    sql::ScalarValue min, max;
  };
  // Exactly as long as the limit for a stored bound, so it is kept whole, while a 65th byte causes
  // a cut.
  std::string a64(64, 'a');
  // Bounds may be loose but must enclose the page. With no usable value, numbers fall back to the
  // widest range of their type and text to null. A cut minimum is a prefix and so still orders at
  // or below its value, but a cut maximum has to be raised. One cut value raises the maximum even
  // if that was short: "b" beside 100 times 'a' gives "c". A binary carry leaves zeros, as 'a' and
  // 63 bytes of 255 become 'b' and 63 zeros, while text steps over 0x7f and leaves it in place.
  std::vector<Case> cases = {
      {"all-null Int8", {arrow::new_null_array(arrow::int8(), 3)}, 3, sql::ScalarValue::int8(-128), sql::ScalarValue::int8(127)},
      {"all-null UInt32", {arrow::new_null_array(arrow::uint32(), 2)}, 2, sql::ScalarValue::uint32(0),
       sql::ScalarValue::uint32(4294967295u)},
      {"all-null Float64", {arrow::new_null_array(arrow::float64(), 1)}, 1, sql::ScalarValue::float64(-inf),
       sql::ScalarValue::float64(inf)},
      {"all-null Utf8", {arrow::new_null_array(arrow::utf8(), 2)}, 2, sql::ScalarValue::utf8(std::nullopt),
       sql::ScalarValue::utf8(std::nullopt)},
      {"booleans both", {arrow::BooleanArray::from_vector({true, false}), arrow::new_null_array(arrow::boolean(), 2)}, 2,
       sql::ScalarValue::boolean(false), sql::ScalarValue::boolean(true)},
      {"booleans true", {arrow::BooleanArray::from_optional({true, std::nullopt}), arrow::BooleanArray::from_vector({true})}, 1,
       sql::ScalarValue::boolean(true), sql::ScalarValue::boolean(true)},
      {"booleans false", {arrow::BooleanArray::from_vector({false, false})}, 0, sql::ScalarValue::boolean(false),
       sql::ScalarValue::boolean(false)},
      {"NaN takes no part", {f32({nan, 1.5f})}, 0, sql::ScalarValue::float32(1.5f), sql::ScalarValue::float32(1.5f)},
      {"only NaN", {f32({nan})}, 0, sql::ScalarValue::float32(-INFINITY), sql::ScalarValue::float32(INFINITY)},
      {"both zeros", {f32({0.0f})}, 0, sql::ScalarValue::float32(-0.0f), sql::ScalarValue::float32(0.0f)},
      {"plus infinity", {arrow::Float64Array::from_vector({inf})}, 0, sql::ScalarValue::float64(inf), sql::ScalarValue::float64(inf)},
      {"minus infinity", {arrow::Float64Array::from_vector({-inf})}, 0, sql::ScalarValue::float64(-inf),
       sql::ScalarValue::float64(-inf)},
      {"64 bytes are not cut", {bin({a64, "b"})}, 0, sql::ScalarValue::binary(a64), sql::ScalarValue::binary("b")},
      {"a cut page raises its maximum", {bin({"b", std::string(100, 'a')})}, 0, sql::ScalarValue::binary(a64),
       sql::ScalarValue::binary("c")},
      {"a raise carries", {bin({"a" + std::string(69, '\xff')})}, 0, sql::ScalarValue::binary("a" + std::string(63, '\xff')),
       sql::ScalarValue::binary("b" + std::string(63, '\0'))},
      {"all bytes 255", {bin({std::string(70, '\xff')})}, 0, sql::ScalarValue::binary(std::string(64, '\xff')),
       sql::ScalarValue::null_of(arrow::binary())},
      {"text cut", {txt({std::string(65, 'a')})}, 0, sql::ScalarValue::utf8(a64),
       sql::ScalarValue::utf8(std::string(63, 'a') + "b")},
      {"text cut before a character", {txt({std::string(63, 'x') + "\xc3\xa9"})}, 0,
       sql::ScalarValue::utf8(std::string(63, 'x')), sql::ScalarValue::utf8(std::string(62, 'x') + "y")},
      {"text raised within a character", {txt({std::string(62, 'a') + "\xc3\xa9", std::string(70, 'A')})}, 0,
       sql::ScalarValue::utf8(std::string(64, 'A')), sql::ScalarValue::utf8(std::string(62, 'a') + "\xc3\xaa")},
      {"text that cannot be raised", {txt({[] {
         // Seventeen 4-byte characters make 68 bytes, past the limit. U+10FFFF is the highest code
         // point, so no byte of it can grow and leave valid UTF-8, and the maximum ends as null.
         std::string s;
         for (int i = 0; i < 17; ++i) s += "\xf4\x8f\xbf\xbf";
         return s;
       }()})},
       0, sql::ScalarValue::utf8([] {
         // Sixteen characters are exactly 64 bytes, so the cut falls between characters and the
         // minimum keeps the full length.
         std::string s;
         for (int i = 0; i < 16; ++i) s += "\xf4\x8f\xbf\xbf";
         return s;
       }()),
       sql::ScalarValue::null_of(arrow::utf8())},
      {"0x7f cannot grow", {txt({std::string(62, 'a') + "a\x7f", std::string(70, 'A')})}, 0,
       sql::ScalarValue::utf8(std::string(64, 'A')), sql::ScalarValue::utf8(std::string(62, 'a') + "b\x7f")},
      // Cut at 63 bytes, before a two-byte character, the first value orders below the second
      // although it is larger: the maximum comes from the whole values.
      {"maximum over whole values", {txt({std::string(63, 'a') + "\xc3\xa9", a64})}, 0,
       sql::ScalarValue::utf8(std::string(63, 'a')), sql::ScalarValue::utf8(std::string(62, 'a') + "b")},
  };
  for (const auto& c : cases) {
    auto row = collect_statistics(c.arrays);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->null_count, c.nulls) << c.name;
    // The bounds are compared inside EXPECT_TRUE, with the computed bound printed through
    // bound_text, so a failure shows the value and not just "false".
    EXPECT_TRUE(row->min_value == c.min) << c.name << ": " << bound_text(row->min_value);
    EXPECT_TRUE(row->max_value == c.max) << c.name << ": " << bound_text(row->max_value);
    // Null bounds must be typed as well: an all-null Utf8 page gives a Utf8 null, which can still
    // go into a column of that type.
    EXPECT_TRUE(row->min_value.data_type()->equals(*c.arrays.front()->data_type())) << c.name;
  }
  // Zero signs and the decimal's precision and scale carry over.
  auto zeros = collect_statistics(std::vector<arrow::ArrayRef>{f32({-0.0f, 0.0f})}).value();
  // The sign bit is read directly because -0.0 and 0.0 compare equal as floating-point numbers, so
  // an ordinary comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(*zeros.min_value.as_f64()));
  EXPECT_FALSE(std::signbit(*zeros.max_value.as_f64()));
  auto dec = collect_statistics(std::vector<arrow::ArrayRef>{arrow::new_null_array(arrow::decimal128(10, 2), 2)}).value();
  EXPECT_TRUE(dec.min_value.data_type()->equals(*arrow::decimal128(10, 2)));
  // The fallback maximum is the largest 128-bit signed integer, 2^127 - 1, and not the largest
  // number of 10 digits. The shift is done unsigned because 2^127 itself does not fit the signed
  // type.
  EXPECT_EQ(arrow::as<arrow::Decimal128Array>(*dec.max_value.array()).value(0),
            static_cast<arrow::i128>((static_cast<unsigned __int128>(1) << 127) - 1));
  // Without an array there is no data type to give the bounds, so an empty page description is an
  // error and not an empty row.
  EXPECT_FALSE(collect_statistics({}));
}

class V1StatisticsFiles : public testing::V1Test {};

TEST_F(V1StatisticsFiles, TheStatisticsBatch) {
  // Ids 5 (Int32) then 2 (Utf8) give columns "2" then "5"; the struct's list child and the
  // dictionary and fixed-size binary fields get none.
  arrow::Fields struct_fields = {arrow::field("n", arrow::int64(), true), arrow::field("l", arrow::list(arrow::int8()), false)};
  Schema schema = schema_of({arrow::field("i", arrow::int32(), false), arrow::field("s", arrow::utf8(), true),
                             arrow::field("st", arrow::struct_(struct_fields), false),
                             arrow::field("fsb", arrow::fixed_size_binary(2), false)});
  // The ids are set out of order and before the batches and the writer take the schema, so the
  // test can tell ordering by id from ordering by position. Id 8, an Int64 inside the struct, gets
  // a column, whereas id 10, an Int8 inside the list, gets none.
  schema.fields[0].id = 5;
  schema.fields[1].id = 2;
  schema.fields[2].id = 6;
  schema.fields[2].children[0].id = 8;
  schema.fields[2].children[1].id = 9;
  schema.fields[2].children[1].children[0].id = 10;
  schema.fields[3].id = 11;
  // Offsets 0, 1, 1 make two rows, [4] and an empty list, to match the two rows of the other
  // columns.
  auto list = arrow::ListArray::try_new(arrow::field("item", arrow::int8()), arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 1}),
                                        arrow::Int8Array::from_vector({4}), std::nullopt)
                  .value();
  auto st = arrow::StructArray::try_new(schema.fields[2].data_type()->fields(),
                                        {arrow::Int64Array::from_vector({7, -3}), list}, std::nullopt)
                .value();
  auto fsb = arrow::FixedSizeBinaryArray::from_optional(2, {"ab", "cd"}).value();
  // The text column is all null here and filled in b2, so its page bounds must switch between null
  // and a value from one batch to the next.
  auto b1 = batch_of(schema, {arrow::Int32Array::from_vector({3, 1}), arrow::StringArray::from_optional({std::nullopt, std::nullopt}), st, fsb});
  auto b2 = batch_of(schema, {arrow::Int32Array::from_vector({9, 8}), arrow::StringArray::from_vector({"q", "p"}), st, fsb});
  FileWriter w(store_->create(path("stats")).value(), schema);
  ASSERT_TRUE(w.write(std::vector{b1}));
  ASSERT_TRUE(w.write(std::vector{b2}));
  ASSERT_TRUE(w.write(std::vector{b1}));
  // Three batches of 2 rows give 6 rows in the file but 3 rows in the statistics batch, as the row
  // count further down confirms.
  ASSERT_EQ(w.finish().value(), 6u);
  const auto& stats = *w.metadata().statistics;
  std::vector<std::string> names;
  // Pre-order puts a column's struct ahead of its three children, so three columns come out as
  // twelve names in groups of four.
  for (const Field* f : stats.schema.fields_pre_order()) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"2", "null_count", "min_value", "max_value", "5", "null_count", "min_value",
                                             "max_value", "8", "null_count", "min_value", "max_value"}));
  // The statistics schema numbers its own fields from 0. The data field ids 2, 5 and 8 survive as
  // column names alone.
  EXPECT_EQ(stats.fields, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Child 1 is min_value, child 0 being null_count. Its nullability follows the data field and not
  // whether a null bound occurred.
  EXPECT_TRUE(stats.schema.fields[0].children[1].nullable);   // nullable Utf8
  EXPECT_FALSE(stats.schema.fields[1].children[1].nullable);  // Int32, not nullable
  EXPECT_TRUE(stats.schema.fields[2].children[1].nullable);   // nullable Int64

  auto reader = open("stats", w.schema()).value();
  auto page_stats = reader.read_page_stats(std::vector<int32_t>{2, 5}).value();
  ASSERT_TRUE(page_stats);
  ASSERT_EQ(page_stats->num_rows(), 3);
  ASSERT_EQ(page_stats->num_columns(), 2u);
  const auto& text = arrow::as<arrow::StructArray>(*page_stats->column(0));
  EXPECT_TRUE(text.column(0)->equals(*arrow::Int64Array::from_vector({2, 0, 2})));
  // The first and third pages come from b1, whose texts are all null, so their minimum is null;
  // "p" is the smaller of "q" and "p" in b2.
  EXPECT_TRUE(text.column(1)->equals(*arrow::StringArray::from_optional({std::nullopt, "p", std::nullopt})));
  const auto& ints = arrow::as<arrow::StructArray>(*page_stats->column(1));
  // Child 2 is max_value: b1 holds 3 and 1, b2 holds 9 and 8.
  EXPECT_TRUE(ints.column(2)->equals(*arrow::Int32Array::from_vector({3, 9, 3})));
  // No field has id 0 or 1. Asking for them succeeds and returns no batch, which callers must tell
  // apart from an error.
  EXPECT_FALSE(reader.read_page_stats(std::vector<int32_t>{0, 1}).value());
}

TEST_F(V1StatisticsFiles, FilesWithoutStatistics) {
  // Only unsupported types, or no fields asked for: no statistics member and no table.
  Schema timestamps = schema_of({arrow::field("t", arrow::timestamp(arrow::TimeUnit::Second), false)});
  // The single timestamp is made by casting an Int64, so the batch has exactly the type that the
  // schema declares.
  auto batch = batch_of(timestamps, {arrow::compute::cast(*arrow::Int64Array::from_vector({1}), timestamps.fields[0].data_type()).value()});
  FileWriter a(store_->create(path("a")).value(), timestamps);
  ASSERT_TRUE(a.write(std::vector{batch}));
  ASSERT_TRUE(a.finish());
  EXPECT_FALSE(a.metadata().statistics);
  auto reader = open("a", timestamps).value();
  EXPECT_FALSE(reader.stats_page_table()->has_value());
  EXPECT_FALSE(reader.read_page_stats(std::vector<int32_t>{0}).value());

  Schema ints = schema_of({arrow::field("i", arrow::int32(), false)});
  // An empty list of field ids turns statistics off even for Int32, a supported type, while the
  // writers above, given no options, choose the fields themselves.
  FileWriter b(store_->create(path("b")).value(), ints, FileWriterOptions{std::vector<int32_t>{}});
  ASSERT_TRUE(b.write(std::vector{batch_of(ints, {arrow::Int32Array::from_vector({1})})}));
  ASSERT_TRUE(b.finish());
  EXPECT_FALSE(b.metadata().statistics);

  // A statistics member that lists no field names no last field id: the open ends with an
  // error instead of reading.
  std::string file = bytes_of("b");
  // Sizes are unsigned, so a file shorter than the footer would make the subtraction of 16 wrap to
  // a huge offset.
  ASSERT_GE(file.size(), 16u);
  // The footer's metadata position, read as any file's bytes are.
  ByteCursor footer(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()), FileOrigin("b"));
  auto position = footer.read_at<uint64_t>(file.size() - 16);
  ASSERT_TRUE(position) << position.error().to_string();
  const uint64_t at = *position;
  // The position is used as a cutting point below, so it has to lie before the footer.
  ASSERT_LE(at, file.size() - 16);
  // Starting from the metadata of a valid file leaves the empty statistics member as the one thing
  // the open can object to.
  Metadata listed_nothing = b.metadata();
  listed_nothing.statistics = StatisticsMetadata{};
  const std::string message = listed_nothing.to_proto().SerializeAsString();
  const auto n = static_cast<uint32_t>(message.size());
  // The bytes before the frame are unchanged and the new frame starts at the same position, so the
  // page table position and the old footer still hold although the message has grown.
  std::string rewritten = file.substr(0, at) + std::string(reinterpret_cast<const char*>(&n), 4) + message +
                          file.substr(file.size() - 16);
  // Called for the file it leaves under the name "c", which the open below reads; the returned
  // reader is not needed.
  reader_of("c", rewritten);
  auto c = open("c", ints);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), VimraError::Kind::CorruptFile);
  EXPECT_NE(c.error().to_string().find("the page statistics list no field"), std::string::npos) << c.error().to_string();
}

}  // namespace
}  // namespace vimra::datafile::v1
