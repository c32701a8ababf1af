/*
 * Reads the selected keys of a dictionary page with PlainDecoder, checks each non-null key against
 * the number of dictionary values, and joins keys and values into one dictionary array. The check
 * comes before the array is assembled, because a key is an index into the values.
 */
#include "vimra-file/v1/dictionary_decoder.h"

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-file/v1/plain_decoder.h"

namespace vimra::datafile::v1 {
namespace {

template <typename T>
Status check_keys(const arrow::Array& keys, int64_t n) {
  const auto& k = arrow::as<arrow::PrimitiveArray<T>>(keys);
  auto v = k.values();
  for (size_t i = 0; i < v.size(); ++i) {
    // The key stored in a null slot has no meaning and may be out of range.
    if (k.is_null(static_cast<int64_t>(i))) continue;
    auto key = v[i];
    bool bad;
    // Signed keys need the extra test for negatives. Unsigned ones are compared as 64-bit unsigned
    // numbers, so a very large key cannot turn negative and pass. With n = 3 the keys 0 to 2 are
    // accepted.
    if constexpr (std::is_signed_v<typename T::Native>) {
      bad = key < 0 || static_cast<int64_t>(key) >= n;
    } else {
      bad = static_cast<uint64_t>(key) >= static_cast<uint64_t>(n);
    }
    if (bad) {
      return std::unexpected(VimraError::arrow(fmt::format(
          "Invalid argument error: Invalid dictionary key {} at index {}, expected 0 <= key < {}", key, i, n)));
    }
  }
  return {};
}

Status check_keys_of(const arrow::Array& keys, int64_t n) {
  switch (keys.type_id()) {
    case arrow::TypeId::Int8: return check_keys<arrow::Int8Type>(keys, n);
    case arrow::TypeId::Int16: return check_keys<arrow::Int16Type>(keys, n);
    case arrow::TypeId::Int32: return check_keys<arrow::Int32Type>(keys, n);
    case arrow::TypeId::Int64: return check_keys<arrow::Int64Type>(keys, n);
    case arrow::TypeId::UInt8: return check_keys<arrow::UInt8Type>(keys, n);
    case arrow::TypeId::UInt16: return check_keys<arrow::UInt16Type>(keys, n);
    case arrow::TypeId::UInt32: return check_keys<arrow::UInt32Type>(keys, n);
    case arrow::TypeId::UInt64: return check_keys<arrow::UInt64Type>(keys, n);
    default: return std::unexpected(VimraError::internal("dictionary keys of a type that is not an integer"));
  }
}

}  // namespace

Result<arrow::ArrayRef> DictionaryDecoder::decode(const io::ReadBatchParams& params) const {
  if (data_type_->id() != arrow::TypeId::Dictionary) {
    return std::unexpected(VimraError::arrow(fmt::format("Not a dictionary type: {}", data_type_->to_string())));
  }
  const auto& key_type = data_type_->dictionary_key();
  if (!key_type->is_dictionary_key_type()) {
    return std::unexpected(
        VimraError::arrow(fmt::format("Dictionary encoding does not support index type: {}", key_type->to_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto keys, PlainDecoder(reader_, key_type, position_, length_).take(params));
  VIMRA_TRY(check_keys_of(*keys, values_->length()));
  arrow::ArrayData d;
  // The value type is taken from the loaded values themselves, so the type agrees with the child
  // data attached below.
  d.type = arrow::dictionary(key_type, values_->data_type());
  d.length = keys->length();
  // The key buffer is taken over whole, so the offset must come along or a sliced key array would
  // start at the wrong key.
  d.offset = keys->offset();
  d.buffers = {keys->data().buffers.at(0)};
  d.nulls = keys->nulls();
  d.children = {values_->data()};
  return arrow::make_array(std::move(d));
}

}  // namespace vimra::datafile::v1
