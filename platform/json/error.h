#pragma once
// Errors of the JSON reader: a message with the 1-based line and column where reading stopped.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace json {

class Error {
 public:
  Error(std::string message, size_t line, size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // "missing field `x` at line 1 column 7"
  std::string to_string() const {
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace json
