/*
 * Encodes string pages, either as end positions plus bytes or as indices plus a dictionary.
 * BinaryEncoder rewrites the offsets as 64-bit ends, folds the nulls into them, passes them to its
 * indices encoder and then adds the bytes. Of the two dictionary encoders one builds the
 * dictionary and the other receives it; both pass indices and items to child encoders and join the
 * results. buffer_index is shared by the whole tree of encoders, so the order of the child calls
 * fixes which number each buffer gets.
 */
#include <fmt/format.h>

#include <cstring>
#include <unordered_map>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"

namespace vimra::encoding {

namespace {

// Turns N + 1 offsets into N end positions counted from the first offset: 5, 8, 8, 12 become 3, 3,
// 7. No offsets give no ends.
template <typename O>
Result<std::vector<uint64_t>> indices_from_offsets(std::span<const O> offsets) {
  std::vector<uint64_t> out;
  if (offsets.empty()) return out;
  out.reserve(offsets.size() - 1);
  uint64_t sum = 0;
  for (size_t i = 1; i < offsets.size(); ++i) {
    // A drop from 8 to 5 would wrap the unsigned subtraction below to a huge length.
    if (offsets[i] < offsets[i - 1]) {
      return std::unexpected(VimraError::invalid_input("Variable-width offsets run backwards"));
    }
    sum += static_cast<uint64_t>(offsets[i] - offsets[i - 1]);
    out.push_back(sum);
  }
  return out;
}

}  // namespace

std::string BinaryEncoder::debug_string() const {
  std::string config = "None";
  if (compression_config_) {
    config = fmt::format("Some({})", compression_config_debug(*compression_config_));
  }
  return fmt::format("BinaryEncoder {{ indices_encoder: {}, compression_config: {}, buffer_compressor: {} }}",
                     indices_encoder_->debug_string(), config,
                     buffer_compressor_ ? fmt::format("Some({})", buffer_compressor_->debug_string()) : "None");
}

// The output has no validity bitmap: the end of each null row is raised by null_adjustment
// instead. For "ab", null, "cde" the ends are 2, 2, 5, the adjustment is 6 and the stored indices
// are 2, 8, 5. A reader sees that 8 is not below 6, takes the row as null and gets its end back as
// 8 - 6 = 2.
Result<EncodedArray> BinaryEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                           uint32_t& buffer_index) const {
  VariableWidthBlock values;
  std::optional<VimraBuffer> validity;
  if (auto* vw = data.get_if<VariableWidthBlock>()) {
    values = std::move(*vw);
  } else if (auto* nb = data.get_if<NullableDataBlock>()) {
    auto* inner = nb->data->get_if<VariableWidthBlock>();
    if (inner == nullptr) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Expected variable width data block but got {}", nb->data->name())));
    }
    values = std::move(*inner);
    validity = std::move(nb->nulls);
  } else if (auto* an = data.get_if<AllNullDataBlock>()) {
    // An all-null block carries only a row count, so zeros are made up for it: 3 rows of Utf8 get
    // 4 offsets in 16 bytes and a one-byte bitmap of clear bits. The ends are then 0, the
    // adjustment is 1 and each index is 1.
    const bool small = data_type->id() == arrow::TypeId::Binary || data_type->id() == arrow::TypeId::Utf8;
    const uint64_t w = small ? 4 : 8;
    values = VariableWidthBlock{VimraBuffer(), VimraBuffer::owned(std::vector<uint8_t>((an->num_values + 1) * w)),
                                static_cast<uint8_t>(w * 8), an->num_values, BlockInfo::create()};
    validity = VimraBuffer::owned(std::vector<uint8_t>((an->num_values + 7) / 8));
  } else {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Expected variable width data block but got {}", data.name())));
  }

  std::vector<uint64_t> indices;
  if (values.bits_per_offset == 32) {
    VIMRA_ASSIGN_OR_RETURN(auto off, values.offsets.borrow_to_typed_slice<uint32_t>());
    VIMRA_ASSIGN_OR_RETURN(indices, indices_from_offsets<uint32_t>(off.values));
  } else if (values.bits_per_offset == 64) {
    VIMRA_ASSIGN_OR_RETURN(auto off, values.offsets.borrow_to_typed_slice<uint64_t>());
    VIMRA_ASSIGN_OR_RETURN(indices, indices_from_offsets<uint64_t>(off.values));
  } else {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Variable-width offsets of {} bits are not supported", values.bits_per_offset)));
  }
  // N values need N + 1 offsets. A block of no values passes with one offset or with none, as both
  // give an empty list.
  if (indices.size() != values.num_values) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "A variable-width block of {} values has {} offsets", values.num_values, values.offsets.size())));
  }
  uint64_t null_adjustment = 0;
  if (!indices.empty()) {
    // The largest index that can be stored is the last end plus the adjustment, 2 x last + 1, and
    // it must fit 64 bits. The biggest last end let through, 2^63 - 2, gives 2^64 - 3.
    if (indices.back() >= (uint64_t{1} << 63) - 1) {
      return std::unexpected(
          VimraError::invalid_input("Indices array with strings up to 2^63 is too large for this encoding"));
    }
    // One more than the last end, so valid ends stay below it and lifted ones reach it, even for a
    // null whose end is 0. A page without rows keeps 0.
    null_adjustment = indices.back() + 1;
    if (validity) {
      if (validity->size() < (indices.size() + 7) / 8) {
        return std::unexpected(VimraError::internal("A validity bitmap is shorter than its values"));
      }
      const uint8_t* bits = validity->data();
      for (size_t i = 0; i < indices.size(); ++i) {
        // Bits count from the lowest of each byte and a clear one means null: row 10 is bit 2 of
        // byte 1.
        if (!((bits[i / 8] >> (i % 8)) & 1)) indices[i] += null_adjustment;
      }
    }
  }
  const uint64_t n = indices.size();
  std::vector<uint8_t> index_bytes(n * 8);
  if (n != 0) std::memcpy(index_bytes.data(), indices.data(), index_bytes.size());
  DataBlock index_block(FixedWidthDataBlock{VimraBuffer::owned(std::move(index_bytes)), 64, n, BlockInfo::create()});
  VIMRA_TRY(index_block.compute_stat());
  VIMRA_ASSIGN_OR_RETURN(EncodedArray enc_indices,
                         indices_encoder_->encode(std::move(index_block), arrow::uint64(), buffer_index));
  auto* enc_fw = enc_indices.data.get_if<FixedWidthDataBlock>();
  // The result reuses the encoded indices as its offsets, so they must be fixed-width values. That
  // buffer has n entries, not the usual n + 1, and its null rows are still lifted.
  if (enc_fw == nullptr || enc_fw->bits_per_value > 64) {
    return std::unexpected(VimraError::internal(
        fmt::format("The binary indices encoder must give fixed-width values, got {}", enc_indices.data.name())));
  }
  // The bytes are written whole: they start at the first offset, as blocks built from arrays do.
  VimraBuffer bytes = std::move(values.data);
  // Only the bytes are compressed here. compression_config_ is written into their encoding below,
  // so it has to describe this same compressor; default_binary sets both or neither.
  if (buffer_compressor_) {
    std::vector<uint8_t> compressed;
    compressed.reserve(bytes.size());
    VIMRA_TRY(buffer_compressor_->compress(bytes.bytes(), compressed));
    bytes = VimraBuffer::owned(std::move(compressed));
  }
  const uint32_t bytes_index = buffer_index++;
  DataBlock out(VariableWidthBlock{std::move(bytes), std::move(enc_fw->data),
                                   static_cast<uint8_t>(enc_fw->bits_per_value), n, BlockInfo::create()});
  return EncodedArray{std::move(out),
                      make_binary_encoding(std::move(enc_indices.encoding),
                                           make_flat_encoding(8, bytes_index, compression_config_), null_adjustment)};
}

// ---- dictionaries ----

std::string DictionaryEncoder::debug_string() const {
  return fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}", indices_encoder_->debug_string(),
                     items_encoder_->debug_string());
}

// Index 0 stands for null and items are numbered from 1: "a", null, "b", "a" give the indices 1,
// 0, 2, 1 and the items "a", "b". That leaves 8 bits room for 255 distinct strings.
Result<EncodedArray> DictionaryEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                               uint32_t& buffer_index) const {
  if (data_type->id() != arrow::TypeId::Utf8) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("DictionaryEncoder only supports string arrays but got {}", data_type->to_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData arrow_data, to_arrow_data(std::move(data), arrow::utf8(), false));
  auto strings = std::make_shared<const arrow::StringArray>(std::move(arrow_data));
  std::vector<uint8_t> indices;
  indices.reserve(static_cast<size_t>(strings->length()));
  // The keys here and the items are views into strings, which has to outlive them.
  std::unordered_map<std::string_view, uint32_t> seen;
  std::vector<std::string_view> items;
  bool overflow = false;
  for (int64_t i = 0; i < strings->length(); ++i) {
    if (strings->is_null(i)) {
      indices.push_back(0);
      continue;
    }
    auto v = strings->value(i);
    auto [it, inserted] = seen.emplace(v, static_cast<uint32_t>(items.size() + 1));
    if (inserted) {
      // The 256th distinct string would get number 256, which cut to 8 bits is 0, the index of
      // null.
      if (items.size() == 255) {
        overflow = true;
        break;
      }
      items.push_back(v);
    }
    indices.push_back(static_cast<uint8_t>(it->second));
  }
  if (overflow) {
    // More distinct strings than 8-bit indices can number (a raised threshold or a low
    // estimate): the page is written as a plain binary page instead.
    VIMRA_ASSIGN_OR_RETURN(DataBlock block, DataBlock::from_single_array(strings));
    // No child encoder has run yet, so buffer_index is untouched. The partial indices are dropped,
    // the items encoder gets all the rows, and its encoding becomes the page's.
    return items_encoder_->encode(std::move(block), arrow::utf8(), buffer_index);
  }
  arrow::ArrayRef items_array;
  // With nothing but nulls, or no rows, one null item is stored so that the dictionary has an
  // entry.
  if (items.empty()) {
    items_array = arrow::StringArray::from_optional({std::nullopt});
  } else {
    items_array = arrow::StringArray::from_vector(items);
  }
  const uint32_t num_items = static_cast<uint32_t>(items_array->length());
  VIMRA_ASSIGN_OR_RETURN(DataBlock index_block, DataBlock::from_single_array(arrow::UInt8Array::from_vector(indices)));
  VIMRA_ASSIGN_OR_RETURN(DataBlock items_block, DataBlock::from_single_array(items_array));
  VIMRA_ASSIGN_OR_RETURN(EncodedArray enc_indices,
                         indices_encoder_->encode(std::move(index_block), arrow::uint8(), buffer_index));
  VIMRA_ASSIGN_OR_RETURN(EncodedArray enc_items,
                         items_encoder_->encode(std::move(items_block), arrow::utf8(), buffer_index));
  auto* fw = enc_indices.data.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::internal("The dictionary indices encoder must give fixed-width values"));
  }
  DataBlock out(DictionaryDataBlock{std::move(*fw), std::make_unique<DataBlock>(std::move(enc_items.data))});
  return EncodedArray{std::move(out), make_dictionary_encoding(std::move(enc_indices.encoding),
                                                               std::move(enc_items.encoding), num_items)};
}

std::string AlreadyDictionaryEncoder::debug_string() const {
  return fmt::format("AlreadyDictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                     indices_encoder_->debug_string(), items_encoder_->debug_string());
}

// Keys are passed on as they come, without the shift by one that DictionaryEncoder uses. Only a
// dictionary block or an all-null one is taken; a NullableDataBlock is refused.
Result<EncodedArray> AlreadyDictionaryEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                                      uint32_t& buffer_index) const {
  if (data_type->id() != arrow::TypeId::Dictionary) {
    return std::unexpected(VimraError::internal(
        fmt::format("AlreadyDictionaryEncoder expects a dictionary type but got {}", data_type->to_string())));
  }
  const auto& key_type = data_type->dictionary_key();
  const auto& value_type = data_type->dictionary_value();
  DictionaryDataBlock dict;
  if (auto* an = data.get_if<AllNullDataBlock>()) {
    const uint64_t w = static_cast<uint64_t>(key_type->byte_width().value_or(0));
    if (w == 0) return std::unexpected(VimraError::invalid_input("Invalid dictionary index type"));
    // Every row gets key 0, which points at the one null item made below: 4 rows with Int16 keys
    // take 8 zero bytes.
    dict.indices = FixedWidthDataBlock{VimraBuffer::owned(std::vector<uint8_t>(an->num_values * w)), 8 * w,
                                       an->num_values, BlockInfo::create()};
    VIMRA_ASSIGN_OR_RETURN(DataBlock items, DataBlock::from_arrays({arrow::new_null_array(value_type, 1)}, 1));
    dict.dictionary = std::make_unique<DataBlock>(std::move(items));
  } else if (auto* d = data.get_if<DictionaryDataBlock>()) {
    dict = std::move(*d);
  } else {
    return std::unexpected(VimraError::internal(
        fmt::format("AlreadyDictionaryEncoder expects a dictionary data block but got {}", data.name())));
  }
  // Counted now, because the dictionary block is moved into the items encoder below.
  const uint32_t num_items = static_cast<uint32_t>(dict.dictionary->num_values());
  DataBlock index_block(std::move(dict.indices));
  VIMRA_TRY(index_block.compute_stat());
  VIMRA_ASSIGN_OR_RETURN(EncodedArray enc_indices, indices_encoder_->encode(std::move(index_block), key_type, buffer_index));
  VIMRA_ASSIGN_OR_RETURN(EncodedArray enc_items,
                         items_encoder_->encode(std::move(*dict.dictionary), value_type, buffer_index));
  auto* fw = enc_indices.data.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::internal("The dictionary indices encoder must give fixed-width values"));
  }
  DataBlock out(DictionaryDataBlock{std::move(*fw), std::make_unique<DataBlock>(std::move(enc_items.data))});
  return EncodedArray{std::move(out), make_dictionary_encoding(std::move(enc_indices.encoding),
                                                               std::move(enc_items.encoding), num_items)};
}

}  // namespace vimra::encoding
