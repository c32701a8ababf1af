#include "platform/sql/tokenizer.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/sql/dialect.h"

namespace sql {

bool Token::is_keyword(std::string_view kw) const {
  if (kind != TokenKind::Word || text.size() != kw.size()) return false;
  for (size_t i = 0; i < kw.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(kw[i]))) return false;
  }
  return true;
}

std::string Token::describe() const {
  switch (kind) {
    case TokenKind::End: return "EOF";
    case TokenKind::String: return "'" + text + "'";
    case TokenKind::QuotedIdent: return std::string(1, quote) + text + std::string(1, quote);
    default: return text;
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql, const Dialect& dialect) {
  std::vector<Token> out;
  size_t i = 0;
  auto fail = [&](std::string what, size_t at) {
    return std::unexpected(SqlError::parser(fmt::format("{} at position {}", what, at)));
  };
  while (i < sql.size()) {
    char c = sql[i];
    size_t start = i;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::string value;
      ++i;
      for (;;) {
        if (i >= sql.size()) return fail("Unterminated string literal", start);
        if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            value += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += sql[i++];
      }
      out.push_back({TokenKind::String, std::move(value), start});
    } else if (dialect.is_identifier_quote(c)) {
      std::string name;
      ++i;
      for (;;) {
        if (i >= sql.size()) return fail(fmt::format("Expected close delimiter '{}' before EOF", c), start);
        if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            name += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name += sql[i++];
      }
      out.push_back({TokenKind::QuotedIdent, std::move(name), start, c});
    } else if (is_digit(c) || (c == '.' && i + 1 < sql.size() && is_digit(sql[i + 1]))) {
      while (i < sql.size() && is_digit(sql[i])) ++i;
      if (i < sql.size() && sql[i] == '.') {
        ++i;
        while (i < sql.size() && is_digit(sql[i])) ++i;
      }
      if (i < sql.size() && (sql[i] == 'e' || sql[i] == 'E')) {
        size_t j = i + 1;
        if (j < sql.size() && (sql[j] == '+' || sql[j] == '-')) ++j;
        if (j < sql.size() && is_digit(sql[j])) {
          i = j;
          while (i < sql.size() && is_digit(sql[i])) ++i;
        }
      }
      if (i < sql.size() && dialect.is_identifier_part(sql[i]) && !is_digit(sql[i])) {
        return fail(fmt::format("Invalid number '{}'", sql.substr(start, i + 1 - start)), start);
      }
      out.push_back({TokenKind::Number, std::string(sql.substr(start, i - start)), start});
    } else if (dialect.is_identifier_start(c)) {
      ++i;
      while (i < sql.size() && dialect.is_identifier_part(sql[i])) ++i;
      out.push_back({TokenKind::Word, std::string(sql.substr(start, i - start)), start});
    } else {
      static constexpr std::string_view two[] = {"!=", "<>", "<=", ">=", "||", ">>"};
      std::string sym;
      for (auto t : two) {
        if (sql.substr(i, 2) == t) sym = t;
      }
      if (sym.empty()) {
        if (std::string_view("(),.*+-/%=<>").find(c) == std::string_view::npos) {
          return fail(fmt::format("Unexpected character '{}'", c), start);
        }
        sym = std::string(1, c);
      }
      i += sym.size();
      out.push_back({TokenKind::Symbol, std::move(sym), start});
    }
  }
  out.push_back({TokenKind::End, "", sql.size()});
  return out;
}

}  // namespace sql
