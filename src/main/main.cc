#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "src/embedding/embedding.h"
#include "src/lib/startup.h"

int main() {
  sorvi::StartupHooks hooks;
  hooks.embed_texts = [](const std::vector<std::string>& sentences, sorvi::EmbeddingInputType type,
                         const sorvi::AppState& state) {
    return sorvi::embed_texts(sentences, type, state.embedding_port, std::cout);
  };
  int status = sorvi::run(std::move(hooks));
  // The shell's worker threads and GTK are still running: end the process here rather
  // than unwind global state under them.
  std::fflush(nullptr);
  ::_exit(status);
}
