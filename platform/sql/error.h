#pragma once
// The SQL layer's error type.

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/arrow/error.h"
#include "platform/rt/try.h"

namespace sql {

enum class SqlErrorKind {
  Arrow,
  Parquet,
  ObjectStore,
  Io,
  SqlParser,
  NotImplemented,
  Internal,
  Plan,
  Configuration,
  Schema,
  Execution,
  ExecutionJoin,
  ResourcesExhausted,
  External,
  Context,
  Substrait,
  Diagnostic,
  Collection,
  Shared,
};

// An error of another layer carried whole inside a SQL error, so that a caller on the far
// side of an execution plan can take the original back out (`SqlError::external_as`).
class ExternalPayload {
 public:
  virtual ~ExternalPayload() = default;
  virtual std::string to_string() const = 0;
};

template <typename E>
class ExternalValue final : public ExternalPayload {
 public:
  explicit ExternalValue(E value) : value_(std::move(value)) {}
  std::string to_string() const override { return std::string(value_.to_string()); }
  const E& value() const { return value_; }

 private:
  E value_;
};

class SqlError {
 public:
  SqlError(SqlErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static SqlError from_arrow(const arrow::Error& e) { return {SqlErrorKind::Arrow, e.to_string()}; }
  static SqlError parser(std::string m) { return {SqlErrorKind::SqlParser, std::move(m)}; }
  static SqlError not_implemented(std::string m) { return {SqlErrorKind::NotImplemented, std::move(m)}; }
  static SqlError internal(std::string m) { return {SqlErrorKind::Internal, std::move(m)}; }
  static SqlError plan(std::string m) { return {SqlErrorKind::Plan, std::move(m)}; }
  static SqlError configuration(std::string m) { return {SqlErrorKind::Configuration, std::move(m)}; }
  static SqlError schema(std::string m) { return {SqlErrorKind::Schema, std::move(m)}; }
  static SqlError execution(std::string m) { return {SqlErrorKind::Execution, std::move(m)}; }
  static SqlError resources_exhausted(std::string m) { return {SqlErrorKind::ResourcesExhausted, std::move(m)}; }
  static SqlError external(std::string m) { return {SqlErrorKind::External, std::move(m)}; }
  // An external error carrying `e` whole; its message is e's display text.
  template <typename E>
  static SqlError wrap_external(E e) {
    SqlError out(SqlErrorKind::External, std::string(e.to_string()));
    out.payload_ = std::make_shared<const ExternalValue<E>>(std::move(e));
    return out;
  }
  // An error of `kind` and `message` (displayed as such) that also carries `e` whole, for a
  // layer above that wants its own error back on the far side of a plan.
  template <typename E>
  static SqlError carrying(SqlErrorKind kind, std::string message, E e) {
    SqlError out(kind, std::move(message));
    out.payload_ = std::make_shared<const ExternalValue<E>>(std::move(e));
    return out;
  }
  // The carried error when this error holds an E, else null.
  template <typename E>
  const E* external_as() const {
    auto* v = dynamic_cast<const ExternalValue<E>*>(payload_.get());
    return v == nullptr ? nullptr : &v->value();
  }
  const std::shared_ptr<const ExternalPayload>& external_payload() const { return payload_; }

  SqlErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const {
    switch (kind_) {
      case SqlErrorKind::Arrow: return "Arrow error: " + message_;
      case SqlErrorKind::Parquet: return "Parquet error: " + message_;
      case SqlErrorKind::ObjectStore: return "Object Store error: " + message_;
      case SqlErrorKind::Io: return "IO error: " + message_;
      case SqlErrorKind::SqlParser: return "SQL error: " + message_;
      case SqlErrorKind::NotImplemented: return "This feature is not implemented: " + message_;
      case SqlErrorKind::Internal: return "Internal error: " + message_;
      case SqlErrorKind::Plan: return "Error during planning: " + message_;
      case SqlErrorKind::Configuration: return "Invalid or Unsupported Configuration: " + message_;
      case SqlErrorKind::Schema: return "Schema error: " + message_;
      case SqlErrorKind::Execution: return "Execution error: " + message_;
      case SqlErrorKind::ExecutionJoin: return "ExecutionJoin error: " + message_;
      case SqlErrorKind::ResourcesExhausted: return "Resources exhausted: " + message_;
      case SqlErrorKind::External: return "External error: " + message_;
      case SqlErrorKind::Context: return message_;
      case SqlErrorKind::Substrait: return "Substrait error: " + message_;
      case SqlErrorKind::Diagnostic: return message_;
      case SqlErrorKind::Collection: return message_;
      case SqlErrorKind::Shared: return message_;
    }
    return message_;
  }

 private:
  SqlErrorKind kind_;
  std::string message_;
  std::shared_ptr<const ExternalPayload> payload_;
};

template <typename T>
using Result = std::expected<T, SqlError>;

// VIMRA_TRY in a function of this layer: an Arrow error becomes an Arrow-kind SQL error.
inline SqlError from_error(std::type_identity<SqlError>, const arrow::Error& e, const std::source_location&) {
  return SqlError::from_arrow(e);
}

}  // namespace sql
