#pragma once
// The token dictionary of one partition: token text -> token id. While a partition is
// built it is a hash map that grows (ids dense from 0 in order of first addition); a
// loaded partition holds the immutable sorted table. The token file holds the plain
// (token, id) rows in ascending byte order either way.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/scalar/inverted/token_table.h"

namespace vimra::index {

struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};

class TokenSet {
 public:
  using HashMap = std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>>;

  TokenSet() = default;

  // The token's id: its own when present, else the next free one. Building form only.
  uint32_t add(std::string token);
  std::optional<uint32_t> get(std::string_view token) const;
  size_t len() const;
  bool is_loaded() const { return std::holds_alternative<SortedTokenTable>(tokens_); }
  const SortedTokenTable* table() const { return std::get_if<SortedTokenTable>(&tokens_); }
  uint32_t next_id() const { return next_id_; }
  uint64_t total_length() const { return total_length_; }

  // f(text, id) for every token: in the map's own order for the building form, in
  // ascending byte order (bad UTF-8 replaced) for the loaded form.
  template <typename F>
  void iter(F&& f) const;

  // The token file's one batch: `_token`, `_token_id`, sorted by token bytes.
  Result<arrow::RecordBatch> to_batch() &&;
  // The loaded form from a token file, ids as stored. A null token, or tokens not strictly
  // ascending, is an Index error.
  static Result<TokenSet> load(const IndexReader& reader);
  // Back to the building form, for a rewrite that deletes tokens.
  void to_building_form();
  // Deletes the tokens of the removed ids (ascending) and lowers every other id by the
  // removed ids below it. Building form only.
  void remove_ids(std::span<const uint32_t> removed);
  // Whether the ids are exactly 0 .. `count` - 1, each once.
  bool has_dense_ids(uint64_t count) const;

  size_t memory_size() const;
  // TokenSet { tokens: HashMap(...) | Fst(...), next_id: n, total_length: n }
  std::string debug_string() const;

 private:
  std::variant<HashMap, SortedTokenTable> tokens_;
  uint32_t next_id_ = 0;
  uint64_t total_length_ = 0;
};

std::string lossy_text(std::string_view bytes);

template <typename F>
void TokenSet::iter(F&& f) const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) {
    for (const auto& [text, id] : *map) f(std::string_view(text), id);
    return;
  }
  const auto& table = std::get<SortedTokenTable>(tokens_);
  for (auto c = table.begin(); c.valid(); c.next()) f(std::string_view(lossy_text(c.key())), c.id());
}

}  // namespace vimra::index
