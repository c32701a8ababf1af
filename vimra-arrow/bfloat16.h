#pragma once
// Brain floats (bfloat16): the upper half of an IEEE 754 binary32, stored as Arrow
// fixed-size binary of width 2, low byte first. Brain-float identity travels with the
// field ("ARROW:extension:name" = "vimra.bfloat16"), not with the array.

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/error.h"
#include "platform/arrow/field.h"

namespace vimra {

struct BFloat16 {
  uint16_t bits = 0;

  // Round to nearest, ties to even, on the bits; a NaN stays a NaN with the quiet bit set.
  static BFloat16 from_f32(float v) {
    uint32_t x = std::bit_cast<uint32_t>(v);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return {static_cast<uint16_t>((x >> 16) | 0x0040u)};
    uint32_t r = x >> 16;
    if ((x & 0x8000u) != 0 && (x & 0x17FFFu) != 0) ++r;
    return {static_cast<uint16_t>(r)};
  }
  float to_f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16); }
  bool is_nan() const { return (bits & 0x7FFFu) > 0x7F80u; }
};

// The field holds brain floats: fixed-size binary of width 2 marked "vimra.bfloat16".
bool is_brain_float_field(const arrow::Field& f);

enum class FloatKind : uint8_t { BFloat16, Float16, Float32, Float64 };

// "bfloat16", "float16", "float32", "float64"
std::string_view float_kind_name(FloatKind k);
// Float16/32/64 only; anything else is an invalid-argument error "<type> is not a floating type".
arrow::Result<FloatKind> float_kind_from_data_type(const arrow::DataType& t);

// An array of fixed-size binary of width 2 read as brain floats. It is a plain
// FixedSizeBinaryArray to every caller that downcasts; slicing gives a plain one too.
class BFloat16Array {
 public:
  explicit BFloat16Array(std::shared_ptr<const arrow::FixedSizeBinaryArray> inner) : inner_(std::move(inner)) {}
  static BFloat16Array from_values(const std::vector<BFloat16>& values);

  const std::shared_ptr<const arrow::FixedSizeBinaryArray>& inner() const { return inner_; }
  arrow::ArrayRef as_array() const { return inner_; }
  int64_t length() const { return inner_->length(); }
  bool is_empty() const { return inner_->is_empty(); }
  bool is_null(int64_t i) const { return inner_->is_null(i); }
  int64_t null_count() const { return inner_->null_count(); }
  // Value i; an index past the end is a broken invariant and stops.
  BFloat16 value(int64_t i) const;
  arrow::ArrayRef slice(int64_t offset, int64_t len) const { return inner_->slice(offset, len); }

  // "BFloat16Array\n[\n  1.0,\n  null,\n]"
  std::string debug_string() const;

 private:
  std::shared_ptr<const arrow::FixedSizeBinaryArray> inner_;
};

// A Float32 array as the given kind: Float32 is the input itself; the other kinds are new
// arrays without validity (null slots converted like any other value).
arrow::ArrayRef convert_float32_array(const std::shared_ptr<const arrow::Float32Array>& values, FloatKind kind);

}  // namespace vimra
