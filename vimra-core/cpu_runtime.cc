#include "vimra-core/cpu_runtime.h"

#include <sched.h>

#include <algorithm>
#include <mutex>

#include "platform/rt/env.h"
#include "vimra-core/setting_number.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vimra {

namespace {

constexpr const char* kCpuThreadsVar = "VIMRA_CPU_THREADS";

// A wait inside the CPU pool is a bug; catching it costs a check per wait, paid in the
// builds that look for bugs: debug builds and both sanitizer builds, which run optimised.
#if !defined(NDEBUG) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForbidWaitsInCpuPool = true;
#else
constexpr bool kForbidWaitsInCpuPool = false;
#endif
constexpr const char* kIoReservationVar = "VIMRA_IO_CORE_RESERVATION";

const Result<uint64_t>& io_core_reservation() {
  static const Result<uint64_t> reservation = parse_io_core_reservation(rt::env_text(kIoReservationVar));
  return reservation;
}

// The processors this thread may run on, counted as rt::processor_count counts them but in a
// set on the stack, which holds the kernel's whenever it has at most 1,024 processors (that
// call's first set, of the same size, is made on the heap: one allocation of every query).
size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
  }
  return rt::processor_count();
}

}  // namespace

Result<uint64_t> parse_io_core_reservation(const std::optional<std::string>& text) {
  return parse_setting_number(kIoReservationVar, text.value_or("2"));
}

Result<size_t> compute_intensive_cpus(const std::optional<std::string>& cpu_threads, size_t processors,
                                      const Result<uint64_t>& reservation) {
  if (cpu_threads.has_value()) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t n, parse_setting_number(kCpuThreadsVar, *cpu_threads));
    // A count of 0 would size concurrency windows that never start any work.
    if (n == 0) {
      return std::unexpected(
          VimraError::invalid_input("configuration error: VIMRA_CPU_THREADS=0: the CPU pool needs at least 1 thread"));
    }
    return static_cast<size_t>(n);
  }
  const uint64_t reserved = VIMRA_TRY(reservation);
  if (reserved >= processors) return 1;
  return processors - static_cast<size_t>(reserved);
}

Result<size_t> compute_intensive_cpus_setting() {
  const auto cpu_threads = rt::env_text(kCpuThreadsVar);
  // The reservation is read only when it is needed.
  if (cpu_threads.has_value()) return compute_intensive_cpus(cpu_threads, 0, Result<uint64_t>(0));
  return compute_intensive_cpus(std::nullopt, processors(), io_core_reservation());
}

bool cpu_pool_forbids_waits() { return kForbidWaitsInCpuPool; }

namespace {
// The count of this thread's outermost live CpuCountScope; 0 when there is none.
thread_local size_t t_scoped_cpus = 0;
}  // namespace

size_t get_num_compute_intensive_cpus() {
  if (t_scoped_cpus != 0) return t_scoped_cpus;
  return compute_intensive_cpus_setting().value_or(1);
}

CpuCountScope::CpuCountScope() : CpuCountScope(t_scoped_cpus != 0 ? t_scoped_cpus : get_num_compute_intensive_cpus()) {}

CpuCountScope::CpuCountScope(size_t count) : count_(count), outermost_(t_scoped_cpus == 0) {
  if (outermost_) {
    count_ = std::max<size_t>(count_, 1);
    t_scoped_cpus = count_;
  } else {
    count_ = t_scoped_cpus;
  }
}

CpuCountScope::~CpuCountScope() {
  if (outermost_) t_scoped_cpus = 0;
}

namespace {
std::mutex g_cpu_pool_mu;
rt::TaskPool* g_cpu_pool = nullptr;  // never destroyed: its work may outlive main
}  // namespace

bool on_cpu_pool_thread() {
  rt::TaskPool* pool = nullptr;
  {
    std::lock_guard lock(g_cpu_pool_mu);
    pool = g_cpu_pool;
  }
  return pool != nullptr && pool->runs_this_thread();
}

Result<rt::TaskPool*> cpu_pool() {
  std::mutex& mu = g_cpu_pool_mu;
  rt::TaskPool*& pool = g_cpu_pool;
  std::lock_guard lock(mu);
  if (pool != nullptr) return pool;
  VIMRA_ASSIGN_OR_RETURN(size_t n, compute_intensive_cpus_setting());
  pool = new rt::TaskPool(rt::TaskPool::Options{
      .parallelism = n,
      .max_threads = n,
      .keep_alive = rt::Duration::max(),
      .elastic = false,
      .name = "vimra-cpu",
      .forbid_blocking_waits = kForbidWaitsInCpuPool,
  });
  return pool;
}

bool drain_engine_work(rt::Instant deadline) {
  rt::TaskPool* cpu = nullptr;
  {
    std::lock_guard lock(g_cpu_pool_mu);
    cpu = g_cpu_pool;
  }
  rt::TaskPool& tasks = rt::TaskPool::global();
  // The pools hand work to each other: both must be found idle one after the other.
  for (;;) {
    if (!tasks.wait_idle(deadline)) return false;
    if (cpu != nullptr && !cpu->wait_idle(deadline)) return false;
    if (tasks.wait_idle(rt::now()) && (cpu == nullptr || cpu->wait_idle(rt::now()))) return true;
  }
}

SimdSupport classify_simd(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t leaf7_edx, uint64_t xcr0) {
  const bool osxsave = (leaf1_ecx >> 27) & 1;
  const bool avx = (leaf1_ecx >> 28) & 1;
  // XCR0: SSE (bit 1) and AVX (bit 2) state; AVX-512 adds opmask, ZMM_Hi256, Hi16_ZMM (bits 5-7).
  const bool os_ymm = osxsave && (xcr0 & 0x6) == 0x6;
  const bool os_zmm = os_ymm && (xcr0 & 0xE0) == 0xE0;
  const bool avx2 = (leaf7_ebx >> 5) & 1;
  const bool avx512f = (leaf7_ebx >> 16) & 1;
  const bool avx512fp16 = (leaf7_edx >> 23) & 1;
  if (avx512f && avx512fp16 && os_zmm) return SimdSupport::Avx512Fp16;
  if (avx && avx2 && os_ymm) return SimdSupport::Avx2;
  return SimdSupport::None;
}

SimdSupport simd_support() {
  static const SimdSupport level = [] {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return SimdSupport::None;
    __cpuid(1, a, b, c, d);
    const uint32_t leaf1_ecx = c;
    uint64_t xcr0 = 0;
    if ((leaf1_ecx >> 27) & 1) {
      uint32_t lo = 0, hi = 0;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
    }
    __cpuid_count(7, 0, a, b, c, d);
    return classify_simd(leaf1_ecx, b, d, xcr0);
#else
    return SimdSupport::None;
#endif
  }();
  return level;
}

std::string_view to_string(SimdSupport s) {
  switch (s) {
    case SimdSupport::None: return "None";
    case SimdSupport::Avx2: return "Avx2";
    case SimdSupport::Avx512Fp16: return "Avx512Fp16";
  }
  return "None";
}

}  // namespace vimra
