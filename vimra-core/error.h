#pragma once
// The engine's one error type, its result type and the macros that propagate it.
//
// Every variant that carries a location takes the position of the code that builds it (a
// defaulted std::source_location argument), so an error names the engine code where it
// arose, also when its cause is an error of a platform layer converted here.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/rt/try.h"
#include "vimra-core/error_object.h"
#include "vimra-core/io_error.h"

// The platform errors a VimraError is made from or turned into. What VIMRA_TRY converts
// between them and the engine's is declared apart, one header per layer, included by the
// engine files that convert that layer's errors: vimra-core/arrow_error.h, json_error.h,
// objstore_error.h, sql_error.h and join_error.h.
namespace arrow {
class Error;
}  // namespace arrow
namespace json {
class Error;
}  // namespace json
namespace objstore {
class Error;
class PathError;
}  // namespace objstore
namespace rt {
class JoinError;
}  // namespace rt
namespace sql {
class SqlError;
}  // namespace sql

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
  // An execution-kind SQL error whose message is this error's full display text; only the
  // text crosses, so converted back it is an `Execution` error ("Query Execution error:
  // Execution error: ..."), whatever kind it had.
  sql::SqlError into_sql_engine_error() const;
  arrow::Error into_arrow_error() const;

  // The copy handed to each of several consumers: a `Cloned` error whose message is this
  // error's display text, located at the copying code.
  VimraError clone_error(Loc loc = Loc::current()) const;

  // This error with `words` put before its message, joined as "<words>: <message>": the
  // kind, the path, version and numbers, the source and the location stay this error's, so
  // what its caller matches on survives the words a layer adds on the way up. The message
  // is the text member of the variants that carry a message (what `message()` gives, which
  // then holds the words), else the detail the display shows: the source's text of
  // the variants built from an error object, the uri or identity of NotFound,
  // DatasetAlreadyExists and IndexNotFound (`message()` of those keeps the bare value).
  // Applied twice, the later words come first. Stop, the early-end signal, is returned as
  // it is.
  VimraError with_context(std::string_view words) const&;
  VimraError with_context(std::string_view words) &&;

  Kind kind() const { return rep().kind; }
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
  ErrorPtr wrapped_error() const { return kind() == Kind::Wrapped ? rep().object : nullptr; }
  // This error when it is of kind `k`, else the first error of that kind found by looking
  // into what a Wrapped error wraps (also an engine error carried by a wrapped SQL error);
  // null when there is none.
  const VimraError* find(Kind k) const;
  // The text member: message, uri, difference, identity or path, by variant ("" for Stop and
  // for variants whose detail is an error object).
  const std::string& message() const { return rep().text; }
  // The detail the display shows after the variant's fixed words: the words with_context
  // added and then the source's text, or the text member (of CorruptFile and DatasetNotFound
  // the part after the path); "" for Stop.
  std::string detail() const;
  std::optional<SourceLocation> location() const { return rep().location; }
  // CommitConflict and RetryableCommitConflict.
  uint64_t version() const { return rep().version; }
  // VersionConflict.
  uint16_t major_version() const { return rep().major; }
  uint16_t minor_version() const { return rep().minor; }

  // An error is one pointer to a shared, immutable representation: copies share it, and
  // returning one costs what returning a pointer costs.
  VimraError(const VimraError& o) noexcept : rep_(o.rep_) { retain(rep_); }
  VimraError(VimraError&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  VimraError& operator=(const VimraError& o) noexcept {
    retain(o.rep_);
    release(std::exchange(rep_, o.rep_));
    return *this;
  }
  VimraError& operator=(VimraError&& o) noexcept {
    if (this != &o) release(std::exchange(rep_, std::exchange(o.rep_, nullptr)));
    return *this;
  }
  ~VimraError() { release(rep_); }

 private:
  struct Rep {
    mutable std::atomic<uint32_t> refs{1};
    Kind kind = Kind::Stop;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint64_t version = 0;
    std::string text;
    ErrorPtr object;
    std::optional<SourceLocation> location;
    // Words added to the display's detail of the variants whose text member is no message
    // (see with_context): "<words>: " once joined, else empty.
    std::string context;
  };

  explicit VimraError(Kind kind);
  static VimraError located(Kind kind, const Loc& loc);

  static void retain(const Rep* r) {
    if (r != nullptr) r->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Rep* r) {
    if (r != nullptr && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(r);
  }
  static void destroy(const Rep* r);
  // A moved-from error reads as an empty Stop.
  const Rep& rep() const { return rep_ != nullptr ? *rep_ : moved_from(); }
  static const Rep& moved_from();
  // Only while the factory that built this error still holds it alone.
  Rep& build() { return *rep_; }

  Rep* rep_;
};

std::ostream& operator<<(std::ostream& os, const VimraError& e);
// For GoogleTest's messages.
void PrintTo(const VimraError& e, std::ostream* os);

template <typename T>
using Result = std::expected<T, VimraError>;
using Status = Result<void>;

// `r` with the words of `with_context` added to its error, if it holds one. `words` is a
// text, or a callable giving one that runs only on the error, for words that cost a format:
//   VIMRA_TRY(with_context(read(path), [&] { return fmt::format("reading {}", path); }));
// Works for every error type with a `with_context(std::string_view) &&` member.
template <typename T, typename E, typename Words>
  requires requires(E e, std::string_view w) { std::move(e).with_context(w); }
std::expected<T, E> with_context(std::expected<T, E> r, Words&& words) {
  if (r.has_value()) return r;
  if constexpr (std::is_invocable_v<Words&>) {
    return std::unexpected(std::move(r).error().with_context(std::string_view(std::forward<Words>(words)())));
  } else {
    return std::unexpected(std::move(r).error().with_context(std::string_view(words)));
  }
}

// How VIMRA_TRY turns an error of the engine's own lower parts into a VimraError located at
// the converting code (see platform/rt/try.h). The platform layers' conversions, both ways,
// are in the headers named above.
inline VimraError from_error(std::type_identity<VimraError>, IoError e, const std::source_location& loc) {
  return VimraError::from_io_error(std::move(e), loc);
}
inline VimraError from_error(std::type_identity<VimraError>, DecodeError e, const std::source_location& loc) {
  return VimraError::from_decode_error(std::move(e), loc);
}
inline VimraError from_error(std::type_identity<VimraError>, EncodeError e, const std::source_location& loc) {
  return VimraError::from_encode_error(std::move(e), loc);
}

namespace detail {
[[noreturn]] void check_failed(const char* condition, const std::source_location& loc, std::string_view message = {});
}  // namespace detail

}  // namespace vimra

// A broken internal invariant: prints the condition, the location and an optional message
// to stderr and aborts. Never for bytes read from files, peers or users.
#define VIMRA_CHECK(cond, ...)                                                                    \
  do {                                                                                            \
    if (!(cond)) [[unlikely]]                                                                     \
      ::vimra::detail::check_failed(#cond, std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
