/*
 * Drives IvfIndexBuilder stage by stage over a small table and checks what each stage demands,
 * which rows reach the index and how errors surface. The usual path is to set an IVF model and a
 * quantizer, attach rows through shuffle_data, call build, then reopen the index and read its row
 * ids back. Table rows and hand-made streams use the same vector formula, so row r means the same
 * vector in both. Other cases feed the build from a scan, from precomputed buffers or from an
 * existing index. Fixed generator seeds keep training repeatable.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/field.h"
#include "vimra-index/common/metrics.h"
#include "vimra/vector_build/ivf_builder_impl.h"
#include "vimra/tests/vector_fixtures.h"

namespace vimra {
namespace {

// Each call of the returned function starts a new generator from the same seed, so every user of
// the source sees the same sequence however many others drew before it.
GeneratorSource seeded(uint8_t seed) {
  return [seed] {
    std::array<uint8_t, 32> bytes{};
    bytes[0] = seed;
    return Xoshiro256pp::from_seed(bytes);
  };
}

using index::DistanceType;
using testing_fixtures::vector_table;

// Prefers the wrapped error's own text, so the expected strings below need not include what the
// outer error adds around it.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// Places rows around four levels, 0, 10, 20 and 30, by r % 4. Row 9 gives c = 10 and the vector
// {10.2, 9.6, 10, 0}. The pattern repeats only after 420 rows, so the 300 rows of the table are
// all different.
std::vector<float> vector_of_row(int32_t r) {
  const float c = static_cast<float>(r % 4) * 10;
  return {c + static_cast<float>(r % 7) / 10, c - static_cast<float>(r % 5) / 10, c, static_cast<float>(r % 3)};
}

// Rows [first, end) of the table as a stream of `_rowid` (= row number) and "vec".
index::PartitionStream rows_stream(int32_t first, int32_t end, std::string row_id_name = "_rowid") {
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (int32_t r = first; r < end; ++r) {
    ids.push_back(static_cast<uint64_t>(r));
    auto v = vector_of_row(r);
    values.insert(values.end(), v.begin(), v.end());
  }
  // The list size of 4 must match the length of vector_of_row; `value()` makes a mismatch fail at
  // once.
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 4).value();
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field(row_id_name, arrow::uint64(), true), arrow::field("vec", vec->data_type(), true)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(ids), vec}).value();
  // The whole range travels as a single batch.
  return index::batch_stream(schema, rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}));
}

// Reads the stored row ids of each partition without searching, so neither distances nor `k` can
// hide a row. Being a set, the result does not show a row stored twice. Failures use EXPECT
// because ASSERT cannot return from a function with a result.
template <typename S, typename Q>
std::set<uint64_t> indexed_rows(const Dataset& ds, const std::string& uuid) {
  auto ix = index::IVFIndex<S, Q>::try_new(ds.object_store, ds.base.child("_indices"), uuid, nullptr,
                                           VimraCache::no_cache(), VimraCache::no_cache());
  EXPECT_TRUE(ix) << ix.error().to_string();
  std::set<uint64_t> out;
  if (!ix) return out;
  for (size_t p = 0; p < (*ix)->total_partitions(); ++p) {
    auto storage = (*ix)->storage().load_partition(p);
    EXPECT_TRUE(storage);
    if (storage)
      for (uint64_t id : storage->row_ids()) out.insert(id);
  }
  return out;
}

// Every test gets its own directory and a fresh table of 300 rows, so uuids need to be unique only
// within a test.
class IvfDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = vector_table(dir_.path() + "/t", arrow::float32(), 4, 300,
                          [](int32_t r) -> std::optional<std::vector<float>> { return vector_of_row(r); });
    ASSERT_TRUE(t) << t.error().to_string();
    table_ = std::make_shared<const Dataset>(std::move(*t));
  }
  // The same `_indices` folder that the readers are given, so a built index is found again by its
  // uuid alone.
  objstore::Path index_dir(const std::string& uuid) const { return table_->base.child("_indices").child(uuid); }
  // Leaves the model, quantizer and rows for the test to attach. Parameters that are not passed
  // stay nullopt, so a test that builds has to give at least those of the sub index.
  template <typename S, typename Q>
  IvfIndexBuilder<S, Q> builder(const std::string& uuid, std::optional<typename SubIndexBuild<S>::Params> sub = {},
                                std::optional<typename QuantizerTraining<Q>::Params> qp = {}) {
    // Four partitions, one for each of the four levels in vector_of_row.
    IvfBuildParams ivf(4);
    ivf.max_iters = 10;
    auto b = IvfIndexBuilder<S, Q>::create(table_, "vec", index_dir(uuid), DistanceType::L2, ivf, std::move(qp),
                                           std::move(sub));
    EXPECT_TRUE(b) << b.error().to_string();
    // Has to be set before any training, or the centroids would not come from the fixed seed.
    b->generators = seeded(5);
    return std::move(*b);
  }
  objstore::testing::TempDir dir_;
  std::shared_ptr<const Dataset> table_;
};

using FlatBuilder = IvfIndexBuilder<index::FlatIndex, index::FlatQuantizer>;

// Supplies one missing part at a time and expects the error to move on to the next, which pins the
// order of the checks: IVF, quantizer, sub index parameters, then the reader.
TEST_F(IvfDriver, StagesCheckWhatTheEarlierStagesLeft) {
  // A null dataset is accepted at creation and reported only by the stage that scans it.
  auto b = FlatBuilder::create(nullptr, "vec", index_dir("x"), DistanceType::L2, std::nullopt, std::nullopt,
                               std::nullopt);
  ASSERT_TRUE(b) << b.error().to_string();
  auto no_ivf = b->build_partitions();
  ASSERT_FALSE(no_ivf);
  EXPECT_EQ(no_ivf.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(text_of(no_ivf.error()), "IVF not set before building partitions");
  EXPECT_EQ(text_of(b->shuffle_dataset().error()), "dataset not set before shuffling");
  EXPECT_EQ(text_of(b->shuffle_data(rows_stream(0, 3)).error()), "IVF not set before shuffle data");

  // Sixteen zeros in lists of four make four centroids of dimension 4. Their values do not matter,
  // as no row is assigned to them.
  auto centroids = arrow::FixedSizeListArray::try_new_from_values(
                       arrow::Float32Array::from_vector(std::vector<float>(16, 0.0f)), 4)
                       .value();
  b->with_ivf(index::IvfModel::create(centroids, std::nullopt));
  EXPECT_EQ(text_of(b->build_partitions().error()), "quantizer not set before building partition");
  EXPECT_EQ(text_of(b->shuffle_data(rows_stream(0, 3)).error()), "quantizer not set before shuffle data");
  b->with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  EXPECT_EQ(text_of(b->build_partitions().error()), "sub index params not set before building partition");
  b->sub_index_params = index::FlatBuildParams{};
  EXPECT_EQ(text_of(b->build_partitions().error()), "shuffle reader not set before building partitions");
  // IVF and quantizer are set by now, so removing the shuffler makes it the first thing found
  // missing.
  b->shuffler = nullptr;
  EXPECT_EQ(text_of(b->shuffle_data(rows_stream(0, 3)).error()), "shuffler not set before shuffle data");
  // No input: an empty reader, whatever else is missing.
  ASSERT_TRUE(b->shuffle_data(nullptr));
  EXPECT_NE(dynamic_cast<index::EmptyShuffleReader*>(b->shuffle_reader.get()), nullptr);
  // The same call failed above for want of a reader; an empty reader is enough for it to succeed.
  EXPECT_TRUE(b->build_partitions());

  auto not_vector = builder<index::FlatIndex, index::FlatQuantizer>("y", index::FlatBuildParams{});
  // Redirects an otherwise complete builder to the "id" column, so the column is the only thing
  // left to refuse.
  not_vector.column = "id";
  not_vector.with_ivf(index::IvfModel::create(centroids, std::nullopt)).with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  ASSERT_FALSE(not_vector.shuffle_dataset());
}

// A first batch that fails stops the shuffle before the shuffler sees anything: the error
// is told whole behind the stage's words, and the reader the builder had stays.
TEST_F(IvfDriver, AFailingFirstBatchStopsTheShuffleAndKeepsTheReader) {
  auto b = builder<index::FlatIndex, index::FlatQuantizer>("z", index::FlatBuildParams{}, index::FlatBuildParams{});
  auto centroids = arrow::FixedSizeListArray::try_new_from_values(
                       arrow::Float32Array::from_vector(std::vector<float>(16, 0.0f)), 4)
                       .value();
  b.with_ivf(index::IvfModel::create(centroids, std::nullopt)).with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  // Gives the builder a reader first, so there is something to keep when the next shuffle fails.
  ASSERT_TRUE(b.shuffle_data(nullptr));
  // A plain pointer, used only to compare identity; the builder still owns the reader.
  const index::ShuffleReader* before = b.shuffle_reader.get();
  const VimraError damaged = VimraError::corrupt_file("data/a.vimra", "a page is cut short");
  auto schema = rows_stream(0, 1)->schema();
  // The schema is a valid one and only the pull fails, so the error comes from reading the batch
  // and not from a check of the columns.
  auto failing = index::batch_stream(
      schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                  [damaged]() -> Result<std::optional<arrow::RecordBatch>> { return std::unexpected(damaged); }));
  auto stopped = b.shuffle_data(std::move(failing));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(text_of(stopped.error()), "do this better: error reading first batch: " + damaged.debug_string());
  // Asks for the file name by itself, so it must remain visible even if the debug format changes.
  EXPECT_NE(text_of(stopped.error()).find("data/a.vimra"), std::string::npos);
  EXPECT_EQ(b.shuffle_reader.get(), before);
}

TEST_F(IvfDriver, AttachedRowsSkipTheScanRetrainRescansAndTheLossCountsOnce) {
  const std::string uuid = "00000000-0000-0000-0000-00000000000a";
  auto b = builder<index::FlatIndex, index::FlatQuantizer>(uuid, index::FlatBuildParams{}, index::FlatBuildParams{});
  // Trained before any rows are attached, because shuffle_data refuses to run without an IVF model
  // and a quantizer. Training reads the full table, while only part of it is indexed below.
  auto model = load_or_build_ivf(table_.get(), "vec", DistanceType::L2, b.ivf_params, std::nullopt, false, b.generators);
  ASSERT_TRUE(model) << model.error().to_string();
  b.with_ivf(*model).with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  // Attaches 100 of the 300 rows. If build scanned the table after all, the index would hold the
  // other 200 as well.
  ASSERT_TRUE(b.shuffle_data(rows_stream(0, 100)));
  auto built = b.build();
  ASSERT_TRUE(built) << built.error().to_string();
  std::set<uint64_t> first100;
  for (uint64_t i = 0; i < 100; ++i) first100.insert(i);
  EXPECT_EQ((indexed_rows<index::FlatIndex, index::FlatQuantizer>(*table_, uuid)), first100);
  // The index's loss is the shuffle's total, once.
  auto ix = index::IvfFlatIndex::try_new(table_->object_store, table_->base.child("_indices"), uuid, nullptr,
                                         VimraCache::no_cache(), VimraCache::no_cache());
  ASSERT_TRUE(ix);
  ASSERT_TRUE(b.shuffle_reader->total_loss().has_value());
  EXPECT_GT(*b.shuffle_reader->total_loss(), 0.0);
  // A loss counted twice would come out at double the total. The fallback of -1 makes a missing
  // loss fail too, as the total was just shown to be positive.
  EXPECT_DOUBLE_EQ((*ix)->ivf_model().loss.value_or(-1), *b.shuffle_reader->total_loss());

  const std::string again = "00000000-0000-0000-0000-00000000000b";
  auto r = builder<index::FlatIndex, index::FlatQuantizer>(again, index::FlatBuildParams{}, index::FlatBuildParams{});
  r.with_ivf(*model).with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  ASSERT_TRUE(r.shuffle_data(rows_stream(0, 100)));
  // Set after the rows were attached, so the build has to drop them and scan the table: 300 rows
  // are expected, not 100.
  r.with_retrain(true);
  ASSERT_TRUE(r.build());
  EXPECT_EQ((indexed_rows<index::FlatIndex, index::FlatQuantizer>(*table_, again)).size(), 300u);
}

TEST_F(IvfDriver, PrecomputedShuffleBuffersAreReadInsteadOfTheColumn) {
  // A dataset of "row_id" and "vec" rows 1000..1039, named by its "data" folder.
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (int32_t r = 0; r < 40; ++r) {
    // Ids from 1000 up cannot come from the table, whose rows are numbered 0 to 299, so finding
    // them in the index shows where the rows were read from.
    ids.push_back(1000 + static_cast<uint64_t>(r));
    auto v = vector_of_row(r);
    values.insert(values.end(), v.begin(), v.end());
  }
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 4).value();
  // The id column is called "row_id" here, without the underscore and suffix of the `_rowid` that
  // streams carry.
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("row_id", arrow::uint64(), false), arrow::field("vec", vec->data_type(), true)});
  auto buffers = InsertBuilder(dir_.path() + "/buffers")
                     .execute(testing_fixtures::stream_of(
                                  {arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(ids), vec}).value()}),
                              Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(buffers) << buffers.error().to_string();

  const std::string uuid = "00000000-0000-0000-0000-00000000000c";
  auto b = builder<index::FlatIndex, index::FlatQuantizer>(uuid, index::FlatBuildParams{}, index::FlatBuildParams{});
  // The list of file names is left empty, so the folder alone says what to read. No model,
  // quantizer or rows are attached either, which leaves training and shuffling to build itself.
  b.ivf_params->precomputed_shuffle_buffers =
      std::make_pair(objstore::Path::from(dir_.path() + "/buffers/data"), std::vector<std::string>{});
  auto built = b.build();
  ASSERT_TRUE(built) << built.error().to_string();
  std::set<uint64_t> want(ids.begin(), ids.end());
  EXPECT_EQ((indexed_rows<index::FlatIndex, index::FlatQuantizer>(*table_, uuid)), want);
}

TEST_F(IvfDriver, MultivectorColumnsAreScannedSixtyFourRowsAtATime) {
  // 200 rows of two 2-d vectors each.
  std::vector<int32_t> offsets{0};
  std::vector<float> values;
  for (int32_t r = 0; r < 200; ++r) {
    values.insert(values.end(), {float(r), 1, 1, float(r)});
    offsets.push_back(offsets.back() + 2);
  }
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  auto item = arrow::field("item", vectors->data_type(), true);
  auto lists = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)), vectors, std::nullopt).value();
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("mv", arrow::list(item), true)});
  auto mv = InsertBuilder(dir_.path() + "/mv")
                .execute(testing_fixtures::stream_of({arrow::RecordBatch::try_new(schema, {lists}).value()}),
                         Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(mv) << mv.error().to_string();
  // With the batch size set from outside, the bounds of 64 below would no longer say anything
  // about the scan's own choice.
  if (std::getenv("VIMRA_DEFAULT_BATCH_SIZE") != nullptr) GTEST_SKIP() << "the batch size is set for this run";
  // Pulls the stream to its end and returns the number of rows, with the biggest batch left in
  // `largest`. A failed pull is recorded and ends the loop, so an error cannot make it spin.
  auto count_batches = [](const Dataset& ds, const std::string& column, size_t* largest) {
    auto stream = ivf_build_detail::shuffle_source(ds, column, std::nullopt);
    EXPECT_TRUE(stream) << stream.error().to_string();
    size_t rows = 0;
    *largest = 0;
    for (;;) {
      auto next = (*stream)->next();
      EXPECT_TRUE(next);
      // Two layers: the result may be an error, and a good result may be empty at the end of the
      // stream. The error has to be tested first, since `*next` needs a value.
      if (!next || !*next) break;
      EXPECT_NE((*next)->column_by_name("_rowid"), nullptr);
      *largest = std::max(*largest, static_cast<size_t>((*next)->num_rows()));
      rows += static_cast<size_t>((*next)->num_rows());
    }
    return rows;
  };
  size_t largest = 0;
  // At 64 rows or fewer to a batch, 200 rows take at least four, for example 64, 64, 64 and 8.
  EXPECT_EQ(count_batches(*mv, "mv", &largest), 200u);
  EXPECT_LE(largest, 64u);
  EXPECT_EQ(count_batches(*table_, "vec", &largest), 300u);
  // The single-vector column must exceed the bound, which shows that the limit belongs to
  // multivector columns and not to every scan.
  EXPECT_GT(largest, 64u);
}

// An error of the scan that feeds the shuffle reaches the build as IO holding the SQL
// error's display text, whatever its kind: only the text survives; batches before it stand.
TEST(IvfShuffleSource, ScanErrorsArriveAsIoWithTheirText) {
  auto schema = arrow::schema({arrow::field("v", arrow::float32())});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Float32Array::from_vector({1, 2})}).value();
  struct Case {
    const char* name;
    sql::SqlError error;
  };
  // Three different origins with one expected outcome: the kind always becomes IO, so only the
  // text can tell them apart.
  const Case cases[] = {
      {"a damaged file met inside the plan",
       VimraError::corrupt_file("data/a.vimra", "a page is cut short").into_sql_engine_error()},
      {"a planning error", sql::SqlError::plan("no such column")},
      {"an engine error handed over whole", sql::SqlError::wrap_external(VimraError::index("broken"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = ivf_build_detail::from_sql_stream(
        sql::stream_from_fn(schema, [batch, error = c.error, pulls = 0]() mutable -> sql::BatchResult {
          // The first pull hands over a good batch and each later one fails, so the error arrives
          // in the middle of the stream.
          if (pulls++ == 0) return std::optional<arrow::RecordBatch>(batch);
          return std::unexpected(error);
        }));
    auto first = stream->next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->num_rows(), 2);
    auto next = stream->next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind(), VimraError::Kind::IO) << next.error();
    // Stops the test before the next line would follow a null source.
    ASSERT_NE(next.error().source(), nullptr);
    EXPECT_EQ(next.error().source()->to_string(), c.error.to_string());
  }
}

// Builds one index over all 300 rows in one go and another from an old index of rows 0 to 199 plus
// the new rows 200 to 299, then requires equal answers from each partition.
TEST_F(IvfDriver, ARebuildFromAnExistingPqIndexSearchesLikeOneFromScratch) {
  using Pq = IvfIndexBuilder<index::FlatIndex, index::ProductQuantizer>;
  PQBuildParams pq;
  // Splits the 4 values of a row into 2 parts of 2. With 4 bits each part picks one of 16
  // centroids.
  pq.num_sub_vectors = 2;
  pq.num_bits = 4;
  pq.max_iters = 10;
  pq.generators = seeded(9);
  const std::string old_uuid = "00000000-0000-0000-0000-0000000000a1";
  auto first = builder<index::FlatIndex, index::ProductQuantizer>(old_uuid, index::FlatBuildParams{}, pq);
  // One model and one quantizer serve all three builders. Trained separately, they could give
  // other partitions or codes, and the distances could not be compared.
  auto model = load_or_build_ivf(table_.get(), "vec", DistanceType::L2, first.ivf_params, std::nullopt, false,
                                 first.generators);
  ASSERT_TRUE(model);
  auto quantizer = load_or_build_quantizer<index::ProductQuantizer>(table_.get(), "vec", DistanceType::L2, pq,
                                                                    std::nullopt, *model, false, first.generators);
  ASSERT_TRUE(quantizer) << quantizer.error().to_string();
  first.with_ivf(*model).with_quantizer(*quantizer);
  ASSERT_TRUE(first.shuffle_data(rows_stream(0, 200)));
  ASSERT_TRUE(first.build());
  auto old = index::IvfPqIndex::try_new(table_->object_store, table_->base.child("_indices"), old_uuid, nullptr,
                                        VimraCache::no_cache(), VimraCache::no_cache());
  ASSERT_TRUE(old) << old.error().to_string();

  const std::string merged_uuid = "00000000-0000-0000-0000-0000000000a2";
  Pq merged = builder<index::FlatIndex, index::ProductQuantizer>(merged_uuid, index::FlatBuildParams{}, pq);
  // The old index supplies its rows in coded form, which fits only because the new builder holds
  // the same model and quantizer.
  merged.with_ivf(*model).with_quantizer(*quantizer).with_existing_indices({*old});
  ASSERT_TRUE(merged.shuffle_data(rows_stream(200, 300)));
  auto built = merged.build();
  ASSERT_TRUE(built) << built.error().to_string();

  const std::string scratch_uuid = "00000000-0000-0000-0000-0000000000a3";
  Pq scratch = builder<index::FlatIndex, index::ProductQuantizer>(scratch_uuid, index::FlatBuildParams{}, pq);
  scratch.with_ivf(*model).with_quantizer(*quantizer);
  ASSERT_TRUE(scratch.shuffle_data(rows_stream(0, 300)));
  ASSERT_TRUE(scratch.build());

  // Opens without a cache, so each index is read from its own files; `value()` turns a failure to
  // open into an immediate stop.
  auto open = [&](const std::string& uuid) {
    return index::IvfPqIndex::try_new(table_->object_store, table_->base.child("_indices"), uuid, nullptr,
                                      VimraCache::no_cache(), VimraCache::no_cache())
        .value();
  };
  auto a = open(merged_uuid);
  auto c = open(scratch_uuid);
  index::NoOpMetricsCollector metrics;
  for (int32_t qi = 0; qi < 8; ++qi) {
    index::VectorQuery q;
    q.column = "vec";
    // Uses rows 0, 37, 74 up to 259 as queries, which between them touch all four levels.
    q.key = arrow::Float32Array::from_vector(vector_of_row(qi * 37));
    // As large as the whole table, so no partition has to drop a row and the comparison covers
    // each one.
    q.k = 300;
    for (size_t p = 0; p < a->total_partitions(); ++p) {
      auto x = a->search_in_partition(p, q, nullptr, metrics);
      auto y = c->search_in_partition(p, q, nullptr, metrics);
      ASSERT_TRUE(x && y);
      // Same rows with the same codes: the same distance for every row id.
      std::map<uint64_t, float> dx, dy;
      for (auto* pair : {&*x, &*y}) {
        const auto& d = static_cast<const arrow::Float32Array&>(*pair->column_by_name("_distance"));
        const auto& ids = static_cast<const arrow::UInt64Array&>(*pair->column_by_name("_rowid"));
        // Tells the two answers apart by address, so one loop can fill both maps.
        auto& into = pair == &*x ? dx : dy;
        for (int64_t i = 0; i < pair->num_rows(); ++i) into[ids.value(i)] = d.value(i);
      }
      // Keyed by row id, so the order of the rows does not matter. Distances must be equal to the
      // last bit, and a row found in only one of the two indices fails the check as well.
      EXPECT_EQ(dx, dy);
    }
  }
}

}  // namespace
}  // namespace vimra
