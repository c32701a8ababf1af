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

// The first code point of every run of ten decimal digits outside ASCII (Unicode general
// category Nd), plus the one longer run of mathematical digits handled below.
constexpr char32_t kDigitZeros[] = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
    0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
    0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60,
    0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

bool non_ascii_decimal_digit(char32_t c) {
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;  // mathematical digits, five runs in a row
  for (char32_t zero : kDigitZeros) {
    if (c >= zero && c <= zero + 9) return true;
  }
  return false;
}

// Unicode letters through the C library's UTF-8 character classes. glibc also files the
// decimal digits of other scripts under "alpha"; they are digits, not letters, and are
// taken out again. When the locale is missing every other non-ASCII character counts as a
// letter, which only widens what a name may hold.
bool unicode_alpha(char32_t c) {
  if (non_ascii_decimal_digit(c)) return false;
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
    // error text kept as a display: the SQL reader's refusal is InvalidInput, its text after the statement's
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
    // error text kept as a display: as for the tokenizer's refusal
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Error parsing statement: {} ({})", sql, statement.error().to_string())));
  }
  return std::move(*statement);
}

}  // namespace vimra::sqlplan
