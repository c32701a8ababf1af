#include <unistd.h>

#include <cstdio>

#include "src/files/search.h"
#include "src/lib/startup.h"

int main() {
  sorvi::StartupHooks hooks;
  hooks.embed_texts = sorvi::embed_sentences_for;
  hooks.answer_query = sorvi::answer_query_for;
  int status = sorvi::run(std::move(hooks));
  // The shell's worker threads and GTK are still running: end the process here rather
  // than unwind global state under them.
  std::fflush(nullptr);
  ::_exit(status);
}
