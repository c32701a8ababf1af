#pragma once
// The shell's task runtime: worker threads started on first use and never shut down
// (the process ends with them running), so the pool itself is never destroyed.

#include <functional>

namespace shell {

// Runs `task` on one of the shell's worker threads.
void spawn_task(std::function<void()> task);

}  // namespace shell
