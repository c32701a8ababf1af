// The child positions that lead from the root decoder to the one a scheduled page or
// decoder belongs to, consumed from the front as it is handed down the tree. Every page of
// every read carries one: a path of a few levels (nearly all are) lives inline, so handing
// a page on costs no heap block; deeper ones, which a file's schema may ask for, go on the
// heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace vimra::encoding {

class DecoderPath {
 public:
  DecoderPath() = default;
  template <class It>
  DecoderPath(It first, It last) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n > kInline) {
      heap_.assign(first, last);
    } else {
      std::copy(first, last, inline_);
    }
    size_ = n;
  }
  DecoderPath(std::initializer_list<uint32_t> positions) : DecoderPath(positions.begin(), positions.end()) {}
  DecoderPath(const DecoderPath&) = default;
  DecoderPath& operator=(const DecoderPath&) = default;
  // The path moved from is left empty, never with a length its storage no longer holds.
  DecoderPath(DecoderPath&& other) noexcept
      : heap_(std::move(other.heap_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {
    std::copy(std::begin(other.inline_), std::end(other.inline_), inline_);
  }
  DecoderPath& operator=(DecoderPath&& other) noexcept {
    if (this != &other) {
      heap_ = std::move(other.heap_);
      std::copy(std::begin(other.inline_), std::end(other.inline_), inline_);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  bool empty() const { return head_ == size_; }
  size_t size() const { return size_ - head_; }
  // Only on a path that is not empty.
  uint32_t front() const { return data()[head_]; }
  void pop_front() {
    if (head_ < size_) ++head_;
  }
  const uint32_t* begin() const { return data() + head_; }
  const uint32_t* end() const { return data() + size_; }

 private:
  static constexpr size_t kInline = 6;
  const uint32_t* data() const { return size_ > kInline ? heap_.data() : inline_; }

  uint32_t inline_[kInline] = {};
  std::vector<uint32_t> heap_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vimra::encoding
