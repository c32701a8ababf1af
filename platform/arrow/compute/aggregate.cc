/*
 * Reduces an array to a one-row array. min and max share extreme, which looks for the winning
 * row's index and then slices that row out of the input, so the result keeps the input's type
 * without rebuilding a value. sum instead accumulates in the array's native type and builds a new
 * array. Both give a null row when there is no valid row to use.
 */
#include "platform/arrow/compute/aggregate.h"

#include "platform/arrow/compute/native_dispatch.h"
#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

// The order key of a value: the value itself, or a float's total-order key. Equal keys
// are equal values, so the first row holding the extreme key is the row to return.
template <typename N>
auto order_key(N v) {
  if constexpr (std::is_floating_point_v<N>) {
    return total_order_key(v);
  } else {
    return v;
  }
}

// The extreme row of a primitive array without nulls, in two tight passes: the extreme
// key (no branch the compiler cannot turn into vector min or max), then its first row.
template <typename N>
int64_t extreme_row(const N* v, int64_t n, bool want_max) {
  // Reads row 0 unconditionally, so n must be at least 1; extreme checks the length before
  // calling.
  auto best = order_key(v[0]);
  if (want_max) {
    for (int64_t i = 1; i < n; ++i) {
      auto k = order_key(v[i]);
      best = k > best ? k : best;
    }
  } else {
    for (int64_t i = 1; i < n; ++i) {
      auto k = order_key(v[i]);
      best = k < best ? k : best;
    }
  }
  // The scan needs no bound because best was taken from one of these rows. Comparing keys matters
  // here: a raw NaN differs from itself and would never match.
  int64_t row = 0;
  while (order_key(v[row]) != best) ++row;
  return row;
}

Result<ArrayRef> extreme(const Array& a, bool want_max) {
  if (a.length() > 0 && a.null_count() == 0) {
    std::optional<int64_t> row = dispatch_native(*a.data_type(), [&](auto tag) -> std::optional<int64_t> {
      using N = typename decltype(tag)::type;
      // Other types, bool and half floats included, give nullopt and go on to the comparator loop
      // below.
      if constexpr (std::is_same_v<N, float> || std::is_same_v<N, double> ||
                    (std::is_integral_v<N> && !std::is_same_v<N, bool>)) {
        return extreme_row(native_values<N>(a), a.length(), want_max);
      } else {
        return std::nullopt;
      }
    });
    if (row) return a.slice(*row, 1);
  }
  auto cmp = VIMRA_TRY(make_comparator(a, a));
  // Logical nulls also cover dictionary rows whose key points at a null value.
  auto nulls = a.logical_nulls();
  int64_t best = -1;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (nulls && nulls->is_null(i)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    // The strict test keeps the earliest of equal rows: for max over [3, 7, 7], best moves from 0
    // to 1 and stays there when row 2 compares equal.
    int c = (cmp)(i, best);
    if (want_max ? c > 0 : c < 0) best = i;
  }
  if (best < 0) return new_null_array(a.data_type(), 1);
  return a.slice(best, 1);
}

}  // namespace

Result<ArrayRef> sum(const Array& a) {
  const DataType& t = *a.data_type();
  if (!t.is_numeric()) return std::unexpected(Error::invalid_argument("sum of " + t.to_string() + " is not supported"));
  return dispatch_primitive(t, [&](auto tag) -> Result<ArrayRef> {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return std::unexpected(Error::invalid_argument("sum of " + t.to_string() + " is not supported"));
    } else {
      using N = typename M::Native;
      const auto& p = static_cast<const PrimitiveArray<M>&>(a);
      // Also true for an empty array, where both counts are 0.
      if (p.null_count() == p.length()) return new_null_array(a.data_type(), 1);
      if constexpr (std::is_same_v<N, Half>) {
        // Half values are added up as float and rounded back to half once, at the end.
        float acc = 0;
        for (int64_t i = 0; i < p.length(); ++i)
          if (p.is_valid(i)) acc += p.value(i).to_float();
        return PrimitiveArray<M>::from_vector({Half::from_float(acc)});
      } else if constexpr (std::is_floating_point_v<N>) {
        N acc = 0;
        for (int64_t i = 0; i < p.length(); ++i)
          if (p.is_valid(i)) acc += p.value(i);
        return PrimitiveArray<M>::from_vector({acc});
      } else if constexpr (std::is_integral_v<N>) {
        N acc = 0;
        for (int64_t i = 0; i < p.length(); ++i) {
          // The running total is checked, not just the final one: int8 rows 100, 100, -100 fail at
          // the second row although the full sum would fit.
          if (p.is_valid(i) && __builtin_add_overflow(acc, p.value(i), &acc)) {
            return std::unexpected(Error::overflow("Overflow happened on sum"));
          }
        }
        return PrimitiveArray<M>::from_vector({acc});
      } else {
        return std::unexpected(Error::invalid_argument("sum of " + t.to_string() + " is not supported"));
      }
    }
  });
}

Result<ArrayRef> min(const Array& a) { return extreme(a, false); }
Result<ArrayRef> max(const Array& a) { return extreme(a, true); }

}  // namespace arrow::compute
