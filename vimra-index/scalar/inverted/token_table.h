#pragma once
// The loaded token dictionary of a partition: an immutable map from token bytes to token
// id, kept sorted and front-coded (blocks of 16 keys; the first key of a block whole, the
// others as the length of the prefix they share with the key before and their own suffix),
// so that thousands of partitions fit in memory. It answers exact lookups, walks in
// ascending byte order, and walks from any key on (`Cursor::seek`), which is what an
// automaton needs to skip keys it cannot accept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimra::index {

class SortedTokenTable {
 public:
  static constexpr size_t kBlockKeys = 16;

  // Takes keys in strictly ascending byte order.
  class Builder {
   public:
    // Nothing for a key in order; otherwise the reason, e.g. "Error inserting duplicate key: 'a'.".
    std::optional<std::string> insert(std::string_view key, uint32_t id);
    SortedTokenTable finish() &&;

   private:
    std::string bytes_;
    std::vector<uint32_t> block_offsets_;
    std::vector<uint32_t> ids_;
    std::string previous_;
    bool any_ = false;
  };

  // Walks keys in ascending order from where it stands.
  class Cursor {
   public:
    bool valid() const { return index_ < table_->size(); }
    const std::string& key() const { return key_; }
    uint32_t id() const { return table_->ids_[index_]; }
    void next();
    // Moves forward to the first key >= target (never backwards).
    void seek(std::string_view target);

   private:
    friend class SortedTokenTable;
    explicit Cursor(const SortedTokenTable* t) : table_(t) {}
    void load_block(size_t block);
    const SortedTokenTable* table_;
    size_t index_ = 0;
    size_t pos_ = 0;  // byte position of the next key within the block
    std::string key_;
  };

  SortedTokenTable() = default;
  size_t size() const { return ids_.size(); }
  std::optional<uint32_t> get(std::string_view key) const;
  Cursor begin() const;
  // The bytes held, for memory accounting.
  size_t memory_size() const { return bytes_.capacity() + 4 * (block_offsets_.capacity() + ids_.capacity()); }

 private:
  // The first key of a block.
  std::string_view block_first(size_t block) const;
  std::string bytes_;
  std::vector<uint32_t> block_offsets_;
  std::vector<uint32_t> ids_;
};

}  // namespace vimra::index
