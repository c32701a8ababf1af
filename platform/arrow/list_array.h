#pragma once
// List arrays: variable-length (32- and 64-bit offsets) and fixed-size.

#include <optional>
#include <span>

#include "platform/arrow/array_base.h"
#include "platform/arrow/field.h"
#include "platform/rt/try.h"
#include "platform/utf8/quoted.h"

namespace arrow {

template <typename O>
class GenericListArray final : public Array {
 public:
  using Offset = O;
  static constexpr TypeId kId = sizeof(O) == 4 ? TypeId::List : TypeId::LargeList;

  explicit GenericListArray(ArrayData d) : Array(std::move(d)) {
    static constexpr O kZero[1] = {0};
    offsets_ = data().buffers[0].size() == 0 ? kZero : data().buffers[0].template typed_data<O>() + offset();
    values_ = make_array(data().children.at(0));
  }

  // Validating: offsets (length + 1 values) monotonic and inside `values`; the values'
  // type must be the item field's; a non-nullable item field admits no nulls.
  static Result<std::shared_ptr<const GenericListArray>> try_new(FieldRef item, Buffer offsets, ArrayRef values,
                                                                 std::optional<NullBuffer> nulls) {
    if (!item->is_nullable() && values->null_count() > 0) {
      return std::unexpected(Error::invalid_argument("Non-nullable field of " + class_name() + " " +
                                                     utf8::debug_quoted(item->name()) + " cannot contain nulls"));
    }
    ArrayData d;
    d.type = sizeof(O) == 4 ? list(std::move(item)) : large_list(std::move(item));
    int64_t n = offsets.size() / static_cast<int64_t>(sizeof(O));
    d.length = n == 0 ? 0 : n - 1;
    d.buffers = {std::move(offsets)};
    d.nulls = std::move(nulls);
    d.children = {values->data()};
    VIMRA_TRY(d.validate_full());
    return std::make_shared<const GenericListArray>(std::move(d));
  }
  static std::string class_name() { return sizeof(O) == 4 ? "ListArray" : "LargeListArray"; }

  const FieldRef& value_field() const { return data_type()->field(); }
  // All child values (not only this slice's); index with value_offsets().
  const ArrayRef& values() const { return values_; }
  std::span<const O> value_offsets() const { return {offsets_, static_cast<size_t>(length() + 1)}; }
  int64_t value_offset(int64_t i) const { return static_cast<int64_t>(offsets_[i]); }
  int64_t value_length(int64_t i) const { return static_cast<int64_t>(offsets_[i + 1] - offsets_[i]); }
  ArrayRef value(int64_t i) const { return values_->slice(value_offset(i), value_length(i)); }

 private:
  const O* offsets_;
  ArrayRef values_;
};

using ListArray = GenericListArray<int32_t>;
using LargeListArray = GenericListArray<int64_t>;

class FixedSizeListArray final : public Array {
 public:
  explicit FixedSizeListArray(ArrayData d) : Array(std::move(d)) {
    size_ = data_type()->fixed_size();
    values_ = make_array(data().children.at(0));
  }

  // Validating: `values` holds at least len * size values of the item type; the row
  // count is values.length / size (or `len` when given, needed for size 0).
  static Result<std::shared_ptr<const FixedSizeListArray>> try_new(FieldRef item, int32_t size, ArrayRef values,
                                                                   std::optional<NullBuffer> nulls,
                                                                   std::optional<int64_t> len = std::nullopt);
  // One list per `size` values (a trailing partial list is left out), child field "item"
  // (nullable), no row nulls; the values are shared, not copied.
  static Result<std::shared_ptr<const FixedSizeListArray>> try_new_from_values(ArrayRef values, int32_t size) {
    int64_t n = size > 0 ? values->length() / size : 0;
    auto item = field("item", values->data_type(), true);
    return try_new(std::move(item), size, std::move(values), std::nullopt, n);
  }

  int32_t value_length() const { return size_; }
  // All child values; row i holds values [(offset + i) * size, +size).
  const ArrayRef& values() const { return values_; }
  const FieldRef& value_field() const { return data_type()->field(); }
  int64_t value_offset(int64_t i) const { return (offset() + i) * size_; }
  ArrayRef value(int64_t i) const { return values_->slice(value_offset(i), size_); }

 private:
  int32_t size_;
  ArrayRef values_;
};

}  // namespace arrow
