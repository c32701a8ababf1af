#pragma once
// Starts the stand-in model server (tests/support/model_server_main.cc) for a test: the real
// llama.cpp server and its models cannot run here, so tests talk to a process that speaks
// the same HTTP protocol on a free loopback port.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sorvi::testing {

// Path of the stand-in executable in the build tree.
std::string standin_path();

// A fresh, empty temporary directory, removed with the object. (Not "TempDir": the
// application's tests have their own class of that name in this namespace.)
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port that nothing listens on right now.
uint16_t free_port();

struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

class StandInServer {
 public:
  // Starts the stand-in with the embedding server's command line ("--embedding" etc.) on a
  // free port and waits until it accepts connections. `config` is the initial failure
  // setting (JSON, see the stand-in's header), empty for none.
  static std::unique_ptr<StandInServer> start(const std::string& config = "");
  ~StandInServer();

  uint16_t port() const { return port_; }
  // Replaces the failure settings: {"embedding": {...}, "chat": {...}}.
  void configure(const std::string& config_json);
  // Every request received so far, in order.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(const std::string& path) const;
  // The arguments the process was started with, as it logged them.
  std::vector<std::string> argv() const;

 private:
  StandInServer() = default;
  ScratchDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace sorvi::testing
