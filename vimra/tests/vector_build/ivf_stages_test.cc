/*
 * Checks how a quantizer is obtained before an index build: how many vectors its training asks
 * for, and whether load_or_build_quantizer copies an attached one, retrains it or builds a new
 * one. The second half runs over a 300-row table whose extreme values are known, so trained bounds
 * can be compared exactly. Product quantizer training is checked through the codebook, whose
 * values show whether residuals or raw vectors were learned.
 */
#include <gtest/gtest.h>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra/vector_build/ivf_builder_impl.h"
#include "vimra/tests/vector_fixtures.h"

namespace vimra {
namespace {

using linalg::DistanceType;
using testing_fixtures::vector_table;

// Stage errors may wrap the real cause, so the text is taken from the source when there is one and
// from the error's own message otherwise.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

TEST(QuantizerStage, SampleSizes) {
  // The size is the sample rate times the number of codes: 256 x 2^8 = 65536. For the product
  // quantizer below, 4 bits give 256 x 16 = 4096, and 0 bits count as one code, giving 256.
  EXPECT_EQ(QuantizerTraining<index::ScalarQuantizer>::sample_size(SQBuildParams{.num_bits = 8, .sample_rate = 256}),
            65536u);
  PQBuildParams pq;
  pq.num_bits = 4;
  EXPECT_EQ(QuantizerTraining<index::ProductQuantizer>::sample_size(pq), 4096u);
  pq.num_bits = 0;
  EXPECT_EQ(QuantizerTraining<index::ProductQuantizer>::sample_size(pq), 256u);
  EXPECT_EQ(QuantizerTraining<index::FlatQuantizer>::sample_size(FlatBuildParams{}), 0u);
  // 3 x 2^70 does not fit in 64 bits; the result saturates instead of wrapping round to a small
  // sample.
  EXPECT_EQ(quantizer_sample_size(3, 70), UINT64_MAX);
}

class QuantizerStageOverTable : public ::testing::Test {
 protected:
  // The generated rows stay between -1.5 and 0.4 with a fixed 0.25, so only rows 0 and 1 set the
  // extremes. With 300 rows, fewer than the 65536 wanted for 8 bits, sampling has no reason to
  // drop either of them.
  void SetUp() override {
    // Values from -2 to 0.5 (row 0 holds -2, row 1 holds 0.5), one zero vector for Cosine.
    auto t = vector_table(dir_.path() + "/t", arrow::float32(), 4, 300, [](int32_t r) -> std::optional<std::vector<float>> {
      if (r == 0) return std::vector<float>(4, -2.0f);
      if (r == 1) return std::vector<float>(4, 0.5f);
      if (r == 2) return std::nullopt;
      // r % 20 runs from 0 to 19, so v goes from -1.5 to 0.4; row 23, for example, gives -1.2.
      const float v = -1.5f + static_cast<float>(r % 20) / 10;
      return std::vector<float>{v, v / 2, v, 0.25f};
    });
    ASSERT_TRUE(t) << t.error().to_string();
    table_ = std::make_shared<Dataset>(std::move(*t));
  }
  objstore::testing::TempDir dir_;
  std::shared_ptr<Dataset> table_;
};

TEST_F(QuantizerStageOverTable, CopiesRetrainsOrBuilds) {
  // These bounds overlap the table's range of -2 to 0.5 without containing it, so widening must
  // move the start and keep the end: the union is -2 to 1.
  index::ScalarQuantizer attached;
  attached.metadata.dim = 4;
  attached.metadata.bounds = {0.0, 1.0};
  // Attached and not retrained: no dataset needed.
  auto copy = load_or_build_quantizer<index::ScalarQuantizer>(nullptr, "vec", DistanceType::L2, std::nullopt, attached,
                                                              std::nullopt, false);
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(copy->bounds(), attached.bounds());
  auto no_dataset = load_or_build_quantizer<index::ScalarQuantizer>(nullptr, "vec", DistanceType::L2, std::nullopt,
                                                                    attached, std::nullopt, true);
  ASSERT_FALSE(no_dataset);
  EXPECT_EQ(text_of(no_dataset.error()), "dataset not set before loading or building quantizer");
  // Retrained: the bounds only widen, and the attached quantizer stays as it was.
  auto widened = load_or_build_quantizer<index::ScalarQuantizer>(table_.get(), "vec", DistanceType::L2, std::nullopt,
                                                                 attached, std::nullopt, true);
  ASSERT_TRUE(widened) << widened.error().to_string();
  EXPECT_EQ(widened->bounds().start, -2.0);
  EXPECT_EQ(widened->bounds().end, 1.0);
  EXPECT_EQ(attached.bounds().start, 0.0);

  // With nothing attached there is nothing to copy, so build params are required even though the
  // dataset is present.
  auto no_params = load_or_build_quantizer<index::ScalarQuantizer>(table_.get(), "vec", DistanceType::L2, std::nullopt,
                                                                   std::nullopt, std::nullopt, false);
  ASSERT_FALSE(no_params);
  EXPECT_EQ(text_of(no_params.error()), "quantizer build params not set");

  // With no attached bounds to widen, the result is exactly the range of the data.
  auto built = load_or_build_quantizer<index::ScalarQuantizer>(table_.get(), "vec", DistanceType::L2, SQBuildParams{},
                                                               std::nullopt, std::nullopt, false);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->bounds().start, -2.0);
  EXPECT_EQ(built->bounds().end, 0.5);

  // The flat quantizer reads no vector: the column's dimension, L2 whatever the index.
  auto flat = load_or_build_quantizer<index::FlatQuantizer>(table_.get(), "vec", DistanceType::Dot, FlatBuildParams{},
                                                            std::nullopt, std::nullopt, false);
  ASSERT_TRUE(flat) << flat.error().to_string();
  EXPECT_EQ(flat->dim, 4u);
  EXPECT_EQ(flat->distance_type, DistanceType::L2);
}

TEST_F(QuantizerStageOverTable, ProductQuantizerTrainsOnResidualsUnderL2) {
  PQBuildParams pq;
  pq.num_sub_vectors = 2;
  pq.num_bits = 4;
  pq.max_iters = 5;
  // One centroid far from every vector: under L2 the codebook learns the residuals (values
  // near -100), under Dot the vectors themselves.
  std::vector<float> far(4, 100.0f);
  // Subtracting 100 from values between -2 and 0.5 leaves residuals between -102 and -99.5.
  // Codebook entries averaged from them fall below -90, while entries averaged from the raw
  // vectors cannot go under -2, so the two thresholds cannot be confused.
  auto centroids =
      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(far), 4).value();
  auto ivf = index::IvfModel::create(centroids, std::nullopt);
  auto first_value = [](const index::ProductQuantizer& q) {
    return std::static_pointer_cast<const arrow::Float32Array>(q.codebook->values())->value(0);
  };
  auto l2 = load_or_build_quantizer<index::ProductQuantizer>(table_.get(), "vec", DistanceType::L2, pq, std::nullopt,
                                                             ivf, false);
  ASSERT_TRUE(l2) << l2.error().to_string();
  EXPECT_LT(first_value(*l2), -90.0f);
  // Same params and same model as the L2 run; only the distance type differs, so it alone decides
  // whether the centroid is subtracted.
  auto dot = load_or_build_quantizer<index::ProductQuantizer>(table_.get(), "vec", DistanceType::Dot, pq, std::nullopt,
                                                              ivf, false);
  ASSERT_TRUE(dot) << dot.error().to_string();
  EXPECT_GT(first_value(*dot), -3.0f);
}

}  // namespace
}  // namespace vimra
