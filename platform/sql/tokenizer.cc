/*
 * Cuts SQL text into tokens in one pass from left to right, asking the dialect which characters
 * quote or form identifiers. The branches of the loop are tried in order, and several depend on an
 * earlier one having declined the character. Quoted tokens are stored without their quotes, and
 * each token keeps its byte offset and whether whitespace came before it. The first malformed
 * piece ends the pass with a parser error giving its byte position.
 */
#include "platform/sql/tokenizer.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/sql/dialect.h"

namespace sql {

// Only unquoted words can match, so a quoted "select" stays a name. Case is ignored.
bool Token::is_keyword(std::string_view kw) const {
  if (kind != TokenKind::Word || text.size() != kw.size()) return false;
  for (size_t i = 0; i < kw.size(); ++i) {
    // The casts are needed because toupper is undefined for negative char values, which bytes
    // above 0x7F can be.
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(kw[i]))) return false;
  }
  return true;
}

std::string Token::describe() const {
  switch (kind) {
    case TokenKind::End: return "EOF";
    case TokenKind::String: return "'" + text + "'";
    case TokenKind::DoubleString: return "\"" + text + "\"";
    case TokenKind::HexString: return "X'" + text + "'";
    case TokenKind::NationalString: return "N'" + text + "'";
    // quote holds the opening character, so only a bracket needs a different one to close.
    case TokenKind::QuotedIdent: return std::string(1, quote) + text + std::string(1, quote == '[' ? ']' : quote);
    default: return text;
  }
}

// Needs i < s.size(). It moves i forward by at least one byte even on malformed input, so loops
// built on it end.
char32_t decode_utf8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Without this, 0xF8 and above would pass the >= 0xE0 test and count as three-byte leads.
  if (b >= 0xF8) len = 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F,
  // giving 2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a text closed by `close`, where a doubled `close` stands for one; `i` is just past
// the opening quote. False when the input ends first.
bool read_quoted(std::string_view sql, size_t& i, char close, std::string& out) {
  for (;;) {
    if (i >= sql.size()) return false;
    // A backslash has no special meaning here; only the closing character is examined.
    if (sql[i] == close) {
      if (i + 1 < sql.size() && sql[i + 1] == close) {
        out += close;
        i += 2;
        continue;
      }
      ++i;
      return true;
    }
    out += sql[i++];
  }
}

bool starts_identifier(std::string_view sql, size_t i, const Dialect& d, size_t* len) {
  size_t j = i;
  char32_t cp = decode_utf8(sql, j);
  *len = j - i;
  return d.is_identifier_start_cp(cp);
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql, const Dialect& dialect) {
  std::vector<Token> out;
  size_t i = 0;
  bool space = false;
  auto fail = [&](std::string what, size_t at) {
    return std::unexpected(SqlError::parser(fmt::format("{} at position {}", what, at)));
  };
  auto push = [&](TokenKind kind, std::string text, size_t start, char quote = 0) {
    // The whitespace flag belongs to the next token alone, so it is cleared once stored.
    out.push_back({kind, std::move(text), start, quote, space});
    space = false;
  };
  while (i < sql.size()) {
    char c = sql[i];
    size_t start = i;
    size_t cp_len = 0;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      space = true;
    } else if (c == '\'') {
      std::string value;
      ++i;
      if (!read_quoted(sql, i, '\'', value)) return fail("Unterminated string literal", start);
      push(TokenKind::String, std::move(value), start);
    } else if ((c == 'x' || c == 'X' || c == 'n' || c == 'N') && i + 1 < sql.size() && sql[i + 1] == '\'') {
      std::string value;
      i += 2;
      if (!read_quoted(sql, i, '\'', value)) return fail("Unterminated string literal", start);
      bool hex = c == 'x' || c == 'X';
      push(hex ? TokenKind::HexString : TokenKind::NationalString, std::move(value), start);
    } else if (dialect.is_identifier_quote(c)) {
      std::string name;
      ++i;
      char close = c == '[' ? ']' : c;
      if (!read_quoted(sql, i, close, name)) {
        return fail(fmt::format("Expected close delimiter '{}' before EOF", close), start);
      }
      push(TokenKind::QuotedIdent, std::move(name), start, c);
    } else if (c == '"' && dialect.double_quoted_strings()) {
      std::string value;
      ++i;
      if (!read_quoted(sql, i, '"', value)) return fail("Unterminated string literal", start);
      push(TokenKind::DoubleString, std::move(value), start);
    } else if (is_digit(c) || (c == '.' && i + 1 < sql.size() && is_digit(sql[i + 1]))) {
      while (i < sql.size() && is_digit(sql[i])) ++i;
      if (i < sql.size() && sql[i] == '.') {
        ++i;
        while (i < sql.size() && is_digit(sql[i])) ++i;
      }
      if (i < sql.size() && (sql[i] == 'e' || sql[i] == 'E')) {
        size_t j = i + 1;
        if (j < sql.size() && (sql[j] == '+' || sql[j] == '-')) ++j;
        // The exponent is taken only if a digit follows: 2E-3 is one number, while in 1e the scan
        // stays before the e.
        if (j < sql.size() && is_digit(sql[j])) {
          i = j;
          while (i < sql.size() && is_digit(sql[i])) ++i;
        }
      }
      // Rejects a number that runs into a name: 12ab fails as '12a'.
      if (i < sql.size() && dialect.is_identifier_part(sql[i]) && !is_digit(sql[i])) {
        return fail(fmt::format("Invalid number '{}'", sql.substr(start, i + 1 - start)), start);
      }
      push(TokenKind::Number, std::string(sql.substr(start, i - start)), start);
    } else if (starts_identifier(sql, i, dialect, &cp_len)) {
      i += cp_len;
      while (i < sql.size()) {
        size_t j = i;
        if (!dialect.is_identifier_part_cp(decode_utf8(sql, j))) break;
        i = j;
      }
      push(TokenKind::Word, std::string(sql.substr(start, i - start)), start);
    } else if (c == '?') {
      ++i;
      push(TokenKind::Placeholder, "?", start);
    } else if (c == '$' && i + 1 < sql.size() && is_digit(sql[i + 1])) {
      ++i;
      while (i < sql.size() && is_digit(sql[i])) ++i;
      push(TokenKind::Placeholder, std::string(sql.substr(start, i - start)), start);
    } else {
      // Longer symbols stand before their own prefixes, since the first match wins: with <= ahead
      // of <=>, the latter would be split.
      static constexpr std::string_view kLong[] = {"<=>", "->>", "!~*", "!=", "<>", "<=", ">=", "||", ">>", "<<",
                                                    "==",  "::",  "=>",  "->", "~*", "!~"};
      std::string sym;
      for (auto t : kLong) {
        if (sql.substr(i, t.size()) == t) {
          sym = t;
          break;
        }
      }
      if (sym.empty()) {
        if (std::string_view("(),.*+-/%=<>[]:;|&^~").find(c) == std::string_view::npos) {
          // The whole character, so that a message about valid text stays valid UTF-8; a
          // byte that starts no character is shown as an escape.
          size_t end = i;
          char32_t cp = decode_utf8(sql, end);
          // A genuine U+FFFD in the text takes three bytes, so a one-byte step marks a malformed
          // byte; 0xFF is shown as \xFF.
          std::string shown = cp == 0xFFFD && end == i + 1 && static_cast<unsigned char>(c) >= 0x80
                                  ? fmt::format("\\x{:02X}", static_cast<unsigned char>(c))
                                  : std::string(sql.substr(i, end - i));
          return fail(fmt::format("Unexpected character '{}'", shown), start);
        }
        sym = std::string(1, c);
      }
      i += sym.size();
      push(TokenKind::Symbol, std::move(sym), start);
    }
  }
  // Even empty input yields this End token, so a successful result is not empty.
  push(TokenKind::End, "", sql.size());
  return out;
}

}  // namespace sql
