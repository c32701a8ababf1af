#pragma once
// Answering a question from the nearest chunks of the table `documents`.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "src/embedding/input_type.h"
#include "src/llm/chat.h"

namespace vimradb {
class Connection;
}  // namespace vimradb

namespace sorvi {

struct AppState;

// The (file path, chunk text) of the `top_k` rows of `documents` nearest to `vector`, nearest
// first; the table is opened afresh. Errors are the database layer's display texts, or
// "Failed to get file_path column" / "Failed to get text column".
std::expected<std::vector<Hit>, std::string> nearest_hits(const vimradb::Connection& db, std::vector<float> vector,
                                                          uint64_t top_k);

// The (file path, chunk text) of the `top_k` rows nearest to the question, nearest first.
// With `top_k` 0 nothing is asked of the servers or the table.
std::expected<std::vector<Hit>, std::string> search_documents(const vimradb::Connection& db, uint16_t embedding_port,
                                                              std::string question, uint64_t top_k,
                                                              std::ostream& out);

// Search, then the chat request: the answer text or an error text. Prints the progress
// lines ("Search completed in ... seconds", the context, the chat exchange) to `out`.
std::expected<std::string, std::string> answer_query(const vimradb::Connection& db, uint16_t embedding_port,
                                                     uint16_t llm_port, const std::string& query, uint64_t top_k,
                                                     uint64_t max_tokens, float temperature, std::ostream& out);

// The command bodies over the application state, printing to standard output.
std::expected<std::vector<std::vector<float>>, std::string> embed_sentences_for(
    const std::vector<std::string>& sentences, EmbeddingInputType type, const AppState& state);
std::expected<std::string, std::string> answer_query_for(const AppState& state, const std::string& query,
                                                         uint64_t top_k, uint64_t max_tokens, float temperature);

}  // namespace sorvi
