/*
 * Exercises the structural field encoders layer by layer: which encoder and how many columns a
 * field gets, what list and struct encoders pass to their children, how blobs become descriptors,
 * and when a primitive leaf turns queued arrays into page tasks. In the list and struct tests a
 * capturing stub sits where the leaf would be, so arrays and level builders can be read as a
 * parent hands them over. Primitive encoders take arrays through maybe_encode and give up the rest
 * in flush. Page encoding errors appear only at a task's get(), while a refused field or array
 * fails the call itself.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/field_encoders.h"

namespace vimra::encoding {
namespace {

// An engine field with ids handed out depth-first from 0, as a schema would number them.
Field make_field(const arrow::FieldRef& f) {
  auto field = Field::try_from_arrow(*f);
  EXPECT_TRUE(field.has_value()) << (field ? "" : field.error().to_string());
  int32_t next = 0;
  std::function<void(Field&)> number = [&](Field& x) {
    x.id = next++;
    for (auto& c : x.children) number(c);
  };
  number(*field);
  return *field;
}

std::shared_ptr<const StructuralEncodingStrategy> strategy() {
  return std::make_shared<StructuralEncodingStrategy>(std::make_shared<DefaultCompressionStrategy>());
}

// Records what a parent hands its child.
class CapturingEncoder final : public FieldEncoder {
 public:
  // Both vectors grow by one per maybe_encode call, so the same index in each belongs to the same
  // call.
  std::vector<arrow::ArrayRef> arrays;
  std::vector<RepDefBuilder> builders;
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers&, RepDefBuilder repdef,
                                               uint64_t, uint64_t) override {
    arrays.push_back(std::move(array));
    builders.push_back(std::move(repdef));
    return std::vector<EncodeTask>{};
  }
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers&) override { return std::vector<EncodeTask>{}; }
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers&) override {
    return rt::Future<Result<std::vector<EncodedColumn>>>::ready(std::vector<EncodedColumn>{});
  }
  // Parents add up the counts of their children, and 1 here makes each stub stand for one leaf
  // column.
  uint32_t num_columns() const override { return 1; }
};

TEST(StructuralEncodingStrategy, NumbersLeafColumnsDepthFirst) {
  auto s = strategy();
  ColumnIndexSequence seq;
  EncodingOptions opts;
  const std::vector<arrow::FieldRef> schema{
      arrow::field("a", arrow::int32()),
      arrow::field("b", arrow::struct_({arrow::field("c", arrow::utf8()),
                                        arrow::field("d", arrow::list(arrow::field("item", arrow::float32())))})),
      arrow::field("e", arrow::large_binary(), true, {{"vimra-encoding:blob", ""}}),
  };
  std::vector<uint32_t> counts;
  // make_field starts at 0 for every field, so each tree is moved past the ids already used;
  // otherwise the ids in the mapping would repeat. Field b is numbered 0 to 3, a shift by 1 makes
  // that 1 to 4, and base becomes 5 for e. max_id is read after the shift, so it already includes
  // the old base.
  int32_t base = 0;
  for (const auto& f : schema) {
    Field field = make_field(f);
    std::function<void(Field&)> shift = [&](Field& x) {
      x.id += base;
      for (auto& c : x.children) shift(c);
    };
    shift(field);
    base = field.max_id() + 1;
    auto enc = s->create_field_encoder(*s, field, seq, opts);
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    counts.push_back((*enc)->num_columns());
  }
  // Field ids: a 0, b 1, c 2, d 3, d's item 4, e 5.
  EXPECT_EQ(seq.mapping, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {2, 1}, {4, 2}, {5, 3}}));
  // The struct reports the columns of its leaves, c and the items of d. The struct and the list
  // themselves have no entry in the mapping.
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(seq.current_index, 4u);
}

TEST(StructuralEncodingStrategy, ChoosesOrRefusesByType) {
  struct Case {
    arrow::FieldRef field;
    // Empty when an encoder is expected, and then columns applies; when set, the kind and text are
    // checked instead.
    std::optional<VimraError::Kind> error;
    std::string text;  // part of the message
    uint32_t columns;
  };
  // The value decides, and TRUE counts like true: it gives one packed column, while yes leaves an
  // ordinary struct with one column per child.
  auto packed = [](std::string value) {
    return arrow::field("p", arrow::struct_({arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())}),
                        true, {{"packed", value}});
  };
  const Case cases[] = {
      {packed("TRUE"), std::nullopt, "", 1},
      {packed("yes"), std::nullopt, "", 2},
      {arrow::field("s", arrow::struct_({})), std::nullopt, "", 0},
      // Any packed struct gets its one column; its children are checked when its pages are encoded.
      {arrow::field("pv", arrow::struct_({arrow::field("x", arrow::utf8())}), true, {{"packed", "true"}}), std::nullopt,
       "", 1},
      {arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 768)), std::nullopt, "", 1},
      {arrow::field("t", arrow::utf8(), true, {{"vimra-encoding:blob", ""}}), VimraError::Kind::InvalidInput,
       "Blob encoding only supports Binary/LargeBinary, got Utf8", 0},
      {arrow::field("b", arrow::binary(), true, {{"vimra-encoding:blob", "x"}}), std::nullopt, "", 1},
      {arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8())), std::nullopt, "", 1},
      {arrow::field("d", arrow::dictionary(arrow::int32(), arrow::struct_({arrow::field("x", arrow::int32())}))),
       VimraError::Kind::NotSupported, "cannot encode a dictionary column whose value type is a logical type (Struct", 0},
      {arrow::field("view", arrow::utf8_view()), VimraError::Kind::NotSupported, "view", 0},
  };
  auto s = strategy();
  for (const auto& c : cases) {
    // A fresh sequence per case makes current_index the number of columns this field alone took.
    ColumnIndexSequence seq;
    auto field = Field::try_from_arrow(*c.field);
    if (!field) {
      // Types the engine schema cannot hold never reach the strategy.
      EXPECT_TRUE(c.error.has_value()) << c.field->name();
      continue;
    }
    auto enc = s->create_field_encoder(*s, *field, seq, EncodingOptions{});
    if (c.error) {
      ASSERT_FALSE(enc.has_value()) << c.field->name();
      EXPECT_EQ(enc.error().kind(), *c.error);
      EXPECT_NE(enc.error().to_string().find(c.text), std::string::npos) << enc.error().to_string();
    } else {
      ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
      EXPECT_EQ((*enc)->num_columns(), c.columns) << c.field->name();
      EXPECT_EQ(seq.current_index, c.columns == 2 ? 2u : c.columns);
    }
  }
}

TEST(StructuralEncodingStrategy, WriterDefaultShowsItsParts) {
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(StructuralEncodingStrategy::for_v2_1().debug_string().rfind("StructuralEncodingStrategy { "
                                                                        "compression_strategy: DefaultCompressionStrategy",
                                                                        0),
            0u);
  EXPECT_NE(StructuralEncodingStrategy::for_v2_1().debug_string().find("version: V2_0 }"), std::string::npos);
}

TEST(StructuralEncodingStrategy, StopsAtTheFirstRefusedField) {
  auto s = strategy();
  ColumnIndexSequence seq;
  const std::vector<arrow::FieldRef> schema{arrow::field("a", arrow::int32()),
                                            arrow::field("t", arrow::utf8(), true, {{"vimra-encoding:blob", "1"}}),
                                            arrow::field("c", arrow::int32())};
  std::optional<VimraError> err;
  int made = 0;
  for (const auto& f : schema) {
    auto enc = s->create_field_encoder(*s, make_field(f), seq, EncodingOptions{});
    if (!enc) {
      err = enc.error();
      break;
    }
    ++made;
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(seq.mapping.size(), 1u);
}

// Each value equals its own position in the child array, so a test can read from the output which
// positions survived. values may be larger than the last offset, which leaves a tail no list
// refers to. Without validity the array gets no null buffer at all.
arrow::ArrayRef int_list(std::vector<int32_t> offsets, std::optional<std::vector<bool>> validity, int32_t values) {
  std::vector<int32_t> v(static_cast<size_t>(values));
  for (int32_t i = 0; i < values; ++i) v[static_cast<size_t>(i)] = i;
  std::optional<arrow::NullBuffer> nulls;
  if (validity) {
    arrow::BooleanBufferBuilder b;
    for (bool x : *validity) b.append(x);
    nulls = arrow::NullBuffer(b.finish());
  }
  return *arrow::ListArray::try_new(arrow::field("item", arrow::int32()), arrow::Buffer::from_vector(std::move(offsets)),
                                    arrow::Int32Array::from_vector(std::move(v)), std::move(nulls));
}

std::vector<int32_t> ints(const arrow::ArrayRef& a) {
  const auto& p = arrow::as<arrow::Int32Array>(*a);
  std::vector<int32_t> out;
  for (int64_t i = 0; i < p.length(); ++i) out.push_back(p.value(i));
  return out;
}

TEST(ListStructuralEncoder, HandsDownOnlyVisibleValues) {
  struct Case {
    std::vector<int32_t> offsets;
    std::optional<std::vector<bool>> validity;
    // Offsets expected in the level builder: they start at 0, and a null list gets length 0
    // whatever it spans. For {3, 5, 9, 9} with the middle list null, the 2 values at 3 and 4 stay,
    // the 4 behind the null go, and the result is {0, 2, 2, 2}. In {3, 5, 5, 9} the null spans
    // nothing, so taking off 3 is enough.
    std::vector<int64_t> recorded;
    std::vector<int32_t> child;
  };
  const Case cases[] = {
      {{0, 2, 2, 5}, std::nullopt, {0, 2, 2, 5}, {0, 1, 2, 3, 4}},
      {{3, 5, 9, 9}, std::vector<bool>{true, false, true}, {0, 2, 2, 2}, {3, 4}},
      {{3, 5, 5, 9}, std::vector<bool>{true, false, true}, {0, 2, 2, 6}, {3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    auto child = std::make_unique<CapturingEncoder>();
    // The encoder takes ownership of the child, so this raw pointer is taken before the move and
    // is valid only while enc lives.
    auto* seen = child.get();
    ListStructuralEncoder enc(false, std::move(child));
    OutOfLineBuffers ext(0, 64);
    ASSERT_TRUE(enc.maybe_encode(int_list(c.offsets, c.validity, 10), ext, RepDefBuilder{}, 0, 3).has_value());
    ASSERT_EQ(seen->arrays.size(), 1u);
    EXPECT_EQ(ints(seen->arrays[0]), c.child);
    EXPECT_EQ(*std::get<OffsetDesc>(seen->builders[0].repdefs.at(0)).offsets, c.recorded);
  }
}

TEST(StructStructuralEncoder, ListUnderNullStructDropsItsHiddenValues) {
  // Struct? {l: List<Int32>} with rows {l: [0, 1]}, null (whose list still holds [2, 3]),
  // {l: [4]}: the null row's values have no levels and must not reach the leaf.
  auto list = int_list({0, 2, 4, 5}, std::nullopt, 5);
  arrow::BooleanBufferBuilder b;
  for (bool x : {true, false, true}) b.append(x);
  // Only the struct has a null buffer. The list below it has none and still spans 2 values for row
  // 1, so the hidden values cannot be found from the list alone.
  auto st = *arrow::StructArray::try_new({arrow::field("l", list->data_type())}, {list},
                                         arrow::NullBuffer(b.finish()));
  auto leaf = std::make_unique<CapturingEncoder>();
  auto* seen = leaf.get();
  std::vector<std::unique_ptr<FieldEncoder>> children;
  children.push_back(std::make_unique<ListStructuralEncoder>(false, std::move(leaf)));
  StructStructuralEncoder enc(false, std::move(children));
  OutOfLineBuffers ext(0, 64);
  ASSERT_TRUE(enc.maybe_encode(st, ext, RepDefBuilder{}, 0, 3).has_value());
  ASSERT_EQ(seen->arrays.size(), 1u);
  EXPECT_EQ(ints(seen->arrays[0]), (std::vector<int32_t>{0, 1, 4}));
  // The stub does not add the leaf's own layer, so the test adds it: 3 items without nulls, the
  // count of values that arrived. A count of 5, with the hidden values, would not fit the offsets
  // recorded above it.
  auto builder = seen->builders[0];
  builder.add_no_null(3);
  auto s = RepDefBuilder::serialize({builder});
  // Level 1 starts a row and 0 continues its list. The null row has no value but takes one level,
  // so there are 4 levels for 3 values.
  EXPECT_EQ(*s.repetition_levels, (std::vector<uint16_t>{1, 0, 1, 1}));
  // Level 2 marks the null struct, and 0 a value that is present.
  EXPECT_EQ(*s.definition_levels, (std::vector<uint16_t>{0, 0, 2, 0}));
}

TEST(StructStructuralEncoder, HiddenValuesUnderAStructInsideAList) {
  // List<Struct?{l: List<Int32>}> with one row [{l: [0]}, null (its list holds [1, 2]), {l: [3]}].
  auto inner = int_list({0, 1, 3, 4}, std::nullopt, 4);
  arrow::BooleanBufferBuilder b;
  for (bool x : {true, false, true}) b.append(x);
  auto st = *arrow::StructArray::try_new({arrow::field("l", inner->data_type())}, {inner},
                                         arrow::NullBuffer(b.finish()));
  auto outer = *arrow::ListArray::try_new(arrow::field("item", st->data_type()),
                                          arrow::Buffer::from_vector(std::vector<int32_t>{0, 3}), st, std::nullopt);
  auto leaf = std::make_unique<CapturingEncoder>();
  auto* seen = leaf.get();
  std::vector<std::unique_ptr<FieldEncoder>> fields;
  fields.push_back(std::make_unique<ListStructuralEncoder>(false, std::move(leaf)));
  // The chain is list, struct, list, stub, so the inner list encoder must drop the hidden values
  // though the null sits between two lists.
  ListStructuralEncoder enc(false, std::make_unique<StructStructuralEncoder>(false, std::move(fields)));
  OutOfLineBuffers ext(0, 64);
  ASSERT_TRUE(enc.maybe_encode(outer, ext, RepDefBuilder{}, 0, 1).has_value());
  EXPECT_EQ(ints(seen->arrays.at(0)), (std::vector<int32_t>{0, 3}));
  auto builder = seen->builders[0];
  builder.add_no_null(2);
  auto s = RepDefBuilder::serialize({builder});
  // With two lists, 2 starts an outer row and 1 starts a further inner list in the same row. No 0
  // appears because no inner list has a second visible value.
  EXPECT_EQ(*s.repetition_levels, (std::vector<uint16_t>{2, 1, 1}));
  // The null struct (level 2 above the inner list's empty level 1) stands for its row.
  EXPECT_EQ(*s.definition_levels, (std::vector<uint16_t>{0, 2, 0}));
}

TEST(StructStructuralEncoder, GivesEachChildACopyOfTheLevels) {
  std::vector<std::unique_ptr<FieldEncoder>> children;
  std::vector<CapturingEncoder*> seen;
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_unique<CapturingEncoder>();
    seen.push_back(c.get());
    children.push_back(std::move(c));
  }
  StructStructuralEncoder enc(true, std::move(children));
  auto a = arrow::Int32Array::from_vector({1, 2});
  auto st = *arrow::StructArray::try_new({arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())}, {a, a},
                                         std::nullopt);
  OutOfLineBuffers ext(0, 64);
  ASSERT_TRUE(enc.maybe_encode(st, ext, RepDefBuilder{}, 5, 2).has_value());
  for (auto* s : seen) {
    ASSERT_EQ(s->builders.size(), 1u);
    // Each child has exactly one layer, the struct's. Were the builder shared, whatever one child
    // adds to it would show up in the levels of the next.
    ASSERT_EQ(s->builders[0].repdefs.size(), 1u);
    EXPECT_EQ(std::get<ValidityDesc>(s->builders[0].repdefs[0]).num_values, 2u);
  }
  EXPECT_EQ(enc.num_columns(), 2u);
  EXPECT_EQ(StructStructuralEncoder(false, {}).num_columns(), 0u);
}

TEST(StructStructuralEncoder, KeepsCopiesOfBitmapsUnlessAskedToKeepInputs) {
  // The child is null in row 1 and the struct in row 0, so recording the child's bitmap by mistake
  // would not compare equal.
  auto a = arrow::Int32Array::from_optional({1, std::nullopt});
  arrow::BooleanBufferBuilder bits;
  bits.append(false);
  bits.append(true);
  auto st = *arrow::StructArray::try_new({arrow::field("x", arrow::int32())}, {a}, arrow::NullBuffer(bits.finish()));
  for (bool keep : {false, true}) {
    std::vector<std::unique_ptr<FieldEncoder>> children;
    auto c = std::make_unique<CapturingEncoder>();
    auto* seen = c.get();
    children.push_back(std::move(c));
    StructStructuralEncoder enc(keep, std::move(children));
    OutOfLineBuffers ext(0, 64);
    ASSERT_TRUE(enc.maybe_encode(st, ext, RepDefBuilder{}, 0, 2).has_value());
    const auto& recorded = *std::get<ValidityDesc>(seen->builders.at(0).repdefs.at(0)).validity;
    EXPECT_EQ(recorded, *st->nulls());
    // The contents match in both runs; the address tells them apart. With keep the levels refer to
    // the input's own bitmap, without it to memory of their own, so they do not hold on to the
    // input's bitmap.
    EXPECT_EQ(recorded.buffer().data() == st->nulls()->buffer().data(), keep);
  }
}

TEST(BlobStructuralEncoder, DescriptorsPointAtOutOfLineBuffers) {
  const std::string big(100, 'x');
  auto blobs = arrow::LargeBinaryArray::from_optional({"abc", std::nullopt, "", std::string_view(big)});
  OutOfLineBuffers ext(1024, 64);
  auto d = BlobStructuralEncoder::make_descriptors(blobs, ext);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  const auto& st = arrow::as<arrow::StructArray>(**d);
  const auto& pos = arrow::as<arrow::UInt64Array>(*st.column(0));
  const auto& size = arrow::as<arrow::UInt64Array>(*st.column(1));
  // The first buffer goes to the starting position 1024. Its 3 bytes end at 1027, and rounding up
  // to a multiple of 64 puts the second at 1088. Null and empty values write nothing and get the
  // pair 0, 0.
  const std::vector<std::pair<uint64_t, uint64_t>> want{{1024, 3}, {0, 0}, {0, 0}, {1088, 100}};
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::make_pair(pos.value(i), size.value(i)), want[static_cast<size_t>(i)]);
  }
  EXPECT_TRUE(st.is_null(1));
  EXPECT_EQ(ext.buffers.size(), 2u);
  // 1088 + 100 is 1188, and the position moves on to the next multiple of 64, so the end is padded
  // as well.
  EXPECT_EQ(ext.position, 1216u);

  // The strategy accepts a blob field of type Binary, but the array given here has to be
  // LargeBinary; nothing is converted.
  auto wrong = BlobStructuralEncoder::make_descriptors(arrow::BinaryArray::from_vector({"x"}), ext);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(wrong.error().to_string().find("Expected LargeBinary array, got Binary"), std::string::npos);
}

TEST(PrimitiveStructuralEncoder, HandsOverOncePastTheByteBudget) {
  auto a = arrow::Int32Array::from_vector(std::vector<int32_t>(1000, 7));
  const uint64_t size = AccumulationQueue::memory_size_of(*a);
  EXPECT_EQ(size, static_cast<uint64_t>(a->memory_size()) + sizeof(arrow::ArrayData)) << "buffers and the array's record";
  EXPECT_GT(AccumulationQueue::memory_size_of(*arrow::new_null_array(arrow::null(), 5)), 0u) << "a Null array counts";
  auto make = [&](uint64_t budget) {
    return PrimitiveStructuralEncoder(make_field(arrow::field("x", arrow::int32())), 0, budget, false,
                                      std::make_shared<DefaultCompressionStrategy>(),
                                      std::make_shared<const arrow::Metadata>());
  };
  OutOfLineBuffers ext(0, 64);
  {
    // Exactly the budget does not hand over; the next array of any size does.
    auto enc = make(size);
    EXPECT_TRUE(enc.maybe_encode(a, ext, RepDefBuilder{}, 0, 1000)->empty());
    // The queue is already at the budget, so one more row takes it over. The task covers the new
    // array too, not only the one queued before it: 1000 + 1 rows.
    auto tasks = enc.maybe_encode(a->slice(0, 1), ext, RepDefBuilder{}, 1000, 1);
    ASSERT_EQ(tasks->size(), 1u);
    auto page = (*tasks)[0].get();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->row_number, 0u);
    EXPECT_EQ(page->num_rows, 1001u);
    EXPECT_TRUE(enc.flush(ext)->empty());
  }
  {
    // Two arrays come to 2 * size, below the budget of 3 * size - 1, so both stay queued until
    // flush.
    auto enc = make(3 * size - 1);
    EXPECT_TRUE(enc.maybe_encode(a, ext, RepDefBuilder{}, 10, 1000)->empty());
    EXPECT_TRUE(enc.maybe_encode(a, ext, RepDefBuilder{}, 1010, 1000)->empty());
    auto flushed = enc.flush(ext);
    ASSERT_EQ(flushed->size(), 1u);
    auto page = (*flushed)[0].get();
    ASSERT_TRUE(page.has_value());
    // The page keeps the row number of the first queued array, and the row counts add up.
    EXPECT_EQ(page->row_number, 10u);
    EXPECT_EQ(page->num_rows, 2000u);
    auto cols = enc.finish(ext).get();
    ASSERT_TRUE(cols.has_value() && cols->has_value());
    ASSERT_EQ((*cols)->size(), 1u);
    EXPECT_TRUE((**cols)[0].encoding.has_values());
  }
}

// A packed struct of a child that is not fixed-width values is refused when its page is
// encoded, in the page encoder's words.
TEST(PrimitiveStructuralEncoder, APackedStructOfStringsFailsItsPage) {
  auto type = arrow::struct_({arrow::field("x", arrow::utf8())});
  PrimitiveStructuralEncoder enc(make_field(arrow::field("p", type, true, {{"packed", "true"}})), 0, 1, false,
                                 std::make_shared<DefaultCompressionStrategy>(), std::make_shared<const arrow::Metadata>());
  auto st = arrow::StructArray::try_new(type->fields(), {arrow::StringArray::from_vector({"a", "bc"})}, std::nullopt);
  ASSERT_TRUE(st.has_value());
  OutOfLineBuffers ext(0, 64);
  auto tasks = enc.maybe_encode(*st, ext, RepDefBuilder{}, 0, 2);
  // Queueing works even though the page cannot be encoded, since the child type is not refused at
  // this point.
  ASSERT_TRUE(tasks.has_value()) << tasks.error().to_string();
  auto flushed = enc.flush(ext);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  // Tasks from both calls are joined, so the test holds whichever of the two makes the page.
  std::vector<EncodeTask> all = std::move(*tasks);
  for (auto& t : *flushed) all.push_back(std::move(t));
  ASSERT_EQ(all.size(), 1u);
  auto page = all[0].get();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(page.error().to_string().find("packed struct encoding currently only supports fixed-width fields."),
            std::string::npos)
      << page.error().to_string();
}

TEST(PrimitiveStructuralEncoder, TaskYieldsThePageEncodersErrorUnchanged) {
  // The metadata is a constructor argument of its own, separate from the field, and the encoding
  // name that fails the page comes from it.
  PrimitiveStructuralEncoder enc(make_field(arrow::field("x", arrow::int32())), 0, 1 << 20, false,
                                 std::make_shared<DefaultCompressionStrategy>(),
                                 std::make_shared<const arrow::Metadata>(
                                     arrow::Metadata{{"vimra-encoding:structural-encoding", "zip"}}));
  OutOfLineBuffers ext(0, 64);
  ASSERT_TRUE(enc.maybe_encode(arrow::Int32Array::from_vector({1, 2}), ext, RepDefBuilder{}, 0, 2).has_value());
  auto tasks = enc.flush(ext);
  ASSERT_EQ(tasks->size(), 1u);
  auto page = (*tasks)[0].get();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(page.error().to_string().find("Cannot determine structural encoding for field x."), std::string::npos);
}

TEST(PrimitiveStructuralEncoder, RefusesDictionaryArraysNamingTheField) {
  PrimitiveStructuralEncoder enc(make_field(arrow::field("tags", arrow::dictionary(arrow::int32(), arrow::utf8()))), 0,
                                 1 << 20, false, std::make_shared<DefaultCompressionStrategy>(),
                                 std::make_shared<const arrow::Metadata>());
  // Built by hand: one key, 0, points at the single value a in the child array.
  arrow::ArrayData d;
  d.type = arrow::dictionary(arrow::int32(), arrow::utf8());
  d.length = 1;
  d.buffers.push_back(arrow::Buffer::from_vector(std::vector<int32_t>{0}));
  d.children.push_back(arrow::StringArray::from_vector({"a"})->data());
  OutOfLineBuffers ext(0, 64);
  // The refusal comes from maybe_encode itself, before a task exists. Making an encoder for a
  // dictionary field works; it is the dictionary array that is turned away.
  auto r = enc.maybe_encode(arrow::make_array(d), ext, RepDefBuilder{}, 0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_NE(r.error().to_string().find("tags"), std::string::npos);
}

}  // namespace
}  // namespace vimra::encoding
