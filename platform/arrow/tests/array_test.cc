/*
 * Tests arrays from construction to printing: slices, layout validation, nulls, nested types,
 * builders, memory accounting and debug text. Arrays come from literal vectors, from builders or
 * from hand-filled ArrayData, the last so that broken layouts can reach validate_full. Many checks
 * repeat on a slice, because a slice keeps the parent's buffers and a forgotten offset would show
 * up only there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/row_equal.h"

namespace arrow {
namespace {

// Row 0 of the slice is row 2 of the parent, so reading 3 and 4 proves that value() adds the
// offset.
TEST(ArrayTest, PrimitiveSliceIsZeroCopyAndOffsetAware) {
  auto a = Int32Array::from_optional({1, std::nullopt, 3, 4, std::nullopt, 6});
  auto s = a->slice(2, 3);
  const auto& t = as<Int32Array>(*s);
  EXPECT_EQ(t.length(), 3);
  EXPECT_EQ(t.offset(), 2);
  EXPECT_EQ(t.value(0), 3);
  EXPECT_EQ(t.value(1), 4);
  EXPECT_TRUE(t.is_null(2));
  EXPECT_EQ(t.null_count(), 1);
  // The buffer still starts at the parent's first value; only the offset tells the two arrays
  // apart.
  EXPECT_EQ(t.data().buffers[0].data(), a->data().buffers[0].data());
  // The right side has offset 0, so equality must not depend on where the rows sit in their
  // buffers.
  EXPECT_TRUE(s->equals(*Int32Array::from_optional({3, 4, std::nullopt})));
  EXPECT_FALSE(s->equals(*Int32Array::from_optional({3, 4, 5})));
  // Same numbers and nulls, but another element type is enough to differ.
  EXPECT_FALSE(s->equals(*Int64Array::from_optional({3, 4, std::nullopt})));
}

TEST(ArrayTest, StringsAndBinaries) {
  auto a = StringArray::from_optional({"a", std::nullopt, "", "héllo"});
  EXPECT_EQ(a->value(0), "a");
  EXPECT_TRUE(a->is_null(1));
  // An empty string is a valid row, distinct from the null before it.
  EXPECT_TRUE(a->is_valid(2));
  EXPECT_EQ(a->value(2), "");
  auto s = a->slice(1, 3);
  EXPECT_EQ(binary_value(*s, 2), "héllo");
  auto l = LargeBinaryArray::from_vector({"xy", "z"});
  // The last offset is the total byte count: 2 for "xy" plus 1 for "z".
  EXPECT_EQ(l->value_offsets()[2], 3);
  auto f = FixedSizeBinaryArray::from_optional(2, {"ab", std::nullopt, "cd"});
  ASSERT_TRUE(f);
  // Bytes print as numbers: 99 and 100 are "cd", the row after the null one, so the null row must
  // still take up its two bytes.
  EXPECT_EQ((*f)->slice(2, 1)->debug_string(), "FixedSizeBinaryArray<2>\n[\n  [99, 100],\n]");
  // Three bytes do not fit a width of 2, so building fails.
  EXPECT_FALSE(FixedSizeBinaryArray::from_optional(2, {"abc"}));
}

// Each case pairs a layout with part of the message it must produce, so a layout refused for
// another reason fails the test too.
TEST(ArrayTest, ValidationRejectsBrokenLayouts) {
  auto offsets = [](std::vector<int32_t> v) { return Buffer::from_vector(std::move(v)); };
  auto bytes = [](std::string s) { return Buffer::copy_from(s.data(), static_cast<int64_t>(s.size())); };
  struct Case {
    const char* what;
    ArrayData data;
    const char* message_part;
  };
  auto str = [&](std::vector<int32_t> o, std::string b) {
    ArrayData d;
    d.type = utf8();
    // n offsets delimit n - 1 rows. The size must be read before the vector is moved into the
    // buffer on the next line.
    d.length = static_cast<int64_t>(o.size()) - 1;
    d.buffers = {offsets(std::move(o)), bytes(std::move(b))};
    return d;
  };
  // Three int64 values need 24 bytes and the buffer has 16.
  ArrayData short_prim;
  short_prim.type = int64();
  short_prim.length = 3;
  short_prim.buffers = {Buffer::zeroed(16)};
  ArrayData bad_nulls = short_prim;
  // The copy gets a large enough buffer, leaving the validity length, 2 against 3 rows, as its
  // only defect.
  bad_nulls.buffers = {Buffer::zeroed(24)};
  bad_nulls.nulls = NullBuffer::new_null(2);
  ArrayData sliced_past_end = str({0, 1, 2}, "ab");
  sliced_past_end.offset = 1;  // needs offsets[1..3], only [0..2] exist
  ArrayData bad_struct;
  bad_struct.type = struct_({field("a", int32())});
  bad_struct.length = 2;
  bad_struct.children = {Int64Array::from_vector({1, 2})->data()};
  ArrayData short_child = bad_struct;
  // Now the child has the right type but one row where the struct claims two.
  short_child.children = {Int32Array::from_vector({1})->data()};
  ArrayData bad_key;
  bad_key.type = dictionary(int8(), utf8());
  bad_key.length = 2;
  // Two dictionary values allow keys 0 and 1, so key 2 is the first one out of range.
  bad_key.buffers = {Buffer::from_vector(std::vector<int8_t>{0, 2})};
  bad_key.children = {StringArray::from_vector({"x", "y"})->data()};
  ArrayData bad_list;
  bad_list.type = list(int32());
  bad_list.length = 1;
  // The single row claims child elements 0 to 5, but the child has two.
  bad_list.buffers = {offsets({0, 5})};
  bad_list.children = {Int32Array::from_vector({1, 2})->data()};

  std::vector<Case> cases = {
      {"offset past the bytes", str({0, 1, 9}, "ab"), "out of bounds"},
      {"decreasing offsets", str({0, 2, 1}, "ab"), "non-monotonic"},
      {"negative first offset", str({-1, 1}, "ab"), "negative"},
      {"invalid utf8", str({0, 2}, "\xC3\x28"), "Invalid UTF8"},
      {"surrogate in utf8", str({0, 3}, "\xED\xA0\x80"), "Invalid UTF8"},
      {"short value buffer", short_prim, "Need at least 24 bytes"},
      {"validity of the wrong length", bad_nulls, "validity bitmap"},
      {"offset moves past the buffer", sliced_past_end, "Need at least"},
      {"struct child of another type", bad_struct, "Child type mismatch"},
      {"struct child too short", short_child, "less than"},
      {"dictionary key out of range", bad_key, "out of bounds: 2"},
      {"list offsets past the child", bad_list, "out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = c.data.validate_full();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.what << ": " << r.error().message();
  }
  // Counterparts that must pass, so a validator that refuses everything would fail here. The slice
  // starts at offset 1 and still has the offsets it needs, unlike sliced_past_end.
  EXPECT_TRUE(str({0, 1, 3}, "abc").validate_full());
  EXPECT_TRUE(str({0, 1, 3}, "abc").slice(1, 1).validate_full());
}

TEST(ArrayTest, NewNullArrayForEveryKind) {
  const DataTypeRef types[] = {
      null(), boolean(), int16(), float16(), utf8(), large_binary(), fixed_size_binary(3),
      decimal128(10, 2), timestamp(TimeUnit::Microsecond, "UTC"), list(int32()),
      large_list(utf8()), fixed_size_list(float32(), 4),
      struct_({field("a", int32()), field("s", struct_({field("x", list(utf8()))}))}),
      dictionary(uint16(), utf8()), interval(IntervalUnit::MonthDayNano),
  };
  for (const auto& t : types) {
    auto a = new_null_array(t, 5);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(a->data().validate_full()) << t->to_string() << ": " << a->data().validate_full().error().message();
    EXPECT_EQ(a->length(), 5);
    EXPECT_TRUE(a->data_type()->equals(*t));
    EXPECT_EQ(a->logical_null_count(), 5) << t->to_string();
    // The Null type reports no physical nulls although each row is logically null, hence 0 here
    // and 5 above.
    EXPECT_EQ(a->null_count(), t->id() == TypeId::Null ? 0 : 5);
    auto e = new_empty_array(t);
    EXPECT_EQ(e->length(), 0);
    EXPECT_TRUE(e->data().validate_full());
  }
}

// Row 1 has a valid key that points at a null value, and row 2 has a null key. Only row 2 is
// physically null, while both are logically null.
TEST(ArrayTest, DictionaryLogicalNulls) {
  auto values = StringArray::from_optional({"a", std::nullopt});
  auto keys = Int8Array::from_optional({0, 1, std::nullopt, 0});
  auto d = DictionaryArray::try_new(keys, values);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->null_count(), 1);
  EXPECT_EQ((*d)->logical_null_count(), 2);
  EXPECT_TRUE((*d)->is_logical_null(1));
  EXPECT_EQ((*d)->key(3), 0);
  auto s = (*d)->slice(1, 3);
  // The slice drops just the first "a", so both logical nulls remain.
  EXPECT_EQ(s->logical_null_count(), 2);
  // Key 5 has no entry among two values; the next line fails because strings cannot be keys.
  EXPECT_FALSE(DictionaryArray::try_new(Int8Array::from_vector({5}), values));
  EXPECT_FALSE(DictionaryArray::try_new(StringArray::from_vector({"x"}), values));
}

TEST(ArrayTest, NestedArraysAndBuilders) {
  ListBuilder<Int32Builder> lb{Int32Builder()};
  lb.values().append_value(1);
  lb.values().append_value(2);
  // append() closes a row over the child values added since the previous one, so the rows are [1,
  // 2], null and [3].
  lb.append(true);
  lb.append(false);
  lb.values().append_value(3);
  lb.append(true);
  auto l = lb.finish();
  ASSERT_TRUE(l->data().validate_full());
  EXPECT_EQ(l->length(), 3);
  EXPECT_TRUE(l->is_null(1));
  EXPECT_EQ(l->value_length(0), 2);
  // The slice needs a named owner, since tail is only a reference into it.
  auto tail_ref = l->slice(1, 2);
  const auto& tail = as<ListArray>(*tail_ref);
  EXPECT_EQ(tail.value(1)->debug_string(), "PrimitiveArray<Int32>\n[\n  3,\n]");

  FixedSizeListBuilder<Float32Builder> fb{Float32Builder(), 2};
  fb.values().append_value(1.5f);
  fb.values().append_value(2);
  fb.append(true);
  fb.append_null();
  auto f = fb.finish();
  ASSERT_TRUE(f->data().validate_full());
  // A null row still fills its two child slots, giving 2 + 2 values.
  EXPECT_EQ(f->values()->length(), 4);
  // Row 0 of the slice is row 1 of the parent, so its values start at 1 * 2.
  EXPECT_EQ(as<FixedSizeListArray>(*f->slice(1, 1)).value_offset(0), 2);

  auto sa = StructArray::try_new({field("a", int32(), false), field("b", utf8())},
                                 {Int32Array::from_vector({1, 2, 3}), StringArray::from_optional({"x", std::nullopt, "z"})},
                                 std::nullopt);
  ASSERT_TRUE(sa);
  auto ss_ref = (*sa)->slice(1, 2);
  const auto& ss = as<StructArray>(*ss_ref);
  // The struct's children are cut along with it: row 0 of column "a" is now the parent's row 1,
  // holding 2.
  EXPECT_EQ(as<Int32Array>(*ss.column(0)).value(0), 2);
  EXPECT_TRUE(ss.column_by_name("b")->is_null(0));
  EXPECT_EQ(ss.column_by_name("c"), nullptr);

  // A non-nullable child may hold nulls only under null struct rows.
  auto child = Int32Array::from_optional({1, std::nullopt});
  auto masked = StructArray::try_new({field("a", int32(), false)}, {child},
                                     NullBuffer(BooleanBuffer::from_bools(std::array<bool, 2>{true, false})));
  EXPECT_TRUE(masked);
  auto unmasked = StructArray::try_new({field("a", int32(), false)}, {child}, std::nullopt);
  ASSERT_FALSE(unmasked);
  EXPECT_EQ(unmasked.error().message(), "Found unmasked nulls for non-nullable StructArray field \"a\"");
  // The field is nullable here, so the child's null is allowed and the int32 against int64
  // mismatch is what fails.
  EXPECT_FALSE(StructArray::try_new({field("a", int64())}, {child}, std::nullopt));

  StringDictionaryBuilder<Int8Type> db;
  ASSERT_TRUE(db.append_value("x"));
  ASSERT_TRUE(db.append_value("y"));
  ASSERT_TRUE(db.append_value("x"));
  db.append_null();
  auto d = db.finish();
  EXPECT_EQ(d->values()->length(), 2);
  // The second "x" reuses key 0, which is why only two values are stored.
  EXPECT_EQ(d->key(2), 0);
  EXPECT_TRUE(d->data().validate_full());

  // Struct rows over child builders: a null row nulls every child; children whose length
  // differs from the struct's, or of another type than their field, refuse to finish.
  auto make_struct = [] {
    std::vector<std::unique_ptr<ArrayBuilder>> children;
    children.push_back(std::make_unique<UInt32Builder>());
    children.push_back(std::make_unique<FixedSizeListBuilder<UInt8Builder>>(UInt8Builder(), 2));
    return StructBuilder({field("id", uint32()), field("code", fixed_size_list(uint8(), 2))}, std::move(children));
  };
  StructBuilder sb = make_struct();
  // Asking for the wrong builder type or an index past the last field gives nullptr rather than a
  // failure.
  EXPECT_EQ(sb.field_builder<UInt64Builder>(0), nullptr);
  EXPECT_EQ(sb.field_builder<UInt32Builder>(2), nullptr);
  // The children are filled directly, so they must reach two rows each before sb.append_n(2) marks
  // two valid struct rows. append_null() then extends the children itself.
  sb.field_builder<UInt32Builder>(0)->append_values(std::vector<uint32_t>{7, 8});
  auto* codes = sb.field_builder<FixedSizeListBuilder<UInt8Builder>>(1);
  codes->values().append_values(std::vector<uint8_t>{1, 2, 3, 4});
  codes->append_n(2);
  sb.append_n(2);
  sb.append_null();
  auto built = sb.finish();
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE((*built)->data().validate_full());
  EXPECT_EQ((*built)->length(), 3);
  EXPECT_TRUE((*built)->is_null(2));
  EXPECT_EQ(as<UInt32Array>(*(*built)->column(0)).value(1), 8u);
  // Three rows of width 2, with the null struct row counted.
  EXPECT_EQ(as<FixedSizeListArray>(*(*built)->column(1)).values()->length(), 6);
  // finish() leaves the builder empty.
  EXPECT_EQ(sb.len(), 0);
  StructBuilder short_child = make_struct();
  // One id and no codes stand against two struct rows.
  short_child.field_builder<UInt32Builder>(0)->append_value(1);
  short_child.append_n(2);
  EXPECT_FALSE(short_child.finish());
  std::vector<std::unique_ptr<ArrayBuilder>> wrong;
  wrong.push_back(std::make_unique<UInt64Builder>());
  // The constructor accepts the mismatched child; the type is compared with the field only in
  // finish().
  StructBuilder wrong_type({field("id", uint32())}, std::move(wrong));
  wrong_type.field_builder<UInt64Builder>(0)->append_value(1);
  wrong_type.append(true);
  EXPECT_FALSE(wrong_type.finish());
}

TEST(ArrayTest, MemorySizeCountsCapacities) {
  auto a = Int32Array::from_vector(std::vector<int32_t>(100, 1));
  int64_t base = a->memory_size();
  // 100 values of 4 bytes are the minimum; the capacity may be larger.
  EXPECT_GE(base, 400);
  EXPECT_EQ(a->slice(10, 5)->memory_size(), base);  // a slice still holds the allocation
  auto n = Int32Array::from_optional({1, std::nullopt});
  EXPECT_EQ(n->memory_size(), n->data().buffers[0].capacity() + n->nulls()->buffer().capacity());
  auto l = ListArray::try_new(field("item", int32()), Buffer::from_vector(std::vector<int32_t>{0, 100}), a, std::nullopt);
  ASSERT_TRUE(l);
  // A list counts its child's allocation plus its own offsets buffer.
  EXPECT_EQ((*l)->memory_size(), base + (*l)->data().buffers[0].capacity());
}

TEST(ArrayTest, DebugPrint) {
  EXPECT_EQ(UInt32Array::from_optional({1, std::nullopt, 3})->debug_string(),
            "PrimitiveArray<UInt32>\n[\n  1,\n  null,\n  3,\n]");
  // With 25 values the first ten and last ten are printed, and 10 to 14 collapse into the "...5
  // elements..." line.
  std::vector<int32_t> v(25);
  for (int i = 0; i < 25; ++i) v[i] = i;
  std::string long_text = Int32Array::from_vector(v)->debug_string();
  std::string want = "PrimitiveArray<Int32>\n[\n";
  for (int i = 0; i < 10; ++i) want += "  " + std::to_string(i) + ",\n";
  want += "  ...5 elements...,\n";
  for (int i = 15; i < 25; ++i) want += "  " + std::to_string(i) + ",\n";
  EXPECT_EQ(long_text, want + "]");
  EXPECT_EQ(Float32Array::from_vector({1.0f, 0.5f, 1e20f, 1.5e-5f})->debug_string(),
            "PrimitiveArray<Float32>\n[\n  1.0,\n  0.5,\n  1e20,\n  1.5e-5,\n]");
  EXPECT_EQ(StringArray::from_optional({"a\"b", std::nullopt})->debug_string(), "StringArray\n[\n  \"a\\\"b\",\n  null,\n]");
  EXPECT_EQ(BooleanArray::from_optional({true, std::nullopt})->debug_string(), "BooleanArray\n[\n  true,\n  null,\n]");
  EXPECT_EQ(new_null_array(null(), 3)->debug_string(), "NullArray(3)");
  // Day 17896 is 2018-12-31, and the timestamp below is the same midnight plus 1 ms, so its
  // fraction is printed.
  EXPECT_EQ(Date32Array::from_vector({17896})->debug_string(), "PrimitiveArray<Date32>\n[\n  2018-12-31,\n]");
  EXPECT_EQ(TimestampMillisecondArray::from_vector({1546214400001})->debug_string(),
            "PrimitiveArray<Timestamp(Millisecond, None)>\n[\n  2018-12-31T00:00:00.001,\n]");
  // The scale of 2 places the point two digits from the right: -12345 reads -123.45.
  EXPECT_EQ(Decimal128Array::from_vector({-12345}, decimal128(10, 2))->debug_string(),
            "PrimitiveArray<Decimal128(10, 2)>\n[\n  -123.45,\n]");
  EXPECT_EQ(BinaryArray::from_vector({"\x01\x02"})->debug_string(), "BinaryArray\n[\n  [1, 2],\n]");
}

// Pieces gather in one open value until close_value() ends it, so "ab" and "cd" form a single row.
TEST(ArrayTest, ByteBuilderBuildsAValueInPieces) {
  LargeBinaryBuilder b;
  b.reserve(3, 16);
  b.extend_value("ab");
  // The returned pointer addresses two bytes that the caller must fill; they count toward the open
  // length at once, making it 4.
  std::memcpy(b.extend_value_uninit(2), "cd", 2);
  EXPECT_EQ(b.open_value_len(), 4);
  b.close_value();
  b.close_value();  // an empty value
  b.append_value("e");
  // append_value() adds a complete row and leaves nothing open.
  EXPECT_EQ(b.open_value_len(), 0);
  auto a = b.finish();
  ASSERT_EQ(a->length(), 3);
  EXPECT_EQ(a->value(0), "abcd");
  EXPECT_EQ(a->value(1), "");
  EXPECT_EQ(a->value(2), "e");
  EXPECT_EQ(a->null_count(), 0);
}

}  // namespace
}  // namespace arrow
