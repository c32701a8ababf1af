#pragma once
// _cast_list_f16(list): a list column of 32- or 16-bit floats (variable-length or fixed-size,
// such as a vector column) as the same lists of 16-bit floats. Not registered in any
// session: the planner's function lookup hands out a fresh instance for the exact name.

#include <string>
#include <vector>

#include "platform/sql/udf.h"

namespace vimra::sqlplan {

inline constexpr const char* kCastListF16Name = "_cast_list_f16";

class CastListF16Udf final : public sql::ScalarUDFImpl {
 public:
  CastListF16Udf();

  std::string name() const override { return kCastListF16Name; }
  const sql::Signature& signature() const override { return signature_; }
  sql::Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& arg_types) const override;
  sql::Result<arrow::FieldRef> return_field_from_args(const sql::ReturnFieldArgs& args) const override;
  sql::Result<std::vector<arrow::DataTypeRef>> coerce_types(
      const std::vector<arrow::DataTypeRef>& arg_types) const override;
  sql::Result<sql::ColumnarValue> invoke_with_args(const sql::ScalarFunctionArgs& args) const override;

  bool equals(const sql::ScalarUDFImpl& o) const override;
  size_t hash_value() const override;
  // CastListF16Udf { signature: Signature { type_signature: Any(1), volatility: Immutable } }
  std::string debug_string() const override;

 private:
  sql::Signature signature_;
};

sql::ScalarUDFRef cast_list_f16_udf();

}  // namespace vimra::sqlplan
