#pragma once
// The growing posting list of one token while a partition is built, merged or rewritten:
// document numbers and frequencies in append-only chunk lists (a full chunk stays where it
// is and a new one, twice as large up to the limit, is linked after it) and, when the
// index keeps positions, the positions of every entry with one end offset each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vimra::index {

class ChunkList {
 public:
  // Chunks of 1, 2, 4, ... values, none larger than `limit` (0: no limit).
  explicit ChunkList(uint16_t limit = 0) : limit_(limit) {}
  // One chunk with room for `capacity` values, no limit.
  static ChunkList with_capacity(size_t capacity);
  ChunkList(ChunkList&& o) noexcept;
  ChunkList& operator=(ChunkList&& o) noexcept;
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;
  ~ChunkList();

  void push(uint32_t value) {
    if (tail_ == nullptr || tail_->len == tail_->cap) grow();
    tail_->values()[tail_->len++] = value;
    ++len_;
  }
  size_t len() const { return len_; }
  size_t num_chunks() const { return num_chunks_; }
  // Calls f(value) for every value in order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Chunk* c = head_; c != nullptr; c = c->next) {
      for (uint32_t i = 0; i < c->len; ++i) f(c->values()[i]);
    }
  }
  // Calls f(span) for every chunk in order.
  template <typename F>
  void for_each_chunk(F&& f) const {
    for (const Chunk* c = head_; c != nullptr; c = c->next) f(std::span<const uint32_t>(c->values(), c->len));
  }
  std::vector<size_t> chunk_capacities() const;

 private:
  // Chunks form a chain linked both ways; values are read from the head.
  struct Chunk {
    Chunk* next;
    Chunk* prev;
    uint32_t cap;
    uint32_t len;
    // The values follow the header in the same allocation.
    uint32_t* values() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* values() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  };
  void grow();
  void add_chunk(size_t capacity);
  void release();

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t num_chunks_ = 0;
  size_t len_ = 0;
  uint16_t limit_ = 0;
};

struct PositionBuilder {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> offsets{0};

  void push(std::span<const uint32_t> entry) {
    positions.insert(positions.end(), entry.begin(), entry.end());
    offsets.push_back(static_cast<uint32_t>(positions.size()));
  }
  size_t entries() const { return offsets.size() - 1; }
  std::span<const uint32_t> entry(size_t i) const {
    return {positions.data() + offsets[i], positions.data() + offsets[i + 1]};
  }
};

// The occurrences of one token in one document: a count, or its positions in stream order.
class PositionRecorder {
 public:
  static PositionRecorder count(uint32_t n) { return PositionRecorder(n); }
  static PositionRecorder position(std::vector<uint32_t> positions) { return PositionRecorder(std::move(positions)); }
  explicit PositionRecorder(bool with_positions) : has_positions_(with_positions) {}

  bool has_positions() const { return has_positions_; }
  void record(uint32_t position) {
    if (has_positions_) {
      positions_.push_back(position);
    } else {
      ++count_;
    }
  }
  // The token's frequency in the document.
  uint32_t frequency() const { return has_positions_ ? static_cast<uint32_t>(positions_.size()) : count_; }
  const std::vector<uint32_t>& positions() const { return positions_; }

 private:
  explicit PositionRecorder(uint32_t n) : count_(n) {}
  explicit PositionRecorder(std::vector<uint32_t> p) : has_positions_(true), positions_(std::move(p)) {}
  bool has_positions_ = false;
  uint32_t count_ = 0;
  std::vector<uint32_t> positions_;
};

class PostingListBuilder {
 public:
  explicit PostingListBuilder(bool with_positions);

  // Appends the document with the recorder's frequency; with positions its positions too
  // (a count records the one position 0), without them recorded positions are dropped.
  void add(uint32_t doc_id, const PositionRecorder& recorder);
  // The same for a document's positions given in place (frequency: their count).
  void add_positions(uint32_t doc_id, std::span<const uint32_t> positions);
  // Drops the entries of the removed documents (ascending) and lowers every other document
  // number by the removed numbers below it.
  void remap(std::span<const uint32_t> removed);

  size_t len() const { return doc_ids_.len(); }
  bool has_positions() const { return positions_.has_value(); }
  // The posting data as the build measures it: 4 bytes per stored 32-bit value.
  uint64_t size_bytes() const {
    uint64_t n = 8 * static_cast<uint64_t>(doc_ids_.len());
    if (positions_) n += 4 * (positions_->positions.size() + positions_->offsets.size());
    return n;
  }
  const ChunkList& doc_ids() const { return doc_ids_; }
  const ChunkList& frequencies() const { return frequencies_; }
  const std::optional<PositionBuilder>& positions() const { return positions_; }

  // The entries in order, as flat copies.
  std::vector<uint32_t> doc_id_values() const;
  std::vector<uint32_t> frequency_values() const;

 private:
  std::optional<PositionBuilder> positions_;
  ChunkList doc_ids_{128};
  ChunkList frequencies_{128};
};

}  // namespace vimra::index
