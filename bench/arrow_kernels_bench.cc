// Arrow kernels on 1M rows, each beside a memcpy of the same number of bytes in the same
// run, so the memory-bound kernels (filter, take with sorted indices, concat) can be read
// against the copy they should stay within 2x of.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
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

void BM_SortToIndices(benchmark::State& state) {
  auto values = floats();
  for (auto _ : state) {
    auto r = arrow::compute::sort_to_indices(*values);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kRows * 4);
}
void BM_MemcpySort(benchmark::State& s) { memcpy_bytes(s, kRows * 4); }
BENCHMARK(BM_SortToIndices);
BENCHMARK(BM_MemcpySort);

}  // namespace
