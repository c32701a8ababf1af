#pragma once
// The program's spine: open the database, build the shell, start the model servers,
// register the state, answer the page, run until "Quit".

#include <functional>
#include <memory>

#include "src/lib/commands.h"
#include "src/lib/indexing.h"

namespace sorvi {

struct AppState;

// The parts that the model roads plug in.
struct StartupHooks {
  EmbedFn embed_texts;
  AnswerFn answer_query;
  // The background indexing task's settings; the task runs on the shell's task runtime and
  // is stopped and waited for at quit.
  std::function<IndexingOptions(std::shared_ptr<AppState>)> indexing;
};

// How long quitting waits for the program's tasks and the engine's work before it exits
// all the same.
inline constexpr std::chrono::seconds kQuitDrainLimit{30};

// Returns the process's exit status: 0 after "Quit", 101 after a fatal start-up error
// (its message already written to stderr).
int run(StartupHooks hooks);

}  // namespace sorvi
