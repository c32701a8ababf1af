// The version-1 shuffle over real scratch files: buffer file, sort tasks, sorted files read
// back, the merge into a version-1 IVF_PQ file, and the scratch folder's life.

#include "vimra-index/vector/v1/legacy_shuffler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>

#include <cstring>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/cache.h"
#include "vimra-file/reader.h"
#include "vimra-io/scheduler.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-io/object_store.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {
namespace {

// The column order matters to callers: tests replace or inspect field 0 as the row id column, and
// the optional partition column goes last. Each code is two bytes, so one row of the written index
// later takes 2 + 8 bytes.
arrow::SchemaRef rows_schema(bool with_parts) {
  arrow::Fields f{arrow::field("_rowid", arrow::uint64(), true),
                  arrow::field("__pq_code", arrow::fixed_size_list(arrow::uint8(), 2), true)};
  if (with_parts) f.push_back(arrow::field("__ivf_part_id", arrow::uint32(), true));
  return arrow::schema(f);
}

// Rows first..first+n-1, codes (id, id+1) mod 256, partition id % parts when asked.
arrow::RecordBatch rows(uint64_t first, uint64_t n, uint32_t parts) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  std::vector<uint8_t> codes;
  std::vector<uint32_t> p;
  for (uint64_t id : ids) {
    codes.push_back(static_cast<uint8_t>(id));
    codes.push_back(static_cast<uint8_t>(id + 1));
    // With parts == 0 the divisor becomes 1 to keep the modulo defined. The zeros computed then
    // are dropped, because the partition column is appended for parts > 0 alone.
    p.push_back(static_cast<uint32_t>(id % (parts == 0 ? 1 : parts)));
  }
  std::vector<arrow::ArrayRef> cols{arrow::UInt64Array::from_vector(ids),
                          arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(codes), 2).value()};
  if (parts > 0) cols.push_back(arrow::UInt32Array::from_vector(p));
  return arrow::RecordBatch::try_new(rows_schema(parts > 0), cols).value();
}

// Turns a fixed list of batches into a stream that can fail partway. A negative error_at means no
// failure; otherwise it must not exceed the number of batches, since it is used as an insert
// position.
PartitionStream input(std::vector<arrow::RecordBatch> batches, arrow::SchemaRef schema, int error_at = -1) {
  std::vector<Result<arrow::RecordBatch>> items;
  for (auto& b : batches) items.emplace_back(std::move(b));
  // Inserting shifts the later batches instead of replacing one: two batches with error_at 1 give
  // batch, error, batch.
  if (error_at >= 0) items.insert(items.begin() + error_at, std::unexpected(VimraError::io_from_message("disk gone")));
  return batch_stream(schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                                  [items = std::move(items), i = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                                    // An empty optional is the end of the stream. The index stays
                                    // at the end, so further pulls give the same answer.
                                    if (i == items.size()) return std::optional<arrow::RecordBatch>();
                                    return std::optional<arrow::RecordBatch>(VIMRA_TRY(items[i++]));
                                  }));
}

// The tests rely on a default-constructed transformer leaving row ids, codes and partition ids as
// they were given.
std::shared_ptr<const IvfTransformer> no_chain() { return std::make_shared<const IvfTransformer>(); }

using objstore::testing::ScratchRoot;

// Builds centroids of two zero floats per partition, so 7 partitions take 14 floats. Their values
// play no part in these tests; what counts is the number of partitions. Lengths and offsets start
// empty and are filled in by the partition writer.
IvfModel model(uint32_t parts) {
  auto c = arrow::FixedSizeListArray::try_new_from_values(
               arrow::Float32Array::from_vector(std::vector<float>(parts * 2, 0.0f)), 2)
               .value();
  return IvfModel::create(c, std::nullopt);
}

// Runs the whole path for three task sizes: shuffle, merge into an index file, then decode that
// file by hand. The final content must be the same however the batches were cut into tasks.
TEST(LegacyShuffler, RegroupsRangesOfBatchesByPartitionAndLeavesNoScratch) {
  ScratchRoot scratch;
  // 25 batches of 10 rows, 7 partitions; sort tasks of 10, 10 and 5 batches; 25 tasks, one
  // at a time.
  for (auto [per_task, concurrency, files] : {std::tuple{10, 2, 3}, std::tuple{1, 1, 25}, std::tuple{4, 3, 7}}) {
    std::vector<arrow::RecordBatch> in;
    // Batch b holds ids 10b to 10b + 9, so the 25 batches cover ids 0 to 249 without gaps or
    // repeats.
    for (uint64_t b = 0; b < 25; ++b) in.push_back(rows(b * 10, 10, 7));
    LegacyShuffleOptions o{7, static_cast<uint64_t>(per_task), static_cast<uint64_t>(concurrency), std::nullopt};
    auto out = shuffle_dataset(input(in, rows_schema(true)), no_chain(), nullptr, o);
    ASSERT_TRUE(out) << out.error().to_string();
    // One stream comes back per sort task, which is the batch count divided by the task size,
    // rounded up: 25 by 4 gives 7.
    ASSERT_EQ(out->streams.size(), static_cast<size_t>(files));
    struct stat st{};
    ASSERT_EQ(::stat(out->scratch->path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must admit the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(out->scratch->path() / "unsorted.vimra"));
    // A sorted file is named after the first batch of its task, not after the task's number. Tasks
    // of 10 start at batches 0, 10 and 20; with tasks of 4, batch 4 starts the second one, and
    // with tasks of 1 the fifth.
    EXPECT_TRUE(std::filesystem::exists(out->scratch->path() / (per_task == 10 ? "sorted_20.vimra" : "sorted_4.vimra")));
    // Written through the merge: every row in its partition, codes beside their ids.
    auto store = io::ObjectStore::local_scratch().value();
    objstore::testing::TempDir dir;
    auto path = objstore::Path::from(dir.path()).child("index.idx");
    auto w = store->create(path).value();
    IvfModel ivf = model(7);
    // The streams read from files in the scratch folder, so the merge has to consume them before
    // the folder is released below. The writer also fills the lengths and offsets of ivf, which
    // the checks use to find their way in the file.
    ASSERT_TRUE(write_pq_partitions_v1(*w, ivf, std::move(out->streams), {}, 2));
    ASSERT_TRUE(w->shutdown());
    // Dropping the scratch handle removes the folder; until then it has to outlive the streams.
    out->scratch.reset();
    EXPECT_EQ(scratch.left(), 0u);
    ASSERT_EQ(ivf.lengths.size(), 7u);
    std::ifstream f(dir.path() + "/index.idx", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // 250 rows of 2 code bytes and 8 id bytes, with no header, footer or padding in between.
    ASSERT_EQ(bytes.size(), 250u * 10);
    const ByteCursor file(objstore::Bytes::from_string(bytes), FileOrigin("index.idx"));
    for (uint32_t p = 0; p < 7; ++p) {
      const uint32_t n = ivf.lengths[p];
      // 250 is 7 * 35 + 5, so the five lowest partitions get one row more than the other two.
      EXPECT_EQ(n, p < 5 ? 36u : 35u);
      std::set<uint64_t> seen;
      for (uint32_t r = 0; r < n; ++r) {
        // Within a partition all codes come first, then all row ids. For partition 0 with 36 rows
        // the ids start 72 bytes past its offset, and row 1's id is at 80.
        auto read_id = file.read_at<uint64_t>(ivf.offsets[p] + n * 2 + r * 8);
        ASSERT_TRUE(read_id.has_value()) << read_id.error().to_string();
        const uint64_t id = *read_id;
        EXPECT_EQ(id % 7, p);
        // The first code byte of a row is its id mod 256, so a match shows that codes and ids were
        // moved in the same order. Both sides are cast because char may be signed.
        EXPECT_EQ(static_cast<uint8_t>(bytes[ivf.offsets[p] + r * 2]), static_cast<uint8_t>(id));
        seen.insert(id);
      }
      // A row written twice would leave the set smaller than n, even where the lengths add up.
      EXPECT_EQ(seen.size(), n);
    }
  }
}

TEST(LegacyShuffler, InputsAndTheirErrors) {
  ScratchRoot scratch;
  // Four partitions, three batches a sort task, two tasks at once, and no ready-made buffers, so
  // the input stream is what gets shuffled.
  LegacyShuffleOptions o{4, 3, 2, std::nullopt};
  // No batches: IO "empty stream". No streams at all: the writer gives four empty
  // partitions; a stream without a batch fails it before anything is written.
  {
    auto out = shuffle_dataset(input({}, rows_schema(true)), no_chain(), nullptr, o);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(out.error().to_string().find("empty stream"), std::string::npos) << out.error().to_string();
    objstore::testing::TempDir dir;
    auto w = io::ObjectStore::local_scratch().value()->create(objstore::Path::from(dir.path()).child("i")).value();
    IvfModel ivf = model(4);
    ASSERT_TRUE(write_pq_partitions_v1(*w, ivf, {}, {}, 2));
    EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{0, 0, 0, 0}));
    std::vector<PartitionStream> streams;
    streams.push_back(input({rows(0, 4, 4)}, rows_schema(true)));
    // The first stream is good and the second has no batch, so the failure has to come from
    // priming the streams and not from the merge itself.
    streams.push_back(input({}, rows_schema(true)));
    IvfModel other = model(4);
    auto empty = write_pq_partitions_v1(*w, other, std::move(streams), {}, 2);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(empty.error().to_string().find("failed to read batch: end of stream"), std::string::npos) << empty.error().to_string();
    // The model must stay untouched on failure: no lengths for partitions that were never written.
    EXPECT_TRUE(other.lengths.empty());
  }
  EXPECT_EQ(scratch.left(), 0u);
  // Settings of 0 are refused before the input is read.
  for (auto [per_task, concurrency, text] : {std::tuple{0, 2, "shuffle_partition_batches must be at least 1"},
                                             std::tuple{3, 0, "shuffle_partition_concurrency must be at least 1"}}) {
    LegacyShuffleOptions zero{4, static_cast<uint64_t>(per_task), static_cast<uint64_t>(concurrency), std::nullopt};
    // The input's first item is the "disk gone" error. Had the shuffle pulled from it, the result
    // would be an IO error instead of the InvalidInput expected here.
    auto out = shuffle_dataset(input({rows(0, 4, 4)}, rows_schema(true), 0), no_chain(), nullptr, zero);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(out.error().to_string().find(text), std::string::npos) << out.error().to_string();
  }
  EXPECT_EQ(scratch.left(), 0u);
  // A precomputed map: rows it lacks leave, ids come from it; an id past the partitions is
  // InvalidInput; a batch without _rowid "column does not exist".
  auto map = std::make_shared<PrecomputedPartitions>(PrecomputedPartitions{{0, 3}, {1, 0}, {5, 3}});
  {
    auto out = shuffle_dataset(input({rows(0, 4, 0), rows(4, 4, 0)}, rows_schema(false)), no_chain(), map, o);
    ASSERT_TRUE(out) << out.error().to_string();
    objstore::testing::TempDir dir;
    auto w = io::ObjectStore::local_scratch().value()->create(objstore::Path::from(dir.path()).child("i")).value();
    IvfModel ivf = model(4);
    ASSERT_TRUE(write_pq_partitions_v1(*w, ivf, std::move(out->streams), {}, 2));
    EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{1, 0, 0, 2}));
  }
  // The errors of a unit come out as IO carrying their display text.
  auto past = std::make_shared<PrecomputedPartitions>(PrecomputedPartitions{{2, 4}});
  auto r = shuffle_dataset(input({rows(0, 4, 0)}, rows_schema(false)), no_chain(), past, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(r.error().to_string().find("precomputed partition 4"), std::string::npos) << r.error().to_string();
  auto no_ids = arrow::RecordBatch::try_new(arrow::schema({arrow::field("x", arrow::uint64(), true)}),
                                            {arrow::UInt64Array::from_vector(std::vector<uint64_t>{1})})
                    .value();
  r = shuffle_dataset(input({no_ids}, no_ids.schema()), no_chain(), map, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(r.error().to_string().find("column does not exist"), std::string::npos) << r.error().to_string();
  // An input error and ids past the partitions fail the shuffle; a row without _rowid too.
  r = shuffle_dataset(input({rows(0, 4, 4), rows(4, 4, 4)}, rows_schema(true), 1), no_chain(), nullptr, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("disk gone"), std::string::npos);
  // Ids 0 to 8 carry partitions 0 to 8, of which 4 to 8 do not exist. Here the partition ids
  // arrive with the rows, and the refusal keeps its InvalidInput kind, unlike the one from the
  // precomputed map.
  r = shuffle_dataset(input({rows(0, 9, 9)}, rows_schema(true)), no_chain(), nullptr, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  // The one successful shuffle above gave up its folder when its block ended, so anything left now
  // would come from a failed run.
  EXPECT_EQ(scratch.left(), 0u);
}

// Covers shuffles that start from buffer files already on disk: which names are accepted, that the
// caller's files survive, and that an older column name is still understood.
TEST(LegacyShuffler, PrecomputedBufferNamesStayInTheirFolder) {
  ScratchRoot scratch;
  objstore::testing::TempDir buffers;
  auto store = io::ObjectStore::local_scratch().value();
  {
    auto w = table_format::v1_file_writer(*store, objstore::Path::from(buffers.path()).child("b.vimra"),
                                          Schema::try_from_arrow(*rows_schema(true)).value())
                 .value();
    for (uint64_t b = 0; b < 3; ++b) {
      auto batch = rows(b * 5, 5, 3);
      ASSERT_TRUE(w.write(std::span<const arrow::RecordBatch>(&batch, 1)));
    }
    ASSERT_TRUE(w.finish());
  }
  // The name "out" is a plain one inside the folder but resolves to a file outside it, so looking
  // at the text of the name is not enough to refuse it.
  std::filesystem::create_symlink("/etc/passwd", std::filesystem::path(buffers.path()) / "out");
  // The explicit length 9 keeps the zero byte and the x after it. Built from the literal alone,
  // the string would end at "b.vimra", a file that exists and is accepted further down.
  for (const std::string& bad : std::vector<std::string>{"../b.vimra", "a/b.vimra", std::string("b.vimra\0x", 9), "..", "out", ""}) {
    LegacyShuffleOptions o{3, 2, 1, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{bad}}};
    // With buffer names given there is no input to read, so the stream may be null.
    auto r = shuffle_dataset(nullptr, no_chain(), nullptr, o);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << bad;
  }
  LegacyShuffleOptions o{3, 2, 1, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{"b.vimra"}}};
  auto out = shuffle_dataset(nullptr, no_chain(), nullptr, o);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->streams.size(), 2u);  // 3 batches by 2
  objstore::testing::TempDir dir;
  auto w = store->create(objstore::Path::from(dir.path()).child("i")).value();
  IvfModel ivf = model(3);
  ASSERT_TRUE(write_pq_partitions_v1(*w, ivf, std::move(out->streams), {}, 2));
  // Ids 0 to 14 spread evenly over three partitions.
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{5, 5, 5}));
  out->scratch.reset();
  EXPECT_EQ(scratch.left(), 0u);
  // Releasing the scratch folder must not touch the buffers: they belong to the caller.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(buffers.path()) / "b.vimra"));
  // A buffer of an older writer names its row ids "row_id": they are read as `_rowid`.
  {
    arrow::Fields f = rows_schema(true)->fields();
    f[0] = arrow::field("row_id", arrow::uint64(), true);
    auto old_schema = arrow::schema(f);
    auto w = table_format::v1_file_writer(*store, objstore::Path::from(buffers.path()).child("old.vimra"),
                                          Schema::try_from_arrow(*old_schema).value())
                 .value();
    for (uint64_t b = 0; b < 2; ++b) {
      // Takes the columns of rows() unchanged and puts them under the older schema, so that the
      // name of field 0 is the one difference.
      auto batch = arrow::RecordBatch::try_new(old_schema, rows(b * 6, 6, 3).columns()).value();
      ASSERT_TRUE(w.write(std::span<const arrow::RecordBatch>(&batch, 1)));
    }
    ASSERT_TRUE(w.finish());
  }
  LegacyShuffleOptions old{3, 1, 1, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{"old.vimra"}}};
  auto renamed = shuffle_dataset(nullptr, no_chain(), nullptr, old);
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  ASSERT_FALSE(renamed->streams.empty());
  // The stream's schema already shows the new name before any batch is pulled, so the merge can
  // look the column up by that name.
  EXPECT_EQ(renamed->streams[0]->schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(renamed->streams[0]->schema()->field(0)->data_type()->id(), arrow::TypeId::UInt64);
  auto w2 = store->create(objstore::Path::from(dir.path()).child("j")).value();
  IvfModel ivf2 = model(3);
  ASSERT_TRUE(write_pq_partitions_v1(*w2, ivf2, std::move(renamed->streams), {}, 2));
  // Twelve rows over three partitions, which shows that the renamed column also carries its data
  // through the merge.
  EXPECT_EQ(ivf2.lengths, (std::vector<uint32_t>{4, 4, 4}));
}

// A buffer batch of the given row ids and partitions, codes as in rows(), in `width` bytes.
arrow::RecordBatch buffer_batch(std::vector<uint64_t> ids, std::vector<uint32_t> parts, int32_t width = 2) {
  // Ids and partitions must be of equal length, one of each per row. Two empty vectors are fine
  // and give a batch without rows, which the tests also use to get at the schema.
  std::vector<uint8_t> codes;
  for (uint64_t id : ids) {
    // Byte j of a code is (id + j) mod 256: id 300 at width 3 gives 44, 45, 46.
    for (int32_t j = 0; j < width; ++j) codes.push_back(static_cast<uint8_t>(id + static_cast<uint64_t>(j)));
  }
  auto schema = arrow::schema({arrow::field("_rowid", arrow::uint64(), true),
                               arrow::field("__pq_code", arrow::fixed_size_list(arrow::uint8(), width), true),
                               arrow::field("__ivf_part_id", arrow::uint32(), true)});
  return arrow::RecordBatch::try_new(
             schema, {arrow::UInt64Array::from_vector(ids),
                      arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(codes), width).value(),
                      arrow::UInt32Array::from_vector(parts)})
      .value();
}

// Needs at least one batch, because the file's schema comes from the first. A failed ASSERT leaves
// this helper only; the calling test carries on.
void write_buffer(const std::string& dir, const std::string& name, const std::vector<arrow::RecordBatch>& batches) {
  auto store = io::ObjectStore::local_scratch().value();
  auto w = table_format::v1_file_writer(*store, objstore::Path::from(dir).child(name),
                                        Schema::try_from_arrow(*batches.front().schema()).value())
               .value();
  // One write per batch: the tests count batches, including empty ones, when they work out where
  // sort tasks begin.
  for (const auto& b : batches) ASSERT_TRUE(w.write(std::span<const arrow::RecordBatch>(&b, 1)));
  ASSERT_TRUE(w.finish());
}

// Each stream's batches: (partition, row ids in the batch's order).
std::vector<std::pair<uint32_t, std::vector<uint64_t>>> drain(PartitionStream& s) {
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> out;
  for (;;) {
    auto b = s->next();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The check below ends the loop on an error, so a failing stream returns what was read so far.
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b || !b->has_value()) return out;
    const auto parts = arrow::as<arrow::UInt32Array>(*(*b)->column_by_name("__ivf_part_id")).values();
    // Checks that a batch never mixes partitions, which is what allows parts[0] to stand for the
    // whole batch. It needs at least one row, and that holds because empty partitions have no row
    // in a sorted file.
    EXPECT_TRUE(std::all_of(parts.begin(), parts.end(), [&](uint32_t p) { return p == parts[0]; }));
    const auto ids = arrow::as<arrow::UInt64Array>(*(*b)->column_by_name("_rowid")).values();
    out.emplace_back(parts[0], std::vector<uint64_t>(ids.begin(), ids.end()));
  }
}

// Buffers A (3 batches) and B (2), two batches a task: tasks at 0 (A0, A1), 2 (A2, B0) and
// 4 (B1, no rows). A sorted file holds one row per non-empty partition, ascending, and reads
// back a partition per batch.
TEST(LegacyShuffler, SortedFilesHoldOneRowPerPartition) {
  // Task 0 sees partition sizes 1, 3, 0, 2, 0, 0, so its file gets three rows. Task 2 starts with
  // A's empty batch and goes on into B, which shows that tasks run across buffer files.
  ScratchRoot scratch;
  objstore::testing::TempDir buffers;
  write_buffer(buffers.path(), "a.vimra",
               {buffer_batch({100, 101, 102, 103}, {3, 1, 3, 0}), buffer_batch({110, 111}, {1, 1}), buffer_batch({}, {})});
  write_buffer(buffers.path(), "b.vimra", {buffer_batch({200, 201}, {4, 0}), buffer_batch({}, {})});
  LegacyShuffleOptions o{6, 2, 2, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{"a.vimra", "b.vimra"}}};
  auto out = shuffle_dataset(nullptr, no_chain(), nullptr, o);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto dir = out->scratch->path();
  EXPECT_TRUE(std::filesystem::exists(dir / "sorted_0.vimra"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sorted_2.vimra"));
  // A task without rows leaves no file and yields no stream, hence two streams for three tasks
  // further down.
  EXPECT_FALSE(std::filesystem::exists(dir / "sorted_4.vimra"));
  // The file: one nullable column "partitions" of lists of the buffer's rows, a row each
  // for partitions 0, 1 and 3.
  {
    auto store = io::ObjectStore::local_scratch().value();
    auto scheduler = io::ScanScheduler::make(store, io::SchedulerConfig::for_store(*store).value()).value();
    auto file = scheduler->open_file(objstore::Path::from((dir / "sorted_0.vimra").string()), 0).value();
    auto reader = datafile::FileReader::open_cached(std::move(file), VimraCache::no_cache(), {}).value();
    EXPECT_EQ(reader->num_rows(), 3u);
    auto read = reader->read_stream_projected(io::ReadBatchParams::full(), 10, 1).value();
    ASSERT_EQ(read.schema->fields().size(), 1u);
    const auto& column = *read.schema->field(0);
    EXPECT_EQ(column.name(), "partitions");
    EXPECT_TRUE(column.is_nullable());
    // The list items are structs of all buffer columns, the partition id included, so a reader can
    // tell a row's partition without relying on its position in the file.
    const auto want = arrow::list(arrow::field("item", arrow::struct_(buffer_batch({}, {}).schema()->fields()), true));
    EXPECT_TRUE(column.data_type()->equals(*want)) << column.data_type()->to_string();
    int64_t rows = 0;
    while (auto b = read.stream->next().value()) {
      const auto& lists = arrow::as<arrow::ListArray>(*b->column(0));
      // Empty partitions are left out of the file instead of being stored as empty lists.
      for (int64_t i = 0; i < lists.length(); ++i) EXPECT_GT(lists.value_length(i), 0);
      rows += b->num_rows();
    }
    EXPECT_EQ(rows, 3);
  }
  ASSERT_EQ(out->streams.size(), 2u);
  EXPECT_TRUE(out->streams[0]->schema()->equals(*buffer_batch({}, {}).schema()));
  auto first = drain(out->streams[0]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (std::pair<uint32_t, std::vector<uint64_t>>{0, {103}}));
  // Rows 110 and 111 follow 101 because their batch comes second in the task.
  EXPECT_EQ(first[1], (std::pair<uint32_t, std::vector<uint64_t>>{1, {101, 110, 111}}));
  EXPECT_EQ(first[2].first, 3u);
  // Compared as a set, so the test does not fix the order of 100 and 102.
  EXPECT_EQ(std::set<uint64_t>(first[2].second.begin(), first[2].second.end()), (std::set<uint64_t>{100, 102}));
  auto second = drain(out->streams[1]);
  EXPECT_EQ(second, (std::vector<std::pair<uint32_t, std::vector<uint64_t>>>{{0, {201}}, {4, {200}}}));
  // The streams go before the folder whose files they read.
  out->streams.clear();
  out->scratch.reset();
  EXPECT_EQ(scratch.left(), 0u);
  // No buffers: no task, no stream. A task over buffers of two layouts is refused.
  LegacyShuffleOptions none{6, 2, 2, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{}}};
  auto empty = shuffle_dataset(nullptr, no_chain(), nullptr, none);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->streams.empty());
  write_buffer(buffers.path(), "c.vimra", {buffer_batch({300}, {2}, 3)});
  // A task size of 10 puts all three batches of the two files into one task. That is where code
  // widths 2 and 3 meet; the refusal is about batches sharing a task.
  LegacyShuffleOptions mixed{6, 10, 1, std::pair{std::filesystem::path(buffers.path()), std::vector<std::string>{"b.vimra", "c.vimra"}}};
  auto refused = shuffle_dataset(nullptr, no_chain(), nullptr, mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find("differ from the first batch's"), std::string::npos)
      << refused.error().to_string();
}

// The partition build looks at the stream's schema before it reads anything: the vector
// column by its exact name first, then the row ids; the writer is left untouched.
TEST(LegacyShuffler, ThePartitionBuildChecksItsColumnsBeforeReading) {
  const auto vec = arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true);
  const auto rowid = arrow::field("_rowid", arrow::uint64(), true);
  struct Case {
    const char* name;
    arrow::Fields fields;
    const char* refusal;
  };
  const Case cases[] = {
      {"no vector column", {rowid}, "column vec does not exist in data stream"},
      {"neither column", {arrow::field("x", arrow::uint64(), true)}, "column vec does not exist in data stream"},
      {"the name in another case", {arrow::field("Vec", vec->data_type(), true), rowid},
       "column vec does not exist in data stream"},
      {"no row ids", {vec}, "ROW ID is not set when building index partitions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by the first pull on the stream, so it tells a refusal based on the schema from one made
    // after reading.
    bool pulled = false;
    auto data = batch_stream(arrow::schema(c.fields),
                             rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                                 [&pulled]() -> Result<std::optional<arrow::RecordBatch>> {
                                   pulled = true;
                                   return std::optional<arrow::RecordBatch>();
                                 }));
    objstore::testing::TempDir dir;
    auto w = io::ObjectStore::local_scratch().value()->create(objstore::Path::from(dir.path()).child("i")).value();
    IvfModel ivf = model(2);
    // A minimal quantizer whose dimension matches the width of vec and of the model's centroids,
    // so no mismatch there can cause the refusal.
    ProductQuantizer pq;
    pq.num_sub_vectors = 1;
    pq.dimension = 2;
    auto r = build_pq_partitions_v1(std::move(data), "vec", ivf, pq, DistanceType::L2, std::pair<uint32_t, uint32_t>{0, 2},
                                    nullptr, LegacyShuffleOptions{2, 3, 2, std::nullopt}, *w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Schema);
    EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(pulled);
    // Neither the file nor the model may have changed when the columns are refused.
    EXPECT_EQ(w->tell(), 0u);
    EXPECT_TRUE(ivf.offsets.empty());
  }
}

// Rows `ids.front()` on, all of partition p, with the columns of rows().
arrow::RecordBatch rows_of(std::vector<uint64_t> ids, uint32_t p) {
  // Only the first id and the count are used, so ids must be consecutive: {20, 21} becomes
  // rows(20, 2). Passing 0 parts leaves out the partition column, which is then added once, last,
  // with the constant p.
  auto r = rows(ids.front(), ids.size(), 0);
  return RecordBatchExt::try_with_column(r, arrow::field("__ivf_part_id", arrow::uint32(), true),
                                         arrow::UInt32Array::from_vector(std::vector<uint32_t>(ids.size(), p)))
      .value();
}

TEST(LegacyShuffler, PartitionListBuilderGivesOneListEntryPerPartition) {
  // No rows: no builders, nothing to finish.
  {
    // The vector gives the expected row count of each partition, with the index as partition id.
    PartitionListBuilder b({2, 0, 3});
    ASSERT_TRUE(b.append_batch(rows(0, 0, 3)));
    EXPECT_TRUE(std::move(b).finish().value().empty());
  }
  // Sizes [2, 0, 3]: partition 2 in two slices keeps their order; rows for partition 1 (or
  // past the sizes) break the builder.
  PartitionListBuilder b({2, 0, 3});
  // Partition 2 arrives before partition 0, yet the lists come out by ascending partition. Its two
  // slices, {10} and then {20, 21}, add up to the announced 3 rows.
  ASSERT_TRUE(b.append_batch(rows_of({10}, 2)));
  ASSERT_TRUE(b.append_batch(rows_of({1, 2}, 0)));
  ASSERT_TRUE(b.append_batch(rows(0, 0, 3)));
  ASSERT_TRUE(b.append_batch(rows_of({20, 21}, 2)));
  // Partition 1 was announced with no rows, and 3 lies past the last index, 2. Both get the same
  // refusal, and the rows already appended stay intact, as the lists below show.
  for (uint32_t p : {1u, 3u}) {
    auto r = b.append_batch(rows_of({5}, p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_NE(r.error().to_string().find("partition size was zero but received data for partition"), std::string::npos);
  }
  // Another layout than the first batch's is refused, not copied into the wrong builders.
  auto other = arrow::RecordBatch::try_new(
                   arrow::schema({arrow::field("__ivf_part_id", arrow::uint32(), true)}),
                   {arrow::UInt32Array::from_vector(std::vector<uint32_t>{0})})
                   .value();
  EXPECT_EQ(b.append_batch(other).error().kind(), VimraError::Kind::InvalidInput);
  auto lists = std::move(b).finish().value();
  // Two lists for three sizes: a partition of size 0 gets none, so a list's position is not its
  // partition id.
  ASSERT_EQ(lists.size(), 2u);
  const std::vector<std::vector<uint64_t>> want{{1, 2}, {10, 20, 21}};
  for (size_t i = 0; i < 2; ++i) {
    const arrow::ListArray& l = *lists[i];
    EXPECT_EQ(l.length(), 1);
    EXPECT_FALSE(l.nulls().has_value());
    EXPECT_EQ(l.value_field()->name(), "item");
    EXPECT_TRUE(l.value_field()->is_nullable());
    EXPECT_EQ(l.value_offset(0), 0);
    EXPECT_EQ(l.value_offset(1), static_cast<int64_t>(want[i].size()));
    const auto& items = arrow::as<arrow::StructArray>(*l.values());
    EXPECT_TRUE(items.data_type()->equals(*arrow::struct_(rows_of({0}, 0).schema()->fields())));
    const auto ids = arrow::as<arrow::UInt64Array>(*items.column(0)).values();
    EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), want[i]);
    const auto& codes = arrow::as<arrow::FixedSizeListArray>(*items.column(1));
    // Looks at the last code byte, at index 2 * (n - 1) + 1. For {10, 20, 21} that is index 5 with
    // value 22, so the codes were appended in step with the ids.
    EXPECT_EQ(arrow::as<arrow::UInt8Array>(*codes.values()).value(2 * (want[i].size() - 1) + 1),
              static_cast<uint8_t>(want[i].back() + 1));
  }
  // Codes of 16 bytes a row, whatever their items are called; other column types and other
  // item types break the builder.
  const auto wide = arrow::field("__pq_code", arrow::fixed_size_list(arrow::field("element", arrow::uint8(), false), 16), true);
  std::vector<uint8_t> bytes(32);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  auto codes = arrow::FixedSizeListArray::try_new(wide->data_type()->field(), 16, arrow::UInt8Array::from_vector(bytes),
                                                  std::nullopt)
                   .value();
  auto two = arrow::RecordBatch::try_new(arrow::schema({wide, arrow::field("__ivf_part_id", arrow::uint32(), true)}),
                                         {codes, arrow::UInt32Array::from_vector(std::vector<uint32_t>{0, 0})})
                 .value();
  PartitionListBuilder w({2});
  ASSERT_TRUE(w.append_batch(two));
  auto wide_lists = std::move(w).finish();
  ASSERT_TRUE(wide_lists) << wide_lists.error().to_string();
  const auto& wide_items = arrow::as<arrow::StructArray>(*(*wide_lists)[0]->values());
  EXPECT_TRUE(wide_items.data_type()->equals(*arrow::struct_(two.schema()->fields())));
  const auto& wide_codes = arrow::as<arrow::FixedSizeListArray>(*wide_items.column(0));
  EXPECT_EQ(wide_codes.value_length(), 16);
  // Two rows of 16 bytes numbered 0 to 31: the last byte is right only if the full width of both
  // rows was copied.
  EXPECT_EQ(arrow::as<arrow::UInt8Array>(*wide_codes.values()).value(31), 31);
  struct Bad {
    arrow::FieldRef field;
    arrow::ArrayRef column;
    const char* refusal;
  };
  const Bad bad[] = {
      {arrow::field("x", arrow::float32(), true), arrow::Float32Array::from_vector(std::vector<float>{1.0f}),
       "Unexpected column type in shuffled file"},
      {arrow::field("x", arrow::fixed_size_list(arrow::float32(), 1), true),
       arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::vector<float>{1.0f}), 1).value(),
       "Unexpected fixed size list item type in shuffled file"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.refusal);
    auto batch = arrow::RecordBatch::try_new(
                     arrow::schema({c.field, arrow::field("__ivf_part_id", arrow::uint32(), true)}),
                     {c.column, arrow::UInt32Array::from_vector(std::vector<uint32_t>{0})})
                     .value();
    // Size 1 for partition 0 fits the batch's single row, so the column type is the one thing left
    // to refuse.
    PartitionListBuilder x({1});
    auto r = x.append_batch(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << r.error().to_string();
  }
}

TEST(LegacyShuffler, TheMergeOrder) {
  auto with = rows_of;
  // Two streams holding partition 1: the larger stream number is taken first.
  std::vector<PartitionStream> s;
  s.push_back(input({with({1}, 1), with({7}, 2)}, with({1}, 1).schema()));
  s.push_back(input({with({3}, 1)}, with({1}, 1).schema()));
  std::vector<PeekableStream> wrapped;
  MergeHeap heap;
  for (auto& x : s) {
    // The peeked slot starts empty, and advance() has to load the first batch before the stream
    // can take part in the merge.
    PeekableStream w{std::move(x), std::nullopt};
    ASSERT_TRUE(w.advance());
    // A heap entry is (partition, stream number). The number is taken before the stream is pushed,
    // so it equals the stream's index in wrapped.
    heap.emplace(1, wrapped.size());
    wrapped.push_back(std::move(w));
  }
  std::vector<arrow::ArrayRef> ids, codes;
  // The lowest partition waiting is 1, so asking for 0 succeeds, collects nothing and leaves the
  // heap ready for the next call.
  ASSERT_TRUE(collect_partition_batches(0, heap, wrapped, ids, codes, std::string("__pq_code")));
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(collect_partition_batches(1, heap, wrapped, ids, codes, std::string("__pq_code")));
  ASSERT_EQ(ids.size(), 2u);
  // Stream 1 holds row 3 and stream 0 holds row 1, so on equal partitions the later stream's rows
  // are written first.
  EXPECT_EQ(arrow::as<arrow::UInt64Array>(*ids[0]).value(0), 3u);
  EXPECT_EQ(arrow::as<arrow::UInt64Array>(*ids[1]).value(0), 1u);
  // Once its batch for partition 1 was taken, stream 0 moved on and went back into the heap under
  // its next partition, 2.
  EXPECT_EQ(heap.top(), (std::pair<uint32_t, size_t>{2, 0}));
  // The code column is looked up by the name passed in, and a wrong name gives an error once there
  // is a batch to take.
  auto missing = collect_partition_batches(2, heap, wrapped, ids, codes, std::string("codes"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("code column codes not found"), std::string::npos);
}

}  // namespace
}  // namespace vimra::index
