#include "vimra-core/byte_cursor.h"

#include <bit>

#include <fmt/format.h>

namespace vimra {

arrow::Buffer arrow_buffer_of(const objstore::Bytes& bytes) {
  const auto& block = bytes.block();
  if (block == nullptr) return arrow::Buffer();
  return arrow::Buffer::from_foreign_block(bytes.data(), static_cast<int64_t>(bytes.size()), block, block->data(),
                                           static_cast<int64_t>(block->capacity()));
}

Result<objstore::Bytes> ByteCursor::take(uint64_t n, Loc loc) {
  size_t start = reader_.position();
  if (!reader_.skip(n)) return std::unexpected(overrun(start, n, loc));
  return bytes_.slice(start, start + static_cast<size_t>(n));
}

Result<arrow::Buffer> ByteCursor::take_buffer(uint64_t n, size_t align, Loc loc) {
  VIMRA_CHECK(std::has_single_bit(align) && align <= objstore::kIoAlignment,
              "take_buffer alignment must be a power of two no larger than 64");
  auto bytes = VIMRA_TRY(take(n, loc));
  if (reinterpret_cast<uintptr_t>(bytes.data()) % align == 0) return arrow_buffer_of(bytes);
  // Arrow's own allocations are 64-byte aligned, so one copy meets any alignment asked.
  return arrow::Buffer::copy_from(bytes.data(), static_cast<int64_t>(bytes.size()));
}

Status ByteCursor::skip(uint64_t n, Loc loc) {
  size_t start = reader_.position();
  if (!reader_.skip(n)) return std::unexpected(overrun(start, n, loc));
  return {};
}

Status ByteCursor::seek(uint64_t pos, Loc loc) {
  if (!reader_.seek(pos)) return std::unexpected(overrun(pos, 0, loc));
  return {};
}

Result<objstore::Bytes> ByteCursor::slice_at(uint64_t offset, uint64_t len, Loc loc) const {
  if (!rt::range_within(offset, len, size())) return std::unexpected(overrun(offset, len, loc));
  return bytes_.slice(static_cast<size_t>(offset), static_cast<size_t>(offset + len));
}

VimraError ByteCursor::overrun(uint64_t offset, uint64_t len, const Loc& loc) const {
  return VimraError::corrupt_file(
      path_, fmt::format("{} bytes at offset {} lie past the end of the {} bytes read", len, offset, size()), loc);
}

}  // namespace vimra
