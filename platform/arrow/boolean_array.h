#pragma once
// Bit-packed booleans, and the Null array (length only, every row null).

#include <optional>
#include <vector>

#include "platform/arrow/array_base.h"

namespace arrow {

class BooleanArray final : public Array {
 public:
  explicit BooleanArray(ArrayData d) : Array(std::move(d)) {}
  static std::shared_ptr<const BooleanArray> from_bits(BooleanBuffer values, std::optional<NullBuffer> nulls = std::nullopt);
  static Result<std::shared_ptr<const BooleanArray>> try_new(BooleanBuffer values, std::optional<NullBuffer> nulls);
  static std::shared_ptr<const BooleanArray> from_vector(const std::vector<bool>& v);
  static std::shared_ptr<const BooleanArray> from_optional(const std::vector<std::optional<bool>>& v);

  bool value(int64_t i) const { return bit_util::get_bit(data().buffers[0].data(), offset() + i); }
  std::optional<bool> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  // The visible value bits (offset applied).
  BooleanBuffer values() const { return BooleanBuffer(data().buffers[0], offset(), length()); }
  int64_t true_count() const;  // valid rows that are true
  int64_t false_count() const;  // valid rows that are false
};

class NullArray final : public Array {
 public:
  explicit NullArray(ArrayData d) : Array(std::move(d)) {}
  static std::shared_ptr<const NullArray> make(int64_t n);
  std::optional<NullBuffer> logical_nulls() const override {
    return length() == 0 ? std::nullopt : std::optional<NullBuffer>(NullBuffer::new_null(length()));
  }
};

}  // namespace arrow
