#pragma once
// The built-in functions the registry holds, and small helpers their implementations share.

#include <vector>

#include "platform/sql/udf.h"

namespace sql {

// In registration order.
std::vector<ScalarUDFRef> builtin_scalar_functions();
std::vector<AggregateUDFRef> builtin_aggregate_functions();

// One family each (functions_<family>.cc).
std::vector<ScalarUDFRef> struct_functions();  // get_field, named_struct, struct
std::vector<ScalarUDFRef> string_functions();  // upper, character_length, regexp_match, contains
std::vector<ScalarUDFRef> list_functions();    // array_element, array_has_all, array_has_any
std::vector<ScalarUDFRef> cast_functions();    // arrow_cast
std::vector<ScalarUDFRef> time_functions();    // now, current_date, current_time
std::vector<ScalarUDFRef> text_functions();    // contains_tokens

// A function's arguments as arrays of one common row count: `rows` rows, or one row when
// every argument is a scalar (then `all_scalar` is set and the result should be one too).
struct ArgArrays {
  std::vector<arrow::ArrayRef> arrays;
  int64_t rows = 0;
  bool all_scalar = false;
};
Result<ArgArrays> arg_arrays(const ScalarFunctionArgs& args);
// A result of `a.rows` rows back as a scalar when every argument was one.
Result<ColumnarValue> result_value(arrow::ArrayRef out, const ArgArrays& a);

}  // namespace sql
