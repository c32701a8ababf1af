#include <unistd.h>

#include <cstdio>

#include "src/files/search.h"
#include "src/lib/indexing.h"
#include "src/lib/startup.h"

int main() {
  sorvi::StartupHooks hooks;
  hooks.embed_texts = sorvi::embed_sentences_for;
  hooks.answer_query = sorvi::answer_query_for;
  // Runs until the process ends; nothing waits for it.
  hooks.indexing_task = [](std::shared_ptr<sorvi::AppState> state) {
    sorvi::IndexingTask task(sorvi::indexing_options_for(std::move(state)));
    task.run();
  };
  int status = sorvi::run(std::move(hooks));
  // The shell's worker threads and GTK are still running: end the process here rather
  // than unwind global state under them.
  std::fflush(nullptr);
  ::_exit(status);
}
