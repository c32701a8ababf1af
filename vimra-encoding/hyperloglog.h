// HyperLogLog++ cardinality estimation over 64-bit hashes.
//
// Small sets stay in a sparse representation at a finer precision (25 bits of index), whose
// linear-counting estimate is exact until hash prefixes collide: dictionary-encoding decisions
// compare the estimate with thresholds of around a hundred values and rely on that. Once the
// sparse set outgrows its budget it is folded into the 2^p dense registers, estimated with
// Ertl's improved raw estimator, which needs no empirical bias tables and is unbiased over the
// whole range.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vimra::encoding {

class HyperLogLogPlus {
 public:
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;
  static constexpr uint8_t kSparsePrecision = 25;

  // `precision` is clamped to 4..18.
  explicit HyperLogLogPlus(uint8_t precision);

  void insert_hash(uint64_t hash);
  double estimate() const;
  // The estimate truncated to an integer: negative or NaN as 0, beyond the range as the
  // largest value.
  uint64_t count() const;

  uint8_t precision() const { return p_; }
  bool is_sparse() const { return !dense_; }

 private:
  void to_dense();
  void set_register(uint32_t index, uint8_t rho);

  uint8_t p_;
  uint32_t m_;
  std::size_t sparse_limit_;
  bool dense_ = false;
  // Sparse: 25-bit index -> largest rank of the bits after it.
  std::unordered_map<uint32_t, uint8_t> sparse_;
  std::vector<uint8_t> registers_;
  // Number of registers holding each value 0..65-p, kept as registers change so an estimate
  // costs O(64) rather than O(2^p).
  std::array<uint32_t, 66> histogram_{};
};

}  // namespace vimra::encoding
