// Unsigned integers stored at the narrowest whole-byte width that holds the largest of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vimra::encoding {

class BytepackedIntegerEncoder {
 public:
  // `max_value` bounds every value appended; all zero stores nothing.
  BytepackedIntegerEncoder(uint64_t expected_count, uint64_t max_value)
      : width_(max_value == 0 ? 0 : max_value <= 0xFF ? 1 : max_value <= 0xFFFF ? 2 : max_value <= 0xFFFFFFFFull ? 4 : 8) {
    bytes_.reserve(expected_count * width_);
  }
  void append(uint64_t value) {
    if (width_ == 0) return;
    const size_t at = bytes_.size();
    bytes_.resize(at + width_);
    for (unsigned i = 0; i < width_; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  unsigned bytes_per_value() const { return width_; }
  std::vector<uint8_t> into_data() && { return std::move(bytes_); }

 private:
  unsigned width_;
  std::vector<uint8_t> bytes_;
};

}  // namespace vimra::encoding
