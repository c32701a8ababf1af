/*
 * Implements the memory layer under the arrays: growable buffers, the immutable buffers they
 * freeze into, and the bitmaps built on those. Bytes are written through a MutableBuffer, whose
 * finish() hands its block to a shared allocation; from then on slices only change a pointer and a
 * length. Bitmaps add a bit offset, which bytewise operations must first bring to a byte boundary.
 * Violated bounds and failed allocations abort the process instead of returning an error.
 */
#include "platform/arrow/buffer.h"

#include <cstdio>
#include <cstdlib>

namespace arrow {

namespace {

// reserve() rounds capacities to multiples of 64, the form std::aligned_alloc expects, so the two
// must change together.
constexpr int64_t kAlignment = 64;

class AlignedAllocation : public Allocation {
 public:
  AlignedAllocation(uint8_t* data, int64_t capacity) : Allocation(data, capacity), owned_(data) {}
  ~AlignedAllocation() override { std::free(owned_); }

 private:
  // The base class keeps only a const pointer; this writable copy is the one std::free accepts.
  uint8_t* owned_;
};

// Frees nothing itself: destroying it drops its share of owner_, which is what keeps the memory
// alive.
class ForeignAllocation : public Allocation {
 public:
  ForeignAllocation(const uint8_t* block, int64_t capacity, std::shared_ptr<const void> owner)
      : Allocation(block, capacity), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<const void> owner_;
};

uint8_t* aligned_alloc_bytes(int64_t capacity) {
  void* p = std::aligned_alloc(kAlignment, static_cast<size_t>(capacity));
  if (p == nullptr) {
    std::fprintf(stderr, "arrow: out of memory allocating %lld bytes\n", static_cast<long long>(capacity));
    std::abort();
  }
  return static_cast<uint8_t*>(p);
}

[[noreturn]] void invariant_failed(const char* what) {
  std::fprintf(stderr, "arrow: broken invariant: %s\n", what);
  std::abort();
}

}  // namespace

Buffer Buffer::copy_from(const void* data, int64_t len) {
  // With len 0 the source is not read, and finish() still supplies an aligned block.
  MutableBuffer m(len);
  m.extend(data, len);
  return std::move(m).finish();
}

Buffer Buffer::zeroed(int64_t len) { return MutableBuffer::zeroed(len).finish(); }

Buffer Buffer::from_foreign(const void* data, int64_t len, std::shared_ptr<const void> owner) {
  auto* p = static_cast<const uint8_t*>(data);
  return Buffer(std::make_shared<ForeignAllocation>(p, len, std::move(owner)), p, len);
}

Buffer Buffer::from_foreign_block(const void* data, int64_t len, std::shared_ptr<const void> owner,
                                  const void* block, int64_t block_capacity) {
  auto* p = static_cast<const uint8_t*>(data);
  auto* b = static_cast<const uint8_t*>(block);
  if (len < 0 || p < b || p + len > b + block_capacity) invariant_failed("foreign buffer outside its block");
  return Buffer(std::make_shared<ForeignAllocation>(b, block_capacity, std::move(owner)), p, len);
}

Buffer Buffer::from_allocation(std::shared_ptr<const Allocation> allocation, const void* data, int64_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  // An empty view at the very end of the block passes, since its end equals the block's end.
  if (allocation == nullptr || len < 0 || p < allocation->data() || p + len > allocation->data() + allocation->capacity()) {
    invariant_failed("buffer outside its allocation");
  }
  return Buffer(std::move(allocation), p, len);
}

Buffer Buffer::slice(int64_t offset, int64_t len) const {
  // Comparing len with len_ - offset avoids overflow in offset + len. For a 10-byte buffer,
  // slice(10, 0) is allowed and slice(8, 3) aborts because 3 > 2.
  if (offset < 0 || len < 0 || offset > len_ || len > len_ - offset) invariant_failed("buffer slice out of bounds");
  return Buffer(alloc_, ptr_ + offset, len);
}

MutableBuffer::~MutableBuffer() { std::free(data_); }

MutableBuffer::MutableBuffer(MutableBuffer&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
  // The source gives up the block so that its destructor does not free it a second time.
  o.data_ = nullptr;
  o.len_ = o.cap_ = 0;
}

MutableBuffer& MutableBuffer::operator=(MutableBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  return *this;
}

void MutableBuffer::reserve(int64_t additional) {
  int64_t need = len_ + additional;
  if (need <= cap_) return;
  // At least doubling keeps repeated small appends cheap: needing 70 bytes with capacity 64 gives
  // 128, while needing 1000 gives 1024. The block moves, so pointers taken from data() earlier
  // become invalid.
  int64_t cap = bit_util::round_up_64(std::max(need, cap_ * 2));
  uint8_t* p = aligned_alloc_bytes(cap);
  if (len_ > 0) std::memcpy(p, data_, static_cast<size_t>(len_));
  std::free(data_);
  data_ = p;
  cap_ = cap;
}

void MutableBuffer::resize(int64_t new_len, uint8_t fill) {
  if (new_len > len_) {
    reserve(new_len - len_);
    std::memset(data_ + len_, fill, static_cast<size_t>(new_len - len_));
  }
  // Shrinking only lowers the length and keeps the block; growing again overwrites the old bytes
  // with `fill`.
  len_ = new_len;
}

Buffer MutableBuffer::finish() && {
  if (data_ == nullptr) {
    // Even an empty buffer gets an (aligned, 64-byte) allocation so its start is aligned.
    reserve(1);
  }
  auto a = std::make_shared<AlignedAllocation>(data_, cap_);
  Buffer b(std::move(a), data_, len_);
  // The allocation owns the block now, so this object must forget it or the destructor would free
  // memory the Buffer still uses.
  data_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

// ---- BooleanBuffer

BooleanBuffer::BooleanBuffer(Buffer buffer, int64_t offset, int64_t len)
    : buffer_(std::move(buffer)), offset_(offset), len_(len) {
  // Offset 5 with length 4 reaches 9 bits and so needs 2 bytes.
  if (offset < 0 || len < 0 || bit_util::ceil8(offset + len) > buffer_.size()) {
    invariant_failed("bitmap buffer too short for its offset and length");
  }
}

BooleanBuffer BooleanBuffer::new_set(int64_t len) {
  MutableBuffer m;
  m.resize(bit_util::ceil8(len), 0xFF);
  // Clears the bits past the end: for len 11 the second byte becomes (1 << 3) - 1 = 7.
  if (len % 8 != 0) m.data()[len / 8] = static_cast<uint8_t>((1u << (len % 8)) - 1);
  return BooleanBuffer(std::move(m).finish(), 0, len);
}

BooleanBuffer BooleanBuffer::new_unset(int64_t len) { return BooleanBuffer(Buffer::zeroed(bit_util::ceil8(len)), 0, len); }

BooleanBuffer BooleanBuffer::from_bools(std::span<const bool> bits) {
  BooleanBufferBuilder b(static_cast<int64_t>(bits.size()));
  for (bool v : bits) b.append(v);
  return b.finish();
}

BooleanBuffer BooleanBuffer::compact() const {
  MutableBuffer m = MutableBuffer::zeroed(bit_util::ceil8(len_));
  bit_util::copy_bits(buffer_.data(), offset_, m.data(), 0, len_);
  return BooleanBuffer(std::move(m).finish(), 0, len_);
}

bool BooleanBuffer::operator==(const BooleanBuffer& o) const {
  if (len_ != o.len_) return false;
  // Compared bit by bit because the two sides may start at different bit offsets and hold
  // different bits outside their ranges.
  for (int64_t i = 0; i < len_; ++i)
    if (value(i) != o.value(i)) return false;
  return true;
}

namespace {
template <typename Op>
BooleanBuffer bitwise(const BooleanBuffer& a, const BooleanBuffer* b, Op op) {
  int64_t len = a.len();
  // The byte loop needs bit 0 of each operand on a byte boundary. Offset 16 is used in place,
  // starting at byte 2, while offset 3 is first copied to offset 0. The result takes a's length,
  // so b must have at least as many bits.
  BooleanBuffer ca = (a.offset() % 8 == 0) ? a : a.compact();
  BooleanBuffer cb = b == nullptr ? BooleanBuffer() : ((b->offset() % 8 == 0) ? *b : b->compact());
  MutableBuffer m = MutableBuffer::zeroed(bit_util::ceil8(len));
  const uint8_t* pa = ca.data() + ca.offset() / 8;
  const uint8_t* pb = b == nullptr ? nullptr : cb.data() + cb.offset() / 8;
  int64_t nbytes = bit_util::ceil8(len);
  for (int64_t i = 0; i < nbytes; ++i) m.data()[i] = op(pa[i], pb ? pb[i] : 0);
  // Clear the padding bits past the end so the bitmap never carries garbage.
  if (len % 8 != 0) m.data()[nbytes - 1] &= static_cast<uint8_t>((1u << (len % 8)) - 1);
  return BooleanBuffer(std::move(m).finish(), 0, len);
}
}  // namespace

BooleanBuffer BooleanBuffer::operator&(const BooleanBuffer& o) const {
  return bitwise(*this, &o, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x & y); });
}
BooleanBuffer BooleanBuffer::operator|(const BooleanBuffer& o) const {
  return bitwise(*this, &o, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x | y); });
}
BooleanBuffer BooleanBuffer::operator~() const {
  return bitwise(*this, nullptr, [](uint8_t x, uint8_t) { return static_cast<uint8_t>(~x); });
}
BooleanBuffer BooleanBuffer::and_not(const BooleanBuffer& o) const {
  return bitwise(*this, &o, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x & ~y); });
}

// ---- NullBuffer

NullBuffer::NullBuffer(BooleanBuffer bits) : bits_(std::move(bits)) { null_count_ = bits_.len() - bits_.count_set_bits(); }

std::optional<NullBuffer> NullBuffer::from_bits(BooleanBuffer bits) {
  NullBuffer n(std::move(bits));
  if (n.null_count() == 0) return std::nullopt;
  return n;
}

// A row is null if it is null on either side, hence the AND of valid bits: 1101 and 1011 give
// 1001. An absent side means all valid, so the other is returned unchanged.
std::optional<NullBuffer> NullBuffer::union_(const std::optional<NullBuffer>& a, const std::optional<NullBuffer>& b) {
  if (a && b) return NullBuffer(a->inner() & b->inner());
  if (a) return a;
  return b;
}

// ---- builders

void BooleanBufferBuilder::append_n(int64_t n, bool v) {
  int64_t new_len = len_ + n;
  // The new bytes are zero and the unused bits of the last byte are still zero, so appending false
  // needs no further writes.
  buf_.resize(bit_util::ceil8(new_len), 0);
  if (v) {
    int64_t i = len_;
    // Sets single bits up to a byte boundary, then whole bytes, then the rest. With len_ 5 and n
    // 14, bits 5 to 7 are set singly, bits 8 to 15 by memset, and bits 16 to 18 singly.
    for (; i < new_len && (i & 7) != 0; ++i) bit_util::set_bit(buf_.data(), i);
    int64_t full_end = new_len & ~int64_t{7};
    if (i < full_end) {
      std::memset(buf_.data() + i / 8, 0xFF, static_cast<size_t>((full_end - i) / 8));
      i = full_end;
    }
    for (; i < new_len; ++i) bit_util::set_bit(buf_.data(), i);
  }
  len_ = new_len;
}

void BooleanBufferBuilder::append_bits(const uint8_t* src, int64_t offset, int64_t len) {
  int64_t new_len = len_ + len;
  // May move the block, so src must not point into this builder's own bits.
  buf_.resize(bit_util::ceil8(new_len), 0);
  bit_util::copy_bits(src, offset, buf_.data(), len_, len);
  len_ = new_len;
}

BooleanBuffer BooleanBufferBuilder::finish() {
  int64_t len = len_;
  len_ = 0;
  // Freezing leaves buf_ empty but usable, so the builder can start over.
  return BooleanBuffer(std::move(buf_).finish(), 0, len);
}

std::optional<NullBuffer> NullBufferBuilder::finish() {
  // No bitmap was ever materialized, so every row counted in len_ is valid.
  if (!bits_) {
    len_ = 0;
    return std::nullopt;
  }
  // from_bits still returns nothing if the bitmap holds no null, as after append_n_nulls(0).
  auto n = NullBuffer::from_bits(bits_->finish());
  bits_.reset();
  len_ = 0;
  return n;
}

}  // namespace arrow
