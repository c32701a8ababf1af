/*
 * Gives typed access to arrays whose rows are fixed-width values in a single buffer. The factories
 * assemble an ArrayData from a buffer, a vector or optional values and pass it to the constructor,
 * which caches a pointer to the first visible row. Accessors then read through that pointer
 * without applying the offset again. Only one of the factories validates its input; the others and
 * the constructor rely on the caller for a type that fits the native width.
 */
#pragma once
// Arrays of fixed-width primitive values: numbers, half floats, temporal types, decimals.

#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array_base.h"
#include "platform/arrow/types.h"

namespace arrow {

// T is a marker type that supplies the native value type, the type id `kId` and a default
// `type()`. A new primitive type needs all three to work with the factories.
template <typename T>
class PrimitiveArray final : public Array {
 public:
  using Marker = T;
  using Native = typename T::Native;

  // Unchecked: the data must have a primitive layout of T's width.
  explicit PrimitiveArray(ArrayData d) : Array(std::move(d)) {
    // Reads through data() because `d` has already been moved into the base. Adding the offset
    // here makes index 0 the first visible row: with offset 3, value(0) reads the fourth stored
    // value. Without any buffer the pointer is null.
    values_ = data().buffers.empty() ? nullptr : data().buffers[0].template typed_data<Native>() + offset();
  }

  // Validating: `type` must have T's type id; the buffer must hold `len` values.
  static Result<std::shared_ptr<const PrimitiveArray>> try_new(Buffer values, std::optional<NullBuffer> nulls,
                                                               DataTypeRef type = T::type()) {
    // Both tests matter: equal width alone would let 4-byte floats pass as 4-byte integers.
    // Parameters that change neither the id nor the width, such as a time zone, are accepted.
    if (type->id() != T::kId || type->byte_width() != static_cast<int64_t>(sizeof(Native))) {
      return std::unexpected(Error::invalid_argument("PrimitiveArray expected data type " + T::type()->to_string() +
                                                     " got " + type->to_string()));
    }
    ArrayData d;
    d.type = std::move(type);
    // The row count comes from the buffer size, rounded down: 10 bytes of 4-byte values give 2
    // rows. It must be read before the buffer is moved below.
    d.length = values.size() / static_cast<int64_t>(sizeof(Native));
    // Each row needs its own validity bit, so a null buffer that is longer or shorter is refused.
    if (nulls && nulls->len() != d.length) {
      return std::unexpected(Error::invalid_argument("Incorrect length of null buffer for PrimitiveArray, expected " +
                                                     std::to_string(d.length) + " got " + std::to_string(nulls->len())));
    }
    d.buffers.push_back(std::move(values));
    d.nulls = std::move(nulls);
    return std::make_shared<const PrimitiveArray>(std::move(d));
  }

  // Takes over the vector's memory without copying.
  static std::shared_ptr<const PrimitiveArray> from_vector(std::vector<Native> v, DataTypeRef type = T::type()) {
    // The type is not checked, so the caller must pass one whose width matches Native. The result
    // has no null buffer.
    ArrayData d;
    d.type = std::move(type);
    d.length = static_cast<int64_t>(v.size());
    d.buffers.push_back(Buffer::from_vector(std::move(v)));
    return std::make_shared<const PrimitiveArray>(std::move(d));
  }

  // Splits optional values into a dense value vector and a validity bitmap. The input 7, none, 9
  // as integers is stored as 7, 0, 9 with the validity 1, 0, 1.
  static std::shared_ptr<const PrimitiveArray> from_optional(const std::vector<std::optional<Native>>& v,
                                                             DataTypeRef type = T::type()) {
    std::vector<Native> vals(v.size());
    NullBufferBuilder nb;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i]) vals[i] = *v[i];
      // Called for null rows as well, so that the bitmap stays in step with the values.
      nb.append(v[i].has_value());
    }
    ArrayData d;
    d.type = std::move(type);
    d.length = static_cast<int64_t>(v.size());
    d.buffers.push_back(Buffer::from_vector(std::move(vals)));
    d.nulls = nb.finish();
    return std::make_shared<const PrimitiveArray>(std::move(d));
  }

  // The same values under another type of the same layout (a time zone, a decimal precision).
  std::shared_ptr<const PrimitiveArray> with_data_type(DataTypeRef type) const {
    // Starting from a copy of the data keeps the length, offset and nulls. The new type is not
    // checked against T.
    ArrayData d = data();
    d.type = std::move(type);
    return std::make_shared<const PrimitiveArray>(std::move(d));
  }

  // Does no bounds or null check; on a null row it returns whatever the buffer holds. Use get()
  // where nulls are possible.
  Native value(int64_t i) const { return values_[i]; }
  Native operator[](int64_t i) const { return values_[i]; }
  std::optional<Native> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return values_[i];
  }
  // The visible values (offset applied); null rows hold unspecified values.
  std::span<const Native> values() const { return {values_, static_cast<size_t>(length())}; }

 private:
  // Points into the buffer held by the base's data, with the offset already added, so it is valid
  // only as long as that buffer is.
  const Native* values_;
};

using Int8Array = PrimitiveArray<Int8Type>;
using Int16Array = PrimitiveArray<Int16Type>;
using Int32Array = PrimitiveArray<Int32Type>;
using Int64Array = PrimitiveArray<Int64Type>;
using UInt8Array = PrimitiveArray<UInt8Type>;
using UInt16Array = PrimitiveArray<UInt16Type>;
using UInt32Array = PrimitiveArray<UInt32Type>;
using UInt64Array = PrimitiveArray<UInt64Type>;
using Float16Array = PrimitiveArray<Float16Type>;
using Float32Array = PrimitiveArray<Float32Type>;
using Float64Array = PrimitiveArray<Float64Type>;
using Date32Array = PrimitiveArray<Date32Type>;
using Date64Array = PrimitiveArray<Date64Type>;
using TimestampSecondArray = PrimitiveArray<TimestampSecondType>;
using TimestampMillisecondArray = PrimitiveArray<TimestampMillisecondType>;
using TimestampMicrosecondArray = PrimitiveArray<TimestampMicrosecondType>;
using TimestampNanosecondArray = PrimitiveArray<TimestampNanosecondType>;
using Time32SecondArray = PrimitiveArray<Time32SecondType>;
using Time32MillisecondArray = PrimitiveArray<Time32MillisecondType>;
using Time64MicrosecondArray = PrimitiveArray<Time64MicrosecondType>;
using Time64NanosecondArray = PrimitiveArray<Time64NanosecondType>;
using DurationSecondArray = PrimitiveArray<DurationSecondType>;
using DurationMillisecondArray = PrimitiveArray<DurationMillisecondType>;
using DurationMicrosecondArray = PrimitiveArray<DurationMicrosecondType>;
using DurationNanosecondArray = PrimitiveArray<DurationNanosecondType>;
using IntervalYearMonthArray = PrimitiveArray<IntervalYearMonthType>;
using IntervalDayTimeArray = PrimitiveArray<IntervalDayTimeType>;
using IntervalMonthDayNanoArray = PrimitiveArray<IntervalMonthDayNanoType>;
using Decimal128Array = PrimitiveArray<Decimal128Type>;
using Decimal256Array = PrimitiveArray<Decimal256Type>;

}  // namespace arrow
