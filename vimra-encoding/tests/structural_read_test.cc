// Format 2.1 reading above the value layouts: all-null pages, the field decoders and
// schedulers, and the batch stream.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/rt/channel.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/all_null_pages.h"
#include "vimra-encoding/structural/field_decoders.h"
#include "vimra-encoding/structural/field_schedulers.h"
#include "vimra-encoding/structural/structural_stream.h"
#include "vimra-encoding/tests/decode_fixture.h"

namespace vimra::encoding {
namespace {

using DI = DefinitionInterpretation;
using testing::ImageBuilder;
using testing::RecordingIo;
namespace pb21 = ::vimra::encodings21;

// Layers are listed from the leaf outwards: a nullable list of nullable ints is {NullableItem,
// NullableAndEmptyableList}. The vector is shared and const, so schedulers and tasks can hold the
// same one.
DefMeaning meaning(std::vector<DI> layers) { return std::make_shared<const std::vector<DI>>(std::move(layers)); }

// A page without definition levels yields an empty vector, so comparing it with expected levels
// fails the check instead of reading an empty optional.
std::vector<uint16_t> def_levels_of(DecodedPageData& page) { return page.repdef.def_levels().value_or(std::vector<uint16_t>{}); }

// A stand-in for a value layout: flat Int32 rows with optional definition levels (leaf
// layer nullable). The layouts that carry values are tested over their own page bytes.
class ScriptedPage final : public StructuralPageDecoder {
 public:
  // `fail`: the error every decode of the page gives.
  ScriptedPage(std::vector<int32_t> values, std::optional<std::vector<uint16_t>> def = std::nullopt,
               std::optional<VimraError> fail = std::nullopt)
      : values_(std::make_shared<std::vector<int32_t>>(std::move(values))),
        def_(def ? std::make_shared<std::vector<uint16_t>>(std::move(*def)) : nullptr),
        fail_(std::move(fail)) {}
  std::string debug_string() const override { return "ScriptedPage"; }
  uint64_t num_rows() const override { return values_->size(); }
  // Hands out the next n rows as a task and moves the cursor on. The bounds check comes first, so
  // a refused drain leaves pos_ where it was and a smaller drain can still succeed.
  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t n) override {
    if (pos_ + n > values_->size()) return std::unexpected(VimraError::internal("drained past the page"));
    // The task shares the value and level vectors through shared_ptr, so it can be decoded after
    // the page decoder has left its queue and been destroyed.
    auto t = std::make_unique<Task>(values_, def_, pos_, n);
    // The scripted failure travels with the task: drain itself still succeeds and the error shows
    // up in decode, where a damaged page would report it.
    t->fail = fail_;
    pos_ += n;
    return std::unique_ptr<PageDecodeTask>(std::move(t));
  }

 private:
  struct Task final : PageDecodeTask {
    Task(std::shared_ptr<std::vector<int32_t>> v, std::shared_ptr<std::vector<uint16_t>> d, uint64_t at, uint64_t n)
        : values(std::move(v)), def(std::move(d)), at(at), n(n) {}
    std::string debug_string() const override { return "ScriptedPageTask"; }
    // Rvalue-qualified, so callers write std::move(*task).decode(); the task is spent by the call.
    Result<DecodedPageData> decode() && override {
      if (fail) return std::unexpected(*fail);
      // Rows are flat Int32, so n rows take n * 4 bytes.
      std::vector<uint8_t> bytes(n * 4);
      // With n == 0 both pointers may be null, and memcpy does not allow that even for zero bytes.
      if (n) std::memcpy(bytes.data(), values->data() + at, n * 4);
      std::optional<std::vector<uint16_t>> levels;
      // There is one level per row because nothing repeats, so the level slice uses the same
      // offsets as the value slice. The def vector must therefore be as long as the values.
      if (def) levels.emplace(def->begin() + at, def->begin() + at + n);
      // No repetition levels are passed. The single layer is nullable exactly when levels exist,
      // so a page without levels describes itself as all valid. A level that the layer cannot
      // explain makes this call, or the later use of its result, fail.
      VIMRA_ASSIGN_OR_RETURN(auto u, LevelUnraveler::try_new(std::nullopt, std::move(levels),
                                                             meaning({def ? DI::NullableItem : DI::AllValidItem}), n, testing::image_file()));
      // 32 is the width of one value in bits, matching the 4 bytes per row copied above.
      return DecodedPageData{FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), 32, n, BlockInfo()}, std::move(u)};
    }
    std::shared_ptr<std::vector<int32_t>> values;
    std::shared_ptr<std::vector<uint16_t>> def;
    uint64_t at, n;
    std::optional<VimraError> fail;
  };
  std::shared_ptr<std::vector<int32_t>> values_;
  std::shared_ptr<std::vector<uint16_t>> def_;
  std::optional<VimraError> fail_;
  // Rows already handed out, relative to the start of this page.
  uint64_t pos_ = 0;
};

// Counts up from `from`: iota(100, 50) gives 100 to 149. Distinct values make a swapped page or a
// wrong offset visible in a comparison.
std::vector<int32_t> iota(int32_t from, int32_t n) {
  std::vector<int32_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// Wraps a decoder as the page the field decoders accept. The path says which child to go to at
// each level below the decoder that receives it, so {} addresses that decoder itself.
LoadedPage loaded(DecoderPath path, std::unique_ptr<StructuralPageDecoder> d, uint64_t index = 0) {
  return LoadedPage{std::move(path), std::move(d), index};
}

// The values of an Int32 array, nulls as -1.
std::vector<int32_t> ints(const arrow::ArrayRef& a) {
  // The cast is unchecked, so the array must really be Int32.
  const auto& p = static_cast<const arrow::Int32Array&>(*a);
  std::vector<int32_t> out;
  // -1 stands for null, so data compared through this helper must not hold a real -1.
  for (int64_t i = 0; i < a->length(); ++i) out.push_back(a->is_null(i) ? -1 : p.value(i));
  return out;
}

// A page's path is handed down one level at a time, whether it fits inline or, for a schema
// nested deeper than that, lives on the heap; a copy walks on alone.
TEST(DecoderPaths, HandDownEveryLevelInOrderAtAnyDepth) {
  // Depth 0 skips both loops and goes straight to the checks on an empty path, while 40 is deep
  // enough to leave the inline storage.
  for (uint32_t depth : {0u, 1u, 6u, 7u, 40u}) {
    std::vector<uint32_t> levels(depth);
    // Gives 1, 4, 7 and so on. The entries differ from each other and from their index, so a
    // skipped, repeated or reordered level is caught.
    for (uint32_t i = 0; i < depth; ++i) levels[i] = 3 * i + 1;
    DecoderPath path(levels.begin(), levels.end());
    DecoderPath moved = std::move(path);
    EXPECT_TRUE(path.empty());  // NOLINT(bugprone-use-after-move): a moved path is left empty
    ASSERT_EQ(moved.size(), depth);
    ASSERT_EQ(std::vector<uint32_t>(moved.begin(), moved.end()), levels);
    // Taken before the pops below and compared after them, which shows that walking one path does
    // not disturb the other.
    DecoderPath copy = moved;
    for (uint32_t i = 0; i < depth; ++i) {
      ASSERT_FALSE(moved.empty()) << depth;
      EXPECT_EQ(moved.front(), levels[i]) << depth;
      moved.pop_front();
    }
    EXPECT_TRUE(moved.empty());
    moved.pop_front();  // past the end stays empty
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(std::vector<uint32_t>(copy.begin(), copy.end()), levels);
  }
}

TEST(AllNullPages, SimplePagesNeedNoReads) {
  SimpleAllNullScheduler s(testing::image_file());
  auto io = std::make_shared<RecordingIo>(ImageBuilder().io());
  EXPECT_TRUE(s.initialize(io).get().has_value());
  // The ranges cover 10 + 5 = 15 rows. Row positions do not matter further on, because every row
  // of such a page decodes to the same thing.
  auto pending = s.schedule_ranges({{0, 10}, {20, 25}}, io);
  ASSERT_TRUE(pending.has_value());
  auto decoder = pending->get();
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ((*decoder)->num_rows(), 15u);
  auto task = (*decoder)->drain(3);
  ASSERT_TRUE(task.has_value());
  auto page = std::move(**task).decode();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->data.as<AllNullDataBlock>().num_values, 3u);
  // Level 1 is the null of the single nullable leaf layer; the levels are made up from the row
  // count, since the page stores none.
  EXPECT_EQ(def_levels_of(*page), (std::vector<uint16_t>{1, 1, 1}));
  EXPECT_FALSE(page->repdef.rep_levels().has_value());
  // Checked after initialize, schedule, drain and decode, so it covers the whole life of the page.
  EXPECT_TRUE(io->requests().empty());
  EXPECT_FALSE((*decoder)->drain(13).has_value());  // only 12 rows are left
}

// Builds the two level buffers of a complex all-null page. Call add_levels twice, repetition first
// and definition second, because the scheduler tells them apart by position.
struct ComplexPage {
  ImageBuilder image;
  std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> buffers =
      std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  // An empty list is recorded as {0, 0} and adds no bytes to the image, which is how a page says
  // it has no levels of that kind.
  void add_levels(const std::vector<uint16_t>& levels) {
    std::vector<uint8_t> bytes(levels.size() * 2);
    if (!levels.empty()) std::memcpy(bytes.data(), levels.data(), bytes.size());
    buffers->push_back(levels.empty() ? std::pair<uint64_t, uint64_t>{0, 0} : image.add(bytes));
  }
};

TEST(AllNullPages, ComplexPagesReadTheirLevelsOnceAtTopPriority) {
  // A nullable struct {x: nullable int} over 12 rows: x null (1) or the struct null (2).
  ComplexPage page;
  page.add_levels({});
  // Twelve entries without repetition, so entry i is row i. The mix of 1 and 2 is irregular enough
  // for a shifted slice to differ from the expected one.
  const std::vector<uint16_t> def = {1, 2, 1, 1, 2, 2, 1, 1, 1, 2, 1, 2};
  page.add_levels(def);
  auto file = page.image.io();
  auto io = std::make_shared<RecordingIo>(file);
  auto s = ComplexAllNullScheduler::try_new(page.buffers, meaning({DI::NullableItem, DI::NullableItem}), testing::image_file());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->schedule_ranges({{0, 1}}, io).has_value());  // levels not loaded yet
  // initialize reads the levels and returns them as a state that can be cached; load, further
  // down, puts such a state into the scheduler. Scheduling needs the second step as well.
  auto state = (*s)->initialize(io).get();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(io->requests().size(), 1u);  // the empty repetition buffer is not read
  EXPECT_EQ(io->requests()[0].ranges.size(), 1u);
  EXPECT_EQ(io->requests()[0].priority, 0u);
  // The levels are a view of the bytes read, not a copy of them.
  const auto& levels = static_cast<const CachedComplexAllNullState&>(**state);
  EXPECT_EQ(levels.rep, nullptr);
  ASSERT_NE(levels.def, nullptr);
  // Comparing addresses, not contents, is what proves that nothing was copied: the levels must
  // point into the file image at the offset of the definition buffer.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(levels.def->values.data()), file->data().data() + (*page.buffers)[1].first);
  EXPECT_EQ(std::vector<uint16_t>(levels.def->values.begin(), levels.def->values.end()), def);
  // Levels that do not start on a 2-byte boundary are copied to one that does.
  ComplexPage odd;
  odd.add_levels({});
  // One filler byte, then the levels. The filler is not a plausible level, so reading from the
  // wrong start would spoil the comparison.
  std::vector<uint8_t> shifted(1 + def.size() * 2, 0xEE);
  std::memcpy(shifted.data() + 1, def.data(), def.size() * 2);
  const auto at = odd.image.add(shifted);
  // Skips the filler byte. The buffer keeps the true length of the levels, 24 bytes for 12
  // entries.
  odd.buffers->push_back({at.first + 1, def.size() * 2});
  auto odd_s = ComplexAllNullScheduler::try_new(odd.buffers, meaning({DI::NullableItem, DI::NullableItem}), testing::image_file());
  ASSERT_TRUE(odd_s.has_value());
  auto odd_state = (*odd_s)->initialize(odd.image.io()).get();
  ASSERT_TRUE(odd_state.has_value()) << odd_state.error();
  const auto& odd_levels = static_cast<const CachedComplexAllNullState&>(**odd_state);
  // A uint16_t view must sit on an even address; reading it from an odd one is undefined behaviour
  // in C++.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(odd_levels.def->values.data()) % 2, 0u);
  EXPECT_EQ(std::vector<uint16_t>(odd_levels.def->values.begin(), odd_levels.def->values.end()), def);
  // After this the scheduler holds its levels and the schedule_ranges calls below can succeed.
  ASSERT_TRUE((*s)->load(*state).has_value());

  // The same page scheduled twice gives two decoders over the same levels.
  auto d1 = (*s)->schedule_ranges({{0, 4}, {10, 12}}, io)->get();
  auto d2 = (*s)->schedule_ranges({{0, 12}}, io)->get();
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  // Still the single request from initialize: scheduling works on the loaded levels and does no
  // reading of its own.
  EXPECT_EQ(io->requests().size(), 1u);
  // Five rows use up {0, 4} completely and take row 10 from {10, 12}, so the decoder is left with
  // {11, 12}.
  auto t = (*d1)->drain(5);
  ASSERT_TRUE(t.has_value());
  auto* complex = static_cast<ComplexAllNullPageDecoder*>(d1->get());
  ASSERT_EQ(complex->ranges().size(), 1u);
  EXPECT_EQ(complex->ranges().front(), (RowRange{11, 12}));
  auto decoded = std::move(**t).decode();
  ASSERT_TRUE(decoded.has_value());
  // Rows 0 to 3 give 1, 2, 1, 1 and row 10 gives 1. Row 4, which has level 2, would appear in last
  // place if the gap were ignored.
  EXPECT_EQ(def_levels_of(*decoded), (std::vector<uint16_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(decoded->data.as<AllNullDataBlock>().num_values, 5u);
  // The first decoder has already drained five rows, yet this one still has all twelve: each keeps
  // its own ranges over the shared levels.
  auto rest = (*d2)->drain(12);
  ASSERT_TRUE(rest.has_value());
  auto rest_page = std::move(**rest).decode();
  ASSERT_TRUE(rest_page.has_value());
  EXPECT_EQ(def_levels_of(*rest_page), def);

  // Both level buffers empty: nothing is read.
  ComplexPage empty;
  empty.add_levels({});
  empty.add_levels({});
  auto io2 = std::make_shared<RecordingIo>(empty.image.io());
  auto s2 = ComplexAllNullScheduler::try_new(empty.buffers, meaning({DI::AllValidItem}), testing::image_file());
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE((*s2)->initialize(io2).get().has_value());
  EXPECT_TRUE(io2->requests().empty());
}

// Rows of a list page span several level entries: a scheduled row range must take whole rows.
TEST(AllNullPages, ListRowsCoverAllTheirLevelEntries) {
  // List<Int32?> nullable and emptyable, rows [null, null], [], null, [null].
  ComplexPage page;
  // Repetition 1 opens a row and 0 continues it, so five entries make four rows: entries 0 and 1
  // are row 0, and entries 2, 3 and 4 are one row each.
  page.add_levels({1, 0, 1, 1, 1});
  // Definition 1 is a null item, 2 a null list and 3 an empty list. Empty and null lists hold no
  // item but still take one entry each.
  page.add_levels({1, 1, 3, 2, 1});
  auto io = std::make_shared<RecordingIo>(page.image.io());
  auto s = ComplexAllNullScheduler::try_new(page.buffers, meaning({DI::NullableItem, DI::NullableAndEmptyableList}), testing::image_file());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->load(*(*s)->initialize(io).get()).has_value());
  // Rows 0 and 3 map to entries 0, 1 and 4. Treating row numbers as entry numbers would pick
  // entries 0 and 3 instead and return the null list of row 2.
  auto d = (*s)->schedule_ranges({{0, 1}, {3, 4}}, io)->get();
  ASSERT_TRUE(d.has_value());
  // The argument counts rows, not entries: two rows come back as three level entries.
  auto page_data = std::move(**(*d)->drain(2)).decode();
  ASSERT_TRUE(page_data.has_value());
  EXPECT_EQ(page_data->repdef.rep_levels(), (std::vector<uint16_t>{1, 0, 1}));
  EXPECT_EQ(def_levels_of(*page_data), (std::vector<uint16_t>{1, 1, 1}));
  // num_values counts level entries, so it is 3 although two rows were drained.
  EXPECT_EQ(page_data->data.as<AllNullDataBlock>().num_values, 3u);
  // Rows past the page's levels are refused when scheduled.
  EXPECT_FALSE((*s)->schedule_ranges({{3, 5}}, io).has_value());
}

TEST(AllNullPages, BadPagesAreRefused) {
  ComplexPage one;
  // Only one buffer, where the scheduler wants a repetition and a definition buffer. This is
  // caught on construction, before any read.
  one.add_levels({1});
  EXPECT_FALSE(ComplexAllNullScheduler::try_new(one.buffers, meaning({DI::AllValidItem}), testing::image_file()).has_value());
  // Odd level bytes.
  ImageBuilder image;
  auto buffers = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  buffers->push_back({0, 0});
  // Three bytes cannot hold a whole number of 2-byte levels.
  const std::vector<uint8_t> odd = {1, 0, 2};
  buffers->push_back(image.add(odd));
  auto s = ComplexAllNullScheduler::try_new(buffers, meaning({DI::NullableItem, DI::NullableItem}), testing::image_file());
  // Construction passes here; the bad length comes to light in initialize, as an error about the
  // file.
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->initialize(image.io()).get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), VimraError::Kind::CorruptFile);
  // A level past the page's layers fails the decode, not the process.
  ComplexPage high;
  high.add_levels({});
  // Two nullable layers give levels 0, 1 and 2, so 7 has no meaning.
  high.add_levels({0, 7});
  auto io = high.image.io();
  auto s2 = ComplexAllNullScheduler::try_new(high.buffers, meaning({DI::NullableItem, DI::NullableItem}), testing::image_file());
  // Reading and loading the levels do not check their values; the refusal has to come from the
  // decode below.
  ASSERT_TRUE((*s2)->load(*(*s2)->initialize(io).get()).has_value());
  auto d = (*s2)->schedule_ranges({{0, 2}}, io)->get();
  EXPECT_FALSE(std::move(**(*d)->drain(2)).decode().has_value());
}

TEST(PrimitiveFieldDecoder, DrainsAcrossPagesInOrder) {
  StructuralPrimitiveFieldDecoder d(arrow::field("x", arrow::int32(), true), false);
  ASSERT_TRUE(d.accept_page(loaded({}, std::make_unique<ScriptedPage>(iota(0, 100)))).has_value());
  // This page stores fifty levels that are all 0, meaning valid, while the first page stores none.
  ASSERT_TRUE(d.accept_page(loaded({}, std::make_unique<ScriptedPage>(iota(100, 50), std::vector<uint16_t>(50, 0))))
                  .has_value());
  auto first = d.drain(70);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(d.rows_drained_in_current(), 70u);
  // Takes the last 30 rows of the first page and 30 of the second. The first page is then used up
  // and leaves the queue, so one page remains with 30 rows drained.
  auto second = d.drain(60);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(d.queued_pages(), 1u);
  EXPECT_EQ(d.rows_drained_in_current(), 30u);
  // Decoded only after the second drain has dropped the first page from the queue, so the task
  // must keep the page data it needs by itself.
  auto a = std::move(**first).decode();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ints(a->array), iota(0, 70));
  // One page stores levels, the other none: the batch still decodes, all valid.
  auto b = std::move(**second).decode();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(ints(b->array), iota(70, 60));
  // One level unraveler per page that took part, in page order.
  EXPECT_EQ(b->repdef.size(), 2u);
  // Exactly the rest of the page: it leaves the queue.
  ASSERT_TRUE(d.drain(20).has_value());
  EXPECT_EQ(d.queued_pages(), 0u);
  EXPECT_EQ(d.rows_drained_in_current(), 0u);
  // Past the loaded pages is an error, and a page meant for a child is refused.
  EXPECT_FALSE(d.drain(1).has_value());
  // A leaf has no children, so the path of its page must already be used up when the page arrives.
  EXPECT_FALSE(d.accept_page(loaded({0}, std::make_unique<ScriptedPage>(iota(0, 1)))).has_value());
}

TEST(FieldDecoders, TreeFollowsTheSchema) {
  // The value "TRUE" marks the struct as packed, so it is decoded as one leaf. The struct below
  // has the value "yes", which does not count, and gets a decoder with a child per field.
  auto packed = arrow::field("p", arrow::struct_({arrow::field("a", arrow::int32(), true)}), true,
                             arrow::Metadata{{"packed", "TRUE"}});
  auto plain = arrow::field("q", arrow::struct_({arrow::field("a", arrow::int32(), true)}), true,
                            arrow::Metadata{{"packed", "yes"}});
  auto p = create_structural_field_decoder(packed, false, testing::image_file());
  auto q = create_structural_field_decoder(plain, false, testing::image_file());
  ASSERT_TRUE(p.has_value() && q.has_value());
  EXPECT_NE(dynamic_cast<StructuralPrimitiveFieldDecoder*>(p->get()), nullptr);
  EXPECT_NE(dynamic_cast<StructuralStructDecoder*>(q->get()), nullptr);
  auto map = arrow::field("m", arrow::map(arrow::field("entries", arrow::struct_({arrow::field("key", arrow::utf8(), false), arrow::field("value", arrow::int32(), true)}), false), false), true);
  auto ree = arrow::field("r", arrow::run_end_encoded(arrow::field("run_ends", arrow::int32(), false),
                                                      arrow::field("values", arrow::utf8(), true)), true);
  // Map and run-end encoded fields are refused when the decoder tree is built, before any page is
  // involved.
  for (const auto& f : {map, ree}) {
    auto m = create_structural_field_decoder(f, false, testing::image_file());
    ASSERT_FALSE(m.has_value()) << f->name();
    EXPECT_NE(m.error().to_string().find("not yet implemented"), std::string::npos) << m.error();
  }
}

TEST(FieldDecoders, RootStructRoutesPagesByPath) {
  // Two children, so the first entry of a page's path must be 0 or 1.
  auto root = StructuralStructDecoder::try_new(
      {arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::int32(), true)}, false, true, testing::image_file());
  ASSERT_TRUE(root.has_value());
  // The page for child 1 arrives before the one for child 0. Pages are placed by path, so the
  // order between columns is free; within one column it decides the row order.
  ASSERT_TRUE((*root)->accept_page(loaded({1}, std::make_unique<ScriptedPage>(iota(10, 3)))).has_value());
  ASSERT_TRUE(
      (*root)->accept_page(loaded({0}, std::make_unique<ScriptedPage>(iota(0, 3), std::vector<uint16_t>{0, 1, 0})))
          .has_value());
  // There is no child 2, and the empty path on the next line names no child at all. Both pages are
  // refused instead of being dropped silently.
  EXPECT_FALSE((*root)->accept_page(loaded({2}, std::make_unique<ScriptedPage>(iota(0, 3)))).has_value());
  EXPECT_FALSE((*root)->accept_page(loaded({}, std::make_unique<ScriptedPage>(iota(0, 3)))).has_value());
  auto task = (*root)->drain(3);
  ASSERT_TRUE(task.has_value());
  auto out = std::move(**task).decode();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& s = static_cast<const arrow::StructArray&>(*out->array);
  // The root stands for the batch itself, so it carries no validity of its own.
  EXPECT_FALSE(s.nulls().has_value());
  // Row 1 stores the value 1 but has definition level 1, so it comes out null, shown here as -1.
  EXPECT_EQ(ints(s.column(0)), (std::vector<int32_t>{0, -1, 2}));
  EXPECT_EQ(ints(s.column(1)), (std::vector<int32_t>{10, 11, 12}));
}

// ---- scheduling ----

// A scripted column job: lines of the given sizes, no pages (stands in for a leaf).
class ScriptedJob final : public StructuralSchedulingJob {
 public:
  explicit ScriptedJob(std::vector<uint64_t> lines, std::vector<uint32_t>* seen_path = nullptr)
      : lines_(std::move(lines)), seen_path_(seen_path) {}
  std::string debug_string() const override { return "ScriptedJob"; }
  // Returns the next scripted line, then an empty optional for good. The end of the job is a
  // normal result, not an error.
  Result<std::optional<StructuralScanLine>> schedule_next(SchedulingContext& context) override {
    if (seen_path_) *seen_path_ = context.path;
    if (next_ >= lines_.size()) return std::optional<StructuralScanLine>();
    StructuralScanLine line;
    line.rows_scheduled = lines_[next_++];
    return std::optional<StructuralScanLine>(std::move(line));
  }

 private:
  std::vector<uint64_t> lines_;
  size_t next_ = 0;
  std::vector<uint32_t>* seen_path_;
};

// Ignores the ranges and the filter it is given: each job replays the scripted lines from the
// start, because it gets its own copy of them.
class ScriptedScheduler final : public StructuralFieldScheduler {
 public:
  explicit ScriptedScheduler(std::vector<uint64_t> lines) : lines_(std::move(lines)) {}
  std::string debug_string() const override { return "ScriptedScheduler"; }
  Status initialize(const FilterExpression&, SchedulingContext&) override { return {}; }
  // Reports no leaves, since there is no real primitive column behind it.
  void collect_leaves(std::vector<StructuralPrimitiveFieldScheduler*>&) override {}
  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(const std::vector<RowRange>&,
                                                                   const FilterExpression&) const override {
    return std::unique_ptr<StructuralSchedulingJob>(std::make_unique<ScriptedJob>(lines_));
  }

 private:
  std::vector<uint64_t> lines_;
};

// A struct can only promise rows that all its children have, so each line it returns is the amount
// by which the smallest child total grew.
TEST(StructScheduling, LeastAdvancedChildGoesFirst) {
  std::vector<std::unique_ptr<StructuralFieldScheduler>> children;
  children.push_back(std::make_unique<ScriptedScheduler>(std::vector<uint64_t>{100, 100}));
  children.push_back(std::make_unique<ScriptedScheduler>(std::vector<uint64_t>{30, 30, 30, 30, 30, 30, 20}));
  StructuralStructScheduler s(std::move(children),
                              {arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::int32(), true)});
  EXPECT_EQ(s.debug_string(),
            "StructuralStructScheduler { children: [ScriptedScheduler, ScriptedScheduler], child_fields: [" +
                arrow::field("a", arrow::int32(), true)->debug_string() + ", " +
                arrow::field("b", arrow::int32(), true)->debug_string() + "] }");
  auto job = s.schedule_ranges({{0, 200}}, FilterExpression::no_filter());
  ASSERT_TRUE(job.has_value());
  SchedulingContext context;
  std::vector<uint64_t> lines;
  while (true) {
    auto line = (*job)->schedule_next(context);
    ASSERT_TRUE(line.has_value());
    if (!line->has_value()) break;
    lines.push_back((*line)->rows_scheduled);
  }
  // After one step each the children stand at 100 and 30, which gives 30. The second goes to 60
  // and 90, giving 30 and 30; at 120 the first child limits the gain to 10. The first then moves
  // to 200, giving 20, and the second adds 30, 30 and 20. The sum is the 200 rows asked for.
  EXPECT_EQ(lines, (std::vector<uint64_t>{30, 30, 30, 10, 20, 30, 30, 20}));
  // The job adds a child's index to the path while that child is being scheduled and must remove
  // it again, or later pages would be routed wrongly.
  EXPECT_TRUE(context.path.empty());

  // A struct without columns has all its rows at once and decodes as that many rows.
  StructuralStructScheduler childless({}, {});
  // 5 + 2 = 7 rows. With no child to limit the progress they all come in one line, and the next
  // call reports the end.
  auto cj = childless.schedule_ranges({{0, 5}, {7, 9}}, FilterExpression::no_filter());
  auto l1 = (*cj)->schedule_next(context);
  ASSERT_TRUE(l1.has_value() && l1->has_value());
  EXPECT_EQ((*l1)->rows_scheduled, 7u);
  EXPECT_FALSE((*(*cj)->schedule_next(context)).has_value());
  auto d = StructuralStructDecoder::try_new({}, false, false, testing::image_file());
  auto out = std::move(**(*d)->drain(7)).decode();
  ASSERT_TRUE(out.has_value());
  // There is no child array to take a length from, so the drained row count has to reach the
  // result on its own.
  EXPECT_EQ(out->array->length(), 7);
}

// Describes a page with an all-null layout. The layers go from the leaf outwards as raw enum
// numbers, so tests can also pass numbers the scheduler must refuse.
PageInfo all_null_page(uint64_t rows, std::vector<int> layers, std::vector<std::pair<uint64_t, uint64_t>> buffers = {}) {
  pb21::PageLayout layout;
  for (int l : layers) layout.mutable_all_null_layout()->add_layers(static_cast<pb21::RepDefLayer>(l));
  // With no layers the loop above touches nothing. This call selects the all-null layout all the
  // same; without it the message would have no layout set, which is a different case.
  if (layers.empty()) layout.mutable_all_null_layout();
  PageInfo p;
  p.encoding = PageEncoding::Structural(std::move(layout));
  p.buffer_offsets_and_sizes = std::move(buffers);
  p.num_rows = rows;
  return p;
}

// Ranges are given in rows of the column, and each step covers one page with the parts of the
// ranges that fall into it.
TEST(PrimitiveFieldScheduling, PagesGetPageRelativeRanges) {
  struct Case {
    std::vector<uint64_t> page_rows;
    std::vector<RowRange> ranges;
    std::vector<uint64_t> rows;   // per step
    std::vector<uint64_t> pages;  // the page of each step
  };
  // In the first case page 0 holds rows 0 to 9 and gets {2, 4} and {8, 10}, 4 rows. Page 1 is
  // covered whole by {8, 22}, 10 rows. Page 2 gets {20, 22} and {24, 25}, 3 rows. In the last case
  // {2, 10} ends exactly at the empty page, so no step is spent on it.
  const std::vector<Case> cases = {
      {{10, 10, 5}, {{2, 4}, {8, 22}, {24, 25}}, {4, 10, 3}, {0, 1, 2}},
      // An empty page inside a range that goes on is stepped through with nothing asked of it.
      {{10, 0, 10, 5}, {{2, 4}, {8, 22}, {24, 25}}, {4, 0, 10, 3}, {0, 1, 2, 3}},
      // One a new range would start at is passed over.
      {{10, 0, 10}, {{2, 10}, {10, 12}}, {8, 2}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.page_rows));
    ColumnInfo column{4, nullptr, nullptr, {}, testing::image_file().with_column(4)};
    std::vector<PageInfo> page_infos;
    for (uint64_t n : c.page_rows) page_infos.push_back(all_null_page(n, {3}));
    column.page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(page_infos));
    auto s = StructuralPrimitiveFieldScheduler::try_new(column, {});
    ASSERT_TRUE(s.has_value());
    SchedulingContext context;
    context.io = ImageBuilder().io();
    ASSERT_TRUE((*s)->initialize(FilterExpression::no_filter(), context).has_value());
    auto job = (*s)->schedule_ranges(c.ranges, FilterExpression::no_filter());
    std::vector<uint64_t> rows;
    std::vector<uint64_t> pages;
    while (true) {
      auto line = (*job)->schedule_next(context);
      ASSERT_TRUE(line.has_value()) << line.error().to_string();
      if (!line->has_value()) break;
      rows.push_back((*line)->rows_scheduled);
      // Each line of a primitive column carries one page here, so the first entry is enough.
      auto p = (*line)->pages[0].get();
      ASSERT_TRUE(p.has_value());
      pages.push_back(p->page_index);
      // The rows promised by the line must equal the rows the decoder gives, or the stream would
      // cut its batches from a wrong total.
      EXPECT_EQ(p->decoder->num_rows(), (*line)->rows_scheduled);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(pages, c.pages);
    // Rows past the column's pages are an error, not a stop.
    auto past = (*s)->schedule_ranges({{30, 31}}, FilterExpression::no_filter());
    // Row 30 lies past the end in every case, as the columns have 25 or 20 rows. The job is
    // created anyway and the error comes from its first step.
    EXPECT_FALSE((*past)->schedule_next(context).has_value());
  }
}

TEST(PageSchedulerChoice, LayersPickTheSchedulerAndBadPagesStopTheColumn) {
  ImageBuilder image;
  std::vector<std::pair<uint64_t, uint64_t>> two = {{0, 0}, {0, 0}};
  // One layer of this kind and no buffers: nothing has to be read, so the simple scheduler is
  // picked.
  auto simple = create_structural_page_scheduler(all_null_page(3, {3}), 0, {}, testing::image_file());
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ((*simple).scheduler->debug_string(), "SimpleAllNullScheduler");
  // Two layers, one layer of another kind, and no layers at all each go to the scheduler that
  // reads stored levels. It needs two buffers, even if both are empty.
  for (auto layers : std::vector<std::vector<int>>{{3, 3}, {1}, {}}) {
    auto c = create_structural_page_scheduler(all_null_page(3, layers, two), 0, {}, testing::image_file());
    ASSERT_TRUE(c.has_value());
    // rfind with position 0 tests for a prefix; the debug string may go on after the name.
    EXPECT_EQ(c->scheduler->debug_string().rfind("ComplexAllNullScheduler", 0), 0u);
  }
  ColumnInfo column{0, nullptr, nullptr, {}, testing::image_file().with_column(0)};
  // The bad page sits between two good ones, so a scheduler that checked only the first page or
  // the last would miss it.
  column.page_infos = std::make_shared<const std::vector<PageInfo>>(
      std::vector<PageInfo>{all_null_page(3, {3}), all_null_page(3, {0}), all_null_page(3, {3})});
  auto s = StructuralPrimitiveFieldScheduler::try_new(column, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().to_string().find("Unspecified repdef layer"), std::string::npos);
  // The layer number 7 is refused as well, so the raw enum value in the message is checked and not
  // just cast.
  EXPECT_FALSE(create_structural_page_scheduler(all_null_page(3, {7}), 0, {}, testing::image_file()).has_value());
  PageInfo v2_0_page;
  v2_0_page.encoding = PageEncoding::Legacy({});
  auto l = create_structural_page_scheduler(v2_0_page, 0, {}, testing::image_file());
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().to_string().find("Expected a structural encoding"), std::string::npos);
  PageInfo none;
  // A structural encoding whose message has no layout chosen is refused too.
  none.encoding = PageEncoding::Structural({});
  EXPECT_FALSE(create_structural_page_scheduler(none, 0, {}, testing::image_file()).has_value());
}

// ---- the batch stream, fed by the test ----

struct StreamRig {
  // The test plays the scheduler: it sends messages here, and dropping the sender tells the stream
  // that no more will come.
  rt::Sender<StructuralMessage> tx;
  ReadTaskStream stream;
};

// Builds a stream over one nullable Int32 column x. `rows` is the total the stream expects to
// deliver and `batch` the largest batch.
StreamRig stream_over(uint64_t rows, uint32_t batch) {
  auto [tx, rx] = rt::unbounded<StructuralMessage>();
  auto root = StructuralStructDecoder::try_new({arrow::field("x", arrow::int32(), true)}, false, true, testing::image_file());
  return StreamRig{std::move(tx), make_structural_batch_stream(std::move(rx), std::move(*root), rows, batch, {})};
}

StructuralSchedulerMessage message(uint64_t scheduled_so_far, std::vector<std::vector<int32_t>> pages) {
  StructuralSchedulerMessage m;
  // A running total over all messages, not the size of this one: messages of 2 and 3 rows carry 2
  // and then 5.
  m.scheduled_so_far = scheduled_so_far;
  for (auto& p : pages)
    m.pages.push_back(Lazy<LoadedPage>::ready(loaded({0}, std::make_unique<ScriptedPage>(std::move(p)))));
  return m;
}

// Polls the stream to its end and runs each batch task at once. A failed batch is entered as size
// 0, so the result shows where in the order it failed.
std::vector<uint64_t> drain_sizes(ReadTaskStream& s, std::vector<std::string>* errors = nullptr) {
  std::vector<uint64_t> sizes;
  while (true) {
    auto item = s->next();
    EXPECT_TRUE(item.has_value());
    // EXPECT does not stop the function, so the loop has to leave here itself before it reads a
    // missing item.
    if (!item.has_value() || !item->has_value()) break;
    auto batch = (*item)->task();
    if (batch.has_value()) {
      // The row count announced with the item, known before decoding, must match what the decoded
      // batch really has.
      EXPECT_EQ(static_cast<uint64_t>(batch->num_rows()), (*item)->num_rows);
      sizes.push_back((*item)->num_rows);
    } else {
      sizes.push_back(0);
      if (errors) errors->push_back(batch.error().to_string());
    }
  }
  return sizes;
}

TEST(StructuralBatchStream, BatchesFollowTheScheduledRows) {
  {
    auto rig = stream_over(2500, 1024);
    // One message with several pages is taken whole before the first batch.
    ASSERT_TRUE(rig.tx.send(message(3000, {iota(0, 1000), iota(1000, 1000), iota(2000, 500)})).has_value());
    { auto closing = std::move(rig.tx); }
    // 2 * 1024 = 2048, which leaves 452 of the 2500 rows. The message claims 3000 scheduled rows,
    // but the stream stops at the total it was given.
    EXPECT_EQ(drain_sizes(rig.stream), (std::vector<uint64_t>{1024, 1024, 452}));
  }
  {
    // The scheduler stops after 2000 of 2500 rows.
    auto rig = stream_over(2500, 1024);
    ASSERT_TRUE(rig.tx.send(message(2000, {iota(0, 2000)})).has_value());
    { auto closing = std::move(rig.tx); }
    // The closed channel ends the stream at the rows that were scheduled: 1024, then the remaining
    // 976, with no error and no wait for the missing 500.
    EXPECT_EQ(drain_sizes(rig.stream), (std::vector<uint64_t>{1024, 976}));
  }
  {
    // Rows come back in order across pages.
    auto rig = stream_over(5, 3);
    ASSERT_TRUE(rig.tx.send(message(2, {iota(0, 2)})).has_value());
    // The first batch wants 3 rows but the first message brings 2, so the stream has to take this
    // message too before it can cut the batch 0, 1, 2.
    ASSERT_TRUE(rig.tx.send(message(5, {iota(2, 3)})).has_value());
    { auto closing = std::move(rig.tx); }
    auto first = rig.stream->next();
    auto b = (**first).task();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(ints(b->column(0)), (std::vector<int32_t>{0, 1, 2}));
    auto second = rig.stream->next();
    EXPECT_EQ(ints((**second).task()->column(0)), (std::vector<int32_t>{3, 4}));
  }
  {
    auto rig = stream_over(0, 1024);
    // Nothing was sent and the sender is still open, so the end must come from the row total
    // alone; waiting for a message would hang.
    auto item = rig.stream->next();
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->has_value());
  }
}

TEST(StructuralBatchStream, SchedulerErrorIsOneItemAndThePollAfterWorks) {
  auto rig = stream_over(20, 10);
  ASSERT_TRUE(rig.tx.send(std::unexpected(VimraError::io_from_message("scheduler broke"))).has_value());
  ASSERT_TRUE(rig.tx.send(message(20, {iota(0, 20)})).has_value());
  { auto closing = std::move(rig.tx); }
  std::vector<std::string> errors;
  // The error takes the place of one batch of 10 of the expected 20 rows, so one good batch
  // follows although the message carries rows for two.
  EXPECT_EQ(drain_sizes(rig.stream, &errors), (std::vector<uint64_t>{0, 10}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("scheduler broke"), std::string::npos);
}

// Once a page is lost, the rows after it can no longer be lined up, so the error has to stick.
TEST(StructuralBatchStream, LostPageFailsEveryLaterBatch) {
  auto rig = stream_over(30, 10);
  StructuralSchedulerMessage m = message(10, {iota(0, 10)});
  m.pages.push_back(Lazy<LoadedPage>::ready(std::unexpected(VimraError::io_from_message("page read failed"))));
  // Raised from 10 to 20 so that the message counts the rows of the lost page as scheduled too.
  m.scheduled_so_far = 20;
  ASSERT_TRUE(rig.tx.send(std::move(m)).has_value());
  // This page is good and holds rows 20 to 29. If the stream skipped the lost page, these rows
  // would be delivered as rows 10 to 19.
  ASSERT_TRUE(rig.tx.send(message(30, {iota(20, 10)})).has_value());
  { auto closing = std::move(rig.tx); }
  std::vector<std::string> errors;
  // Never rows of the next page in place of the lost one.
  EXPECT_EQ(drain_sizes(rig.stream, &errors), (std::vector<uint64_t>{0, 0, 0}));
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_NE(e.find("page read failed"), std::string::npos);
}

// A page's decode failure reaches the batch task, the stream goes on: a damaged file's
// CorruptFile keeps its kind and path, any other failure is Internal with its display.
TEST(StructuralBatchStream, DecodeErrorReachesTheBatchTask) {
  struct Case {
    const char* name;
    std::vector<uint16_t> levels;
    std::optional<VimraError> failure;
    VimraError::Kind kind;
  };
  // The leaf has one nullable layer, so its levels are 0 and 1 and a 5 cannot be explained. The
  // second case has valid levels and fails through the scripted error.
  const Case cases[] = {
      // Definition levels past the leaf's layers: the page's bytes are damaged.
      {"levels past the leaf", {0, 5, 0, 0}, std::nullopt, VimraError::Kind::CorruptFile},
      {"a decoder's own fault", {0, 0, 0, 0}, VimraError::not_supported("no such page"), VimraError::Kind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = stream_over(4, 4);
    StructuralSchedulerMessage m;
    m.scheduled_so_far = 4;
    m.pages.push_back(Lazy<LoadedPage>::ready(loaded({0}, std::make_unique<ScriptedPage>(iota(0, 4), c.levels, c.failure))));
    ASSERT_TRUE(rig.tx.send(std::move(m)).has_value());
    { auto closing = std::move(rig.tx); }
    auto item = rig.stream->next();
    ASSERT_TRUE(item.has_value() && item->has_value());
    // Polling succeeds and reports the rows; the failure belongs to the task, which leaves the
    // stream itself intact.
    EXPECT_EQ((*item)->num_rows, 4u);
    auto b = (*item)->task();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), c.kind) << b.error();
    EXPECT_NE(b.error().to_string().find("Error decoding batch: "), std::string::npos) << b.error();
    if (c.kind == VimraError::Kind::CorruptFile) {
      // For a CorruptFile error the message is the path of the file, so the batch error must still
      // name the damaged file.
      EXPECT_EQ(b.error().message(), testing::image_file().path());
    } else {
      // The original kind is replaced by Internal, but its text is kept inside the new message.
      EXPECT_NE(b.error().message().find("Not supported: no such page"), std::string::npos) << b.error();
    }
  }
}

// ---- a whole read through create_decode_stream, over all-null pages in a file image ----

struct AllNullFile {
  ImageBuilder image;
  std::vector<ColumnInfoRef> columns;
  arrow::SchemaRef schema;

  // Same convention as for a single page: no levels means {0, 0} and no bytes in the image.
  std::pair<uint64_t, uint64_t> levels(const std::vector<uint16_t>& l) {
    if (l.empty()) return {0, 0};
    std::vector<uint8_t> bytes(l.size() * 2);
    std::memcpy(bytes.data(), l.data(), bytes.size());
    return image.add(bytes);
  }
  void column(std::vector<PageInfo> pages) {
    // The column's index is its position in the list, so columns must be added in the order of the
    // schema's leaves.
    const auto index = static_cast<uint32_t>(columns.size());
    auto c = std::make_shared<ColumnInfo>(ColumnInfo{index, nullptr, nullptr, {}, testing::image_file().with_column(index)});
    c->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    columns.push_back(std::move(c));
  }

  // a: Int32, simple all-null pages of 3 and 1 rows.
  // b: List<Int32?>, nullable and emptyable: [null, null], [], null, [null].
  // c: Struct{x: Int32?}, nullable: {x: null}, null, {x: null}, null.
  AllNullFile() {
    // Column a is split 3 + 1 while the others have one page of 4 rows, so the reader has to line
    // up pages that end at different rows.
    column({all_null_page(3, {3}), all_null_page(1, {3})});
    column({all_null_page(4, {3, 6}, {levels({1, 0, 1, 1, 1}), levels({1, 1, 3, 2, 1})})});
    // Level 1 is a null x inside a present struct and level 2 a null struct. Nothing repeats, so
    // the repetition list is empty.
    column({all_null_page(4, {3, 3}, {levels({}), levels({1, 2, 1, 2})})});
    // Three fields and three columns: the list and the struct have no column of their own, their
    // nulls live in the levels of their leaf.
    schema = std::make_shared<const arrow::Schema>(arrow::Fields{
        arrow::field("a", arrow::int32(), true),
        arrow::field("b", arrow::list(arrow::field("item", arrow::int32(), true)), true),
        arrow::field("c", arrow::struct_({arrow::field("x", arrow::int32(), true)}), true)});
  }

  std::vector<arrow::RecordBatch> read(RowRequest rows, uint32_t batch_size, EncodingsIoRef io,
                                       std::optional<VimraCache> cache = std::nullopt) {
    DecodeSettings settings;
    settings.io = std::move(io);
    settings.batch_size = batch_size;
    // The cache is passed by value, yet entries stored during one read must be found by the next.
    // Copies of a VimraCache therefore have to share their contents.
    if (cache) settings.cache = std::make_shared<const VimraCache>(std::move(*cache));
    // {0, 1, 2} gives the column for each leaf of the schema, in schema order.
    auto stream = create_decode_stream(columns, std::move(rows), {0, 1, 2}, schema, settings);
    std::vector<arrow::RecordBatch> out;
    while (true) {
      auto item = stream->next();
      EXPECT_TRUE(item.has_value());
      if (!item.has_value() || !item->has_value()) break;
      auto b = (*item)->task();
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // good batch.
      EXPECT_TRUE(b.has_value()) << b.error().to_string();
      if (!b.has_value()) break;
      out.push_back(std::move(*b));
    }
    return out;
  }
};

// Each row of the file as text: "a|b|c".
std::string row_text(const arrow::RecordBatch& b, int64_t i) {
  std::string s = b.column(0)->is_null(i) ? "null" : "?";
  // Item k of row i sits at value_offset(i) + k in the shared child array; indexing with k alone
  // would be right for the first list only.
  const auto& list = static_cast<const arrow::ListArray&>(*b.column(1));
  if (list.is_null(i)) {
    s += "|null";
  } else {
    s += "|[";
    for (int64_t k = 0; k < list.value_length(i); ++k)
      s += std::string(k ? "," : "") + (list.values()->is_null(list.value_offset(i) + k) ? "null" : "?");
    s += "]";
  }
  const auto& st = static_cast<const arrow::StructArray&>(*b.column(2));
  // The struct's own null is tested first, since the child's entry says nothing useful when the
  // struct is null.
  s += st.is_null(i) ? "|null" : (st.column(0)->is_null(i) ? "|{x:null}" : "|{x:?}");
  return s;
}

// Joins the rows of all batches, so one expected list serves every batch size.
std::vector<std::string> rows_text(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(row_text(b, i));
  return out;
}

TEST(StructuralRead, NestedAllNullColumnsRoundTrip) {
  AllNullFile file;
  const std::vector<std::string> all = {"null|[null,null]|{x:null}", "null|[]|null", "null|null|{x:null}",
                                        "null|[null]|null"};
  auto cache = VimraCache::with_capacity(1 << 20);
  // A batch of 1 cuts inside every page, 3 leaves a rest of 1 row, and 1024 is larger than the
  // file. The order matters: the first round fills the cache.
  for (uint32_t batch : {1u, 3u, 1024u}) {
    SCOPED_TRACE(batch);
    auto io = std::make_shared<RecordingIo>(file.image.io());
    EXPECT_EQ(rows_text(file.read(RowRequest::ranges({{0, 4}}), batch, io, cache)), all);
    // The level reads of the two complex pages happen once, in the first read; the cache serves the rest.
    EXPECT_EQ(io->requests().size(), batch == 1 ? 2u : 0u);
    for (const auto& r : io->requests()) EXPECT_EQ(r.priority, 0u);
  }
  auto io = file.image.io();
  // No cache is passed here, so the levels are read afresh. Rows 1 and 3 lie on both sides of a
  // skipped row and, in column a, in different pages.
  EXPECT_EQ(rows_text(file.read(RowRequest::ranges({{1, 2}, {3, 4}}), 2, io)),
            (std::vector<std::string>{all[1], all[3]}));
  // Three rows with a batch size of 2 arrive as two batches, and the indices keep their order.
  EXPECT_EQ(rows_text(file.read(RowRequest::indices({0, 2, 3}), 2, io)),
            (std::vector<std::string>{all[0], all[2], all[3]}));
}

TEST(StructuralRead, FailuresArriveAsFailedBatches) {
  AllNullFile file;
  auto failing = std::make_shared<RecordingIo>(file.image.io());
  failing->fail_all();
  DecodeSettings settings;
  settings.io = failing;
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 4}}), {0, 1, 2}, file.schema, settings);
  // Opening the stream and polling it both succeed; the read error is carried by the task of the
  // first batch.
  auto item = stream->next();
  ASSERT_TRUE(item.has_value() && item->has_value());
  auto b = (*item)->task();
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().to_string().find("injected read failure"), std::string::npos);
  // Whatever follows the failure, the stream must still reach its end and polling it must not
  // fail.
  while (true) {
    auto next = stream->next();
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
  }
  // A schema with more leaves than columns.
  auto wide = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int32(), true), arrow::field("z", arrow::int32(), true)});
  settings.io = file.image.io();
  // Column index 5 lies past the file's three columns. create_decode_stream still returns a
  // stream, and the error comes out of its first batch.
  auto s2 = create_decode_stream(file.columns, RowRequest::ranges({{0, 4}}), {0, 5}, wide, settings);
  auto first = s2->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_FALSE((*first)->task().has_value());
  // Drained to its end, which joins the scheduling task.
  while (true) {
    auto next = s2->next();
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
  }
}

// A field of a type no page layout decodes into is refused before its column is looked at.
TEST(StructuralRead, FieldsOfTypesWithoutADecoderAreNotSupported) {
  AllNullFile file;
  DecodeSettings settings;
  settings.io = file.image.io();
  auto dictionary = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::dictionary(arrow::int32(), arrow::utf8()), true)});
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 4}}), {0}, dictionary, settings);
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto batch = (*first)->task();
  ASSERT_FALSE(batch.has_value());
  // The batch error wraps the cause, so its own kind is not enough; find looks for an error of the
  // given kind within it and gives null if there is none.
  const VimraError* refusal = batch.error().find(VimraError::Kind::NotSupported);
  ASSERT_NE(refusal, nullptr) << batch.error();
  EXPECT_NE(refusal->to_string().find("not yet implemented"), std::string::npos) << batch.error();
  while (true) {
    auto next = stream->next();
    ASSERT_TRUE(next.has_value());
    if (!next->has_value()) break;
  }
}

}  // namespace
}  // namespace vimra::encoding
