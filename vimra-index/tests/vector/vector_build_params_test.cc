/*
 * Compares the vector index build parameters with literal values, both field by field and through
 * their debug text. Parameter structs are built in memory, alone or by the VectorIndexParams
 * presets, which assemble an ordered list of stages. Changing a quoted default, the order of
 * printed fields or the order of a preset's stages therefore fails here. The tests share no state,
 * and no index is built.
 */
#include <gtest/gtest.h>

#include "vimra-index/vector/build_params.h"

namespace vimra::index {
namespace {

using linalg::DistanceType;

TEST(VectorBuildParams, DebugTextsFollowDeclarationOrder) {
  EXPECT_EQ(debug_string(HnswBuildParams{}),
            "HnswBuildParams { max_level: 7, m: 20, ef_construction: 150, prefetch_distance: Some(2) }");
  HnswBuildParams no_prefetch;
  no_prefetch.prefetch_distance.reset();
  // The closing brace in the searched text also fixes prefetch_distance as the last field printed.
  EXPECT_NE(debug_string(no_prefetch).find("prefetch_distance: None }"), std::string::npos);
  EXPECT_EQ(SQBuildParams{}.debug_string(), "SQBuildParams { num_bits: 8, sample_rate: 256 }");
  // Wrapped as a stage, the struct's own text sits inside the stage's name and parentheses.
  EXPECT_EQ(StageParams(PQBuildParams{}).debug_string(),
            "PQ(PQBuildParams { num_sub_vectors: 16, num_bits: 8, max_iters: 50, kmeans_redos: 1, codebook: None, "
            "sample_rate: 256 })");
  EXPECT_EQ(stages_debug_string(VectorIndexParams::ivf_flat(32, DistanceType::L2).stages),
            "[Ivf(IvfBuildParams { num_partitions: 32, max_iters: 50, centroids: None, retrain: false, "
            "sample_rate: 256, precomputed_partitions_file: None, precomputed_shuffle_buffers: None, "
            "shuffle_partition_batches: 10240, shuffle_partition_concurrency: 2, storage_options: None })]");
  IvfBuildParams given(4);
  given.precomputed_partitions_file = "/data/parts";
  // The path prints without its leading slash, as x/buffers, while the partitions file above is a
  // plain string and keeps its own.
  given.precomputed_shuffle_buffers = std::make_pair(objstore::Path::from("/x/buffers"), std::vector<std::string>{"a"});
  const std::string text = given.debug_string();
  EXPECT_NE(text.find("precomputed_partitions_file: Some(\"/data/parts\")"), std::string::npos) << text;
  EXPECT_NE(text.find("precomputed_shuffle_buffers: Some((Path { raw: \"x/buffers\" }, [\"a\"]))"),
            std::string::npos)
      << text;
}

// Storage options travel with precomputed inputs and carry cloud credentials: the debug
// text, which error messages embed, shows their keys only.
TEST(VectorBuildParams, StorageOptionValuesAreRedacted) {
  IvfBuildParams p(8);
  // One entry is a credential and the other an ordinary region, so the checks show that redaction
  // does not depend on the key.
  p.storage_options = io::StorageOptions{{"aws_secret_access_key", "SECRET123"}, {"region", "eu-north-1"}};
  // The text is taken through StageParams, so the wrapper must not bring the values back.
  const std::string text = StageParams(p).debug_string();
  EXPECT_EQ(text.find("SECRET123"), std::string::npos) << text;
  EXPECT_EQ(text.find("eu-north-1"), std::string::npos) << text;
  EXPECT_NE(text.find("storage_options: Some({\"aws_secret_access_key\": <redacted>, \"region\": <redacted>}) })"),
            std::string::npos)
      << text;
}

TEST(VectorBuildParams, Presets) {
  const auto flat = VectorIndexParams::ivf_flat(256, DistanceType::Cosine);
  // The stage count and the pointer are asserted, not just expected, because the lines after them
  // index the list and dereference the result.
  ASSERT_EQ(flat.stages.size(), 1u);
  ASSERT_NE(flat.stages[0].ivf(), nullptr);
  const IvfBuildParams& ivf = *flat.stages[0].ivf();
  EXPECT_EQ(ivf.num_partitions, 256u);
  EXPECT_EQ(ivf.max_iters, 50u);
  EXPECT_EQ(ivf.centroids, nullptr);
  EXPECT_FALSE(ivf.retrain);
  EXPECT_EQ(ivf.sample_rate, 256u);
  EXPECT_FALSE(ivf.precomputed_partitions_file || ivf.precomputed_shuffle_buffers || ivf.storage_options);
  EXPECT_EQ(ivf.shuffle_partition_batches, 10240u);
  EXPECT_EQ(ivf.shuffle_partition_concurrency, 2u);
  EXPECT_EQ(flat.distance_type, DistanceType::Cosine);
  EXPECT_EQ(flat.version, IndexFileVersion::V3);

  HnswBuildParams hnsw;
  // 3 differs from the default 20, and 512 below from the default sample rate 256, so the checks
  // can tell the caller's values from defaults.
  hnsw.m = 3;
  const auto sq = VectorIndexParams::ivf_hnsw_sq(DistanceType::Dot, IvfBuildParams(7), hnsw, 512);
  ASSERT_EQ(sq.stages.size(), 3u);
  EXPECT_EQ(sq.stages[0].ivf()->num_partitions, 7u);
  EXPECT_EQ(sq.stages[1].hnsw()->m, 3u);
  ASSERT_NE(sq.stages[2].sq(), nullptr);
  EXPECT_EQ(sq.stages[2].sq()->num_bits, 8u);
  EXPECT_EQ(sq.stages[2].sq()->sample_rate, 512u);
  EXPECT_EQ(sq.version, IndexFileVersion::V3);

  PQBuildParams pq;
  // Again not the default, which is 16.
  pq.num_sub_vectors = 5;
  const auto hpq = VectorIndexParams::ivf_hnsw_pq(DistanceType::L2, IvfBuildParams(1), HnswBuildParams{}, pq);
  ASSERT_EQ(hpq.stages.size(), 3u);
  EXPECT_EQ(hpq.stages[0].kind(), StageKind::Ivf);
  EXPECT_EQ(hpq.stages[1].kind(), StageKind::Hnsw);
  EXPECT_EQ(hpq.stages[2].kind(), StageKind::PQ);
  EXPECT_EQ(hpq.stages[2].pq()->num_sub_vectors, 5u);
  EXPECT_EQ(hpq.version, IndexFileVersion::V3);

  // Only the partition count is given; the sample rate must still be the usual 256.
  const auto retrain = IvfBuildParams::for_retrain(12);
  EXPECT_EQ(retrain.num_partitions, 12u);
  EXPECT_TRUE(retrain.retrain);
  EXPECT_EQ(retrain.sample_rate, 256u);
}

}  // namespace
}  // namespace vimra::index
