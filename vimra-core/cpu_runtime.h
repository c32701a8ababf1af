#pragma once
// The process's CPU runtime: CPU-heavy engine work runs on the fixed "vimra-cpu" pool,
// whose size is fixed when it is first used, so that it never occupies the threads that
// drive I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/rt/cancel.h"
#include "platform/rt/env.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "vimra-core/error.h"

namespace vimra {

// ---- how many CPU-heavy tasks to keep in flight ----

// The number of CPU-heavy tasks to run at once, and the size of the CPU pool: the value of
// VIMRA_CPU_THREADS when set (read at every call), otherwise the processors minus
// VIMRA_IO_CORE_RESERVATION (default 2, read once), and at least 1. A setting that is not a
// number, and a VIMRA_CPU_THREADS of 0, are configuration errors: they are reported by
// `compute_intensive_cpus_setting` and by every spawn_cpu; this function then gives 1, so a
// caller's concurrency limit is never 0.
size_t get_num_compute_intensive_cpus();
Result<size_t> compute_intensive_cpus_setting();

// One query's count: while a scope lives, get_num_compute_intensive_cpus on the thread that
// made it gives the count the scope holds, read once when the first scope of the thread was
// made (a scope made inside another holds the outer one's count), so that a query's
// planning and the work it does on the calling thread read the settings and the processors
// once, not at every node. Other threads, and this one once the scope ends, read them again.
// The scope holds the thread's readings of the environment the same way (rt::EnvReadScope),
// so the settings its nodes read at every use are looked up once in it.
class CpuCountScope {
 public:
  CpuCountScope();
  // A count read earlier for the same query (as a stream pulled later holds it).
  explicit CpuCountScope(size_t count);
  ~CpuCountScope();
  CpuCountScope(const CpuCountScope&) = delete;
  CpuCountScope& operator=(const CpuCountScope&) = delete;
  size_t count() const { return count_; }

 private:
  rt::EnvReadScope env_;
  size_t count_;
  bool outermost_;
};

// The rule itself, for given texts (nullopt: unset) and a processor count.
Result<uint64_t> parse_io_core_reservation(const std::optional<std::string>& text);
Result<size_t> compute_intensive_cpus(const std::optional<std::string>& cpu_threads, size_t processors,
                                      const Result<uint64_t>& reservation);

// ---- the pool ----

// The "vimra-cpu" pool, created on first use with the size above and never shut down; an
// error when the settings are invalid (creation is tried again on the next call). Its
// tasks never wait on other tasks (they chain continuations); in debug and sanitizer
// builds a wait there stops the process with the waiting code's location.
Result<rt::TaskPool*> cpu_pool();
// Waits until the process's task pool and the CPU pool have no work queued or running at
// one moment, or `deadline` passes; whether they did. A program calls it before it exits
// (never from a task of either pool), so that no detached read or computation is still
// running while static objects are destroyed under it.
bool drain_engine_work(rt::Instant deadline);
// Whether this build stops the process at a wait inside the CPU pool.
bool cpu_pool_forbids_waits();
// Whether the calling thread is a worker of the CPU pool, whose tasks never wait on other
// work (false before the pool exists).
bool on_cpu_pool_thread();

// A CPU task's join handle: an rt::Future like every other, so it goes into TaskSet,
// try_join, when_all and the windows, and chains with then().
template <typename T>
using SpawnCpuFuture = rt::Future<Result<T>>;

namespace detail {
template <typename F, bool = rt::detail::takes_cancel_token<F>>
struct CpuResultOf {
  using type = std::invoke_result_t<std::decay_t<F>&>;
};
template <typename F>
struct CpuResultOf<F, true> {
  using type = std::invoke_result_t<std::decay_t<F>&, rt::CancelToken>;
};
template <typename F>
using CpuValue = typename CpuResultOf<F>::type::value_type;

template <typename T, typename F, typename... Token>
Result<T> run_cpu_work(F& work, const std::source_location& loc, Token&&... token) {
  auto r = rt::run_caught(work, std::forward<Token>(token)...);
  if (!r) return std::unexpected(VimraError::from_join_error(r.error(), loc));
  return std::move(*r);
}
}  // namespace detail

// Runs `work` (returning Result<T>, owning all it uses; it may take an rt::CancelToken) on
// the CPU pool. A throw comes back as an IO error located here. Dropping the future does
// not stop the work; its result is then discarded. Take the result with vimra::join, or
// chain the next step with then(). The work must never wait on other work: in debug and
// sanitizer builds such a wait stops the process.
template <typename F>
SpawnCpuFuture<detail::CpuValue<F>> spawn_cpu(F&& work, std::source_location loc = std::source_location::current()) {
  using T = detail::CpuValue<F>;
  auto pool = cpu_pool();
  if (!pool.has_value()) return SpawnCpuFuture<T>::ready(std::unexpected(std::move(pool).error()));
  if constexpr (rt::detail::takes_cancel_token<F>) {
    return rt::spawn_on(**pool, [work = std::forward<F>(work), loc](rt::CancelToken token) mutable -> Result<T> {
      return detail::run_cpu_work<T>(work, loc, std::move(token));
    });
  } else {
    return rt::spawn_on(**pool, [work = std::forward<F>(work), loc]() mutable -> Result<T> {
      return detail::run_cpu_work<T>(work, loc);
    });
  }
}

// ---- vector instruction level ----

enum class SimdSupport { None, Avx2, Avx512Fp16 };

// The processor's widest usable vector level, determined once. A level counts only when the
// processor reports it and the operating system saves its register state (XGETBV), so
// vector code never meets an illegal instruction.
SimdSupport simd_support();

// The rule, from CPUID leaf 1 ECX, leaf 7 sub-leaf 0 EBX and EDX, and XCR0 (0 when OSXSAVE
// is off).
SimdSupport classify_simd(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t leaf7_edx, uint64_t xcr0);

std::string_view to_string(SimdSupport s);

}  // namespace vimra
