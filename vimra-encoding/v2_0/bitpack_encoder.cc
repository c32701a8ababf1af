/*
 * Shrinks pages of integers by bit-packing them in fixed-size chunks, and merges the children of a
 * struct into one fixed-width buffer with a row's fields together. The packing width is found in a
 * separate pass: compute_compressed_bit_width scans the arrays, while encode uses the width stored
 * in the encoder and does not look at the values to confirm it. Both encode methods take page
 * buffer numbers from the caller's buffer_index, so the order in which they advance it decides
 * which number each buffer gets in the encoding. Errors come back as Result values.
 */
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/fastlanes/fastlanes.h"

namespace vimra::encoding {

namespace {

// Refused rather than stopping: a wrong type handed in must not end the process.
constexpr const char* kUnsupportedType =
    "BitpackedForNonNegArrayEncoder only supports data types of UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, "
    "Int64";

// Signed and unsigned types of one size give the same answer, since packing works on the raw bits.
// A type outside these eight gives nullopt, which callers turn into the kUnsupportedType error.
std::optional<uint64_t> word_bits(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::TypeId::Int8: case arrow::TypeId::UInt8: return 8;
    case arrow::TypeId::Int16: case arrow::TypeId::UInt16: return 16;
    case arrow::TypeId::Int32: case arrow::TypeId::UInt32: return 32;
    case arrow::TypeId::Int64: case arrow::TypeId::UInt64: return 64;
    default: return std::nullopt;
  }
}

// The size of T alone picks the kernel. The input must be one whole chunk and the output exactly
// the words that chunk packs into.
template <typename T>
Status pack_chunk(uint64_t w, std::span<const T> in, std::span<T> out) {
  if constexpr (sizeof(T) == 1) return fastlanes_pack_u8(w, in, out);
  if constexpr (sizeof(T) == 2) return fastlanes_pack_u16(w, in, out);
  if constexpr (sizeof(T) == 4) return fastlanes_pack_u32(w, in, out);
  if constexpr (sizeof(T) == 8) return fastlanes_pack_u64(w, in, out);
}

// Packs whole chunks straight from the input and the remainder through a padded copy. With 2500
// values there are 3 chunks: two are packed in place and the last carries 452 values. Empty input
// gives an empty buffer and no kernel call.
template <typename T>
Result<arrow::Buffer> pack_words(std::span<const T> values, uint64_t w) {
  const size_t n = values.size();
  const size_t chunks = (n + ELEMS_PER_CHUNK - 1) / ELEMS_PER_CHUNK;
  const size_t words = packed_words<T>(w);
  // Every word is written by exactly one pack call, so the output is not zeroed first.
  arrow::MutableBuffer out;
  out.resize_uninitialized(static_cast<int64_t>(chunks * words * sizeof(T)));
  T* dst = out.typed_data<T>();
  const size_t full = n / ELEMS_PER_CHUNK;
  for (size_t c = 0; c < full; ++c) {
    VIMRA_TRY(pack_chunk<T>(w, values.subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK), {dst + c * words, words}));
  }
  // The kernel reads a full chunk, so the tail is copied into a chunk-sized buffer first; reading
  // it in place would run past the end of values.
  if (size_t r = n % ELEMS_PER_CHUNK; r != 0) {
    auto chunk = new_chunk_buffer<T>();
    std::memcpy(chunk.data(), values.data() + full * ELEMS_PER_CHUNK, r * sizeof(T));
    VIMRA_TRY(pack_chunk<T>(w, std::span<const T>(chunk), {dst + full * words, words}));
  }
  return std::move(out).finish();
}

Result<arrow::Buffer> pack_block(FixedWidthDataBlock& b, uint64_t t, uint64_t w) {
  // The word size comes from the data type, not from the block, so this checks that the two agree
  // before the bytes are read as words: 1000 values at 16 bits must hold 2000 bytes.
  if (b.data.size() != b.num_values * t / 8) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "A block of {} values of {} bits holds {} bytes", b.num_values, t, b.data.size())));
  }
  switch (t) {
    case 8: return pack_words<uint8_t>(b.data.bytes(), w);
    case 16: {
      VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint16_t>());
      return pack_words<uint16_t>(v.values, w);
    }
    case 32: {
      VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint32_t>());
      return pack_words<uint32_t>(v.values, w);
    }
    default: {
      VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint64_t>());
      return pack_words<uint64_t>(v.values, w);
    }
  }
}

// ORs the values together; the result has the same highest set bit as the largest of them. Values
// are read as unsigned, so an Int8 of -1 counts as 255 and needs all 8 bits.
template <typename T>
uint64_t or_of(const arrow::Array& a) {
  const auto& d = a.data();
  // Adding the offset lines v[i] up with is_null(i) when the array is a slice of a larger one.
  const T* v = d.buffers[0].typed_data<T>() + d.offset;
  uint64_t acc = 0;
  for (int64_t i = 0; i < d.length; ++i) {
    // Whatever bits lie under a null are left out, so they cannot widen the page.
    if (!a.is_null(i)) acc |= static_cast<uint64_t>(v[i]);
  }
  return acc;
}

}  // namespace

// One width serves all the arrays, which must be non-empty and share the type of the first, as
// only that one is examined.
Result<uint64_t> compute_compressed_bit_width(const std::vector<arrow::ArrayRef>& arrays) {
  auto t = word_bits(*arrays.front()->data_type());
  if (!t) return std::unexpected(VimraError::internal(kUnsupportedType));
  uint64_t acc = 0;
  for (const auto& a : arrays) {
    switch (*t) {
      case 8: acc |= or_of<uint8_t>(*a); break;
      case 16: acc |= or_of<uint16_t>(*a); break;
      case 32: acc |= or_of<uint32_t>(*a); break;
      default: acc |= or_of<uint64_t>(*a); break;
    }
  }
  // For the values 3, 9 and 4 the OR is 15, which has 60 leading zeros in 64 bits, so the width is
  // 4.
  uint64_t width = acc == 0 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(acc));
  // All-zero or all-null input would give width 0, which encode refuses, so the floor is 1.
  return std::max<uint64_t>(width, 1);
}

std::string BitpackedForNonNegArrayEncoder::debug_string() const {
  return fmt::format("BitpackedForNonNegArrayEncoder {{ compressed_bit_width: {}, original_data_type: {} }}",
                     compressed_bit_width_, original_data_type_->to_string());
}

// Takes a fixed-width block, bare or inside a nullable one, and returns it packed. Nulls are
// carried beside the packed values rather than removed, so the row count does not change.
Result<EncodedArray> BitpackedForNonNegArrayEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                                            uint32_t& buffer_index) const {
  constexpr const char* kBadBlock =
      "Bitpacking only supports fixed width data blocks or a nullable data block with fixed width data block inside "
      "or a all null data block";
  // An all-null block has no values to pack. It returns before the type and width checks and takes
  // no buffer number.
  if (data.is<AllNullDataBlock>()) {
    pb::ArrayEncoding e;
    e.mutable_nullable()->mutable_all_nulls();
    return EncodedArray{std::move(data), std::move(e)};
  }
  FixedWidthDataBlock* fw = nullptr;
  std::optional<uint32_t> validity_index;
  if (auto* nb = data.get_if<NullableDataBlock>()) {
    // The validity buffer is numbered before the values: starting from 4, validity gets 4 and the
    // packed data gets 5.
    validity_index = buffer_index++;
    fw = nb->data->get_if<FixedWidthDataBlock>();
  } else {
    fw = data.get_if<FixedWidthDataBlock>();
  }
  if (fw == nullptr) return std::unexpected(VimraError::invalid_input(kBadBlock));
  auto t = word_bits(*data_type);
  if (!t) return std::unexpected(VimraError::internal(kUnsupportedType));
  const uint64_t w = compressed_bit_width_;
  if (w < 1 || w > *t) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("internal error: entered unreachable code: Unsupported width: {}", w)));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::Buffer packed, pack_block(*fw, *t, w));
  const uint32_t packed_index = buffer_index++;
  // The new block declares w bits per value but keeps the original row count. Its buffer is padded
  // to whole chunks, so its size cannot be worked out from rows times width.
  DataBlock packed_block(FixedWidthDataBlock{VimraBuffer::borrowed(std::move(packed)), w, fw->num_values,
                                             BlockInfo::create()});
  pb::ArrayEncoding values;
  auto* bp = values.mutable_bitpacked_for_non_neg();
  bp->set_compressed_bits_per_value(w);
  bp->set_uncompressed_bits_per_value(*t);
  bp->mutable_buffer()->set_buffer_index(packed_index);
  bp->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  if (!validity_index) return EncodedArray{std::move(packed_block), std::move(values)};
  // Until here fw pointed into data. The validity bitmap is now moved out of it unchanged, at 1
  // bit per row.
  auto& nb = data.as<NullableDataBlock>();
  DataBlock out(NullableDataBlock{std::make_unique<DataBlock>(std::move(packed_block)), std::move(nb.nulls),
                                  BlockInfo::create()});
  return EncodedArray{std::move(out), build_some_null_record(make_flat_encoding(1, *validity_index, std::nullopt),
                                                             std::move(values))};
}

// ---- packed structs ----

std::string PackedStructEncoder::debug_string() const {
  std::string inner;
  for (size_t i = 0; i < inner_encoders_.size(); ++i) inner += (i ? ", " : "") + inner_encoders_[i]->debug_string();
  return fmt::format("PackedStructEncoder {{ inner_encoders: [{}] }}", inner);
}

// Encodes each child with its own encoder, then zips the resulting columns into one buffer.
// Children must come out as fixed-width data; one that comes out nullable is refused.
Result<EncodedArray> PackedStructEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                                 uint32_t& buffer_index) const {
  if (data.is<NullableDataBlock>()) {
    // Struct-level nulls have no place in a packed page: refused rather than lost.
    return std::unexpected(VimraError::invalid_input("Packed struct encoder cannot store null struct rows"));
  }
  auto* st = data.get_if<StructDataBlock>();
  if (st == nullptr || data_type->id() != arrow::TypeId::Struct) {
    return std::unexpected(VimraError::invalid_input("Struct datatype expected"));
  }
  if (st->children.empty() || data_type->fields().empty() || inner_encoders_.empty()) {
    return std::unexpected(VimraError::invalid_input("Packed struct encoder needs at least one child"));
  }
  const size_t n = std::min({st->children.size(), inner_encoders_.size(), data_type->fields().size()});
  std::vector<std::pair<VimraBuffer, uint64_t>> columns;
  pb::ArrayEncoding e;
  auto* ps = e.mutable_packed_struct();
  uint64_t total_bits = 0;
  uint64_t rows = 0;
  for (size_t i = 0; i < n; ++i) {
    // Each child numbers its buffers from 0 in a counter of its own, because those buffers do not
    // reach the page separately. Just the zipped buffer takes a number from buffer_index.
    uint32_t child_index = 0;
    VIMRA_ASSIGN_OR_RETURN(EncodedArray child,
                           inner_encoders_[i]->encode(std::move(st->children[i]), data_type->fields()[i]->data_type(),
                                                      child_index));
    *ps->add_inner() = std::move(child.encoding);
    FixedWidthDataBlock fw;
    if (auto* f = child.data.get_if<FixedWidthDataBlock>()) {
      fw = std::move(*f);
    } else if (auto* l = child.data.get_if<FixedSizeListBlock>()) {
      // Two failures are kept apart here: an error from flattening is passed on, while an empty
      // optional means the list cannot be laid out as plain fixed-width values.
      VIMRA_ASSIGN_OR_RETURN(auto flat, flatten_fixed_width(std::move(*l)));
      if (!flat) {
        return std::unexpected(
            VimraError::invalid_input("Packed struct encoder cannot pack nullable fixed-width data blocks"));
      }
      fw = std::move(*flat);
    } else {
      return std::unexpected(VimraError::invalid_input(
          "Packed struct encoder currently only implemented for fixed-width data blocks"));
    }
    if (i == 0) rows = fw.num_values;
    // The row width is the sum of the child widths: children of 32 and 64 bits make rows of 96
    // bits.
    total_bits += fw.bits_per_value;
    columns.emplace_back(std::move(fw.data), fw.bits_per_value);
  }
  VIMRA_ASSIGN_OR_RETURN(VimraBuffer packed, VimraBuffer::zip_into_one(std::move(columns), rows));
  const uint32_t index = buffer_index++;
  ps->mutable_buffer()->set_buffer_index(index);
  ps->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  return EncodedArray{DataBlock(FixedWidthDataBlock{std::move(packed), total_bits, rows, BlockInfo::create()}),
                      std::move(e)};
}

}  // namespace vimra::encoding
