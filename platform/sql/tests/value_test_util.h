#pragma once
// Values of expression results as text, to compare whole columns at a glance.

#include <cstdint>
#include <string>

#include "platform/sql/evaluate.h"
#include "platform/sql/scalar.h"

namespace sql::testing {

// Each row's value as text ("NULL" for nulls), joined by ",".
inline std::string rows_text(const ColumnarValue& v, int64_t n) {
  auto a = v.to_array(n);
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += (i ? "," : "") + ScalarValue::from_array(**a, i)->to_string();
  return out;
}

}  // namespace sql::testing
