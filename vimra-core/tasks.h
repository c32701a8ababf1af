#pragma once
// The runtime layer's tasks, futures, lazy values, streams and windows with the engine's
// error type: a task that died or was cancelled becomes an `IO` error located at the
// joining code.

#include <algorithm>
#include <expected>
#include <source_location>
#include <utility>
#include <vector>

#include "platform/rt/future.h"
#include "platform/rt/lazy.h"
#include "platform/rt/pool.h"
#include "platform/rt/stream.h"
#include "platform/rt/task_set.h"
#include "platform/rt/window.h"
#include "vimra-core/error.h"
#include "vimra-core/join_error.h"

namespace vimra {

template <typename T>
using Stream = rt::Stream<T, VimraError>;
template <typename T>
using BoxStream = rt::BoxStream<T, VimraError>;
template <typename T>
using Work = rt::Work<T, VimraError>;
template <typename T>
using Lazy = rt::Lazy<T, VimraError>;

// Waits for a task's result.
template <typename T>
Result<T> join(rt::Future<Result<T>> f, std::source_location loc = std::source_location::current()) {
  auto outcome = f.get();
  // Located at the caller, who waits, not here.
  if (!outcome.has_value()) return rt::error_return(std::move(outcome).error(), loc);
  return std::move(*outcome);
}

// How a window reports a task that did not finish: an engine error located at `loc`, as the
// error type E of the window (for a plan's window, a SQL error that carries it whole).
template <typename E = VimraError>
rt::JoinErrorMap<E> join_error_map(std::source_location loc = std::source_location::current()) {
  return [loc](rt::JoinError e) { return rt::convert_error<E>(VimraError::from_join_error(std::move(e), loc), loc); };
}

template <typename T>
Result<std::vector<T>> try_join(std::vector<rt::Future<Result<T>>> futures,
                                std::source_location loc = std::source_location::current()) {
  return rt::try_join(std::move(futures), join_error_map(loc));
}

// Up to `n` tasks of `source` in flight, results in stream order.
template <typename T>
BoxStream<T> ordered_window(BoxStream<Work<T>> source, size_t n, rt::Executor& executor = rt::TaskPool::global(),
                            std::source_location loc = std::source_location::current()) {
  return rt::ordered_window<T, VimraError>(std::move(source), n, join_error_map(loc), executor);
}

// Up to `n` tasks of `source` in flight, results as they finish.
template <typename T>
BoxStream<T> unordered_window(BoxStream<Work<T>> source, size_t n, rt::Executor& executor = rt::TaskPool::global(),
                              std::source_location loc = std::source_location::current()) {
  return rt::unordered_window<T, VimraError>(std::move(source), n, join_error_map(loc), executor);
}

// f(0), ..., f(n - 1), cut into up to `parallelism` contiguous slices of at least
// `min_per_slice` items that run as tasks at once, each slice's items one after another; on
// the calling thread when there is one slice. Results in index order; the first error by
// index ends it. Small items (a read of a few kilobytes) cost less this way than a task each.
template <typename T, typename F>
Result<std::vector<T>> map_in_slices(size_t n, size_t parallelism, size_t min_per_slice, F f,
                                     rt::Executor& executor = rt::TaskPool::global(),
                                     std::source_location loc = std::source_location::current()) {
  size_t slices = std::min(n / std::max<size_t>(min_per_slice, 1), std::max<size_t>(parallelism, 1));
  std::vector<T> out;
  out.reserve(n);
  if (slices <= 1) {
    for (size_t i = 0; i < n; ++i) {
      auto r = VIMRA_TRY(f(i));
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Work<std::vector<T>>> works;
  works.reserve(slices);
  for (size_t k = 0; k < slices; ++k) {
    size_t begin = n * k / slices, end = n * (k + 1) / slices;
    works.emplace_back([f, begin, end]() -> Result<std::vector<T>> {
      std::vector<T> part;
      part.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        auto r = VIMRA_TRY(f(i));
        part.push_back(std::move(r));
      }
      return part;
    });
  }
  auto window = ordered_window<std::vector<T>>(rt::stream_from_vector<Work<std::vector<T>>, VimraError>(std::move(works)),
                                               slices, executor, loc);
  for (;;) {
    auto part = VIMRA_TRY(window->next());
    if (!part.has_value()) return out;
    for (auto& v : *part) out.push_back(std::move(v));
  }
}

}  // namespace vimra
