// Arrow kernels on 1M rows, each beside its reference in the same run:
//   sort_to_indices (float32, int64)  radix sort written here, Highway's vqsort and std::sort
//                                     over the same (key, row) pairs; goal 1.5x vqsort
//   top-k 10 of float32               one pass of min over the column (a plain loop); goal 2x
//   filter at 1%, 50%, 99%            memcpy of the input bytes; goals 1.5x, 2x, 1.5x
//   take, sorted / random indices     memcpy of the output / a plain gather loop; goals 1.5x, 1.2x
//   cast int32 -> float32             memcpy of the same bytes; goal 1.2x
// Every copy baseline writes into a fresh buffer, as every kernel must produce one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cstring>
#include <random>
#include <vector>

#ifdef SORVI_BENCH_VQSORT
#include <hwy/contrib/sort/vqsort.h>
#endif

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/aggregate.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"

namespace {

constexpr int64_t kRows = 1 << 20;

std::shared_ptr<const arrow::Int32Array> ints() {
  static auto a = [] {
    std::mt19937 rng(1);
    std::vector<int32_t> v(kRows);
    for (auto& x : v) x = static_cast<int32_t>(rng());
    return arrow::Int32Array::from_vector(std::move(v));
  }();
  return a;
}

std::shared_ptr<const arrow::Float32Array> floats() {
  static auto a = [] {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1000, 1000);
    std::vector<float> v(kRows);
    for (auto& x : v) x = d(rng);
    return arrow::Float32Array::from_vector(std::move(v));
  }();
  return a;
}

// The baseline copies into a fresh buffer each time, as every kernel must produce one.
void memcpy_bytes(benchmark::State& state, int64_t bytes) {
  std::vector<uint8_t> src(static_cast<size_t>(bytes), 1);
  for (auto _ : state) {
    arrow::MutableBuffer dst;
    dst.resize_uninitialized(bytes);
    std::memcpy(dst.data(), src.data(), src.size());
    auto b = std::move(dst).finish();
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void take_bench(benchmark::State& state, bool sorted) {
  std::mt19937 rng(3);
  std::vector<uint32_t> idx(kRows);
  for (auto& i : idx) i = static_cast<uint32_t>(rng() % kRows);
  if (sorted) std::sort(idx.begin(), idx.end());
  auto indices = arrow::UInt32Array::from_vector(std::move(idx));
  auto values = ints();
  for (auto _ : state) {
    auto r = arrow::compute::take(*values, *indices);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}

// The plain gather loop random takes are held against: no bounds checks, no nulls.
void BM_RefGatherLoop(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<uint32_t> idx(kRows);
  for (auto& i : idx) i = static_cast<uint32_t>(rng() % kRows);
  auto src = ints()->values();
  for (auto _ : state) {
    arrow::MutableBuffer dst;
    dst.resize_uninitialized(kRows * 4);
    auto* d = dst.typed_data<int32_t>();
    for (int64_t i = 0; i < kRows; ++i) d[i] = src[idx[static_cast<size_t>(i)]];
    auto b = std::move(dst).finish();
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}
BENCHMARK(BM_RefGatherLoop);

void BM_TakeRandom(benchmark::State& s) { take_bench(s, false); }
void BM_TakeSorted(benchmark::State& s) { take_bench(s, true); }
void BM_MemcpyTake(benchmark::State& s) { memcpy_bytes(s, kRows * 4); }
BENCHMARK(BM_TakeRandom);
BENCHMARK(BM_TakeSorted);
BENCHMARK(BM_MemcpyTake);

void BM_Filter(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  std::mt19937 rng(4);
  std::vector<bool> m(kRows);
  int64_t selected = 0;
  for (auto&& b : m) {
    b = static_cast<int>(rng() % 100) < percent;
    selected += b;
  }
  auto mask = arrow::BooleanArray::from_vector(m);
  auto values = ints();
  for (auto _ : state) {
    auto r = arrow::compute::filter(*values, *mask);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * selected * 4);
}
void BM_MemcpyFilter(benchmark::State& state) { memcpy_bytes(state, kRows * 4 * state.range(0) / 100); }
BENCHMARK(BM_Filter)->Arg(1)->Arg(50)->Arg(99);
BENCHMARK(BM_MemcpyFilter)->Arg(1)->Arg(50)->Arg(99);
// The goal's reference: a copy of all the input bytes.
void BM_MemcpyFilterInput(benchmark::State& s) { memcpy_bytes(s, kRows * 4); }
BENCHMARK(BM_MemcpyFilterInput);

void BM_Concat(benchmark::State& state) {
  auto values = ints();
  std::vector<arrow::ArrayRef> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(values->slice(i * (kRows / 4), kRows / 4));
  for (auto _ : state) {
    auto r = arrow::compute::concat(parts);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}
void BM_MemcpyConcat(benchmark::State& s) { memcpy_bytes(s, kRows * 4); }
BENCHMARK(BM_Concat);
BENCHMARK(BM_MemcpyConcat);

void BM_CastInt32ToFloat32(benchmark::State& state) {
  auto values = ints();
  for (auto _ : state) {
    auto r = arrow::compute::cast(*values, arrow::float32());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}
void BM_CastFloat32ToFloat16(benchmark::State& state) {
  auto values = floats();
  for (auto _ : state) {
    auto r = arrow::compute::cast(*values, arrow::float16());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}
void BM_MemcpyCast(benchmark::State& s) { memcpy_bytes(s, kRows * 4); }
BENCHMARK(BM_CastInt32ToFloat32);
BENCHMARK(BM_CastFloat32ToFloat16);
BENCHMARK(BM_MemcpyCast);

std::shared_ptr<const arrow::Int64Array> longs() {
  static auto a = [] {
    std::mt19937_64 rng(5);
    std::vector<int64_t> v(kRows);
    for (auto& x : v) x = static_cast<int64_t>(rng());
    return arrow::Int64Array::from_vector(std::move(v));
  }();
  return a;
}

// The (key, row) words the references sort: the key's order-preserving bits above the row.
std::vector<uint64_t> float_words() {
  auto v = floats()->values();
  std::vector<uint64_t> w(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t k = std::bit_cast<uint32_t>(v[i]);
    k ^= (k >> 31) ? 0xFFFFFFFFu : 0x80000000u;
    w[i] = (uint64_t{k} << 32) | i;
  }
  return w;
}

struct Pair128 {
  uint64_t row, key;  // the layout vqsort's 128-bit keys use: low word first
};
std::vector<Pair128> long_pairs() {
  auto v = longs()->values();
  std::vector<Pair128> w(v.size());
  for (size_t i = 0; i < v.size(); ++i) w[i] = {i, static_cast<uint64_t>(v[i]) ^ (uint64_t{1} << 63)};
  return w;
}

// Reference radix sort written here: LSD, 8-bit digits over the key's bytes only.
template <typename W, typename KeyFn>
void ref_radix(std::vector<W>& a, int key_bytes, KeyFn key) {
  std::vector<W> b(a.size());
  for (int d = 0; d < key_bytes; ++d) {
    size_t c[256] = {0};
    for (const W& w : a) ++c[(key(w) >> (8 * d)) & 0xFF];
    size_t s = 0;
    for (auto& x : c) s += std::exchange(x, s);
    for (const W& w : a) b[c[(key(w) >> (8 * d)) & 0xFF]++] = w;
    a.swap(b);
  }
}

void BM_SortToIndicesFloat32(benchmark::State& state) {
  auto values = floats();
  for (auto _ : state) {
    auto r = arrow::compute::sort_to_indices(*values);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_SortToIndicesInt64(benchmark::State& state) {
  auto values = longs();
  for (auto _ : state) {
    auto r = arrow::compute::sort_to_indices(*values);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// References over the same pairs; building the pairs is left out of the time.
void BM_RefRadixFloat32(benchmark::State& state) {
  auto w0 = float_words();
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    ref_radix(w, 4, [](uint64_t x) { return x >> 32; });
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RefRadixInt64(benchmark::State& state) {
  auto w0 = long_pairs();
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    ref_radix(w, 8, [](const Pair128& p) { return p.key; });
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RefStdSortFloat32(benchmark::State& state) {
  auto w0 = float_words();
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    std::sort(w.begin(), w.end());
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RefStdSortInt64(benchmark::State& state) {
  auto w0 = long_pairs();
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    std::sort(w.begin(), w.end(), [](const Pair128& a, const Pair128& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortToIndicesFloat32);
BENCHMARK(BM_RefRadixFloat32);
BENCHMARK(BM_RefStdSortFloat32);
BENCHMARK(BM_SortToIndicesInt64);
BENCHMARK(BM_RefRadixInt64);
BENCHMARK(BM_RefStdSortInt64);

#ifdef SORVI_BENCH_VQSORT
void BM_RefVqsortFloat32(benchmark::State& state) {
  auto w0 = float_words();
  hwy::Sorter sorter;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    sorter(w.data(), w.size(), hwy::SortAscending());
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RefVqsortInt64(benchmark::State& state) {
  auto w0 = long_pairs();
  hwy::Sorter sorter;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = w0;
    state.ResumeTiming();
    sorter(reinterpret_cast<hwy::uint128_t*>(w.data()), w.size(), hwy::SortAscending());
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RefVqsortFloat32);
BENCHMARK(BM_RefVqsortInt64);
#endif

void BM_TopK10Float32(benchmark::State& state) {
  auto values = floats();
  for (auto _ : state) {
    auto r = arrow::compute::sort_to_indices(*values, {}, 10);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// One pass of min over the column, as a plain loop and as the min kernel.
void BM_RefMinLoopFloat32(benchmark::State& state) {
  auto v = floats()->values();
  for (auto _ : state) {
    float m = v[0];
    for (float x : v) m = x < m ? x : m;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RefMinKernelFloat32(benchmark::State& state) {
  auto values = floats();
  for (auto _ : state) {
    auto r = arrow::compute::min(*values);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TopK10Float32);
BENCHMARK(BM_RefMinLoopFloat32);
BENCHMARK(BM_RefMinKernelFloat32);

}  // namespace
