// 10,000 concurrent 64 KiB reads of a local file through the I/O scheduler, each decoded
// by a trivial CPU step: chained with then() on a fixed pool the size of the CPU pool,
// beside the same step as a task that parks in a blocking wait for its read (the shape
// before continuations). Counters: threads the run started (its own pool and the process's
// task pool) and the peak of the process's threads above the count before the run; the
// goal is threads bounded by the pools' sizes and a wall time no worse.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"

namespace {

constexpr uint64_t kReadSize = 64 << 10;
constexpr uint64_t kBlocks = 1024;  // a 64 MiB file: reads repeat blocks, from the page cache
constexpr uint64_t kFileSize = kBlocks * kReadSize;
constexpr int kReads = 10000;

// Never destroyed: the exit handler that removes the file runs after the destructors of
// statics made before it was registered, and a destroyed name removed nothing, leaving
// the file behind after every run.
const std::string& bench_file() {
  static const std::string& path = *new std::string([] {
    std::string p = (std::filesystem::temp_directory_path() / ("io-continuation-bench-" + std::to_string(::getpid()))).string();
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

// The trivial CPU step: an XOR over the block's 64-bit words.
vimra::Result<uint64_t> decode(vimra::io::ReadResult r) {
  VIMRA_ASSIGN_OR_RETURN(auto buffers, std::move(r));
  const objstore::Bytes& b = buffers.at(0);
  uint64_t x = 0;
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    x ^= w;
  }
  return x;
}

size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Samples the process's thread count while alive.
class PeakThreads {
 public:
  PeakThreads() : before_(process_threads()), peak_(before_) {
    sampler_ = std::thread([this] {
      while (!done_) {
        size_t n = process_threads();
        if (n > peak_) peak_ = n;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  size_t stop() {
    done_ = true;
    sampler_.join();
    return peak_ - before_;
  }

 private:
  size_t before_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

std::shared_ptr<vimra::io::FileScheduler> open_file(std::shared_ptr<vimra::io::ScanScheduler>& sched) {
  auto store = vimra::io::ObjectStore::local().value();
  auto config = vimra::io::SchedulerConfig::for_store(*store).value();
  sched = vimra::io::ScanScheduler::make(store, config).value();
  return sched->open_file(objstore::Path::from(bench_file()), 0, kFileSize).value();
}

uint64_t offset(int i) { return (static_cast<uint64_t>(i) * 7919 % kBlocks) * kReadSize; }

void report(benchmark::State& state, double created, double peak) {
  state.counters["threads_created"] = benchmark::Counter(created, benchmark::Counter::kAvgIterations);
  state.counters["peak_threads"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * kReads * kReadSize);
}

void BM_ReadsDecodedViaThen(benchmark::State& state) {
  std::shared_ptr<vimra::io::ScanScheduler> sched;
  auto file = open_file(sched);
  const size_t cpus = vimra::get_num_compute_intensive_cpus();
  double created = 0, peak = 0;
  for (auto _ : state) {
    PeakThreads threads;
    const size_t global_before = rt::TaskPool::global().threads_started();
    uint64_t x = 0;
    {
      rt::TaskPool cpu({.parallelism = cpus, .max_threads = cpus, .elastic = false, .name = "bench-cpu"});
      std::vector<rt::Future<vimra::Result<uint64_t>>> decoded;
      decoded.reserve(kReads);
      for (int i = 0; i < kReads; ++i) {
        decoded.push_back(file->submit({{offset(i), offset(i) + kReadSize}}, static_cast<uint64_t>(i)).then(cpu, decode));
      }
      for (auto& d : decoded) x ^= d.get().value().value();
      created += static_cast<double>(cpu.threads_started());
    }
    created += static_cast<double>(rt::TaskPool::global().threads_started() - global_before);
    peak += static_cast<double>(threads.stop());
    benchmark::DoNotOptimize(x);
  }
  report(state, created, peak);
}

void BM_ReadsDecodedByBlockingWaits(benchmark::State& state) {
  std::shared_ptr<vimra::io::ScanScheduler> sched;
  auto file = open_file(sched);
  double created = 0, peak = 0;
  for (auto _ : state) {
    PeakThreads threads;
    const size_t global_before = rt::TaskPool::global().threads_started();
    uint64_t x = 0;
    {
      // An elastic pool of its own, as the process's task pool: it starts a worker for
      // each task parked in its wait.
      rt::TaskPool tasks({.name = "bench-tasks"});
      std::vector<rt::Future<vimra::Result<uint64_t>>> decoded;
      decoded.reserve(kReads);
      for (int i = 0; i < kReads; ++i) {
        decoded.push_back(rt::spawn_on(tasks, [file, i] {
          return decode(file->submit_request({{offset(i), offset(i) + kReadSize}}, static_cast<uint64_t>(i)).get());
        }));
      }
      for (auto& d : decoded) x ^= d.get().value().value();
      created += static_cast<double>(tasks.threads_started());
    }
    created += static_cast<double>(rt::TaskPool::global().threads_started() - global_before);
    peak += static_cast<double>(threads.stop());
    benchmark::DoNotOptimize(x);
  }
  report(state, created, peak);
}

}  // namespace

BENCHMARK(BM_ReadsDecodedViaThen)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadsDecodedByBlockingWaits)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
