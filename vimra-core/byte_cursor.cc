/*
 * Wraps each checked read of the underlying reader so that a failure becomes a corrupt-file error
 * carrying the caller's source location. The shared variants first run the plain bounds check,
 * then slice the bytes the cursor owns, and the Arrow variant builds on those, copying only when
 * the address is misaligned.
 */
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

Result<std::span<const uint8_t>> ByteCursor::take(uint64_t n, Loc loc) {
  // Saved before the read, so the error reports where the read began.
  const size_t start = reader_.position();
  if (auto v = reader_.take(n)) return *v;
  return std::unexpected(overrun(start, n, loc));
}

Status ByteCursor::skip(uint64_t n, Loc loc) {
  const size_t start = reader_.position();
  if (!reader_.skip(n)) return std::unexpected(overrun(start, n, loc));
  return {};
}

Status ByteCursor::seek(uint64_t pos, Loc loc) {
  if (!reader_.seek(pos)) return std::unexpected(overrun(pos, 0, loc));
  return {};
}

Result<std::span<const uint8_t>> ByteCursor::slice_at(uint64_t offset, uint64_t len, Loc loc) const {
  if (auto v = reader_.slice_at(offset, len)) return *v;
  return std::unexpected(overrun(offset, len, loc));
}

objstore::Bytes ByteCursor::shared(size_t start, size_t len) const {
  // A cursor built over a span leaves `shared_` default-made, so slicing it would not give the
  // reader's bytes. The range itself is not checked here: callers do that first.
  VIMRA_CHECK(shared_.data() == reader_.data(), "shared parts of a ByteCursor made over a view");
  return shared_.slice(start, start + len);
}

Result<objstore::Bytes> ByteCursor::take_shared(uint64_t n, Loc loc) {
  const size_t start = reader_.position();
  // Bounds check and advance in one; past it, n fits the size_t cast.
  VIMRA_TRY(skip(n, loc));
  return shared(start, static_cast<size_t>(n));
}

Result<objstore::Bytes> ByteCursor::slice_shared(uint64_t offset, uint64_t len, Loc loc) const {
  // Called only for its check; the returned view is dropped.
  VIMRA_TRY(slice_at(offset, len, loc));
  return shared(static_cast<size_t>(offset), static_cast<size_t>(len));
}

Result<arrow::Buffer> ByteCursor::take_buffer(uint64_t n, size_t align, Loc loc) {
  VIMRA_CHECK(std::has_single_bit(align) && align <= objstore::kIoAlignment,
              "take_buffer alignment must be a power of two no larger than 64");
  auto bytes = VIMRA_TRY(take_shared(n, loc));
  // A start address of 0x1004 is shared for align 4 but copied for align 8, since 0x1004 % 8 = 4.
  // The position has moved past the n bytes either way.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % align == 0) return arrow_buffer_of(bytes);
  // Arrow's own allocations are 64-byte aligned, so one copy meets any alignment asked.
  return arrow::Buffer::copy_from(bytes.data(), static_cast<int64_t>(bytes.size()));
}

VimraError ByteCursor::overrun(uint64_t offset, uint64_t len, const Loc& loc) const {
  return origin_.corrupt(fmt::format("{} bytes at offset {} lie past the end of the {} bytes read", len, offset, size()),
                         loc);
}

}  // namespace vimra
