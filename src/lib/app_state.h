#pragma once
// The application's one shared state: the index database connection, the model-server processes and
// their ports. Written once at start-up, read-only afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "src/embedding/input_type.h"
#include "vimradb/connection.h"

namespace sorvi {

struct AppState {
  vimradb::Connection db;  // the index database, for the life of the process
  std::mutex sidecars_mutex;
  std::vector<os::ChildProcess> sidecars;  // embedding server first, then the chat server
  uint16_t embedding_port = 0;             // 0: that server was not started
  uint16_t llm_port = 0;

  explicit AppState(vimradb::Connection connection) : db(std::move(connection)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Kills the model servers (without waiting for them).
  ~AppState();
  // The same, for the exit path, which must not leave the servers running.
  void stop_model_servers();
};

}  // namespace sorvi
