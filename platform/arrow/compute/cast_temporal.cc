// Dates, times, timestamps and durations among themselves, and decimals.

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "platform/arrow/compute/cast_internal.h"
#include "platform/arrow/display.h"
#include "platform/arrow/temporal.h"

namespace arrow::compute::cast_detail {

namespace {

// Casts dates, times, timestamps and durations through their stored integers, and decimals through
// 128-bit integers. For temporal pairs, temporal_cast selects one function that maps a row to a
// 64-bit result, and build_int_like runs it and narrows the result when the target is 32 bits
// wide. Decimal casts rescale by powers of ten and check the target precision last, going through
// the general cast for some number types. Overflow is reported as an empty optional, so the shared
// row loop turns it into a null or an error.
std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Exact only up to n = 38, because 10^38 is below 2^127 and 10^39 is not. Zero or a negative n
// gives 1.
i128 pow10_i128(int n) {
  i128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Both bounds are exclusive: precision 3 admits -999 to 999.
bool fits_precision(i128 v, int precision) {
  i128 limit = pow10_i128(precision);
  return v < limit && v > -limit;
}

}  // namespace

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ. For -1 / 86400000 the quotient is 0 and the result -1. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads the buffer directly, so the array's offset has to be added here. Any width other than 4
// bytes is read as 64 bits.
int64_t raw_int(const Array& a, int64_t i) {
  const auto& d = a.data();
  if (a.data_type()->byte_width() == 4) return d.buffers[0].typed_data<int32_t>()[d.offset + i];
  return d.buffers[0].typed_data<int64_t>()[d.offset + i];
}

Result<ArrayRef> build_int_like(const Array& a, const DataTypeRef& to, const CastOptions& o,
                                const std::function<std::optional<int64_t>(int64_t)>& conv, const Describe& describe) {
  if (to->byte_width() == 4) {
    return build_primitive<int32_t>(
        a, to, o,
        [&](int64_t i) -> std::optional<int32_t> {
          auto v = conv(i);
          // Narrowing is checked here, so the conversions in temporal_cast can work in 64 bits and
          // ignore the target's width.
          if (!v || !std::in_range<int32_t>(*v)) return std::nullopt;
          return static_cast<int32_t>(*v);
        },
        describe);
  }
  return build_primitive<int64_t>(a, to, o, conv, describe);
}

Result<ArrayRef> temporal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  const Describe describe = [&](int64_t i) { return fmt::format("Can't cast value {} to type {}", raw_int(a, i), t.to_string()); };
  constexpr int64_t kMsPerDay = 86400000;
  // Units in one day: 86,400 for seconds, 86,400,000 for milliseconds.
  auto per_day = [](TimeUnit u) { return temporal::units_per_second(u) * 86400; };
  std::function<std::optional<int64_t>(int64_t)> conv;
  if (f.id() == TypeId::Date32 && t.id() == TypeId::Date64) {
    conv = [&](int64_t i) { return checked_mul(raw_int(a, i), kMsPerDay); };
  } else if (f.id() == TypeId::Date64 && t.id() == TypeId::Date32) {
    conv = [&](int64_t i) { return std::optional<int64_t>(floor_div(raw_int(a, i), kMsPerDay)); };
  } else if (f.id() == TypeId::Timestamp && t.id() == TypeId::Timestamp) {
    // The units are local to this branch but conv runs after it has ended, so the lambda must copy
    // them; only the array is captured by reference.
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      // Refining can overflow: 10,000,000,000 seconds would be 10^19 nanoseconds, above the 64-bit
      // limit of about 9.22 * 10^18, so that row fails.
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else if (f.id() == TypeId::Timestamp && (t.id() == TypeId::Date32 || t.id() == TypeId::Date64)) {
    int64_t pd = per_day(f.time_unit());
    bool d64 = t.id() == TypeId::Date64;
    conv = [&a, pd, d64](int64_t i) -> std::optional<int64_t> {
      // Flooring keeps times before 1970 on their own day: -1 second falls on day -1, where
      // truncation would give day 0.
      int64_t days = floor_div(raw_int(a, i), pd);
      return d64 ? checked_mul(days, 86400000) : std::optional<int64_t>(days);
    };
  } else if ((f.id() == TypeId::Date32 || f.id() == TypeId::Date64) && t.id() == TypeId::Timestamp) {
    int64_t pd = per_day(t.time_unit());
    bool d64 = f.id() == TypeId::Date64;
    conv = [&a, pd, d64](int64_t i) -> std::optional<int64_t> {
      // A Date64 is first reduced to whole days, which drops any time of day: 90,000,000 ms is day
      // 1, or 86,400 in a timestamp of seconds.
      int64_t days = d64 ? floor_div(raw_int(a, i), 86400000) : raw_int(a, i);
      return checked_mul(days, pd);
    };
  } else if ((f.id() == TypeId::Time32 || f.id() == TypeId::Time64 || f.id() == TypeId::Duration) && f.id() == t.id()) {
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else if ((f.id() == TypeId::Time32 && t.id() == TypeId::Time64) || (f.id() == TypeId::Time64 && t.id() == TypeId::Time32)) {
    // Same unit arithmetic between the two widths: 3,600 seconds become 3,600,000,000
    // microseconds. Going to Time32, the result must also pass the 32-bit check in build_int_like.
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else {
    // Pairs matched by no branch, such as Duration to Timestamp, end here in safe mode too, before
    // a row is read.
    return unsupported(f, t);
  }
  return build_int_like(a, to, o, conv, describe);
}

std::string temporal_text(const DataType& t, int64_t v) {
  switch (t.id()) {
    case TypeId::Date32: return temporal::format_date(v);
    // Dates are formatted from a day count, so milliseconds are floored to days first. Duration
    // has no case and is written as its plain integer.
    case TypeId::Date64: return temporal::format_date(floor_div(v, 86400000));
    case TypeId::Timestamp: return temporal::format_timestamp(v, t.time_unit());
    case TypeId::Time32:
    case TypeId::Time64: return temporal::format_time(v, t.time_unit());
    default: return std::to_string(v);
  }
}

// Same bits under another type of the same width (integers <-> temporal).
ArrayRef reinterpret(const Array& a, const DataTypeRef& to) {
  // Copying the whole ArrayData keeps the offset and validity in step with the values; no value is
  // read.
  ArrayData d = a.data();
  d.type = to;
  return make_array(std::move(d));
}

Result<ArrayRef> decimal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  if (f.id() == TypeId::Decimal128 && t.id() == TypeId::Decimal128) {
    // Rescaling: a larger scale multiplies (checked), a smaller one divides and rounds half
    // away from zero; the result must fit the target precision.
    const auto& d = as<Decimal128Array>(a);
    // The shift is the number of decimal digits gained or lost. From scale 3 to scale 1 it is -2,
    // so 12350 (12.350) is divided by 100: quotient 123, remainder 50, rounded to 124 (12.4).
    const int shift = t.scale() - f.scale(), precision = t.precision();
    return build_primitive<i128>(
        a, to, o,
        [&](int64_t i) -> std::optional<i128> {
          i128 v = d.value(i);
          if (shift > 0) {
            // 10^39 does not fit in i128, so past 38 digits only zero can be rescaled.
            if (shift > 38) return v == 0 ? std::optional<i128>(0) : std::nullopt;
            const i128 m = pow10_i128(shift);
            const i128 limit = pow10_i128(38);
            // Compares against the divided limit so that the multiplication below cannot overflow.
            // With a shift of 2 the limit is 10^36, which would become 10^38 and need 39 digits.
            if (v >= limit / m || v <= -limit / m) {
              if (v != 0) return std::nullopt;
            }
            v *= m;
          } else if (shift < 0) {
            // A value of at most 38 digits divided by 10^39 or more is below 0.1, so it rounds to
            // zero.
            if (-shift > 38) return std::optional<i128>(0);
            const i128 m = pow10_i128(-shift);
            // The remainder takes the sign of v, which is why rounding has one test for each
            // direction.
            i128 q = v / m, r = v % m;
            if (r * 2 >= m) ++q;
            if (r * 2 <= -m) --q;
            v = q;
          }
          // Must follow the rounding, which can add a digit: 999 (9.99) going to precision 2,
          // scale 1 becomes 100, which no longer fits.
          if (!fits_precision(v, precision)) return std::nullopt;
          return v;
        },
        [&](int64_t) { return fmt::format("Cannot cast to {}. Overflowing on a value", t.to_string()); });
  }
  if (f.id() == TypeId::Decimal128 && (t.id() == TypeId::Float64 || t.id() == TypeId::Float32)) {
    const auto& d = as<Decimal128Array>(a);
    double scale = std::pow(10.0, f.scale());
    // The division yields a value for every valid row, so the empty error text is never shown.
    auto as_f64 = build_primitive<double>(
        a, float64(), o, [&](int64_t i) { return std::optional<double>(static_cast<double>(d.value(i)) / scale); },
        [](int64_t) { return std::string(); });
    if (!as_f64 || t.id() == TypeId::Float64) return as_f64;
    // Float32 is reached from the Float64 array by the general cast.
    return cast(**as_f64, to, o);
  }
  if (f.id() == TypeId::Decimal128 && is_text(t)) {
    const auto& d = as<Decimal128Array>(a);
    return to_text(a, to, [&](int64_t i) { return display::format_decimal(d.value(i), f.scale()); });
  }
  if (t.id() == TypeId::Decimal128 && (is_int(f) || f.is_floating())) {
    // A null ArrayRef inside a successful Result marks the route not taken, so both error checks
    // pass for it and the row function can test which array exists. Integers avoid the double
    // route, which would lose digits above 2^53.
    auto as_f64 = is_int(f) ? Result<ArrayRef>(nullptr) : cast(a, float64(), o);
    if (!as_f64) return as_f64;
    auto as_i64 = is_int(f) ? cast(a, int64(), o) : Result<ArrayRef>(nullptr);
    if (!as_i64) return as_i64;
    const int scale = t.scale(), precision = t.precision();
    return build_primitive<i128>(
        a, to, o,
        [&](int64_t i) -> std::optional<i128> {
          i128 v;
          if (*as_i64) {
            i128 x = as<Int64Array>(**as_i64).value(i);
            if (scale >= 0) {
              if (scale > 38) return std::nullopt;
              v = x * pow10_i128(scale);  // |x| < 2^63, 10^scale <= 10^38 may overflow: checked below
              if (x != 0 && v / pow10_i128(scale) != x) return std::nullopt;
            } else {
              v = x / pow10_i128(-scale);
            }
          } else {
            double x = as<Float64Array>(**as_f64).value(i) * std::pow(10.0, scale);
            // Rejects NaN and infinities, and keeps the value within i128 before the cast, where
            // 10^38 is below the limit of about 1.7 * 10^38.
            if (!std::isfinite(x) || std::fabs(x) >= 1e38) return std::nullopt;
            // std::round takes halves away from zero: 2.5 at scale 0 is stored as 3, and 12.5 at
            // scale 2 as 1250.
            v = static_cast<i128>(std::round(x));
          }
          if (!fits_precision(v, precision)) return std::nullopt;
          return v;
        },
        [&](int64_t) { return fmt::format("Cannot cast to {}. Overflowing on a value", t.to_string()); });
  }
  return unsupported(f, t);
}

}  // namespace arrow::compute::cast_detail
