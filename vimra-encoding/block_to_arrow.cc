// Arrow array data from data blocks. Decoders hand in blocks made from file bytes, so the
// layout is always checked against the type; only UTF-8 and Arrow's full validation are
// left to the validate flag.
#include <fmt/format.h>

#include <cstring>

#include "platform/rt/byte_reader.h"

#include "vimra-core/arrow_error.h"
#include "vimra-encoding/data_block.h"

namespace vimra::encoding {

namespace {

VimraError bad(std::string message) { return VimraError::invalid_input(message); }

// Establishes that the buffer holds exactly n + 1 offsets, that the first is not negative, that
// none decreases and that the last lies within the values. Together these put every value's range
// inside the data. Three values with 32-bit offsets need 16 bytes, as 16 / 4 - 1 = 3; even zero
// values need one offset.
template <typename O>
Status check_offsets(const arrow::Buffer& offsets, uint64_t n, uint64_t data_len) {
  // A count from the file may be 2^64 - 1: n + 1 would wrap.
  if (offsets.size() <= 0 || static_cast<uint64_t>(offsets.size()) % sizeof(O) != 0 ||
      static_cast<uint64_t>(offsets.size()) / sizeof(O) - 1 != n) {
    return std::unexpected(bad(fmt::format("A variable-width block of {} values has {} bytes of {}-bit offsets", n,
                                           offsets.size(), sizeof(O) * 8)));
  }
  // The typed read needs an aligned buffer, which convert ensures before it calls this.
  const O* off = offsets.typed_data<O>();
  if (off[0] < 0) return std::unexpected(bad("A variable-width block has a negative offset"));
  // Every offset is looked at, in blocks of a fixed length that the compiler turns into
  // vector code: stopping at the first fault made it one offset at a time, for every batch
  // of strings a scan hands out.
  constexpr uint64_t kBlock = 16;
  // The flag has the same width as an offset, so the comparison results need no narrowing inside
  // the vector loop.
  O backwards = 0;
  uint64_t i = 1;
  // Here n + 1 cannot wrap, because n has been matched to the buffer's size. With n = 20 one block
  // covers offsets 1 to 16 and the loop after it covers 17 to 20.
  for (; i + kBlock <= n + 1; i += kBlock) {
    for (uint64_t j = 0; j < kBlock; ++j) backwards |= static_cast<O>(off[i + j] < off[i + j - 1]);
  }
  for (; i <= n; ++i) backwards |= static_cast<O>(off[i] < off[i - 1]);
  if (backwards != 0) return std::unexpected(bad("A variable-width block's offsets run backwards"));
  // The last offset is the largest, being at the end of a sequence that does not decrease, so this
  // single comparison bounds the rest. It is also at least off[0], hence not negative, and the
  // cast keeps its value.
  const O prev = off[n];
  if (static_cast<uint64_t>(prev) > data_len) {
    return std::unexpected(
        bad(fmt::format("A variable-width block's offsets reach byte {} of {} bytes of values", prev, data_len)));
  }
  return {};
}

// Requires the stored width to equal the type's width exactly; nothing is widened or narrowed
// here. Validity is not set: the Nullable case in convert adds it.
Result<arrow::ArrayData> fixed_width(FixedWidthDataBlock b, const arrow::DataTypeRef& type) {
  const int64_t type_bits = type->bit_width();
  // Fixed-size binary values may be of no bytes; no other fixed-width type is.
  const bool empty_values = type_bits == 0 && type->id() == arrow::TypeId::FixedSizeBinary;
  // Fixed-size lists are refused here because they have a block kind of their own, which convert
  // handles with a child array.
  if ((type_bits <= 0 && !empty_values) || type->id() == arrow::TypeId::FixedSizeList) {
    return std::unexpected(bad(fmt::format("Cannot read a fixed-width block as {}", type->to_string())));
  }
  if (static_cast<uint64_t>(type_bits) != b.bits_per_value) {
    return std::unexpected(bad(fmt::format("A fixed-width block of {} bits per value cannot be read as {}",
                                           b.bits_per_value, type->to_string())));
  }
  // Checked so the multiplication cannot wrap.
  if (b.bits_per_value != 0 && b.num_values > (uint64_t{1} << 60) / b.bits_per_value) {
    return std::unexpected(bad("A fixed-width block claims too many values"));
  }
  // Rounded up to whole bytes: ten 1-bit values need (10 + 7) / 8 = 2. A longer buffer is
  // accepted, a shorter one is an error.
  uint64_t need = (b.num_values * b.bits_per_value + 7) / 8;
  if (b.data.size() < need) {
    return std::unexpected(bad(fmt::format("A fixed-width block of {} values of {} bits has only {} bytes",
                                           b.num_values, b.bits_per_value, b.data.size())));
  }
  arrow::ArrayData d;
  d.type = type;
  d.length = static_cast<int64_t>(b.num_values);
  d.buffers.push_back(std::move(b.data).into_arrow());
  return d;
}

Result<arrow::ArrayData> convert(DataBlock block, const arrow::DataTypeRef& type);

// A writer stores a dictionary's null rows as keys of a null item; when that item's index
// does not fit the column's key type (an Int8 dictionary of 128 values and a null row), the
// keys were widened to 32 bits. Read back, such keys become null keys of the column's type;
// every other key must fit it.
Result<arrow::ArrayData> narrow_widened_keys(FixedWidthDataBlock b, const arrow::DataTypeRef& key_type,
                                             const arrow::ArrayData& values) {
  const uint64_t stored_bits = b.bits_per_value;
  if (stored_bits != 16 && stored_bits != 32 && stored_bits != 64) {
    return std::unexpected(bad(fmt::format("A fixed-width block of {} bits per value cannot be read as {}",
                                           stored_bits, key_type->to_string())));
  }
  const uint64_t sw = stored_bits / 8;
  // Dividing the size instead of multiplying the count avoids an overflow, and makes num_values *
  // sw below safe to compute.
  if (b.num_values > b.data.size() / sw) {
    return std::unexpected(bad(fmt::format("A fixed-width block of {} values of {} bits has only {} bytes",
                                           b.num_values, stored_bits, b.data.size())));
  }
  const uint64_t kw = static_cast<uint64_t>(*key_type->byte_width());
  // The largest key the type can hold: 127 for Int8, 255 for UInt8. Eight-byte unsigned keys are a
  // separate case because shifting a 64-bit value by 64 is undefined.
  const uint64_t key_max = key_type->is_signed_integer() ? (uint64_t{1} << (kw * 8 - 1)) - 1
                                                         : (kw == 8 ? ~uint64_t{0} : (uint64_t{1} << (kw * 8)) - 1);
  const std::span<const uint8_t> stored(b.data.data(), static_cast<size_t>(b.num_values * sw));
  // Starts zeroed, so a null row keeps key 0. That key also passes the later range check in
  // convert_dictionary, since a null row implies a dictionary of at least one item.
  std::vector<uint8_t> out(static_cast<size_t>(b.num_values * kw));
  arrow::BooleanBufferBuilder valid(static_cast<int64_t>(b.num_values));
  int64_t null_count = 0;
  // The stored width, checked against the value count above.
  auto stored_key = [&, sw](uint64_t i) -> uint64_t {
    switch (sw) {
      case 2: return rt::LeValues<uint16_t>(stored)[i];
      case 4: return rt::LeValues<uint32_t>(stored)[i];
      default: return rt::LeValues<uint64_t>(stored)[i];
    }
  };
  for (uint64_t i = 0; i < b.num_values; ++i) {
    const uint64_t raw = stored_key(i);
    // Must come before the null lookup, which would otherwise index past the dictionary's bitmap.
    if (raw >= static_cast<uint64_t>(values.length)) {
      return std::unexpected(bad(
          fmt::format("Dictionary key {} at row {} is outside a dictionary of {} values", raw, i, values.length)));
    }
    // Tested before the key's size: with an Int8 key type and the null item at index 128, key 128
    // exceeds 127 yet is valid as a null row.
    if (values.nulls && values.nulls->is_null(static_cast<int64_t>(raw))) {
      valid.append(false);
      ++null_count;
      continue;  // the key stays 0
    }
    if (raw > key_max) {
      return std::unexpected(bad(fmt::format("Dictionary key {} at row {} does not fit {}", raw, i,
                                             key_type->to_string())));
    }
    // Takes the low-order kw bytes of raw on a little-endian machine; nothing is lost, because raw
    // is at most key_max.
    std::memcpy(out.data() + i * kw, &raw, kw);
    valid.append(true);
  }
  arrow::ArrayData d;
  d.type = key_type;
  d.length = static_cast<int64_t>(b.num_values);
  d.buffers.push_back(arrow::Buffer::from_vector(std::move(out)));
  // Without null rows the array is left with no validity buffer.
  if (null_count > 0) d.nulls = arrow::NullBuffer(valid.finish(), null_count);
  return d;
}

Result<arrow::ArrayData> convert_dictionary(DictionaryDataBlock b, const arrow::DataTypeRef& type) {
  if (type->id() != arrow::TypeId::Dictionary) {
    return std::unexpected(VimraError::internal(fmt::format("Expected Dictionary, got {}", type->debug_string())));
  }
  const auto& key_type = type->dictionary_key();
  // The dictionary is converted before the keys because both the narrowing and the range check
  // need its length, and the narrowing also its nulls.
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData values, convert(std::move(*b.dictionary), type->dictionary_value()));
  if (!key_type->is_integer()) return std::unexpected(bad("Dictionary keys must be integers"));
  arrow::ArrayData keys;
  // Wider stored keys are narrowed. Equal widths go through fixed_width, which also turns down
  // keys stored narrower than the type.
  if (b.indices.bits_per_value > static_cast<uint64_t>(key_type->bit_width())) {
    VIMRA_ASSIGN_OR_RETURN(keys, narrow_widened_keys(std::move(b.indices), key_type, values));
  } else {
    VIMRA_ASSIGN_OR_RETURN(keys, fixed_width(std::move(b.indices), key_type));
  }
  const uint64_t w = static_cast<uint64_t>(*key_type->byte_width());
  const bool is_signed = key_type->is_signed_integer();
  // The keys' bytes were checked against their count by fixed_width.
  const std::span<const uint8_t> key_bytes(keys.buffers[0].data(), static_cast<size_t>(keys.buffers[0].size()));
  auto check_keys = [&]<typename K>() -> Status {
    const rt::LeValues<K> stored(key_bytes);
    for (int64_t i = 0; i < keys.length; ++i) {
      const uint64_t raw = stored[static_cast<size_t>(i)];
      // Keys are read as unsigned, so the sign bit has to be tested separately. An Int8 key of -1
      // reads as 255, which a dictionary of 300 values would otherwise accept.
      const bool negative = is_signed && ((raw >> (w * 8 - 1)) & 1);
      if (negative || raw >= static_cast<uint64_t>(values.length)) {
        return std::unexpected(
            bad(fmt::format("Dictionary key {} at row {} is outside a dictionary of {} values", raw, i, values.length)));
      }
    }
    return {};
  };
  // The key's byte width picks the unsigned type to read with; signedness is dealt with inside the
  // check.
  switch (w) {
    case 1: VIMRA_TRY(check_keys.operator()<uint8_t>()); break;
    case 2: VIMRA_TRY(check_keys.operator()<uint16_t>()); break;
    case 4: VIMRA_TRY(check_keys.operator()<uint32_t>()); break;
    case 8: VIMRA_TRY(check_keys.operator()<uint64_t>()); break;
    default: return std::unexpected(bad(fmt::format("Dictionary keys of {} bytes", w)));
  }
  arrow::ArrayData d;
  d.type = type;
  d.length = keys.length;
  // The dictionary array carries the keys' buffers and nulls, with the values as its single child.
  d.buffers = std::move(keys.buffers);
  d.nulls = std::move(keys.nulls);
  d.children.push_back(std::move(values));
  return d;
}

// Consumes the block and recurses through nullable, list, struct and dictionary blocks, pairing
// each nested block with the matching part of the type. Every branch returns, so the first
// matching kind decides the result.
Result<arrow::ArrayData> convert(DataBlock block, const arrow::DataTypeRef& type) {
  if (block.is<EmptyBlock>()) return arrow::new_null_data(type, 0);
  if (block.is<ConstantDataBlock>()) return std::unexpected(VimraError::not_supported("not yet implemented"));
  if (auto* b = block.get_if<AllNullDataBlock>()) {
    // Bounds the claimed count before it is cast to a signed length and used to build an array.
    // The block has no buffer whose size could contradict the count.
    if (b->num_values > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) * 64) {
      return std::unexpected(bad("An all-null block claims too many values"));
    }
    return arrow::new_null_data(type, static_cast<int64_t>(b->num_values));
  }
  if (auto* b = block.get_if<NullableDataBlock>()) {
    // The wrapped block is converted to the same type, as nullability is not part of it. The inner
    // length then tells how many bits the bitmap must have: 9 values need 2 bytes.
    VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData inner, convert(std::move(*b->data), type));
    uint64_t n = static_cast<uint64_t>(inner.length);
    if (b->nulls.size() < (n + 7) / 8) {
      return std::unexpected(
          bad(fmt::format("A validity bitmap of {} bytes cannot cover {} values", b->nulls.size(), n)));
    }
    arrow::BooleanBuffer bits(std::move(b->nulls).into_arrow(), 0, inner.length);
    inner.nulls = arrow::NullBuffer(std::move(bits));
    return inner;
  }
  if (auto* b = block.get_if<FixedWidthDataBlock>()) return fixed_width(std::move(*b), type);
  if (auto* b = block.get_if<VariableWidthBlock>()) {
    const bool large = type->id() == arrow::TypeId::LargeBinary || type->id() == arrow::TypeId::LargeUtf8;
    const bool small = type->id() == arrow::TypeId::Binary || type->id() == arrow::TypeId::Utf8;
    if (!large && !small) {
      return std::unexpected(bad(fmt::format("Cannot read a variable-width block as {}", type->to_string())));
    }
    // The type fixes the offset width, 64 bits for the large variants and 32 for the others; a
    // mismatch is refused, not converted.
    if (b->bits_per_offset != (large ? 64 : 32)) {
      return std::unexpected(bad(fmt::format("A variable-width block with {}-bit offsets cannot be read as {}",
                                             b->bits_per_offset, type->to_string())));
    }
    arrow::Buffer offsets = std::move(b->offsets).into_arrow();
    arrow::Buffer data = std::move(b->data).into_arrow();
    // Offsets are read as integers: an odd start is copied to an aligned one.
    if (reinterpret_cast<uintptr_t>(offsets.data()) % (large ? 8 : 4) != 0) {
      // Must happen before check_offsets, which reads through a typed pointer. The values are
      // plain bytes and need no such copy.
      offsets = arrow::Buffer::copy_from(offsets.data(), offsets.size());
    }
    if (large) {
      VIMRA_TRY(check_offsets<int64_t>(offsets, b->num_values, static_cast<uint64_t>(data.size())));
    } else {
      VIMRA_TRY(check_offsets<int32_t>(offsets, b->num_values, static_cast<uint64_t>(data.size())));
    }
    arrow::ArrayData d;
    d.type = type;
    d.length = static_cast<int64_t>(b->num_values);
    d.buffers = {std::move(offsets), std::move(data)};
    return d;
  }
  if (auto* b = block.get_if<FixedSizeListBlock>()) {
    if (type->id() != arrow::TypeId::FixedSizeList) {
      return std::unexpected(
          bad(fmt::format("Expected FixedSizeList data type and got {}", type->debug_string())));
    }
    // Refusing a dimension of 0 also protects the remainder and the division further down.
    if (b->dimension == 0 || b->dimension != static_cast<uint64_t>(type->fixed_size())) {
      return std::unexpected(bad(fmt::format("A fixed-size-list block of dimension {} cannot be read as {}",
                                             b->dimension, type->to_string())));
    }
    VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData child, convert(std::move(*b->child), type->field()->data_type()));
    if (static_cast<uint64_t>(child.length) % b->dimension != 0) {
      return std::unexpected(bad("A fixed-size-list block's items do not fill its lists"));
    }
    arrow::ArrayData d;
    d.type = type;
    // The list count comes from the child: 12 items with dimension 4 make 3 lists. The remainder
    // check above ensures that no items are left over.
    d.length = child.length / static_cast<int64_t>(b->dimension);
    d.children.push_back(std::move(child));
    return d;
  }
  if (auto* b = block.get_if<StructDataBlock>()) {
    if (type->id() != arrow::TypeId::Struct) {
      return std::unexpected(VimraError::internal(fmt::format("Expected Struct, got {}", type->debug_string())));
    }
    arrow::ArrayData d;
    d.type = type;
    const auto& fields = type->fields();
    // Limits the loop to indices present in both lists. A block with too few children is reported
    // after the loop.
    size_t n = std::min(fields.size(), b->children.size());
    for (size_t i = 0; i < n; ++i) {
      VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData child, convert(std::move(b->children[i]), fields[i]->data_type()));
      // Each child is compared with the first, so that d.length holds for the whole struct.
      if (i > 0 && child.length != d.children.front().length) {
        return std::unexpected(bad("The children of a struct block differ in length"));
      }
      d.length = child.length;
      d.children.push_back(std::move(child));
    }
    if (d.children.size() != fields.size()) {
      return std::unexpected(bad(fmt::format("A struct block of {} children cannot be read as {}",
                                             b->children.size(), type->to_string())));
    }
    if (b->validity) {
      // Without fields there is no child to take a length from, so the validity bitmap supplies
      // it.
      if (n == 0) d.length = b->validity->len();
      if (b->validity->len() != d.length) {
        return std::unexpected(bad("A struct block's validity does not match its children"));
      }
      d.nulls = std::move(b->validity);
    }
    return d;
  }
  if (auto* b = block.get_if<DictionaryDataBlock>()) return convert_dictionary(std::move(*b), type);
  // Reached by a block that matched none of the kinds above.
  return std::unexpected(VimraError::internal("Cannot convert OpaqueBlock to Arrow"));
}

}  // namespace

// The checks inside convert run whatever the flag says; validate adds Arrow's full validation of
// the finished array, whose failure is returned in place of the data. The block is consumed either
// way.
Result<arrow::ArrayData> to_arrow_data(DataBlock block, const arrow::DataTypeRef& type, bool validate) {
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayData d, convert(std::move(block), type));
  if (validate) {
    VIMRA_TRY(d.validate_full());
  }
  return d;
}

}  // namespace vimra::encoding
