// Distance kernels beside FAISS's in the same run. Prints, per case, our time, the peer's
// time and the ratio peer / ours (goal >= 1.0), plus the read rate of a query against 100k x
// 768 vectors beside a vectorised sum of the same bytes (goal >= 0.8 of it), and the
// normalisation of 10,000 half vectors beside FAISS's of the same vectors as floats.
#include <faiss/utils/distances.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <hnswlib.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-linalg/kernels.h"
#include "vimra-linalg/normalize.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of five runs of f, in seconds.
double best_of(const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

volatile float sink;

__attribute__((target("avx2,fma"))) float vector_sum(const float* p, size_t n) {
  // Eight independent 8-lane sums: what a pure read of the bytes costs.
  float acc[64] = {};
  size_t i = 0;
  for (; i + 64 <= n; i += 64)
    for (int j = 0; j < 64; ++j) acc[j] += p[i + j];
  float s = 0;
  for (float a : acc) s += a;
  for (; i < n; ++i) s += p[i];
  return s;
}

}  // namespace

int main() {
  using namespace vimra::linalg;
  std::printf("threads 1; BLAS not used; kernels member %s; CPU avx2=%d fma=%d f16c=%d avx512f=%d\n",
              kernels().name, !!__builtin_cpu_supports("avx2"), !!__builtin_cpu_supports("fma"),
              !!__builtin_cpu_supports("f16c"), !!__builtin_cpu_supports("avx512f"));
  const size_t d = 768;
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  std::vector<float> x(d), y(d);
  for (auto& v : x) v = nd(rng);
  for (auto& v : y) v = nd(rng);
  const std::span<const float> xs(x), ys(y);
  const int reps = 200000;
  std::vector<float> floats(d * 10000);
  for (auto& v : floats) v = nd(rng);
  std::vector<arrow::Half> half_values(floats.size());
  arrow::floats_to_halves(floats.data(), half_values.data(), static_cast<int64_t>(floats.size()));
  for (size_t k = 0; k < floats.size(); ++k) floats[k] = half_values[k].to_float();
  const auto halves = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float16(), false),
                                                          static_cast<int32_t>(d),
                                                          arrow::Float16Array::from_vector(std::move(half_values)),
                                                          std::nullopt);
  struct Case {
    const char* name;
    std::function<void()> ours, peer;
  };
  std::vector<Case> cases = {
      {"l2 768 pair", [&] { for (int r = 0; r < reps; ++r) sink = l2(xs, ys); },
       [&] { for (int r = 0; r < reps; ++r) sink = faiss::fvec_L2sqr(x.data(), y.data(), d); }},
      {"dot 768 pair", [&] { for (int r = 0; r < reps; ++r) sink = dot(xs, ys); },
       [&] { for (int r = 0; r < reps; ++r) sink = faiss::fvec_inner_product(x.data(), y.data(), d); }},
      {"cosine 768 pair", [&] { for (int r = 0; r < reps; ++r) sink = cosine_distance(xs, ys); },
       [&] {
         for (int r = 0; r < reps; ++r) {
           float ip = faiss::fvec_inner_product(x.data(), y.data(), d);
           sink = 1.0f - ip / std::sqrt(faiss::fvec_norm_L2sqr(x.data(), d)) /
                             std::sqrt(faiss::fvec_norm_L2sqr(y.data(), d));
         }
       }},
  };
  for (auto& c : cases) {
    double ours = best_of(c.ours), peer = best_of(c.peer);
    std::printf("%-18s ours %8.2f ns  faiss %8.2f ns  ratio %.2f\n", c.name, ours / reps * 1e9, peer / reps * 1e9,
                peer / ours);
  }
  {
    // 10,000 half vectors scaled to unit length, beside FAISS's renormalisation of the same
    // vectors as floats (in place).
    std::vector<float> work(floats);
    const double ours = best_of([&] {
      if (!normalize_vectors(*halves)) std::abort();
    });
    const double peer = best_of([&] {
      faiss::fvec_renorm_L2(d, 10000, work.data());
      sink = work[0];
    });
    std::printf("normalize f16 768 x 10k ours %8.3f ms  faiss (f32) %8.3f ms  ratio %.2f\n", ours * 1e3, peer * 1e3,
                peer / ours);
  }

  {
    // A PQ distance table of 16 sub-vectors of 8 values x 256 centroids (128-d, m 16: one per
    // probed partition of IVF_PQ): ours over the codebook turned dimension-major, per member;
    // the peer's L2 table is fvec_L2sqr_ny per sub-vector over the stored order.
    const size_t m = 16, l = 8, c = 256, treps = 20000;
    std::vector<float> book(m * c * l), turned(m * c * l), q(m * l), table(m * c);
    for (auto& v : book) v = nd(rng);
    for (auto& v : q) v = nd(rng);
    for (size_t s = 0; s < m; ++s)
      for (size_t j = 0; j < c; ++j)
        for (size_t t = 0; t < l; ++t) turned[s * c * l + t * c + j] = book[(s * c + j) * l + t];
    const double peer = best_of([&] {
      for (size_t r = 0; r < treps; ++r)
        for (size_t s = 0; s < m; ++s)
          faiss::fvec_L2sqr_ny(table.data() + s * c, q.data() + s * l, book.data() + s * c * l, l, c);
      sink = table[7];
    });
    std::vector<const KernelTable*> members = {&plain_kernels()};
    if (wide_kernels() != nullptr) members.push_back(wide_kernels());
    if (avx512_kernels() != nullptr) members.push_back(avx512_kernels());
    for (const KernelTable* k : members) {
      const double ours = best_of([&] {
        for (size_t r = 0; r < treps; ++r)
          for (size_t s = 0; s < m; ++s) k->l2_columns_f32(q.data() + s * l, turned.data() + s * c * l, l, c, table.data() + s * c);
        sink = table[7];
      });
      std::printf("pq table m16 x 256 (%s) ours %8.2f ns  faiss %8.2f ns  ratio %.2f\n", k->name, ours / treps * 1e9,
                  peer / treps * 1e9, peer / ours);
    }
  }

  {
    // A graph node's new neighbours: 32 rows of 128 values picked at random from node blocks
    // (a 128-byte list before each vector, 640 bytes a block), per member, beside hnswlib's
    // L2 over the same rows one call each. A partition of 3,125 blocks (2 MB, mostly in the
    // core's cache) and a run of 200,000 (128 MB, from memory).
    const size_t gd = 128, stride = 640, per = 32, calls = 20000;
    hnswlib::L2Space space(gd);
    const auto peer_l2 = space.get_dist_func();
    const void* peer_param = space.get_dist_func_param();
    for (size_t rows : {size_t{3125}, size_t{200000}}) {
      std::vector<char> run(rows * stride);
      for (size_t r = 0; r < rows; ++r) {
        float* v = reinterpret_cast<float*>(run.data() + r * stride + 128);
        for (size_t t = 0; t < gd; ++t) v[t] = nd(rng);
      }
      std::vector<uint32_t> ids(calls * per);
      for (auto& id : ids) id = static_cast<uint32_t>(rng() % rows);
      std::vector<float> q(gd), got(per);
      for (auto& v : q) v = nd(rng);
      const char* vectors = run.data() + 128;
      const double peer = best_of([&] {
        float s = 0;
        for (size_t c = 0; c < calls; ++c)
          for (size_t i = 0; i < per; ++i) s += peer_l2(q.data(), vectors + ids[c * per + i] * stride, peer_param);
        sink = s;
      });
      std::vector<const KernelTable*> members;
      if (wide_kernels() != nullptr) members.push_back(wide_kernels());
      if (avx512_kernels() != nullptr) members.push_back(avx512_kernels());
      for (const KernelTable* k : members) {
        const double ours = best_of([&] {
          for (size_t c = 0; c < calls; ++c) k->l2_gather_f32(q.data(), gd, vectors, stride, ids.data() + c * per, per, got.data());
          sink = got[3];
        });
        std::printf("gather 32 x 128 of %zu blocks (%s) ours %6.2f ns/row  hnswlib %6.2f ns/row  ratio %.2f\n", rows,
                    k->name, ours / static_cast<double>(calls * per) * 1e9, peer / static_cast<double>(calls * per) * 1e9,
                    peer / ours);
      }
    }
  }

  const size_t n = 100000;
  std::vector<float> base(n * d);
  for (auto& v : base) v = nd(rng);
  std::vector<float> out(n);
  const double ours = best_of([&] { kernels().l2_batch_f32(x.data(), base.data(), d, n, out.data()); });
  const double peer = best_of([&] { faiss::fvec_L2sqr_ny(out.data(), x.data(), base.data(), d, n); });
  const double read = best_of([&] { sink = vector_sum(base.data(), base.size()); });
  const double gb = static_cast<double>(base.size() * sizeof(float)) / 1e9;
  std::printf("query vs 100k x 768: ours %.2f GB/s  sum of bytes %.2f GB/s (%.2f of it)  fvec_L2sqr_ny %.2f GB/s  ratio %.2f\n",
              gb / ours, gb / read, read / ours, gb / peer, peer / ours);
  return 0;
}
