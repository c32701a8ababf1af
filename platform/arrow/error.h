/*
 * Carries failures as values: a function returns Result<T>, holding either its value or an Error
 * made of a kind and a message. Code can branch on kind(), while to_string() adds the kind's
 * prefix for people to read.
 */
#pragma once
// The Arrow layer's error type. Texts follow the usual Arrow wording so messages that
// embed them read the same everywhere.

#include <expected>
#include <string>
#include <utility>

namespace arrow {

// A new kind needs a case in Error::to_string, or its text comes out without a prefix. Csv,
// Parquet, CDataInterface, DictionaryKeyOverflow and RunEndIndexOverflow have no factory on Error
// and are built with its constructor.
enum class ErrorKind {
  NotYetImplemented,
  External,
  Cast,
  Memory,
  Parse,
  Schema,
  Compute,
  DivideByZero,
  ArithmeticOverflow,
  Csv,
  Json,
  Io,
  Ipc,
  InvalidArgument,
  Parquet,
  CDataInterface,
  DictionaryKeyOverflow,
  RunEndIndexOverflow,
};

class Error {
 public:
  // Not explicit, because the factories below return braced pairs that convert through it.
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error not_yet_implemented(std::string m) { return {ErrorKind::NotYetImplemented, std::move(m)}; }
  static Error external(std::string m) { return {ErrorKind::External, std::move(m)}; }
  static Error cast(std::string m) { return {ErrorKind::Cast, std::move(m)}; }
  static Error memory(std::string m) { return {ErrorKind::Memory, std::move(m)}; }
  static Error parse(std::string m) { return {ErrorKind::Parse, std::move(m)}; }
  static Error schema(std::string m) { return {ErrorKind::Schema, std::move(m)}; }
  static Error compute(std::string m) { return {ErrorKind::Compute, std::move(m)}; }
  // No message is taken, since to_string prints a fixed text for this kind.
  static Error divide_by_zero() { return {ErrorKind::DivideByZero, ""}; }
  static Error overflow(std::string m) { return {ErrorKind::ArithmeticOverflow, std::move(m)}; }
  static Error json(std::string m) { return {ErrorKind::Json, std::move(m)}; }
  // An I/O error; the wrapped platform error is of kind "other" with the same text.
  static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static Error ipc(std::string m) { return {ErrorKind::Ipc, std::move(m)}; }
  static Error invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // The bare message, without the kind's prefix.
  const std::string& message() const { return message_; }
  // The display text, e.g. "Invalid argument error: bad length".
  std::string to_string() const {
    // Prefixes do not always follow the enumerator's name: Parse prints as "Parser error" and
    // Parquet as "Parquet argument error". DivideByZero, DictionaryKeyOverflow and
    // RunEndIndexOverflow print fixed texts and drop message_.
    switch (kind_) {
      case ErrorKind::NotYetImplemented: return "Not yet implemented: " + message_;
      case ErrorKind::External: return "External error: " + message_;
      case ErrorKind::Cast: return "Cast error: " + message_;
      case ErrorKind::Memory: return "Memory error: " + message_;
      case ErrorKind::Parse: return "Parser error: " + message_;
      case ErrorKind::Schema: return "Schema error: " + message_;
      case ErrorKind::Compute: return "Compute error: " + message_;
      case ErrorKind::DivideByZero: return "Divide by zero error";
      case ErrorKind::ArithmeticOverflow: return "Arithmetic overflow: " + message_;
      case ErrorKind::Csv: return "Csv error: " + message_;
      case ErrorKind::Json: return "Json error: " + message_;
      case ErrorKind::Io: return "Io error: " + message_;
      case ErrorKind::Ipc: return "Ipc error: " + message_;
      case ErrorKind::InvalidArgument: return "Invalid argument error: " + message_;
      case ErrorKind::Parquet: return "Parquet argument error: " + message_;
      case ErrorKind::CDataInterface: return "C Data interface error: " + message_;
      case ErrorKind::DictionaryKeyOverflow: return "Dictionary key bigger than the key type";
      case ErrorKind::RunEndIndexOverflow: return "Run end encoded array index overflow error";
    }
    return message_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
};

// On failure return std::unexpected(Error), as zip does. Test the result before dereferencing it:
// * on a failed std::expected is undefined behaviour, and value() throws.
template <typename T>
using Result = std::expected<T, Error>;

}  // namespace arrow
