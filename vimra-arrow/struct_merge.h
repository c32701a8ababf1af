#pragma once
// Column-wise joins of struct arrays holding columns of the same rows: struct columns of
// the same name merge recursively, list-of-struct columns merge their items, and the
// validity of merged structs and of one-sided children is worked out from both sides.

#include <optional>

#include "platform/arrow/array.h"

namespace vimra {

std::shared_ptr<const arrow::StructArray> merge_struct_columns(const arrow::StructArray& left,
                                                               const arrow::StructArray& right);
std::shared_ptr<const arrow::StructArray> merge_struct_columns_with_fields(const arrow::StructArray& left,
                                                                           const arrow::StructArray& right,
                                                                           const arrow::Fields& target);
// Both lists have struct items, neither is entirely null, and their offsets are identical.
std::shared_ptr<const arrow::ListArray> merge_list_of_struct_columns(const arrow::ListArray& left,
                                                                     const arrow::ListArray& right);
// One side is entirely null; `tmpl` is the other one (the right one when both are).
std::shared_ptr<const arrow::ListArray> merge_list_of_struct_with_null_side(const arrow::ListArray& left,
                                                                            const arrow::ListArray& right,
                                                                            const arrow::ListArray& tmpl);
// Valid where either side is valid; a side without a bitmap or entirely null takes no part.
std::optional<arrow::NullBuffer> combine_struct_validity(const std::optional<arrow::NullBuffer>& left,
                                                         const std::optional<arrow::NullBuffer>& right);
// The child with its rows nulled where the parent is null.
arrow::ArrayRef mask_child_validity(const arrow::ArrayRef& child, const std::optional<arrow::NullBuffer>& parent);

}  // namespace vimra
