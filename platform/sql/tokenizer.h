#pragma once
// The SQL tokenizer: text to words, quoted identifiers, numbers, strings and symbols.
// What counts as an identifier, which quotes delimit one and whether double quotes make a
// string come from the dialect. A backslash inside a quoted text is an ordinary character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/error.h"

namespace sql {

class Dialect;

enum class TokenKind : uint8_t {
  Word,          // an unquoted identifier or keyword
  QuotedIdent,   // "a b" or `a b`; text holds the name without quotes
  Number,        // 12, 1.5, 2e3
  String,        // 'it''s'; text holds the value
  DoubleString,  // "text" where the dialect reads double quotes as a string
  HexString,     // X'0aff'; text holds what stands between the quotes
  NationalString,  // N'text'
  Placeholder,   // ? or $1
  Symbol,        // ( ) , . * + - / % = == != <> < <= > >= <=> || >> << :: [ ] : ; ...
  End,
};

struct Token {
  TokenKind kind;
  std::string text;
  size_t offset;  // byte offset in the input, for messages
  char quote = 0;  // the opening quote of a QuotedIdent
  bool space_before = false;  // whitespace separates this token from the one before

  // A keyword match: an unquoted word equal to `kw` ignoring ASCII case.
  bool is_keyword(std::string_view kw) const;
  bool is_symbol(std::string_view s) const { return kind == TokenKind::Symbol && text == s; }
  // How messages show the token: "EOF", the word, or the quoted text.
  std::string describe() const;
};

// Ends with a single End token. Unterminated strings or quoted identifiers and
// characters that start no token are SqlParser errors.
Result<std::vector<Token>> tokenize(std::string_view sql, const Dialect& dialect);

// The code point starting at `i` (advancing `i` past it); a malformed sequence gives
// U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view s, size_t& i);

}  // namespace sql
