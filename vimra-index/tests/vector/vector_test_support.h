#pragma once
// Builders and data for the vector building-block tests.

#include <memory>
#include <random>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-core/backoff.h"

namespace vimra::index::testing {

template <typename M>
std::shared_ptr<const arrow::FixedSizeListArray> fsl(std::vector<typename M::Native> values, int32_t dim) {
  return *arrow::FixedSizeListArray::try_new_from_values(arrow::PrimitiveArray<M>::from_vector(std::move(values)), dim);
}

// A generator source whose n-th generator is always the same.
inline std::function<Xoshiro256pp()> seeded(uint64_t seed) {
  auto counter = std::make_shared<uint64_t>(seed);
  return [counter] {
    ++*counter;
    return Xoshiro256pp({*counter * 0x9E3779B97F4A7C15ull, 0xD1B54A32D192ED03ull ^ *counter, 7, 11});
  };
}

// n vectors of dim floats around `clusters` well separated centres.
inline std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint32_t seed, float spread = 0.05f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, spread);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + noise(rng);
  }
  return out;
}

}  // namespace vimra::index::testing
