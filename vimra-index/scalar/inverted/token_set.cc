/*
 * Keeps one partition's dictionary from token text to id in two forms, a growing hash map while
 * indexing and an immutable sorted table after loading. Adding tokens fills the map, and writing
 * sorts its entries by bytes into a two-column batch. Loading checks those rows one by one and
 * feeds them to the table's builder, which depends on that sort order. A loaded set that must lose
 * tokens is first turned back into the hash map. The next free id and the summed token length sit
 * beside either form and have to stay in step with it.
 */
#include "vimra-index/scalar/inverted/token_set.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/primitive_array.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"

namespace vimra::index {

namespace {
uint64_t hash_of(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }
}  // namespace

// Probes linearly from the slot the low hash bits name. A free slot ends the search, which holds
// because an insert takes the first free slot on the same path and slots are freed only by
// rebuilding the whole table.
std::optional<uint32_t> TokenHashMap::find(std::string_view token) const {
  // With no slots the mask below would wrap to the largest size_t and the first probe would read
  // out of bounds.
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash_of(token);
  const size_t mask = slots_.size() - 1;
  const auto tag = static_cast<uint32_t>(h >> 32);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry_plus_one == 0) return std::nullopt;
    // The tag is the upper half of the hash, while the slot index comes from the low bits, so
    // words that land close together still mostly differ in tag and skip the text comparison.
    if (s.tag == tag && texts_[s.entry_plus_one - 1] == token) return ids_[s.entry_plus_one - 1];
  }
}

std::pair<uint32_t, bool> TokenHashMap::find_or_insert(std::string&& token, uint32_t id) {
  // Keeps the table at most half full, so a probe always meets a free slot and ends. With 64 slots
  // the 33rd token gives 66 > 64 and doubles them to 128. Growing comes before the mask is taken,
  // since it changes the slot count.
  if (2 * (texts_.size() + 1) > slots_.size()) rehash(std::max<size_t>(64, 2 * slots_.size()));
  const uint64_t h = hash_of(token);
  const size_t mask = slots_.size() - 1;
  const auto tag = static_cast<uint32_t>(h >> 32);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry_plus_one == 0) {
      texts_.push_back(std::move(token));
      ids_.push_back(id);
      // Zero marks a free slot, so entry numbers are stored one higher; the size after the push is
      // already that number.
      s.entry_plus_one = static_cast<uint32_t>(texts_.size());
      s.tag = tag;
      return {id, true};
    }
    if (s.tag == tag && texts_[s.entry_plus_one - 1] == token) return {ids_[s.entry_plus_one - 1], false};
  }
}

void TokenHashMap::reserve(size_t n) {
  texts_.reserve(n);
  ids_.reserve(n);
  // Slot counts must be powers of two, because probing masks the hash instead of dividing. For n =
  // 100 this goes 64, 128, 256, the first that is at least 200.
  size_t slots = 64;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

// Does no duplicate check: the caller must pass an entry that is not yet in the slots, and at
// least one slot must be free.
void TokenHashMap::place(uint32_t entry, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i].entry_plus_one == 0) {
      slots_[i] = {entry + 1, static_cast<uint32_t>(hash >> 32)};
      return;
    }
  }
}

// Rebuilds every slot from the texts. The hashes are computed again because a slot keeps only
// their upper 32 bits, too little to find a new position.
void TokenHashMap::rehash(size_t slots) {
  slots_.assign(slots, Slot{});
  for (size_t e = 0; e < texts_.size(); ++e) place(static_cast<uint32_t>(e), hash_of(texts_[e]));
}

void TokenHashMap::remove_ids(std::span<const uint32_t> removed) {
  size_t kept = 0;
  for (size_t e = 0; e < texts_.size(); ++e) {
    const uint32_t id = ids_[e];
    // The distance to this bound is the number of removed ids below `id`. With {1, 3} removed, id
    // 3 is dropped and id 4 becomes 2, so dense ids stay dense. An unsorted list would break both
    // the match and the count.
    const auto below = std::lower_bound(removed.begin(), removed.end(), id);
    if (below != removed.end() && *below == id) continue;
    // Survivors close up in place and keep their order. The test avoids moving a string onto
    // itself.
    if (kept != e) texts_[kept] = std::move(texts_[e]);
    ids_[kept] = id - static_cast<uint32_t>(below - removed.begin());
    ++kept;
  }
  texts_.resize(kept);
  ids_.resize(kept);
  // Entry numbers have shifted, so the old slots point at wrong texts and must be rebuilt even
  // when nothing grew.
  rehash(slots_.empty() ? 64 : slots_.size());
}

size_t TokenHashMap::memory_size() const {
  size_t n = slots_.capacity() * sizeof(Slot) + ids_.capacity() * 4 + texts_.capacity() * sizeof(std::string);
  // Strings with a capacity up to 15 are counted as living inside the string object, which the
  // line above already covers; longer ones add their heap block.
  for (const auto& t : texts_) n += t.capacity() > 15 ? t.capacity() : 0;
  return n;
}

std::string lossy_text(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  return utf8::lossy(bytes);
}

uint32_t TokenSet::add(std::string token) {
  auto* map = std::get_if<HashMap>(&tokens_);
  VIMRA_CHECK(map != nullptr, "tokens must be HashMap while indexing");
  // Read before the move, after which the token's size can no longer be relied on.
  const size_t length = token.size();
  // The next free id is only an offer: a known token keeps its own id, and the counters below then
  // stay as they are.
  auto [id, inserted] = map->find_or_insert(std::move(token), next_id_);
  if (inserted) {
    ++next_id_;
    total_length_ += length;
  }
  return id;
}

std::optional<uint32_t> TokenSet::get(std::string_view token) const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) return map->find(token);
  return std::get<SortedTokenTable>(tokens_).get(token);
}

size_t TokenSet::len() const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) return map->size();
  return std::get<SortedTokenTable>(tokens_).size();
}

Result<arrow::RecordBatch> TokenSet::to_batch() && {
  const size_t n = len();
  // The string column addresses its bytes with signed 32-bit offsets, so a larger total could not
  // be represented.
  if (total_length_ > static_cast<uint64_t>(INT32_MAX)) {
    return std::unexpected(VimraError::index(
        fmt::format("the tokens of one partition hold {} bytes, more than a token file can", total_length_)));
  }
  arrow::StringBuilder tokens(static_cast<int64_t>(n), static_cast<int64_t>(total_length_));
  std::vector<uint32_t> ids;
  ids.reserve(n);
  if (auto* map = std::get_if<HashMap>(&tokens_)) {
    std::vector<std::pair<std::string_view, uint32_t>> pairs;
    pairs.reserve(n);
    // The pairs hold views into the map's strings, so the map must not change until the rows are
    // appended.
    map->for_each([&](std::string_view text, uint32_t id) { pairs.emplace_back(text, id); });
    // string_view compares bytes as unsigned values, the same order the table's builder demands
    // when the file is loaded again.
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [text, id] : pairs) {
      tokens.append_value(text);
      ids.push_back(id);
    }
  } else {
    const auto& table = std::get<SortedTokenTable>(tokens_);
    for (auto c = table.begin(); c.valid(); c.next()) {
      tokens.append_value(lossy_text(c.key()));
      ids.push_back(c.id());
    }
  }
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("_token", arrow::utf8(), false),
      arrow::field("_token_id", arrow::uint32(), false),
  });
  auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, {tokens.finish(), arrow::UInt32Array::from_vector(std::move(ids))}));
  // Has to come after both branches, since they read from `tokens_`. It leaves an empty map
  // behind.
  tokens_ = HashMap();
  return batch;
}

Result<TokenSet> TokenSet::load(const IndexReader& reader) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader.read_range(0, reader.num_rows(), std::nullopt));
  auto tokens = arrow::downcast<arrow::StringArray>(batch.column_by_name("_token"));
  auto ids = arrow::downcast<arrow::UInt32Array>(batch.column_by_name("_token_id"));
  // Catches a missing column as well as one of another type.
  if (tokens == nullptr || ids == nullptr) {
    return std::unexpected(VimraError::index("a token file needs the columns _token (Utf8) and _token_id (UInt32)"));
  }
  SortedTokenTable::Builder builder;
  TokenSet set;
  const int64_t n = std::min(tokens->length(), ids->length());
  for (int64_t i = 0; i < n; ++i) {
    if (tokens->is_null(i)) return std::unexpected(VimraError::index("found null token in token set"));
    const std::string_view token = tokens->value(i);
    // Tokens are cut from UTF-8 text, so other bytes are damage: kept, two of them could read
    // as one text once written again (an update or remap writes them lossy), and the index
    // written would lose a token or hold it twice.
    if (!utf8::is_valid(token)) {
      const auto* raw = reinterpret_cast<const uint8_t*>(token.data());
      return std::unexpected(VimraError::index(
          fmt::format("token {} is not valid UTF-8", debug::bytes_literal(std::span<const uint8_t>(raw, token.size())))));
    }
    const uint32_t id = ids->value(i);
    // The id after it would wrap to 0 and pass every check against the posting lists.
    if (id == UINT32_MAX) {
      return std::unexpected(VimraError::index(fmt::format("token id {} is past the ids a partition can hold", id)));
    }
    // Rows are ordered by token, not by id, so the largest id can stand anywhere: ids 5 and 2 give
    // 6 after both rows.
    set.next_id_ = std::max<uint32_t>(set.next_id_, id + 1);
    set.total_length_ += token.size();
    // The builder refuses duplicates and keys out of order, so an unsorted file fails here and not
    // later through lookups that miss.
    if (auto why = builder.insert(token, id)) {
      return std::unexpected(VimraError::index(fmt::format("failed to insert token {}: {}", token, *why)));
    }
  }
  set.tokens_ = std::move(builder).finish();
  return set;
}

void TokenSet::to_building_form() {
  const auto* table = std::get_if<SortedTokenTable>(&tokens_);
  if (table == nullptr) return;
  HashMap map;
  map.reserve(table->size());
  // Ids are carried over as stored, and the entries end up in byte order, not in the order they
  // were first added.
  for (auto c = table->begin(); c.valid(); c.next()) map.find_or_insert(lossy_text(c.key()), c.id());
  // Replacing the variant destroys the table that `table` points to, so this has to be the last
  // step.
  tokens_ = std::move(map);
}

void TokenSet::remove_ids(std::span<const uint32_t> removed) {
  auto* map = std::get_if<HashMap>(&tokens_);
  VIMRA_CHECK(map != nullptr, "tokens are removed from the building form");
  map->remove_ids(removed);
}

bool TokenSet::has_dense_ids(uint64_t count) const {
  // Also bounds the bit vector below by the number of tokens really held, whatever count the
  // caller passes.
  if (len() != count) return false;
  std::vector<bool> seen(count, false);
  bool ok = true;
  // With exactly `count` tokens, no id out of range and none repeated, every id must occur. Ids
  // {0, 2} with count 2 fail because 2 is out of range. The walk cannot be stopped early, so a
  // failure is only remembered.
  iter([&](std::string_view, uint32_t id) {
    if (id >= count || seen[id]) {
      ok = false;
      return;
    }
    seen[id] = true;
  });
  return ok;
}

size_t TokenSet::memory_size() const {
  if (const auto* table = std::get_if<SortedTokenTable>(&tokens_)) return table->memory_size();
  return std::get<HashMap>(tokens_).memory_size();
}

std::string TokenSet::debug_string() const {
  std::vector<std::pair<std::string, uint32_t>> pairs;
  iter([&](std::string_view text, uint32_t id) { pairs.emplace_back(std::string(text), id); });
  std::string entries = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) entries += ", ";
    entries += debug::of(pairs[i].first) + ": " + std::to_string(pairs[i].second);
  }
  entries += "}";
  const char* form = is_loaded() ? "Fst(" : "HashMap(";
  return debug::Struct("TokenSet")
      .field_text("tokens", form + entries + ")")
      .field("next_id", next_id_)
      .field("total_length", total_length_)
      .finish();
}

}  // namespace vimra::index
