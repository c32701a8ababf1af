// Reading mini-block and full-zip pages: the planning and range mapping worked cases, and
// pages built by hand from their byte layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/data_block_builder.h"
#include "vimra-encoding/structural/full_zip_pages.h"
#include "vimra-encoding/structural/mini_block_pages.h"
#include "vimra-encoding/tests/decode_fixture.h"

namespace vimra::encoding {
namespace {

using DI = DefinitionInterpretation;
using testing::ImageBuilder;
using testing::RecordingIo;
namespace pb21 = ::vimra::encodings21;

// The result of 0 - 1 in unsigned 64-bit arithmetic. The planner yields it as the row count of a
// chunk that starts no row but runs on into the next.
constexpr uint64_t kWrapped = ~uint64_t{0};

TEST(MiniBlockPlanning, WorkedCases) {
  // The first list spans chunks 0 to 2; chunk 2 then starts two more rows.
  const std::vector<MiniBlockRepIndexBlock> spanning = {{0, 1, false, true}, {1, 0, true, true}, {1, 2, true, false}};
  // Row 0 starts in chunk 0, fills chunk 1 and ends in chunk 2. Chunk 0 counts one start, but that
  // row is unfinished, so it gives 0 whole rows plus its trailer. Chunk 1 has no start of its own
  // to subtract the trailer from, and chunk 2 supplies just its preamble, not the two rows that
  // start there.
  auto plan = plan_chunk_instructions(spanning, {{0, 1}});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (std::vector<ChunkInstructions>{{0, PreambleAction::Absent, 0, 0, true},
                                                   {1, PreambleAction::Take, 0, kWrapped, true},
                                                   {2, PreambleAction::Take, 0, 0, false}}));
  // Row 1 starts in chunk 2 after the continuation: the blocks sharing its first_row are not visited.
  auto second = plan_chunk_instructions(spanning, {{1, 2}});
  ASSERT_TRUE(second.has_value());
  // The end of row 0 at the head of chunk 2 is skipped, then one row is taken from the first start
  // after it.
  EXPECT_EQ(*second, (std::vector<ChunkInstructions>{{2, PreambleAction::Skip, 0, 1, false}}));

  // Without lists: one row per value.
  const std::vector<MiniBlockRepIndexBlock> flat = {{0, 8, false, false}, {8, 8, false, false}};
  // Ranges that touch merge into one instruction, while the gap at row 2 in the next check keeps
  // two instructions for the same chunk.
  EXPECT_EQ(*plan_chunk_instructions(flat, {{0, 2}, {2, 5}}),
            (std::vector<ChunkInstructions>{{0, PreambleAction::Absent, 0, 5, false}}));
  EXPECT_EQ(*plan_chunk_instructions(flat, {{0, 2}, {3, 5}}),
            (std::vector<ChunkInstructions>{{0, PreambleAction::Absent, 0, 2, false},
                                            {0, PreambleAction::Absent, 3, 2, false}}));
  // Chunk 1 begins at row 8, so row 10 lies two rows into it.
  EXPECT_EQ(*plan_chunk_instructions(flat, {{10, 12}}),
            (std::vector<ChunkInstructions>{{1, PreambleAction::Absent, 2, 2, false}}));
  // The chunks hold 16 rows, so a range ending at 17 is an error rather than a shorter plan.
  EXPECT_FALSE(plan_chunk_instructions(flat, {{15, 17}}).has_value());
}

TEST(MiniBlockRangeMapping, RowsToItemsAndLevels) {
  // [a, b, c], [d, e], [f], null, [g, h]
  const std::vector<uint16_t> rep = {1, 0, 0, 1, 0, 1, 1, 1, 0};
  const std::vector<uint16_t> def = {0, 0, 0, 0, 0, 0, 1, 0, 0};
  auto r = map_chunk_range(1, 4, rep, def, PreambleAction::Absent, 1, 0, 8, testing::image_file());
  ASSERT_TRUE(r.has_value());
  // Items first, then levels. Rows 1 to 3 are [d, e], [f] and the null list: items 3..6, but
  // levels 3..7.
  EXPECT_EQ(*r, (ChunkRanges{3, 6, 3, 7}));
  // A preamble of two items, then the rows above.
  std::vector<uint16_t> rep2 = {0, 0};
  rep2.insert(rep2.end(), rep.begin(), rep.end());
  std::vector<uint16_t> def2 = {0, 0};
  def2.insert(def2.end(), def.begin(), def.end());
  // Row numbers do not count the preamble, so skipping it moves both ranges up by its two items
  // and two levels.
  EXPECT_EQ(*map_chunk_range(1, 4, rep2, def2, PreambleAction::Skip, 1, 0, 10, testing::image_file()), (ChunkRanges{5, 8, 5, 9}));
  // Taking the preamble starts both ranges at 0 and joins its two items to the three of row 0.
  EXPECT_EQ(*map_chunk_range(0, 1, rep2, def2, PreambleAction::Take, 1, 0, 10, testing::image_file()), (ChunkRanges{0, 5, 0, 5}));
  // An empty row range still yields the preamble when it is to be taken.
  EXPECT_EQ(*map_chunk_range(0, 0, rep2, def2, PreambleAction::Take, 1, 0, 10, testing::image_file()), (ChunkRanges{0, 2, 0, 2}));
  // Only a continuation.
  EXPECT_EQ(*map_chunk_range(0, 0, std::vector<uint16_t>{0, 0, 0}, {}, PreambleAction::Take, 1, 0, 3, testing::image_file()),
            (ChunkRanges{0, 3, 0, 3}));
  // Skipping the preamble looks for the first row start, and this chunk has none.
  EXPECT_FALSE(map_chunk_range(0, 0, std::vector<uint16_t>{0, 0, 0}, {}, PreambleAction::Skip, 1, 0, 3, testing::image_file()).has_value());

  // Nested lists with empty and null inner lists inside rows and in the preamble: items are
  // the visible levels before each bound. Inner empty 1, outer empty 2; max_rep 2, visible 0.
  // preamble: item, []; rows: [[x], [], [y, z]], [], [[], [w]]
  const std::vector<uint16_t> nrep = {0, 1, 2, 1, 1, 0, 2, 2, 1};
  const std::vector<uint16_t> ndef = {0, 1, 0, 1, 0, 0, 2, 1, 0};
  // Level 6 is the empty row 1, and levels 7 and 8 are the [] and [w] of row 2. Four visible items
  // come before level 6, so the three levels hold just item 4.
  EXPECT_EQ(*map_chunk_range(1, 3, nrep, ndef, PreambleAction::Skip, 2, 0, 5, testing::image_file()), (ChunkRanges{4, 5, 6, 9}));
  // Row 0 covers levels 2..6, but its empty inner list at level 3 has no item, which leaves items
  // 1..4.
  EXPECT_EQ(*map_chunk_range(0, 1, nrep, ndef, PreambleAction::Skip, 2, 0, 5, testing::image_file()), (ChunkRanges{1, 4, 2, 6}));
  EXPECT_EQ(*map_chunk_range(0, 1, nrep, ndef, PreambleAction::Take, 2, 0, 5, testing::image_file()), (ChunkRanges{0, 4, 0, 6}));
  // Rows past the chunk are corrupt, not a read outside it.
  EXPECT_FALSE(map_chunk_range(1, 9, rep, def, PreambleAction::Absent, 1, 0, 8, testing::image_file()).has_value());
}

TEST(DataBlockBuilder, JoinsRangesOfEachShape) {
  // Builds a block of 32-bit values whose count comes from the vector, so a range past its end can
  // be tested.
  auto u32 = [](std::vector<uint32_t> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(std::move(b)), 32, v.size(), BlockInfo()});
  };
  // The offsets need not start at 0, and the number of values is one less than the number of
  // offsets. The text is a local string that ends with the call, so its bytes go in through
  // copy_of.
  auto var = [](std::string data, std::vector<int32_t> offsets) {
    std::vector<uint8_t> o(offsets.size() * 4);
    std::memcpy(o.data(), offsets.data(), o.size());
    return DataBlock(VariableWidthBlock{VimraBuffer::copy_of({reinterpret_cast<const uint8_t*>(data.data()), data.size()}),
                                        VimraBuffer::owned(std::move(o)), 32, offsets.size() - 1, BlockInfo()});
  };
  {
    DataBlockBuilder b(testing::image_file(), 64);
    // The range is half open: rows 1 and 2 are appended, the values 2 and 3.
    ASSERT_TRUE(b.append(u32({1, 2, 3, 4}), 1, 3).has_value());
    ASSERT_TRUE(b.append(u32({9}), 0, 1).has_value());
    auto out = std::move(b).finish();
    ASSERT_TRUE(out.has_value());
    const auto& fw = out->as<FixedWidthDataBlock>();
    EXPECT_EQ(fw.num_values, 3u);
    std::vector<uint32_t> got(3);
    std::memcpy(got.data(), fw.data.data(), 12);
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 9}));
    // The block has one value, so a range up to 2 is refused.
    EXPECT_FALSE(DataBlockBuilder(testing::image_file(), 8).append(u32({1}), 0, 2).has_value());
  }
  {
    // Offsets that start at 40 and at 0 join into one run from 0.
    DataBlockBuilder b(testing::image_file(), 64);
    std::string pad(40, '.');
    // Offsets 40, 42, 45 cut "ab" and "cde" from behind the padding. The padding itself must not
    // reach the output.
    ASSERT_TRUE(b.append(var(pad + "abcde", {40, 42, 45}), 0, 2).has_value());
    ASSERT_TRUE(b.append(var("xyz", {0, 1, 3}), 1, 2).has_value());
    auto out = std::move(b).finish();
    const auto& vw = out->as<VariableWidthBlock>();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()), vw.data.size()), "abcdeyz");
    std::vector<int32_t> offs(4);
    std::memcpy(offs.data(), vw.offsets.data(), 16);
    // The second block adds "yz", two bytes from its row 1, so the joined offsets end at 5 + 2 =
    // 7.
    EXPECT_EQ(offs, (std::vector<int32_t>{0, 2, 5, 7}));
    // The middle offset points past the two bytes of data and the next one goes backwards, so the
    // range cannot be cut.
    EXPECT_FALSE(DataBlockBuilder(testing::image_file(), 8).append(var("ab", {0, 5, 2}), 0, 2).has_value());
  }
  {
    // Bits across byte boundaries: rows 3..11 of one bitmap and 0..5 of another.
    DataBlockBuilder b(testing::image_file(), 8);
    DataBlock ones(FixedWidthDataBlock{VimraBuffer::owned({0xFF, 0xFF}), 1, 16, BlockInfo()});
    DataBlock alt(FixedWidthDataBlock{VimraBuffer::owned({0x55}), 1, 8, BlockInfo()});
    // Eight set bits taken from bit 3 on fill the first output byte exactly, though they come from
    // two input bytes.
    ASSERT_TRUE(b.append(ones, 3, 11).has_value());
    ASSERT_TRUE(b.append(alt, 0, 5).has_value());
    auto out = std::move(b).finish();
    const auto& fw = out->as<FixedWidthDataBlock>();
    EXPECT_EQ(fw.num_values, 13u);
    EXPECT_EQ(fw.data.data()[0], 0xFF);
    // Bits 0 to 4 of 0x55, lowest first, are 1 0 1 0 1, which is 0x15. The mask leaves out the
    // three bits past the 13 values.
    EXPECT_EQ(fw.data.data()[1] & 0x1F, 0x15);
  }
  // Finishing a builder that was given no range is an error, not an empty block.
  EXPECT_FALSE(std::move(DataBlockBuilder(testing::image_file(), 8)).finish().has_value());
}

// ---- full-zip: three 300-byte strings without levels, index entries 0, 304, 608, 912 ----

struct FullZipStrings {
  ImageBuilder image;
  PageInfo page;
  std::vector<std::string> values = {std::string(300, 'a'), std::string(300, 'b'), std::string(300, 'c')};
  // Writes each string as a 4-byte length followed by its bytes and notes the end position in the
  // index. Four entries thus bound three rows: row i lies between entries i and i + 1.
  FullZipStrings() {
    std::vector<uint8_t> zipped;
    std::vector<uint16_t> index = {0};
    for (const auto& v : values) {
      uint32_t len = static_cast<uint32_t>(v.size());
      zipped.insert(zipped.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
      zipped.insert(zipped.end(), v.begin(), v.end());
      // The largest position is 912, so 2-byte entries are wide enough.
      index.push_back(static_cast<uint16_t>(zipped.size()));
    }
    std::vector<uint8_t> index_bytes(index.size() * 2);
    std::memcpy(index_bytes.data(), index.data(), index_bytes.size());
    // The value buffer comes first and the index second; the scheduler and the checks below rely
    // on this order.
    page.buffer_offsets_and_sizes = {image.add(zipped), image.add(index_bytes)};
    page.num_rows = 3;
    // An unusual value, so that a test can tell the page's priority from a default one.
    page.priority = 7;
    pb21::PageLayout layout;
    auto* fz = layout.mutable_full_zip_layout();
    fz->set_bits_per_offset(32);
    fz->set_num_items(3);
    fz->set_num_visible_items(3);
    // The 32 bits here and in bits_per_offset must match the 4-byte lengths written above.
    fz->mutable_value_compression()->mutable_variable()->mutable_offsets()->mutable_flat()->set_bits_per_value(32);
    fz->add_layers(pb21::RepdefAllValidItem);
    page.encoding = PageEncoding::Structural(std::move(layout));
  }
};

TEST(FullZipPages, StringsReadThroughTheIndexWithAndWithoutCache) {
  FullZipStrings f;
  DefaultDecompressionStrategy strategy;
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache);
    // A fresh recorder for each pass, so the request counts start at zero.
    auto io = std::make_shared<RecordingIo>(f.image.io());
    auto s = FullZipScheduler::try_new(f.page.encoding.structural().full_zip_layout(), f.page, 0, strategy, cache, testing::image_file());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    auto state = (*s)->initialize(io).get();
    ASSERT_TRUE(state.has_value());
    // The state from initialize must be loaded before ranges are scheduled, with or without the
    // cache.
    ASSERT_TRUE((*s)->load(*state).has_value());
    const size_t after_init = io->requests().size();
    // With the cache the index is read once, up front; without it nothing is read yet.
    EXPECT_EQ(after_init, cache ? 1u : 0u);
    auto pending = (*s)->schedule_ranges({{1, 3}}, io);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(io->requests().size(), after_init);  // nothing read until the page is awaited
    auto decoder = pending->get();
    ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
    auto reqs = io->requests();
    const uint64_t data_at = f.page.buffer_offsets_and_sizes[0].first;
    const uint64_t index_at = f.page.buffer_offsets_and_sizes[1].first;
    if (cache) {
      // The index read during initialize and the data read.
      ASSERT_EQ(reqs.size(), 2u);
    } else {
      ASSERT_EQ(reqs.size(), 2u);
      // Rows 1 and 2 are bounded by entries 1 and 3, so just those two are fetched, each 2 bytes
      // wide. Entry 2 is not needed because the rows are contiguous.
      EXPECT_EQ(reqs[0].ranges, (std::vector<ByteRange>{{index_at + 2, index_at + 4}, {index_at + 6, index_at + 8}}));
    }
    // Both ways end in the same data request: entries 304 and 912 bound the 608 bytes of the two
    // rows.
    EXPECT_EQ(reqs.back().ranges, (std::vector<ByteRange>{{data_at + 304, data_at + 912}}));
    EXPECT_EQ(reqs.back().priority, 7u);
    auto task = (*decoder)->drain(2);
    ASSERT_TRUE(task.has_value());
    auto page = std::move(**task).decode();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    const auto& vw = page->data.as<VariableWidthBlock>();
    EXPECT_EQ(vw.num_values, 2u);
    // The 4-byte lengths are gone from the decoded data: 600 bytes remain of the 608 read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()), vw.data.size()), f.values[1] + f.values[2]);
  }
  // An index of 33 bytes for 10 rows has no valid entry width.
  PageInfo bad = f.page;
  // Ten rows need 11 entries, and 33 bytes would make them 3 bytes wide.
  bad.num_rows = 10;
  bad.buffer_offsets_and_sizes[1].second = 33;
  auto s = FullZipScheduler::try_new(bad.encoding.structural().full_zip_layout(), bad, 0, strategy, false, testing::image_file());
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().to_string().find("Invalid size"), std::string::npos);
  // A padded index: its width is its size over the entries, rounded down.
  PageInfo padded = f.page;
  const uint64_t entries = padded.num_rows + 1;
  const uint64_t width = padded.buffer_offsets_and_sizes[1].second / entries;
  // Eight bytes over four entries give a width of 2. One byte more makes 9, and 9 / 4 still rounds
  // down to 2. The size is altered in the description alone, as nothing is read here.
  padded.buffer_offsets_and_sizes[1].second = width * entries + width - 1;
  EXPECT_TRUE(FullZipScheduler::try_new(padded.encoding.structural().full_zip_layout(), padded, 0, strategy, false,
                                        testing::image_file())
                  .has_value());
}

// A list of large strings: row 0 a null list, row 1 [null, "hello"]; BOTH8 words with
// layers [NullableItem, NullableList]: item null 1, list null 2.
TEST(FullZipPages, UnzipSplitsLevelsOffsetsAndValues) {
  FullZipDecodeDetails d(testing::image_file());
  d.def_meaning = std::make_shared<const std::vector<DI>>(std::vector<DI>{DI::NullableItem, DI::NullableList});
  // One repetition bit above two definition bits, matching the shifts by 2 in the bytes below.
  d.ctrl_word_parser = ControlWordParser(1, 2);
  d.max_rep = 1;
  // Definition 2, the null list, lies above this bound and so counts as no item.
  d.max_visible_def = 1;
  // The null list and the null item are bare control words with neither length nor data. The valid
  // item has its word, the length 5 in four bytes and then the text.
  std::vector<uint8_t> bytes = {(1 << 2) | 2, (1 << 2) | 1, (0 << 2) | 0, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  auto u = unzip_variable_full_zip({objstore::Bytes::copy_of(bytes.data(), bytes.size())}, d, 32, 2);
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  std::vector<uint32_t> offsets(u->offsets.size() / 4);
  std::memcpy(offsets.data(), u->offsets.data(), u->offsets.size());
  // Two visible items need three offsets. The null item has length 0, so 0 is repeated, and the
  // null list adds no offset.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 0, 5}));
  EXPECT_EQ(u->rep, (std::vector<uint16_t>{1, 1, 0}));
  EXPECT_EQ(u->def, (std::vector<uint16_t>{2, 1, 0}));
  // Running totals at the row boundaries: 0 before row 0, still 0 after the null list, 2 after row
  // 1.
  EXPECT_EQ(u->visible_item_counts, (std::vector<uint64_t>{0, 0, 2}));
  // A length running past the row, and fewer rows than scheduled, are corrupt.
  bytes[3] = 9;
  EXPECT_FALSE(unzip_variable_full_zip({objstore::Bytes::copy_of(bytes.data(), bytes.size())}, d, 32, 2).has_value());
  bytes[3] = 5;
  // The bytes contain two row starts, but three rows are asked for.
  EXPECT_FALSE(unzip_variable_full_zip({objstore::Bytes::copy_of(bytes.data(), bytes.size())}, d, 32, 3).has_value());
}

TEST(FullZipPages, FixedValuesWithoutIndexAreCutByArithmetic) {
  // 16-byte values with DEF8 words: rows 10..20 are bytes 170..340.
  ImageBuilder image;
  std::vector<uint8_t> zipped;
  for (int row = 0; row < 30; ++row) {
    // The control byte marks every third row null, yet its 16 value bytes are still written. That
    // keeps each row at 17 bytes, which the arithmetic depends on.
    zipped.push_back(row % 3 == 0 ? 1 : 0);
    for (int k = 0; k < 16; ++k) zipped.push_back(static_cast<uint8_t>(row));
  }
  PageInfo page;
  // A single buffer: with no index, a row's position is its number times 17.
  page.buffer_offsets_and_sizes = {image.add(zipped)};
  page.num_rows = 30;
  pb21::FullZipLayout layout;
  layout.set_bits_def(1);
  layout.set_bits_per_value(128);
  layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(128);
  layout.add_layers(pb21::RepdefNullableItem);
  DefaultDecompressionStrategy strategy;
  auto s = FullZipScheduler::try_new(layout, page, 0, strategy, false, testing::image_file());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto io = std::make_shared<RecordingIo>(image.io());
  auto d = (*s)->schedule_ranges({{10, 20}}, io);
  ASSERT_TRUE(d.has_value());
  // No index entries have to arrive first, so the data request can go out at once, unlike the
  // strings above.
  ASSERT_EQ(io->requests().size(), 1u);  // submitted during the call
  const uint64_t at = page.buffer_offsets_and_sizes[0].first;
  EXPECT_EQ(io->requests()[0].ranges, (std::vector<ByteRange>{{at + 170, at + 340}}));
  auto decoder = d->get();
  ASSERT_TRUE(decoder.has_value());
  auto first = std::move(**(*decoder)->drain(4)).decode();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->data.num_values(), 4u);
  // Byte 16 starts the second value, row 11. The control bytes are removed, otherwise it would sit
  // at 17.
  EXPECT_EQ(first->data.as<FixedWidthDataBlock>().data.data()[16], 11);
  // Rows 10 to 13, of which 12 is divisible by 3 and so null.
  EXPECT_EQ(first->repdef.def_levels(), (std::vector<uint16_t>{0, 0, 1, 0}));
  // This takes the last six of the ten scheduled rows, and draining one more must fail.
  EXPECT_TRUE((*decoder)->drain(6).has_value());
  EXPECT_FALSE((*decoder)->drain(1).has_value());
  // The page has 30 rows, so a range ending at 31 is refused at scheduling.
  EXPECT_FALSE((*s)->schedule_ranges({{25, 31}}, io).has_value());
}

// Full-zip pages this reader cannot take are refused by the texts that name why.
TEST(FullZipPages, UnreadablePagesAreRefusedByName) {
  ImageBuilder image;
  // The index has three 1-byte entries for two 4-byte rows. It is well formed, so the refusals
  // below come from the layouts and not from the buffers.
  std::vector<uint8_t> zipped(8, 1), index = {0, 4, 8};
  PageInfo page;
  page.buffer_offsets_and_sizes = {image.add(zipped), image.add(index)};
  page.num_rows = 2;
  // Sets the same width in the layout and in its value compression, so the width itself is what
  // gets refused.
  auto fixed = [](uint32_t bits) {
    pb21::FullZipLayout l;
    l.set_bits_per_value(bits);
    l.mutable_value_compression()->mutable_flat()->set_bits_per_value(bits);
    l.add_layers(pb21::RepdefAllValidItem);
    return l;
  };
  pb21::FullZipLayout no_details = fixed(32);
  // Clearing the details drops the bits_per_value that was set through them, which leaves no
  // choice between fixed and variable values.
  no_details.clear_details();
  pb21::FullZipLayout odd_offsets;
  odd_offsets.set_bits_per_offset(16);
  odd_offsets.mutable_value_compression()->mutable_variable()->mutable_offsets()->mutable_flat()->set_bits_per_value(16);
  odd_offsets.add_layers(pb21::RepdefAllValidItem);
  struct Case {
    const char* name;
    pb21::FullZipLayout layout;
    bool at_construction;
    VimraError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no details", no_details, true, VimraError::Kind::CorruptFile, "Full-zip layout must have a `details` field"},
      {"bit-packed values", fixed(1), false, VimraError::Kind::NotSupported,
       "Bit-packed full-zip encoding (non-byte-aligned values) is not yet implemented"},
      {"values of no width", fixed(0), false, VimraError::Kind::Internal,
       "Invalid encoding: bits_per_value must be greater than 0"},
      {"16-bit offsets", odd_offsets, false, VimraError::Kind::CorruptFile,
       "assertion failed: out_bits_per_offset == 32 || out_bits_per_offset == 64"},
  };
  DefaultDecompressionStrategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = FullZipScheduler::try_new(c.layout, page, 0, strategy, false, testing::image_file());
    // The refusal can come from construction or from awaiting the decoder, so the error is
    // gathered here and checked in one place.
    std::optional<VimraError> e;
    if (!s.has_value()) {
      e = s.error();
    } else {
      ASSERT_FALSE(c.at_construction);
      auto pending = (*s)->schedule_ranges({{0, 2}}, image.io());
      // Scheduling itself succeeds, and the error shows when the result is awaited.
      ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
      auto decoder = pending->get();
      ASSERT_FALSE(decoder.has_value());
      e = decoder.error();
    }
    // Also catches a layout that is refused later than expected.
    EXPECT_EQ(s.has_value(), !c.at_construction);
    EXPECT_EQ(e->kind(), c.kind) << e->to_string();
    EXPECT_NE(e->to_string().find(c.text), std::string::npos) << e->to_string();
  }
}

// ---- a mini-block page built by hand: five Int32 values in one chunk, no levels ----

TEST(MiniBlockPages, FlatPageReadsItsOneChunkOnce) {
  ImageBuilder image;
  // The header gives the size of the value buffer, 5 * 4 = 20, as a little-endian 16-bit number,
  // and filler bytes bring it to 8 so that the values start aligned. The filler is non-zero so
  // that reading it as data would show.
  std::vector<uint8_t> chunk = {0, 0, 20, 0, 0xFE, 0xFE, 0xFE, 0xFE};
  for (int32_t v : {10, 11, 12, 13, 14}) {
    auto* p = reinterpret_cast<uint8_t*>(&v);
    chunk.insert(chunk.end(), p, p + 4);
  }
  while (chunk.size() % 8) chunk.push_back(0xFE);
  // The upper 12 bits hold the chunk size in 8-byte units, less one. The 28 bytes are padded to
  // 32, so the word is (4 - 1) << 4 = 0x30.
  const uint16_t word = static_cast<uint16_t>(((chunk.size() / 8 - 1) << 4) | 0);
  std::vector<uint8_t> meta = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  PageInfo page;
  page.buffer_offsets_and_sizes = {image.add(meta), image.add(chunk)};
  page.num_rows = 5;
  page.priority = 3;
  pb21::MiniBlockLayout layout;
  layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(32);
  layout.add_layers(pb21::RepdefAllValidItem);
  layout.set_num_buffers(1);
  layout.set_num_items(5);
  DefaultDecompressionStrategy strategy;
  auto s = MiniBlockScheduler::try_new(layout, page, 0, strategy, testing::image_file());
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto io = std::make_shared<RecordingIo>(image.io());
  // The chunk positions come from the metadata, so scheduling before initialize and load is
  // refused.
  EXPECT_FALSE((*s)->schedule_ranges({{0, 1}}, io).has_value());  // before the metadata
  auto state = (*s)->initialize(io).get();
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  // The metadata is requested at priority 0, ahead of the page's own priority 3 that the data read
  // uses.
  EXPECT_EQ(io->requests()[0].priority, 0u);
  ASSERT_TRUE((*s)->load(*state).has_value());
  // Row 3 is left out, which makes two instructions for the same chunk.
  auto d = (*s)->schedule_ranges({{1, 3}, {4, 5}}, io);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(io->requests().size(), 2u);
  EXPECT_EQ(io->requests()[1].ranges.size(), 1u);  // one chunk, read once, in one request
  EXPECT_EQ(io->requests()[1].priority, 3u);
  auto decoder = d->get();
  ASSERT_TRUE(decoder.has_value());
  // One drain of three rows crosses the gap between the two ranges and returns them joined.
  auto page_data = std::move(**(*decoder)->drain(3)).decode();
  ASSERT_TRUE(page_data.has_value()) << page_data.error().to_string();
  std::vector<int32_t> got(3);
  std::memcpy(got.data(), page_data->data.as<FixedWidthDataBlock>().data.data(), 12);
  EXPECT_EQ(got, (std::vector<int32_t>{11, 12, 14}));
  EXPECT_EQ(io->requests().size(), 2u);  // no I/O after the load

  // Structurally broken pages fail their initialize, never read outside their buffers.
  struct Case {
    const char* name;
    std::vector<uint8_t> meta;
    uint64_t items;
  };
  // One byte is half a metadata word. The word 0x7FF0 claims 2048 units, 16384 bytes, of a 32-byte
  // buffer. The last case has a valid word, but its 4 items do not match the page's 5 rows.
  for (const auto& c : std::vector<Case>{{"odd metadata", {0x30}, 5},
                                         {"chunk past the data", {0xF0, 0x7F}, 5},
                                         {"rows unlike the page", {0x30, 0x00}, 4}}) {
    SCOPED_TRACE(c.name);
    ImageBuilder img;
    PageInfo p = page;
    p.buffer_offsets_and_sizes = {img.add(c.meta), img.add(chunk)};
    pb21::MiniBlockLayout l = layout;
    l.set_num_items(c.items);
    auto bad = MiniBlockScheduler::try_new(l, p, 0, strategy, testing::image_file());
    // Construction does not look at the buffers, so these pages are refused once initialize has
    // read them.
    ASSERT_TRUE(bad.has_value());
    auto st = (*bad)->initialize(img.io()).get();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), VimraError::Kind::CorruptFile);
  }
  // A constant record for levels is refused when the scheduler is built.
  pb21::MiniBlockLayout constant = layout;
  constant.mutable_def_compression()->mutable_constant()->set_value("\x01");
  EXPECT_FALSE(MiniBlockScheduler::try_new(constant, page, 0, strategy, testing::image_file()).has_value());
}

// A dictionary page's indices resolve through its dictionary when they are 32 or 64 bits
// wide; other widths are refused by name.
TEST(MiniBlockPages, DictionaryIndicesOfThirtyTwoAndSixtyFourBitsResolve) {
  const std::vector<int32_t> items = {100, 200, 300};
  // The keys are out of order and one repeats, so a decoder that returned the dictionary as stored
  // would fail.
  const std::vector<uint64_t> keys = {2, 0, 1, 2};
  DefaultDecompressionStrategy strategy;
  for (uint32_t width : {32u, 64u, 16u, 8u}) {
    SCOPED_TRACE(width);
    ImageBuilder image;
    const size_t w = width / 8;
    // The size byte is the number of keys times their width, at most 4 * 8 = 32, so its high byte
    // stays 0.
    std::vector<uint8_t> chunk = {0, 0, static_cast<uint8_t>(keys.size() * w), 0, 0xFE, 0xFE, 0xFE, 0xFE};
    for (uint64_t k : keys) {
      // Writes the low bytes of the key first, as many as the width asks for; the keys are small
      // enough to fit in one byte.
      for (size_t b = 0; b < w; ++b) chunk.push_back(static_cast<uint8_t>(k >> (8 * b)));
    }
    while (chunk.size() % 8) chunk.push_back(0xFE);
    const uint16_t word = static_cast<uint16_t>((chunk.size() / 8 - 1) << 4);
    std::vector<uint8_t> meta = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
    std::vector<uint8_t> dict(items.size() * 4);
    std::memcpy(dict.data(), items.data(), dict.size());
    PageInfo page;
    // The dictionary is the third buffer, after the metadata and the chunks.
    page.buffer_offsets_and_sizes = {image.add(meta), image.add(chunk), image.add(dict)};
    page.num_rows = keys.size();
    pb21::MiniBlockLayout layout;
    layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(width);
    // The value compression describes the stored indices, whose width varies here, while the
    // dictionary's own compression describes the 32-bit items.
    layout.mutable_dictionary()->mutable_flat()->set_bits_per_value(32);
    layout.set_num_dictionary_items(items.size());
    layout.add_layers(pb21::RepdefAllValidItem);
    layout.set_num_buffers(1);
    layout.set_num_items(keys.size());
    auto s = MiniBlockScheduler::try_new(layout, page, 0, strategy, testing::image_file());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    auto state = (*s)->initialize(image.io()).get();
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    ASSERT_TRUE((*s)->load(*state).has_value());
    auto d = (*s)->schedule_ranges({{0, 4}}, image.io());
    ASSERT_TRUE(d.has_value());
    auto decoder = d->get();
    ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
    auto page_data = std::move(**(*decoder)->drain(4)).decode();
    // Narrow indices pass construction, loading and scheduling, and are refused when the page is
    // decoded.
    if (width == 32 || width == 64) {
      ASSERT_TRUE(page_data.has_value()) << page_data.error().to_string();
      const auto& fw = page_data->data.as<FixedWidthDataBlock>();
      // The result has the width of the dictionary items, not that of the indices, even when the
      // indices are 64 bits wide.
      ASSERT_EQ(fw.bits_per_value, 32u);
      std::vector<int32_t> got(4);
      std::memcpy(got.data(), fw.data.data(), 16);
      EXPECT_EQ(got, (std::vector<int32_t>{300, 100, 200, 300}));
    } else {
      ASSERT_FALSE(page_data.has_value());
      EXPECT_EQ(page_data.error().kind(), VimraError::Kind::Internal);
      EXPECT_NE(page_data.error().to_string().find(fmt::format("Unsupported dictionary index bit width: {}", width)),
                std::string::npos)
          << page_data.error().to_string();
    }
  }
}

// Repetition-index words that would wrap the planner's counts are refused at initialize.
TEST(MiniBlockPages, RepetitionIndexIsValidatedAgainstThePage) {
  ImageBuilder image;
  // The chunks are never decoded in this test, so filler is enough; their size just has to agree
  // with the metadata.
  std::vector<uint8_t> chunk(8, 0xFE);
  chunk[0] = chunk[1] = 0;
  // Both words have 0 in the upper 12 bits, meaning one 8-byte unit each.
  std::vector<uint8_t> meta = {0x01, 0x00, 0x00, 0x00};  // two 8-byte chunks
  auto index_of = [](std::vector<uint64_t> words) {
    std::vector<uint8_t> b(words.size() * 8);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
  };
  pb21::MiniBlockLayout layout;
  layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(32);
  layout.add_layers(pb21::RepdefAllValidItem);
  layout.add_layers(pb21::RepdefAllValidList);
  layout.set_num_buffers(1);
  layout.set_num_items(3);
  // Depth 1 means two index words per chunk: the rows that end in it, and the items left over for
  // a row that goes on.
  layout.set_repetition_index_depth(1);
  layout.mutable_rep_compression()->mutable_flat()->set_bits_per_value(16);
  DefaultDecompressionStrategy strategy;
  struct Case {
    const char* name;
    std::vector<uint64_t> words;
    bool ok;
  };
  // The valid index reads as pairs: chunk 0 ends no row and leaves 3 items open, chunk 1 ends two
  // rows, which matches the page. In the second case chunk 1 continues a row but ends none and
  // leaves nothing open, so its starts would be 0 - 1. The third leaves a row open after the last
  // chunk, the fourth counts 1 + 5 rows against 2, and the last has one pair for two chunks.
  for (const auto& c : std::vector<Case>{{"valid", {0, 3, 2, 0}, true},
                                         {"starts wrap below 0", {0, 3, 0, 0}, false},
                                         {"last chunk has a trailer", {1, 0, 1, 4}, false},
                                         {"rows unlike the page", {1, 0, 5, 0}, false},
                                         {"entries unlike the chunks", {1, 0}, false}}) {
    SCOPED_TRACE(c.name);
    ImageBuilder img;
    std::vector<uint8_t> data = chunk;
    // Two copies of the chunk, 16 bytes, as the two metadata words say.
    data.insert(data.end(), chunk.begin(), chunk.end());
    PageInfo page;
    page.buffer_offsets_and_sizes = {img.add(meta), img.add(data), img.add(index_of(c.words))};
    page.num_rows = 2;
    auto s = MiniBlockScheduler::try_new(layout, page, 0, strategy, testing::image_file());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    auto st = (*s)->initialize(img.io()).get();
    EXPECT_EQ(st.has_value(), c.ok) << (st.has_value() ? "" : st.error().to_string());
  }
}

}  // namespace
}  // namespace vimra::encoding
