#include "vimra-sqlplan/dialect.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "platform/sql/parser.h"
#include "platform/sql/tokenizer.h"

namespace vimra::sqlplan {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode letters through the C library's UTF-8 character classes; when that locale is
// missing every non-ASCII character counts as a letter, which only widens what a name
// may hold.
bool unicode_alpha(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

bool VimraDialect::is_identifier_start(char c) const { return ascii_alpha(c) || c == '_' || c == '#' || c == '@'; }

bool VimraDialect::is_identifier_part(char c) const {
  return ascii_alpha(c) || ascii_digit(c) || c == '@' || c == '$' || c == '#' || c == '_';
}

bool VimraDialect::is_identifier_start_cp(char32_t c) const {
  return c < 0x80 ? is_identifier_start(static_cast<char>(c)) : unicode_alpha(c);
}

bool VimraDialect::is_identifier_part_cp(char32_t c) const {
  return c < 0x80 ? is_identifier_part(static_cast<char>(c)) : unicode_alpha(c);
}

Result<sql::ast::Statement> parse_sql_statement(std::string_view sql) {
  VimraDialect dialect;
  auto tokens = sql::tokenize(sql, dialect);
  if (!tokens) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Error tokenizing statement: {} ({})", sql, tokens.error().to_string())));
  }
  // "==" is equality: where it arrives as two adjacent "=" tokens, the second goes.
  std::vector<sql::Token> merged;
  merged.reserve(tokens->size());
  for (auto& t : *tokens) {
    if (t.is_symbol("=") && !t.space_before && !merged.empty() && merged.back().is_symbol("=")) continue;
    merged.push_back(std::move(t));
  }
  auto statement = sql::parse_statement(std::move(merged), dialect, sql::ParserOptions{.recursion_limit = 50});
  if (!statement) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Error parsing statement: {} ({})", sql, statement.error().to_string())));
  }
  return std::move(*statement);
}

}  // namespace vimra::sqlplan
