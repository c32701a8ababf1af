// The shuffle of an IVF build: one batch's split, the partition files and their order, the
// flushes, the refusals, the readers, and the descriptors a wide shuffle holds.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/ivf/shuffler.h"

namespace vimra::index {
namespace {

using namespace testing;

// `_rowid` = the given ids, `__ivf_part_id` = the given partitions, and `_loss` when set.
arrow::RecordBatch part_batch(std::vector<uint64_t> ids, std::vector<uint32_t> parts,
                              std::optional<std::string> loss = std::nullopt) {
  // The partition column is nullable so that this schema can also carry the null partition id that
  // OneBatchSplit builds by hand.
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field("__ivf_part_id", arrow::uint32(), true)});
  auto b = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids)),
                                                arrow::UInt32Array::from_vector(std::move(parts))})
               .value();
  // The loss travels as text in the schema metadata, which lets a test pass text that is no
  // number. Without a loss the batch gets no metadata at all.
  if (loss) b = b.with_schema_metadata({{"_loss", *loss}, {"other", "kept"}});
  return b;
}

// The stream declares a `_loss` of its own, as the first transformed batch's schema does.
PartitionStream input(std::vector<Result<arrow::RecordBatch>> items) {
  // Only the schema of this empty batch is used. Its 9 must never reach a total: three batches of
  // 1.0, 0.5 and 0.25 have to give 1.75, not 10.75.
  auto schema = part_batch({}, {}, "9").schema();
  return batch_stream(schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                                  [items = std::move(items), i = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                                    // The end test comes before the indexing, so an empty list
                                    // ends the stream at once.
                                    if (i == items.size()) return std::nullopt;
                                    return std::optional<arrow::RecordBatch>(VIMRA_TRY(items[i++]));
                                  }));
}

// Drains one partition and returns its row ids in stored order. It expects batches stripped of the
// partition column, so it does not suit the one-partition reader, which leaves that column in.
std::vector<uint64_t> partition_rows(ShuffleReader& reader, uint64_t p) {
  auto stream = reader.read_partition(p).value();
  EXPECT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->schema()->metadata().count("_loss"), 0u) << "no batch's loss is kept in the files";
  std::vector<uint64_t> out;
  const std::vector<arrow::RecordBatch> batches = rt::collect(**stream).value();
  for (const auto& b : batches) {
    auto v = arrow::as<arrow::UInt64Array>(*b.column_by_name("_rowid")).values();
    out.insert(out.end(), v.begin(), v.end());
    EXPECT_EQ(b.column_by_name("__ivf_part_id"), nullptr);
  }
  return out;
}

TEST(IvfShuffle, OneBatchSplit) {
  // Rows are grouped by partition and keep their input order within it: ids 1 and 3 go to
  // partition 7, ids 2 and 4 to partition 2.
  auto split = IvfShuffler::process_batch(part_batch({1, 2, 3, 4}, {7, 2, 7, 2}, "1.5"), 8).value();
  ASSERT_EQ(split.counts.size(), 8u);
  for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(split.counts[p], (p == 2 || p == 7) ? 2u : 0u) << p;
  // Reads column 0 by position, since the row id comes first once the partition column is dropped.
  auto ids = [](const arrow::RecordBatch& b) {
    auto v = arrow::as<arrow::UInt64Array>(*b.column(0)).values();
    return std::vector<uint64_t>(v.begin(), v.end());
  };
  EXPECT_EQ(ids(split.partition(2)), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(ids(split.partition(7)), (std::vector<uint64_t>{1, 3}));
  // A partition without rows yields an empty batch, not an error.
  EXPECT_EQ(split.partition(5).num_rows(), 0);
  EXPECT_EQ(split.rows.column_by_name("__ivf_part_id"), nullptr);
  EXPECT_EQ(split.loss, 1.5);
  // Text that does not parse counts as 0.0, while infinite and negative losses pass through
  // unchanged. The first pair spells out the type that the other two take.
  for (auto [text, loss] : {std::pair<std::string, double>{"x1", 0.0}, {"inf", INFINITY}, {"-2.5", -2.5}}) {
    EXPECT_EQ(IvfShuffler::process_batch(part_batch({1}, {0}, text), 1).value().loss, loss) << text;
  }
  EXPECT_EQ(IvfShuffler::process_batch(part_batch({1}, {0}), 1).value().loss, 0.0);

  // Batches that could misfile rows end the shuffle.
  arrow::NullBufferBuilder valid;
  // Row 0 is valid and row 1 null. The value stored under the null is 0, a partition in range, so
  // only the null itself can cause the refusal.
  valid.append(true);
  valid.append(false);
  auto with_null = arrow::RecordBatch::try_new(part_batch({}, {}).schema(),
                                               {arrow::UInt64Array::from_vector({1, 2}),
                                                arrow::UInt32Array::try_new(arrow::Buffer::from_vector(std::vector<uint32_t>{0, 0}),
                                                                            valid.finish())
                                                    .value()})
                       .value();
  auto no_ids = two_columns("x", {1}, arrow::UInt32Array::from_vector({0}));
  // With 3 partitions the valid ids are 0 to 2, so 3 is the first one out of range.
  for (const auto& bad : {part_batch({1}, {3}), with_null, no_ids}) {
    auto r = IvfShuffler::process_batch(bad, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error();
  }
}

TEST(IvfShuffle, FilesRowsOrderSizesAndLoss) {
  objstore::testing::TempDir tmp;
  auto shuffler = IvfShuffler::create(objstore::Path::from(tmp.path()), 3).value();
  // Partition 0 collects ids 2 and 4, partition 2 collects 1, 3 and 5, and partition 1 stays
  // empty. The last batch has no rows, yet its loss still counts.
  auto reader = shuffler.shuffle(input({part_batch({1, 2, 3}, {2, 0, 2}, "1.0"), part_batch({4, 5}, {0, 2}, "0.5"),
                                        part_batch({}, {}, "0.25")}));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->total_loss(), 1.75);
  EXPECT_EQ((*reader)->partition_size(0).value(), 2u);
  EXPECT_EQ((*reader)->partition_size(1).value(), 0u);
  EXPECT_EQ((*reader)->partition_size(2).value(), 3u);
  // An empty partition has size 0, but a number past the last partition is refused.
  EXPECT_EQ((*reader)->partition_size(3).error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(partition_rows(**reader, 0), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(partition_rows(**reader, 1), (std::vector<uint64_t>{}));
  EXPECT_EQ(partition_rows(**reader, 2), (std::vector<uint64_t>{1, 3, 5}));
  // Reading a file-backed partition does not use it up, unlike the stream the one-partition reader
  // hands out.
  EXPECT_EQ(partition_rows(**reader, 2), (std::vector<uint64_t>{1, 3, 5})) << "read twice, the same rows";
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/ivf_" + std::to_string(p) + ".vimra"));

  // An empty input: every file with no rows, a loss of 0.
  objstore::testing::TempDir tmp2;
  auto none = IvfShuffler::create(objstore::Path::from(tmp2.path()), 2).value().shuffle(input({})).value();
  EXPECT_EQ(none->total_loss(), 0.0);
  EXPECT_EQ(partition_rows(*none, 1), (std::vector<uint64_t>{}));

  // An input error ends the shuffle with it, after the batches before it.
  objstore::testing::TempDir tmp3;
  // The first batch is good, so the error arrives after rows have been taken in; the shuffle must
  // still return no reader.
  auto failed = IvfShuffler::create(objstore::Path::from(tmp3.path()), 2)
                    .value()
                    .shuffle(input({part_batch({1}, {0}), std::unexpected(VimraError::io_from_message("read failed"))}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("read failed"), std::string::npos);
}

TEST(IvfShuffle, FlushBoundariesKeepEveryRowInOrder) {
  // One row per batch makes the batch count, the row count and the loss all equal n. For 4097 the
  // ids are 0 to 4096: 2048 odd ones in partition 1 and 2049 even ones in partition 0.
  for (size_t n : {4096u, 4097u}) {
    SCOPED_TRACE(n);
    objstore::testing::TempDir tmp;
    std::vector<Result<arrow::RecordBatch>> items;
    for (size_t i = 0; i < n; ++i) items.push_back(part_batch({i}, {static_cast<uint32_t>(i % 2)}, "1"));
    auto reader = IvfShuffler::create(objstore::Path::from(tmp.path()), 2).value().shuffle(input(std::move(items)));
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ((*reader)->total_loss(), static_cast<double>(n));
    auto odd = partition_rows(**reader, 1);
    EXPECT_EQ(odd.size(), n / 2);
    // Ids rise through the input, so a sorted result shows that input order survived across
    // batches.
    EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
    EXPECT_EQ(partition_rows(**reader, 0).size(), n - n / 2);
  }
}

// Many partitions over many batches, some batches without rows of a partition: every
// partition still gets exactly its rows in input order.
TEST(IvfShuffle, ManyPartitionsKeepTheirRowsInInputOrder) {
  const uint32_t parts = 97;
  // The fixed seed gives the same rows on every run.
  std::mt19937 rng(5);
  std::vector<std::vector<uint64_t>> expected(parts);
  std::vector<Result<arrow::RecordBatch>> items;
  uint64_t id = 0;
  for (int b = 0; b < 40; ++b) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> ps;
    // Skewed: a few partitions get most rows, some none in a batch.
    for (int r = 0; r < 300; ++r, ++id) {
      // About one row in four is sent to partitions 0 to 2 and the rest are spread over 0 to 91.
      // Partitions 92 to 96 therefore never get a row and must come back empty.
      const uint32_t p = (rng() % 4 == 0) ? rng() % 3 : rng() % (parts - 5);
      ids.push_back(id);
      ps.push_back(p);
      expected[p].push_back(id);
    }
    items.push_back(part_batch(std::move(ids), std::move(ps)));
  }
  objstore::testing::TempDir tmp;
  auto reader = IvfShuffler::create(objstore::Path::from(tmp.path()), parts).value().shuffle(input(std::move(items)));
  ASSERT_TRUE(reader) << reader.error();
  for (uint32_t p = 0; p < parts; ++p) {
    EXPECT_EQ((*reader)->partition_size(p).value(), expected[p].size()) << p;
    EXPECT_EQ(partition_rows(**reader, p), expected[p]) << p;
  }
}

TEST(IvfShuffle, OnePartitionHandsTheInputBack) {
  // The path need not exist, because a single partition passes the input stream through without
  // partition files.
  auto reader = IvfShuffler::create(objstore::Path::from("/nowhere"), 1).value().shuffle(input({part_batch({1}, {0})}));
  ASSERT_TRUE(reader);
  // This reader accepts partition numbers beyond its only partition, where the file-backed one
  // returns InvalidInput.
  EXPECT_EQ((*reader)->partition_size(5).value(), 1u);
  // The total is absent here, which differs from the 0.0 of an empty shuffle.
  EXPECT_EQ((*reader)->total_loss(), std::nullopt);
  auto first = (*reader)->read_partition(9).value();
  ASSERT_TRUE(first);
  auto batches = rt::collect(**first).value();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(batches[0].column_by_name("__ivf_part_id"), nullptr);
  // The input stream can be handed out only once, so a second read fails whatever number it asks
  // for.
  auto second = (*reader)->read_partition(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the partition has been read and consumed");
}

// The count includes the dot entries and the descriptor opendir itself holds. That constant
// surplus cancels out when two counts are subtracted.
size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    // Without this, each poll would leak a descriptor and raise the number being measured.
    closedir(d);
  }
  return n;
}

// The writers hold no descriptor between writes: 2,048 partitions stay far below 1,024.
TEST(IvfShuffle, WideShufflesHoldFewDescriptors) {
  objstore::testing::TempDir tmp;
  const uint32_t parts = 2048;
  std::vector<Result<arrow::RecordBatch>> items;
  for (uint32_t b = 0; b < 4; ++b) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> ps;
    for (uint32_t i = 0; i < 1024; ++i) {
      ids.push_back(b * 1024 + i);
      // Batches 0 and 2 fill partitions 0 to 1023, batches 1 and 3 fill 1024 to 2047, so every
      // partition gets two rows from two different batches.
      ps.push_back((b * 1024 + i) % parts);
    }
    items.push_back(part_batch(ids, ps));
  }
  const size_t before = open_descriptors();
  std::atomic<bool> done{false};
  // Starting at the baseline and only ever rising, the peak cannot fall below it, so the unsigned
  // subtraction further down cannot wrap.
  std::atomic<size_t> most{before};
  std::thread watch([&] {
    while (!done) {
      const size_t now = open_descriptors();
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto reader = IvfShuffler::create(objstore::Path::from(tmp.path()), parts).value().shuffle(input(std::move(items)));
  // The watcher is stopped and joined before any ASSERT: an early return with a joinable thread
  // would terminate the process.
  done = true;
  watch.join();
  ASSERT_TRUE(reader) << reader.error();
  // One open descriptor per partition would add 2048, far over this bound.
  EXPECT_LT(most - before, 256u);
  EXPECT_EQ(partition_rows(**reader, 2047), (std::vector<uint64_t>{2047, 4095}));
}

}  // namespace
}  // namespace vimra::index
