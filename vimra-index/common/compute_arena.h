#pragma once
// The data-parallel pool of index building: one task arena with the engine's compute
// thread count. Loops run in the arena the caller is already in (a test can pin a loop to
// one thread by calling from its own arena); otherwise in the process-wide one.

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace vimra::index {

tbb::task_arena& compute_arena();

// f(begin, end) over pieces of [0, n); every index is visited once. Results must not depend
// on how the range is cut.
template <typename F>
void parallel_for(size_t n, F&& f, size_t grain = 1) {
  if (n == 0) return;
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  };
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
    body();
  } else {
    compute_arena().execute(body);
  }
}

}  // namespace vimra::index
