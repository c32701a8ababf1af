#pragma once
// The engine's rules for turning a parsed filter or expression into a logical expression:
// names (folding, backticks, nested fields), literal typing, the operators and casts it
// accepts, array literals, and function calls handed to the function registry. Every
// other form is refused with "Expression '{}' is not supported SQL in vimra".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/sql/ast.h"
#include "platform/sql/expr.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

class FilterPlanner;

Result<sql::ExprRef> convert_sql_expr(const FilterPlanner& planner, const sql::ast::Expr& e);

// The column named by a (possibly dotted) identifier; parts after the column become
// nested-field accesses.
sql::ExprRef column_from_identifiers(const std::vector<sql::ast::Ident>& parts, bool relations_enabled);
Result<sql::ExprRef> convert_value(const sql::ast::Value& v);
// Int64 when the text (with "-" in front when negative) is a 64-bit integer, else Float64.
Result<sql::ExprRef> convert_number(std::string_view text, bool negative);
Result<arrow::DataTypeRef> convert_data_type(const sql::ast::DataType& t);
Result<sql::ExprRef> convert_function(const FilterPlanner& planner, const sql::ast::Function& call);

// The key of one access step: a named field or an index expression.
using AccessKey = std::variant<std::string, sql::ExprRef>;
Result<sql::ExprRef> plan_field_access(const FilterPlanner& planner, sql::ExprRef operand, AccessKey key);

}  // namespace vimra::sqlplan
