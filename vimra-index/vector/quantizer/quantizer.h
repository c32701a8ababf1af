#pragma once
// One quantizer of any kind, as an IVF index records it and its builders choose it.

#include <cstdint>
#include <string_view>
#include <variant>

#include "vimra-core/error.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/quantizer/sq.h"
#include "vimra-index/vector/storage/flat_storage.h"

namespace vimra::index {

enum class QuantizationType : uint8_t { Flat = 0, Product = 1, Scalar = 2 };

// "FLAT", "PQ", "SQ".
std::string_view to_string(QuantizationType t);

using Quantizer = std::variant<ProductQuantizer, ScalarQuantizer, FlatQuantizer, FlatBinQuantizer>;

QuantizationType quantization_type(const Quantizer& q);

}  // namespace vimra::index
