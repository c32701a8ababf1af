// Numbers to numbers and text to numbers: the loops are instantiated per pair of native types.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/arrow/compute/cast_internal.h"
#include "platform/arrow/display.h"

namespace arrow::compute::cast_detail {

namespace {

// Converts number arrays to other number types and parses text into numbers. The entry points
// resolve the runtime types to native ones, then either convert all slots in one pass and keep the
// input's validity, or go row by row through build_primitive, which skips nulls and records failed
// rows. The single pass is used for floating-point targets and for integers whose slots were all
// found in range. A value that does not convert comes back as an empty optional, and its error
// text is built by a callback that reads the input row again.
template <typename To, typename From>
std::optional<To> convert_number(From v) {
  if constexpr (std::is_same_v<From, Half>) {
    return convert_number<To>(v.to_float());
  } else if constexpr (std::is_same_v<To, Half>) {
    // Doubles go straight to half, since a stop at float could round twice.
    if constexpr (std::is_same_v<From, double>) return Half::from_double(v);
    else if constexpr (std::is_same_v<From, float>) return Half::from_float(v);
    else return Half::from_double(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    // NaN must be caught here: both range comparisons below are false for it, so it would reach
    // the integer cast, which is undefined for NaN.
    if (std::isnan(v)) return std::nullopt;
    // Truncates toward zero; the bounds are exact powers of two in floating point.
    double t = std::trunc(static_cast<double>(v));
    double lo = static_cast<double>(std::numeric_limits<To>::min());
    // The maximum itself may not be exact in a double (2^63 - 1 is not), hence max + 1 with an
    // exclusive test. For uint8_t the bound is 256: 255.9 truncates to 255 and passes, 256.0
    // fails, and -0.9 truncates to zero and passes.
    double hi = std::ldexp(1.0, std::numeric_limits<To>::digits);  // max + 1
    if (t < lo || t >= hi) return std::nullopt;
    return static_cast<To>(t);
  } else {
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
  }
}

// The same buffers' validity under new values.
ArrayRef with_values(const Array& a, const DataTypeRef& to, Buffer values) {
  ArrayData d;
  d.type = to;
  d.length = a.length();
  // The fresh buffer starts at the array's first row, so the input's offset is not carried over.
  d.buffers = {std::move(values)};
  d.nulls = a.nulls();
  return make_array(std::move(d));
}

// Fixed blocks of 64 rows: a loop whose trip count the compiler knows is one it turns into
// vector code at any optimisation level that vectorises at all.
constexpr int64_t kCastBlock = 64;

template <typename From, typename To>
void convert_plain_base(const From* v, To* out, int64_t n) {
  // With n = 150, two blocks cover rows 0 to 127 and the tail loop converts the last 22.
  int64_t i = 0;
  for (; i + kCastBlock <= n; i += kCastBlock) {
    for (int64_t j = 0; j < kCastBlock; ++j) out[i + j] = static_cast<To>(v[i + j]);
  }
  for (; i < n; ++i) out[i] = static_cast<To>(v[i]);
}

#if defined(__x86_64__)
// The same loop in 32-byte vectors, chosen once at run time.
template <typename From, typename To>
__attribute__((target("avx2"))) void convert_plain_avx2(const From* v, To* out, int64_t n) {
  int64_t i = 0;
  for (; i + kCastBlock <= n; i += kCastBlock) {
    for (int64_t j = 0; j < kCastBlock; ++j) out[i + j] = static_cast<To>(v[i + j]);
  }
  for (; i < n; ++i) out[i] = static_cast<To>(v[i]);
}

bool has_avx2() {
  // The static is initialised once, even with several threads, so later calls only read the stored
  // answer.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return yes;
}
#endif

template <typename From, typename To>
void convert_plain(const From* v, To* out, int64_t n) {
#if defined(__x86_64__)
  // AVX2 instructions would fault on a processor without them, so the vector version may run only
  // after this test.
  if (has_avx2()) return convert_plain_avx2(v, out, n);
#endif
  convert_plain_base(v, out, n);
}

// Whether every slot, null ones included, holds a value the target type can hold.
template <typename From, typename To>
bool all_in_range(const From* v, int64_t n) {
  using L = std::numeric_limits<To>;
  // Failures are gathered with | instead of ||, which keeps branches out of the inner loop. The
  // flag is tested once per block, so a bad value ends the scan at the end of its block.
  bool bad = false;
  int64_t i = 0;
  for (; i + kCastBlock <= n; i += kCastBlock) {
    for (int64_t j = 0; j < kCastBlock; ++j) bad |= std::cmp_less(v[i + j], L::min()) | std::cmp_greater(v[i + j], L::max());
    if (bad) return false;
  }
  for (; i < n; ++i) bad |= !std::in_range<To>(v[i]);
  return !bad;
}

// Picks the cheapest route for the pair. Casting Int32 values 1 and 300 to Int8 fails the range
// scan, so the rows are checked one by one: 1 is kept, and 300 becomes null or ends the cast.
template <typename From, typename To>
Result<ArrayRef> convert_numbers(const Array& a, const DataTypeRef& to, const CastOptions& o, const Describe& describe) {
  const From* v = native_values<From>(a);
  const int64_t n = a.length();
  // Plain conversions: the values in one loop into a fresh buffer, validity shared.
  constexpr bool plain_types = !std::is_same_v<From, Half> && !std::is_same_v<To, Half>;
  // Being generic, the lambda has its body instantiated only when called, so pairs involving Half
  // never compile the static_cast loop.
  auto plain = [&](auto from) {
    using F = decltype(from);
    MutableBuffer out;
    // Uninitialized memory is fine because the loop writes all n slots, including those under
    // nulls.
    out.resize_uninitialized(n * static_cast<int64_t>(sizeof(To)));
    convert_plain(reinterpret_cast<const F*>(v), out.typed_data<To>(), n);
    return with_values(a, to, std::move(out).finish());
  };
  if constexpr (std::is_floating_point_v<To> || std::is_same_v<To, Half>) {
    // Conversions to floating point never fail.
    if constexpr (plain_types) {
      return plain(From{});
    } else {
      std::vector<To> out(static_cast<size_t>(n));
      if constexpr (std::is_same_v<From, float> && std::is_same_v<To, Half>) {
        floats_to_halves(v, out.data(), n);
      } else {
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = *convert_number<To>(v[i]);
      }
      return with_values(a, to, Buffer::from_vector(std::move(out)));
    }
  } else {
    // Integers that all fit (always so when widening) need no row-by-row checks.
    if constexpr (plain_types && std::is_integral_v<From>) {
      // An out-of-range leftover under a null also makes the scan fail. That costs only speed,
      // because the row-by-row path skips null rows.
      if (all_in_range<From, To>(v, n)) return plain(From{});
    }
    return build_primitive<To>(a, to, o, [v](int64_t i) { return convert_number<To>(v[i]); }, describe);
  }
}

// Accepts a text only if the whole of it is one number that fits N. "+5" gives 5, because
// from_chars takes no leading plus and it is stripped first; "5x", " 5" and an empty text fail, as
// does "300" for an 8-bit integer.
template <typename N>
std::optional<N> parse_number(std::string_view s) {
  if constexpr (std::is_same_v<N, Half>) {
    auto d = parse_number<double>(s);
    if (!d) return std::nullopt;
    return Half::from_double(*d);
  } else {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    N v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  }
}

}  // namespace

// A type that is not a number gives an empty string. Half widens to float without loss, and
// integers widen to 64 bits, leaving one signed and one unsigned format.
std::string number_text(const Array& a, int64_t i) {
  return dispatch_number(*a.data_type(), [&](auto tag) -> std::string {
    using N = typename decltype(tag)::type;
    if constexpr (std::is_void_v<N>) {
      return std::string();
    } else {
      const N v = native_values<N>(a)[i];
      if constexpr (std::is_same_v<N, Half>) return display::format_f32(v.to_float());
      else if constexpr (std::is_same_v<N, float>) return display::format_f32(v);
      else if constexpr (std::is_same_v<N, double>) return display::format_f64(v);
      else if constexpr (std::is_signed_v<N>) return fmt::format("{}", static_cast<int64_t>(v));
      else return fmt::format("{}", static_cast<uint64_t>(v));
    }
  });
}

Result<ArrayRef> numeric_to_numeric(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  // Captures by reference, so it is valid only during this call; the conversion finishes before
  // the return.
  const Describe describe = [&](int64_t i) {
    return fmt::format("Can't cast value {} to type {}", number_text(a, i), to->to_string());
  };
  // Two nested dispatches turn the source and target types into From and To. A void tag on either
  // side means the type is not a number here.
  return dispatch_number(*a.data_type(), [&](auto ftag) -> Result<ArrayRef> {
    using From = typename decltype(ftag)::type;
    if constexpr (std::is_void_v<From>) {
      return unsupported(*a.data_type(), *to);
    } else {
      return dispatch_number(*to, [&](auto ttag) -> Result<ArrayRef> {
        using To = typename decltype(ttag)::type;
        if constexpr (std::is_void_v<To>) {
          return unsupported(*a.data_type(), *to);
        } else {
          return convert_numbers<From, To>(a, to, o, describe);
        }
      });
    }
  });
}

Result<ArrayRef> text_to_number(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const Describe describe = [&](int64_t i) {
    return fmt::format("Cannot cast string '{}' to value of {} type", binary_value(a, i), to->to_string());
  };
  return dispatch_number(*to, [&](auto tag) -> Result<ArrayRef> {
    using To = typename decltype(tag)::type;
    if constexpr (std::is_void_v<To>) {
      return unsupported(*a.data_type(), *to);
    } else {
      // An unparsable text is just an empty optional; build_primitive decides between null and
      // error.
      return build_primitive<To>(a, to, o, [&a](int64_t i) { return parse_number<To>(binary_value(a, i)); }, describe);
    }
  });
}

}  // namespace arrow::compute::cast_detail
