/*
 * Gives each parse failure a fixed message; the views point at string literals, so they stay valid
 * for the program's whole run.
 */
#include "platform/rt/decimal.h"

namespace rt {

std::string_view to_string(DecimalError e) {
  switch (e) {
    case DecimalError::Empty: return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit: return "invalid digit found in string";
    case DecimalError::TooLarge: return "number too large to fit in target type";
    case DecimalError::TooSmall: return "number too small to fit in target type";
  }
  return "invalid number";
}

}  // namespace rt
