// The kernels against plain loops written from the documented orders, bit for bit, for
// every processor member.

#include "vimra-linalg/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace vimra::linalg {
namespace {

// ---- oracles ----
template <size_t L, typename Acc, typename T, typename Term>
Acc lanes(const std::vector<T>& x, const std::vector<T>& y, Term term) {
  size_t n = x.size();
  Acc tail = 0;
  for (size_t i = n - n % L; i < n; ++i) tail += term(x[i], y[i]);
  Acc a[L] = {};
  for (size_t k = 0; k < n / L; ++k)
    for (size_t j = 0; j < L; ++j) a[j] += term(x[k * L + j], y[k * L + j]);
  Acc h = a[0];
  for (size_t j = 1; j < L; ++j) h += a[j];
  return tail + h;
}

float hsum8(const float* v) { return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])); }

float oracle_dot(const float* x, const float* y, size_t n) {
  float tail = 0;
  for (size_t i = n - n % 8; i < n; ++i) tail += x[i] * y[i];
  float A[8] = {}, B[8] = {}, C[8] = {};
  for (size_t b = 0; b < n / 64; ++b) {
    for (int j = 0; j < 8; ++j) {
      float p[8];
      for (int q = 0; q < 8; ++q) p[q] = x[64 * b + 8 * q + j] * y[64 * b + 8 * q + j];
      A[j] += (p[0] + p[2]) + (p[4] + p[6]);
      B[j] += (p[1] + p[3]) + (p[5] + p[7]);
    }
  }
  for (size_t g = 0; g < (n / 8) % 8; ++g)
    for (int j = 0; j < 8; ++j) C[j] += x[64 * (n / 64) + 8 * g + j] * y[64 * (n / 64) + 8 * g + j];
  float AB[8];
  for (int j = 0; j < 8; ++j) AB[j] = A[j] + B[j];
  return tail + (hsum8(AB) + hsum8(C));
}

float oracle_norm(const std::vector<float>& x) {
  return std::sqrt(lanes<16, float>(x, x, [](float a, float) { return a * a; }));
}

float oracle_cos(const std::vector<float>& x, const std::vector<float>& y) {
  size_t n = x.size();
  float xa[8] = {}, xb[8] = {}, ya[8] = {}, yb[8] = {}, xc[8] = {}, yc[8] = {};
  for (size_t k = 0; k < n / 16; ++k)
    for (int j = 0; j < 8; ++j) {
      size_t i0 = 16 * k + j, i1 = 16 * k + 8 + j;
      xa[j] = std::fma(x[i0], y[i0], xa[j]);
      xb[j] = std::fma(x[i1], y[i1], xb[j]);
      ya[j] = std::fma(y[i0], y[i0], ya[j]);
      yb[j] = std::fma(y[i1], y[i1], yb[j]);
    }
  if ((n / 8) % 2 == 1)
    for (int j = 0; j < 8; ++j) {
      size_t i = 16 * (n / 16) + j;
      xc[j] = std::fma(x[i], y[i], 0.0f);
      yc[j] = std::fma(y[i], y[i], 0.0f);
    }
  size_t at = 8 * (n / 8);
  std::vector<float> tx(x.begin() + at, x.end()), ty(y.begin() + at, y.end());
  float dt = oracle_dot(tx.data(), ty.data(), tx.size());
  float yt = oracle_norm(ty);
  float sxy[8], syy[8];
  for (int j = 0; j < 8; ++j) sxy[j] = xa[j] + xb[j], syy[j] = ya[j] + yb[j];
  float xy = hsum8(sxy) + hsum8(xc), yy = hsum8(syy) + hsum8(yc);
  return 1.0f - ((dt + xy) / oracle_norm(x)) / std::sqrt(yt * yt + yy);
}

std::vector<const KernelTable*> members() {
  std::vector<const KernelTable*> m = {&plain_kernels()};
  if (wide_kernels() != nullptr) m.push_back(wide_kernels());
  if (avx512_kernels() != nullptr) m.push_back(avx512_kernels());
  return m;
}

#define EXPECT_BITS(a, b) EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << (a) << " vs " << (b)

TEST(Kernels, EveryLengthMatchesTheOrderBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (size_t n = 0; n <= 1000; n += (n < 140 ? 1 : 37)) {
    std::vector<float> x(n), y(n);
    for (auto& v : x) v = dist(rng);
    for (auto& v : y) v = dist(rng);
    std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
    std::vector<Half> xh(n), yh(n);
    for (size_t i = 0; i < n; ++i) xh[i] = Half::from_float(x[i]), yh[i] = Half::from_float(y[i]);
    std::vector<float> xw(n), yw(n);
    for (size_t i = 0; i < n; ++i) xw[i] = xh[i].to_float(), yw[i] = yh[i].to_float();
    std::vector<uint8_t> xb(n), yb(n);
    for (size_t i = 0; i < n; ++i) xb[i] = static_cast<uint8_t>(rng()), yb[i] = static_cast<uint8_t>(rng());

    auto sq = [](auto a, auto b) { auto d = a - b; return d * d; };
    auto mul = [](auto a, auto b) { return a * b; };
    const float l2 = lanes<16, float>(x, y, sq);
    const float dotv = oracle_dot(x.data(), y.data(), n);
    const float norm = oracle_norm(x);
    const float l2h = lanes<16, float>(xw, yw, sq);
    const float doth = lanes<32, float>(xw, yw, mul);
    const float normh = std::sqrt(lanes<32, float>(xw, xw, mul));
    const float cosh = 1.0f - doth / (normh * std::sqrt(lanes<32, float>(yw, yw, mul)));
    const float l2d = static_cast<float>(lanes<8, double>(xd, yd, sq));
    const float dotd = static_cast<float>(lanes<8, double>(xd, yd, mul));
    const float normd = static_cast<float>(std::sqrt(lanes<8, double>(xd, xd, mul)));
    const float yyd = static_cast<float>(lanes<8, double>(yd, yd, mul));
    const float cosd = 1.0f - dotd / (normd * std::sqrt(yyd));
    uint32_t ham = 0;
    for (size_t i = 0; i < n; ++i) ham += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(xb[i] ^ yb[i])));

    for (const KernelTable* k : members()) {
      SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n));
      EXPECT_BITS(k->l2_f32(x.data(), n, y.data(), n), l2);
      EXPECT_BITS(k->dot_f32(x.data(), n, y.data(), n), dotv);
      EXPECT_BITS(k->norm_f32(x.data(), n), norm);
      EXPECT_BITS(k->cos_f32(x.data(), n, norm, y.data(), n), oracle_cos(x, y));
      EXPECT_BITS(k->l2_f16(xh.data(), n, yh.data(), n), l2h);
      EXPECT_BITS(k->dot_f16(xh.data(), n, yh.data(), n), doth);
      EXPECT_BITS(k->norm_f16(xh.data(), n), normh);
      EXPECT_BITS(k->cos_f16(xh.data(), n, normh, yh.data(), n), cosh);
      EXPECT_BITS(k->l2_f64(xd.data(), n, yd.data(), n), l2d);
      EXPECT_BITS(k->dot_f64(xd.data(), n, yd.data(), n), dotd);
      EXPECT_BITS(k->norm_f64(xd.data(), n), normd);
      EXPECT_BITS(k->cos_f64(xd.data(), n, normd, yd.data(), n), cosd);
      EXPECT_EQ(k->hamming(xb.data(), n, yb.data(), n), static_cast<float>(ham));
      if (n == 8 || n == 16) {
        auto member = n == 8 ? k->cos8_f32 : k->cos16_f32;
        float xy = 0, yy = 0;
        float px[16], py[16];
        for (size_t i = 0; i < n; ++i) px[i] = x[i] * y[i], py[i] = y[i] * y[i];
        if (n == 16)
          for (int j = 0; j < 8; ++j) px[j] += px[j + 8], py[j] += py[j + 8];
        xy = hsum8(px), yy = hsum8(py);
        EXPECT_BITS(member(x.data(), norm, y.data()), 1.0f - (xy / norm) / std::sqrt(yy));
      }
    }
  }
}

// The batch loop gives each vector l2_f32's bits, also where short vectors are scored
// several at once and where a run does not fill the last group (NaN and inf included).
TEST(Kernels, L2BatchIsTheSingleKernelPerVector) {
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (size_t d : {1, 3, 4, 7, 8, 15, 16, 17, 40, 128}) {
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 23, 256}) {
      std::vector<float> q(d), v(n * d), out(n);
      for (auto& x : q) x = dist(rng);
      for (auto& x : v) x = dist(rng);
      if (n > 9) v[5 * d] = std::nanf(""), v[9 * d + d - 1] = INFINITY;
      for (const KernelTable* k : members()) {
        SCOPED_TRACE(std::string(k->name) + " d=" + std::to_string(d) + " n=" + std::to_string(n));
        k->l2_batch_f32(q.data(), v.data(), d, n, out.data());
        for (size_t i = 0; i < n; ++i) EXPECT_BITS(out[i], k->l2_f32(q.data(), d, v.data() + i * d, d)) << " i=" << i;
      }
    }
  }
}

// Vectors held dimension-major (a turned PQ codebook) get l2_f32's bits too, in the blocks
// of eight and sixteen and in the vectors left over.
TEST(Kernels, L2ColumnsIsTheSingleKernelPerVector) {
  std::mt19937 rng(12);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (size_t d : {1, 3, 8, 15, 16, 17, 40}) {
    for (size_t n : {1, 7, 8, 9, 16, 23, 40, 256}) {
      std::vector<float> q(d), v(n * d), cols(n * d), out(n);
      for (auto& x : q) x = dist(rng);
      for (auto& x : v) x = dist(rng);
      if (n > 9) v[5 * d] = std::nanf(""), v[9 * d + d - 1] = INFINITY;
      for (size_t j = 0; j < n; ++j)
        for (size_t t = 0; t < d; ++t) cols[t * n + j] = v[j * d + t];
      for (const KernelTable* k : members()) {
        SCOPED_TRACE(std::string(k->name) + " d=" + std::to_string(d) + " n=" + std::to_string(n));
        k->l2_columns_f32(q.data(), cols.data(), d, n, out.data());
        for (size_t i = 0; i < n; ++i) EXPECT_BITS(out[i], k->l2_f32(q.data(), d, v.data() + i * d, d)) << " i=" << i;
      }
    }
  }
}

// PQ code sums: every member starts each vector at 0 and adds its entries in column order,
// over whole blocks of 16 and the vectors left over, with every code value (all 256 entries
// of a slice, NaN and infinities among them, and -0.0, which the 0 start turns into +0.0).
TEST(Kernels, Pq8SumsAddEachVectorsEntriesInColumnOrder) {
  std::mt19937 rng(14);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (size_t m : {1, 2, 16, 96}) {
    for (size_t n : {1, 15, 16, 17, 40, 256, 301}) {
      std::vector<float> table(256 * m);
      for (auto& x : table) x = dist(rng);
      table[3] = std::nanf(""), table[256 * (m - 1) + 255] = INFINITY, table[7] = -0.0f;
      std::vector<uint8_t> codes(m * n);
      for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i % 7 == 0 ? i : rng());
      codes[0] = 7;  // vector 0 at -0.0 in column 0
      std::vector<float> want(n), out(n);
      for (size_t v = 0; v < n; ++v) {
        float a = 0.0f;
        for (size_t s = 0; s < m; ++s) a = a + table[256 * s + codes[s * n + v]];
        want[v] = a;
      }
      for (const KernelTable* k : members()) {
        SCOPED_TRACE(std::string(k->name) + " m=" + std::to_string(m) + " n=" + std::to_string(n));
        std::fill(out.begin(), out.end(), 42.0f);
        k->pq8_sums(table.data(), codes.data(), m, n, out.data());
        for (size_t v = 0; v < n; ++v) EXPECT_BITS(out[v], want[v]) << " v=" << v;
      }
    }
  }
}

// Rows picked by id from a strided run (node blocks: a list before each vector), in any
// order and with repeats, measure as the single kernel measures each row.
TEST(Kernels, L2GatherIsTheSingleKernelPerRow) {
  std::mt19937 rng(13);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (size_t d : {1, 8, 15, 16, 17, 31, 40, 128}) {
    const size_t rows = 12, stride = (d + 5) * sizeof(float);  // 5 floats of other data first
    std::vector<float> q(d), run(rows * (d + 5));
    for (auto& x : q) x = dist(rng);
    for (auto& x : run) x = dist(rng);
    const float* base = run.data() + 5;
    run[5 + 3 * (d + 5)] = std::nanf("");
    run[5 + 7 * (d + 5) + d - 1] = INFINITY;
    run[5 + 2 * (d + 5)] = 1e20f;  // overflows to inf in one lane
    for (size_t n : {1, 3, 4, 5, 8, 9, 11}) {
      std::vector<uint32_t> ids(n);
      for (auto& id : ids) id = static_cast<uint32_t>(rng() % rows);
      std::vector<float> out(n);
      for (const KernelTable* k : members()) {
        SCOPED_TRACE(std::string(k->name) + " d=" + std::to_string(d) + " n=" + std::to_string(n));
        k->l2_gather_f32(q.data(), d, base, stride, ids.data(), n, out.data());
        for (size_t i = 0; i < n; ++i) {
          EXPECT_BITS(out[i], k->l2_f32(q.data(), d, base + ids[i] * (d + 5), d)) << " i=" << i;
          EXPECT_BITS(out[i], plain_kernels().l2_f32(q.data(), d, base + ids[i] * (d + 5), d)) << " i=" << i;
        }
      }
    }
  }
}

// The tail is summed first and added after the lanes; lanes add left to right. A big lane
// value swallows small tail terms only in the documented order.
TEST(Kernels, TailIsAddedAfterTheLanes) {
  std::vector<float> x(17, 0.0f), y(17, 0.0f);
  x[0] = 1e8f;     // lane 0 holds 1e16
  x[16] = 1.0f;    // tail term 1
  x[1] = 1.0f;     // lane 1 term 1, absorbed by lane 0
  float expect = 1.0f + ((1e16f + 1.0f) + 0.0f);
  for (const KernelTable* k : members()) EXPECT_BITS(k->l2_f32(x.data(), 17, y.data(), 17), expect);
}

TEST(Kernels, DocumentedValues) {
  const std::vector<float> z{0, 0}, p{3, 4}, e1{1, 0}, e2{0, 1}, two{2, 0};
  EXPECT_EQ(l2(std::span(z), std::span(p)), 25.0f);
  EXPECT_EQ(l2(std::span(p), std::span(p)), 0.0f);
  EXPECT_EQ(dot_distance(std::span(e1), std::span(e2)), 1.0f);
  EXPECT_EQ(dot_distance(std::span(e1), std::span(two)), -1.0f);
  EXPECT_NEAR(cosine_distance(std::span(p), std::span(p)), 0.0f, 1e-6);
  const std::vector<float> neg{-3, -4};
  EXPECT_NEAR(cosine_distance(std::span(p), std::span(neg)), 2.0f, 1e-6);
  EXPECT_TRUE(std::isnan(cosine_distance(std::span(p), std::span(z))));
  // Empty vectors: sums are +0, the dot distance 1 and the cosine 0/0.
  std::span<const float> none;
  EXPECT_BITS(l2(none, none), 0.0f);
  EXPECT_BITS(dot(none, none), 0.0f);
  EXPECT_EQ(norm_l2(none), 0.0f);
  EXPECT_EQ(dot_distance(none, none), 1.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(none, none)));
  const std::vector<uint8_t> a{0x0F}, b{0xF0}, zeros(64, 0x00), ones(64, 0xFF);
  EXPECT_EQ(hamming(std::span(a), std::span(b)), 8.0f);
  EXPECT_EQ(hamming(std::span(a), std::span(a)), 0.0f);
  EXPECT_EQ(hamming(std::span(zeros), std::span(ones)), 512.0f);
}

// Half widening keeps subnormals, signed zeros, infinities and NaN on both members.
TEST(Kernels, HalfWideningIsExactOnBothMembers) {
  std::vector<Half> all(65536);
  for (uint32_t b = 0; b < 65536; ++b) all[b] = Half::from_bits(static_cast<uint16_t>(b));
  std::vector<Half> one(65536, Half::from_float(1.0f));
  for (const KernelTable* k : members()) {
    for (uint32_t b = 0; b < 65536; b += 32) {
      // dot with ones over one lane group of 32: the lane sum of the 32 values times one.
      std::vector<float> w(32);
      for (int j = 0; j < 32; ++j) w[j] = all[b + j].to_float();
      float h = w[0];
      for (int j = 1; j < 32; ++j) h += w[j];
      EXPECT_BITS(k->dot_f16(all.data() + b, 32, one.data(), 32), 0.0f + h);
    }
  }
}

// Lengths that differ read only what both vectors hold.
TEST(Kernels, UnequalLengthsStayInsideBothVectors) {
  std::vector<float> x(20, 1.0f), y(9, 1.0f);
  for (const KernelTable* k : members()) {
    EXPECT_EQ(k->dot_f32(x.data(), 20, y.data(), 9), 1.0f + 8.0f);  // one group of 8, tail min(4, 1)
    EXPECT_EQ(k->l2_f32(x.data(), 20, y.data(), 9), 0.0f);
    EXPECT_EQ(k->cos_f32(x.data(), 20, 1.0f, y.data(), 9), 1.0f - 9.0f / 3.0f);
  }
}

}  // namespace
}  // namespace vimra::linalg
