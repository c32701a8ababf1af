// The page encoder of format 2.1: one flushed batch of a leaf column's arrays with their
// levels becomes one page in the all-null, mini-block or full-zip layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/field.h"
#include "vimra-core/field.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/encoding_settings.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/structural/repdef.h"

namespace vimra::encoding {

class CompressionStrategy;

inline constexpr const char* kStructuralEncodingKey = "vimra-encoding:structural-encoding";
inline constexpr const char* kDictDivisorKey = "vimra-encoding:dict-divisor";

// One page of a leaf column from its accumulated arrays and their level builders.
Result<EncodedPage> encode_structural_primitive(std::vector<arrow::ArrayRef> arrays,
                                                std::vector<RepDefBuilder> repdefs, const Field& field,
                                                const std::shared_ptr<const CompressionStrategy>& compression_strategy,
                                                const std::shared_ptr<const arrow::Metadata>& encoding_metadata,
                                                uint64_t row_number, uint64_t num_rows, uint32_t column_idx,
                                                const EncodingSettings& settings);

// The block without its outermost validity, which the definition levels carry instead.
// Never given an AllNull block.
DataBlock remove_outer_validity(DataBlock block);

// Whether the page encoder would dictionary-encode this block (outer validity removed).
bool should_dictionary_encode(const DataBlock& block, const Field& field, const EncodingSettings& settings);

struct DictionaryEncoded {
  DataBlock indices;     // FixedWidth 32- or 64-bit, statistics computed
  DataBlock dictionary;  // distinct values in order of first appearance
};
// Only FixedWidth 128-bit and VariableWidth blocks.
Result<DictionaryEncoded> dictionary_encode(const DataBlock& block);

// The layouts, given a block whose outer validity is removed.
Result<EncodedPage> encode_miniblock_page(uint32_t column_idx, const Field& field,
                                          const CompressionStrategy& compression_strategy, DataBlock block,
                                          std::optional<DataBlock> dictionary,
                                          const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                          uint64_t num_rows);
Result<EncodedPage> encode_fullzip_page(uint32_t column_idx, const Field& field,
                                        const CompressionStrategy& compression_strategy, DataBlock block,
                                        const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                        uint64_t num_rows);
EncodedPage encode_simple_all_null_page(uint64_t num_values, uint64_t row_number, uint32_t column_idx);
EncodedPage encode_complex_all_null_page(const std::vector<RepDefBuilder>& repdefs, uint64_t row_number,
                                         uint64_t num_rows, uint32_t column_idx);

}  // namespace vimra::encoding
