#pragma once
// A kernel argument: an array, or a scalar given as a one-row array that stands for
// every row.

#include <type_traits>

#include "platform/arrow/array.h"

namespace arrow::compute {

struct Datum {
  ArrayRef values;
  bool is_scalar = false;

  Datum(ArrayRef a) : values(std::move(a)) {}  // NOLINT: arrays convert implicitly
  template <typename T>
    requires std::is_base_of_v<Array, T>
  Datum(std::shared_ptr<const T> a) : values(std::move(a)) {}  // NOLINT
  Datum(ArrayRef a, bool scalar) : values(std::move(a)), is_scalar(scalar) {}
  int64_t length() const { return values->length(); }
  int64_t row(int64_t i) const { return is_scalar ? 0 : i; }
};

inline Datum scalar(ArrayRef one_row) { return Datum(std::move(one_row), true); }

// Rows of the result of a two-argument kernel, or an error for arrays of different
// lengths (a scalar must have exactly one row).
Result<int64_t> binary_length(const Datum& l, const Datum& r);
// Null where either side is (logically) null.
std::optional<NullBuffer> binary_nulls(const Datum& l, const Datum& r, int64_t n);

}  // namespace arrow::compute
