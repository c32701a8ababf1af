#pragma once
// Scaling vectors to unit Euclidean length (for the cosine distance). Float16, Float32 and
// Float64 only; other element types give the schema error
// "Normalize only supports float array, got: <type>". A zero vector becomes NaN.

#include "platform/arrow/array.h"

namespace vimra::linalg {

// Every run of list-size values of the child (a shorter final run by its own norm); the
// item field and the row mask are shared with the input.
arrow::Result<std::shared_ptr<const arrow::FixedSizeListArray>> normalize_vectors(
    const arrow::FixedSizeListArray& vectors);

// All values of a primitive array as one vector; the mask is not carried.
arrow::Result<arrow::ArrayRef> normalize_vector(const arrow::Array& vector);

}  // namespace vimra::linalg
