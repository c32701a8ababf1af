#pragma once
// Text forms of single values, shared by the debug print and the casts to text.

#include <string>

#include "platform/arrow/types.h"

namespace arrow::display {

// Shortest text that reads back as the same value: integral values keep ".0", magnitudes
// >= 1e16 or below 1e-4 use exponent form ("1e16", "1.5e-5"); "NaN", "inf", "-inf".
std::string format_f64(double v);
std::string format_f32(float v);
// "123.45" for 12345 at scale 2.
std::string format_decimal(i128 v, int scale);
std::string format_decimal(const I256& v, int scale);

}  // namespace arrow::display
