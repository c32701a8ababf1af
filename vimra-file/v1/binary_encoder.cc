/*
 * Writes the data pages of binary columns and the key pages of dictionary columns. The binary
 * encoder copies the value bytes of each array while it collects absolute positions, then writes
 * those positions behind the bytes and returns where they begin. The dictionary encoder gathers
 * the key arrays and leaves the writing to PlainEncoder. Both check the types of all arrays before
 * the first write, so a type mismatch leaves the writer untouched.
 */
#include "vimra-file/v1/binary_encoder.h"

#include <vector>

#include <fmt/format.h>

#include "platform/arrow/dictionary_array.h"
#include "vimra-file/v1/page_io.h"
#include "vimra-file/v1/plain_encoder.h"

namespace vimra::datafile::v1 {
namespace {

bool is_binary_kind(arrow::TypeId id) {
  return id == arrow::TypeId::Binary || id == arrow::TypeId::LargeBinary || id == arrow::TypeId::Utf8 ||
         id == arrow::TypeId::LargeUtf8;
}

bool large_offsets(arrow::TypeId id) { return id == arrow::TypeId::LargeBinary || id == arrow::TypeId::LargeUtf8; }

// Value offset i of a binary array (its own offset applied).
int64_t offset_at(const arrow::ArrayData& d, int64_t i) {
  // A sliced array shares its parent's buffer, so with d.offset 2 its offset 0 is entry 2 of the
  // buffer.
  if (large_offsets(d.type->id())) return d.buffers[0].typed_data<int64_t>()[d.offset + i];
  return d.buffers[0].typed_data<int32_t>()[d.offset + i];
}

}  // namespace

Result<uint64_t> V1BinaryEncoder::encode(std::span<const arrow::ArrayRef> arrays) {
  if (arrays.empty()) return std::unexpected(VimraError::internal("a binary page needs at least one array"));
  const arrow::DataType& type = *arrays.front()->data_type();
  if (!is_binary_kind(type.id())) {
    return std::unexpected(
        VimraError::io_from_message(fmt::format("Binary encoder does not support {}", type.to_string())));
  }
  size_t rows = 0;
  for (const auto& a : arrays) {
    if (a->type_id() != type.id()) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("a binary page of {} cannot hold an array of {}", type.to_string(), a->data_type()->to_string())));
    }
    rows += static_cast<size_t>(a->length());
  }
  std::vector<int64_t> positions;
  positions.reserve(rows + 1);
  uint64_t p0 = writer_.tell();
  auto last = static_cast<int64_t>(p0);
  // The first boundary is where the values begin. It is written even when there are no rows.
  positions.push_back(last);
  for (const auto& a : arrays) {
    const arrow::ArrayData& d = a->data();
    if (d.length == 0) continue;
    int64_t start = offset_at(d, 0);
    int64_t end = offset_at(d, d.length);
    // Keeps the span written below inside the value buffer.
    if (start < 0 || end < start || end > d.buffers[1].size()) {
      return std::unexpected(VimraError::internal("a binary array's offsets leave its value buffer"));
    }
    VIMRA_TRY(write_page_bytes(writer_, {d.buffers[1].data() + start, static_cast<size_t>(end - start)}));
    // Rebases the array's offsets to the file: with last = 1000 and offsets 4, 7, 7, 12, start is
    // 4 and the positions 1003, 1003, 1008 are added. `last` must stay fixed during the loop and
    // moves on only after it.
    for (int64_t k = 1; k <= d.length; ++k) positions.push_back(last + offset_at(d, k) - start);
    last = positions.back();
  }
  // Taken after the values and before the positions, since readers are given the start of the
  // positions and find the bytes through them.
  uint64_t p1 = writer_.tell();
  VIMRA_TRY(write_page_bytes(writer_, {reinterpret_cast<const uint8_t*>(positions.data()), positions.size() * 8}));
  return p1;
}

Result<uint64_t> V1DictionaryEncoder::encode(std::span<const arrow::ArrayRef> arrays) {
  if (!key_type_.is_dictionary_key_type()) {
    return std::unexpected(VimraError::schema(
        fmt::format("DictionaryEncoder: unsupported key type: {}", key_type_.debug_string())));
  }
  std::vector<arrow::ArrayRef> keys;
  keys.reserve(arrays.size());
  for (const auto& a : arrays) {
    auto dict = arrow::downcast<arrow::DictionaryArray>(a);
    if (dict == nullptr || !dict->key_type()->equals(key_type_)) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "a dictionary page with {} keys cannot hold an array of {}", key_type_.to_string(),
          a->data_type()->to_string())));
    }
    keys.push_back(dict->keys());
  }
  // Must be read before the keys are written, as writing moves the writer on.
  uint64_t position = writer_.tell();
  PlainEncoder plain(writer_, key_type_);
  VIMRA_TRY(plain.encode(keys));
  return position;
}

}  // namespace vimra::datafile::v1
