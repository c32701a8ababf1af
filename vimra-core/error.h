#pragma once
// The engine's one error type, its result type and the macros that propagate it.
//
// Every variant that carries a location takes the position of the code that builds it (a
// defaulted std::source_location argument), so an error names the engine code where it
// arose, also when its cause is an error of a platform layer converted here.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/arrow/error.h"
#include "platform/json/error.h"
#include "platform/objstore/error.h"
#include "platform/rt/join_error.h"
#include "platform/sql/error.h"
#include "vimra-core/error_object.h"
#include "vimra-core/io_error.h"

namespace vimra {

struct SourceLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;

  static SourceLocation from(const std::source_location& loc) {
    return {loc.file_name(), static_cast<uint32_t>(loc.line()), static_cast<uint32_t>(loc.column())};
  }
  // "file:line:column"
  std::string to_string() const;
  // Location { file: "...", line: 1, column: 2 }
  std::string debug_string() const;
};

// A Protocol Buffers record that could not be decoded.
struct DecodeError {
  std::string description;
  std::string to_string() const { return "failed to decode Protobuf message: " + description; }
};

// A Protocol Buffers record that did not fit the buffer given for it.
struct EncodeError {
  uint64_t required = 0;
  uint64_t remaining = 0;
  std::string to_string() const;
};

class VimraError {
 public:
  enum class Kind : uint8_t {
    InvalidInput,
    DatasetAlreadyExists,
    SchemaMismatch,
    DatasetNotFound,
    CorruptFile,
    NotSupported,
    CommitConflict,
    RetryableCommitConflict,
    TooMuchWriteContention,
    Internal,
    PrerequisiteFailed,
    Arrow,
    Schema,
    NotFound,
    IO,
    Index,
    IndexNotFound,
    InvalidTableLocation,
    Stop,
    Wrapped,
    Cloned,
    Execution,
    InvalidRef,
    RefConflict,
    RefNotFound,
    Cleanup,
    VersionNotFound,
    VersionConflict,
  };
  static constexpr int kNumKinds = 28;

  using Loc = std::source_location;

  // ---- one constructor per variant; `source` arguments take an error object or a text ----
  static VimraError invalid_input(ErrorPtr source, Loc loc = Loc::current());
  static VimraError invalid_input(std::string_view message, Loc loc = Loc::current());
  static VimraError dataset_already_exists(std::string uri, Loc loc = Loc::current());
  static VimraError schema_mismatch(std::string difference, Loc loc = Loc::current());
  static VimraError dataset_not_found(std::string path, ErrorPtr source, Loc loc = Loc::current());
  static VimraError dataset_not_found(std::string path, std::string_view message, Loc loc = Loc::current());
  // `path` is the object-store path's text.
  static VimraError corrupt_file(std::string path, ErrorPtr source, Loc loc = Loc::current());
  static VimraError corrupt_file(std::string path, std::string_view message, Loc loc = Loc::current());
  static VimraError not_supported(ErrorPtr source, Loc loc = Loc::current());
  static VimraError not_supported(std::string_view message, Loc loc = Loc::current());
  static VimraError commit_conflict(uint64_t version, ErrorPtr source, Loc loc = Loc::current());
  static VimraError commit_conflict(uint64_t version, std::string_view message, Loc loc = Loc::current());
  static VimraError retryable_commit_conflict(uint64_t version, ErrorPtr source, Loc loc = Loc::current());
  static VimraError retryable_commit_conflict(uint64_t version, std::string_view message,
                                              Loc loc = Loc::current());
  static VimraError too_much_write_contention(std::string message, Loc loc = Loc::current());
  static VimraError internal(std::string message, Loc loc = Loc::current());
  static VimraError prerequisite_failed(std::string message, Loc loc = Loc::current());
  static VimraError arrow(std::string message, Loc loc = Loc::current());
  static VimraError schema(std::string message, Loc loc = Loc::current());
  static VimraError not_found(std::string uri, Loc loc = Loc::current());
  static VimraError io(ErrorPtr source, Loc loc = Loc::current());
  static VimraError io_from_message(std::string_view message, Loc loc = Loc::current());
  static VimraError index(std::string message, Loc loc = Loc::current());
  static VimraError index_not_found(std::string identity, Loc loc = Loc::current());
  static VimraError invalid_table_location(std::string message);
  static VimraError stop();
  static VimraError wrapped(ErrorPtr error, Loc loc = Loc::current());
  static VimraError cloned(std::string message, Loc loc = Loc::current());
  static VimraError execution(std::string message, Loc loc = Loc::current());
  static VimraError invalid_ref(std::string message);
  static VimraError ref_conflict(std::string message);
  static VimraError ref_not_found(std::string message);
  static VimraError cleanup(std::string message);
  static VimraError version_not_found(std::string message);
  static VimraError version_conflict(std::string message, uint16_t major_version, uint16_t minor_version,
                                     Loc loc = Loc::current());

  // ---- conversions in; each takes the location of the converting code ----
  static VimraError from_arrow_error(const arrow::Error& e, Loc loc = Loc::current());
  static VimraError from_json_error(const json::Error& e, Loc loc = Loc::current());
  static VimraError from_sql_engine_error(sql::SqlError e, Loc loc = Loc::current());
  static VimraError from_object_store_error(objstore::Error e, Loc loc = Loc::current());
  static VimraError from_path_error(objstore::PathError e, Loc loc = Loc::current());
  static VimraError from_io_error(IoError e, Loc loc = Loc::current());
  static VimraError from_io_error(std::error_code ec, Loc loc = Loc::current());
  static VimraError from_decode_error(DecodeError e, Loc loc = Loc::current());
  static VimraError from_encode_error(EncodeError e, Loc loc = Loc::current());
  static VimraError from_join_error(rt::JoinError e, Loc loc = Loc::current());

  // ---- conversions out ----
  // Always the execution kind, carrying this error's full display text.
  sql::SqlError into_sql_engine_error() const;
  arrow::Error into_arrow_error() const;

  // The copy handed to each of several consumers: a `Cloned` error whose message is this
  // error's display text, located at the copying code.
  VimraError clone_error(Loc loc = Loc::current()) const;

  Kind kind() const { return kind_; }
  // The variant's name, e.g. "InvalidInput".
  std::string_view kind_name() const;
  // The display text.
  std::string to_string() const;
  // The single-line diagnostic form.
  std::string debug_string() const;

  // The wrapped error of InvalidInput, DatasetNotFound, CorruptFile, NotSupported,
  // CommitConflict, RetryableCommitConflict and IO; null for every other variant.
  ErrorPtr source() const;
  // The `error` member of Wrapped (null otherwise). Not a source.
  ErrorPtr wrapped_error() const { return kind_ == Kind::Wrapped ? object_ : nullptr; }
  // The text member: message, uri, difference, identity or path, by variant ("" for Stop and
  // for variants whose detail is an error object).
  const std::string& message() const { return text_; }
  std::optional<SourceLocation> location() const { return location_; }
  // CommitConflict and RetryableCommitConflict.
  uint64_t version() const { return version_; }
  // VersionConflict.
  uint16_t major_version() const { return major_; }
  uint16_t minor_version() const { return minor_; }

 private:
  explicit VimraError(Kind kind) : kind_(kind) {}
  static VimraError located(Kind kind, const Loc& loc);

  Kind kind_;
  std::string text_;
  ErrorPtr object_;
  std::optional<SourceLocation> location_;
  uint64_t version_ = 0;
  uint16_t major_ = 0;
  uint16_t minor_ = 0;
};

std::ostream& operator<<(std::ostream& os, const VimraError& e);
// For GoogleTest's messages.
void PrintTo(const VimraError& e, std::ostream* os);

template <typename T>
using Result = std::expected<T, VimraError>;
using Status = Result<void>;

// The error of any layer as a VimraError, as the propagation macros need it.
inline VimraError into_vimra_error(VimraError e, const std::source_location&) { return e; }
inline VimraError into_vimra_error(const arrow::Error& e, const std::source_location& loc) {
  return VimraError::from_arrow_error(e, loc);
}
inline VimraError into_vimra_error(const json::Error& e, const std::source_location& loc) {
  return VimraError::from_json_error(e, loc);
}
inline VimraError into_vimra_error(sql::SqlError e, const std::source_location& loc) {
  return VimraError::from_sql_engine_error(std::move(e), loc);
}
inline VimraError into_vimra_error(objstore::Error e, const std::source_location& loc) {
  return VimraError::from_object_store_error(std::move(e), loc);
}
inline VimraError into_vimra_error(objstore::PathError e, const std::source_location& loc) {
  return VimraError::from_path_error(std::move(e), loc);
}
inline VimraError into_vimra_error(IoError e, const std::source_location& loc) {
  return VimraError::from_io_error(std::move(e), loc);
}
inline VimraError into_vimra_error(DecodeError e, const std::source_location& loc) {
  return VimraError::from_decode_error(std::move(e), loc);
}
inline VimraError into_vimra_error(EncodeError e, const std::source_location& loc) {
  return VimraError::from_encode_error(std::move(e), loc);
}
inline VimraError into_vimra_error(rt::JoinError e, const std::source_location& loc) {
  return VimraError::from_join_error(std::move(e), loc);
}

namespace detail {
[[noreturn]] void check_failed(const char* condition, const std::source_location& loc, std::string_view message = {});
}  // namespace detail

}  // namespace vimra

#define VIMRA_CONCAT_INNER_(a, b) a##b
#define VIMRA_CONCAT_(a, b) VIMRA_CONCAT_INNER_(a, b)

// Evaluates a std::expected of any layer; on error returns it (converted into a VimraError
// located here) from the enclosing function, which must return a vimra::Result. Usable as a
// statement or as an expression giving the value: `auto n = VIMRA_TRY(read_count());`.
#define VIMRA_TRY(expr)                                                                           \
  ({                                                                                              \
    auto&& vimra_try_result_ = (expr);                                                            \
    if (!vimra_try_result_.has_value()) [[unlikely]]                                              \
      return std::unexpected(::vimra::into_vimra_error(std::move(vimra_try_result_).error(),      \
                                                       std::source_location::current()));         \
    *std::forward<decltype(vimra_try_result_)>(vimra_try_result_);                                \
  })

#define VIMRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                              \
  auto tmp = (expr);                                                                              \
  if (!tmp.has_value()) [[unlikely]]                                                              \
    return std::unexpected(                                                                       \
        ::vimra::into_vimra_error(std::move(tmp).error(), std::source_location::current()));      \
  lhs = *std::move(tmp)

// `VIMRA_ASSIGN_OR_RETURN(auto x, f());` or `VIMRA_ASSIGN_OR_RETURN(x, f());`
#define VIMRA_ASSIGN_OR_RETURN(lhs, expr) \
  VIMRA_ASSIGN_OR_RETURN_IMPL_(VIMRA_CONCAT_(vimra_assign_result_, __COUNTER__), lhs, expr)

// A broken internal invariant: prints the condition, the location and an optional message
// to stderr and aborts. Never for bytes read from files, peers or users.
#define VIMRA_CHECK(cond, ...)                                                                    \
  do {                                                                                            \
    if (!(cond)) [[unlikely]]                                                                     \
      ::vimra::detail::check_failed(#cond, std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
