/*
 * Joins bit ranges, least significant bit first, into one growing byte vector. append checks the
 * range before changing anything, then copies whole bytes where both sides are aligned and single
 * bits for the rest; finish hands the bytes over. Bits past len_ in the last byte stay 0, which
 * the OR in append relies on.
 */
#include "vimra-encoding/bitmap_builder.h"

#include <fmt/format.h>

namespace vimra::encoding {

Status BitmapDataBlockBuilder::append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) {
  const auto* fw = block.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::internal(
        fmt::format("A bitmap builder was given a {} block", block.name())));
  }
  if (start > end || end > static_cast<uint64_t>(fw->data.size()) * 8) {
    return std::unexpected(
        origin.corrupt(fmt::format("A bitmap of {} bits cannot give bits {} to {}", fw->data.size() * 8, start, end)));
  }
  const uint64_t n = end - start;
  if (n == 0) return {};
  const uint64_t new_len = len_ + n;
  const uint64_t need = (new_len + 7) / 8;
  if (bytes_.size() < need) {
    // Growing at least twofold keeps many small appends from reallocating each time.
    if (bytes_.capacity() < need) bytes_.reserve(std::max<uint64_t>(need, 2 * bytes_.capacity()));
    bytes_.resize(need, 0);
  }
  const uint8_t* src = fw->data.data();
  uint64_t k = 0;
  // Byte-aligned on both sides: whole bytes at a time.
  if (start % 8 == 0 && len_ % 8 == 0) {
    const uint64_t whole = n / 8;
    std::copy(src + start / 8, src + start / 8 + whole, bytes_.data() + len_ / 8);
    k = whole * 8;
  }
  // With len_ 3, source bits 6 to 8 land on bits 3 to 5; of 20 aligned bits, only the last 4 are
  // left for this loop.
  for (; k < n; ++k) {
    const uint64_t s = start + k, d = len_ + k;
    bytes_[d / 8] |= static_cast<uint8_t>(((src[s / 8] >> (s % 8)) & 1) << (d % 8));
  }
  len_ = new_len;
  return {};
}

DataBlock BitmapDataBlockBuilder::finish() && {
  const uint64_t n = len_;
  bytes_.resize((n + 7) / 8);
  return DataBlock(FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes_)), 1, n, BlockInfo::create()});
}

}  // namespace vimra::encoding
