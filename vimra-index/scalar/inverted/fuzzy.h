#pragma once
// Fuzzy expansion of query tokens: the tokens of a partition within an edit distance of a
// query token (Levenshtein over Unicode scalar values; an exchange of two characters costs
// 2). Each query token becomes a deterministic automaton, built in full by subset
// construction over the query's characters plus "any other", at most 10,000 states; the
// sorted token table is walked with it, skipping every range of keys whose prefix the
// automaton has already refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/token_set.h"

namespace vimra::index {

inline constexpr size_t kMaxAutomatonStates = 10000;

class LevenshteinAutomaton {
 public:
  // "Levenshtein automaton exceeds size limit of 10000 states" when it would be larger.
  static Result<LevenshteinAutomaton> build(std::string_view query, uint32_t distance);

  static constexpr int32_t kDead = -1;
  int32_t start() const { return 0; }
  int32_t step(int32_t state, char32_t c) const;
  bool accepts(int32_t state) const { return accepting_[static_cast<size_t>(state)]; }
  size_t num_states() const { return accepting_.size(); }
  // Whether the whole text is within the distance.
  bool matches(std::string_view text) const;
  // The smallest character after `c` that does not lead `state` to the dead state.
  std::optional<char32_t> next_live_char(int32_t state, char32_t c) const;

 private:
  std::vector<char32_t> alphabet_;  // sorted; the last symbol is "any other"
  std::vector<int32_t> transitions_;
  std::vector<bool> accepting_;
};

// The distance an absent fuzziness stands for, by the token's UTF-8 length: below 3 bytes
// 0, below 6 bytes 1, else 2.
uint32_t automatic_fuzziness(std::string_view token);

// The expansions of `query_tokens` in `tokens` (the loaded form): query order first, key
// order second, no duplicates removed. A query token's walk stops once the list holds
// `max_expansions` entries. With `prefix_length`, keys must share the query token's first
// `prefix_length` bytes, cut back to a character boundary. With `sources`, it is set to the
// place in `query_tokens` of the query token each expansion came from.
Result<std::vector<std::string>> expand_tokens_fuzzy(const TokenSet& tokens, const std::vector<std::string>& query_tokens,
                                                     uint32_t fuzziness, uint64_t max_expansions,
                                                     uint32_t prefix_length, std::vector<uint32_t>* sources = nullptr);

}  // namespace vimra::index
