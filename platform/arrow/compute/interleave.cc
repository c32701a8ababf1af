/*
 * Builds one array from (array, row) picks, in pick order and with repeats allowed. The picks are
 * checked first and turned into row numbers over the inputs laid end to end; null-free fixed-width
 * values are then copied directly, and the rest goes through concat and take.
 */
#include "platform/arrow/compute/interleave.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"

namespace arrow::compute {

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, const std::vector<std::pair<size_t, size_t>>& picks) {
  if (arrays.empty()) return std::unexpected(Error::invalid_argument("interleave requires input of at least one array"));
  const auto& type = arrays[0]->data_type();
  for (const auto& a : arrays) {
    if (!a->data_type()->equals(*type)) {
      return std::unexpected(Error::invalid_argument("It is not possible to interleave arrays of different data types."));
    }
  }
  // Lengths 3, 2 and 4 give starts 0, 3 and 5, so pick (2, 1) becomes row 6.
  std::vector<int64_t> starts(arrays.size(), 0);
  for (size_t a = 1; a < arrays.size(); ++a) starts[a] = starts[a - 1] + arrays[a - 1]->length();
  std::vector<int64_t> global;
  global.reserve(picks.size());
  for (const auto& [a, row] : picks) {
    if (a >= arrays.size()) {
      return std::unexpected(Error::invalid_argument(fmt::format("interleave: array index {} out of range", a)));
    }
    if (row >= static_cast<size_t>(arrays[a]->length())) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("interleave: row {} out of range for array {} of length {}", row, a, arrays[a]->length())));
    }
    global.push_back(starts[a] + static_cast<int64_t>(row));
  }
  if (picks.empty()) return new_empty_array(type);
  // Fixed-width values without nulls: copy straight from the sources.
  auto w = type->byte_width();
  // One null in any input, even in a row not picked, rules out the direct copy, which sets no null
  // buffer.
  bool no_nulls = true;
  for (const auto& a : arrays) no_nulls &= a->null_count() == 0;
  if (w && type->id() != TypeId::FixedSizeList && no_nulls) {
    MutableBuffer out(static_cast<int64_t>(picks.size()) * *w);
    for (const auto& [a, row] : picks) {
      const auto& d = arrays[a]->data();
      // A slice's row 0 lies d.offset values into the buffer, so the offset is added before
      // scaling to bytes.
      out.extend(d.buffers[0].data() + (d.offset + static_cast<int64_t>(row)) * *w, *w);
    }
    ArrayData d;
    d.type = type;
    d.length = static_cast<int64_t>(picks.size());
    d.buffers = {std::move(out).finish()};
    return make_array(std::move(d));
  }
  auto all = concat(arrays);
  // Merged dictionaries can overflow the key type, so concat may fail here.
  if (!all) return all;
  return take(**all, *Int64Array::from_vector(std::move(global)));
}

}  // namespace arrow::compute
