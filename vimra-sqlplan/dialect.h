#pragma once
// The engine's SQL dialect for filter and expression text, and the one parse step every
// text goes through.
//
// Unquoted names may use any alphabetic character, "_", "#" and "@" to start and also
// digits and "$" to continue; only backticks quote a name; double-quoted text is a string
// value; a backslash inside quotes is an ordinary character. Optional syntax the generic
// grammar could switch on stays off.

#include <string>
#include <string_view>

#include "platform/sql/ast.h"
#include "platform/sql/dialect.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

class VimraDialect final : public sql::Dialect {
 public:
  bool is_identifier_start(char c) const override;
  bool is_identifier_part(char c) const override;
  bool is_identifier_start_cp(char32_t c) const override;
  bool is_identifier_part_cp(char32_t c) const override;
  bool is_identifier_quote(char c) const override { return c == '`'; }
  bool double_quoted_strings() const override { return true; }
  // OR, AND, NOT, IS, LIKE, comparisons and BETWEEN, + -, * / %: loosest to tightest.
  int not_precedence() const override { return 15; }
  int is_precedence() const override { return 17; }
  int like_precedence() const override { return 19; }
  int predicate_precedence() const override { return 20; }

  std::string debug_string() const { return "VimraDialect { dialect: GenericDialect }"; }
};

// Tokenises `sql` under VimraDialect, reads "==" as equality, and parses one statement
// (with a nesting limit of 50) that must take the whole text, bar one trailing ";".
// Failures are InvalidInput "Error tokenizing statement: {sql} ({error})" or
// "Error parsing statement: {sql} ({error})".
Result<sql::ast::Statement> parse_sql_statement(std::string_view sql);

}  // namespace vimra::sqlplan
