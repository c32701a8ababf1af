/*
 * Maps a quantizer variant to its kind and a kind to its short text; both flat alternatives, and a
 * kind outside the named cases, come out as FLAT.
 */
#include "vimra-index/vector/quantizer/quantizer.h"

namespace vimra::index {

std::string_view to_string(QuantizationType t) {
  switch (t) {
    case QuantizationType::Product: return "PQ";
    case QuantizationType::Scalar: return "SQ";
    default: return "FLAT";
  }
}

QuantizationType quantization_type(const Quantizer& q) {
  if (std::holds_alternative<ProductQuantizer>(q)) return QuantizationType::Product;
  if (std::holds_alternative<ScalarQuantizer>(q)) return QuantizationType::Scalar;
  return QuantizationType::Flat;
}

}  // namespace vimra::index
