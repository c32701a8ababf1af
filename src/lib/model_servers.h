#pragma once
// Starting the two local model servers (llama.cpp's HTTP server) from the resource folder.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"

namespace sorvi {

inline constexpr uint16_t kEmbeddingPort = 6436;
inline constexpr uint16_t kChatPort = 6437;
inline constexpr const char* kServerExecutable = "sidecar/llama-server";
inline constexpr const char* kEmbeddingModel = "models/nomic-embed-text-v1.5.f16.gguf";
inline constexpr const char* kChatModel = "models/Qwen3-0.6B-Q8_0.gguf";

struct ServerLaunch {
  uint16_t port = 0;                       // 0 when nothing was started
  std::optional<os::ChildProcess> process;
};

std::vector<std::string> embedding_server_args(const std::string& model_path);
std::vector<std::string> chat_server_args(const std::string& model_path);

// The folder that holds the program's executable.
std::string resource_dir();

// Each looks up its model file first; a missing model or server gives {0, none} and one
// line on `out` naming the file that was missing and where it was looked for:
//   "Embedding server not started: no model file at <path>[ and no model server at <path>]"
//   "Chat server not started: cannot run the model server <path>: <system error>"
ServerLaunch start_embedding_server(const std::string& resource_folder, std::ostream& out = std::cout);
ServerLaunch start_chat_server(const std::string& resource_folder, std::ostream& out = std::cout);

}  // namespace sorvi
