/*
 * Computes element-wise arithmetic between two operands, each an array or a scalar. The public
 * functions only choose an operator and an overflow mode; arith then checks the types and the row
 * count, and picks the native number type. arith_typed turns the runtime operator into a template
 * argument, so that arith_rows runs a loop specialised for one type and one operator. A failing
 * integer row ends that loop, and the error is built afterwards from the operands it saved.
 */
#include "platform/arrow/compute/arithmetic.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/arrow/compute/native_dispatch.h"
#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

enum class Op { Add, Sub, Mul, Div, Rem };

const char* op_text(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Rem: return "%";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Returns false on overflow; sets `zero` on division by zero.
template <typename N>
inline bool apply_int(Op op, N a, N b, bool wrapping, N& out, bool& zero) {
  using U = std::make_unsigned_t<N>;
  switch (op) {
    case Op::Add:
      // Unsigned addition wraps where signed overflow would be undefined: for int8, 127 + 1 is 128
      // as unsigned and casts back to -128.
      if (wrapping) return out = static_cast<N>(static_cast<U>(a) + static_cast<U>(b)), true;
      return !__builtin_add_overflow(a, b, &out);
    case Op::Sub:
      if (wrapping) return out = static_cast<N>(static_cast<U>(a) - static_cast<U>(b)), true;
      return !__builtin_sub_overflow(a, b, &out);
    case Op::Mul:
      if (wrapping) return out = static_cast<N>(static_cast<U>(a) * static_cast<U>(b)), true;
      return !__builtin_mul_overflow(a, b, &out);
    case Op::Div:
    case Op::Rem:
      if (b == 0) {
        // True here means only that nothing overflowed. The output is not written, so the caller
        // has to test zero as well.
        zero = true;
        return true;
      }
      if constexpr (std::is_signed_v<N>) {
        // The one signed quotient that does not fit: for int8, -128 / -1 would be 128. The
        // remainder is caught too, since C++ leaves both undefined for this pair. Wrapping mode
        // gives the minimum itself for division and 0 for the remainder.
        if (a == std::numeric_limits<N>::min() && b == -1) {
          if (!wrapping) return false;
          out = op == Op::Div ? a : 0;
          return true;
        }
      }
      out = op == Op::Div ? static_cast<N>(a / b) : static_cast<N>(a % b);
      return true;
  }
  return false;
}

template <typename F>
inline F apply_float(Op op, F a, F b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
    // fmod truncates like the integer operator, so the result takes the sign of a: -7 % 3 is -1.
    case Op::Rem: return std::fmod(a, b);
  }
  return a;
}

// Integer division and remainder by a constant positive power of two, as shifts and masks
// (the same results as / and %, which truncate toward zero). Such a divisor can neither be
// zero nor overflow. False when `b` is no such divisor.
template <typename N, Op OP>
bool power_of_two_divide(const N* a, N b, int64_t n, N* out) {
  if constexpr (std::is_integral_v<N> && (OP == Op::Div || OP == Op::Rem)) {
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0, but 6
    // & 5 is 4. The sign test comes first because 0 would pass the bit test.
    if (b <= 0 || (b & (b - 1)) != 0) return false;
    const N mask = static_cast<N>(b - 1);
    const int shift = std::countr_zero(static_cast<std::make_unsigned_t<N>>(b));
    for (int64_t i = 0; i < n; ++i) {
      const N v = a[i];
      // Negative values are moved up by b - 1 first, so that the shift rounds toward zero.
      N bias{0};
      // The sum cannot overflow, as the bias is non-zero only for negative values.
      if constexpr (std::is_signed_v<N>) bias = v < 0 ? mask : N{0};
      if constexpr (OP == Op::Div) {
        // For -7 / 4 the mask is 3 and the shift 2: (-7 + 3) >> 2 is -1, where shifting -7
        // directly would give -2.
        out[i] = static_cast<N>((v + bias) >> shift);
      } else {
        // For -7 % 4: (-7 + 3) & 3 is 0, and taking the bias off again gives -3.
        out[i] = static_cast<N>(((v + bias) & mask) - bias);
      }
    }
    return true;
  } else {
    (void)a, (void)b, (void)n, (void)out;
    return false;
  }
}

// The message of an integer overflow, built outside the row loops.
Error overflow_error(int64_t a, Op op, int64_t b) {
  return Error::overflow(fmt::format("Overflow happened on: {} {} {}", a, op_text(op), b));
}
// A separate unsigned overload, so that operands above the int64 maximum print correctly.
Error overflow_error(uint64_t a, Op op, uint64_t b) {
  return Error::overflow(fmt::format("Overflow happened on: {} {} {}", a, op_text(op), b));
}

// One instantiation per native number type and operator.
template <typename N, Op OP>
Result<ArrayRef> arith_rows(const Datum& l, const Datum& r, int64_t n, bool wrapping) {
  auto nulls = binary_nulls(l, r, n);
  // A null buffer without a null row counts as none, which selects the loop without the per-row
  // null test.
  const bool has_nulls = nulls && nulls->null_count() > 0;
  std::vector<N> out(static_cast<size_t>(n));
  N* o = out.data();
  // The first failing row stops the work; its operands go into the message.
  bool overflow = false, zero = false;
  N fa{}, fb{};
  auto one = [&](N a, N b, N& dst) {
    if constexpr (std::is_same_v<N, Half>) {
      dst = Half::from_float(apply_float(OP, a.to_float(), b.to_float()));
      return true;
    } else if constexpr (std::is_floating_point_v<N>) {
      dst = apply_float(OP, a, b);
      return true;
    } else {
      if (!apply_int(OP, a, b, wrapping, dst, zero)) {
        overflow = true;
        fa = a, fb = b;
        return false;
      }
      // apply_int also returns true on a zero divisor, so the flag decides whether the row
      // succeeded.
      return !zero;
    }
  };
  // Rows where a side is null are left 0 and never computed, so they cannot fail.
  auto rows = [&](auto left, auto right) {
    if (!has_nulls) {
      for (int64_t i = 0; i < n; ++i)
        if (!one(left(i), right(i), o[i])) return false;
    } else {
      for (int64_t i = 0; i < n; ++i)
        if (!nulls->is_null(i) && !one(left(i), right(i), o[i])) return false;
    }
    return true;
  };
  const N* lv = native_values<N>(*l.values);
  const N* rv = native_values<N>(*r.values);
  bool ok;
  if (l.is_scalar && !r.is_scalar) {
    const N a = lv[0];
    ok = rows([a](int64_t) { return a; }, [rv](int64_t i) { return rv[i]; });
  } else if (r.is_scalar) {  // with both sides scalar there is one row
    const N b = rv[0];
    // This path takes no account of nulls and computes all n rows, which is fine because it cannot
    // fail. Null rows then hold a computed value instead of 0.
    if (power_of_two_divide<N, OP>(lv, b, n, o)) {
      ok = true;
    } else {
      ok = rows([lv](int64_t i) { return lv[i]; }, [b](int64_t) { return b; });
    }
  } else {
    ok = rows([lv](int64_t i) { return lv[i]; }, [rv](int64_t i) { return rv[i]; });
  }
  if (!ok) {
    // Float and half rows never fail, and only integers can be widened for the message.
    if constexpr (std::is_integral_v<N>) {
      if (overflow) {
        using Wide = std::conditional_t<std::is_signed_v<N>, int64_t, uint64_t>;
        return std::unexpected(overflow_error(static_cast<Wide>(fa), OP, static_cast<Wide>(fb)));
      }
    }
    // With overflow ruled out, a zero divisor is the only other way for a row to stop the loop.
    return std::unexpected(Error::divide_by_zero());
  }
  ArrayData d;
  d.type = l.values->data_type();
  d.length = n;
  d.buffers = {Buffer::from_vector(std::move(out))};
  // Moved only now, because the row loops read the same buffer.
  d.nulls = std::move(nulls);
  return make_array(std::move(d));
}

template <typename N>
Result<ArrayRef> arith_typed(const Datum& l, const Datum& r, int64_t n, Op op, bool wrapping) {
  switch (op) {
    case Op::Add: return arith_rows<N, Op::Add>(l, r, n, wrapping);
    case Op::Sub: return arith_rows<N, Op::Sub>(l, r, n, wrapping);
    case Op::Mul: return arith_rows<N, Op::Mul>(l, r, n, wrapping);
    case Op::Div: return arith_rows<N, Op::Div>(l, r, n, wrapping);
    case Op::Rem: return arith_rows<N, Op::Rem>(l, r, n, wrapping);
  }
  return std::unexpected(Error::invalid_argument("unknown arithmetic operation"));
}

Result<ArrayRef> arith(const Datum& l, const Datum& r, Op op, bool wrapping) {
  const DataType& lt = *l.values->data_type();
  // Operands are not coerced to a common type; the caller has to cast them beforehand.
  if (!lt.equals(*r.values->data_type()) || !lt.is_numeric()) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "Invalid arithmetic operation: {} {} {}", lt.to_string(), op_text(op), r.values->data_type()->to_string())));
  }
  auto n = VIMRA_TRY(binary_length(l, r));
  return dispatch_number(lt, [&](auto tag) -> Result<ArrayRef> {
    using N = typename decltype(tag)::type;
    if constexpr (std::is_void_v<N>) {
      return std::unexpected(Error::invalid_argument("arithmetic on " + lt.to_string()));
    } else {
      return arith_typed<N>(l, r, n, op, wrapping);
    }
  });
}

}  // namespace

Result<ArrayRef> add(const Datum& l, const Datum& r) { return arith(l, r, Op::Add, false); }
Result<ArrayRef> sub(const Datum& l, const Datum& r) { return arith(l, r, Op::Sub, false); }
Result<ArrayRef> mul(const Datum& l, const Datum& r) { return arith(l, r, Op::Mul, false); }
Result<ArrayRef> div(const Datum& l, const Datum& r) { return arith(l, r, Op::Div, false); }
Result<ArrayRef> rem(const Datum& l, const Datum& r) { return arith(l, r, Op::Rem, false); }
Result<ArrayRef> add_wrapping(const Datum& l, const Datum& r) { return arith(l, r, Op::Add, true); }

Result<ArrayRef> neg(const Array& a) {
  // 0 - a, with the same overflow rule.
  auto zero = new_null_array(a.data_type(), 1);
  ArrayData z = zero->data();
  // Without its null buffer the single row becomes a valid one, and its stored value serves as the
  // zero on the left side.
  z.nulls.reset();
  // The checked subtraction means the int8 value -128 overflows, as does a non-zero unsigned
  // value.
  return sub(scalar(make_array(std::move(z))), Datum(a.slice(0, a.length())));
}

}  // namespace arrow::compute
