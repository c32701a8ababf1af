#include <unistd.h>

#include <cstdio>

#include "src/files/search.h"
#include "src/lib/indexing.h"
#include "src/lib/startup.h"

int main() {
  sorvi::StartupHooks hooks;
  hooks.embed_texts = sorvi::embed_sentences_for;
  hooks.answer_query = sorvi::answer_query_for;
  hooks.indexing = [](std::shared_ptr<sorvi::AppState> state) { return sorvi::indexing_options_for(std::move(state)); };
  int status = sorvi::run(std::move(hooks));
  // The program's tasks and the engine's work have been waited for; the shell's idle
  // worker threads and GTK are still there: end the process here rather than unwind global
  // state under them.
  std::fflush(nullptr);
  ::_exit(status);
}
