/*
 * Covers IVF training from the choice of rows to the finished centroids. The first tests check the
 * random bins of rows on their own; later ones sample real tables, where those bins decide which
 * vectors are read, and then train on samples or tables directly. Seeded generator sources make
 * the random steps repeatable, so a test can replay the same bin sequence and compare results
 * exactly. The final entry point is checked for its order of tests and for whether it copies,
 * retrains or trains anew.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra/vector_build/ivf_training.h"
#include "vimra/tests/vector_fixtures.h"

namespace vimra {
namespace {

// Returns a factory rather than a generator: each call starts the same sequence again, which lets
// one test run the bins and the sampler from equal states.
GeneratorSource seeded(uint8_t seed) {
  return [seed] {
    std::array<uint8_t, 32> bytes{};
    bytes[0] = seed;
    return Xoshiro256pp::from_seed(bytes);
  };
}

TEST(RandomSampleBins, EveryBinOnceWithItsRowRange) {
  struct Case {
    const char* name;
    // The sizes block and width are in bytes; hint is the number of rows the caller hopes to get.
    uint64_t rows, hint, block, width;
    uint64_t rows_per_bin, bins;
  };
  // A bin holds block / width rows, at least 1, and the bin count is rows / rows_per_bin rounded
  // up. So 4096 / 4 = 1024 rows per bin makes 10 bins of 10,000 rows, 2 / 8 is raised to 1, and
  // width 0 gives 4 / 1 = 4 rows, hence 3 bins for 10 rows.
  const Case cases[] = {
      {"no rows", 0, 10, 4096, 4, 1024, 0},
      {"block smaller than a row", 7, 100, 2, 8, 1, 7},
      {"10,000 rows of 4 bytes", 10000, 10000, 4096, 4, 1024, 10},
      {"hint 0: small path, no starting bins", 5000, 0, 4096, 4, 1024, 5},
      {"5 x hint equal to the rows: shuffle path", 5000, 1000, 400, 4, 100, 50},
      {"small sample", 100000, 1000, 400, 4, 100, 1000},
      {"a single bin", 3, 0, 4096, 4, 1024, 1},
      {"row width 0 counts as 1", 10, 10, 4, 0, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBins bins = random_sample_bins(c.rows, c.hint, c.block, c.width, seeded(7));
    EXPECT_EQ(bins.rows_per_bin(), c.rows_per_bin);
    EXPECT_EQ(bins.num_bins(), c.bins);
    std::set<uint64_t> seen;
    std::vector<uint64_t> order;
    uint64_t rows = 0;
    while (auto bin = bins.next()) {
      ASSERT_LT(*bin, c.bins);
      // A repeated bin would put the same rows into a sample twice.
      EXPECT_TRUE(seen.insert(*bin).second) << "bin " << *bin << " twice";
      order.push_back(*bin);
      auto [start, end] = bins.range(*bin);
      EXPECT_EQ(start, *bin * c.rows_per_bin);
      // The end is clipped to the row count, so a short last bin does not point past the table.
      EXPECT_EQ(end, std::min(start + c.rows_per_bin, c.rows));
      rows += end - start;
    }
    // No bin repeated, the full number of bins seen and the row total together prove that the bins
    // cover the table exactly once.
    EXPECT_EQ(seen.size(), c.bins);
    EXPECT_EQ(rows, c.rows);
    // Once exhausted, the sequence stays empty instead of starting over.
    EXPECT_FALSE(bins.next());
  }
  // The example of 10,000 rows: the last bin covers rows 9216 to 9999.
  SampleBins ten = random_sample_bins(10000, 10000, 4096, 4, seeded(1));
  EXPECT_EQ(ten.range(9), (RowRange{9216, 10000}));
}

// The small-sample path chooses hint / rows_per_bin starting bins at random; over many draws
// each bin starts about equally often.
TEST(RandomSampleBins, SmallSampleStartsUniformly) {
  // Generators drawn from one seeded stream: neighbouring seeds would start correlated.
  auto master = std::make_shared<Xoshiro256pp>(seeded(11)());
  GeneratorSource independent = [master] {
    return Xoshiro256pp({master->next_u64(), master->next_u64(), master->next_u64(), master->next_u64()});
  };
  std::vector<int> starts(20, 0);
  for (int s = 0; s < 200; ++s) {
    SampleBins bins = random_sample_bins(3000, 550, 600, 4, independent);  // 150 rows per bin, 20 bins, 3 first
    ASSERT_EQ(bins.num_bins(), 20u);
    // Only the first three bins are counted, 550 / 150 = 3, because they are the ones chosen at
    // random as starts.
    for (int i = 0; i < 3; ++i) ++starts[*bins.next()];
  }
  // 200 draws of 3 starts over 20 bins average 30 per bin. Each count has a standard deviation of
  // about 5 (the root of 200 x 0.15 x 0.85), so 18 is wide enough for chance yet catches a bin
  // that is hardly ever chosen.
  for (int count : starts) EXPECT_NEAR(count, 30, 18);
}

}  // namespace
}  // namespace vimra

// ---- sampling and training over real tables ----

namespace vimra {
namespace {

using linalg::DistanceType;
using testing_fixtures::vector_table;

// Looks through a wrapping error to its cause, so the tests can compare the exact message.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// Eight clusters around (c, -c, 2c, ...) with a small spread; every vector distinct.
std::optional<std::vector<float>> clustered(int32_t r, int32_t dim) {
  std::vector<float> v(dim);
  const int32_t c = r % 8;
  // Row 9 has c = 1 and starts 10.11, 11.12, 12.00. The last term stays below 0.13 while
  // neighbouring clusters are 10 apart, so the clusters never overlap.
  for (int32_t j = 0; j < dim; ++j) v[j] = static_cast<float>(c * 10 + (j % 3)) + static_cast<float>((r * 7 + j) % 13) / 100;
  return v;
}

TEST(SampleTrainingVectors, PathsBySizeAndNullability) {
  objstore::testing::TempDir dir;
  // The last element is the row number: every vector distinct.
  auto table = vector_table(
      dir.path() + "/t", arrow::float32(), 4, 1000,
      [](int32_t r) {
        auto v = clustered(r, 4);
        (*v)[3] = static_cast<float>(r);
        return v;
      },
      /*nullable=*/false, 300);
  ASSERT_TRUE(table) << table.error().to_string();
  // All rows, then random distinct rows.
  auto all = sample_training_vectors(*table, "vec", 1000, seeded(3));
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ((*all)->length(), 1000);
  // One row fewer than the table holds is enough to leave the path that takes all rows.
  auto some = sample_training_vectors(*table, "vec", 999, seeded(3));
  ASSERT_TRUE(some) << some.error().to_string();
  ASSERT_EQ((*some)->length(), 999);
  std::set<std::vector<float>> distinct;
  auto values = std::static_pointer_cast<const arrow::Float32Array>((*some)->values());
  for (int64_t i = 0; i < 999; ++i) {
    // The row's start comes from value_offset, not i * 4, so the read stays right if the array is
    // a slice.
    const float* row = values->values().data() + (*some)->value_offset(i);
    distinct.insert(std::vector<float>(row, row + 4));
  }
  // Since the last element is the row number, 999 distinct vectors mean that no row was drawn
  // twice.
  EXPECT_EQ(distinct.size(), 999u);

  auto missing = sample_training_vectors(*table, "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), "Sample training data: column nope does not exist in schema");
  // A column that exists but holds no vectors gets its own message, separate from the one for an
  // absent column.
  auto plain = sample_training_vectors(*table, "id", 10);
  ASSERT_FALSE(plain);
  EXPECT_EQ(text_of(plain.error()), "Sample training data: column id is not a FixedSizeListArray");
}

TEST(SampleTrainingVectors, NullableColumnsSkipNulls) {
  objstore::testing::TempDir dir;
  // Rows 0, 3, 6 and so on are null: 1000 of the 3000, leaving 2000 vectors.
  auto some_null = vector_table(dir.path() + "/a", arrow::float32(), 4, 3000, [](int32_t r) {
    return r % 3 == 0 ? std::nullopt : clustered(r, 4);
  });
  ASSERT_TRUE(some_null) << some_null.error().to_string();
  // Random chunks: exactly n vectors, none null.
  auto chunks = sample_training_vectors(*some_null, "vec", 500, seeded(5));
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  EXPECT_EQ((*chunks)->length(), 500);
  EXPECT_EQ((*chunks)->null_count(), 0);
  // All rows with a vector.
  auto every = sample_training_vectors(*some_null, "vec", 5000);
  ASSERT_TRUE(every) << every.error().to_string();
  EXPECT_EQ((*every)->length(), 2000);
  EXPECT_EQ((*every)->null_count(), 0);

  // With only nulls the two paths differ: the chunk path (100 of 3000) fails because it gathers no
  // batch, while the full read (5000) succeeds with an empty array. Callers must be ready for
  // both.
  auto none = vector_table(dir.path() + "/b", arrow::float32(), 4, 3000, [](int32_t) { return std::nullopt; });
  ASSERT_TRUE(none) << none.error().to_string();
  auto refused = sample_training_vectors(*none, "vec", 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(text_of(refused.error()).find("Sample training data: "), std::string::npos);
  EXPECT_NE(text_of(refused.error()).find("Cannot interleave zero RecordBatches"), std::string::npos)
      << text_of(refused.error());
  auto empty = sample_training_vectors(*none, "vec", 5000);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ((*empty)->length(), 0);
}

// The random-chunks sample holds exactly the valid rows of the seeded bin sequence, bin after
// bin in sequence order, up to n; bins cross fragment ends and the read is cut mid-bin.
TEST(SampleTrainingVectors, RandomChunksAreTheSeededBinsInTheirOrder) {
  objstore::testing::TempDir dir;
  const int32_t rows = 6000;
  auto table = vector_table(
      dir.path() + "/t", arrow::float32(), 4, rows,
      [](int32_t r) -> std::optional<std::vector<float>> {
        if (r % 3 == 0 || (r >= 2048 && r < 2304)) return std::nullopt;  // one bin wholly null
        return std::vector<float>{1, 2, 3, static_cast<float>(r)};
      },
      /*nullable=*/true, 1000);
  ASSERT_TRUE(table) << table.error().to_string();
  for (uint64_t n : {uint64_t{1}, uint64_t{700}, uint64_t{1100}}) {
    SCOPED_TRACE(n);
    for (uint8_t seed : {uint8_t{5}, uint8_t{9}}) {
      // Replays the bins the sampler will draw. The row count, n, block size and seed must equal
      // the sampler's inputs, and 16 is the width of a row: four floats of 4 bytes. A change to
      // any of them gives other bins and a false mismatch.
      SampleBins bins = random_sample_bins(rows, n, table->object_store->block_size, 16, seeded(seed));
      std::vector<float> expected;
      // Bins are added whole until at least n valid rows are collected; the resize below then cuts
      // the surplus, which mirrors a read that stops in the middle of a bin.
      while (expected.size() < n) {
        auto bin = bins.next();
        ASSERT_TRUE(bin);
        auto [start, end] = bins.range(*bin);
        for (uint64_t r = start; r < end; ++r) {
          // Must repeat the null rule of the table above, since a null row uses up its place in
          // the bin without giving a vector.
          if (r % 3 != 0 && !(r >= 2048 && r < 2304)) expected.push_back(static_cast<float>(r));
        }
      }
      expected.resize(n);
      auto sample = sample_training_vectors(*table, "vec", n, seeded(seed));
      ASSERT_TRUE(sample) << sample.error().to_string();
      ASSERT_EQ((*sample)->length(), static_cast<int64_t>(n));
      EXPECT_EQ((*sample)->null_count(), 0);
      auto values = std::static_pointer_cast<const arrow::Float32Array>((*sample)->values());
      std::vector<float> got;
      // Element 3 of each vector is its row number, so the list shows which rows were taken and in
      // what order.
      for (int64_t i = 0; i < (*sample)->length(); ++i) got.push_back(values->value((*sample)->value_offset(i) + 3));
      EXPECT_EQ(got, expected);
    }
  }
}

// All values are 1: the tests that use this look at the shape and identity of the array, not at
// the centroids themselves.
std::shared_ptr<const arrow::FixedSizeListArray> centroid_rows(int32_t rows, int32_t size) {
  std::vector<float> values(static_cast<size_t>(rows * size), 1.0f);
  return arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), size).value();
}

TEST(TrainIvfModel, GivenCentroidsMustMatchCountAndShape) {
  IvfBuildParams p(4);
  p.centroids = centroid_rows(4, 8);
  // The result has three outcomes: an error, a model made from the given centroids, or success
  // without a model, which tells the caller to train.
  auto taken = given_ivf_model(8, p);
  ASSERT_TRUE(taken && *taken) << (taken ? "" : taken.error().to_string());
  // Comparing pointers shows that the caller's array is shared, not copied. There is no loss
  // because nothing was trained.
  EXPECT_EQ((*taken)->centroids.get(), p.centroids.get());
  EXPECT_FALSE((*taken)->loss);

  // The message counts values, not rows: 4 x 8 = 32 are given and 5 x 8 = 40 are needed.
  p.num_partitions = 5;
  auto count = given_ivf_model(8, p);
  ASSERT_FALSE(count);
  EXPECT_EQ(text_of(count.error()), "IVF centroids length mismatch: 32 != 40");

  // 8 rows of 4 carry the 32 values of 4 rows of 8 but would make an index of dimension 4.
  p.num_partitions = 4;
  p.centroids = centroid_rows(8, 4);
  auto shape = given_ivf_model(8, p);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), VimraError::Kind::Index);

  // The centroids still have the wrong shape here, yet this succeeds: with retrain set they are
  // not used, so they are not checked either.
  p.retrain = true;
  auto retrain = given_ivf_model(8, p);
  ASSERT_TRUE(retrain);
  EXPECT_FALSE(*retrain);
}

// Builds the clusters as Float32 and casts them to the wanted element type. The largest value is
// about 72, so the cast stays in range for Int8 too.
std::shared_ptr<const arrow::FixedSizeListArray> sample_of(arrow::DataTypeRef element, int32_t rows, int32_t dim) {
  std::vector<float> values;
  for (int32_t r = 0; r < rows; ++r) {
    auto v = *clustered(r, dim);
    values.insert(values.end(), v.begin(), v.end());
  }
  auto cast = arrow::compute::cast(*arrow::Float32Array::from_vector(values), element).value();
  return arrow::FixedSizeListArray::try_new_from_values(cast, dim).value();
}

TEST(TrainIvfModel, ElementTypesAndDistanceTypes) {
  IvfBuildParams p(8);
  p.max_iters = 10;
  struct Case {
    arrow::DataTypeRef element;
    DistanceType distance;
    std::optional<arrow::TypeId> centroids;  // none: refused
    const char* refusal;
  };
  // Float columns keep their own type for the centroids, Int8 under Dot gets Float32 ones, and
  // UInt8 is accepted with Hamming but refused with L2. The refusals show that the pair of type
  // and distance is checked, not the type alone.
  const Case cases[] = {
      {arrow::float32(), DistanceType::L2, arrow::TypeId::Float32, ""},
      {arrow::float16(), DistanceType::Dot, arrow::TypeId::Float16, ""},
      {arrow::float64(), DistanceType::Cosine, arrow::TypeId::Float64, ""},
      {arrow::int8(), DistanceType::Dot, arrow::TypeId::Float32, ""},
      {arrow::uint8(), DistanceType::Hamming, arrow::TypeId::UInt8, ""},
      {arrow::int16(), DistanceType::L2, std::nullopt, "Unsupported data type Int16 with distance type l2"},
      {arrow::uint8(), DistanceType::L2, std::nullopt, "Unsupported data type UInt8 with distance type l2"},
      {arrow::int8(), DistanceType::Hamming, std::nullopt, "Unsupported data type Int8 with distance type hamming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element->debug_string() + " " + std::string(linalg::to_string(c.distance)));
    auto model = train_ivf_model_on_sample(*sample_of(c.element, 400, 6), c.distance, p, seeded(9));
    if (!c.centroids) {
      ASSERT_FALSE(model);
      EXPECT_EQ(text_of(model.error()), c.refusal);
      continue;
    }
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_EQ(model->centroids->length(), 8);
    EXPECT_EQ(model->centroids->value_length(), 6);
    EXPECT_EQ(model->centroids->value_field()->data_type()->id(), *c.centroids);
    EXPECT_TRUE(model->loss);
  }
}

TEST(TrainIvfModel, UnusableVectorsAreLeftOutBeforeCounting) {
  IvfBuildParams p(256);
  auto few = train_ivf_model_on_sample(*sample_of(arrow::float32(), 100, 4), DistanceType::L2, p, seeded(1));
  ASSERT_FALSE(few);
  EXPECT_EQ(text_of(few.error()),
            "KMeans: can not train 256 centroids with 100 vectors, choose a smaller K (< 100) instead");
  // 256 vectors, one with a NaN: too few.
  std::vector<float> values;
  // There are exactly as many rows as centroids, so losing row 17 to its NaN leaves 255 and tips
  // the count below the limit. Counting before the filter would let this sample through.
  for (int32_t r = 0; r < 256; ++r) {
    auto v = *clustered(r, 4);
    if (r == 17) v[2] = std::nanf("");
    values.insert(values.end(), v.begin(), v.end());
  }
  auto with_nan = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 4).value();
  p.max_iters = 2;
  auto nan = train_ivf_model_on_sample(*with_nan, DistanceType::L2, p, seeded(1));
  ASSERT_FALSE(nan);
  EXPECT_EQ(text_of(nan.error()),
            "KMeans: can not train 256 centroids with 255 vectors, choose a smaller K (< 255) instead");
  // Vectors of no elements are refused, never divided by.
  auto zero = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 0,
                                                 arrow::Float32Array::from_vector({}), std::nullopt, 10)
                  .value();
  // The array has 10 rows of width 0, so its number of vectors cannot be found by dividing the
  // value count by the width.
  auto empty = train_ivf_model_on_sample(*zero, DistanceType::L2, p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(TrainIvfModel, OverATable) {
  objstore::testing::TempDir dir;
  auto table = vector_table(dir.path() + "/t", arrow::float32(), 4, 2000, [](int32_t r) { return clustered(r, 4); });
  ASSERT_TRUE(table) << table.error().to_string();
  IvfBuildParams p(8);
  p.sample_rate = 64;
  auto model = train_ivf_model(*table, "vec", 4, DistanceType::L2, p, seeded(2));
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->centroids->length(), 8);
  ASSERT_TRUE(model->loss);
  // Eight clusters: far below the loss of one partition.
  auto one = train_ivf_model(*table, "vec", 4, DistanceType::L2, IvfBuildParams(1), seeded(2));
  ASSERT_TRUE(one && one->loss) << (one ? "" : one.error().to_string());
  // One centroid has to absorb the distances between clusters, which are 10 apart per step, while
  // eight can leave mostly the small spread inside them; a factor of 4 still leaves room for an
  // imperfect start.
  EXPECT_LT(*model->loss, *one->loss / 4);
}

TEST(LoadOrBuildIvf, ChecksThenCopiesRetrainsOrTrains) {
  objstore::testing::TempDir dir;
  auto table = vector_table(dir.path() + "/t", arrow::float32(), 4, 2000, [](int32_t r) { return clustered(r, 4); });
  ASSERT_TRUE(table) << table.error().to_string();
  auto attached = index::IvfModel::create(centroid_rows(16, 4), 1.5);

  // The dataset is required even when a model is attached and would only be copied, unlike for
  // quantizers. The column check also comes before the copy, as the next case shows.
  auto no_dataset = load_or_build_ivf(nullptr, "vec", DistanceType::L2, std::nullopt, attached, false);
  ASSERT_FALSE(no_dataset);
  EXPECT_EQ(text_of(no_dataset.error()), "dataset not set before loading or building IVF");
  auto not_vector = load_or_build_ivf(&*table, "id", DistanceType::L2, std::nullopt, attached, false);
  ASSERT_FALSE(not_vector);
  EXPECT_EQ(not_vector.error().kind(), VimraError::Kind::Index);
  auto no_params = load_or_build_ivf(&*table, "vec", DistanceType::L2, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(no_params);
  EXPECT_EQ(text_of(no_params.error()), "IVF build params not set");

  auto copy = load_or_build_ivf(&*table, "vec", DistanceType::L2, std::nullopt, attached, false);
  ASSERT_TRUE(copy) << copy.error().to_string();
  // The copy shares the attached centroid array and keeps its loss.
  EXPECT_EQ(copy->centroids.get(), attached.centroids.get());
  EXPECT_EQ(copy->loss, 1.5);

  // No params are passed, so the partition count of 16 can only come from the attached model. A
  // new array and a new loss show that training really ran.
  auto retrained = load_or_build_ivf(&*table, "vec", DistanceType::L2, std::nullopt, attached, true, seeded(4));
  ASSERT_TRUE(retrained) << retrained.error().to_string();
  EXPECT_EQ(retrained->centroids->length(), 16);
  EXPECT_NE(retrained->centroids.get(), attached.centroids.get());
  EXPECT_NE(retrained->loss, 1.5);
}

// A multivector column: n = max(ceil(sample_size / 1030), 128) rows, every vector of each.
TEST(SampleTrainingVectors, MultivectorRowsGiveAllTheirVectors) {
  objstore::testing::TempDir dir;
  const int32_t rows = 1200;
  std::vector<float> values;
  std::vector<int32_t> offsets{0};
  for (int32_t r = 0; r < rows; ++r) {
    // Each row holds two vectors, (r, 0) and (r, 1), so the list offsets advance by 2 and end at
    // 2400.
    for (int32_t k = 0; k < 2; ++k) values.insert(values.end(), {static_cast<float>(r), static_cast<float>(k)});
    offsets.push_back(offsets.back() + 2);
  }
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  auto item = arrow::field("item", vectors->data_type(), true);
  auto lists = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)), vectors, std::nullopt).value();
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("mv", arrow::list(item), false)});
  auto batch = arrow::RecordBatch::try_new(schema, {lists}).value();
  auto table = InsertBuilder(dir.path() + "/t").execute(testing_fixtures::stream_of({batch}),
                                                        Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(table) << table.error().to_string();
  // 100000 / 1030 rounds up to 98 and is raised to the minimum of 128; 1000000 / 1030 = 970.9
  // rounds up to 971, still below the 1200 rows of the table. With two vectors per row the samples
  // hold 256 and 1942 vectors.
  for (auto [sample_size, n] : {std::pair<uint64_t, int64_t>{100000, 128}, {1000000, 971}}) {
    SCOPED_TRACE(sample_size);
    auto sample = sample_training_vectors(*table, "mv", sample_size, seeded(6));
    ASSERT_TRUE(sample) << sample.error().to_string();
    EXPECT_EQ((*sample)->length(), 2 * n);
    EXPECT_EQ((*sample)->value_length(), 2);
  }
}

}  // namespace
}  // namespace vimra
