#pragma once
// One stream read by two: each half gives every item of the source in the source's order,
// while the source is pulled once. The half that is ahead pulls the next item, hands it to
// its caller and leaves a copy for the other half (an error's copy is its `Cloned` form).
//
// With `Bounded(n)` the half n items ahead waits until the other takes one, as a wait the
// pool knows of: two bounded halves must be read from separate threads, since one thread
// alternating between them could wait on itself. A half that goes (dropped, or at its end)
// drops the copies waiting for it and is no longer waited for, so the other half never waits
// on a reader that will not come. The halves go on after an error as the source does.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/rt/blocking.h"
#include "vimra-core/tasks.h"

namespace vimra {

struct SharedStreamCapacity {
  std::optional<uint32_t> bound;  // none: unbounded
  static SharedStreamCapacity unbounded() { return {}; }
  static SharedStreamCapacity bounded(uint32_t n) { return {n}; }
  // "Unbounded" or "Bounded(8)".
  std::string to_string() const;
};

namespace detail {

template <typename T>
struct SharedStreamState {
  using Item = typename Stream<T>::result_type;
  std::mutex mu;
  std::condition_variable cv;
  BoxStream<T> source;
  std::deque<Item> buffered[2];
  bool alive[2] = {true, true};
  bool pulling = false;
  bool exhausted = false;
  std::optional<uint32_t> bound;
};

template <typename T>
class SharedStreamHalf final : public Stream<T> {
 public:
  using result_type = typename Stream<T>::result_type;
  SharedStreamHalf(std::shared_ptr<SharedStreamState<T>> state, int side, rt::AfterError after)
      : state_(std::move(state)), side_(side) {
    this->set_after_error(after);
  }
  ~SharedStreamHalf() override { leave(); }

 protected:
  result_type pull() override {
    auto& st = *state_;
    const int other = 1 - side_;
    std::unique_lock lock(st.mu);
    for (;;) {
      auto& mine = st.buffered[side_];
      if (!mine.empty()) {
        result_type item = std::move(mine.front());
        mine.pop_front();
        st.cv.notify_all();
        return item;
      }
      if (st.exhausted) return std::optional<T>();
      if (st.pulling || (st.bound && st.alive[other] && st.buffered[other].size() >= *st.bound)) {
        // The other half's reader must run for this one to go on.
        rt::detail::BlockingRegion blocking;
        st.cv.wait(lock);
        continue;
      }
      // No lock is held while the source works.
      st.pulling = true;
      lock.unlock();
      result_type item = st.source->next();
      lock.lock();
      st.pulling = false;
      st.cv.notify_all();
      if (item && !item->has_value()) {
        st.exhausted = true;
        st.source.reset();
        return item;
      }
      if (st.alive[other]) {
        if (item) {
          st.buffered[other].push_back(item);
        } else {
          st.buffered[other].push_back(std::unexpected(item.error().clone_error()));
        }
      }
      return item;
    }
  }
  void on_end() override { leave(); }

 private:
  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->alive[side_] = false;
    state_->buffered[side_].clear();
    // The last half to go lets go of the source.
    if (!state_->alive[1 - side_] && !state_->pulling) state_->source.reset();
    state_->cv.notify_all();
  }

  std::shared_ptr<SharedStreamState<T>> state_;
  int side_;
};

}  // namespace detail

// The two halves of `source`, half 0 first.
template <typename T>
std::pair<BoxStream<T>, BoxStream<T>> split_shared_stream(BoxStream<T> source, SharedStreamCapacity capacity) {
  const rt::AfterError after = source->after_error();
  auto state = std::make_shared<detail::SharedStreamState<T>>();
  state->source = std::move(source);
  // A bound of 0 would let neither half pull: one item may always wait.
  if (capacity.bound) state->bound = std::max<uint32_t>(*capacity.bound, 1);
  return {std::make_unique<detail::SharedStreamHalf<T>>(state, 0, after),
          std::make_unique<detail::SharedStreamHalf<T>>(state, 1, after)};
}

}  // namespace vimra
