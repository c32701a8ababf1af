/*
 * Checks the adapters that turn a batch reader into a stream and re-cut a stream of batches by row
 * count. stream_from_reader decides on which thread the reader is pulled and dropped;
 * cut_at_row_multiples only splits batches, group_into_row_chunks gathers slices into chunks, and
 * concat_row_chunks joins each chunk into one batch. The cases share two rules: an error is an
 * item of its own, after which reading may go on, and a stream that has ended stays ended. Inputs
 * carry consecutive integers, so a lost, repeated or reordered row shows up in the values.
 */
#include "vimra-sqlplan/background.h"

#include <gtest/gtest.h>

#include <thread>

#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::int_batch;
using testing::Item;
using testing::range_batch;
using testing::values_of;

// Hands out its items, an error item followed by the items after it, and notes the thread
// of every `next` call.
class ScriptedReader final : public RecordBatchReader {
 public:
  explicit ScriptedReader(std::vector<arrow::Result<arrow::RecordBatch>> items, bool without_waiting = false)
      : items_(std::move(items)), without_waiting_(without_waiting) {
    // Lets the base class go on calling pull after an error item; the "past an error" cases depend
    // on this to reach the batch behind it.
    set_after_error(rt::AfterError::GoOn);
  }
  bool pulls_without_waiting() const override { return without_waiting_; }
  // Writes through the shared pointer, so the thread id can still be read once the reader is gone.
  ~ScriptedReader() override { *dropped_on = std::this_thread::get_id(); }
  arrow::SchemaRef schema() const override { return testing::int_schema(); }
  // The remaining count is exact, so both bounds are equal. An error item counts like a batch.
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    return {items_.size() - i_, items_.size() - i_};
  }
  // Shared with the test, which keeps its own references because the reader is moved into the
  // stream and destroyed there. Nothing locks the vector: pulls must come one at a time, and the
  // test reads it after the stream has ended.
  std::shared_ptr<std::vector<std::thread::id>> threads = std::make_shared<std::vector<std::thread::id>>();
  std::shared_ptr<std::thread::id> dropped_on = std::make_shared<std::thread::id>();

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    // Noted before the end check, so the call that finds the end counts too: two batches make
    // three calls.
    threads->push_back(std::this_thread::get_id());
    if (i_ == items_.size()) return std::nullopt;
    // The index moves past an error item as well, so the error is given once and the next pull
    // returns the item behind it.
    return VIMRA_TRY(items_[i_++]);
  }

  std::vector<arrow::Result<arrow::RecordBatch>> items_;
  size_t i_ = 0;
  bool without_waiting_ = false;
};

TEST(StreamFromReader, PullsThroughTheBlockingPoolUnlessTheReaderNeverWaits) {
  struct Case {
    const char* name;
    std::vector<arrow::Result<arrow::RecordBatch>> items;
    std::vector<int64_t> sizes;  // -1: the error
    size_t calls;
    // A reader that says so is pulled, and dropped, on the caller's thread.
    bool without_waiting = false;
  };
  std::vector<Case> cases = {
      {"to the end", {range_batch(0, 1), range_batch(1, 2)}, {1, 2}, 3},
      // The error is an item: the next poll asks the reader again.
      {"past an error", {range_batch(0, 1), std::unexpected(arrow::Error::io("disk")), range_batch(1, 2)}, {1, -1, 2}, 4},
      {"to the end without waiting", {range_batch(0, 1), range_batch(1, 2)}, {1, 2}, 3, true},
      {"past an error without waiting",
       {range_batch(0, 1), std::unexpected(arrow::Error::io("disk")), range_batch(1, 2)},
       {1, -1, 2},
       4,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool without_waiting = c.without_waiting;
    auto reader = std::make_unique<ScriptedReader>(c.items, without_waiting);
    // Both pointers must be taken before the move below, which leaves reader null.
    auto threads = reader->threads;
    auto dropped_on = reader->dropped_on;
    auto stream = stream_from_reader(std::move(reader));
    // The schema is available before the first pull. Asking for it must not cost one, since the
    // call count below has no room for an extra pull.
    EXPECT_EQ(stream->schema()->field(0)->name(), "v");

    std::vector<int64_t> sizes;
    for (;;) {
      auto item = stream->next();
      if (!item.has_value()) {
        // The reader's error arrives wrapped as an Arrow error that keeps the original text.
        EXPECT_EQ(item.error().kind(), sql::SqlErrorKind::Arrow);
        EXPECT_NE(item.error().message().find("disk"), std::string::npos);
        sizes.push_back(-1);
        continue;
      }
      if (!item->has_value()) break;
      sizes.push_back((*item)->num_rows());
    }
    EXPECT_EQ(sizes, c.sizes);
    // The stream has to answer these itself, without going back to the reader; an extra call would
    // raise the count checked next.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(stream->next()->has_value());
    EXPECT_EQ(threads->size(), c.calls);  // one call per request, none after the end
    // Compares two booleans: without waiting, the ids must equal the caller's; otherwise they must
    // differ from it.
    for (auto id : *threads) EXPECT_EQ(id == std::this_thread::get_id(), without_waiting);
    // The reader is dropped by the step that saw its end, off the caller's thread unless it
    // pulls without waiting.
    EXPECT_EQ(*dropped_on, threads->back());
  }
}

TEST(BackgroundIterator, SizeHint) {
  BackgroundIterator it(std::make_unique<ScriptedReader>(std::vector<arrow::Result<arrow::RecordBatch>>{range_batch(0, 1)}));
  // The hint counts what is still to be handed out. It drops to {0, 0} as soon as the one batch is
  // taken, before a request has seen the end.
  EXPECT_EQ(it.size_hint(), (rt::SizeHint{1, 1}));
  ASSERT_TRUE(it.next()->has_value());
  EXPECT_EQ(it.size_hint(), (rt::SizeHint{0, 0}));
  EXPECT_FALSE(it.next()->has_value());
  EXPECT_EQ(it.size_hint(), (rt::SizeHint{0, 0}));
}

// Builds batches whose values continue from one to the next: {4, 4} gives 0..3 and 4..7. A size of
// 0 adds an empty batch and leaves the numbering alone, so a row's value equals its position in
// the whole stream.
std::vector<Item> batches_of(const std::vector<int32_t>& sizes) {
  std::vector<Item> out;
  int32_t first = 0;
  for (int32_t n : sizes) {
    out.push_back(range_batch(first, n));
    first += n;
  }
  return out;
}

TEST(CutAtRowMultiples, BoundariesAtEveryMultiple) {
  struct Case {
    uint64_t n;
    std::vector<int32_t> input;
    std::vector<int64_t> pieces;
  };
  // Cuts fall at multiples of n counted over the whole stream, and pieces are never joined. For
  // {4, 4, 4, 13} with n = 10, the third batch covers rows 8 to 11 and is cut at 10 into 2 and 2;
  // the last covers rows 12 to 24 and is cut at 20 into 8 and 5. Empty batches give no piece.
  std::vector<Case> cases = {
      {10, {4, 4, 4, 13}, {4, 4, 2, 2, 8, 5}},
      {1048576, {37}, {37}},
      {10, {3, 7, 10, 4}, {3, 7, 10, 4}},  // sums to exact multiples: whole batches
      {10, {25}, {10, 10, 5}},
      {10, {0, 5, 0, 6}, {5, 5, 1}},
      {0, {0, 5, 3}, {5, 3}},  // no multiple to cut at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto cut = cut_at_row_multiples(testing::item_stream(testing::int_schema(), batches_of(c.input)), c.n);
    std::vector<int64_t> pieces;
    std::vector<int32_t> values;
    for (;;) {
      auto item = cut->next();
      ASSERT_TRUE(item.has_value());
      if (!item->has_value()) break;
      pieces.push_back((*item)->num_rows());
      auto v = values_of(**item);
      values.insert(values.end(), v.begin(), v.end());
    }
    EXPECT_EQ(pieces, c.pieces);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<int32_t>(i));
  }
}

TEST(CutAtRowMultiples, AnInputErrorIsAnItemAndReadingGoesOn) {
  std::vector<Item> input = {range_batch(0, 6), std::unexpected(sql::SqlError::execution("x")), range_batch(6, 6)};
  auto cut = cut_at_row_multiples(testing::item_stream(testing::int_schema(), input, rt::AfterError::GoOn), 10);
  EXPECT_EQ((*cut->next())->num_rows(), 6);
  auto err = cut->next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), VimraError::Kind::Execution);
  // The carry counts the rows before the error: the boundary after row 10 still falls.
  EXPECT_EQ((*cut->next())->num_rows(), 4);
  // The second batch starts at row 6, so the cut at 10 splits its 6 rows into 4 and 2.
  EXPECT_EQ((*cut->next())->num_rows(), 2);
  EXPECT_FALSE(cut->next()->has_value());
}

// Returns one inner vector per chunk, holding the row counts of the batches in it. Along the way
// it checks that the values run on from 0 across chunk borders.
std::vector<std::vector<int64_t>> chunk_shapes(std::vector<int32_t> sizes, uint64_t n) {
  auto chunks = group_into_row_chunks(testing::item_stream(testing::int_schema(), batches_of(sizes)), n);
  std::vector<std::vector<int64_t>> out;
  int32_t expect = 0;
  for (;;) {
    auto item = chunks->next();
    // ASSERT macros need a function returning void, so a failure is recorded here and the next
    // line leaves the loop before an error could be dereferenced.
    EXPECT_TRUE(item.has_value());
    if (!item.has_value() || !item->has_value()) break;
    out.emplace_back();
    for (const auto& b : **item) {
      out.back().push_back(b.num_rows());
      for (int32_t v : values_of(b)) EXPECT_EQ(v, expect++);
    }
  }
  EXPECT_FALSE(chunks->next()->has_value());
  return out;
}

TEST(GroupIntoRowChunks, ExactChunksLastShorter) {
  using Shapes = std::vector<std::vector<int64_t>>;
  // The first chunk takes the 3 rows, passes over the empty batch and slices 1 row off the 6. The
  // 5 left over give a full chunk of 4 and a last one of 1.
  EXPECT_EQ(chunk_shapes({3, 0, 6}, 4), (Shapes{{3, 1}, {4}, {1}}));
  // No rows means no chunk at all, not one empty chunk.
  EXPECT_EQ(chunk_shapes({}, 4), Shapes{});
  EXPECT_EQ(chunk_shapes({0, 0}, 4), Shapes{});
  EXPECT_EQ(chunk_shapes({10}, 3), (Shapes{{3}, {3}, {3}, {1}}));
  EXPECT_EQ(chunk_shapes({1, 1, 1, 1}, 2), (Shapes{{1, 1}, {1, 1}}));
}

// A chunk size of 0 would drop every row without a word; it is refused instead, through
// the concatenating stream as well.
TEST(GroupIntoRowChunks, ZeroChunkSizeIsAnError) {
  auto chunks = group_into_row_chunks(testing::item_stream(testing::int_schema(), batches_of({2, 2})), 0);
  auto first = chunks->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), VimraError::Kind::InvalidInput);
  // The refusal is given once; after it the stream has ended and its input rows are not handed
  // out.
  EXPECT_FALSE(chunks->next()->has_value());

  auto joined = concat_row_chunks(testing::item_stream(testing::int_schema(), batches_of({2})), 0);
  EXPECT_FALSE(joined->next().has_value());
  EXPECT_FALSE(joined->next()->has_value());
}

TEST(GroupIntoRowChunks, AnInputErrorIsAnItemAndTheQueueIsKept) {
  // The rows filling the chunk under way stay queued: the next request goes on filling.
  std::vector<Item> input = {range_batch(0, 2), std::unexpected(sql::SqlError::execution("x")), range_batch(2, 3)};
  auto chunks = group_into_row_chunks(testing::item_stream(testing::int_schema(), input, rt::AfterError::GoOn), 4);
  // Two rows are already queued when the error is met. It comes out first, ahead of the unfinished
  // chunk.
  auto err = chunks->next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), VimraError::Kind::Execution);
  auto full = chunks->next();
  ASSERT_TRUE(full && full->has_value());
  // The chunk holds two separate slices: the queued batch and the first 2 rows of the batch after
  // the error. Its third row, value 4, is left for the last chunk.
  ASSERT_EQ((*full)->size(), 2u);
  EXPECT_EQ(values_of((**full)[0]), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(values_of((**full)[1]), (std::vector<int32_t>{2, 3}));
  auto last = chunks->next();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(values_of((**last)[0]), (std::vector<int32_t>{4}));
  EXPECT_FALSE(chunks->next()->has_value());
}

TEST(ConcatRowChunks, OneBatchPerChunk) {
  std::vector<int32_t> sizes(10, 1000);
  auto out = concat_row_chunks(testing::item_stream(testing::int_schema(), batches_of(sizes)), 4096);
  std::vector<int64_t> rows;
  int32_t expect = 0;
  for (;;) {
    auto item = out->next();
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
    EXPECT_TRUE((*item)->schema()->equals(*out->schema()));
    rows.push_back((*item)->num_rows());
    for (int32_t v : values_of(**item)) ASSERT_EQ(v, expect++);
  }
  // 10 batches of 1000 make 10000 rows. The first border falls 96 rows into the fifth batch, and
  // 10000 - 2 * 4096 leaves 1808.
  EXPECT_EQ(rows, (std::vector<int64_t>{4096, 4096, 1808}));

  // Without columns a chunk becomes a batch of the chunk's row count.
  auto bare = [](int64_t n) -> Item {
    // There is no column to take a length from, so the row count has to be given in the options.
    arrow::RecordBatchOptions o;
    o.row_count = n;
    return *arrow::RecordBatch::try_new_with_options(arrow::Schema::empty(), {}, o);
  };
  auto counts = concat_row_chunks(testing::item_stream(arrow::Schema::empty(), {bare(3), bare(3)}), 4);
  EXPECT_EQ((*counts->next())->num_rows(), 4);
  EXPECT_EQ((*counts->next())->num_rows(), 2);
  EXPECT_FALSE(counts->next()->has_value());

  // An input error reaches the output as an execution error with the engine's text; the
  // chunks after it follow.
  std::vector<Item> bad = {std::unexpected(sql::SqlError::execution("broken")), range_batch(0, 3)};
  auto failing = concat_row_chunks(testing::item_stream(testing::int_schema(), bad, rt::AfterError::GoOn), 4);
  auto err = failing->next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), sql::SqlErrorKind::Execution);
  EXPECT_NE(err.error().message().find("broken"), std::string::npos);
  // Only 3 rows follow the error, fewer than the chunk size of 4, so they come out as a short last
  // chunk when the input ends.
  auto after = failing->next();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(values_of(**after), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_FALSE(failing->next()->has_value());
}

}  // namespace
}  // namespace vimra::sqlplan
