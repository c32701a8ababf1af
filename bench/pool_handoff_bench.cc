// The task pool's hand-off cost and its idle cost, in the same run:
//  - one short task handed to the process's pool and waited for, back to back (the
//    workers are awake): the round trip per task;
//  - 10,000 short tasks through an ordered window of 8: time per task;
//  - bursts of 16 short tasks 300 us apart, as a process doing many small scans hands out
//    work: the processor time the whole process spends per burst beside the time the
//    tasks themselves take (the rest is idle workers looking for work and waking up);
//  - bursts of tasks handed to a fixed pool: how long each waits to start.
// Goal: the first two within 10% of the pool tuned for hand-offs alone; the third's idle
// share small.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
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

// Bursts of tasks handed to a fixed pool as large as the CPU pool, as a scan hands out
// batch decodes when a large read comes in: a burst's tasks a couple of microseconds apart,
// each about 20 us of work, the bursts 300 us apart, the workers idle in between. Counted:
// the time from each hand-off to the task's start, in us.
void BM_SpawnToStartInBursts(benchmark::State& state) {
  const int per_burst = static_cast<int>(state.range(0));
  constexpr int kBursts = 200;
  const int tasks = per_burst * kBursts;
  const size_t workers = std::max<size_t>(rt::processor_count(), 3) - 2;
  rt::TaskPool pool(rt::TaskPool::Options{
      .parallelism = workers, .keep_alive = rt::Duration::max(), .elastic = false, .name = "bursts"});
  // Every worker started before the count begins, as in a process that has scanned before.
  {
    std::vector<rt::Future<void>> warm;
    for (size_t w = 0; w < workers; ++w) {
      warm.push_back(rt::spawn_on(pool, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    }
    for (auto& f : warm) (void)f.get();
  }
  std::vector<int64_t> waits(static_cast<size_t>(tasks));
  auto spin_until = [](Clock::time_point until) {
    while (Clock::now() < until) {
    }
  };
  for (auto _ : state) {
    std::vector<rt::Future<void>> fs;
    fs.reserve(static_cast<size_t>(tasks));
    for (int b = 0; b < kBursts; ++b) {
      const auto burst = Clock::now();
      for (int t = 0; t < per_burst; ++t) {
        const int i = b * per_burst + t;
        const auto handed = Clock::now();
        fs.push_back(rt::spawn_on(pool, [&waits, i, handed] {
          waits[static_cast<size_t>(i)] =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - handed).count();
          for (int k = 0; k < 20; ++k) benchmark::DoNotOptimize(short_work(static_cast<uint64_t>(i + k)));
        }));
        spin_until(handed + std::chrono::microseconds(2));
      }
      spin_until(burst + std::chrono::microseconds(300));
    }
    for (auto& f : fs) (void)f.get();
  }
  std::sort(waits.begin(), waits.end());
  const auto at = [&](int pct) { return static_cast<double>(waits[static_cast<size_t>(tasks * pct / 100)]) / 1e3; };
  state.counters["start_us_p50"] = at(50);
  state.counters["start_us_p90"] = at(90);
  state.counters["start_us_p99"] = at(99);
}
BENCHMARK(BM_SpawnToStartInBursts)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
