// The task pool's hand-off cost and its idle cost, in the same run:
//  - one short task handed to the process's pool and waited for, back to back (the
//    workers are awake): the round trip per task;
//  - 10,000 short tasks through an ordered window of 8: time per task;
//  - bursts of 16 short tasks 300 us apart, as a process doing many small scans hands out
//    work: the processor time the whole process spends per burst beside the time the
//    tasks themselves take (the rest is idle workers looking for work and waking up).
// Goal: the first two within 10% of the pool tuned for hand-offs alone; the third's idle
// share small.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/rt/pool.h"
#include "platform/rt/stream.h"
#include "platform/rt/window.h"

namespace {

using Clock = std::chrono::steady_clock;

// About a microsecond of arithmetic.
uint64_t short_work(uint64_t seed) {
  uint64_t x = seed | 1;
  for (int i = 0; i < 300; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_HandOffBackToBack(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    auto f = rt::spawn([i] { return short_work(i); });
    benchmark::DoNotOptimize(f.get());
    ++i;
  }
}
BENCHMARK(BM_HandOffBackToBack)->UseRealTime();

void BM_OrderedWindow(benchmark::State& state) {
  constexpr int kTasks = 10000;
  for (auto _ : state) {
    std::vector<rt::Work<uint64_t, int>> works;
    works.reserve(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      works.emplace_back([t]() -> std::expected<uint64_t, int> { return short_work(static_cast<uint64_t>(t)); });
    }
    auto window = rt::ordered_window<uint64_t, int>(rt::stream_from_vector<rt::Work<uint64_t, int>, int>(std::move(works)),
                                                    8, [](rt::JoinError) { return -1; });
    auto all = rt::collect(*window);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_OrderedWindow)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleCostBetweenBursts(benchmark::State& state) {
  constexpr int kBursts = 2000;
  constexpr int kPerBurst = 16;
  double cpu = 0, task_s = 0;
  for (auto _ : state) {
    std::atomic<int64_t> task_ns{0};
    const double cpu0 = process_cpu_seconds();
    for (int b = 0; b < kBursts; ++b) {
      std::vector<rt::Future<uint64_t>> fs;
      for (int t = 0; t < kPerBurst; ++t) {
        fs.push_back(rt::spawn([&task_ns, t] {
          auto t0 = Clock::now();
          uint64_t r = short_work(static_cast<uint64_t>(t));
          task_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
          return r;
        }));
      }
      for (auto& f : fs) benchmark::DoNotOptimize(f.get());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    cpu = process_cpu_seconds() - cpu0;
    task_s = static_cast<double>(task_ns.load()) / 1e9;
  }
  state.counters["cpu_us_per_burst"] = cpu * 1e6 / kBursts;
  state.counters["task_us_per_burst"] = task_s * 1e6 / kBursts;
  state.counters["idle_share"] = cpu > 0 ? (cpu - task_s) / cpu : 0;
}
BENCHMARK(BM_IdleCostBetweenBursts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
