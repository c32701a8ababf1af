#pragma once
// Pull streams: `next()` gives the next item, nullopt at the end, or an error.
//
// An error ends a stream just as the end does: every pull after an error or the end gives
// the end, and the stream's own `pull` is never called again. The rule is kept here, once,
// for every stream, so no consumer can read on past a failure by mistake and no producer
// has to remember to stop. A stream lets go of what it holds (`on_end`) as soon as it ends.
// A stream whose consumer may poll on after an error and get later items says so by
// answering `ends_at_error` with false; it then ends only at its end.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rt/try.h"

namespace rt {

template <typename T, typename E>
class Stream {
 public:
  using item_type = T;
  using error_type = E;
  using result_type = std::expected<std::optional<T>, E>;

  virtual ~Stream() = default;

  result_type next() {
    if (ended_) return std::optional<T>();
    result_type r = pull();
    if (r.has_value() ? !r->has_value() : ends_at_error()) {
      ended_ = true;
      on_end();
    }
    return r;
  }

  // Bounds on the number of items still to come: at least `first`, at most `second` (none:
  // no bound known).
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }

 protected:
  // Whether the first error ends the stream (the rule for every stream that does not say
  // otherwise).
  virtual bool ends_at_error() const { return true; }
  // The next item; called only while the stream has not ended.
  virtual result_type pull() = 0;
  // Called once, right after the end or the first error: drop inputs, files, tasks.
  virtual void on_end() {}

 private:
  bool ended_ = false;
};

template <typename T, typename E>
using BoxStream = std::unique_ptr<Stream<T, E>>;

namespace detail {
template <typename T, typename E, typename F>
struct FnStream final : Stream<T, E> {
  FnStream(F fn, bool goes_on) : fn(std::move(fn)), goes_on(goes_on) {}
  std::expected<std::optional<T>, E> pull() override { return (*fn)(); }
  void on_end() override { fn.reset(); }
  bool ends_at_error() const override { return !goes_on; }
  std::optional<F> fn;
  bool goes_on;
};
}  // namespace detail

// A stream whose items come from `f`; `f` is dropped when the stream ends.
template <typename T, typename E, typename F>
BoxStream<T, E> stream_from_fn(F f) {
  return std::make_unique<detail::FnStream<T, E, F>>(std::move(f), false);
}

// The same for a stream that goes on after an error: `f` is asked again, until its end.
template <typename T, typename E, typename F>
BoxStream<T, E> stream_from_fn_going_on(F f) {
  return std::make_unique<detail::FnStream<T, E, F>>(std::move(f), true);
}

template <typename T, typename E>
BoxStream<T, E> stream_from_vector(std::vector<T> items) {
  return stream_from_fn<T, E>([items = std::move(items), i = size_t{0}]() mutable -> std::expected<std::optional<T>, E> {
    if (i == items.size()) return std::optional<T>();
    return std::optional<T>(std::move(items[i++]));
  });
}

// Every item until the end, or the first error.
template <typename T, typename E>
std::expected<std::vector<T>, E> collect(Stream<T, E>& s) {
  std::vector<T> out;
  for (;;) {
    auto item = VIMRA_TRY(s.next());
    if (!item.has_value()) return out;
    out.push_back(std::move(*item));
  }
}

}  // namespace rt
