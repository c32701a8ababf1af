// Bit-packing throughput for u32 chunks at widths 1, 7, 16 and 31, beside a memcpy of the same
// unpacked bytes in the same run. Goal: unpack at least as many bytes per second as memcpy
// for widths up to 16. Bytes are counted as unpacked bytes (4 per value) throughout.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "vimra-encoding/fastlanes/fastlanes.h"

namespace {

using vimra::encoding::ELEMS_PER_CHUNK;

// The working set is the second argument, in chunks: 4 chunks (16 KiB unpacked) stay in L1,
// 64 chunks (256 KiB) in L2.
std::size_t kChunks = 64;

std::vector<uint32_t> random_values(unsigned width) {
  std::mt19937 rng(width);
  std::vector<uint32_t> v(kChunks * ELEMS_PER_CHUNK);
  const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  for (auto& x : v) x = rng() & mask;
  return v;
}

void set_counters(benchmark::State& state) {
  const int64_t values = int64_t(state.iterations()) * int64_t(kChunks * ELEMS_PER_CHUNK);
  state.SetItemsProcessed(values);
  state.SetBytesProcessed(values * int64_t(sizeof(uint32_t)));
}

void BM_UnpackU32(benchmark::State& state) {
  kChunks = std::size_t(state.range(1));
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = ELEMS_PER_CHUNK * width / 32;
  auto values = random_values(width);
  std::vector<uint32_t> packed(kChunks * words);
  for (std::size_t c = 0; c < kChunks; ++c) {
    (void)vimra::encoding::fastlanes_pack_u32(
        width, std::span<const uint32_t>(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK),
        std::span<uint32_t>(packed).subspan(c * words, words));
  }
  std::vector<uint32_t> out(kChunks * ELEMS_PER_CHUNK);
  for (auto _ : state) {
    for (std::size_t c = 0; c < kChunks; ++c) {
      auto r = vimra::encoding::fastlanes_unpack_u32(
          width, std::span<const uint32_t>(packed).subspan(c * words, words),
          std::span<uint32_t, ELEMS_PER_CHUNK>(out.data() + c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK));
      benchmark::DoNotOptimize(r);
    }
    benchmark::ClobberMemory();
  }
  set_counters(state);
}

void BM_PackU32(benchmark::State& state) {
  kChunks = std::size_t(state.range(1));
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = ELEMS_PER_CHUNK * width / 32;
  auto values = random_values(width);
  std::vector<uint32_t> packed(kChunks * words);
  for (auto _ : state) {
    for (std::size_t c = 0; c < kChunks; ++c) {
      auto r = vimra::encoding::fastlanes_pack_u32(
          width, std::span<const uint32_t>(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK),
          std::span<uint32_t>(packed).subspan(c * words, words));
      benchmark::DoNotOptimize(r);
    }
    benchmark::ClobberMemory();
  }
  set_counters(state);
}

// The reference: copying the unpacked bytes chunk by chunk.
void BM_MemcpyU32(benchmark::State& state) {
  kChunks = std::size_t(state.range(0));
  auto values = random_values(32);
  std::vector<uint32_t> out(values.size());
  for (auto _ : state) {
    for (std::size_t c = 0; c < kChunks; ++c) {
      std::memcpy(out.data() + c * ELEMS_PER_CHUNK, values.data() + c * ELEMS_PER_CHUNK,
                  ELEMS_PER_CHUNK * sizeof(uint32_t));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state);
}

BENCHMARK(BM_MemcpyU32)->Arg(4)->Arg(64);
BENCHMARK(BM_UnpackU32)->ArgsProduct({{1, 7, 16, 31}, {4, 64}});
BENCHMARK(BM_PackU32)->ArgsProduct({{1, 7, 16, 31}, {4, 64}});

}  // namespace
