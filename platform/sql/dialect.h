#pragma once
// The parser's dialect hook: which characters make identifiers, which quotes delimit
// them, how strongly operators bind, which type names CAST knows, and which parsed
// forms are refused. The default is a plain, generic SQL.

#include <string>
#include <string_view>

#include "platform/arrow/datatype.h"
#include "platform/sql/expr.h"

namespace sql {

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual bool is_identifier_start(char c) const;
  virtual bool is_identifier_part(char c) const;
  // The same questions for a whole code point; by default any non-ASCII character counts
  // and ASCII ones go to the byte forms above.
  virtual bool is_identifier_start_cp(char32_t c) const {
    return c >= 0x80 || is_identifier_start(static_cast<char>(c));
  }
  virtual bool is_identifier_part_cp(char32_t c) const { return c >= 0x80 || is_identifier_part(static_cast<char>(c)); }
  // Characters that open a delimited identifier (each closes with itself; doubling it
  // inside stands for one).
  virtual bool is_identifier_quote(char c) const { return c == '"'; }
  // Whether "text" (when '"' does not quote identifiers) is a string value.
  virtual bool double_quoted_strings() const { return false; }

  // The name an identifier stands for; unquoted ones may be folded (kept as written here).
  virtual std::string normalize_identifier(std::string_view word, bool quoted) const {
    (void)quoted;
    return std::string(word);
  }

  // Binding strength of binary operators (higher binds tighter); NOT and the postfix
  // predicates (IS, BETWEEN, LIKE, IN) have their own levels.
  virtual int precedence(Operator op) const { return operator_precedence(op); }
  virtual int not_precedence() const { return 15; }
  virtual int predicate_precedence() const { return 20; }
  // IS ... and [NOT] LIKE / ILIKE; by default they bind like the other predicates.
  virtual int is_precedence() const { return predicate_precedence(); }
  virtual int like_precedence() const { return predicate_precedence(); }

  // The Arrow type of a CAST target such as "BIGINT" or "DOUBLE PRECISION" (words joined
  // by single spaces, upper case); nullptr when unknown.
  virtual arrow::DataTypeRef type_named(std::string_view name) const;

  // Called on every node the generic conversion builds; an error refuses the form.
  virtual Result<void> accept(const Expr& e) const {
    (void)e;
    return {};
  }
};

const Dialect& generic_dialect();

}  // namespace sql
