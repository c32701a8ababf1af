#pragma once
// The shell's task runtime: worker threads started on first use and never shut down
// (the process ends with them running), so the pool itself is never destroyed.
//
// Any number of tasks run at once: a task that blocks (a question waiting on the model
// server, the indexing task for the life of the program) never holds back the next one,
// because a task that finds no idle worker gets a new one. Workers beyond the first
// max(2, usable CPUs) end after a while without work.

#include <functional>

namespace shell {

// Runs `task` on one of the shell's worker threads, at once.
void spawn_task(std::function<void()> task);

}  // namespace shell
