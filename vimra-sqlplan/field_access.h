#pragma once
// Steps into nested struct fields as calls of the built-in get_field function.

#include <string>
#include <vector>

#include "platform/sql/ast.h"
#include "platform/sql/expr.h"

namespace vimra::sqlplan {

// get_field(base, 'name'), with a handle of its own on the function.
sql::ExprRef field_access_call(sql::ExprRef base, std::string name);

// Replaces `expr` by one field-access call per identifier, left to right, so that the
// first identifier is the innermost call: s with [a, b] becomes get_field(get_field(s, 'a'),
// 'b'). Names are taken exactly as parsed. An empty list leaves `expr` as it is.
void wrap_field_access(sql::ExprRef& expr, const std::vector<sql::ast::Ident>& idents);

}  // namespace vimra::sqlplan
