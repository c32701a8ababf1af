#pragma once
// Bytes: a shared, immutable byte buffer. Copies and slices share the memory; nothing is
// copied unless asked for.
//
// The memory belongs to a Block, which knows its whole extent. A slice keeps its whole
// block alive, so memory accounting asks the block, not the slice, what is pinned; and
// an Arrow buffer over Bytes shares the block instead of wrapping the Bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/int_math.h"

namespace objstore {

// I/O buffers start on a 64-byte boundary, so any value type (and SIMD loads) can read
// a freshly read page in place.
inline constexpr size_t kIoAlignment = 64;

// One allocation shared by every Bytes cut from it.
class Block {
 public:
  virtual ~Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  const uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 protected:
  Block() = default;
  const uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

namespace detail {

[[noreturn]] inline void bytes_invariant_failed(const char* what, size_t a, size_t b, size_t size) {
  std::fprintf(stderr, "objstore: broken invariant: %s (%zu, %zu of %zu bytes)\n", what, a, b, size);
  std::abort();
}

class AlignedBlock final : public Block {
 public:
  explicit AlignedBlock(size_t capacity) {
    // aligned_alloc wants a size that is a multiple of the alignment; never zero.
    size_t rounded = rt::round_up(capacity, kIoAlignment);
    if (rounded == 0) rounded = kIoAlignment;
    void* p = std::aligned_alloc(kIoAlignment, rounded);
    if (p == nullptr) {
      std::fprintf(stderr, "objstore: out of memory allocating %zu bytes\n", rounded);
      std::abort();
    }
    owned_ = static_cast<uint8_t*>(p);
    data_ = owned_;
    capacity_ = rounded;
  }
  ~AlignedBlock() override { std::free(owned_); }
  uint8_t* mutable_data() { return owned_; }

 private:
  uint8_t* owned_ = nullptr;
};

template <typename Container>
class ContainerBlock final : public Block {
 public:
  explicit ContainerBlock(Container&& c) : c_(std::move(c)) {
    // Read after the move: a short string lives inside the object, not on the heap.
    data_ = reinterpret_cast<const uint8_t*>(c_.data());
    capacity_ = c_.capacity() * sizeof(typename Container::value_type);
  }

 private:
  Container c_;
};

}  // namespace detail

class MutableBytes;

class Bytes {
 public:
  Bytes() = default;

  // Takes the vector's storage without copying.
  static Bytes from_vector(std::vector<uint8_t>&& v) {
    size_t n = v.size();
    auto block = std::make_shared<detail::ContainerBlock<std::vector<uint8_t>>>(std::move(v));
    const uint8_t* p = block->data();
    return Bytes(std::move(block), p, n);
  }
  static Bytes from_string(std::string s) {
    size_t n = s.size();
    auto block = std::make_shared<detail::ContainerBlock<std::string>>(std::move(s));
    const uint8_t* p = block->data();
    return Bytes(std::move(block), p, n);
  }
  // `size` bytes at `data`, which lie inside `block`; the Bytes and every slice of it keep
  // the block alive. A range outside the block is a caller's bug and aborts.
  static Bytes from_block(std::shared_ptr<const Block> block, const uint8_t* data, size_t size) {
    if (!check_in_block(block.get(), data, size)) return Bytes();
    return Bytes(std::move(block), data, size);
  }
  // An aligned copy.
  static Bytes copy_of(const void* data, size_t n);
  static Bytes copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // The block these bytes live in (null for empty Bytes made without one). Sharing it
  // keeps the bytes alive.
  const std::shared_ptr<const Block>& block() const { return block_; }

  // Bytes [start, end) of this buffer, sharing its memory. A range outside the buffer is a
  // caller's bug and aborts; bytes whose offsets come from a file go through a checked
  // cursor first.
  Bytes slice(size_t start, size_t end) const {
    if (start > end || end > size_) detail::bytes_invariant_failed("Bytes::slice out of range", start, end, size_);
    return Bytes(block_, data_ + start, end - start);
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }
  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  friend class MutableBytes;
  // Aborts unless the `size` bytes at `data` lie inside `block`; false for no block and no
  // bytes (no Bytes over a block to make).
  static bool check_in_block(const Block* block, const uint8_t* data, size_t size) {
    if (block == nullptr) {
      if (size != 0) detail::bytes_invariant_failed("Bytes::from_block without a block", 0, size, 0);
      return false;
    }
    const uint8_t* b = block->data();
    if (data < b || size > block->capacity() || static_cast<size_t>(data - b) > block->capacity() - size)
      detail::bytes_invariant_failed("Bytes::from_block outside its block", static_cast<size_t>(data - b), size,
                                     block->capacity());
    return true;
  }
  Bytes(std::shared_ptr<const Block> block, const uint8_t* data, size_t size)
      : block_(std::move(block)), data_(data), size_(size) {}

  std::shared_ptr<const Block> block_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A writable block (its bytes start unset), filled in place and then frozen into Bytes
// without a copy: a fresh 64-byte-aligned one, or one a pool hands out.
class MutableBytes {
 public:
  MutableBytes() = default;
  explicit MutableBytes(size_t size) : size_(size) {
    auto block = std::make_shared<detail::AlignedBlock>(size);
    data_ = block->mutable_data();
    block_ = std::move(block);
  }
  // `size` writable bytes at `data` inside `block`, which no one else writes or reads
  // until this is frozen.
  static MutableBytes over_block(std::shared_ptr<const Block> block, uint8_t* data, size_t size) {
    MutableBytes m;
    // Checked like any Bytes made over a block; the check aborts on a range outside it. On
    // the block's raw pointer: a Bytes made for the check copied the block's count and gave
    // it back, two atomic steps on a line every target of the take shares (a refine's 20):
    // ann_search_bench's IVF_HNSW_SQ nprobe 2 refine 2 in repeated rounds, 132-138 us CPU a
    // query that way, 130-134 like this (load 12).
    (void)Bytes::check_in_block(block.get(), data, size);
    m.block_ = std::move(block);
    m.data_ = data;
    m.size_ = size;
    return m;
  }

  MutableBytes(MutableBytes&& o) noexcept
      : block_(std::move(o.block_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MutableBytes& operator=(MutableBytes&& o) noexcept {
    if (this != &o) {
      block_ = std::move(o.block_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

  // The first `len` bytes (len <= size) as Bytes; this buffer is empty afterwards.
  Bytes freeze(size_t len) && {
    if (len > size_) detail::bytes_invariant_failed("MutableBytes::freeze past the end", 0, len, size_);
    const uint8_t* p = data_;
    size_ = 0;
    data_ = nullptr;
    return Bytes(std::move(block_), p, len);
  }
  Bytes freeze() && {
    size_t n = size_;
    return std::move(*this).freeze(n);
  }

 private:
  std::shared_ptr<const Block> block_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

inline Bytes Bytes::copy_of(const void* data, size_t n) {
  MutableBytes m(n);
  if (n) std::memcpy(m.data(), data, n);
  return std::move(m).freeze();
}

}  // namespace objstore
