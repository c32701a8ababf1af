#include "platform/arrow/bit_util.h"

namespace arrow::bit_util {

namespace {

int64_t popcount_words_portable(const uint8_t* p, int64_t words) {
  int64_t count = 0;
  for (int64_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    count += __builtin_popcountll(w);
  }
  return count;
}

#if defined(__x86_64__)
// The baseline x86-64 target has no popcnt instruction; use it when the processor does.
__attribute__((target("popcnt"))) int64_t popcount_words_hw(const uint8_t* p, int64_t words) {
  int64_t count = 0;
  for (int64_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    count += __builtin_popcountll(w);
  }
  return count;
}
#endif

int64_t popcount_words(const uint8_t* p, int64_t words) {
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("popcnt");
  if (hw) return popcount_words_hw(p, words);
#endif
  return popcount_words_portable(p, words);
}

}  // namespace

int64_t count_set_bits(const uint8_t* data, int64_t offset, int64_t len) {
  int64_t count = 0;
  int64_t i = 0;
  // Leading bits up to a byte boundary.
  while (i < len && ((offset + i) & 7) != 0) {
    count += get_bit(data, offset + i);
    ++i;
  }
  const uint8_t* p = data + ((offset + i) >> 3);
  if (len - i >= 64) {
    int64_t words = (len - i) / 64;
    count += popcount_words(p, words);
    p += words * 8;
    i += words * 64;
  }
  while (len - i >= 8) {
    count += __builtin_popcount(*p);
    ++p;
    i += 8;
  }
  for (; i < len; ++i) count += get_bit(data, offset + i);
  return count;
}

void copy_bits(const uint8_t* src, int64_t src_offset, uint8_t* dst, int64_t dst_offset, int64_t len) {
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    int64_t bytes = len >> 3;
    if (bytes > 0) std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), static_cast<size_t>(bytes));
    for (int64_t i = bytes * 8; i < len; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    return;
  }
  int64_t i = 0;
  // Align the destination to a byte, then move whole bytes.
  while (i < len && ((dst_offset + i) & 7) != 0) {
    set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    ++i;
  }
  int shift = static_cast<int>((src_offset + i) & 7);
  while (len - i >= 8) {
    const uint8_t* s = src + ((src_offset + i) >> 3);
    // With a shift the 8 bits straddle two source bytes, both inside the source range.
    uint8_t b = shift == 0 ? s[0] : static_cast<uint8_t>((s[0] >> shift) | (s[1] << (8 - shift)));
    dst[(dst_offset + i) >> 3] = b;
    i += 8;
  }
  for (; i < len; ++i) set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
}

}  // namespace arrow::bit_util
