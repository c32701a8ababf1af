#pragma once
// The database layer's error: one kind per failure, each with its own display text. Errors of
// the layers below (engine, Arrow, object store, OS) travel inside unchanged and form the
// error's source chain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/arrow/error.h"
#include "platform/objstore/error.h"
#include "platform/sql/error.h"
#include "vimra-core/error.h"
#include "vimra-core/error_object.h"
#include "vimra-core/io_error.h"

namespace vimradb {

class VimraDBError {
 public:
  // In this order; the numbers are part of the interface.
  enum class Kind : uint8_t {
    InvalidTableName,
    InvalidInput,
    TableNotFound,
    DatabaseNotFound,
    DatabaseAlreadyExists,
    IndexNotFound,
    EmbeddingFunctionNotFound,
    TableAlreadyExists,
    CreateDir,
    Schema,
    Runtime,
    Timeout,
    ObjectStore,
    Vimra,
    Arrow,
    NotSupported,
    Other,
  };
  static constexpr int kNumKinds = 17;

  static VimraDBError invalid_table_name(std::string name, std::string reason);
  static VimraDBError invalid_input(std::string message);
  static VimraDBError table_not_found(std::string name);
  static VimraDBError database_not_found(std::string name);
  static VimraDBError database_already_exists(std::string name);
  static VimraDBError index_not_found(std::string name);
  static VimraDBError embedding_function_not_found(std::string name, std::string reason);
  static VimraDBError table_already_exists(std::string name);
  static VimraDBError create_dir(std::string path, vimra::IoError source);
  static VimraDBError schema(std::string message);
  static VimraDBError runtime(std::string message);
  static VimraDBError timeout(std::string message);
  static VimraDBError object_store(objstore::Error source);
  static VimraDBError vimra(vimra::VimraError source);
  static VimraDBError arrow(arrow::Error source);
  static VimraDBError not_supported(std::string message);
  // `source` may be null; it is never part of the display text.
  static VimraDBError other(std::string message, vimra::ErrorPtr source = nullptr);

  // Test doubles that stand in for a failing engine build the engine error from a text.
  static VimraDBError vimra(std::string_view message) { return vimra(vimra::VimraError::io_from_message(message)); }
  static VimraDBError arrow(std::string_view message) { return arrow(arrow::Error::invalid_argument(std::string(message))); }

  // This error with `words` put before its message, joined as "<words>: <message>", its
  // kind, names, reason's place and source chain kept. The message is the text of the
  // message-carrying variants (what `text()` then gives), the reason of InvalidTableName and
  // EmbeddingFunctionNotFound, the source's text of CreateDir, ObjectStore, Vimra and Arrow
  // (the source itself is kept whole), and the whole display of the variants that only name
  // a table, database or index (`text()` keeps the bare name). Applied twice, the later
  // words come first.
  VimraDBError with_context(std::string_view words) const&;
  VimraDBError with_context(std::string_view words) &&;

  Kind kind() const { return kind_; }
  // The variant's name, e.g. "TableNotFound".
  std::string_view kind_name() const;
  // "Table 'documents' was not found", ...
  std::string to_string() const;
  // TableNotFound { name: "documents" }
  std::string debug_string() const;

  // The next error of the chain: the nested error of CreateDir, ObjectStore, Vimra and Arrow,
  // the source of Other when it has one; null otherwise.
  const vimra::ErrorPtr& source() const { return source_; }
  // The engine error of a Vimra error, else null.
  const vimra::VimraError* vimra_error() const {
    return kind_ == Kind::Vimra && source_ ? source_->as<vimra::VimraError>() : nullptr;
  }
  // name of InvalidTableName, TableNotFound, DatabaseNotFound, DatabaseAlreadyExists,
  // IndexNotFound, EmbeddingFunctionNotFound, TableAlreadyExists; path of CreateDir; message
  // of the message-carrying variants.
  const std::string& text() const { return text_; }
  // reason of InvalidTableName and EmbeddingFunctionNotFound.
  const std::string& reason() const { return reason_; }

 private:
  VimraDBError(Kind kind, std::string text, std::string reason = {}, vimra::ErrorPtr source = nullptr)
      : kind_(kind), text_(std::move(text)), reason_(std::move(reason)), source_(std::move(source)) {}

  Kind kind_;
  std::string text_;
  std::string reason_;
  vimra::ErrorPtr source_;
  // Words with_context put before the source's text or the name's display: "<words>: "
  // once joined, else empty.
  std::string context_;
};

using ErrorKind = VimraDBError::Kind;

// `with_context` of a Result: the words go to its error, if it holds one.
using vimra::with_context;

std::ostream& operator<<(std::ostream& os, const VimraDBError& e);
void PrintTo(const VimraDBError& e, std::ostream* os);

template <typename T>
using Result = std::expected<T, VimraDBError>;

// Engine, Arrow, object-store and SQL failures wrapped the way every operation of the layer
// reports them, when VIMRA_TRY hands them up.
inline VimraDBError from_error(std::type_identity<VimraDBError>, vimra::VimraError e, const std::source_location&) {
  return VimraDBError::vimra(std::move(e));
}
inline VimraDBError from_error(std::type_identity<VimraDBError>, const arrow::Error& e, const std::source_location&) {
  return VimraDBError::arrow(e);
}
inline VimraDBError from_error(std::type_identity<VimraDBError>, objstore::Error e, const std::source_location&) {
  return VimraDBError::object_store(std::move(e));
}
// A SQL error met by this layer is taken as the engine takes it (by its kind), then wrapped
// as every engine error is.
inline VimraDBError from_error(std::type_identity<VimraDBError>, sql::SqlError e, const std::source_location& loc) {
  return VimraDBError::vimra(vimra::VimraError::from_sql_engine_error(std::move(e), loc));
}

}  // namespace vimradb
