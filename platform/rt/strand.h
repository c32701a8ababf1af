#pragma once
// A strand: the messages of one consumer, handled one at a time, in the order sent, by a
// task of an executor that runs only while messages wait. Many strands share the pool's
// threads instead of holding one thread each, however many of them there are.
//
// `send` blocks while `capacity` messages wait (a wait the elastic pool knows of, so the
// sender may be a pool task). A handler that fails stops the strand: the messages still
// waiting are dropped and later sends fail. `close` waits until every message sent has been
// handled (or the strand has stopped); no handler runs after it returns, so the state the
// handler touches is the caller's again.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>

#include "platform/rt/blocking.h"
#include "platform/rt/executor.h"
#include "platform/rt/pool.h"

namespace rt {

template <typename T>
class Strand {
 public:
  // Handles one message; false stops the strand.
  using Handler = std::function<bool(T&&)>;

  Strand(size_t capacity, Handler handler, Executor& executor = TaskPool::global())
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity, std::move(handler), executor)) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;
  Strand(Strand&&) noexcept = default;
  Strand& operator=(Strand&&) noexcept = default;
  ~Strand() {
    if (state_) close();
  }

  // Queues `message`, waiting while the strand is full; false (the message dropped) once
  // the strand has stopped or is closed.
  bool send(T message, std::source_location where = std::source_location::current()) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.queue.size() >= s.capacity && !s.stopped) {
      detail::BlockingRegion blocking(where);
      s.changed.wait(lock, [&] { return s.queue.size() < s.capacity || s.stopped; });
    }
    if (s.stopped || s.closed) return false;
    s.queue.push_back(std::move(message));
    if (!s.running) {
      s.running = true;
      lock.unlock();
      s.executor->submit([st = state_] { drain(st); });
    }
    return true;
  }

  // Takes no more messages and waits until the queued ones are handled. True unless the
  // handler stopped the strand.
  bool close(std::source_location where = std::source_location::current()) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    s.closed = true;
    if (s.running) {
      detail::BlockingRegion blocking(where);
      s.changed.wait(lock, [&] { return !s.running; });
    }
    return !s.stopped;
  }

 private:
  struct State {
    State(size_t c, Handler h, Executor& e) : capacity(c), handler(std::move(h)), executor(&e) {}
    std::mutex mu;
    std::condition_variable changed;
    std::deque<T> queue;
    size_t capacity;
    Handler handler;
    Executor* executor;
    bool running = false;  // a drain task is on its way or at work
    bool stopped = false;
    bool closed = false;
  };

  static void drain(const std::shared_ptr<State>& st) {
    State& s = *st;
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.queue.empty()) {
        s.running = false;
        s.changed.notify_all();
        return;
      }
      T message = std::move(s.queue.front());
      s.queue.pop_front();
      s.changed.notify_all();
      lock.unlock();
      const bool ok = s.handler(std::move(message));
      if (!ok) {
        lock.lock();
        s.stopped = true;
        s.queue.clear();
        s.running = false;
        s.changed.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace rt
