/*
 * Builds get_field calls around a base expression, each wrap taking the previous result as its
 * base.
 */
#include "vimra-sqlplan/field_access.h"

#include "platform/sql/udf.h"

namespace vimra::sqlplan {

sql::ExprRef field_access_call(sql::ExprRef base, std::string name) {
  auto func = sql::get_field_udf();
  std::vector<sql::ExprRef> args{std::move(base), sql::lit(sql::ScalarValue::utf8(name))};
  // Braced initialisers run left to right, so the name is read before func is moved away.
  return std::make_shared<const sql::Expr>(sql::ScalarFunction{func->name(), std::move(args), std::move(func)});
}

void wrap_field_access(sql::ExprRef& expr, const std::vector<sql::ast::Ident>& idents) {
  for (const auto& id : idents) expr = field_access_call(std::move(expr), id.value);
}

}  // namespace vimra::sqlplan
