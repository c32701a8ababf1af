// protoc as the peer in interop tests: it knows only our .proto files, so what it reads
// and writes is the stored format's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace sorvi::testing {

struct ProtocRun {
  std::string output;
  std::string command;
  int status = -1;  // as pclose gives it: 0 when protoc ran and succeeded
};

// Runs `protoc <args>` with `input` on its standard input. The input goes through a file
// unique per process and call (ctest runs the tests of one file side by side), removed
// once protoc has read it.
inline ProtocRun run_protoc(const std::string& args, std::string_view input) {
  static int calls = 0;
  std::string path = ::testing::TempDir() + "/protoc_in_" + std::to_string(getpid()) + "_" +
                     std::to_string(calls++) + ".bin";
  std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  ProtocRun run;
  run.command = "protoc " + args + " < " + path;
  FILE* p = popen(run.command.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
    run.status = pclose(p);
  }
  std::remove(path.c_str());
  return run;
}

// protoc's text form on one line: each line ends in a space, its indentation dropped.
inline std::string one_line(const std::string& text) {
  std::string flat;
  bool start = true;
  for (char c : text) {
    if (c == '\n') {
      flat += ' ';
      start = true;
    } else if (!(start && c == ' ')) {
      flat += c;
      start = false;
    }
  }
  return flat;
}

}  // namespace sorvi::testing
