/*
 * Turns a values array and an array of offsets into a list array, with one template serving both
 * the 32-bit and the 64-bit offset widths.
 */
#include "vimra-arrow/list_arrays.h"

namespace vimra {
namespace {

// The buffer slice honours an offsets array that is itself a slice: with 4-byte offsets, an array
// offset of 2 and a length of 3, it starts at byte 8 and spans 12 bytes.
template <typename ListType, typename Offsets>
arrow::Result<std::shared_ptr<const ListType>> make_list(const arrow::ArrayRef& values, const Offsets& offsets) {
  // n lists take n + 1 offsets, so a single offset gives an array of zero lists, while an empty
  // offsets array has no such reading.
  if (offsets.length() == 0) {
    return std::unexpected(arrow::Error::invalid_argument(ListType::class_name() + " needs at least one offset"));
  }
  auto item = arrow::field("item", values->data_type(), true);
  // The offsets' own validity is dropped: every list of the result is valid.
  auto buffer = offsets.data().buffers.at(0).slice(offsets.offset() * static_cast<int64_t>(sizeof(typename ListType::Offset)),
                                                   offsets.length() * static_cast<int64_t>(sizeof(typename ListType::Offset)));
  return ListType::try_new(std::move(item), std::move(buffer), values, std::nullopt);
}

}  // namespace

arrow::Result<std::shared_ptr<const arrow::ListArray>> new_list_array(const arrow::ArrayRef& values,
                                                                      const arrow::Int32Array& offsets) {
  return make_list<arrow::ListArray>(values, offsets);
}

arrow::Result<std::shared_ptr<const arrow::LargeListArray>> new_list_array(const arrow::ArrayRef& values,
                                                                           const arrow::Int64Array& offsets) {
  return make_list<arrow::LargeListArray>(values, offsets);
}

}  // namespace vimra
