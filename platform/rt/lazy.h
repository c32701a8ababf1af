#pragma once
// Lazy<T, E>: a value built on first use from inputs that may still be loading (futures of
// reads or tasks, or other lazy values). `on_ready` tells when the inputs are all there
// without taking any of them; `get` takes them and builds the value on the calling thread,
// waiting for what is missing first. Until someone asks, every input keeps what it holds
// (an I/O request its read budget, say), and nothing is built on the thread that happened
// to complete an input.
//
// Move-only; `get` is called once. Errors are std::expected's: the first failed input (a
// future that died or was cancelled through `join_error`) is the value's error.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/rt/future.h"
#include "platform/rt/try.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

namespace detail {

// Runs `cb` once all `n` registrations have fired; `reg(i, done)` makes the i-th. With n
// 0 it runs at once; with one registration, that registration runs `cb` itself. `reg` is
// called here only. (A template, and no shared count for one input: a std::function of the
// registration and the count cost each page of a point lookup's decode 2 allocations.)
template <typename Reg>
void on_all(size_t n, const Reg& reg, std::move_only_function<void()> cb) {
  if (n == 0) {
    cb();
    return;
  }
  if (n == 1) {
    reg(0, std::move(cb));
    return;
  }
  struct Join {
    std::atomic<size_t> left;
    std::move_only_function<void()> cb;
  };
  auto join = std::make_shared<Join>();
  join->left.store(n);
  join->cb = std::move(cb);
  for (size_t i = 0; i < n; ++i) {
    reg(i, [join] {
      if (join->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto run = std::move(join->cb);
        run();
      }
    });
  }
}

}  // namespace detail

// Runs `cb` once every future is complete (at once when they all are, else on the thread
// completing the last), taking none of their values: unlike when_all, each future keeps
// its outcome (and its drop hook) for whoever takes it later.
template <typename T>
void on_all_complete(const std::vector<Future<T>>& futures, std::move_only_function<void()> cb) {
  detail::on_all(
      futures.size(), [&futures](size_t i, std::move_only_function<void()> done) { futures[i].on_complete(std::move(done)); },
      std::move(cb));
}

template <typename T, typename E>
class Lazy {
 public:
  using Outcome = std::expected<T, E>;

  Lazy() = default;

  static Lazy ready(Outcome value) {
    auto slot = std::make_shared<std::optional<Outcome>>(std::move(value));
    return Lazy([](std::move_only_function<void()> cb) { cb(); },
                [slot]() mutable -> Outcome { return std::move(**slot); });
  }

  // Built by `build(std::vector<U>)` from the values of `inputs`. Every input is taken (so
  // each lets go of what it holds), then the first error in input order wins.
  template <typename U, typename F>
  static Lazy from_futures(std::vector<Future<std::expected<U, E>>> inputs, JoinErrorMap<E> join_error, F build) {
    auto in = std::make_shared<std::vector<Future<std::expected<U, E>>>>(std::move(inputs));
    Register reg = [in](std::move_only_function<void()> cb) { on_all_complete(*in, std::move(cb)); };
    return Lazy(std::move(reg), [in, join_error = std::move(join_error), build = std::move(build)]() mutable -> Outcome {
      std::vector<U> values;
      values.reserve(in->size());
      std::optional<E> first;
      for (auto& f : *in) {
        auto outcome = f.get();
        if (!outcome.has_value()) {
          if (!first) first.emplace(join_error(std::move(outcome).error()));
        } else if (!outcome->has_value()) {
          if (!first) first.emplace(std::move(*outcome).error());
        } else if (!first) {
          values.push_back(std::move(**outcome));
        }
      }
      in->clear();
      if (first) return std::unexpected(std::move(*first));
      return build(std::move(values));
    });
  }

  // Built by `build(std::vector<U>)` from the values of `inputs`, taken in order; the first
  // error ends it and the inputs after it are dropped untaken.
  template <typename U, typename F>
  static Lazy from_lazies(std::vector<Lazy<U, E>> inputs, F build) {
    auto in = std::make_shared<std::vector<Lazy<U, E>>>(std::move(inputs));
    Register reg = [in](std::move_only_function<void()> cb) {
      const auto& inputs = *in;
      detail::on_all(
          inputs.size(), [&inputs](size_t i, std::move_only_function<void()> done) { inputs[i].on_ready(std::move(done)); },
          std::move(cb));
    };
    return Lazy(std::move(reg), [in, build = std::move(build)]() mutable -> Outcome {
      std::vector<U> values;
      values.reserve(in->size());
      for (auto& input : *in) {
        auto v = input.get();
        if (!v.has_value()) in->clear();
        values.push_back(VIMRA_TRY(std::move(v)));
      }
      in->clear();
      return build(std::move(values));
    });
  }

  // The lazy value `next(outcome)` makes from the outcome of `first`, for a value whose
  // second input is known only once the first is in. `next` runs once, on whichever thread
  // first needs it: the one completing `first` when someone waits with on_ready, else the
  // one calling get.
  template <typename X, typename F>
  static Lazy then(Future<std::expected<X, E>> first, JoinErrorMap<E> join_error, F next) {
    struct State {
      std::mutex mu;
      Future<std::expected<X, E>> first;
      JoinErrorMap<E> join_error;
      std::optional<F> next;
      std::optional<Lazy> inner;
      Lazy& materialise() {
        std::lock_guard lock(mu);
        if (!inner) {
          auto outcome = first.get();
          std::expected<X, E> x = outcome.has_value() ? std::move(*outcome)
                                                      : std::expected<X, E>(std::unexpect, join_error(std::move(outcome).error()));
          inner.emplace((*next)(std::move(x)));
          next.reset();
        }
        return *inner;
      }
    };
    auto s = std::make_shared<State>();
    s->first = std::move(first);
    s->join_error = std::move(join_error);
    s->next.emplace(std::move(next));
    Register reg = [s](std::move_only_function<void()> cb) {
      // A completion callback runs once: it hands `cb` on itself (a shared copy of it cost an
      // allocation per wait).
      s->first.on_complete([s, cb = std::move(cb)]() mutable { s->materialise().on_ready(std::move(cb)); });
    };
    return Lazy(std::move(reg), [s]() -> Outcome { return s->materialise().get(); });
  }

  bool valid() const { return static_cast<bool>(take_); }
  // Runs cb once every input is there (maybe at once, on this thread), taking nothing.
  void on_ready(std::move_only_function<void()> cb) const { register_(std::move(cb)); }
  // Waits for the inputs, then takes them and builds the value.
  Outcome get() {
    auto take = std::move(take_);
    take_ = nullptr;
    return take();
  }

 private:
  // Move-only, so that a registration holding one handle (the inputs, a state) is kept
  // within the function, where a std::function put each on the heap.
  using Register = std::move_only_function<void(std::move_only_function<void()>) const>;
  using Take = std::move_only_function<Outcome()>;
  Lazy(Register reg, Take take) : register_(std::move(reg)), take_(std::move(take)) {}
  Register register_;
  Take take_;
};

}  // namespace rt

#pragma GCC diagnostic pop
