#include "vimra-encoding/hyperloglog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vimra::encoding {
namespace {

constexpr unsigned kSp = HyperLogLogPlus::kSparsePrecision;

// sigma and tau of Ertl, "New cardinality estimation algorithms for HyperLogLog sketches".
double sigma(double x) {
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  for (;;) {
    x *= x;
    double z_old = z;
    z += x * y;
    y += y;
    if (z == z_old) return z;
  }
}

double tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  for (;;) {
    x = std::sqrt(x);
    double z_old = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
    if (z == z_old) return z / 3.0;
  }
}

}  // namespace

HyperLogLogPlus::HyperLogLogPlus(uint8_t precision)
    : p_(std::clamp(precision, kMinPrecision, kMaxPrecision)),
      m_(uint32_t{1} << p_),
      // The sparse set is kept while it is no larger than the dense registers would be worth,
      // and never below a few hundred entries so that even tiny sketches count small sets
      // exactly.
      sparse_limit_(std::max<std::size_t>(m_, 256)) {}

void HyperLogLogPlus::insert_hash(uint64_t hash) {
  if (!dense_) {
    const uint32_t index = uint32_t(hash >> (64 - kSp));
    // The sentinel bit bounds the rank at 64 - 25 + 1.
    const uint64_t rest = (hash << kSp) | (uint64_t{1} << (kSp - 1));
    const uint8_t rho = uint8_t(std::countl_zero(rest) + 1);
    auto [it, inserted] = sparse_.try_emplace(index, rho);
    if (!inserted && it->second < rho) it->second = rho;
    if (sparse_.size() > sparse_limit_) to_dense();
    return;
  }
  const uint32_t index = uint32_t(hash >> (64 - p_));
  const uint64_t rest = (hash << p_) | (uint64_t{1} << (p_ - 1));
  set_register(index, uint8_t(std::countl_zero(rest) + 1));
}

void HyperLogLogPlus::set_register(uint32_t index, uint8_t rho) {
  uint8_t& r = registers_[index];
  if (rho <= r) return;
  --histogram_[r];
  ++histogram_[rho];
  r = rho;
}

void HyperLogLogPlus::to_dense() {
  registers_.assign(m_, 0);
  histogram_.fill(0);
  histogram_[0] = m_;
  const unsigned extra = kSp - p_;
  const uint32_t low_mask = (uint32_t{1} << extra) - 1;
  for (const auto& [index, sparse_rho] : sparse_) {
    // The dense rank counts the zeros of the index bits below the dense index first, then
    // continues into the bits that the sparse rank describes.
    const uint32_t low = index & low_mask;
    uint8_t rho;
    if (low != 0) {
      rho = uint8_t(std::countl_zero(low) - (32 - extra) + 1);
    } else {
      rho = uint8_t(extra + sparse_rho);
    }
    set_register(index >> extra, rho);
  }
  sparse_.clear();
  sparse_ = {};
  dense_ = true;
}

double HyperLogLogPlus::estimate() const {
  if (!dense_) {
    // Linear counting over the 2^25 sparse buckets: V + V^2 / 2^26 + ..., so the integer part
    // is exactly V while V stays below a few thousand.
    const double v = double(sparse_.size());
    if (v == 0) return 0.0;
    const double ms = double(uint64_t{1} << kSp);
    return -ms * std::log1p(-v / ms);
  }
  const unsigned q = 64 - p_;
  const double m = double(m_);
  double z = m * tau(1.0 - double(histogram_[q + 1]) / m);
  for (unsigned k = q; k >= 1; --k) z = 0.5 * (z + double(histogram_[k]));
  z += m * sigma(double(histogram_[0]) / m);
  const double alpha_inf = 1.0 / (2.0 * std::log(2.0));
  return alpha_inf * m * m / z;
}

uint64_t HyperLogLogPlus::count() const {
  const double e = estimate();
  if (!(e > 0)) return 0;
  if (e >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(e);
}

}  // namespace vimra::encoding
