#pragma once
// Struct arrays: one child array per field, plus an optional validity of their own.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/arrow/array_base.h"
#include "platform/arrow/field.h"

namespace arrow {

class StructArray final : public Array {
 public:
  // Unchecked: the data must have a struct layout.
  explicit StructArray(ArrayData d);

  // Validating: one column per field, each of its field's type and of the same length;
  // a non-nullable field admits no nulls where the struct row is valid.
  static Result<std::shared_ptr<const StructArray>> try_new(Fields fields, std::vector<ArrayRef> columns,
                                                            std::optional<NullBuffer> nulls);
  // The same, with the row count given (required when there are no fields).
  static Result<std::shared_ptr<const StructArray>> try_new_with_length(Fields fields, std::vector<ArrayRef> columns,
                                                                        std::optional<NullBuffer> nulls, int64_t length);

  const Fields& fields() const { return data_type()->fields(); }
  size_t num_columns() const { return columns_.size(); }
  // The child arrays cut to this struct's rows (offset applied).
  const std::vector<ArrayRef>& columns() const { return columns_; }
  const ArrayRef& column(size_t i) const { return columns_.at(i); }
  ArrayRef column_by_name(std::string_view name) const;  // nullptr when absent
  std::vector<std::string> column_names() const;

 private:
  std::vector<ArrayRef> columns_;
};

}  // namespace arrow
