#pragma once
// The process's CPU runtime: CPU-heavy engine work runs on the fixed "vimra-cpu" pool,
// whose size is fixed when it is first used, so that it never occupies the threads that
// drive I/O.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/rt/oneshot.h"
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

// The rule itself, for given texts (nullopt: unset) and a processor count.
Result<uint64_t> parse_io_core_reservation(const std::optional<std::string>& text);
Result<size_t> compute_intensive_cpus(const std::optional<std::string>& cpu_threads, size_t processors,
                                      const Result<uint64_t>& reservation);

// ---- the pool ----

// The "vimra-cpu" pool, created on first use with the size above and never shut down; an
// error when the settings are invalid (creation is tried again on the next call).
Result<rt::TaskPool*> cpu_pool();

template <typename T>
class SpawnCpuFuture {
 public:
  SpawnCpuFuture(rt::OneshotReceiver<Result<T>> rx, std::source_location loc) : rx_(std::move(rx)), loc_(loc) {}
  explicit SpawnCpuFuture(VimraError e) : early_(std::move(e)) {}

  // Blocks for the work's result. Taking it twice is a broken invariant.
  Result<T> get() {
    VIMRA_CHECK(!taken_, "a spawn_cpu result was taken twice");
    taken_ = true;
    if (early_) return std::unexpected(std::move(*early_));
    auto r = rx_->recv();
    // The work always sends (even when it throws), so a closed channel means it was dropped unrun.
    if (!r.has_value()) return std::unexpected(VimraError::from_join_error(rt::JoinError::cancelled(), loc_));
    return std::move(*r);
  }

 private:
  std::optional<rt::OneshotReceiver<Result<T>>> rx_;
  std::optional<VimraError> early_;
  std::source_location loc_;
  bool taken_ = false;
};

namespace detail {
template <typename F>
using CpuValue = typename std::invoke_result_t<std::decay_t<F>&>::value_type;
}

// Runs `work` (returning Result<T>, owning all it uses) on the CPU pool. Dropping the
// future does not stop the work; its result is then discarded.
template <typename F>
SpawnCpuFuture<detail::CpuValue<F>> spawn_cpu(F&& work, std::source_location loc = std::source_location::current()) {
  using T = detail::CpuValue<F>;
  auto pool = cpu_pool();
  if (!pool.has_value()) return SpawnCpuFuture<T>(std::move(pool).error());
  auto [tx, rx] = rt::oneshot<Result<T>>();
  (*pool)->submit([tx = std::move(tx), work = std::forward<F>(work), loc]() mutable {
    Result<T> r = [&]() -> Result<T> {
      try {
        return work();
      } catch (const std::exception& e) {
        return std::unexpected(VimraError::from_join_error(rt::JoinError::panicked(e.what()), loc));
      } catch (...) {
        return std::unexpected(VimraError::from_join_error(rt::JoinError::panicked(""), loc));
      }
    }();
    (void)std::move(tx).send(std::move(r));  // nobody waiting: the result is dropped
  });
  return SpawnCpuFuture<T>(std::move(rx), loc);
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
