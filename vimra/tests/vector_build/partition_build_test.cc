/*
 * Tests how shuffled rows become index partitions: making code columns and storage, taking one
 * partition's batches from a reader, and streaming built partitions in order under a concurrency
 * limit. Batches made in memory are served by a reader that can be told to be slow, to fail or to
 * give no stream. `reader_of` fills that reader, `inputs_over` bundles it with a sub-index and a
 * flat quantizer, and `drain` reduces each streamed partition to an error, nothing or a row count.
 * The reader's delays and failures are set before a stream starts, and its counters are read after
 * it has been drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra/vector_build/partition_build.h"

namespace vimra {
namespace {

using index::DistanceType;

// Prefers the text of a wrapped source error to the outer message, so expectations can compare the
// inner wording exactly.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// Cuts the flat list into rows of `dim` values, so {1, 2, 3, 4} with dim 2 becomes the rows (1, 2)
// and (3, 4).
std::shared_ptr<const arrow::FixedSizeListArray> floats(std::vector<float> values, int32_t dim) {
  return arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(values)), dim).value();
}

// Builds a batch with the row id in column 0 and the vectors in column 1, an order that later
// checks rely on by index. A given loss travels as text in the schema metadata, not as a column,
// so a batch made without it lacks the key altogether.
arrow::RecordBatch rows(std::vector<uint64_t> ids, arrow::ArrayRef vectors, std::string name = "vec",
                        std::optional<std::string> loss = std::nullopt) {
  arrow::Metadata meta;
  if (loss) meta[std::string(index::kLossKey)] = *loss;
  // The vector type is read here, before `vectors` is moved into the batch below; after that move
  // the pointer could no longer be used.
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field(std::move(name), vectors->data_type(), true)}, std::move(meta));
  return arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids)), std::move(vectors)})
      .value();
}

// A reader over batches held in memory, with a delay per partition: the shuffler's files
// cannot be made to finish out of order, this can. Read counts show what was never read.
class MemoryShuffleReader final : public index::ShuffleReader {
 public:
  // Indexed by partition id without a bounds check. The entry of a failing or streamless partition
  // is never looked at, because both methods answer for those ids first.
  std::vector<std::vector<arrow::RecordBatch>> parts;
  // May be shorter than `parts`; a partition past its end is served without delay.
  std::vector<int> delay_ms;
  std::optional<uint64_t> failing;
  std::optional<uint64_t> without_stream;
  // Counts every call, including those that end in an error or in no stream, so zero proves that
  // no read was even tried.
  mutable std::atomic<int> reads{0};
  std::atomic<int> running{0};
  // The highest number of reads seen inside the delay at the same moment, which is how the tests
  // measure concurrency.
  std::atomic<int> most_running{0};

  Result<std::optional<index::PartitionStream>> read_partition(uint64_t p) override {
    ++reads;
    const int now = ++running;
    int seen = most_running.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so with `now` at 2 and
    // another thread storing 3 first, `seen` becomes 3 and the loop ends without lowering the
    // mark.
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    if (p < delay_ms.size()) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms[p]));
    // The count drops right after the sleep, so only the delay is measured as overlap. A test that
    // wants overlap to be visible has to set delays.
    --running;
    // An unset optional never equals `p`, so a reader left at its defaults neither fails nor
    // withholds a stream.
    if (failing == p) return std::unexpected(VimraError::io_from_message("the disk went away"));
    if (without_stream == p) return std::optional<index::PartitionStream>();
    // Works on a copy, so the same partition can be read again; the last stream test reads
    // partition 0 once for a graph and once for a flat index.
    auto batches = parts[p];
    // Without a batch there is no schema to borrow, so an empty one stands in. It has to be taken
    // before the batches are moved into the stream.
    arrow::SchemaRef schema = batches.empty() ? arrow::Schema::empty() : batches.front().schema();
    return std::optional<index::PartitionStream>(
        index::batch_stream(schema, rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches))));
  }
  Result<uint64_t> partition_size(uint64_t p) const override {
    // Claims one row for these partitions because a partition of size 0 is never read; with 0
    // here, neither the error nor the absent stream would ever be reached.
    if (p == failing || p == without_stream) return uint64_t{1};
    uint64_t n = 0;
    for (const auto& b : parts[p]) n += static_cast<uint64_t>(b.num_rows());
    return n;
  }
  std::optional<double> total_loss() const override { return std::nullopt; }
};

// Runs one builder per quantizer type. Each builder is used for several `build` calls, so a
// refused batch must not stop a later call on the same builder from being judged on its own input.
TEST(VectorStoreBuilder, MakesTheCodeColumnOnceAndRefusesWhatItCannotStore) {
  // Flat: `_rowid` then a nullable `flat`, the vectors themselves.
  VectorStoreBuilder<index::FlatQuantizer> flat{"vec", index::FlatQuantizer{2, DistanceType::L2}, nullptr,
                                                DistanceType::L2};
  auto f = flat.build({rows({1, 2}, floats({1, 2, 3, 4}, 2)), rows({3}, floats({5, 6}, 2))});
  ASSERT_TRUE(f) << f.error().to_string();
  const arrow::RecordBatch fb = f->to_batches().front();
  ASSERT_EQ(fb.num_columns(), 2);
  EXPECT_EQ(fb.schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(fb.schema()->field(1)->name(), "flat");
  EXPECT_TRUE(fb.schema()->field(1)->is_nullable());
  EXPECT_EQ(f->len(), 3u);
  // Row numbers run on across the input batches: the first holds rows 0 and 1, so row 2 is (5, 6)
  // and its second component is 6.
  EXPECT_EQ(f->vector(2)[1], 6.0f);

  auto missing = flat.build({rows({1}, floats({1, 2}, 2), "other")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(text_of(missing.error()), "Vector column vec not found in batch");

  // SQ: several batches give one chunk; doubles take the wide transform; Int8 is refused.
  index::ScalarQuantizer sq;
  sq.metadata.dim = 2;
  // The bounds are set by hand instead of being trained; all the sample values, 1 to 6, lie inside
  // them.
  sq.metadata.bounds = {0.0, 10.0};
  VectorStoreBuilder<index::ScalarQuantizer> sqb{"vec", sq, nullptr, DistanceType::L2};
  auto s = sqb.build({rows({1, 2}, floats({1, 2, 3, 4}, 2)), rows({3}, floats({5, 6}, 2))});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->to_batches().size(), 1u);
  EXPECT_EQ(s->len(), 3u);
  auto doubles = arrow::FixedSizeListArray::try_new_from_values(arrow::Float64Array::from_vector({1, 2}), 2).value();
  EXPECT_TRUE(sqb.build({rows({1}, doubles)}));
  auto bytes = arrow::FixedSizeListArray::try_new_from_values(arrow::Int8Array::from_vector({1, 2}), 2).value();
  auto int8 = sqb.build({rows({1}, bytes)});
  ASSERT_FALSE(int8);
  EXPECT_EQ(int8.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(text_of(int8.error()), "unsupported data type Int8 for scalar quantizer");

  // PQ: codes already present pass unchanged; a Cosine index's storage reports L2.
  index::PQBuildParams pp;
  pp.num_sub_vectors = 2;
  pp.num_bits = 4;
  pp.max_iters = 2;
  std::vector<float> train;
  // Gives 64 training rows in which each component takes the sixteen values 0 to 15, as many as a
  // four-bit code can tell apart. The first cycles and the second rises every fourth row, by
  // integer division: i = 18 gives (2, 4).
  for (int i = 0; i < 64; ++i) train.insert(train.end(), {float(i % 16), float(i / 4)});
  auto pq = pp.build(floats(train, 2));
  ASSERT_TRUE(pq) << pq.error().to_string();
  VectorStoreBuilder<index::ProductQuantizer> pqb{"vec", *pq, nullptr, DistanceType::Cosine};
  auto p = pqb.build({rows({1, 2}, floats({1, 2, 3, 4}, 2))});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->distance_type(), DistanceType::L2);
  // Two sub-vectors of four bits fit in one byte, so a row's code is a list of width 1 and these
  // two bytes are two rows.
  auto given = arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector({7, 9}), 1).value();
  // This batch has no `vec` column, so it can only succeed if the builder accepts the code column
  // without looking for vectors.
  auto kept = pqb.build({rows({1, 2}, given, std::string(index::kPqCodeColumn))});
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->len(), 2u);
}

TEST(TakePartitionBatches, PqCodesBackToRowMajorAndShuffledRowsWithTheirLoss) {
  // Rows a, b, c of two code bytes stored column-major: a0 b0 c0 a1 b1 c1.
  auto stored = arrow::FixedSizeListArray::try_new_from_values(
                    arrow::UInt8Array::from_vector({10, 20, 30, 11, 21, 31}), 2)
                    .value();
  // With 3 rows of 2 bytes, byte c of row r moves from index c * 3 + r to r * 2 + c. The value 21
  // is byte 1 of row 1, so it goes from index 4 to index 3.
  auto back = pq_codes_to_row_major(rows({1, 2, 3}, stored, std::string(index::kPqCodeColumn)));
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& list = static_cast<const arrow::FixedSizeListArray&>(*back->column(1));
  EXPECT_EQ(list.value_length(), 2);
  const auto& values = static_cast<const arrow::UInt8Array&>(*list.values());
  EXPECT_EQ(std::vector<uint8_t>(values.values().begin(), values.values().end()),
            (std::vector<uint8_t>{10, 11, 20, 21, 30, 31}));
  // With no rows there is nothing to reorder, but the call must still succeed and give back an
  // empty batch.
  auto none = arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector({}), 2).value();
  EXPECT_EQ(pq_codes_to_row_major(rows({}, none, std::string(index::kPqCodeColumn)))->num_rows(), 0);

  MemoryShuffleReader reader;
  // Adds the partition id column that a shuffled batch carries, filled with 1 for every row, so
  // the test can see it being removed again.
  auto with_part = [](arrow::RecordBatch b) {
    return RecordBatchExt::try_with_column(b, arrow::field(std::string(index::kPartitionIdColumn), arrow::uint32(), true),
                                           arrow::UInt32Array::from_vector(std::vector<uint32_t>(b.num_rows(), 1)))
        .value();
  };
  // Partition 1 mixes two batches that have a partition column and a loss with one that has
  // neither, so both must be optional for each batch. Partition 2 has a loss that is not a number.
  reader.parts = {{},
                  {with_part(rows({1}, floats({1, 2}, 2), "vec", "1.5")), with_part(rows({2}, floats({3, 4}, 2), "vec", "2.25")),
                   rows({3}, floats({5, 6}, 2))},
                  {rows({4}, floats({1, 2}, 2), "vec", "abc")},
                  {}};
  reader.without_stream = 3;
  auto empty = take_partition_batches<index::FlatIndex, index::FlatQuantizer>({}, reader, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->batches.empty());
  EXPECT_EQ(empty->loss, 0.0);
  EXPECT_EQ(reader.reads, 0);  // size 0: never read

  auto one = take_partition_batches<index::FlatIndex, index::FlatQuantizer>({}, reader, 1);
  ASSERT_TRUE(one) << one.error().to_string();
  // The losses of the batches add up, 1.5 + 2.25 = 3.75, and the third batch, which has no loss
  // key, adds nothing.
  EXPECT_EQ(one->loss, 3.75);
  ASSERT_EQ(one->batches.size(), 3u);
  for (const auto& b : one->batches) {
    EXPECT_EQ(b.column_by_name(index::kPartitionIdColumn), nullptr);
    EXPECT_EQ(b.schema()->field(0)->name(), "_rowid");
    EXPECT_EQ(b.schema()->field(1)->name(), "vec");
  }
  // A loss that cannot be parsed counts as 0 and does not fail the partition.
  auto bad_loss = take_partition_batches<index::FlatIndex, index::FlatQuantizer>({}, reader, 2);
  ASSERT_TRUE(bad_loss);
  EXPECT_EQ(bad_loss->loss, 0.0);

  auto lost = take_partition_batches<index::FlatIndex, index::FlatQuantizer>({}, reader, 3);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), VimraError::Kind::IO);  // the rows counted are not there to read
  EXPECT_EQ(text_of(lost.error()), "partition 3 is empty");
}

// Every partition of `parts` with one row per listed id (vectors (id, id)).
std::shared_ptr<MemoryShuffleReader> reader_of(const std::vector<std::vector<uint64_t>>& parts) {
  // Returned as the concrete type so that a test can still set delays and failures and read the
  // counters after the stream has been given its own pointer.
  auto r = std::make_shared<MemoryShuffleReader>();
  for (const auto& ids : parts) {
    std::vector<arrow::RecordBatch> batches;
    // An empty id list leaves the partition without a batch, so its size is 0, rather than with a
    // batch of no rows.
    if (!ids.empty()) {
      std::vector<float> v;
      for (uint64_t id : ids) v.insert(v.end(), {float(id), float(id)});
      batches.push_back(rows(ids, floats(v, 2)));
    }
    r->parts.push_back(std::move(batches));
  }
  return r;
}

template <typename S>
std::shared_ptr<const PartitionBuildInputs<S, index::FlatQuantizer>> inputs_over(
    std::shared_ptr<index::ShuffleReader> reader, index::FragReuseIndexRef fri = nullptr) {
  typename SubIndexBuild<S>::Params sub{};
  // Decided at compile time, so the two field names need to exist only in the HNSW parameters.
  // Small values keep the graphs cheap to build.
  if constexpr (std::is_same_v<S, index::HNSW>) {
    sub.m = 4;
    sub.ef_construction = 16;
  }
  // The fields are set by position, so the order here must follow the declaration of
  // `PartitionBuildInputs`. The distance type appears twice, in the quantizer and as the last
  // field, and both are L2.
  return std::make_shared<const PartitionBuildInputs<S, index::FlatQuantizer>>(PartitionBuildInputs<S, index::FlatQuantizer>{
      sub, "vec", index::FlatQuantizer{2, DistanceType::L2}, std::move(reader),
      std::make_shared<const std::vector<index::VectorSearchIndexRef>>(), std::move(fri), DistanceType::L2});
}

// Every item to the end, a failed partition's error in its place.
template <typename S>
std::vector<Result<std::optional<size_t>>> drain(index::PartitionResultStream<S, index::FlatQuantizer> stream) {
  // One entry per partition in the order received: an error, an empty optional for a partition
  // without storage, or the number of rows stored.
  std::vector<Result<std::optional<size_t>>> out;
  for (;;) {
    // An item has three layers, opened one by one below: the result may be an error, the optional
    // inside it is empty at the end of the stream, and the partition inside that may hold no
    // storage.
    auto item = stream->next();
    if (!item) {
      out.push_back(std::unexpected(std::move(item).error()));
      // Goes on after an error because a failed partition does not end the stream. This relies on
      // `next` moving past the failure; if it returned the same error again, the loop would not
      // end.
      continue;
    }
    if (!*item) break;
    if (!**item) {
      out.push_back(std::optional<size_t>());
    } else {
      out.push_back(std::optional<size_t>((**item)->storage.len()));
    }
  }
  return out;
}

TEST(PartitionStream, InOrderBoundedEmptiesAndFailures) {
  // Late finishers (partition 0 slowest) still come out in partition order.
  auto slow_first = reader_of({{1, 2, 3}, {4}, {}, {5, 6}});
  // Partition 0 sleeps for 60 ms while the others have at most 5, so handing out results as they
  // finish would put it last.
  slow_first->delay_ms = {60, 5, 0, 0};
  auto got = drain<index::HNSW>(partition_build_stream<index::HNSW, index::FlatQuantizer>(inputs_over<index::HNSW>(slow_first), 4, 4));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(*got[0], std::optional<size_t>(3));
  EXPECT_EQ(*got[1], std::optional<size_t>(1));
  EXPECT_EQ(*got[2], std::nullopt);  // no rows: no storage, no graph
  EXPECT_EQ(*got[3], std::optional<size_t>(2));
  // A lower bound, since the exact overlap depends on thread scheduling. Partition 2 has no rows
  // and is not read, so at most three reads could overlap.
  EXPECT_GE(slow_first->most_running.load(), 2);

  // The stream tells how many results are still to come: all of them before the first
  // pull, one fewer with each result, none after the end.
  {
    auto counted = reader_of({{1}, {}, {2, 3}});
    auto stream = partition_build_stream<index::FlatIndex, index::FlatQuantizer>(inputs_over<index::FlatIndex>(counted), 3, 2);
    EXPECT_EQ(stream->size_hint(), (rt::SizeHint{3, 3}));
    // Runs for 2, 1 and 0; decrementing the unsigned 0 then wraps to the largest value, which is
    // the stop condition. That makes three pulls, with the empty partition counted as a result
    // like the others.
    for (uint64_t left = 2; left != uint64_t(-1); --left) {
      auto item = stream->next();
      ASSERT_TRUE(item && *item);
      EXPECT_EQ(stream->size_hint(), (rt::SizeHint{left, left}));
    }
    auto end = stream->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(stream->size_hint(), (rt::SizeHint{0, 0}));
  }

  // Limit 1: one partition at a time.
  auto one_at_a_time = reader_of({{1}, {2}, {3}});
  // With equal delays of 20 ms, two reads running together would overlap and lift the maximum to
  // 2.
  one_at_a_time->delay_ms = {20, 20, 20};
  EXPECT_EQ(drain<index::FlatIndex>(partition_build_stream<index::FlatIndex, index::FlatQuantizer>(
                                        inputs_over<index::FlatIndex>(one_at_a_time), 3, 1))
                .size(),
            3u);
  EXPECT_EQ(one_at_a_time->most_running.load(), 1);

  // No partitions: the stream ends at once and reads nothing.
  auto nothing = reader_of({});
  EXPECT_TRUE(drain<index::FlatIndex>(
                  partition_build_stream<index::FlatIndex, index::FlatQuantizer>(inputs_over<index::FlatIndex>(nothing), 0, 4))
                  .empty());
  EXPECT_EQ(nothing->reads, 0);

  // A failure in partition 2: partitions 0 and 1 come first, then its error in its place,
  // then partition 3 for a consumer that reads on.
  auto failing = reader_of({{1}, {2}, {3}, {4}});
  // The reader still reports one row for partition 2, so it is read and the error comes from the
  // read itself.
  failing->failing = 2;
  auto failed = drain<index::FlatIndex>(
      partition_build_stream<index::FlatIndex, index::FlatQuantizer>(inputs_over<index::FlatIndex>(failing), 4, 2));
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_TRUE(failed[0] && failed[1]);
  ASSERT_FALSE(failed[2]);
  EXPECT_EQ(text_of(failed[2].error()), "the disk went away");
  ASSERT_TRUE(failed[3]) << failed[3].error().to_string();
  EXPECT_EQ(*failed[3], std::optional<size_t>(1));
}

TEST(PartitionStream, RowsTheFragmentReuseIndexDropsLeaveAnEmptyPartition) {
  // Fragment 0 rewritten with none of its rows carried: every row of partition 0 is gone.
  index::FragReuseIndexDetails details{
      {index::FragReuseVersion{1, {index::FragReuseGroup{[] {
                                                            // Writes out a bitmap with no entries, so no row is
                                                            // marked as carried over. The bytes need a name
                                                            // because both iterators must come from the same
                                                            // object.
                                                            auto bytes = RoaringBitmap64().to_portable();
                                                            return std::string(bytes.begin(), bytes.end());
                                                          }(),
                                                          {{0, 3, 0}},
                                                          {}}}}}};
  auto fri = index::FragReuseIndex::create({7}, details);
  ASSERT_TRUE(fri) << fri.error().to_string();
  // The upper 32 bits of a row id are its fragment: ids 0, 1 and 2 lie in fragment 0, while 5 <<
  // 32 is the first row of fragment 5, which the rewrite does not touch.
  auto reader = reader_of({{0, 1, 2}, {uint64_t{5} << 32}});
  auto fri_ref = std::make_shared<const index::FragReuseIndex>(std::move(*fri));
  auto got = drain<index::HNSW>(
      partition_build_stream<index::HNSW, index::FlatQuantizer>(inputs_over<index::HNSW>(reader, fri_ref), 2, 2));
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]) << got[0].error().to_string();
  // The partition had three rows to read and lost them all afterwards, yet it looks the same as
  // one that was empty from the start.
  EXPECT_EQ(*got[0], std::nullopt);
  ASSERT_TRUE(got[1]) << got[1].error().to_string();
  EXPECT_EQ(*got[1], std::optional<size_t>(1));

  // The rows were read with a loss, which the emptied partition keeps: a graph partition as
  // an empty result, a flat one with its empty storage.
  reader = reader_of({{}});
  // `reader_of` cannot attach a loss, so its empty partition is replaced by a batch that has one.
  // All three ids are in the rewritten fragment.
  reader->parts[0] = {rows({0, 1, 2}, floats({0, 0, 1, 1, 2, 2}, 2), "vec", "2.5")};
  auto graph = partition_build_stream<index::HNSW, index::FlatQuantizer>(inputs_over<index::HNSW>(reader, fri_ref), 1, 1);
  auto g = graph->next();
  ASSERT_TRUE(g && *g) << (g ? "" : g.error().to_string());
  // The item is present but holds no storage, so the loss has to be read from the result itself
  // through `empty_loss`.
  EXPECT_FALSE(**g);
  EXPECT_EQ((**g).empty_loss, 2.5);
  auto flat =
      partition_build_stream<index::FlatIndex, index::FlatQuantizer>(inputs_over<index::FlatIndex>(reader, fri_ref), 1, 1);
  auto f = flat->next();
  // Here the third layer must be filled as well: the flat result keeps a storage object of length
  // 0 and reports the loss on it.
  ASSERT_TRUE(f && *f && **f) << (f ? "" : f.error().to_string());
  EXPECT_EQ((**f)->storage.len(), 0u);
  EXPECT_EQ((**f)->loss, 2.5);
}

}  // namespace
}  // namespace vimra
