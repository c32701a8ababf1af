#pragma once
// Type dispatch over the physical native types of the primitive arrays, for kernels whose
// row loops depend only on how values are stored: every logical type of one native type
// (Int64, Date64, each Timestamp, Time64 and Duration unit, ...) shares one instantiation.

#include <type_traits>

#include "platform/arrow/array.h"

namespace arrow::compute {

// Calls f(std::type_identity<N>{}) with the native type N of a number type (integers,
// Float16/32/64); f(std::type_identity<void>{}) for any other type.
template <typename F>
decltype(auto) dispatch_number(const DataType& t, F&& f) {
  switch (t.id()) {
    case TypeId::Int8: return f(std::type_identity<int8_t>{});
    case TypeId::Int16: return f(std::type_identity<int16_t>{});
    case TypeId::Int32: return f(std::type_identity<int32_t>{});
    case TypeId::Int64: return f(std::type_identity<int64_t>{});
    case TypeId::UInt8: return f(std::type_identity<uint8_t>{});
    case TypeId::UInt16: return f(std::type_identity<uint16_t>{});
    case TypeId::UInt32: return f(std::type_identity<uint32_t>{});
    case TypeId::UInt64: return f(std::type_identity<uint64_t>{});
    case TypeId::Float16: return f(std::type_identity<Half>{});
    case TypeId::Float32: return f(std::type_identity<float>{});
    case TypeId::Float64: return f(std::type_identity<double>{});
    default: return f(std::type_identity<void>{});
  }
}

// Calls f(std::type_identity<N>{}) with the native type N of any primitive type (numbers,
// temporal, decimals: the marker's Native of dispatch_primitive); with void for any other.
template <typename F>
decltype(auto) dispatch_native(const DataType& t, F&& f) {
  switch (t.id()) {
    case TypeId::Date32:
    case TypeId::Time32: return f(std::type_identity<int32_t>{});
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return f(std::type_identity<int64_t>{});
    case TypeId::Interval:
      switch (t.interval_unit()) {
        case IntervalUnit::YearMonth: return f(std::type_identity<int32_t>{});
        case IntervalUnit::DayTime: return f(std::type_identity<IntervalDayTime>{});
        case IntervalUnit::MonthDayNano: return f(std::type_identity<IntervalMonthDayNano>{});
      }
      return f(std::type_identity<void>{});
    case TypeId::Decimal128: return f(std::type_identity<i128>{});
    case TypeId::Decimal256: return f(std::type_identity<I256>{});
    default: return dispatch_number(t, std::forward<F>(f));
  }
}

// Values of a primitive array as its native type N, from its first row.
template <typename N>
const N* native_values(const Array& a) {
  const auto& buffers = a.data().buffers;
  return buffers.empty() ? nullptr : buffers[0].template typed_data<N>() + a.offset();
}

}  // namespace arrow::compute
