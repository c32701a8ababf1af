/*
 * Writes the pieces of one column as a single plain page and reports where the page starts.
 * Fixed-size lists are peeled to their item values, level by level, until the declared type is
 * something else; Boolean arrays are then packed into one bitmap, and other fixed-width arrays are
 * copied out buffer by buffer. The start is taken from the writer before the first byte goes out.
 * Null rows keep their slots, so a row's place in the page follows from its number alone.
 */
#include "vimra-file/v1/plain_encoder.h"

#include <vector>

#include <fmt/format.h>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/list_array.h"
#include "vimra-file/v1/page_io.h"

namespace vimra::datafile::v1 {
namespace {

Result<uint64_t> encode_with(io::Writer& writer, const arrow::DataType& declared, std::span<const arrow::ArrayRef> arrays);

// The item values each row of a fixed-size list array holds, as one array per input.
Result<std::vector<arrow::ArrayRef>> list_items(std::span<const arrow::ArrayRef> arrays) {
  std::vector<arrow::ArrayRef> items;
  items.reserve(arrays.size());
  for (const auto& a : arrays) {
    auto list = arrow::downcast<arrow::FixedSizeListArray>(a);
    if (list == nullptr) {
      return std::unexpected(
          VimraError::schema(fmt::format("Needed a FixedSizeListArray but got {}", a->data_type()->to_string())));
    }
    // A sliced list array still points at its parent's items, so both bounds are scaled by the
    // list size: offset 2, length 3 and size 4 give items 8 to 19.
    int64_t size = list->value_length();
    items.push_back(list->values()->slice(list->offset() * size, list->length() * size));
  }
  return items;
}

Status write_bitmap(io::Writer& writer, std::span<const arrow::ArrayRef> arrays) {
  int64_t n = 0;
  for (const auto& a : arrays) {
    if (a->type_id() != arrow::TypeId::Boolean) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("a plain Boolean page cannot hold an array of {}", a->data_type()->to_string())));
    }
    n += a->length();
  }
  // Starts zeroed, so the loop sets bits just for rows that are valid and true. The output
  // position `k` runs on across the arrays, and a piece may start inside a byte: after an array of
  // 3 rows, the next begins at bit 3 of byte 0.
  std::vector<uint8_t> bits(static_cast<size_t>(arrow::bit_util::ceil8(n)), 0);
  int64_t k = 0;
  for (const auto& a : arrays) {
    const arrow::ArrayData& d = a->data();
    const uint8_t* values = d.buffers.empty() ? nullptr : d.buffers[0].data();
    for (int64_t i = 0; i < d.length; ++i, ++k) {
      if (d.is_valid(i) && arrow::bit_util::get_bit(values, d.offset + i)) arrow::bit_util::set_bit(bits.data(), k);
    }
  }
  return write_page_bytes(writer, bits);
}

Status write_fixed_width(io::Writer& writer, std::span<const arrow::ArrayRef> arrays) {
  const arrow::DataType& first = *arrays.front()->data_type();
  auto width = first.byte_width();
  if (!width || first.id() == arrow::TypeId::FixedSizeList) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Expecting fixed stride data type, found {}", first.debug_string())));
  }
  // All types are compared before the first write, so a mismatch leaves nothing of the page
  // behind.
  for (const auto& a : arrays) {
    if (!a->data_type()->equals(first)) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "a plain page of {} cannot hold an array of {}", first.to_string(), a->data_type()->to_string())));
    }
  }
  auto w = static_cast<uint64_t>(*width);
  for (const auto& a : arrays) {
    if (a->length() == 0) continue;
    // A slice begins `offset` values into its buffer: offset 2 at width 8 starts at byte 16.
    const arrow::ArrayData& d = a->data();
    uint64_t begin = static_cast<uint64_t>(d.offset) * w;
    uint64_t len = static_cast<uint64_t>(d.length) * w;
    if (d.buffers.empty() || begin + len > static_cast<uint64_t>(d.buffers[0].size())) {
      return std::unexpected(VimraError::internal("an array's value buffer is shorter than its rows"));
    }
    VIMRA_TRY(write_page_bytes(writer, {d.buffers[0].data() + begin, static_cast<size_t>(len)}));
  }
  return {};
}

Result<uint64_t> encode_with(io::Writer& writer, const arrow::DataType& declared, std::span<const arrow::ArrayRef> arrays) {
  if (declared.id() == arrow::TypeId::FixedSizeList) {
    VIMRA_ASSIGN_OR_RETURN(auto items, list_items(arrays));
    return encode_with(writer, *declared.field()->data_type(), items);
  }
  uint64_t position = writer.tell();
  // Has to come before the choice below, which looks at the first array.
  if (arrays.empty()) return position;
  if (arrays.front()->type_id() == arrow::TypeId::Boolean) {
    VIMRA_TRY(write_bitmap(writer, arrays));
  } else {
    VIMRA_TRY(write_fixed_width(writer, arrays));
  }
  return position;
}

}  // namespace

Result<uint64_t> PlainEncoder::encode(std::span<const arrow::ArrayRef> arrays) {
  return encode_with(writer_, data_type_, arrays);
}

Result<uint64_t> PlainEncoder::write(io::Writer& writer, std::span<const arrow::ArrayRef> arrays) {
  uint64_t position = writer.tell();
  if (arrays.empty()) return position;
  PlainEncoder encoder(writer, *arrays.front()->data_type());
  VIMRA_TRY(encoder.encode(arrays));
  return position;
}

}  // namespace vimra::datafile::v1
