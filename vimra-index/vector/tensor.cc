/*
 * Converts vector arrays to and from the `Tensor` record, and the record to and from its bytes. A
 * reader runs decode_tensor and then tensor_to_fixed_size_list; a writer runs
 * fixed_size_list_to_tensor and then encode_tensor. Both conversions take the byte width of an
 * element from element_type, so the two directions agree on the layout.
 */
#include "vimra-index/vector/tensor.h"

#include <fmt/format.h>

#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "vimra-core/arrow_error.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::index {

namespace {

struct ElementType {
  arrow::DataTypeRef type;
  size_t width;
};

// The result is empty for a code without an array form. fixed_size_list_to_tensor dereferences it
// unchecked, so a type added to that function's switch needs a case here too.
std::optional<ElementType> element_type(int code) {
  switch (code) {
    case Tensor::FLOAT16: return ElementType{arrow::float16(), 2};
    case Tensor::FLOAT32: return ElementType{arrow::float32(), 4};
    case Tensor::FLOAT64: return ElementType{arrow::float64(), 8};
    case Tensor::UINT8: return ElementType{arrow::uint8(), 1};
    case Tensor::UINT16: return ElementType{arrow::uint16(), 2};
    case Tensor::UINT32: return ElementType{arrow::uint32(), 4};
    case Tensor::UINT64: return ElementType{arrow::uint64(), 8};
    default: return std::nullopt;
  }
}

std::string shape_text(const Tensor& t) { return fmt::format("[{}]", fmt::join(t.shape(), ", ")); }

}  // namespace

Result<std::shared_ptr<const arrow::FixedSizeListArray>> tensor_to_fixed_size_list(const Tensor& tensor) {
  if (tensor.shape_size() != 2) {
    return std::unexpected(VimraError::index("only accept 2-D tensor shape, got: " + shape_text(tensor)));
  }
  const int code = static_cast<int>(tensor.data_type());
  auto elem = element_type(code);
  if (!elem) {
    const std::string name = code == Tensor::BFLOAT16 ? "Bfloat16" : std::to_string(code);
    return std::unexpected(VimraError::index(fmt::format("tensor data type {} has no array form", name)));
  }
  const std::string& data = tensor.data();
  // Whole elements only: 26 bytes of FLOAT32 count as 6, which fits a shape of [2, 3], and the
  // copy below then takes 24 bytes.
  const uint64_t count = data.size() / elem->width;
  // Widened to 64 bits before multiplying: the product of two 32-bit sizes cannot wrap there and
  // match a short buffer by accident. The row count is also handed to the constructor, since with
  // a dimension of 0 the values cannot tell how many lists there are.
  const uint64_t rows = tensor.shape(0);
  const uint64_t dim = tensor.shape(1);
  if (count != rows * dim) {
    return std::unexpected(
        VimraError::index(fmt::format("Tensor shape {} does not match to data len: {}", shape_text(tensor), count)));
  }
  arrow::ArrayData values;
  values.type = elem->type;
  values.length = static_cast<int64_t>(count);
  values.buffers.push_back(arrow::Buffer::copy_from(data.data(), static_cast<int64_t>(count * elem->width)));
  // A dimension past 2^31 - 1 reads as negative, which the constructor refuses.
  return VIMRA_TRY(arrow::FixedSizeListArray::try_new(arrow::field("item", elem->type, true), static_cast<int32_t>(dim),
                                                 arrow::make_array(std::move(values)), std::nullopt,
                                                 static_cast<int64_t>(rows)));
}

Result<Tensor> fixed_size_list_to_tensor(const arrow::FixedSizeListArray& array) {
  const arrow::Array& values = *array.values();
  Tensor::DataType code;
  switch (values.type_id()) {
    case arrow::TypeId::UInt8: code = Tensor::UINT8; break;
    case arrow::TypeId::UInt16: code = Tensor::UINT16; break;
    case arrow::TypeId::UInt32: code = Tensor::UINT32; break;
    case arrow::TypeId::UInt64: code = Tensor::UINT64; break;
    case arrow::TypeId::Float16: code = Tensor::FLOAT16; break;
    case arrow::TypeId::Float32: code = Tensor::FLOAT32; break;
    case arrow::TypeId::Float64: code = Tensor::FLOAT64; break;
    default:
      return std::unexpected(VimraError::index("pb tensor type not supported: " + values.data_type()->to_string()));
  }
  const size_t width = element_type(code)->width;
  const uint64_t rows = static_cast<uint64_t>(array.length());
  const uint64_t size = static_cast<uint64_t>(array.value_length());
  Tensor t;
  t.set_data_type(code);
  t.add_shape(static_cast<uint32_t>(rows));
  t.add_shape(static_cast<uint32_t>(size));
  // The visible rows of the child values: a sliced array gives only its own lists.
  const uint64_t first = static_cast<uint64_t>(values.offset() + array.value_offset(0));
  // With no values the child's buffer is not touched and the data stays empty. Otherwise the copy
  // starts at the first visible element: a slice starting at list 2 of 4-float lists, over an
  // unsliced child, has first = 8 and skips 32 bytes.
  if (rows * size > 0) {
    const auto* bytes = values.data().buffers.at(0).data() + first * width;
    t.set_data(std::string(reinterpret_cast<const char*>(bytes), rows * size * width));
  }
  return t;
}

Result<Tensor> decode_tensor(std::span<const uint8_t> bytes) {
  return VIMRA_TRY(io::decode_record<Tensor>(bytes));
}

std::vector<uint8_t> encode_tensor(const Tensor& tensor) {
  std::vector<uint8_t> out(tensor.ByteSizeLong());
  // ByteSizeLong above must run first, as it caches the sizes this call writes with. An empty
  // record is skipped because an empty vector's data() may be null.
  if (!out.empty()) tensor.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace vimra::index
