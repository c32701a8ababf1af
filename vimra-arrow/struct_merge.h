#pragma once
// Column-wise joins of struct arrays holding columns of the same rows: struct columns of
// the same name merge recursively, list-of-struct columns merge their items, and the
// validity of merged structs and of one-sided children is worked out from both sides.
// The two sides often come from two data files of one fragment: where they do not fit
// together (list offsets that differ, nulls in a child that admits none, nothing to merge),
// the merge is an invalid-argument error, never a stop.

#include <optional>

#include "platform/arrow/array.h"

namespace vimra {

arrow::Result<std::shared_ptr<const arrow::StructArray>> merge_struct_columns(const arrow::StructArray& left,
                                                                             const arrow::StructArray& right);
arrow::Result<std::shared_ptr<const arrow::StructArray>> merge_struct_columns_with_fields(
    const arrow::StructArray& left, const arrow::StructArray& right, const arrow::Fields& target);
// Both lists have struct items and neither is entirely null; offsets that differ are
// "Attempt to merge list struct arrays which do not have same offsets".
arrow::Result<std::shared_ptr<const arrow::ListArray>> merge_list_of_struct_columns(const arrow::ListArray& left,
                                                                                   const arrow::ListArray& right);
// One side is entirely null; `tmpl` is the other one (the right one when both are).
arrow::Result<std::shared_ptr<const arrow::ListArray>> merge_list_of_struct_with_null_side(
    const arrow::ListArray& left, const arrow::ListArray& right, const arrow::ListArray& tmpl);
// Valid where either side is valid; a side without a bitmap or entirely null takes no part.
std::optional<arrow::NullBuffer> combine_struct_validity(const std::optional<arrow::NullBuffer>& left,
                                                         const std::optional<arrow::NullBuffer>& right);
// The child with its rows nulled where the parent is null.
arrow::Result<arrow::ArrayRef> mask_child_validity(const arrow::ArrayRef& child,
                                                   const std::optional<arrow::NullBuffer>& parent);

}  // namespace vimra
