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
#include <utility>
#include <vector>
#include <variant>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/scalar/inverted/token_table.h"

namespace vimra::index {

// The building form: open addressing over the entries, which sit in insertion order. A
// slot keeps a part of the hash beside the entry number, so a probe rarely touches a text
// that does not match.
class TokenHashMap {
 public:
  size_t size() const { return texts_.size(); }
  std::optional<uint32_t> find(std::string_view token) const;
  // The id stored for the token, or `id` for a token that was not there (then inserted).
  std::pair<uint32_t, bool> find_or_insert(std::string&& token, uint32_t id);
  void reserve(size_t n);
  // f(text, id) in insertion order.
  template <typename F>
  void for_each(F&& f) const {
    for (size_t e = 0; e < texts_.size(); ++e) f(std::string_view(texts_[e]), ids_[e]);
  }
  // Deletes the tokens of the removed ids (ascending) and lowers the other ids by the
  // removed ids below them.
  void remove_ids(std::span<const uint32_t> removed);
  size_t memory_size() const;

 private:
  struct Slot {
    uint32_t entry_plus_one = 0;
    uint32_t tag = 0;
  };
  void rehash(size_t slots);
  void place(uint32_t entry, uint64_t hash);
  std::vector<Slot> slots_;
  std::vector<std::string> texts_;
  std::vector<uint32_t> ids_;
};

class TokenSet {
 public:
  using HashMap = TokenHashMap;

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
    map->for_each(f);
    return;
  }
  const auto& table = std::get<SortedTokenTable>(tokens_);
  for (auto c = table.begin(); c.valid(); c.next()) f(std::string_view(lossy_text(c.key())), c.id());
}

}  // namespace vimra::index
