/*
 * Creates, on first call, the task arena for loops started outside any arena.
 */
#include "vimra-index/common/compute_arena.h"

#include "vimra-core/cpu_runtime.h"

namespace vimra::index {

tbb::task_arena& compute_arena() {
  static tbb::task_arena arena(static_cast<int>(get_num_compute_intensive_cpus()));
  return arena;
}

}  // namespace vimra::index
