/*
 * Turns one batch of leaf arrays into one page by picking a layout and handing the values to it.
 * Empty and entirely null batches leave early. Other batches become a data block that loses its
 * outer validity, because the level builders carry the nulls, and then goes to mini-block with a
 * dictionary, plain mini-block or full-zip. The order of these decisions matters: the dictionary
 * test and the size test read statistics of the stripped block, and the layout encoders expect the
 * validity to be gone already.
 */
#include "vimra-encoding/structural/page_encoder.h"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>
#include <unordered_map>

#include "platform/rt/env.h"
#include "vimra-encoding/compression/compression.h"

namespace vimra::encoding {

// Takes the block by value and gives back the same data minus one layer of validity. A nullable
// block yields its inner block; a struct drops its own validity and has each child stripped by
// recursion; other blocks pass through unchanged. An all-null block has no inner values to return,
// hence the check, which also applies to struct children.
DataBlock remove_outer_validity(DataBlock block) {
  VIMRA_CHECK(!block.is<AllNullDataBlock>(), "Cannot remove validity on all-null data");
  if (auto* n = block.get_if<NullableDataBlock>()) {
    DataBlock inner = std::move(*n->data);
    return inner;
  }
  if (auto* st = block.get_if<StructDataBlock>()) {
    for (auto& c : st->children) c = remove_outer_validity(std::move(c));
    st->validity.reset();
    return block;
  }
  return block;
}

// Limited to 128-bit fixed-width and variable-width blocks, the same kinds dictionary_encode
// accepts for 32- and 64-bit offsets. A missing cardinality statistic counts as a no.
bool should_dictionary_encode(const DataBlock& block, const Field& field, const EncodingSettings& settings) {
  const auto* fw = block.get_if<FixedWidthDataBlock>();
  if (!(fw != nullptr && fw->bits_per_value == 128) && !block.is<VariableWidthBlock>()) return false;
  const uint64_t too_small = settings.number("VIMRA_ENCODING_DICT_TOO_SMALL", 100);
  const uint64_t num_values = block.num_values();
  if (num_values < too_small) return false;
  uint64_t divisor;
  // Field metadata wins over the setting. A metadata value that does not parse becomes 2 and does
  // not fall back to the setting.
  if (auto it = field.metadata.find(kDictDivisorKey); it != field.metadata.end()) {
    divisor = rt::parse_decimal<uint64_t>(it->second).value_or(2);
  } else {
    divisor = settings.number("VIMRA_ENCODING_DICT_DIVISOR", 2);
  }
  // A divisor of 0 leaves no threshold to compare against.
  if (divisor == 0) return false;
  const uint64_t max_cardinality = settings.number("VIMRA_ENCODING_DICT_MAX_CARDINALITY", 100000);
  // With divisor 2 and a cap of 100000, 1000 values give a threshold of 500, so 499 distinct
  // values qualify and 500 do not; 1000000 values are held to the cap.
  const uint64_t threshold = std::min(max_cardinality, num_values / divisor);
  auto cardinality = first_stat_value(block, Stat::Cardinality);
  if (!cardinality) return false;
  return *cardinality < threshold;
}

namespace {

struct U128Hash {
  size_t operator()(u128 v) const {
    // The high half is multiplied by 31 before the XOR, so a value whose two halves are equal does
    // not simply cancel to 0.
    return std::hash<uint64_t>()(static_cast<uint64_t>(v)) ^ (std::hash<uint64_t>()(static_cast<uint64_t>(v >> 64)) * 31);
  }
};

template <typename Index>
FixedWidthDataBlock index_block(std::vector<Index> indices) {
  FixedWidthDataBlock out;
  out.num_values = indices.size();
  out.bits_per_value = sizeof(Index) * 8;
  std::vector<uint8_t> bytes(indices.size() * sizeof(Index));
  // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), indices.data(), bytes.size());
  out.data = VimraBuffer::owned(std::move(bytes));
  return out;
}

// O is the offset type and also the index type, so 32-bit offsets give 32-bit indices. For "a",
// "b", "a" the indices are 0, 1, 0, the dictionary bytes "ab" and its offsets 0, 1, 2.
template <typename O>
Result<DictionaryEncoded> dictionary_encode_variable(const VariableWidthBlock& vw) {
  // n values need n + 1 offsets, since each value ends where the next one begins.
  if (vw.offsets.size() < (vw.num_values + 1) * sizeof(O)) {
    return std::unexpected(VimraError::invalid_input("a variable-width block is shorter than its offsets"));
  }
  auto offset = [&](uint64_t i) {
    O v;
    std::memcpy(&v, vw.offsets.data() + i * sizeof(O), sizeof(O));
    return v;
  };
  const uint8_t* data = vw.data.data();
  // The keys are views into the input's data buffer, so that buffer has to stay in place while the
  // map is in use.
  std::unordered_map<std::string_view, O> seen;
  std::vector<O> indices;
  indices.reserve(vw.num_values);
  std::vector<uint8_t> dict_bytes;
  std::vector<O> dict_offsets{0};
  for (uint64_t i = 0; i < vw.num_values; ++i) {
    std::string_view v(reinterpret_cast<const char*>(data) + offset(i), static_cast<size_t>(offset(i + 1) - offset(i)));
    // seen.size() is read before the insertion, so a new value gets the next free index and a
    // repeated one keeps the index of its first appearance.
    auto [it, inserted] = seen.try_emplace(v, static_cast<O>(seen.size()));
    if (inserted) {
      dict_bytes.insert(dict_bytes.end(), v.begin(), v.end());
      dict_offsets.push_back(static_cast<O>(dict_bytes.size()));
    }
    indices.push_back(it->second);
  }
  VariableWidthBlock dict;
  dict.num_values = dict_offsets.size() - 1;
  dict.bits_per_offset = sizeof(O) * 8;
  dict.data = VimraBuffer::owned(std::move(dict_bytes));
  std::vector<uint8_t> ob(dict_offsets.size() * sizeof(O));
  std::memcpy(ob.data(), dict_offsets.data(), ob.size());
  dict.offsets = VimraBuffer::owned(std::move(ob));
  DataBlock idx = index_block(std::move(indices));
  // Callers are promised indices with statistics computed, and the block was built by hand just
  // above.
  VIMRA_TRY(idx.compute_stat());
  return DictionaryEncoded{std::move(idx), DataBlock(std::move(dict))};
}

}  // namespace

Result<DictionaryEncoded> dictionary_encode(const DataBlock& block) {
  if (const auto* fw = block.get_if<FixedWidthDataBlock>(); fw != nullptr && fw->bits_per_value == 128) {
    const uint8_t* data = fw->data.data();
    if (fw->data.size() < fw->num_values * 16) {
      return std::unexpected(VimraError::invalid_input("a 128-bit block is shorter than its values"));
    }
    // Equality is on all 128 bits, whatever type the field gives them. Indices are 32-bit here,
    // numbered in order of first appearance as in the variable-width case.
    std::unordered_map<u128, int32_t, U128Hash> seen;
    std::vector<int32_t> indices;
    indices.reserve(fw->num_values);
    std::vector<uint8_t> dict;
    for (uint64_t i = 0; i < fw->num_values; ++i) {
      u128 v;
      std::memcpy(&v, data + i * 16, 16);
      auto [it, inserted] = seen.try_emplace(v, static_cast<int32_t>(seen.size()));
      if (inserted) dict.insert(dict.end(), data + i * 16, data + i * 16 + 16);
      indices.push_back(it->second);
    }
    FixedWidthDataBlock d;
    d.bits_per_value = 128;
    d.num_values = seen.size();
    d.data = VimraBuffer::owned(std::move(dict));
    DataBlock idx = index_block(std::move(indices));
    VIMRA_TRY(idx.compute_stat());
    return DictionaryEncoded{std::move(idx), DataBlock(std::move(d))};
  }
  if (const auto* vw = block.get_if<VariableWidthBlock>()) {
    if (vw->bits_per_offset == 32) return dictionary_encode_variable<int32_t>(*vw);
    if (vw->bits_per_offset == 64) return dictionary_encode_variable<int64_t>(*vw);
  }
  return std::unexpected(VimraError::invalid_input(
      fmt::format("Cannot dictionary-encode a data block of type {}", block.name())));
}

namespace {

// Full-zip stores whole bytes per value; a bit-packed leaf has no byte position to zip at.
bool has_sub_byte_values(const DataBlock& block) {
  if (const auto* fw = block.get_if<FixedWidthDataBlock>()) return fw->bits_per_value % 8 != 0;
  // A list of 1-bit values is as unaligned as the values themselves, so wrappers are looked
  // through down to the leaf.
  if (const auto* fsl = block.get_if<FixedSizeListBlock>()) return has_sub_byte_values(*fsl->child);
  if (const auto* n = block.get_if<NullableDataBlock>()) return has_sub_byte_values(*n->data);
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<EncodedPage> encode_structural_primitive(std::vector<arrow::ArrayRef> arrays,
                                                std::vector<RepDefBuilder> repdefs, const Field& field,
                                                const std::shared_ptr<const CompressionStrategy>& compression_strategy,
                                                const std::shared_ptr<const arrow::Metadata>& encoding_metadata,
                                                uint64_t row_number, uint64_t num_rows, uint32_t column_idx,
                                                const EncodingSettings& settings) {
  uint64_t num_values = 0, num_nulls = 0;
  for (const auto& a : arrays) {
    num_values += static_cast<uint64_t>(a->length());
    num_nulls += static_cast<uint64_t>(a->logical_null_count());
  }
  // No values does not mean no rows: a batch of empty or null lists still has rows, and the levels
  // describe them.
  if (num_values == 0) return encode_complex_all_null_page(repdefs, row_number, num_rows, column_idx);
  // This has to come before the block is built and stripped, because remove_outer_validity refuses
  // an all-null block. The simple form stores no levels, so a single builder with more than plain
  // validity forces the complex form.
  if (num_nulls == num_values) {
    const bool simple = std::all_of(repdefs.begin(), repdefs.end(),
                                    [](const RepDefBuilder& b) { return b.is_simple_validity(); });
    if (simple) return encode_simple_all_null_page(num_values, row_number, column_idx);
    return encode_complex_all_null_page(repdefs, row_number, num_rows, column_idx);
  }

  VIMRA_ASSIGN_OR_RETURN(DataBlock block, DataBlock::from_arrays(arrays, num_values));
  arrays.clear();
  if (const auto* st = block.get_if<StructDataBlock>()) {
    for (const auto& c : st->children) {
      const DataBlock* leaf = &c;
      // Children still have their validity at this point, so the width is read from beneath it.
      if (const auto* n = c.get_if<NullableDataBlock>()) leaf = n->data.get();
      const auto* fw = leaf->get_if<FixedWidthDataBlock>();
      if (fw == nullptr) {
        return std::unexpected(
            VimraError::invalid_input("packed struct encoding currently only supports fixed-width fields."));
      }
      // A packed row lays its children at byte offsets: a child of a fraction of a byte
      // would shift every child after it, and the rows would read back as other values.
      if (fw->bits_per_value % 8 != 0) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "packed struct field {} has a child of {} bits: packed struct children must be whole bytes", field.name,
            fw->bits_per_value)));
      }
    }
  }
  block = remove_outer_validity(std::move(block));

  // Decided before the structural encoding key is read, so a block that qualifies goes to
  // mini-block whatever the key says.
  if (should_dictionary_encode(block, field, settings)) {
    VIMRA_ASSIGN_OR_RETURN(auto dict, dictionary_encode(block));
    return encode_miniblock_page(column_idx, field, *compression_strategy, std::move(dict.indices),
                                 std::move(dict.dictionary), repdefs, row_number, num_rows);
  }

  std::optional<std::string> forced;
  if (encoding_metadata) {
    if (auto it = encoding_metadata->find(kStructuralEncodingKey); it != encoding_metadata->end()) {
      // Lowercased so that "MiniBlock" and "miniblock" select the same layout.
      forced = lower(it->second);
    }
  }
  bool miniblock;
  if (forced) {
    miniblock = *forced == "miniblock";
  } else {
    // Values of up to 255 bytes go to mini-block, 256 and above to full-zip. Without the statistic
    // the choice is full-zip.
    auto max_len = first_stat_value(block, Stat::MaxLength);
    miniblock = max_len && *max_len < 256;
  }
  if (miniblock) {
    return encode_miniblock_page(column_idx, field, *compression_strategy, std::move(block), std::nullopt, repdefs,
                                 row_number, num_rows);
  }
  if (!forced || *forced == "fullzip") {
    if (block.is<StructDataBlock>()) {
      return std::unexpected(VimraError::not_supported(fmt::format(
          "packed struct field {} has rows of 256 bytes or more, which full-zip pages cannot store", field.name)));
    }
    if (has_sub_byte_values(block)) {
      return std::unexpected(VimraError::not_supported(fmt::format(
          "Non-byte aligned full-zip compression not yet supported (field {})", field.name)));
    }
    return encode_fullzip_page(column_idx, field, *compression_strategy, std::move(block), repdefs, row_number,
                               num_rows);
  }
  // Reached only when the metadata key holds something other than "miniblock" or "fullzip".
  return std::unexpected(VimraError::invalid_input(fmt::format(
      "Cannot determine structural encoding for field {}.  This typically indicates an invalid value of the field "
      "metadata key {}",
      field.name, kStructuralEncodingKey)));
}

}  // namespace vimra::encoding
