// A window of batch works that runs a source of one work on the pulling thread.
#pragma once

#include <optional>
#include <utility>

#include "platform/rt/window.h"

namespace vimra {

namespace lone_work_detail {

// The stored works (and a stored error) first, then the rest of the source.
template <typename T, typename E>
class Prefixed final : public rt::Stream<rt::Work<T, E>, E> {
 public:
  using Item = typename rt::Stream<rt::Work<T, E>, E>::result_type;
  Prefixed(Item first, Item second, rt::BoxStream<rt::Work<T, E>, E> rest)
      : first_(std::move(first)), second_(std::move(second)), rest_(std::move(rest)) {}

 protected:
  Item pull() override {
    if (first_) return *std::exchange(first_, std::nullopt);
    if (second_) return *std::exchange(second_, std::nullopt);
    return rest_->next();
  }
  void on_end() override { rest_.reset(); }

 private:
  std::optional<Item> first_, second_;
  rt::BoxStream<rt::Work<T, E>, E> rest_;
};

template <typename T, typename E, typename MakeWindow>
class LoneOrWindow final : public rt::Stream<T, E> {
 public:
  using Out = typename rt::Stream<T, E>::result_type;
  LoneOrWindow(rt::BoxStream<rt::Work<T, E>, E> source, rt::JoinErrorMap<E> join_error, MakeWindow make_window)
      : source_(std::move(source)), join_error_(std::move(join_error)), make_window_(std::move(make_window)) {}

 protected:
  Out pull() override {
    if (window_) return window_->next();
    if (lone_done_) return std::optional<T>();
    auto first = VIMRA_TRY(source_->next());
    if (!first.has_value()) return std::optional<T>();
    auto second = source_->next();
    if (second && !second->has_value()) {
      // The only work: nothing to overlap it with.
      lone_done_ = true;
      source_.reset();
      return run(*first);
    }
    window_ = make_window_(std::make_unique<Prefixed<T, E>>(std::move(first), std::move(second), std::move(source_)));
    return window_->next();
  }
  void on_end() override {
    window_.reset();
    source_.reset();
  }

 private:
  Out run(rt::Work<T, E>& work) {
    // A throw is reported as the window reports one from its task.
    auto r = rt::run_caught(work);
    if (!r) return std::unexpected(join_error_(std::move(r.error())));
    auto value = VIMRA_TRY(std::move(*r));
    return std::optional<T>(std::move(value));
  }

  rt::BoxStream<rt::Work<T, E>, E> source_;
  rt::JoinErrorMap<E> join_error_;
  MakeWindow make_window_;
  rt::BoxStream<T, E> window_;
  bool lone_done_ = false;
};

}  // namespace lone_work_detail

// The results of `source`'s works through the window `make_window` builds over them (a
// callable taking the works' stream), except when the source holds exactly one work: that
// one runs on the thread that pulls, as one batch has nothing to overlap with and handing it
// to a pool task and waiting for it costs more than a small batch's work. The source is read
// two works ahead before the window starts, as a window's first fill reads it.
template <typename T, typename E, typename MakeWindow>
rt::BoxStream<T, E> window_unless_lone(rt::BoxStream<rt::Work<T, E>, E> source, rt::JoinErrorMap<E> join_error,
                                       MakeWindow make_window) {
  return std::make_unique<lone_work_detail::LoneOrWindow<T, E, MakeWindow>>(std::move(source), std::move(join_error),
                                                                             std::move(make_window));
}

}  // namespace vimra
