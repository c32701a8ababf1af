#pragma once
// A value set once. Initialisers run one at a time: while one runs, other callers wait for
// its outcome. An initialiser that fails (returns an error or throws) leaves the cell empty,
// and the next waiting caller runs its own.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/rt/blocking.h"
#include "platform/rt/try.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while the cell is empty.
  const T* get() const {
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    return &*value_;
  }

  // Sets the value unless one is there already (waits for a running initialiser first).
  // False when the cell was already set; `value` is then dropped.
  bool set(T value) {
    bool set_now = false;
    (void)get_or_try_init([&]() -> std::expected<T, int> {
      set_now = true;
      return std::move(value);
    });
    return set_now;
  }

  template <typename F>
  const T& get_or_init(F&& init) {
    auto r = get_or_try_init([&]() -> std::expected<T, int> { return init(); });
    return **r;
  }

  // `init` returns std::expected<T, E>; its error is handed back and the cell stays empty.
  template <typename F>
  auto get_or_try_init(F&& init) -> std::expected<const T*, typename std::invoke_result_t<F&>::error_type> {
    if (const T* v = get()) return v;
    std::unique_lock lock(mu_);
    if (initialising_ && !ready_.load(std::memory_order_relaxed)) {
      detail::BlockingRegion blocking;
      cv_.wait(lock, [&] { return !initialising_ || ready_.load(std::memory_order_relaxed); });
    }
    if (ready_.load(std::memory_order_relaxed)) return &*value_;
    initialising_ = true;
    lock.unlock();
    struct Reset {  // an initialiser that throws leaves the cell empty for the next one
      OnceCell* cell;
      bool armed = true;
      ~Reset() {
        if (!armed) return;
        {
          std::lock_guard l(cell->mu_);
          cell->initialising_ = false;
        }
        cell->cv_.notify_all();
      }
    } reset{this};
    auto r = VIMRA_TRY(init());
    reset.armed = false;
    {
      std::lock_guard l(mu_);
      value_.emplace(std::move(r));
      initialising_ = false;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    return &*value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool initialising_ = false;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace rt

#pragma GCC diagnostic pop
