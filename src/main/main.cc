#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sorvi_allocator.h"
#include "src/files/search.h"
#include "src/lib/indexing.h"
#include "src/lib/startup.h"
#if SORVI_USES_MIMALLOC
#include <mimalloc.h>
#endif

namespace {

// Indexing starts pool workers by the dozen for each burst of waits, and most retire once
// quiet. A retiring thread leaves its allocator segments to the others, and what it freed
// in them stayed resident: nobody owns them to give it back. Given back as the thread
// ends, the program kept about 4 MB less after indexing a home, at the same speed. A
// setting the user makes (MIMALLOC_ABANDONED_PAGE_DECOMMIT) wins.
void give_back_what_ended_threads_freed() {
#if SORVI_USES_MIMALLOC
  if (std::getenv("MIMALLOC_ABANDONED_PAGE_DECOMMIT") == nullptr) {
    mi_option_set(mi_option_abandoned_page_decommit, 1);
  }
#endif
}

}  // namespace

int main() {
  give_back_what_ended_threads_freed();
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
