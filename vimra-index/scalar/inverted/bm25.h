#pragma once
// BM25 as the full-text search scores documents: K1 = 1.2, B = 0.75, all in 32-bit floats
// with the natural logarithm. idf(n) = ln((N - n + 0.5) / (n + 0.5) + 1) for N documents of
// which n hold the token (0 when none does); the term-frequency part
// tf(f, dl) = (f * 2.2) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + f); a score sums idf * tf over
// the query's tokens.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vimra::index {

struct InvertedPartition;

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// ln(((N - n) + 0.5) / (n + 0.5) + 1), N and n converted to 32-bit floats first; 0 for n = 0.
inline float bm25_idf(uint64_t n, uint64_t num_docs) {
  if (n == 0) return 0.0f;
  const float nq = static_cast<float>(n);
  const float big_n = static_cast<float>(num_docs);
  return std::log(((big_n - nq) + 0.5f) / (nq + 0.5f) + 1.0f);
}

// (f * 2.2) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + f), in exactly this order.
inline float bm25_tf(float f, float dl, float avgdl) {
  return (f * 2.2f) / ((dl * 0.75f / avgdl + 0.25f) * 1.2f + f);
}

// The statistics of a list of partitions (one partition for a partition's own search, all
// of them for the index-wide scores).
class Bm25Scorer {
 public:
  explicit Bm25Scorer(std::vector<const InvertedPartition*> partitions);

  uint64_t num_docs() const { return num_docs_; }
  // total tokens / documents, as 32-bit floats (NaN without documents).
  float avg_doc_length() const { return avg_doc_length_; }
  // The documents holding `token`, over every partition whose dictionary has it.
  uint64_t doc_frequency(std::string_view token) const;
  // idf of the token over the partitions; 0 for a token none of them holds.
  float token_idf(std::string_view token) const { return bm25_idf(doc_frequency(token), num_docs_); }

 private:
  std::vector<const InvertedPartition*> partitions_;
  uint64_t num_docs_ = 0;
  float avg_doc_length_ = 0;
};

// One document a partition's search kept.
struct PartitionCandidate {
  uint64_t row_id = 0;
  uint32_t doc_length = 0;
};

// What one partition's search hands up: the candidates, best local score first, and for
// each the frequency of every searched token in it (0 where it lacks the token), so the
// index-wide scores add exactly the tokens each document holds.
struct PartitionSearchResult {
  // The searched tokens of the partition, in the order of `frequencies`' rows.
  std::vector<std::string> tokens;
  // For each query token, in query order, the searched tokens that stand for it: the token
  // itself, its fuzzy expansions, or none when the partition lacks it.
  std::vector<std::vector<uint32_t>> query_tokens;
  std::vector<PartitionCandidate> candidates;
  // candidates.size() rows of tokens.size() frequencies.
  std::vector<uint32_t> frequencies;

  uint32_t frequency(size_t candidate, size_t token) const { return frequencies[candidate * tokens.size() + token]; }
};

}  // namespace vimra::index
