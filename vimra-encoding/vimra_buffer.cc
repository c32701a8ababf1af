/*
 * Implements a byte buffer whose variant holds either a shared Arrow buffer or an owned vector.
 * Reads go through data() and size(), which pick the live alternative. borrow_and_clone turns an
 * owned buffer into a borrowed one in place, and borrow_to_typed_slice relies on it to share
 * aligned bytes, so both are non-const. Failed size and range checks come back as error values.
 */
#include "vimra-encoding/vimra_buffer.h"

#include <fmt/format.h>

#include <cstring>

namespace vimra::encoding {

const uint8_t* VimraBuffer::data() const {
  if (auto* b = std::get_if<Borrowed>(&v_)) return b->buffer.data();
  return std::get<Owned>(v_).bytes.data();
}

std::size_t VimraBuffer::size() const {
  if (auto* b = std::get_if<Borrowed>(&v_)) return static_cast<std::size_t>(b->buffer.size());
  return std::get<Owned>(v_).bytes.size();
}

VimraBuffer VimraBuffer::borrow_and_clone() {
  if (auto* o = std::get_if<Owned>(&v_)) {
    // The vector is moved into the Arrow buffer before v_ is assigned, because the assignment
    // destroys the Owned alternative it came from.
    arrow::Buffer shared = arrow::Buffer::from_vector(std::move(o->bytes));
    v_ = Borrowed{std::move(shared)};
  }
  return borrowed(std::get<Borrowed>(v_).buffer);
}

Result<VimraBuffer> VimraBuffer::try_clone() const {
  if (auto* b = std::get_if<Borrowed>(&v_)) return borrowed(b->buffer);
  // Sharing owned bytes would mean converting this buffer in place, which a const method cannot
  // do.
  return std::unexpected(VimraError::internal("try_clone called on an owned buffer"));
}

template <typename T>
Result<TypedSlice<T>> VimraBuffer::borrow_to_typed_slice() {
  constexpr std::size_t width = sizeof(T);
  if (size() % width != 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "attempt to borrow_to_typed_slice to data type of size {} but we have {} bytes which isn't evenly divisible",
        width, size())));
  }
  arrow::Buffer view;
  if (reinterpret_cast<uintptr_t>(data()) % alignof(T) != 0) {
    // Copies only the misaligned case; the buffer itself stays as it was.
    view = arrow::Buffer::copy_from(data(), static_cast<int64_t>(size()));
  } else {
    // After this call the buffer itself is Borrowed, sharing its allocation with the slice.
    view = std::get<Borrowed>(borrow_and_clone().v_).buffer;
  }
  TypedSlice<T> out;
  // The span points into the memory that view holds, and moving view into holder then keeps that
  // memory alive as long as the slice.
  out.values = std::span<const T>(reinterpret_cast<const T*>(view.data()), size() / width);
  out.holder = std::move(view);
  return out;
}

// The template body lives in this file, so other files can link only against the element types
// instantiated here.
template Result<TypedSlice<uint16_t>> VimraBuffer::borrow_to_typed_slice<uint16_t>();
template Result<TypedSlice<uint32_t>> VimraBuffer::borrow_to_typed_slice<uint32_t>();
template Result<TypedSlice<uint64_t>> VimraBuffer::borrow_to_typed_slice<uint64_t>();
template Result<TypedSlice<u128>> VimraBuffer::borrow_to_typed_slice<u128>();

Result<VimraBuffer> VimraBuffer::slice_with_length(std::size_t offset, std::size_t length) const {
  // Testing offset first keeps size() - offset from wrapping, and no sum is formed that could
  // overflow. With 10 bytes, (8, 3) is refused since 3 > 2, while (10, 0) is a valid empty slice.
  if (offset > size() || length > size() - offset) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("the offset + length of the sliced Buffer cannot exceed the existing length ({} + {} > {})",
                    offset, length, size())));
  }
  if (auto* b = std::get_if<Borrowed>(&v_)) {
    return borrowed(b->buffer.slice(static_cast<int64_t>(offset), static_cast<int64_t>(length)));
  }
  return copy_of(bytes().subspan(offset, length));
}

Result<VimraBuffer> VimraBuffer::from_bytes(arrow::Buffer bytes, uint64_t bytes_per_value) {
  // Values of no bytes need no alignment.
  const bool power_of_two = bytes_per_value != 0 && (bytes_per_value & (bytes_per_value - 1)) == 0;
  // For 8, 8 & 7 is 0, so alignment is tested; for 12, 12 & 11 is 8, so the bytes are borrowed at
  // any address.
  if (power_of_two && reinterpret_cast<uintptr_t>(bytes.data()) % bytes_per_value != 0) {
    return copy_of({bytes.data(), static_cast<std::size_t>(bytes.size())});
  }
  return borrowed(std::move(bytes));
}

arrow::Buffer VimraBuffer::into_arrow() && {
  if (auto* b = std::get_if<Borrowed>(&v_)) return std::move(b->buffer);
  return arrow::Buffer::from_vector(std::move(std::get<Owned>(v_).bytes));
}

Result<VimraBuffer> VimraBuffer::zip_into_one(std::vector<std::pair<VimraBuffer, uint64_t>> buffers,
                                              uint64_t num_values) {
  uint64_t row_bytes = 0;
  for (auto& [buf, bits] : buffers) {
    if (bits % 8 != 0) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "VimraBuffer::zip_into_one only supports full-byte buffers currently and received a buffer with {} bits "
          "per value",
          bits)));
    }
    uint64_t w = bits / 8;
    // Dividing avoids overflow in num_values * w. Once each buffer passes, the output is no larger
    // than the inputs together.
    if (w != 0 && buf.size() / w < num_values) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "VimraBuffer::zip_into_one needs {} values of {} bytes but a buffer holds {} bytes", num_values, w,
          buf.size())));
    }
    row_bytes += w;
  }
  std::vector<uint8_t> out(row_bytes * num_values);
  uint64_t col = 0;
  for (auto& [buf, bits] : buffers) {
    uint64_t w = bits / 8;
    if (w == 0) continue;
    const uint8_t* src = buf.data();
    uint8_t* dst = out.data() + col;
    for (uint64_t r = 0; r < num_values; ++r) {
      // With widths of 2 and 4 bytes a row takes 6, so row 1 of the second buffer lands at 2 + 1 *
      // 6 = 8.
      std::memcpy(dst + r * row_bytes, src + r * w, w);
    }
    col += w;
  }
  return owned(std::move(out));
}

std::string VimraBuffer::debug_string() const {
  std::string hex;
  std::size_t n = std::min<std::size_t>(size(), 10);
  for (std::size_t i = 0; i < n; ++i) hex += fmt::format("{:02X}", data()[i]);
  if (size() > 10) hex += "...";
  return fmt::format("VimraBuffer::{}(bytes=0x{} #bytes={})", is_borrowed() ? "Borrowed" : "Owned", hex, size());
}

}  // namespace vimra::encoding
