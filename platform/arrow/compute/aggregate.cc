#include "platform/arrow/compute/aggregate.h"

namespace arrow::compute {

namespace {

Result<ArrayRef> extreme(const Array& a, bool want_max) {
  auto cmp = make_comparator(a, a);
  if (!cmp) return std::unexpected(cmp.error());
  auto nulls = a.logical_nulls();
  int64_t best = -1;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (nulls && nulls->is_null(i)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    int c = (*cmp)(i, best);
    if (want_max ? c > 0 : c < 0) best = i;
  }
  if (best < 0) return new_null_array(a.data_type(), 1);
  return a.slice(best, 1);
}

}  // namespace

Result<ArrayRef> min(const Array& a) { return extreme(a, false); }
Result<ArrayRef> max(const Array& a) { return extreme(a, true); }

}  // namespace arrow::compute
