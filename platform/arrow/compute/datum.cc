/*
 * Settles the row count and the nulls of a two-argument kernel whose sides may be arrays or
 * one-row scalars.
 */
#include "platform/arrow/compute/datum.h"

#include <fmt/format.h>

namespace arrow::compute {

Result<int64_t> binary_length(const Datum& l, const Datum& r) {
  for (const Datum* d : {&l, &r}) {
    if (d->is_scalar && d->values->length() != 1) {
      return std::unexpected(Error::invalid_argument(fmt::format("a scalar must have one row, got {}", d->values->length())));
    }
  }
  if (l.is_scalar && r.is_scalar) return 1;
  // The array side alone sets the count, so a scalar against an empty array gives 0 rows.
  if (l.is_scalar) return r.length();
  if (r.is_scalar) return l.length();
  if (l.length() != r.length()) {
    return std::unexpected(Error::compute(
        fmt::format("Cannot perform a binary operation on arrays of different length, got {} vs {}", l.length(),
                    r.length())));
  }
  return l.length();
}

namespace {
std::optional<NullBuffer> expand(const Datum& d, int64_t n) {
  auto nb = d.values->logical_nulls();
  if (!nb) return std::nullopt;
  if (!d.is_scalar) return nb;
  // A null scalar nulls all n rows; a valid one adds none, so its one-row buffer never meets the
  // other side's n-row one.
  return nb->is_null(0) ? std::optional<NullBuffer>(NullBuffer::new_null(n)) : std::nullopt;
}
}  // namespace

std::optional<NullBuffer> binary_nulls(const Datum& l, const Datum& r, int64_t n) {
  auto a = expand(l, n), b = expand(r, n);
  auto u = NullBuffer::union_(a, b);
  if (u && u->null_count() == 0) return std::nullopt;
  return u;
}

}  // namespace arrow::compute
