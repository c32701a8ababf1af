/*
 * Checks how the number of compute threads follows from settings and processors, how a scope holds
 * that number on one thread, how work runs on the shared CPU pool, and how processor feature bits
 * map to a SIMD level. The settings tests write process-wide environment variables and unset them
 * at the end, because a value left behind would be seen by the next test in the same process. The
 * pool keeps the size it got at creation, so tests compare with that size instead of a fixed
 * number. Blocks that must abort run inside death tests, in a child process.
 */
#include "vimra-core/cpu_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/rt/oneshot.h"
#include "vimra-core/tasks.h"

namespace vimra {
namespace {

// An explicit thread count wins whatever the processor count is; otherwise the result is
// processors minus the reservation, 2 by default, and at least 1. So 16 processors give 14, 3 give
// 1, and 8 with a reservation of 64 still give 1. Zero is valid as a reservation but an error as a
// thread count. Parsing takes an optional plus sign and digits: blanks, hex, exponents and 2^64,
// one past the 64-bit range, are refused.
TEST(ComputeIntensiveCpus, Rule) {
  struct Case {
    std::optional<std::string> cpu_threads;
    size_t processors;
    std::optional<std::string> reservation;
    std::optional<size_t> expected;  // nullopt: configuration error
  };
  const Case cases[] = {
      {std::nullopt, 16, std::nullopt, 14},
      {std::nullopt, 2, std::nullopt, 1},
      {std::nullopt, 3, std::nullopt, 1},
      {std::nullopt, 1, std::nullopt, 1},
      {std::nullopt, 8, "0", 8},
      {std::nullopt, 8, "64", 1},
      {std::nullopt, 8, "+3", 5},
      {std::nullopt, 8, "x", std::nullopt},
      {"8", 32, std::nullopt, 8},
      {"+4", 32, std::nullopt, 4},
      {"64", 4, std::nullopt, 64},
      {"8", 32, "bad", 8},  // the reservation is not consulted
      {"0", 8, std::nullopt, std::nullopt},
      {"", 8, std::nullopt, std::nullopt},
      {"-1", 8, std::nullopt, std::nullopt},
      {" 4", 8, std::nullopt, std::nullopt},
      {"4 ", 8, std::nullopt, std::nullopt},
      {"0x10", 8, std::nullopt, std::nullopt},
      {"1e3", 8, std::nullopt, std::nullopt},
      {"18446744073709551616", 8, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu_threads.value_or("<unset>") + " / " + c.reservation.value_or("<unset>"));
    // The reservation goes in as a parse result, not a number, so its error counts only when the
    // reservation is needed. That is how a count of 8 with the reservation "bad" still gives 8.
    auto r = compute_intensive_cpus(c.cpu_threads, c.processors, parse_io_core_reservation(c.reservation));
    if (c.expected) {
      EXPECT_EQ(r.value(), *c.expected);
    } else {
      // Must stop the test on failure, since the error is read from the result just below.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find("configuration error: VIMRA_"), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(parse_io_core_reservation(std::nullopt).value(), 2u);
  EXPECT_NE(parse_io_core_reservation("-2").error().to_string().find("invalid digit found in string"),
            std::string::npos);
}

TEST(ComputeIntensiveCpus, ReadsTheVariableAtEveryCallAndNeverGivesZero) {
  ::setenv("VIMRA_CPU_THREADS", "3", 1);
  EXPECT_EQ(get_num_compute_intensive_cpus(), 3u);
  ::setenv("VIMRA_CPU_THREADS", "+5", 1);
  EXPECT_EQ(get_num_compute_intensive_cpus(), 5u);
  ::setenv("VIMRA_CPU_THREADS", "0", 1);
  // The setting function reports the bad value as an error, while the plain count falls back to 1
  // for the same "0".
  EXPECT_FALSE(compute_intensive_cpus_setting().has_value());
  EXPECT_EQ(get_num_compute_intensive_cpus(), 1u);
  ::unsetenv("VIMRA_CPU_THREADS");
  // With the variable unset the count depends on the machine, so only the lower bound can be
  // checked.
  EXPECT_GE(get_num_compute_intensive_cpus(), 1u);
}

TEST(ComputeIntensiveCpus, AsksForTheProcessorsAtEveryCall) {
  ::unsetenv("VIMRA_CPU_THREADS");
  // The processors this thread may run on are the ones counted: narrow them to one and back.
  cpu_set_t all;
  // Pid 0 means the calling thread, so other threads keep their own processor masks. The full mask
  // is kept to restore it afterwards.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  const size_t before = get_num_compute_intensive_cpus();
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Compared only after the full mask is back. A failing ASSERT placed between the two mask
  // changes would return early and leave this thread, and the tests after it, on one processor.
  const size_t narrowed = get_num_compute_intensive_cpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);  // one processor is never more than the reservation
  EXPECT_EQ(get_num_compute_intensive_cpus(), before);
}

TEST(ComputeIntensiveCpus, AScopeHoldsOneCountOnItsThreadOnly) {
  ::setenv("VIMRA_CPU_THREADS", "3", 1);
  {
    const CpuCountScope outer;
    EXPECT_EQ(outer.count(), 3u);
    ::setenv("VIMRA_CPU_THREADS", "5", 1);
    EXPECT_EQ(get_num_compute_intensive_cpus(), 3u);
    {
      const CpuCountScope inner(7);  // the query's count stays the outer one's
      EXPECT_EQ(inner.count(), 3u);
      EXPECT_EQ(get_num_compute_intensive_cpus(), 3u);
    }
    EXPECT_EQ(get_num_compute_intensive_cpus(), 3u);
    size_t elsewhere = 0;
    // Joined at once, so the write to the captured local is finished before it is read. The new
    // thread has no scope of its own and reads the current 5, not the 3 held here.
    std::thread([&] { elsewhere = get_num_compute_intensive_cpus(); }).join();
    EXPECT_EQ(elsewhere, 5u);
  }
  EXPECT_EQ(get_num_compute_intensive_cpus(), 5u);
  {
    // With no outer scope on the thread, the given count is used: 2, although the variable says 5.
    const CpuCountScope held(2);  // a count read earlier, as a stream pulled later holds it
    EXPECT_EQ(get_num_compute_intensive_cpus(), 2u);
    // The scope holds the query's other settings as first read in it too.
    ::setenv("VIMRA_DEFAULT_BATCH_SIZE", "64", 1);
    // This first read is what fixes the value for the scope. The 128 set afterwards shows only
    // once the scope has ended.
    EXPECT_EQ(rt::env_var("VIMRA_DEFAULT_BATCH_SIZE"), std::optional<std::string>("64"));
    ::setenv("VIMRA_DEFAULT_BATCH_SIZE", "128", 1);
    EXPECT_EQ(rt::env_var("VIMRA_DEFAULT_BATCH_SIZE"), std::optional<std::string>("64"));
  }
  EXPECT_EQ(rt::env_var("VIMRA_DEFAULT_BATCH_SIZE"), std::optional<std::string>("128"));
  ::unsetenv("VIMRA_DEFAULT_BATCH_SIZE");
  EXPECT_EQ(get_num_compute_intensive_cpus(), 5u);
  ::unsetenv("VIMRA_CPU_THREADS");
}

TEST(SpawnCpu, PoolSizeIsFixedWhenCreated) {
  auto pool = cpu_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // The pool may have been created by an earlier test, so its size is read here, and size + 3
  // below is sure to differ from it.
  const size_t size = (*pool)->max_threads();
  EXPECT_GE(size, 1u);
  ::setenv("VIMRA_CPU_THREADS", std::to_string(size + 3).c_str(), 1);
  EXPECT_EQ(get_num_compute_intensive_cpus(), size + 3);
  EXPECT_EQ((*cpu_pool())->max_threads(), size);
  ::setenv("VIMRA_CPU_THREADS", "zero", 1);
  // Once the pool exists, a later bad setting does not take it away.
  EXPECT_EQ(join(spawn_cpu([]() -> Result<int> { return 5; })).value(), 5);
  ::unsetenv("VIMRA_CPU_THREADS");
}

TEST(SpawnCpu, ResultsAndErrorsComeBackUnchanged) {
  auto ok = spawn_cpu([]() -> Result<int> { return 41 + 1; });
  auto err = spawn_cpu([]() -> Result<std::string> { return std::unexpected(VimraError::index("no index")); });
  // An exception thrown by the work does not escape through join: it arrives as an IO error whose
  // source carries the exception's text.
  auto died = spawn_cpu([]() -> Result<int> { throw std::runtime_error("bad alloc-ish"); });
  auto name = spawn_cpu([]() -> Result<std::string> {
    // Linux limits thread names to 16 bytes with the terminator, and the call needs a buffer of
    // that size.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  EXPECT_EQ(join(std::move(ok)).value(), 42);
  const VimraError e = join(std::move(err)).error();
  EXPECT_EQ(e.kind(), VimraError::Kind::Index);
  EXPECT_EQ(e.message(), "no index");
  const VimraError d = join(std::move(died)).error();
  EXPECT_EQ(d.kind(), VimraError::Kind::IO);
  EXPECT_EQ(d.source()->to_string(), "task panicked: bad alloc-ish");
  EXPECT_EQ(join(std::move(name)).value(), "vimra-cpu");
}

TEST(SpawnCpu, DroppedFutureStillRunsTheWork) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::oneshot<bool>();
  {
    // The future dies at the end of this block, before anything waits for the task. The channel
    // then replaces join: the flag is stored before the send, so once recv returns the flag must
    // be set. The shared pointer keeps the flag alive for the task.
    auto dropped = spawn_cpu([ran, tx = std::move(tx)]() mutable -> Result<int> {
      *ran = true;
      (void)std::move(tx).send(true);
      return 1;
    });
  }
  EXPECT_TRUE(rx.recv().value());
  EXPECT_TRUE(ran->load());
}

TEST(SpawnCpuDeathTest, TakingTheResultTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave pool threads running
  EXPECT_DEATH(
      {
        auto f = spawn_cpu([]() -> Result<int> { return 1; });
        (void)f.get();
        (void)f.get();
      },
      "taken twice");
}

TEST(SpawnCpu, FuturesJoinLikeEveryOtherTask) {
  std::vector<rt::Future<Result<int>>> fs;
  for (int i = 0; i < 4; ++i) fs.push_back(spawn_cpu([i]() -> Result<int> { return i * i; }));
  // Results come back in the order of the futures, not in the order the tasks finish.
  EXPECT_EQ(try_join(std::move(fs)).value(), (std::vector<int>{0, 1, 4, 9}));
  // The next CPU step chained on a CPU result, no thread parked in between.
  auto pool = cpu_pool().value();
  auto chained = spawn_cpu([]() -> Result<int> { return 20; }).then(*pool, [](Result<int> r) -> Result<int> {
    return r.value() + 1;
  });
  EXPECT_EQ(join(std::move(chained)).value(), 21);
}

TEST(SpawnCpuDeathTest, AWaitInsideTheCpuPoolStopsWithItsLocation) {
  if (!cpu_pool_forbids_waits()) GTEST_SKIP() << "only debug and sanitizer builds look for waits in the CPU pool";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto inner = spawn_cpu([]() -> Result<int> { return 1; });
        auto outer = spawn_cpu([inner = std::move(inner)]() mutable -> Result<int> {
          // The promise stays alive and is never fulfilled, so this wait cannot end by itself;
          // only the pool's check stops the task. The join after it is not reached.
          rt::Promise<int> never;
          auto f = never.future();
          f.wait();  // a compute task waiting on other work
          return join(std::move(inner));
        });
        (void)join(std::move(outer));
      },
      "cpu_runtime_test.cc:[0-9]+: a task of the \"vimra-cpu\" pool blocked in a wait");
}

TEST(Simd, LevelNeedsProcessorAndOperatingSystemSupport) {
  // The feature bits come from CPUID, and xcr0 tells which register state the operating system
  // saves. 0xE7 has bits 0 to 2 and 5 to 7 set, enough for ZMM registers; 0x67 lacks bit 7, 0x07
  // lacks bits 5 to 7, and 0x03 also lacks the YMM bit 2. Both sides must agree before a level is
  // granted.
  constexpr uint32_t kOsxsaveAvx = (1u << 27) | (1u << 28);
  constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kFp16 = 1u << 23;
  struct Case {
    uint32_t ecx, ebx, edx;
    uint64_t xcr0;
    SimdSupport expected;
  };
  const Case cases[] = {
      {kOsxsaveAvx, kAvx2 | kAvx512f, kFp16, 0xE7, SimdSupport::Avx512Fp16},
      {kOsxsaveAvx, kAvx2 | kAvx512f, 0, 0xE7, SimdSupport::Avx2},          // no half-precision extension
      {kOsxsaveAvx, kAvx2 | kAvx512f, kFp16, 0x07, SimdSupport::Avx2},      // OS does not save ZMM state
      {kOsxsaveAvx, kAvx2 | kAvx512f, kFp16, 0x67, SimdSupport::Avx2},      // Hi16_ZMM state missing
      {kOsxsaveAvx, kAvx2, 0, 0x03, SimdSupport::None},                     // OS does not save YMM state
      {1u << 28, kAvx2 | kAvx512f, kFp16, 0xE7, SimdSupport::None},         // no OSXSAVE
      {kOsxsaveAvx, 0, 0, 0xE7, SimdSupport::None},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_simd(c.ecx, c.ebx, c.edx, c.xcr0), c.expected);
#if defined(__x86_64__)
  // The compiler's own test also checks the OS state.
  const SimdSupport here = simd_support();
  if (here != SimdSupport::None) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
  }
  // Checked in one direction only: a processor with avx512f but without the half-precision
  // extension is rated Avx2, so avx512f alone does not imply the top level.
  if (here == SimdSupport::Avx512Fp16) {
    EXPECT_TRUE(__builtin_cpu_supports("avx512f"));
  }
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_NE(here, SimdSupport::None);
  }
#endif
  EXPECT_EQ(simd_support(), simd_support());
}

}  // namespace
}  // namespace vimra
