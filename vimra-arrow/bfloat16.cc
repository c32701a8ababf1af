// Brain-float arrays.

#include "vimra-arrow/bfloat16.h"

#include <fmt/format.h>

#include "platform/arrow/display.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"

namespace vimra {

// Recognises brain-float fields, maps between float kinds and Arrow types, and packs, reads and
// prints two-byte brain-float values. Conversion from Float32 goes through a vector of the target
// type; for brain floats that vector is packed by from_values, whose byte order value() reverses.
bool is_brain_float_field(const arrow::Field& f) {
  const auto& t = *f.data_type();
  if (t.id() != arrow::TypeId::FixedSizeBinary || t.fixed_size() != 2) return false;
  auto it = f.metadata().find(std::string(kExtensionNameKey));
  return it != f.metadata().end() && it->second == kBFloat16ExtensionName;
}

std::string_view float_kind_name(FloatKind k) {
  switch (k) {
    case FloatKind::BFloat16: return "bfloat16";
    case FloatKind::Float16: return "float16";
    case FloatKind::Float32: return "float32";
    case FloatKind::Float64: return "float64";
  }
  return "?";
}

// Brain floats end in the error branch too: their type is plain fixed-size binary, and only the
// field's metadata tells them apart.
arrow::Result<FloatKind> float_kind_from_data_type(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::TypeId::Float16: return FloatKind::Float16;
    case arrow::TypeId::Float32: return FloatKind::Float32;
    case arrow::TypeId::Float64: return FloatKind::Float64;
    default: return std::unexpected(arrow::Error::invalid_argument(t.debug_string() + " is not a floating type"));
  }
}

BFloat16Array BFloat16Array::from_values(const std::vector<BFloat16>& values) {
  arrow::MutableBuffer buf(static_cast<int64_t>(values.size()) * 2);
  // Low byte first: 1.0 has the bits 0x3F80 and is stored as 80 3F.
  for (BFloat16 v : values) {
    buf.push<uint8_t>(static_cast<uint8_t>(v.bits & 0xFF));
    buf.push<uint8_t>(static_cast<uint8_t>(v.bits >> 8));
  }
  auto r = arrow::FixedSizeBinaryArray::try_new(2, std::move(buf).finish(), std::nullopt);
  VIMRA_CHECK(r.has_value(), r ? std::string() : r.error().to_string());
  return BFloat16Array(*std::move(r));
}

BFloat16 BFloat16Array::value(int64_t i) const {
  VIMRA_CHECK(i >= 0 && i < length(), fmt::format("index {} out of bounds for a brain-float array of {}", i, length()));
  std::string_view b = inner_->value(i);
  // Each char goes through uint8_t first; where char is signed, a low byte of 0x80 would otherwise
  // extend to 0xFF80 and overwrite the high byte.
  return {static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint16_t>(static_cast<uint8_t>(b[1])) << 8))};
}

std::string BFloat16Array::debug_string() const {
  std::string out = "BFloat16Array\n[\n";
  auto entry = [&](int64_t i) {
    if (is_null(i)) {
      out += "  null,\n";
      return;
    }
    BFloat16 v = value(i);
    // Sets the quiet bit on the local copy only, so 0x7F81 is printed as 0x7FC1 while the stored
    // bits stay.
    if (v.is_nan()) v.bits |= 0x0040;
    out += "  " + arrow::display::format_f32(v.to_f32()) + ",\n";
  };
  int64_t n = length();
  // Up to 20 entries are printed in full. With 25, the first 10 and last 10 appear around "...5
  // elements...".
  if (n <= 20) {
    for (int64_t i = 0; i < n; ++i) entry(i);
  } else {
    for (int64_t i = 0; i < 10; ++i) entry(i);
    out += fmt::format("  ...{} elements...,\n", n - 20);
    for (int64_t i = n - 10; i < n; ++i) entry(i);
  }
  return out + "]";
}

arrow::ArrayRef convert_float32_array(const std::shared_ptr<const arrow::Float32Array>& values, FloatKind kind) {
  auto src = values->values();
  switch (kind) {
    case FloatKind::Float32: return values;
    case FloatKind::BFloat16: {
      std::vector<BFloat16> out;
      out.reserve(src.size());
      // Ties go to the even neighbour: 0x3F808000 becomes 0x3F80, but 0x3F818000 becomes 0x3F82.
      for (float v : src) out.push_back(BFloat16::from_f32(v));
      return BFloat16Array::from_values(out).as_array();
    }
    case FloatKind::Float16: {
      std::vector<arrow::Half> out;
      out.reserve(src.size());
      for (float v : src) out.push_back(arrow::Half::from_float(v));
      return arrow::Float16Array::from_vector(std::move(out));
    }
    case FloatKind::Float64: {
      // Widening to double is exact, so no value is rounded here.
      std::vector<double> out(src.begin(), src.end());
      return arrow::Float64Array::from_vector(std::move(out));
    }
  }
  return values;
}

}  // namespace vimra
