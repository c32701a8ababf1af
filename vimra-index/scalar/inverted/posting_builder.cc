/*
 * Builds the posting list of one token and rewrites it when documents are removed. Each entry
 * appends one value to the document chain and one to the frequency chain, plus one span of
 * positions if they are kept, so the same index means the same document in all of them. The chains
 * own their chunks as raw heap blocks, freed together on destruction or reassignment. Removal does
 * not edit in place: it fills new chains and then swaps them in.
 */
#include "vimra-index/scalar/inverted/posting_builder.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace vimra::index {

ChunkList ChunkList::with_capacity(size_t capacity) {
  ChunkList list(0);
  // A capacity of 0 is raised to 1 because growth doubles the last chunk: from 0 it would stay 0,
  // and push would write past the block.
  list.add_chunk(capacity == 0 ? 1 : capacity);
  return list;
}

// The source is left without chunks but with its limit, so its destructor frees nothing and a
// later push starts again at one value.
ChunkList::ChunkList(ChunkList&& o) noexcept
    : head_(std::exchange(o.head_, nullptr)),
      tail_(std::exchange(o.tail_, nullptr)),
      num_chunks_(std::exchange(o.num_chunks_, 0)),
      len_(std::exchange(o.len_, 0)),
      limit_(o.limit_) {}

ChunkList& ChunkList::operator=(ChunkList&& o) noexcept {
  // Without this test, assigning a list to itself would free the chunks it is about to take.
  if (this != &o) {
    release();
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    num_chunks_ = std::exchange(o.num_chunks_, 0);
    len_ = std::exchange(o.len_, 0);
    limit_ = o.limit_;
  }
  return *this;
}

ChunkList::~ChunkList() { release(); }

void ChunkList::release() {
  for (Chunk* c = head_; c != nullptr;) {
    // The link has to be read before the block that holds it is freed.
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
  head_ = tail_ = nullptr;
  num_chunks_ = 0;
  len_ = 0;
}

void ChunkList::add_chunk(size_t capacity) {
  void* p = std::malloc(sizeof(Chunk) + capacity * sizeof(uint32_t));
  if (p == nullptr) throw std::bad_alloc();
  auto* c = static_cast<Chunk*>(p);
  c->next = nullptr;
  c->prev = tail_;
  c->cap = static_cast<uint32_t>(capacity);
  c->len = 0;
  if (tail_ == nullptr) {
    head_ = c;
  } else {
    tail_->next = c;
  }
  tail_ = c;
  ++num_chunks_;
}

void ChunkList::grow() {
  // The capacity is widened before doubling so that it cannot wrap in 32 bits. Under a limit of
  // 128 the chunks hold 1, 2, 4 and so on to 64, then 128 each time.
  size_t capacity = tail_ == nullptr ? 1 : 2 * static_cast<size_t>(tail_->cap);
  if (limit_ != 0 && capacity >= limit_) capacity = limit_;
  add_chunk(capacity);
}

std::vector<size_t> ChunkList::chunk_capacities() const {
  std::vector<size_t> out;
  for (const Chunk* c = head_; c != nullptr; c = c->next) out.push_back(c->cap);
  return out;
}

PostingListBuilder::PostingListBuilder(bool with_positions) {
  if (with_positions) positions_.emplace();
}

void PostingListBuilder::add(uint32_t doc_id, const PositionRecorder& recorder) {
  doc_ids_.push(doc_id);
  frequencies_.push(recorder.frequency());
  if (!positions_) return;
  if (recorder.has_positions()) {
    positions_->push(recorder.positions());
  } else {
    // The placeholder gives the entry an end offset of its own and a non-empty span; the frequency
    // pushed above stays the recorder's count.
    const uint32_t zero = 0;
    positions_->push(std::span<const uint32_t>(&zero, 1));
  }
}

void PostingListBuilder::add_positions(uint32_t doc_id, std::span<const uint32_t> positions) {
  doc_ids_.push(doc_id);
  frequencies_.push(static_cast<uint32_t>(positions.size()));
  if (positions_) positions_->push(positions);
}

void PostingListBuilder::remap(std::span<const uint32_t> removed) {
  ChunkList doc_ids = ChunkList::with_capacity(len());
  ChunkList frequencies = ChunkList::with_capacity(len());
  std::optional<PositionBuilder> positions;
  if (positions_) positions.emplace();
  const std::vector<uint32_t> docs = doc_id_values();
  const std::vector<uint32_t> freqs = frequency_values();
  // k counts the removed numbers below the current document. With documents 1, 4, 6 and removed 2,
  // 4: 1 stays 1, 4 is dropped, and 6 has two below it and becomes 4. Both sequences must ascend,
  // since k never goes back.
  size_t k = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    const uint32_t d = docs[i];
    while (k < removed.size() && removed[k] < d) ++k;
    if (k < removed.size() && removed[k] == d) continue;
    doc_ids.push(d - static_cast<uint32_t>(k));
    frequencies.push(freqs[i]);
    if (positions) positions->push(positions_->entry(i));
  }
  // The new chains bring their own setting along, so after a remap the chunks are no longer held
  // to 128 values.
  doc_ids_ = std::move(doc_ids);
  frequencies_ = std::move(frequencies);
  positions_ = std::move(positions);
}

std::vector<uint32_t> PostingListBuilder::doc_id_values() const {
  std::vector<uint32_t> out;
  out.reserve(len());
  doc_ids_.for_each([&](uint32_t v) { out.push_back(v); });
  return out;
}

std::vector<uint32_t> PostingListBuilder::frequency_values() const {
  std::vector<uint32_t> out;
  out.reserve(len());
  frequencies_.for_each([&](uint32_t v) { out.push_back(v); });
  return out;
}

}  // namespace vimra::index
