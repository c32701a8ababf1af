#include "src/files/search.h"

#include <chrono>
#include <iostream>

#include "platform/arrow/binary_array.h"
#include "platform/rt/stream.h"
#include "src/embedding/embedding.h"
#include "src/lib/app_state.h"
#include "src/types/numbers.h"

namespace sorvi {

std::expected<std::vector<Hit>, std::string> nearest_hits(const vimradb::Connection& db, std::vector<float> vector,
                                                          uint64_t top_k) {
  auto table = db.open_table("documents").execute();
  if (!table) return std::unexpected(table.error().to_string());
  auto query = table->query().nearest_to(vector);
  query.limit(top_k);
  auto stream = query.execute_with_options(vimradb::QueryExecutionOptions{});
  if (!stream) return std::unexpected(stream.error().to_string());
  auto batches = rt::collect(**stream);
  if (!batches) return std::unexpected(batches.error().to_string());

  std::vector<Hit> hits;
  for (const auto& b : *batches) {
    auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
    if (!paths) return std::unexpected(std::string("Failed to get file_path column"));
    auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
    if (!texts) return std::unexpected(std::string("Failed to get text column"));
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      hits.emplace_back(std::string(paths->value(r)), std::string(texts->value(r)));
    }
  }
  return hits;
}

std::expected<std::vector<Hit>, std::string> search_documents(const vimradb::Connection& db, uint16_t embedding_port,
                                                              std::string question, uint64_t top_k,
                                                              std::ostream& out) {
  if (top_k == 0) return std::vector<Hit>{};
  auto vectors = VIMRA_TRY(embed_texts({std::move(question)}, EmbeddingInputType::Query, embedding_port, out));
  if (vectors.empty()) return std::unexpected(std::string("Failed to embed search query."));
  std::vector<float> vector = std::move(vectors.back());

  return nearest_hits(db, std::move(vector), top_k);
}

std::expected<std::string, std::string> answer_query(const vimradb::Connection& db, uint16_t embedding_port,
                                                     uint16_t llm_port, const std::string& query, uint64_t top_k,
                                                     uint64_t max_tokens, float temperature, std::ostream& out) {
  auto start = std::chrono::steady_clock::now();
  auto hits = VIMRA_TRY(search_documents(db, embedding_port, query, top_k, out));
  auto elapsed = std::chrono::steady_clock::now() - start;
  double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  out << ("Search completed in " + plain_decimal(seconds) + " seconds\n") << std::flush;
  if (llm_port == 0) return std::unexpected(std::string("LLM server is not running"));
  return ask_llm(llm_port, hits, query, max_tokens, temperature, out);
}

std::expected<std::vector<std::vector<float>>, std::string> embed_sentences_for(
    const std::vector<std::string>& sentences, EmbeddingInputType type, const AppState& state) {
  return embed_texts(sentences, type, state.embedding_port, std::cout);
}

std::expected<std::string, std::string> answer_query_for(const AppState& state, const std::string& query,
                                                         uint64_t top_k, uint64_t max_tokens, float temperature) {
  return answer_query(state.db, state.embedding_port, state.llm_port, query, top_k, max_tokens, temperature,
                      std::cout);
}

}  // namespace sorvi
