#pragma once
// The eleven commands the interface invokes, routed by name to their bodies.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/embedding/input_type.h"

namespace sorvi {

struct AppState;

// Settles the interface's promise: resolve or reject with one JSON text.
struct Responder {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string json)> reject;
};

struct Call {
  std::string name;
  nlohmann::json args;  // an object; members nobody asks for are ignored
  Responder responder;
  // The arguments held file-name bytes escaped by parse_command_args (see path_escape.h).
  bool escaped_bytes = false;
};

// The argument object of an invocation (an empty object when the text is not JSON). Paths
// listed with bytes that are not UTF-8 come back as lone surrogate escapes; they are kept
// so the path arguments can be given back their bytes.
nlohmann::json parse_command_args(std::string_view text, bool& escaped_bytes);

using EmbedFn = std::function<std::expected<std::vector<std::vector<float>>, std::string>(
    const std::vector<std::string>& sentences, EmbeddingInputType type, const AppState& state)>;
using AnswerFn = std::function<std::expected<std::string, std::string>(
    const AppState& state, const std::string& query, uint64_t top_k, uint64_t max_tokens,
    float temperature)>;

struct CommandContext {
  // Null until start-up registers the state.
  std::function<std::shared_ptr<AppState>()> state;
  // Runs a task on the shell's task runtime.
  std::function<void(std::function<void()>)> spawn;
  // The model roads (embedding client, question answering).
  EmbedFn embed_texts;
  AnswerFn answer_query;
};

// True when `call.name` is one of the eleven commands: the call is then answered (now or
// from a task) through its responder. False leaves the call to the shell.
bool dispatch_command(Call call, const CommandContext& ctx);

// The embed_sentences reply: shortest float texts, NaN and infinities as null, no spaces.
std::string embeddings_json(const std::vector<std::vector<float>>& embeddings);

// A JSON string holding `text` (invalid UTF-8 replaced).
std::string json_string(const std::string& text);

}  // namespace sorvi
