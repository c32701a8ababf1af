#pragma once
// The runtime layer's tasks, futures, lazy values, streams and windows with the engine's
// error type: a task that died or was cancelled becomes an `IO` error located at the
// joining code.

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
  if (!outcome.has_value()) return std::unexpected(VimraError::from_join_error(std::move(outcome).error(), loc));
  return std::move(*outcome);
}

inline rt::JoinErrorMap<VimraError> join_error_map(std::source_location loc = std::source_location::current()) {
  return [loc](rt::JoinError e) { return VimraError::from_join_error(std::move(e), loc); };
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

}  // namespace vimra
