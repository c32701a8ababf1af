#pragma once
// Immutable, reference-counted byte buffers. A Buffer is a view (start, length) into an
// allocation it shares; slicing never copies. Allocations made here are 64-byte aligned
// with capacities rounded up to 64 bytes. The allocation's start and capacity are exposed
// so memory accounting can count each allocation once.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/arrow/bit_util.h"

namespace arrow {

// One block of memory, released when its last Buffer goes.
class Allocation {
 public:
  Allocation(const uint8_t* data, int64_t capacity) : data_(data), capacity_(capacity) {}
  virtual ~Allocation() = default;
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
  const uint8_t* data() const { return data_; }
  int64_t capacity() const { return capacity_; }

 private:
  const uint8_t* data_;
  int64_t capacity_;
};

class MutableBuffer;

class Buffer {
 public:
  Buffer() = default;

  // A fresh aligned copy of `len` bytes.
  static Buffer copy_from(const void* data, int64_t len);
  // `len` zero bytes.
  static Buffer zeroed(int64_t len);
  // Takes over a vector's memory without copying.
  template <typename T>
  static Buffer from_vector(std::vector<T>&& v);
  // Wraps memory owned elsewhere; `owner` keeps it alive as long as the buffer lives.
  static Buffer from_foreign(const void* data, int64_t len, std::shared_ptr<const void> owner);
  // The same over part of a larger block [block, block + block_capacity) that `owner`
  // keeps alive: the allocation records the whole block, since that is what the buffer
  // pins, and buffers over one block are counted once.
  static Buffer from_foreign_block(const void* data, int64_t len, std::shared_ptr<const void> owner,
                                   const void* block, int64_t block_capacity);
  // A buffer over `len` bytes at `data`, within the block `allocation` records. Several
  // allocations may share one owner's count (pointers aliasing it), each recording its own
  // part of the owner's memory, so that each buffer is counted as a block of its own.
  static Buffer from_allocation(std::shared_ptr<const Allocation> allocation, const void* data, int64_t len);
  template <typename T>
  static Buffer from_values(std::span<const T> values) {
    return copy_from(values.data(), static_cast<int64_t>(values.size_bytes()));
  }

  const uint8_t* data() const { return ptr_; }
  int64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  template <typename T>
  const T* typed_data() const { return reinterpret_cast<const T*>(ptr_); }
  template <typename T>
  std::span<const T> typed() const { return {typed_data<T>(), static_cast<size_t>(len_ / static_cast<int64_t>(sizeof(T)))}; }

  // Zero-copy views that share the allocation. Out-of-range arguments are a caller bug.
  Buffer slice(int64_t offset) const { return slice(offset, len_ - offset); }
  Buffer slice(int64_t offset, int64_t len) const;

  // Start address and capacity of the allocation that holds this buffer (nullptr/0 when empty).
  const uint8_t* allocation_ptr() const { return alloc_ ? alloc_->data() : nullptr; }
  int64_t capacity() const { return alloc_ ? alloc_->capacity() : 0; }
  const std::shared_ptr<const Allocation>& allocation() const { return alloc_; }
  bool ptr_eq(const Buffer& o) const { return ptr_ == o.ptr_ && len_ == o.len_; }
  bool operator==(const Buffer& o) const {
    return len_ == o.len_ && (ptr_ == o.ptr_ || std::memcmp(ptr_, o.ptr_, static_cast<size_t>(len_)) == 0);
  }

 private:
  friend class MutableBuffer;
  Buffer(std::shared_ptr<const Allocation> a, const uint8_t* p, int64_t n) : alloc_(std::move(a)), ptr_(p), len_(n) {}
  std::shared_ptr<const Allocation> alloc_;
  const uint8_t* ptr_ = nullptr;
  int64_t len_ = 0;
};


template <typename T>
Buffer Buffer::from_vector(std::vector<T>&& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (v.empty()) return Buffer();
  struct Holder : Allocation {
    explicit Holder(std::vector<T>&& x)
        : Allocation(reinterpret_cast<const uint8_t*>(x.data()), static_cast<int64_t>(x.capacity() * sizeof(T))),
          v(std::move(x)) {}
    std::vector<T> v;
  };
  // The vector's heap block does not move when the vector object is moved into the holder.
  auto h = std::make_shared<Holder>(std::move(v));
  auto* p = reinterpret_cast<const uint8_t*>(h->v.data());
  auto n = static_cast<int64_t>(h->v.size() * sizeof(T));
  return Buffer(std::move(h), p, n);
}

// A growable, 64-byte-aligned byte buffer used by builders; frozen into a Buffer.
class MutableBuffer {
 public:
  MutableBuffer() = default;
  explicit MutableBuffer(int64_t capacity) { reserve(capacity); }
  ~MutableBuffer();
  MutableBuffer(MutableBuffer&& o) noexcept;
  MutableBuffer& operator=(MutableBuffer&& o) noexcept;
  MutableBuffer(const MutableBuffer&) = delete;
  MutableBuffer& operator=(const MutableBuffer&) = delete;

  // A buffer of `len` zero bytes.
  static MutableBuffer zeroed(int64_t len) {
    MutableBuffer b;
    b.resize(len, 0);
    return b;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return len_; }
  int64_t capacity() const { return cap_; }
  template <typename T>
  T* typed_data() { return reinterpret_cast<T*>(data_); }

  void reserve(int64_t additional);  // room for `additional` more bytes
  void resize(int64_t new_len, uint8_t fill = 0);
  // Grows to `new_len` leaving the new bytes unset; the caller writes every one of them.
  void resize_uninitialized(int64_t new_len) {
    if (new_len > len_) reserve(new_len - len_);
    len_ = new_len;
  }
  void truncate(int64_t new_len) { if (new_len < len_) len_ = new_len; }
  void extend(const void* src, int64_t n) {
    if (n == 0) return;
    reserve(n);
    std::memcpy(data_ + len_, src, static_cast<size_t>(n));
    len_ += n;
  }
  template <typename T>
  void push(const T& v) {
    if (len_ + static_cast<int64_t>(sizeof(T)) > cap_) reserve(sizeof(T));
    std::memcpy(data_ + len_, &v, sizeof(T));
    len_ += sizeof(T);
  }
  void extend_zeros(int64_t n) { resize(len_ + n, 0); }

  Buffer finish() &&;

 private:
  uint8_t* data_ = nullptr;
  int64_t len_ = 0;
  int64_t cap_ = 0;
};

// A run of bits over a buffer: bit offset and bit length.
class BooleanBuffer {
 public:
  BooleanBuffer() = default;
  // The buffer must hold at least ceil8(offset + len) bytes (checked: a broken invariant aborts).
  BooleanBuffer(Buffer buffer, int64_t offset, int64_t len);
  static BooleanBuffer new_set(int64_t len);
  static BooleanBuffer new_unset(int64_t len);
  static BooleanBuffer from_bools(std::span<const bool> bits);

  bool value(int64_t i) const { return bit_util::get_bit(buffer_.data(), offset_ + i); }
  int64_t len() const { return len_; }
  int64_t offset() const { return offset_; }
  const Buffer& inner() const { return buffer_; }
  const uint8_t* data() const { return buffer_.data(); }
  int64_t count_set_bits() const { return bit_util::count_set_bits(buffer_.data(), offset_, len_); }
  BooleanBuffer slice(int64_t offset, int64_t len) const { return BooleanBuffer(buffer_, offset_ + offset, len); }
  // The bits copied to a fresh buffer starting at bit 0.
  BooleanBuffer compact() const;
  bool operator==(const BooleanBuffer& o) const;

  BooleanBuffer operator&(const BooleanBuffer& o) const;
  BooleanBuffer operator|(const BooleanBuffer& o) const;
  BooleanBuffer operator~() const;
  // a & ~b
  BooleanBuffer and_not(const BooleanBuffer& o) const;

 private:
  Buffer buffer_;
  int64_t offset_ = 0;
  int64_t len_ = 0;
};

// Validity: bit set = valid. Carries its null count.
class NullBuffer {
 public:
  explicit NullBuffer(BooleanBuffer bits);
  NullBuffer(BooleanBuffer bits, int64_t null_count) : bits_(std::move(bits)), null_count_(null_count) {}
  static NullBuffer new_null(int64_t len) { return NullBuffer(BooleanBuffer::new_unset(len), len); }
  static NullBuffer new_valid(int64_t len) { return NullBuffer(BooleanBuffer::new_set(len), 0); }
  // Nothing when every bit is valid, so arrays without nulls carry no bitmap.
  static std::optional<NullBuffer> from_bits(BooleanBuffer bits);

  bool is_valid(int64_t i) const { return bits_.value(i); }
  bool is_null(int64_t i) const { return !bits_.value(i); }
  int64_t len() const { return bits_.len(); }
  int64_t null_count() const { return null_count_; }
  int64_t offset() const { return bits_.offset(); }
  const BooleanBuffer& inner() const { return bits_; }
  const Buffer& buffer() const { return bits_.inner(); }
  NullBuffer slice(int64_t offset, int64_t len) const { return NullBuffer(bits_.slice(offset, len)); }
  bool operator==(const NullBuffer& o) const { return null_count_ == o.null_count_ && bits_ == o.bits_; }

  // Valid where both are valid; nothing when neither has nulls.
  static std::optional<NullBuffer> union_(const std::optional<NullBuffer>& a, const std::optional<NullBuffer>& b);

 private:
  BooleanBuffer bits_;
  int64_t null_count_ = 0;
};

// Appends bits one at a time.
class BooleanBufferBuilder {
 public:
  BooleanBufferBuilder() = default;
  explicit BooleanBufferBuilder(int64_t capacity) { buf_.reserve(bit_util::ceil8(capacity)); }
  void append(bool v) {
    if ((len_ & 7) == 0) buf_.push<uint8_t>(0);
    if (v) bit_util::set_bit(buf_.data(), len_);
    ++len_;
  }
  void append_n(int64_t n, bool v);
  // Appends `len` bits of src starting at bit `offset`.
  void append_bits(const uint8_t* src, int64_t offset, int64_t len);
  void set(int64_t i, bool v) { bit_util::set_bit_to(buf_.data(), i, v); }
  bool get(int64_t i) const { return bit_util::get_bit(buf_.data(), i); }
  int64_t len() const { return len_; }
  BooleanBuffer finish();

 private:
  MutableBuffer buf_;
  int64_t len_ = 0;
};

// Builds a validity bitmap lazily: no allocation until the first null.
class NullBufferBuilder {
 public:
  NullBufferBuilder() = default;
  void append_non_null() {
    if (bits_) bits_->append(true); else ++len_;
  }
  void append_n_non_nulls(int64_t n) {
    if (bits_) bits_->append_n(n, true); else len_ += n;
  }
  void append_null() { materialize(); bits_->append(false); }
  void append_n_nulls(int64_t n) { materialize(); bits_->append_n(n, false); }
  void append(bool valid) { if (valid) append_non_null(); else append_null(); }
  int64_t len() const { return bits_ ? bits_->len() : len_; }
  std::optional<NullBuffer> finish();

 private:
  void materialize() {
    if (bits_) return;
    bits_.emplace(len_ + 64);
    bits_->append_n(len_, true);
  }
  std::optional<BooleanBufferBuilder> bits_;
  int64_t len_ = 0;
};

}  // namespace arrow
