#pragma once
// The database layer's error: one kind per failure, each with its own display text.

#include <expected>
#include <string>
#include <utility>

namespace vimradb {

enum class ErrorKind {
  InvalidTableName,
  InvalidInput,
  TableNotFound,
  DatabaseNotFound,
  TableAlreadyExists,
  CreateDir,
  Schema,
  Runtime,
  Timeout,
  ObjectStore,
  Vimra,
  Http,
  Arrow,
  NotSupported,
  Other,
};

class VimraDBError {
 public:
  VimraDBError(ErrorKind kind, std::string subject, std::string message = "")
      : kind_(kind), subject_(std::move(subject)), message_(std::move(message)) {}

  static VimraDBError table_not_found(std::string name) { return {ErrorKind::TableNotFound, std::move(name)}; }
  static VimraDBError table_already_exists(std::string name) { return {ErrorKind::TableAlreadyExists, std::move(name)}; }
  static VimraDBError invalid_table_name(std::string name, std::string reason) {
    return {ErrorKind::InvalidTableName, std::move(name), std::move(reason)};
  }
  static VimraDBError invalid_input(std::string m) { return {ErrorKind::InvalidInput, "", std::move(m)}; }
  static VimraDBError schema(std::string m) { return {ErrorKind::Schema, "", std::move(m)}; }
  static VimraDBError runtime(std::string m) { return {ErrorKind::Runtime, "", std::move(m)}; }
  static VimraDBError vimra(std::string m) { return {ErrorKind::Vimra, "", std::move(m)}; }
  static VimraDBError arrow(std::string m) { return {ErrorKind::Arrow, "", std::move(m)}; }
  static VimraDBError not_supported(std::string m) { return {ErrorKind::NotSupported, "", std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // "Table 'documents' was not found", "Table 'documents' already exists", ...
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string subject_;  // table, database or directory name where the kind has one
  std::string message_;
};

template <typename T>
using Result = std::expected<T, VimraDBError>;

}  // namespace vimradb
