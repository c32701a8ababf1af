#pragma once
// Read-ahead windows: keep up to N tasks in flight over a pull stream of work items, and
// give their results in stream order (`ordered_window`) or as they finish
// (`unordered_window`).
//
// The first error wins: the window returns it, cancels the tasks not yet started and ends
// (later calls give the end, as after any stream's error). A task that dies counts as an
// error (through `join_error`). Ending or destroying the window cancels what has not
// started and waits for what has, so no task of a window outlives it.
//
// A window made with `WindowErrors::GoOn` instead hands on each error as an item in its place
// (a task's in its task's, a source error as a slot of its own) and goes on with the rest.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "platform/rt/stream.h"
#include "platform/rt/task_set.h"
#include "platform/rt/try.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

// A computation not yet started: the lazy future of the engine's design. Nothing runs until
// a window (or the caller) spawns it; an rt::Future is the started form.
template <typename T, typename E>
using Work = std::move_only_function<std::expected<T, E>()>;

enum class WindowErrors { EndAtFirst, GoOn };

// When an ordered window asks its source for more: as each pull begins and again right after
// a result is handed over, keeping N in flight while the caller works on it (`AfterHandOver`),
// or only as each pull begins (`OnPull`), for a source whose answer depends on what the
// caller has done with the results so far.
enum class WindowRefill { AfterHandOver, OnPull };

namespace detail {

template <typename T, typename E>
class WindowBase : public Stream<T, E> {
 public:
  WindowBase(BoxStream<Work<T, E>, E> source, size_t n, JoinErrorMap<E> join_error, Executor& executor,
             WindowErrors errors = WindowErrors::EndAtFirst)
      : source_(std::move(source)),
        n_(n == 0 ? 1 : n),
        join_error_(std::move(join_error)),
        executor_(&executor),
        go_on_(errors == WindowErrors::GoOn) {
    this->set_after_error(go_on_ ? AfterError::GoOn : AfterError::End);
  }

  // Pulls work until N tasks are in flight or the source ends or fails.
  template <typename OnSpawn>
  void fill(size_t in_flight, OnSpawn&& on_spawn) {
    while (!source_done_ && in_flight < n_) {
      auto item = source_->next();
      if (!item.has_value() && go_on_) {
        // The source's error takes a slot, finished at once; the source is asked on.
        on_spawn(Future<std::expected<T, E>>::ready(std::expected<T, E>(std::unexpected(std::move(item).error()))));
        ++in_flight;
        continue;
      }
      if (!item.has_value()) {
        source_error_.emplace(std::move(item).error());
        source_done_ = true;
        source_.reset();
        break;
      }
      if (!item->has_value()) {
        source_done_ = true;
        source_.reset();
        break;
      }
      on_spawn(spawn_on(*executor_, std::move(**item)));
      ++in_flight;
    }
  }

  // A finished task's outcome as this window's result.
  std::expected<T, E> flatten(std::expected<std::expected<T, E>, JoinError> outcome) {
    if (!outcome.has_value()) return std::unexpected(join_error_(std::move(outcome).error()));
    return std::move(*outcome);
  }

  BoxStream<Work<T, E>, E> source_;
  size_t n_;
  JoinErrorMap<E> join_error_;
  Executor* executor_;
  bool go_on_;
  bool source_done_ = false;
  std::optional<E> source_error_;
};

template <typename T, typename E>
class OrderedWindow final : public WindowBase<T, E> {
 public:
  OrderedWindow(BoxStream<Work<T, E>, E> source, size_t n, JoinErrorMap<E> join_error, Executor& executor,
                WindowErrors errors, WindowRefill refill)
      : WindowBase<T, E>(std::move(source), n, std::move(join_error), executor, errors), refill_(refill) {}
  ~OrderedWindow() override { cancel_all(); }

 private:
  void on_end() override { cancel_all(); }

  std::expected<std::optional<T>, E> pull() override {
    top_up();
    if (in_flight_.empty()) {
      if (this->source_error_) return std::unexpected(std::move(*this->source_error_));
      return std::optional<T>();
    }
    auto result = this->flatten(in_flight_.front().get());
    in_flight_.pop_front();
    auto value = VIMRA_TRY(std::move(result));
    if (refill_ == WindowRefill::AfterHandOver) top_up();  // keep N in flight while the caller works on this result
    return std::optional<T>(std::move(value));
  }

  void top_up() {
    this->fill(in_flight_.size(), [&](Future<std::expected<T, E>> f) { in_flight_.push_back(std::move(f)); });
  }
  void cancel_all() {
    cancel_and_wait(in_flight_);
    in_flight_.clear();
  }
  // The tasks running or finished but not handed on, and what the source still holds.
  SizeHint remaining() const override {
    const uint64_t held = in_flight_.size() + (this->source_error_ ? 1 : 0);
    if (this->source_done_) return SizeHint{held, held};
    const SizeHint more = this->source_->size_hint();
    SizeHint h{held + more.lower, std::nullopt};
    if (more.upper) h.upper = held + *more.upper;
    return h;
  }
  std::deque<Future<std::expected<T, E>>> in_flight_;
  WindowRefill refill_;
};

template <typename T, typename E>
class UnorderedWindow final : public WindowBase<T, E> {
 public:
  using WindowBase<T, E>::WindowBase;
  ~UnorderedWindow() override { cancel_all(); }

 private:
  void on_end() override { cancel_all(); }

  std::expected<std::optional<T>, E> pull() override {
    top_up();
    // Nothing to keep order with: a source error goes out at once.
    if (this->source_error_) return std::unexpected(std::move(*this->source_error_));
    if (in_flight_.empty()) return std::optional<T>();
    uint64_t id = done_->pop();
    auto node = in_flight_.extract(id);
    auto result = VIMRA_TRY(this->flatten(node.mapped().get()));
    top_up();
    return std::optional<T>(std::move(result));
  }

  void top_up() {
    this->fill(in_flight_.size(), [&](Future<std::expected<T, E>> f) {
      uint64_t id = next_id_++;
      watch_completion(done_, f, id);
      in_flight_.emplace(id, std::move(f));
    });
  }
  void cancel_all() {
    for (auto& [id, f] : in_flight_) f.cancel();
    for (auto& [id, f] : in_flight_) f.wait();
    in_flight_.clear();
  }
  std::shared_ptr<CompletionQueue> done_ = std::make_shared<CompletionQueue>();
  std::map<uint64_t, Future<std::expected<T, E>>> in_flight_;
  uint64_t next_id_ = 0;
};

}  // namespace detail

template <typename T, typename E>
BoxStream<T, E> ordered_window(BoxStream<Work<T, E>, E> source, size_t n, JoinErrorMap<E> join_error,
                               Executor& executor = TaskPool::global(), WindowErrors errors = WindowErrors::EndAtFirst,
                               WindowRefill refill = WindowRefill::AfterHandOver) {
  return std::make_unique<detail::OrderedWindow<T, E>>(std::move(source), n, std::move(join_error), executor, errors,
                                                       refill);
}

template <typename T, typename E>
BoxStream<T, E> unordered_window(BoxStream<Work<T, E>, E> source, size_t n, JoinErrorMap<E> join_error,
                                 Executor& executor = TaskPool::global(),
                                 WindowErrors errors = WindowErrors::EndAtFirst) {
  return std::make_unique<detail::UnorderedWindow<T, E>>(std::move(source), n, std::move(join_error), executor, errors);
}

}  // namespace rt

#pragma GCC diagnostic pop
