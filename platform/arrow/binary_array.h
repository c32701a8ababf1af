/*
 * Lays typed, read-only views over ArrayData for byte strings whose lengths come either from an
 * offsets buffer or from the type. The constructors cache raw pointers into the buffers the base
 * Array holds, so value() is plain pointer arithmetic with no check of bounds or validity, while
 * get() consults the nulls first. The variable-width form keeps offsets in buffers[0] and bytes in
 * buffers[1]; the fixed-width form keeps its bytes in buffers[0]. binary_value reads the offsets
 * layout straight from ArrayData, for callers that hold only an Array.
 */
#pragma once
// Variable-width byte arrays (Binary, Utf8 and their 64-bit-offset forms) and
// fixed-size binary arrays.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array_base.h"
#include "platform/rt/try.h"

namespace arrow {

// Row i covers bytes offsets_[i] up to offsets_[i + 1], so offsets 0, 2, 2, 5 describe rows of 2,
// 0 and 3 bytes.
template <typename O, bool IsUtf8>
class GenericByteArray final : public Array {
 public:
  using Offset = O;
  static constexpr bool kUtf8 = IsUtf8;
  static DataTypeRef default_type() {
    if constexpr (IsUtf8) return sizeof(O) == 4 ? utf8() : large_utf8();
    else return sizeof(O) == 4 ? binary() : large_binary();
  }

  // Unchecked: the data must have this class's layout.
  explicit GenericByteArray(ArrayData d) : Array(std::move(d)) {
    // An empty offsets buffer stands for an array of no rows; kZero then gives value_offsets() its
    // one entry to read. Otherwise the pointer moves to the first visible row. bytes_ is not
    // moved, because offsets are absolute positions in the values buffer.
    offsets_ = data().buffers[0].size() == 0 ? kZero : data().buffers[0].template typed_data<O>() + offset();
    bytes_ = reinterpret_cast<const char*>(data().buffers[1].data());
  }

  // Validating: offsets (length + 1 values) monotonic and inside `values`, UTF-8 for text.
  static Result<std::shared_ptr<const GenericByteArray>> try_new(Buffer offsets, Buffer values,
                                                                 std::optional<NullBuffer> nulls) {
    ArrayData d;
    d.type = default_type();
    // There is one more offset than there are rows: 16 bytes of int32_t offsets give n = 4 and
    // length 3. An empty buffer gives length 0, not -1.
    int64_t n = offsets.size() / static_cast<int64_t>(sizeof(O));
    d.length = n == 0 ? 0 : n - 1;
    d.buffers = {std::move(offsets), std::move(values)};
    d.nulls = std::move(nulls);
    // Must come before construction, since the constructor trusts the layout.
    VIMRA_TRY(d.validate_full());
    return std::make_shared<const GenericByteArray>(std::move(d));
  }

  static std::shared_ptr<const GenericByteArray> from_vector(const std::vector<std::string_view>& v) {
    std::vector<std::optional<std::string_view>> o(v.begin(), v.end());
    return from_optional(o);
  }
  static std::shared_ptr<const GenericByteArray> from_strings(const std::vector<std::string>& v) {
    // The optionals hold views into v's strings; the bytes are copied once, in from_optional.
    std::vector<std::optional<std::string_view>> o(v.begin(), v.end());
    return from_optional(o);
  }
  static std::shared_ptr<const GenericByteArray> from_optional(const std::vector<std::optional<std::string_view>>& v) {
    MutableBuffer offsets((static_cast<int64_t>(v.size()) + 1) * static_cast<int64_t>(sizeof(O)));
    MutableBuffer bytes;
    NullBufferBuilder nb;
    offsets.push<O>(0);
    for (const auto& s : v) {
      if (s) bytes.extend(s->data(), static_cast<int64_t>(s->size()));
      // Pushed for null rows too, which repeats the previous end: "ab", null, "c" gives offsets 0,
      // 2, 2, 3.
      offsets.push<O>(static_cast<O>(bytes.size()));
      nb.append(s.has_value());
    }
    ArrayData d;
    d.type = default_type();
    d.length = static_cast<int64_t>(v.size());
    d.buffers = {std::move(offsets).finish(), std::move(bytes).finish()};
    d.nulls = nb.finish();
    return std::make_shared<const GenericByteArray>(std::move(d));
  }

  // The view borrows the array's memory and must not outlive it. For a null row it shows whatever
  // bytes the offsets span.
  std::string_view value(int64_t i) const {
    return {bytes_ + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }
  std::optional<std::string_view> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  int64_t value_length(int64_t i) const { return static_cast<int64_t>(offsets_[i + 1] - offsets_[i]); }
  // length + 1 offsets into value_data(), starting at this array's first row.
  std::span<const O> value_offsets() const { return {offsets_, static_cast<size_t>(length() + 1)}; }
  // The whole values buffer, not cut down to the visible rows; index it with value_offsets().
  const Buffer& value_data() const { return data().buffers[1]; }

 private:
  static constexpr O kZero[1] = {0};
  const O* offsets_;
  const char* bytes_;
};

using BinaryArray = GenericByteArray<int32_t, false>;
using LargeBinaryArray = GenericByteArray<int64_t, false>;
using StringArray = GenericByteArray<int32_t, true>;
using LargeStringArray = GenericByteArray<int64_t, true>;

class FixedSizeBinaryArray final : public Array {
 public:
  explicit FixedSizeBinaryArray(ArrayData d) : Array(std::move(d)) {
    width_ = data_type()->fixed_size();
    // The offset counts rows, so it is scaled to bytes: offset 3 at width 16 skips 48 bytes.
    bytes_ = data().buffers[0].data() + offset() * width_;
  }
  // `values` holds len * width bytes.
  static Result<std::shared_ptr<const FixedSizeBinaryArray>> try_new(int32_t width, Buffer values,
                                                                     std::optional<NullBuffer> nulls);
  // Every value must be `width` bytes long (else an invalid-argument error).
  static Result<std::shared_ptr<const FixedSizeBinaryArray>> from_optional(
      int32_t width, const std::vector<std::optional<std::string_view>>& v);

  int32_t value_length() const { return width_; }
  std::string_view value(int64_t i) const {
    return {reinterpret_cast<const char*>(bytes_ + i * width_), static_cast<size_t>(width_)};
  }
  std::optional<std::string_view> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  // Starts at this array's first visible row, with the offset already applied.
  const uint8_t* value_data() const { return bytes_; }

 private:
  int32_t width_;
  const uint8_t* bytes_;
};

}  // namespace arrow

namespace arrow {

// Row i of any Binary, Utf8, LargeBinary or LargeUtf8 array (the caller checks the type).
inline std::string_view binary_value(const Array& a, int64_t i) {
  const ArrayData& d = a.data();
  const char* bytes = reinterpret_cast<const char*>(d.buffers[1].data());
  // The type id picks the offset width; any type other than the two large ones is read as 32-bit
  // offsets.
  if (d.type->id() == TypeId::LargeBinary || d.type->id() == TypeId::LargeUtf8) {
    const int64_t* o = d.buffers[0].typed_data<int64_t>() + d.offset + i;
    return {bytes + o[0], static_cast<size_t>(o[1] - o[0])};
  }
  const int32_t* o = d.buffers[0].typed_data<int32_t>() + d.offset + i;
  return {bytes + o[0], static_cast<size_t>(o[1] - o[0])};
}

}  // namespace arrow
