/*
 * Turns the mask into a list of (source, row) pairs and has interleave gather them into one array.
 * Types and lengths are checked first, so a bad argument comes back as an invalid-argument error
 * before any row is picked.
 */
#include "platform/arrow/compute/zip.h"

#include <fmt/format.h>

#include "platform/arrow/compute/interleave.h"

namespace arrow::compute {

Result<ArrayRef> zip(const BooleanArray& mask, const Datum& truthy, const Datum& falsy) {
  if (!truthy.values->data_type()->equals(*falsy.values->data_type())) {
    return std::unexpected(Error::invalid_argument(fmt::format("zip arguments of different types: {} and {}",
                                                               truthy.values->data_type()->to_string(),
                                                               falsy.values->data_type()->to_string())));
  }
  const int64_t n = mask.length();
  for (const Datum* d : {&truthy, &falsy}) {
    // A one-row argument not flagged as scalar fails here unless the mask also has one row.
    if (d->is_scalar ? d->values->length() != 1 : d->values->length() != n) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("zip: an argument of {} rows for a mask of {} rows", d->values->length(), n)));
    }
  }
  std::vector<std::pair<size_t, size_t>> picks;
  picks.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    bool t = mask.is_valid(i) && mask.value(i);
    const Datum& d = t ? truthy : falsy;
    // Source 0 is truthy and 1 is falsy, matching the array order given to interleave.
    picks.emplace_back(t ? 0 : 1, static_cast<size_t>(d.row(i)));
  }
  return interleave({truthy.values, falsy.values}, picks);
}

}  // namespace arrow::compute
