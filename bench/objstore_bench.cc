// Reads through the I/O scheduler against plain pread on the same local file, in one run:
// random 64 KiB reads at parallelism 8 (goal: the scheduler reaches at least 0.9x raw),
// and sequential whole-file reads.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr uint64_t kReadSize = 64 << 10;
constexpr int kParallelism = 8;
constexpr int kReadsPerIteration = 1024;

// Never destroyed: the exit handler that removes the file runs after the destructors of
// statics made before it was registered, and a destroyed name removed nothing, leaving
// the file behind after every run.
const std::string& bench_file() {
  static const std::string& path = *new std::string([] {
    std::string p = (std::filesystem::temp_directory_path() / ("objstore-bench-" + std::to_string(::getpid()))).string();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& c : chunk) c = static_cast<char>(rng());
    for (uint64_t off = 0; off < kFileSize; off += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
    std::atexit([] { std::filesystem::remove(bench_file()); });
    return p;
  }());
  return path;
}

std::vector<uint64_t> random_offsets(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> pick(0, kFileSize / kReadSize - 1);
  std::vector<uint64_t> out(n);
  for (auto& o : out) o = pick(rng) * kReadSize;
  return out;
}

void BM_RandomReadRawPread(benchmark::State& state) {
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  uint64_t seed = 0;
  for (auto _ : state) {
    auto offsets = random_offsets(kReadsPerIteration, ++seed);
    std::vector<std::thread> threads;
    for (int t = 0; t < kParallelism; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> buf(kReadSize);
        for (int i = t; i < kReadsPerIteration; i += kParallelism) {
          if (::pread(fd, buf.data(), kReadSize, static_cast<off_t>(offsets[i])) != static_cast<ssize_t>(kReadSize)) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kReadsPerIteration * kReadSize);
}

// As above, but every read gets a buffer of its own, as any reader that hands its bytes
// out must: the baseline for the scheduler's own overhead.
void BM_RandomReadRawPreadOwnedBuffers(benchmark::State& state) {
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  uint64_t seed = 0;
  for (auto _ : state) {
    auto offsets = random_offsets(kReadsPerIteration, ++seed);
    std::vector<std::unique_ptr<char[]>> out(kReadsPerIteration);
    std::vector<std::thread> threads;
    for (int t = 0; t < kParallelism; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kReadsPerIteration; i += kParallelism) {
          out[i].reset(new char[kReadSize]);
          if (::pread(fd, out[i].get(), kReadSize, static_cast<off_t>(offsets[i])) != static_cast<ssize_t>(kReadSize)) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kReadsPerIteration * kReadSize);
}

void BM_RandomReadScheduler(benchmark::State& state) {
  auto store = vimra::io::ObjectStore::local().value();
  store->io_parallelism = kParallelism;
  auto config = vimra::io::SchedulerConfig::for_store(*store).value();
  auto sched = vimra::io::ScanScheduler::make(store, config).value();
  auto file = sched->open_file(objstore::Path::from(bench_file()), 0, kFileSize).value();
  uint64_t seed = 0;
  for (auto _ : state) {
    auto offsets = random_offsets(kReadsPerIteration, ++seed);
    std::vector<vimra::io::ScheduledRead> reads;
    reads.reserve(kReadsPerIteration);
    for (int i = 0; i < kReadsPerIteration; ++i) {
      reads.push_back(file->submit_request({{offsets[i], offsets[i] + kReadSize}}, static_cast<uint64_t>(i)));
    }
    for (auto& r : reads) {
      if (!r.get()) std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * kReadsPerIteration * kReadSize);
}

// The whole file into one buffer of its own, 16 MiB per call.
void BM_SequentialRaw(benchmark::State& state) {
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  constexpr uint64_t kChunk = 16 << 20;
  for (auto _ : state) {
    std::unique_ptr<char[]> buf(new char[kFileSize]);
    for (uint64_t off = 0; off < kFileSize; off += kChunk) {
      if (::pread(fd, buf.get() + off, kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk)) std::abort();
    }
    benchmark::DoNotOptimize(buf.get());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_SequentialScheduler(benchmark::State& state) {
  auto store = vimra::io::ObjectStore::local().value();
  auto config = vimra::io::SchedulerConfig::for_store(*store).value();
  config.io_buffer_size = 2 * kFileSize;
  auto sched = vimra::io::ScanScheduler::make(store, config).value();
  auto file = sched->open_file(objstore::Path::from(bench_file()), 0, kFileSize).value();
  for (auto _ : state) {
    // One whole-file range: cut into 16 MiB pieces read by the store's 8 slots.
    auto r = file->submit_request({{0, kFileSize}}, 0).get();
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->front().data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

}  // namespace

BENCHMARK(BM_RandomReadRawPread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomReadRawPreadOwnedBuffers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomReadScheduler)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialScheduler)->UseRealTime()->Unit(benchmark::kMillisecond);
