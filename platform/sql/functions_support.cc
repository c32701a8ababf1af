/*
 * Collects the built-in functions of all families and gives their implementations a common way in
 * and out: arg_arrays turns the arguments into arrays of equal length, and result_value turns the
 * finished array back into a scalar when every argument was one. The ArgArrays value carries the
 * row count and the scalar flag from the first step to the second, so it must come from the same
 * call.
 */
#include <fmt/format.h>

#include "platform/sql/functions_builtin.h"

namespace sql {

std::vector<ScalarUDFRef> builtin_scalar_functions() {
  std::vector<ScalarUDFRef> out;
  for (auto family :
       {struct_functions, string_functions, list_functions, time_functions, cast_functions, text_functions}) {
    auto fs = family();
    out.insert(out.end(), fs.begin(), fs.end());
  }
  return out;
}

Result<ArgArrays> arg_arrays(const ScalarFunctionArgs& args) {
  ArgArrays out;
  out.all_scalar = true;
  for (const auto& a : args.args) out.all_scalar = out.all_scalar && a.is_scalar();
  // When all arguments are constants the work is done once, on one row, whatever the batch size.
  out.rows = out.all_scalar ? 1 : static_cast<int64_t>(args.number_rows);
  for (const auto& a : args.args) {
    if (auto* s = std::get_if<ScalarValue>(&a.value)) {
      // Beside a column, a constant is repeated to the full row count, so row i exists in each
      // array.
      auto arr = VIMRA_TRY(out.all_scalar ? Result<arrow::ArrayRef>(s->array()) : s->to_array(out.rows));
      out.arrays.push_back(std::move(arr));
      continue;
    }
    const auto& arr = std::get<arrow::ArrayRef>(a.value);
    // Guards the row loops, which index all the arrays up to `rows`.
    if (arr->length() != out.rows) {
      return std::unexpected(SqlError::internal(
          fmt::format("a function argument has {} rows where {} were expected", arr->length(), out.rows)));
    }
    out.arrays.push_back(arr);
  }
  return out;
}

Result<ColumnarValue> result_value(arrow::ArrayRef out, const ArgArrays& a) {
  // `out` must have exactly one row when all arguments were scalars.
  if (!a.all_scalar) return ColumnarValue{std::move(out)};
  auto s = VIMRA_TRY(ScalarValue::from_one_row(std::move(out)));
  return ColumnarValue{std::move(s)};
}

}  // namespace sql
