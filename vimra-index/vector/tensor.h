#pragma once
// Dense two-dimensional arrays of the vector index files (IVF centroids, product-quantizer
// codebooks) as the `Tensor` record, and back: one list of the fixed-size-list array per
// tensor row, the values row-major and little-endian.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-file/ivf.pb.h"

namespace vimra::index {

// Shape [rows, dimension] and rows x dimension elements (a stray partial element at the end
// of the data is ignored). Index errors: "only accept 2-D tensor shape, got: [..]", "Tensor
// shape [..] does not match to data len: {}", and a data type without an array form
// (Bfloat16, codes above 7). A dimension past 2^31 - 1 is the array constructor's Arrow error.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> tensor_to_fixed_size_list(const Tensor& tensor);

// The visible lists of `array` as a tensor of shape [lists, list size]. Child values of
// UInt8/16/32/64 and Float16/32/64; any other: Index "pb tensor type not supported: {}".
Result<Tensor> fixed_size_list_to_tensor(const arrow::FixedSizeListArray& array);

// The whole buffer as one record; a malformed one is IO with the decoder's text.
Result<Tensor> decode_tensor(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_tensor(const Tensor& tensor);

}  // namespace vimra::index
