// Mutated stored forms: every one loads as a value or an error, never a crash (run it under
// the address sanitizer too).

#include <gtest/gtest.h>

#include <random>

#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/quantizer/sq.h"

namespace vimra::index {
namespace {

using namespace testing;

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  static const char kChars[] = "{}[],:\"0123456789-.e truefalsnul";
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0: s[at] = kChars[rng() % (sizeof kChars - 1)]; break;
      case 1: s.erase(at, 1 + rng() % 3); break;
      default: s.insert(at, 1, kChars[rng() % (sizeof kChars - 1)]); break;
    }
  }
  return s;
}

TEST(Corruption, MetadataTexts) {
  std::mt19937 rng(17);
  const std::string pq =
      R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[1,2],"transposed":false})";
  const std::string sq = R"({"dim":768,"num_bits":8,"bounds":{"start":-0.25,"end":0.5}})";
  const std::string hnsw =
      R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,5,6,6,6,6,6,6]})";
  for (int i = 0; i < 3000; ++i) {
    (void)ProductQuantizationMetadata::from_json(mutate(pq, rng));
    (void)ScalarQuantizationMetadata::from_json(mutate(sq, rng));
    (void)HnswMetadata::from_json(mutate(hnsw, rng));
    (void)FlatMetadata::from_json(mutate(R"({"dim":768})", rng));
  }
}

TEST(Corruption, GraphBatches) {
  HnswBuildParams p;
  p.m = 3;
  p.ef_construction = 8;
  p.max_level = 3;
  auto storage = FlatFloatStorage::create(fsl<arrow::Float32Type>(clustered(40, 4, 3, 2), 4), DistanceType::L2);
  auto g = HNSW::index_vectors(*storage, p, 2);
  auto batch = *g->to_batch();
  const std::string text = batch.schema()->metadata().at("vimra:hnsw");
  const auto& ids = arrow::as<arrow::UInt32Array>(*batch.column(0));
  const auto& nbs = arrow::as<arrow::ListArray>(*batch.column(1));
  std::mt19937 rng(5);
  size_t refused = 0;
  for (int i = 0; i < 500; ++i) {
    std::vector<uint32_t> id(ids.values().begin(), ids.values().end());
    auto nv = arrow::as<arrow::UInt32Array>(*nbs.values()).values();
    std::vector<uint32_t> nb(nv.begin(), nv.end());
    std::string md = text;
    switch (i % 3) {
      case 0: id[rng() % id.size()] = static_cast<uint32_t>(rng() % 100); break;
      case 1:
        if (!nb.empty()) nb[rng() % nb.size()] = static_cast<uint32_t>(rng() % 100);
        break;
      default: md = mutate(md, rng); break;
    }
    auto s = HNSW::schema();
    auto nb_list = *arrow::ListArray::try_new(s->field(1)->data_type()->field(),
                                              arrow::Buffer::from_vector(std::vector<int32_t>(
                                                  nbs.value_offsets().begin(), nbs.value_offsets().end())),
                                              arrow::UInt32Array::from_vector(std::move(nb)), std::nullopt);
    auto mutated = *arrow::RecordBatch::try_new(s->with_metadata({{"vimra:hnsw", md}}),
                                                {arrow::UInt32Array::from_vector(std::move(id)), nb_list, batch.column(2)});
    auto r = HNSW::load(mutated);
    if (!r) {
      ++refused;
      EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    } else {
      // Whatever loads can be searched and written again.
      FlatDistCalculator calc(storage->values(), 4, storage->vector(0), DistanceType::L2);
      if (r->len() <= storage->len()) (void)r->search(calc, 3, 8);
      (void)r->to_batch();
    }
  }
  EXPECT_GT(refused, 100u);
}

TEST(Corruption, StorageBatches) {
  std::mt19937 rng(11);
  std::vector<float> book(256 * 4);
  for (auto& v : book) v = static_cast<float>(rng() % 7);
  auto codebook = fsl<arrow::Float32Type>(book, 4);
  for (int i = 0; i < 300; ++i) {
    const size_t n = rng() % 5;
    const int32_t b = static_cast<int32_t>(1 + rng() % 4);
    std::vector<uint8_t> codes(n * static_cast<size_t>(b));
    for (auto& c : codes) c = static_cast<uint8_t>(rng());
    std::vector<uint64_t> ids(n);
    auto batch = *arrow::RecordBatch::try_new(
        std::make_shared<const arrow::Schema>(arrow::Fields{
            arrow::field("_rowid", arrow::uint64(), true),
            arrow::field("__pq_code", arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), b), true)}),
        {arrow::UInt64Array::from_vector(ids), fsl<arrow::UInt8Type>(codes, b)});
    const uint32_t nbits = rng() % 2 ? 8 : 4;
    const uint64_t m = rng() % 5;
    auto s = ProductQuantizationStorage::create(codebook, batch, nbits, m, 4 * (1 + rng() % 2), DistanceType::L2,
                                                rng() % 2);
    if (s && !s->is_empty()) {
      (void)s->distance_between(0, static_cast<uint32_t>(s->len() - 1));
      auto calc = s->dist_calculator(*arrow::Float32Array::from_vector(std::vector<float>(s->metadata().dimension, 1)));
      if (calc) (void)calc->distance_all(10);
    }
    auto sqs = ScalarQuantizationStorage::try_new(8, DistanceType::Dot, {0, 1}, {batch});
    if (sqs && !sqs->is_empty()) (void)sqs->dist_calculator_from_id(0).distance_all(1);
  }
}

}  // namespace
}  // namespace vimra::index
