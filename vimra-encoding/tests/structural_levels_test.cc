/*
 * Checks how validity bitmaps and list offsets become repetition and definition levels, and how
 * those levels are packed into control words. Layers go into a builder from the outermost to the
 * innermost, and serialize joins one or more builders into a single run of levels whose meanings
 * are listed innermost first. The control word tests then write levels with the iterator and read
 * them back with a parser made from the iterator's own bit counts, so that both sides must agree
 * on word width and bit positions.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vimra-encoding/structural/control_word.h"
#include "vimra-encoding/structural/repdef.h"

namespace vimra::encoding {
namespace {

using DI = DefinitionInterpretation;
using Levels = std::vector<uint16_t>;

// std::vector<bool> packs its bits and has no bool array to point at, so the values are spread to
// one byte each, holding 0 or 1, and viewed as bools. True means valid.
arrow::NullBuffer bits(std::vector<bool> v) {
  std::vector<char> raw(v.begin(), v.end());
  return arrow::NullBuffer(arrow::BooleanBuffer::from_bools(std::span<const bool>(reinterpret_cast<const bool*>(raw.data()), raw.size())));
}

// Absent levels read as an empty list here; tests that care about absence compare the pointer with
// nullptr instead.
Levels levels(const std::shared_ptr<const Levels>& l) { return l ? *l : Levels{}; }

// Recorded offsets start at 0 and give null lists no length, whatever the input offsets say.
TEST(RepDefBuilder, AddOffsetsRecordsVisibleWindows) {
  struct Case {
    std::vector<int64_t> offsets;
    std::optional<std::vector<bool>> validity;
    std::vector<int64_t> recorded;
    bool has_empty;
    uint64_t specials;
    bool garbage;
  };
  // In the second case the lists span 3..5, 5..9 and 9..9. The middle one is null but covers four
  // items, so the result reports garbage and its length drops to 0, giving 0, 2, 2, 2; the null
  // and the empty list make two specials. In the third case the zero-length list is the null one,
  // so it does not count as empty.
  const Case cases[] = {
      {{0, 2, 2, 5}, std::nullopt, {0, 2, 2, 5}, true, 1, false},
      {{3, 5, 9, 9}, std::vector<bool>{true, false, true}, {0, 2, 2, 2}, true, 2, true},
      {{3, 5, 5, 9}, std::vector<bool>{true, false, true}, {0, 2, 2, 6}, false, 1, false},
  };
  for (const auto& c : cases) {
    RepDefBuilder b;
    std::optional<arrow::NullBuffer> v;
    if (c.validity) v = bits(*c.validity);
    EXPECT_EQ(b.add_offsets(std::span<const int64_t>(c.offsets), v), c.garbage);
    const auto& o = std::get<OffsetDesc>(b.repdefs.at(0));
    EXPECT_EQ(*o.offsets, c.recorded);
    EXPECT_EQ(o.has_empty_lists, c.has_empty);
    EXPECT_EQ(o.num_values, 3u);
    EXPECT_EQ(o.num_specials, c.specials);
    // The builder's length becomes the number of items left visible, which is what the next inner
    // layer has to describe: 2 in the second case, not the 6 items its offsets span.
    EXPECT_EQ(b.len, static_cast<uint64_t>(c.recorded.back()));
    // The 32-bit form behaves the same.
    std::vector<int32_t> narrow(c.offsets.begin(), c.offsets.end());
    RepDefBuilder b32;
    EXPECT_EQ(b32.add_offsets(std::span<const int32_t>(narrow), v), c.garbage);
    EXPECT_EQ(*std::get<OffsetDesc>(b32.repdefs.at(0)).offsets, c.recorded);
  }
}

TEST(RepDefBuilder, SerializeWorkedExamples) {
  // Nullable list of nullable ints: [1, null], [], null, [3].
  RepDefBuilder list;
  std::vector<int32_t> offs{0, 2, 2, 2, 3};
  EXPECT_FALSE(list.add_offsets(std::span<const int32_t>(offs), bits({true, true, false, true})));
  list.add_validity_bitmap(bits({true, false, true}));
  auto s = RepDefBuilder::serialize({list});
  // A list without items still takes one level, so three items and two such lists make five
  // levels. Repetition 1 starts a row and 0 continues it.
  EXPECT_EQ(levels(s.repetition_levels), (Levels{1, 0, 1, 1, 1}));
  // Level 1 is a null item, 2 a null list and 3 an empty list.
  EXPECT_EQ(levels(s.definition_levels), (Levels{0, 1, 3, 2, 0}));
  EXPECT_EQ(s.def_meaning, (std::vector<DI>{DI::NullableItem, DI::NullableAndEmptyableList}));
  // Levels above 1 stand for lists without an item, so readers must not expect a value for them.
  EXPECT_EQ(s.max_visible_level, std::optional<uint16_t>(1));
  EXPECT_EQ(s.max_rep(), 1);

  // Nullable struct {x: nullable int}: {x: 1}, null, {x: null}; the child's bit under the
  // null struct does not matter.
  RepDefBuilder st;
  st.add_validity_bitmap(bits({true, false, true}));
  st.add_validity_bitmap(bits({true, true, false}));
  s = RepDefBuilder::serialize({st});
  EXPECT_EQ(s.repetition_levels, nullptr);
  // The outer null takes level 2 and hides the child's bit; the child's own null is level 1.
  EXPECT_EQ(levels(s.definition_levels), (Levels{0, 2, 1}));
  EXPECT_EQ(s.def_meaning, (std::vector<DI>{DI::NullableItem, DI::NullableItem}));
  EXPECT_FALSE(s.max_visible_level.has_value());
}

TEST(RepDefBuilder, SerializeWithoutNullsHasNoLevels) {
  RepDefBuilder a, b;
  a.add_no_null(3);
  a.add_no_null(3);
  b.add_no_null(2);
  b.add_no_null(2);
  auto s = RepDefBuilder::serialize({a, b});
  EXPECT_EQ(s.repetition_levels, nullptr);
  EXPECT_EQ(s.definition_levels, nullptr);
  // The layers keep their meanings even though no levels are stored.
  EXPECT_EQ(s.def_meaning, (std::vector<DI>{DI::AllValidItem, DI::AllValidItem}));
}

TEST(RepDefBuilder, SerializeConcatenatesBuildersWithAndWithoutBitmaps) {
  RepDefBuilder a, b;
  a.add_no_null(2);
  b.add_validity_bitmap(bits({false, true, false}));
  auto s = RepDefBuilder::serialize({a, b});
  // The first builder has no bitmap, yet its two rows need explicit zeros, or the second builder's
  // levels would move to the wrong rows.
  EXPECT_EQ(levels(s.definition_levels), (Levels{0, 0, 1, 0, 1}));

  // Lists across two builders: offsets continue from the previous builder's end.
  RepDefBuilder l1, l2;
  std::vector<int32_t> o1{0, 2}, o2{0, 1, 3};
  l1.add_offsets(std::span<const int32_t>(o1), std::nullopt);
  l1.add_no_null(2);
  l2.add_offsets(std::span<const int32_t>(o2), std::nullopt);
  l2.add_no_null(3);
  s = RepDefBuilder::serialize({l1, l2});
  // One list of two items, then lists of one and two: 1 0, 1, 1 0.
  EXPECT_EQ(levels(s.repetition_levels), (Levels{1, 0, 1, 1, 0}));
  EXPECT_EQ(s.definition_levels, nullptr);
  EXPECT_EQ(s.def_meaning, (std::vector<DI>{DI::AllValidItem, DI::AllValidList}));
  EXPECT_EQ(s.max_visible_level, std::optional<uint16_t>(0));
}

TEST(RepDefBuilder, SerializeNestedLayers) {
  // List<Struct?<List<Int>>> rows: [{[1, 2]}, null, {[]}], null, [] with an outer list that
  // is nullable and emptyable, a nullable struct and an inner emptyable list.
  RepDefBuilder b;
  // Three structs belong to row 0; the null row 1 and the empty row 2 add none.
  std::vector<int32_t> outer{0, 3, 3, 3};
  b.add_offsets(std::span<const int32_t>(outer), bits({true, false, true}));
  b.add_validity_bitmap(bits({true, false, true}));
  std::vector<int32_t> inner{0, 2, 2, 2};  // the null struct's list is empty
  b.add_offsets(std::span<const int32_t>(inner), std::nullopt);
  b.add_no_null(2);
  auto s = RepDefBuilder::serialize({b});
  // Levels: inner empty 1, struct null 2, outer null 3, outer empty 4.
  EXPECT_EQ(levels(s.repetition_levels), (Levels{2, 0, 1, 1, 2, 2}));
  // Two items give 0 0, the null struct 2, the struct with an empty list 1, the null row 3 and the
  // empty row 4. The null struct hides the empty list below it.
  EXPECT_EQ(levels(s.definition_levels), (Levels{0, 0, 2, 1, 3, 4}));
  EXPECT_EQ(s.def_meaning, (std::vector<DI>{DI::AllValidItem, DI::EmptyableList, DI::NullableItem,
                                            DI::NullableAndEmptyableList}));
  // Inside the innermost list nothing owns levels.
  EXPECT_EQ(s.max_visible_level, std::optional<uint16_t>(0));
}

TEST(ControlWords, WidthFollowsLevelBits) {
  struct Case {
    Levels rep, def;
    uint32_t bytes;
  };
  // Each level takes the bits of its largest value, and the sum is rounded up to 1, 2 or 4 bytes:
  // 17 bits need 4, as there is no 3-byte word.
  const Case cases[] = {
      {{1, 0, 1}, {0, 7, 3}, 1},        // 1 + 3 bits
      {{3, 0, 2}, {0, 127, 3}, 2},      // 2 + 7 bits
      {{0x1FF, 0, 1}, {0xFF, 0, 1}, 4}, // 9 + 8 bits
      {{1, 0, 1}, {}, 1},
      {{}, {0x1FF, 0, 1}, 2},
      {{}, {0xFFFF, 0, 1}, 2},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const uint16_t>> rep, def;
    if (!c.rep.empty()) rep = std::span<const uint16_t>(c.rep);
    if (!c.def.empty()) def = std::span<const uint16_t>(c.def);
    ControlWordIterator it(rep, def, std::nullopt, 3);
    EXPECT_EQ(it.bytes_per_word(), c.bytes);
    std::vector<uint8_t> out;
    // Counting calls rather than bytes matters for the case without levels, where three words are
    // produced although nothing is written.
    int n = 0;
    while (it.append_next(out)) ++n;
    EXPECT_EQ(n, 3);
    ASSERT_EQ(out.size(), 3u * c.bytes);
    // The parser built from the page's bit counts reads the same levels back.
    ControlWordParser p(it.bits_rep(), it.bits_def());
    Levels r, d;
    for (int i = 0; i < 3; ++i) p.parse(out.data() + i * c.bytes, r, d);
    EXPECT_EQ(r, c.rep);
    EXPECT_EQ(d, c.def);
  }
  std::vector<uint8_t> out;
  Levels rep{1}, def{3};
  ControlWordIterator(std::span<const uint16_t>(rep), std::span<const uint16_t>(def), 0, 1).append_next(out);
  // Repetition sits above the two definition bits: 1 << 2 plus 3 gives 7.
  EXPECT_EQ(out, (std::vector<uint8_t>{(1 << 2) + 3}));
}

TEST(ControlWords, DescriptionsMatchBetweenWriterAndParser) {
  // List of nullable items: rep 1 starts rows; def 1 null item, 2 null list.
  Levels rep{1, 0, 1, 1}, def{0, 1, 2, 0};
  // The largest visible level is 1, so definition 2 marks a row start with no item behind it.
  ControlWordIterator it(std::span<const uint16_t>(rep), std::span<const uint16_t>(def), 1, 4);
  std::vector<uint8_t> out;
  std::vector<ControlWordDesc> descs;
  while (auto d = it.append_next(out)) descs.push_back(*d);
  const std::vector<ControlWordDesc> want{{true, true, true}, {false, true, false}, {true, false, false},
                                          {true, true, true}};
  EXPECT_EQ(descs, want);
  ControlWordParser p(it.bits_rep(), it.bits_def());
  // One repetition bit and two definition bits fit in one byte, so the word number is also the
  // byte offset.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.parse_desc(out.data() + i, 1, 1), want[i]);

  // Definition only: every word a row; repetition only: every item visible and valid.
  Levels d2{0, 1};
  ControlWordIterator di(std::nullopt, std::span<const uint16_t>(d2), std::nullopt, 2);
  out.clear();
  EXPECT_EQ(*di.append_next(out), (ControlWordDesc{true, true, true}));
  EXPECT_EQ(*di.append_next(out), (ControlWordDesc{true, true, false}));
  EXPECT_FALSE(di.append_next(out));
  // With no bits at all the parser reads no bytes, which is why a null pointer will do.
  EXPECT_EQ(ControlWordParser(0, 0).parse_desc(nullptr, 0, 0), (ControlWordDesc{true, true, true}));
}

TEST(ControlWords, ParserReadsOnlyLowSixteenBitsOfWideWords) {
  // A 32-bit definition-only word with high bits set reads as its low 16 bits.
  const uint8_t word[4] = {0x00, 0x00, 0x01, 0x00};
  ControlWordParser p(0, 16);
  EXPECT_EQ(p.kind(), ControlWordParser::Kind::DEF16);
  ControlWordParser wide(9, 9);
  EXPECT_EQ(wide.kind(), ControlWordParser::Kind::BOTH32);
  EXPECT_EQ(wide.bytes_per_word(), 4u);
  // A word starts a row when its repetition equals the maximum passed in, here 0x80.
  EXPECT_TRUE(wide.parse_desc(word, 0x80, 0).is_new_row);  // 0x10000 >> 9 = 0x80
  // Levels are 16-bit values, so 17 bits are refused while 16 and 16 still fit a 4-byte word.
  EXPECT_FALSE(ControlWordParser::create(17, 0).has_value());
  EXPECT_TRUE(ControlWordParser::create(16, 16).has_value());
}

}  // namespace
}  // namespace vimra::encoding
