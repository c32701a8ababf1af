// Unravelling levels back into validity and list offsets.
#include <gtest/gtest.h>

#include <limits>

#include "vimra-encoding/structural/level_unraveler.h"

namespace vimra::encoding {
namespace {

const FileOrigin kPage("page.vimra");

using DI = DefinitionInterpretation;
using Levels = std::vector<uint16_t>;

DefMeaning meaning(std::vector<DI> layers) { return std::make_shared<const std::vector<DI>>(std::move(layers)); }

LevelUnraveler make(std::optional<Levels> rep, std::optional<Levels> def, std::vector<DI> layers, uint64_t n = 0) {
  if (rep) n = rep->size();
  else if (def) n = def->size();
  auto u = LevelUnraveler::try_new(std::move(rep), std::move(def), meaning(std::move(layers)), n, kPage);
  EXPECT_TRUE(u.has_value()) << (u.has_value() ? "" : u.error().to_string());
  return std::move(*u);
}

std::vector<bool> bits(const std::optional<arrow::NullBuffer>& b) {
  std::vector<bool> out;
  if (!b) return out;
  for (int64_t i = 0; i < b->len(); ++i) out.push_back(b->is_valid(i));
  return out;
}

std::vector<bool> bits(arrow::BooleanBufferBuilder& b) {
  std::vector<bool> out;
  for (int64_t i = 0; i < b.len(); ++i) out.push_back(b.get(i));
  return out;
}

// The two worked examples of the level layout: a nullable list of nullable ints with rows
// [1, null], [], null, [3]; and a nullable struct {x: nullable int} with rows {x: 1}, null, {x: null}.
TEST(LevelUnraveler, WorkedExamples) {
  {
    std::vector<LevelUnraveler> us;
    us.push_back(make(Levels{1, 0, 1, 1, 1}, Levels{0, 1, 3, 2, 0}, {DI::NullableItem, DI::NullableAndEmptyableList}));
    auto leaf = unravel_validity(us, 3);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(bits(*leaf), (std::vector<bool>{true, false, true}));
    std::vector<int32_t> offsets;
    arrow::BooleanBufferBuilder validity;
    ASSERT_TRUE(unravel_offsets<int32_t>(us[0], offsets, &validity).has_value());
    EXPECT_EQ(offsets, (std::vector<int32_t>{0, 2, 2, 2, 3}));
    EXPECT_EQ(bits(validity), (std::vector<bool>{true, true, false, true}));
  }
  {
    std::vector<LevelUnraveler> us;
    us.push_back(make(std::nullopt, Levels{0, 2, 1}, {DI::NullableItem, DI::NullableItem}));
    auto leaf = unravel_validity(us, 3);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(bits(*leaf), (std::vector<bool>{true, false, false}));
    auto outer = unravel_validity(us, 3);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(bits(*outer), (std::vector<bool>{true, false, true}));
  }
}

// The layer meanings give each list its own null and empty levels; the cases below are the
// faults that counted levels against the wrong depth.
TEST(LevelUnraveler, ListLayersAgainstOuterAndInnerLevels) {
  struct Case {
    const char* name;
    Levels rep, def;
    std::vector<DI> layers;
    uint64_t leaf_values;
    std::vector<bool> leaf_bits;  // empty: no bitmap
    std::vector<int32_t> offsets;
    std::vector<bool> list_bits;
    std::vector<bool> outer_bits;  // after the list, for a struct around it; empty: none
  };
  const std::vector<Case> cases = {
      // List<Int32?> without null or empty lists: a row whose first item is null stays a row.
      {"first item null in an all-valid list", {1, 0, 1, 0}, {1, 0, 0, 1}, {DI::NullableItem, DI::AllValidList}, 4,
       {false, true, true, false}, {0, 2, 4}, {true, true}, {}},
      // A nullable struct around an all-valid list: {l: [1, null]}, null, {l: [3, 4]}. The null
      // struct is a null row, not a leaf item.
      {"nullable struct around an all-valid list", {1, 0, 1, 1, 0}, {0, 1, 2, 0, 0},
       {DI::NullableItem, DI::AllValidList, DI::NullableItem}, 4, {true, false, true, true}, {0, 2, 2, 4},
       {true, false, true}, {true, false, true}},
      // Empty lists at the inner layer of a list of lists: [[1], []], [[]], [].
      {"empty inner lists", {2, 1, 2, 2}, {0, 1, 1, 2}, {DI::AllValidItem, DI::EmptyableList, DI::EmptyableList}, 1,
       {}, {0, 1, 1, 1}, {true, true, true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LevelUnraveler> us;
    us.push_back(make(c.rep, c.def, c.layers));
    auto leaf = unravel_validity(us, c.leaf_values);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().to_string();
    EXPECT_EQ(bits(*leaf), c.leaf_bits);
    std::vector<int32_t> offsets;
    arrow::BooleanBufferBuilder validity;
    ASSERT_TRUE(unravel_offsets<int32_t>(us[0], offsets, &validity).has_value());
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(bits(validity), c.list_bits);
    if (!c.outer_bits.empty()) {
      auto outer = unravel_validity(us, c.offsets.size() - 1);
      ASSERT_TRUE(outer.has_value()) << outer.error().to_string();
      EXPECT_EQ(bits(*outer), c.outer_bits);
    }
  }
}

TEST(LevelUnraveler, ListOfListsPeelsInnerThenOuter) {
  // [[1, 2], [3]], [[]], null with both lists nullable and emptyable, items all valid:
  // inner null 1 / empty 2, outer null 3 / empty 4.
  std::vector<LevelUnraveler> us;
  us.push_back(make(Levels{2, 0, 1, 2, 2}, Levels{0, 0, 0, 2, 3},
                    {DI::AllValidItem, DI::NullableAndEmptyableList, DI::NullableAndEmptyableList}));
  ASSERT_FALSE(*unravel_validity(us, 3));
  std::vector<int64_t> inner;
  arrow::BooleanBufferBuilder inner_bits;
  ASSERT_TRUE(unravel_offsets<int64_t>(us[0], inner, &inner_bits).has_value());
  EXPECT_EQ(inner, (std::vector<int64_t>{0, 2, 3, 3}));
  EXPECT_EQ(bits(inner_bits), (std::vector<bool>{true, true, true}));
  std::vector<int64_t> outer;
  arrow::BooleanBufferBuilder outer_bits;
  ASSERT_TRUE(unravel_offsets<int64_t>(us[0], outer, &outer_bits).has_value());
  EXPECT_EQ(outer, (std::vector<int64_t>{0, 2, 3, 3}));
  EXPECT_EQ(bits(outer_bits), (std::vector<bool>{true, true, false}));
}

TEST(LevelUnraveler, PagesOfOneArrayContinueOneList) {
  std::vector<LevelUnraveler> us;
  us.push_back(make(Levels{1, 0, 1}, std::nullopt, {DI::AllValidItem, DI::AllValidList}));
  us.push_back(make(Levels{1, 1, 0, 0}, std::nullopt, {DI::AllValidItem, DI::AllValidList}));
  ASSERT_FALSE(*unravel_validity(us, 7));
  std::vector<int32_t> offsets;
  for (auto& u : us) ASSERT_TRUE(unravel_offsets<int32_t>(u, offsets, nullptr).has_value());
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 2, 3, 4, 7}));
}

// A page without nulls stores no definition levels; beside a page with nulls it reads as valid.
TEST(LevelUnraveler, PageWithoutLevelsBesidePageWithNulls) {
  std::vector<LevelUnraveler> us;
  us.push_back(make(std::nullopt, std::nullopt, {DI::AllValidItem}, 3));
  us.push_back(make(std::nullopt, Levels{1, 0}, {DI::NullableItem}));
  auto v = unravel_validity(us, 5);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(bits(*v), (std::vector<bool>{true, true, true, false, true}));
  // All-valid everywhere: no bitmap at all.
  std::vector<LevelUnraveler> plain;
  plain.push_back(make(std::nullopt, std::nullopt, {DI::AllValidItem}, 3));
  EXPECT_FALSE(*unravel_validity(plain, 3));
}

TEST(LevelUnraveler, ThirtyTwoBitOffsetsPastTheLimitAreRefused) {
  std::vector<LevelUnraveler> us;
  us.push_back(make(Levels{1, 0, 1}, std::nullopt, {DI::AllValidItem, DI::AllValidList}));
  us.push_back(make(Levels{1, 0, 1}, std::nullopt, {DI::AllValidItem, DI::AllValidList}));
  ASSERT_FALSE(*unravel_validity(us, 6));
  auto& u = us[0];
  auto& large = us[1];
  std::vector<int32_t> offsets{0, std::numeric_limits<int32_t>::max() - 1};
  auto st = unravel_offsets<int32_t>(u, offsets, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(st.error().to_string().find("large container type is required"), std::string::npos);
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, std::numeric_limits<int32_t>::max() - 1}));
  std::vector<int64_t> big{0, std::numeric_limits<int32_t>::max() - 1};
  ASSERT_TRUE(unravel_offsets<int64_t>(large, big, nullptr).has_value());
  EXPECT_EQ(big.back(), int64_t{std::numeric_limits<int32_t>::max()} + 2);
}

TEST(LevelUnraveler, LevelsThatBreakTheLayersAreCorrupt) {
  struct Case {
    const char* name;
    std::optional<Levels> rep, def;
    std::vector<DI> layers;
    uint64_t entries;
  };
  const std::vector<Case> cases = {
      {"definition level past the layers", std::nullopt, Levels{0, 2}, {DI::NullableItem}, 2},
      {"repetition level past the lists", Levels{2, 0}, std::nullopt, {DI::AllValidItem, DI::AllValidList}, 2},
      {"unequal level lists", Levels{1, 0}, Levels{0}, {DI::NullableItem, DI::AllValidList}, 2},
      {"count unlike the levels", std::nullopt, Levels{0, 1}, {DI::NullableItem}, 3},
      {"unknown layer", std::nullopt, std::nullopt, {static_cast<DI>(9)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = LevelUnraveler::try_new(c.rep, c.def, meaning(c.layers), c.entries, kPage);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().kind(), VimraError::Kind::CorruptFile);
  }
  // Layers that disagree with the field: validity at a list layer, offsets at an item layer.
  std::vector<LevelUnraveler> us;
  us.push_back(make(Levels{1, 1}, Levels{0, 1}, {DI::NullableList}));
  EXPECT_FALSE(unravel_validity(us, 2).has_value());
  auto flat = make(std::nullopt, Levels{0, 1}, {DI::NullableItem});
  std::vector<int32_t> offsets;
  EXPECT_FALSE(unravel_offsets<int32_t>(flat, offsets, nullptr).has_value());
  // More validity bits than values.
  std::vector<LevelUnraveler> one;
  one.push_back(make(std::nullopt, Levels{0, 1, 0}, {DI::NullableItem}));
  EXPECT_FALSE(unravel_validity(one, 2).has_value());
}

}  // namespace
}  // namespace vimra::encoding
