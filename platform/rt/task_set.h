#pragma once
// A set of spawned tasks joined in the order they finish. Dropping the set cancels the
// tasks that have not started; running ones finish detached.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "platform/rt/blocking.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"

// g++ 12 warns falsely that moved std::expected values "may be used uninitialized" once
// these templates are inlined; the warning is silenced for this header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt {

namespace detail {
// Ids of futures in the order they completed.
struct CompletionQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint64_t> done;

  void push(uint64_t id) {
    {
      std::lock_guard lock(mu);
      done.push_back(id);
    }
    cv.notify_all();
  }
  uint64_t pop(const std::source_location& where = std::source_location::current()) {
    std::unique_lock lock(mu);
    if (done.empty()) {
      BlockingRegion blocking(where);
      cv.wait(lock, [&] { return !done.empty(); });
    }
    uint64_t id = done.front();
    done.pop_front();
    return id;
  }
};

template <typename T>
void watch_completion(const std::shared_ptr<CompletionQueue>& q, const Future<T>& f, uint64_t id) {
  f.on_complete([q, id] { q->push(id); });
}
}  // namespace detail

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(Executor& executor = TaskPool::global()) : executor_(&executor) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  template <typename F>
  void spawn(F&& f) {
    add(spawn_on(*executor_, std::forward<F>(f)));
  }
  // Adds a future made elsewhere.
  void add(Future<T> f) {
    uint64_t id = next_id_++;
    detail::watch_completion(done_, f, id);
    tasks_.emplace(id, std::move(f));
  }

  // Blocks for the next task to finish and returns its outcome; nullopt when the set is empty.
  std::optional<std::expected<T, JoinError>> join_next(std::source_location where = std::source_location::current()) {
    if (tasks_.empty()) return std::nullopt;
    uint64_t id = done_->pop(where);
    auto node = tasks_.extract(id);
    return node.mapped().get();
  }

  // Cancels every task not yet started; they are still joined (as cancelled).
  void abort_all() {
    for (auto& [id, f] : tasks_) f.cancel();
  }

  size_t len() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

 private:
  Executor* executor_;
  std::shared_ptr<detail::CompletionQueue> done_ = std::make_shared<detail::CompletionQueue>();
  std::map<uint64_t, Future<T>> tasks_;
  uint64_t next_id_ = 0;
};

// Waits for every future; the first error to arrive (in completion order) wins at once and
// cancels the futures not yet started. Values come back in the order of `futures`.
// `join_error` turns a task's JoinError into the caller's error type.
template <typename T, typename E, typename MapJoin>
std::expected<std::vector<T>, E> try_join(std::vector<Future<std::expected<T, E>>> futures, MapJoin&& join_error,
                                          std::source_location where = std::source_location::current()) {
  auto q = std::make_shared<detail::CompletionQueue>();
  for (size_t i = 0; i < futures.size(); ++i) detail::watch_completion(q, futures[i], i);
  std::vector<std::optional<T>> values(futures.size());
  for (size_t left = futures.size(); left > 0; --left) {
    uint64_t i = q->pop(where);
    auto outcome = futures[i].get();
    std::optional<E> err;
    if (!outcome.has_value()) {
      err.emplace(join_error(std::move(outcome).error()));
    } else if (!outcome->has_value()) {
      err.emplace(std::move(*outcome).error());
    } else {
      values[i].emplace(std::move(**outcome));
    }
    if (err) {
      for (auto& f : futures)
        if (f.valid()) f.cancel();
      return std::unexpected(std::move(*err));
    }
  }
  std::vector<T> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

}  // namespace rt

#pragma GCC diagnostic pop
