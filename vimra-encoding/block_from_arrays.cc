// One data block from the Arrow arrays of one column.
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/dictionary_array.h"
#include "vimra-encoding/data_block.h"

namespace vimra::encoding {

namespace {

VimraError refused(std::string message) { return VimraError::invalid_input(message); }

// Expects the bits to begin at bit 0 of the buffer, since only the byte length is worked out: 10
// bits give the first 2 bytes.
VimraBuffer boolean_buffer_bytes(arrow::BooleanBuffer bits) {
  // The builder starts at bit 0 and leaves the bits after the last value 0.
  return VimraBuffer::borrowed(bits.inner().slice(0, arrow::bit_util::ceil8(bits.len())));
}

// Turns arrays of Boolean or fixed-size values into one block without looking at nulls, which
// from_arrays handles. The lengths must add up to num_values, as from_arrays has checked, because
// the output is sized from it and filled from the arrays.
Result<DataBlock> fixed_width(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values,
                              const arrow::DataType& type) {
  if (type.id() == arrow::TypeId::Boolean) {
    arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
    for (const auto& a : arrays) {
      const auto& d = a->data();
      if (d.length == 0) continue;
      // Boolean values are packed bits and d.offset counts bits, so the pieces need shifting
      // together; a byte copy would fit only at byte boundaries.
      bits.append_bits(d.buffers.at(0).data(), d.offset, d.length);
    }
    return DataBlock(FixedWidthDataBlock{boolean_buffer_bytes(bits.finish()), 1, num_values, BlockInfo::create()});
  }
  auto width = type.byte_width();
  if (!width || *width <= 0) {
    return std::unexpected(refused(fmt::format("Expecting fixed stride data type, found {}", type.to_string())));
  }
  const uint64_t w = static_cast<uint64_t>(*width);
  if (arrays.size() == 1) {
    // One array: its window of the values buffer is shared, not copied.
    const auto& d = arrays.front()->data();
    const auto& values = d.buffers.at(0);
    // Offsets count values, not bytes: a 4-byte type with offset 3 and length 5 uses bytes 12 to
    // 31, so the buffer needs 32.
    uint64_t start = static_cast<uint64_t>(d.offset) * w, len = static_cast<uint64_t>(d.length) * w;
    if (start + len > static_cast<uint64_t>(values.size())) {
      return std::unexpected(refused(fmt::format("An array of {} values of {} bytes has only {} bytes of values",
                                                 d.length, w, values.size())));
    }
    return DataBlock(FixedWidthDataBlock{
        VimraBuffer::borrowed(values.slice(static_cast<int64_t>(start), static_cast<int64_t>(len))), 8 * w,
        num_values, BlockInfo::create()});
  }
  // Every byte is written below, so the buffer is not zeroed first.
  arrow::MutableBuffer out;
  out.resize_uninitialized(static_cast<int64_t>(num_values * w));
  uint64_t at = 0;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    if (d.length == 0) continue;
    const auto& values = d.buffers.at(0);
    uint64_t start = static_cast<uint64_t>(d.offset) * w, len = static_cast<uint64_t>(d.length) * w;
    if (start + len > static_cast<uint64_t>(values.size())) {
      return std::unexpected(refused(fmt::format("An array of {} values of {} bytes has only {} bytes of values",
                                                 d.length, w, values.size())));
    }
    std::memcpy(out.data() + at, values.data() + start, len);
    at += len;
  }
  return DataBlock(
      FixedWidthDataBlock{VimraBuffer::borrowed(std::move(out).finish()), 8 * w, num_values, BlockInfo::create()});
}

// Joins string or binary arrays, with O the offset type, int32_t or int64_t. One pass checks each
// array, rebases its offsets onto a running total and notes its byte range; the bytes are joined
// afterwards, once the total is known. Slices are allowed, so an array's first offset need not be
// 0.
template <typename O>
Result<DataBlock> variable_width(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values) {
  std::vector<O> offsets;
  offsets.reserve(num_values + 1);
  offsets.push_back(0);
  // Byte ranges [first, last) of each array's values buffer.
  std::vector<std::pair<const arrow::Buffer*, std::pair<int64_t, int64_t>>> ranges;
  int64_t total = 0;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    if (d.length == 0) continue;
    const auto& off_buf = d.buffers.at(0);
    if (static_cast<int64_t>((d.offset + d.length + 1) * sizeof(O)) > off_buf.size()) {
      return std::unexpected(refused("A variable-width array has fewer offsets than values"));
    }
    const O* off = off_buf.typed_data<O>() + d.offset;
    const int64_t first = off[0], last = off[d.length];
    // Keeps the byte range [first, last) inside the values buffer, which the slice and memcpy
    // below depend on.
    if (first < 0 || last < first || last > d.buffers.at(1).size()) {
      return std::unexpected(refused("A variable-width array's offsets do not lie within its values"));
    }
    // Joined 32-bit offsets must not wrap: a page of Utf8/Binary arrays holds below 2^31 bytes.
    if (total + (last - first) > static_cast<int64_t>(std::numeric_limits<O>::max())) {
      return std::unexpected(refused(fmt::format(
          "The values of {} arrays hold more bytes than {}-bit offsets can address", arrays.size(), sizeof(O) * 8)));
    }
    // Starts at 1 because the array's first offset equals the end already pushed. With total 10,
    // offsets 2, 5, 9 add 13 and 17, and total becomes 17.
    for (int64_t i = 1; i <= d.length; ++i) {
      offsets.push_back(static_cast<O>(off[i] - first + total));
    }
    ranges.push_back({&d.buffers.at(1), {first, last}});
    total += last - first;
  }
  VimraBuffer data;
  // Empty arrays left no range, so one non-empty array among them still shares its bytes instead
  // of copying. The offsets were rebased to begin at 0 and the slice begins at r.first, so they
  // agree.
  if (ranges.size() == 1) {
    auto [buf, r] = ranges.front();
    data = VimraBuffer::borrowed(buf->slice(r.first, r.second - r.first));
  } else {
    std::vector<uint8_t> bytes(static_cast<size_t>(total));
    size_t at = 0;
    for (auto& [buf, r] : ranges) {
      // A range of empty values has nothing to copy, and memcpy must not be given the null pointer
      // an empty vector may return.
      if (r.second == r.first) continue;
      std::memcpy(bytes.data() + at, buf->data() + r.first, static_cast<size_t>(r.second - r.first));
      at += static_cast<size_t>(r.second - r.first);
    }
    data = VimraBuffer::owned(std::move(bytes));
  }
  std::vector<uint8_t> off_bytes(offsets.size() * sizeof(O));
  std::memcpy(off_bytes.data(), offsets.data(), off_bytes.size());
  return DataBlock(VariableWidthBlock{std::move(data), VimraBuffer::owned(std::move(off_bytes)),
                                      static_cast<uint8_t>(sizeof(O) * 8), num_values, BlockInfo::create()});
}

// The largest index a key type can hold, used to see whether the null item's index still fits.
// Int8 holds up to 127, so index 128 needs wider keys.
uint64_t key_limit(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Int8: return 127;
    case arrow::TypeId::Int16: return 32767;
    case arrow::TypeId::Int32: return 2147483647ull;
    case arrow::TypeId::UInt8: return 255;
    case arrow::TypeId::UInt16: return 65535;
    case arrow::TypeId::UInt32: return 4294967295ull;
    case arrow::TypeId::Int64: return 9223372036854775807ull;
    default: return std::numeric_limits<uint64_t>::max();
  }
}

// Joins dictionary arrays into one block of indices and one of items. Nulls leave no separate
// bitmap: each null row gets the index m of a null item, so the result needs no nullable wrapper
// and from_arrays returns it as it is. validity must cover the same num_values rows as arrays.
Result<DataBlock> dictionary(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values,
                             const arrow::DataTypeRef& type, const std::optional<arrow::NullBuffer>& validity) {
  auto merged = arrow::compute::concat(arrays);
  if (!merged && merged.error().kind() == arrow::ErrorKind::DictionaryKeyOverflow) {
    std::vector<arrow::ArrayRef> wide;
    // Key overflow means the joined items outgrew the key type. The arrays are all cast to uint32
    // keys, so that they again share one type, and joined once more.
    auto wide_type = arrow::dictionary(arrow::uint32(), type->dictionary_value());
    for (const auto& a : arrays) {
      auto c = arrow::compute::cast(*a, wide_type);
      // error text kept as a display: an Arrow failure of the cast is Internal with its message
      if (!c) return std::unexpected(VimraError::internal(c.error().message()));
      wide.push_back(*c);
    }
    merged = arrow::compute::concat(wide);
    if (!merged && merged.error().kind() == arrow::ErrorKind::DictionaryKeyOverflow) {
      return std::unexpected(
          VimraError::not_supported("not implemented: Dictionary arrays with more than 2^32 unique values"));
    }
  }
  // error text kept as a display: an Arrow failure of the concatenation is Internal with its message
  if (!merged) return std::unexpected(VimraError::internal(merged.error().message()));
  const auto& dict = arrow::as<arrow::DictionaryArray>(**merged);
  arrow::ArrayRef items = dict.values();
  const auto& keys = dict.keys();
  auto key_type = keys->data_type();
  uint64_t key_width = static_cast<uint64_t>(key_type->byte_width().value_or(0));
  if (!key_type->is_integer() || key_width == 0) {
    return std::unexpected(refused("Invalid dictionary index type"));
  }
  const auto& kd = keys->data();
  arrow::Buffer key_bytes = kd.buffers.at(0).slice(kd.offset * static_cast<int64_t>(key_width),
                                                   kd.length * static_cast<int64_t>(key_width));
  FixedWidthDataBlock indices;
  if (!validity) {
    indices = FixedWidthDataBlock{VimraBuffer::borrowed(key_bytes), 8 * key_width, num_values, BlockInfo::create()};
  } else {
    uint64_t m = 0;
    std::optional<int64_t> first_null;
    // An item that is already null serves for the null rows; its first index is used and the items
    // stay unchanged.
    if (items->nulls()) {
      for (int64_t i = 0; i < items->length(); ++i) {
        if (items->is_null(i)) {
          first_null = i;
          break;
        }
      }
    }
    if (first_null) {
      m = static_cast<uint64_t>(*first_null);
    } else {
      // With no null item, one is added at the end: 3 items become 4 and m is 3. Existing indices
      // keep their meaning.
      auto with_null = arrow::compute::concat(
          std::vector<arrow::ArrayRef>{items, arrow::new_null_array(items->data_type(), 1)});
      // error text kept as a display: as for the concatenation
      if (!with_null) return std::unexpected(VimraError::internal(with_null.error().message()));
      items = *with_null;
      m = static_cast<uint64_t>(items->length() - 1);
    }
    uint64_t out_width = key_width;
    // 128 items fill Int8 keys 0 to 127, so an added null at 128 forces 4-byte keys. Int32 is 4
    // bytes already, and 2^31 still fits there as unsigned bits.
    if (m > key_limit(key_type->id())) {
      switch (key_type->id()) {
        case arrow::TypeId::Int8:
        case arrow::TypeId::Int16:
        case arrow::TypeId::Int32:
        case arrow::TypeId::UInt8:
        case arrow::TypeId::UInt16:
          out_width = 4;
          break;
        default:
          return std::unexpected(VimraError::not_supported(
              "not implemented: Dictionary arrays with 2^32 unique value (or more) and a null"));
      }
    }
    std::vector<uint8_t> out(num_values * out_width);
    const bool is_signed = key_type->is_signed_integer();
    for (uint64_t r = 0; r < num_values; ++r) {
      uint64_t key;
      if (!validity->is_valid(static_cast<int64_t>(r))) {
        // The key stored under a null row is not read; it may be anything.
        key = m;
      } else {
        uint64_t raw = 0;
        std::memcpy(&raw, key_bytes.data() + r * key_width, key_width);
        // Sign-extends a negative key so that it stays negative at a wider width: the Int8 byte
        // 0xFF becomes all ones. The width test also keeps the shift below 64 bits, where it would
        // be undefined.
        if (is_signed && key_width < 8 && (raw >> (key_width * 8 - 1)) & 1) raw |= ~0ull << (key_width * 8);
        key = raw;
      }
      std::memcpy(out.data() + r * out_width, &key, out_width);
    }
    indices = FixedWidthDataBlock{VimraBuffer::owned(std::move(out)), 8 * out_width, num_values, BlockInfo::create()};
  }
  VIMRA_ASSIGN_OR_RETURN(DataBlock items_block, DataBlock::from_single_array(items));
  return DataBlock(DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(std::move(items_block))});
}

}  // namespace

// Checks that the arrays share one type and hold num_values values, joins their nulls, then builds
// the values block by type and, dictionaries aside, wraps it when there is a validity. Fixed-size
// lists and structs call this function again for their children. Empty input gives an all-null
// block of length 0 whatever the type.
Result<DataBlock> DataBlock::from_arrays(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values) {
  if (arrays.empty() || num_values == 0) return DataBlock(AllNullDataBlock{0});
  const arrow::DataTypeRef& type = arrays.front()->data_type();
  uint64_t total_len = 0;
  for (const auto& a : arrays) {
    if (!arrow::type_equals(a->data_type(), type)) {
      return std::unexpected(refused(fmt::format("The arrays of one block must share one data type, got {} and {}",
                                                 type->to_string(), a->data_type()->to_string())));
    }
    total_len += static_cast<uint64_t>(a->length());
  }
  if (total_len != num_values) {
    return std::unexpected(
        refused(fmt::format("The arrays hold {} values but the block was asked for {}", total_len, num_values)));
  }

  // Validity, from the arrays' logical nulls.
  std::optional<arrow::NullBuffer> validity;
  {
    std::vector<std::optional<arrow::NullBuffer>> nulls;
    bool any = false;
    int64_t null_count = 0;
    for (const auto& a : arrays) {
      nulls.push_back(a->logical_nulls());
      if (nulls.back()) {
        any = true;
        null_count += nulls.back()->null_count();
      }
    }
    if (any) {
      // Leaves before the switch on type, so an all-null column succeeds even for a type refused
      // below, such as List.
      if (static_cast<uint64_t>(null_count) == num_values) return DataBlock(AllNullDataBlock{num_values});
      arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
      for (size_t i = 0; i < arrays.size(); ++i) {
        if (nulls[i]) {
          bits.append_bits(nulls[i]->inner().data(), nulls[i]->inner().offset(), nulls[i]->len());
        } else {
          // An array without a null buffer counts as all valid: lengths 3 and 2 with a null at row
          // 1 give bits 1 0 1 1 1.
          bits.append_n(arrays[i]->length(), true);
        }
      }
      // Set whenever some array has a null buffer, even one that counts 0 nulls.
      validity = arrow::NullBuffer(bits.finish(), null_count);
    }
  }

  DataBlock block;
  switch (type->id()) {
    case arrow::TypeId::Null:
      return DataBlock(AllNullDataBlock{num_values});
    case arrow::TypeId::Binary:
    case arrow::TypeId::Utf8: {
      VIMRA_ASSIGN_OR_RETURN(block, variable_width<int32_t>(arrays, num_values));
      break;
    }
    case arrow::TypeId::LargeBinary:
    case arrow::TypeId::LargeUtf8: {
      VIMRA_ASSIGN_OR_RETURN(block, variable_width<int64_t>(arrays, num_values));
      break;
    }
    case arrow::TypeId::FixedSizeList: {
      const uint64_t dim = static_cast<uint64_t>(type->fixed_size());
      // With dimension 0 the child would be asked for 0 values and come back as an empty all-null
      // block, whatever the number of rows.
      if (dim == 0) {
        return std::unexpected(refused("A fixed-size list of dimension 0 cannot be converted to a data block"));
      }
      std::vector<arrow::ArrayRef> children;
      for (const auto& a : arrays) {
        const auto& d = a->data();
        // The parent's offset and length count lists, so both are scaled: dimension 4, offset 2
        // and length 3 take 12 child values from index 8.
        children.push_back(arrow::make_array(
            d.children.at(0).slice(d.offset * static_cast<int64_t>(dim), d.length * static_cast<int64_t>(dim))));
      }
      VIMRA_ASSIGN_OR_RETURN(DataBlock child, from_arrays(children, num_values * dim));
      block = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), dim});
      break;
    }
    case arrow::TypeId::Struct: {
      StructDataBlock s;
      s.block_info = BlockInfo::create();
      // The struct keeps its own validity, and the same bits also go into the nullable wrapper at
      // the end. They are not merged into the children, which carry their own nulls.
      s.validity = validity;
      for (size_t j = 0; j < type->fields().size(); ++j) {
        std::vector<arrow::ArrayRef> column;
        for (const auto& a : arrays) {
          const auto& d = a->data();
          column.push_back(arrow::make_array(d.children.at(j).slice(d.offset, d.length)));
        }
        VIMRA_ASSIGN_OR_RETURN(DataBlock child, from_arrays(column, num_values));
        s.children.push_back(std::move(child));
      }
      block = DataBlock(std::move(s));
      break;
    }
    case arrow::TypeId::Dictionary:
      // Returns directly: nulls are already folded into the indices, so the wrapping below must
      // not be applied on top.
      return dictionary(arrays, num_values, type, validity);
    case arrow::TypeId::BinaryView:
    case arrow::TypeId::Utf8View:
      return std::unexpected(VimraError::not_supported("not yet implemented"));
    case arrow::TypeId::List:
    case arrow::TypeId::ListView:
    case arrow::TypeId::LargeList:
    case arrow::TypeId::LargeListView:
    case arrow::TypeId::Union:
    case arrow::TypeId::Map:
    case arrow::TypeId::RunEndEncoded:
      return std::unexpected(
          refused(fmt::format("Field with data type {} cannot be converted to data block", type->to_string())));
    default: {
      VIMRA_ASSIGN_OR_RETURN(block, fixed_width(arrays, num_values, *type));
      break;
    }
  }
  // Must run before the block moves into the wrapper. A fixed-size list is left out; its child
  // went through this function itself.
  if (!block.is<FixedSizeListBlock>()) VIMRA_TRY(block.compute_stat());
  if (validity) {
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)),
                                       boolean_buffer_bytes(validity->inner()), BlockInfo::create()});
  }
  return block;
}

}  // namespace vimra::encoding
