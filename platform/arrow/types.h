/*
 * Ties a runtime DataType to compile-time C++ types. A caller hands a dispatch function a DataType
 * and a generic callable; the switch picks a marker, wraps it in an empty TypeTag and calls the
 * callable, which can then read the marker's Native, kId and type(). I256 and the interval structs
 * supply native values that C++ has no built-in type for, with their own equality and order. Types
 * outside a dispatcher's set arrive as TypeTag<void>, so the callable has to handle that case too.
 */
#pragma once
// Native value types and the compile-time marker types of the primitive arrays.
// Each marker names its Native C++ type, its TypeId and its default DataType.

#include <compare>
#include <cstdint>
#include <type_traits>

#include "platform/arrow/datatype.h"
#include "platform/arrow/half.h"

namespace arrow {

using i128 = __int128;

// Two's complement 256-bit integer, four little-endian 64-bit words.
struct I256 {
  // w[0] holds the least significant bits and w[3] the sign. The order has to stay, because the
  // comparisons and the sign test index the words directly.
  uint64_t w[4] = {0, 0, 0, 0};
  // Widens by sign extension: the low two words copy the 128 bits and the upper two repeat the
  // sign. 5 becomes {5, 0, 0, 0}, while -1 becomes four words with all bits set, which is still -1
  // in 256 bits.
  static I256 from_i128(i128 v) {
    I256 r;
    r.w[0] = static_cast<uint64_t>(v);
    r.w[1] = static_cast<uint64_t>(static_cast<unsigned __int128>(v) >> 64);
    uint64_t ext = v < 0 ? ~uint64_t{0} : 0;
    r.w[2] = r.w[3] = ext;
    return r;
  }
  bool is_negative() const { return (w[3] >> 63) != 0; }
  friend bool operator==(const I256& a, const I256& b) {
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
  }
  // Only the top word carries the sign, so it is compared as signed and the lower words as
  // unsigned, from the highest down. For -1 against -2 the upper three words are equal and w[0]
  // decides: all ones is above all ones less one, so -1 is greater.
  friend std::strong_ordering operator<=>(const I256& a, const I256& b) {
    auto hi_a = static_cast<int64_t>(a.w[3]), hi_b = static_cast<int64_t>(b.w[3]);
    if (hi_a != hi_b) return hi_a <=> hi_b;
    for (int i = 2; i >= 0; --i)
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    return std::strong_ordering::equal;
  }
};

// The defaulted comparisons go field by field in declaration order, without converting days to
// milliseconds: {1, 0} sorts after {0, 90000000}, though the latter spans more than 24 hours.
// Reordering the fields would change the sort order and the layout.
struct IntervalDayTime {
  int32_t days = 0;
  int32_t milliseconds = 0;
  friend bool operator==(const IntervalDayTime&, const IntervalDayTime&) = default;
  friend auto operator<=>(const IntervalDayTime&, const IntervalDayTime&) = default;
};

// Compared months first, so {1, 0, 0} is greater than {0, 45, 0}, and one month never equals 30
// days. The two 32-bit fields ahead of the 64-bit one fill 16 bytes with no padding.
struct IntervalMonthDayNano {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const IntervalMonthDayNano&, const IntervalMonthDayNano&) = default;
  friend auto operator<=>(const IntervalMonthDayNano&, const IntervalMonthDayNano&) = default;
};

// The factory argument is an expression pasted into type(), so it is evaluated on each call.
// Commas in it work only inside parentheses, as in decimal128(38, 10).
#define ARROW_MARKER(Name, NativeT, ID, factory)                 \
  struct Name {                                                  \
    using Native = NativeT;                                      \
    static constexpr TypeId kId = TypeId::ID;                    \
    static DataTypeRef type() { return factory; }                \
  };

// Neither Native nor kId identifies a marker alone: Int32Type and Date32Type both store int32_t,
// and the four timestamp markers share TypeId::Timestamp.
ARROW_MARKER(Int8Type, int8_t, Int8, int8())
ARROW_MARKER(Int16Type, int16_t, Int16, int16())
ARROW_MARKER(Int32Type, int32_t, Int32, int32())
ARROW_MARKER(Int64Type, int64_t, Int64, int64())
ARROW_MARKER(UInt8Type, uint8_t, UInt8, uint8())
ARROW_MARKER(UInt16Type, uint16_t, UInt16, uint16())
ARROW_MARKER(UInt32Type, uint32_t, UInt32, uint32())
ARROW_MARKER(UInt64Type, uint64_t, UInt64, uint64())
ARROW_MARKER(Float16Type, Half, Float16, float16())
ARROW_MARKER(Float32Type, float, Float32, float32())
ARROW_MARKER(Float64Type, double, Float64, float64())
ARROW_MARKER(Date32Type, int32_t, Date32, date32())
ARROW_MARKER(Date64Type, int64_t, Date64, date64())
ARROW_MARKER(TimestampSecondType, int64_t, Timestamp, timestamp(TimeUnit::Second))
ARROW_MARKER(TimestampMillisecondType, int64_t, Timestamp, timestamp(TimeUnit::Millisecond))
ARROW_MARKER(TimestampMicrosecondType, int64_t, Timestamp, timestamp(TimeUnit::Microsecond))
ARROW_MARKER(TimestampNanosecondType, int64_t, Timestamp, timestamp(TimeUnit::Nanosecond))
ARROW_MARKER(Time32SecondType, int32_t, Time32, time32(TimeUnit::Second))
ARROW_MARKER(Time32MillisecondType, int32_t, Time32, time32(TimeUnit::Millisecond))
ARROW_MARKER(Time64MicrosecondType, int64_t, Time64, time64(TimeUnit::Microsecond))
ARROW_MARKER(Time64NanosecondType, int64_t, Time64, time64(TimeUnit::Nanosecond))
ARROW_MARKER(DurationSecondType, int64_t, Duration, duration(TimeUnit::Second))
ARROW_MARKER(DurationMillisecondType, int64_t, Duration, duration(TimeUnit::Millisecond))
ARROW_MARKER(DurationMicrosecondType, int64_t, Duration, duration(TimeUnit::Microsecond))
ARROW_MARKER(DurationNanosecondType, int64_t, Duration, duration(TimeUnit::Nanosecond))
ARROW_MARKER(IntervalYearMonthType, int32_t, Interval, interval(IntervalUnit::YearMonth))
ARROW_MARKER(IntervalDayTimeType, IntervalDayTime, Interval, interval(IntervalUnit::DayTime))
ARROW_MARKER(IntervalMonthDayNanoType, IntervalMonthDayNano, Interval, interval(IntervalUnit::MonthDayNano))
ARROW_MARKER(Decimal128Type, i128, Decimal128, decimal128(38, 10))
ARROW_MARKER(Decimal256Type, I256, Decimal256, decimal256(76, 10))
#undef ARROW_MARKER

template <typename T>
struct TypeTag {
  using type = T;
};

// Calls f(TypeTag<Marker>{}) with the marker of a primitive type (numbers, temporal,
// decimals); f(TypeTag<void>{}) for any other type.
template <typename F>
decltype(auto) dispatch_primitive(const DataType& t, F&& f) {
  // Under decltype(auto) the returns must all deduce one type, so f has to give the same result
  // type for each marker and for void. Each path calls f once.
  switch (t.id()) {
    case TypeId::Int8: return f(TypeTag<Int8Type>{});
    case TypeId::Int16: return f(TypeTag<Int16Type>{});
    case TypeId::Int32: return f(TypeTag<Int32Type>{});
    case TypeId::Int64: return f(TypeTag<Int64Type>{});
    case TypeId::UInt8: return f(TypeTag<UInt8Type>{});
    case TypeId::UInt16: return f(TypeTag<UInt16Type>{});
    case TypeId::UInt32: return f(TypeTag<UInt32Type>{});
    case TypeId::UInt64: return f(TypeTag<UInt64Type>{});
    case TypeId::Float16: return f(TypeTag<Float16Type>{});
    case TypeId::Float32: return f(TypeTag<Float32Type>{});
    case TypeId::Float64: return f(TypeTag<Float64Type>{});
    case TypeId::Date32: return f(TypeTag<Date32Type>{});
    case TypeId::Date64: return f(TypeTag<Date64Type>{});
    case TypeId::Timestamp:
      switch (t.time_unit()) {
        case TimeUnit::Second: return f(TypeTag<TimestampSecondType>{});
        case TimeUnit::Millisecond: return f(TypeTag<TimestampMillisecondType>{});
        case TimeUnit::Microsecond: return f(TypeTag<TimestampMicrosecondType>{});
        case TimeUnit::Nanosecond: return f(TypeTag<TimestampNanosecondType>{});
      }
      break;
    // Only seconds and milliseconds have a Time32 marker. A Time32 type with a microsecond unit
    // matches neither test and ends as TypeTag<void>.
    case TypeId::Time32:
      if (t.time_unit() == TimeUnit::Second) return f(TypeTag<Time32SecondType>{});
      if (t.time_unit() == TimeUnit::Millisecond) return f(TypeTag<Time32MillisecondType>{});
      break;
    case TypeId::Time64:
      if (t.time_unit() == TimeUnit::Microsecond) return f(TypeTag<Time64MicrosecondType>{});
      if (t.time_unit() == TimeUnit::Nanosecond) return f(TypeTag<Time64NanosecondType>{});
      break;
    case TypeId::Duration:
      switch (t.time_unit()) {
        case TimeUnit::Second: return f(TypeTag<DurationSecondType>{});
        case TimeUnit::Millisecond: return f(TypeTag<DurationMillisecondType>{});
        case TimeUnit::Microsecond: return f(TypeTag<DurationMicrosecondType>{});
        case TimeUnit::Nanosecond: return f(TypeTag<DurationNanosecondType>{});
      }
      break;
    case TypeId::Interval:
      switch (t.interval_unit()) {
        case IntervalUnit::YearMonth: return f(TypeTag<IntervalYearMonthType>{});
        case IntervalUnit::DayTime: return f(TypeTag<IntervalDayTimeType>{});
        case IntervalUnit::MonthDayNano: return f(TypeTag<IntervalMonthDayNanoType>{});
      }
      break;
    // Precision and scale are not looked at: decimal128(20, 2) gets the same marker as
    // decimal128(38, 10). f must take them from t, not from the marker's type().
    case TypeId::Decimal128: return f(TypeTag<Decimal128Type>{});
    case TypeId::Decimal256: return f(TypeTag<Decimal256Type>{});
    default: break;
  }
  return f(TypeTag<void>{});
}

// Integer key types only (dictionary keys, take indices).
template <typename F>
decltype(auto) dispatch_integer(const DataType& t, F&& f) {
  // Goes by the logical type, not the storage: Date32 is kept in int32_t, yet it gets
  // TypeTag<void> here.
  switch (t.id()) {
    case TypeId::Int8: return f(TypeTag<Int8Type>{});
    case TypeId::Int16: return f(TypeTag<Int16Type>{});
    case TypeId::Int32: return f(TypeTag<Int32Type>{});
    case TypeId::Int64: return f(TypeTag<Int64Type>{});
    case TypeId::UInt8: return f(TypeTag<UInt8Type>{});
    case TypeId::UInt16: return f(TypeTag<UInt16Type>{});
    case TypeId::UInt32: return f(TypeTag<UInt32Type>{});
    case TypeId::UInt64: return f(TypeTag<UInt64Type>{});
    default: return f(TypeTag<void>{});
  }
}

}  // namespace arrow
