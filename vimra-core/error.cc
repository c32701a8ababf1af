#include "vimra-core/error.h"

#include <cstdio>
#include <cstdlib>

namespace vimra {

namespace {
constexpr std::string_view kIssueTracker = "https://github.com/sorvi-explorer/sorvi/issues";

std::string_view kind_name_of(VimraError::Kind k) {
  using K = VimraError::Kind;
  switch (k) {
    case K::InvalidInput: return "InvalidInput";
    case K::DatasetAlreadyExists: return "DatasetAlreadyExists";
    case K::SchemaMismatch: return "SchemaMismatch";
    case K::DatasetNotFound: return "DatasetNotFound";
    case K::CorruptFile: return "CorruptFile";
    case K::NotSupported: return "NotSupported";
    case K::CommitConflict: return "CommitConflict";
    case K::RetryableCommitConflict: return "RetryableCommitConflict";
    case K::TooMuchWriteContention: return "TooMuchWriteContention";
    case K::Internal: return "Internal";
    case K::PrerequisiteFailed: return "PrerequisiteFailed";
    case K::Arrow: return "Arrow";
    case K::Schema: return "Schema";
    case K::NotFound: return "NotFound";
    case K::IO: return "IO";
    case K::Index: return "Index";
    case K::IndexNotFound: return "IndexNotFound";
    case K::InvalidTableLocation: return "InvalidTableLocation";
    case K::Stop: return "Stop";
    case K::Wrapped: return "Wrapped";
    case K::Cloned: return "Cloned";
    case K::Execution: return "Execution";
    case K::InvalidRef: return "InvalidRef";
    case K::RefConflict: return "RefConflict";
    case K::RefNotFound: return "RefNotFound";
    case K::Cleanup: return "Cleanup";
    case K::VersionNotFound: return "VersionNotFound";
    case K::VersionConflict: return "VersionConflict";
  }
  return "Unknown";
}

std::string object_text(const ErrorPtr& p) { return p ? p->to_string() : std::string(); }
std::string object_debug(const ErrorPtr& p) { return p ? p->debug_string() : std::string("None"); }
}  // namespace

std::string SourceLocation::to_string() const {
  return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string SourceLocation::debug_string() const {
  return debug::Struct("Location").field("file", std::string_view(file)).field("line", line).field("column", column).finish();
}

std::string EncodeError::to_string() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " + std::to_string(required) +
         ", remaining: " + std::to_string(remaining) + ")";
}

VimraError VimraError::located(Kind kind, const Loc& loc) {
  VimraError e(kind);
  e.location_ = SourceLocation::from(loc);
  return e;
}

#define VIMRA_TEXT_VARIANT_(fn, K)                        \
  VimraError VimraError::fn(std::string text, Loc loc) {  \
    VimraError e = located(Kind::K, loc);                 \
    e.text_ = std::move(text);                            \
    return e;                                             \
  }
#define VIMRA_BARE_TEXT_VARIANT_(fn, K)       \
  VimraError VimraError::fn(std::string text) { \
    VimraError e(Kind::K);                    \
    e.text_ = std::move(text);                \
    return e;                                 \
  }

VIMRA_TEXT_VARIANT_(dataset_already_exists, DatasetAlreadyExists)
VIMRA_TEXT_VARIANT_(schema_mismatch, SchemaMismatch)
VIMRA_TEXT_VARIANT_(too_much_write_contention, TooMuchWriteContention)
VIMRA_TEXT_VARIANT_(internal, Internal)
VIMRA_TEXT_VARIANT_(prerequisite_failed, PrerequisiteFailed)
VIMRA_TEXT_VARIANT_(arrow, Arrow)
VIMRA_TEXT_VARIANT_(schema, Schema)
VIMRA_TEXT_VARIANT_(not_found, NotFound)
VIMRA_TEXT_VARIANT_(index, Index)
VIMRA_TEXT_VARIANT_(index_not_found, IndexNotFound)
VIMRA_TEXT_VARIANT_(cloned, Cloned)
VIMRA_TEXT_VARIANT_(execution, Execution)
VIMRA_BARE_TEXT_VARIANT_(invalid_table_location, InvalidTableLocation)
VIMRA_BARE_TEXT_VARIANT_(invalid_ref, InvalidRef)
VIMRA_BARE_TEXT_VARIANT_(ref_conflict, RefConflict)
VIMRA_BARE_TEXT_VARIANT_(ref_not_found, RefNotFound)
VIMRA_BARE_TEXT_VARIANT_(cleanup, Cleanup)
VIMRA_BARE_TEXT_VARIANT_(version_not_found, VersionNotFound)

#undef VIMRA_TEXT_VARIANT_
#undef VIMRA_BARE_TEXT_VARIANT_

VimraError VimraError::invalid_input(ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::InvalidInput, loc);
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::invalid_input(std::string_view message, Loc loc) {
  return invalid_input(box_message(message), loc);
}

VimraError VimraError::dataset_not_found(std::string path, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::DatasetNotFound, loc);
  e.text_ = std::move(path);
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::dataset_not_found(std::string path, std::string_view message, Loc loc) {
  return dataset_not_found(std::move(path), box_message(message), loc);
}

VimraError VimraError::corrupt_file(std::string path, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::CorruptFile, loc);
  e.text_ = std::move(path);
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::corrupt_file(std::string path, std::string_view message, Loc loc) {
  return corrupt_file(std::move(path), box_message(message), loc);
}

VimraError VimraError::not_supported(ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::NotSupported, loc);
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::not_supported(std::string_view message, Loc loc) {
  return not_supported(box_message(message), loc);
}

VimraError VimraError::commit_conflict(uint64_t version, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::CommitConflict, loc);
  e.version_ = version;
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::commit_conflict(uint64_t version, std::string_view message, Loc loc) {
  return commit_conflict(version, box_message(message), loc);
}

VimraError VimraError::retryable_commit_conflict(uint64_t version, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::RetryableCommitConflict, loc);
  e.version_ = version;
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::retryable_commit_conflict(uint64_t version, std::string_view message, Loc loc) {
  return retryable_commit_conflict(version, box_message(message), loc);
}

VimraError VimraError::io(ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::IO, loc);
  e.object_ = std::move(source);
  return e;
}
VimraError VimraError::io_from_message(std::string_view message, Loc loc) { return io(box_message(message), loc); }

VimraError VimraError::stop() { return VimraError(Kind::Stop); }

VimraError VimraError::wrapped(ErrorPtr error, Loc loc) {
  VimraError e = located(Kind::Wrapped, loc);
  e.object_ = std::move(error);
  return e;
}

VimraError VimraError::version_conflict(std::string message, uint16_t major_version, uint16_t minor_version,
                                        Loc loc) {
  VimraError e = located(Kind::VersionConflict, loc);
  e.text_ = std::move(message);
  e.major_ = major_version;
  e.minor_ = minor_version;
  return e;
}

// ---- conversions in ----

VimraError VimraError::from_arrow_error(const arrow::Error& e, Loc loc) { return arrow(e.to_string(), loc); }

VimraError VimraError::from_json_error(const json::Error& e, Loc loc) { return arrow(e.to_string(), loc); }

VimraError VimraError::from_sql_engine_error(sql::SqlError e, Loc loc) {
  using K = sql::SqlErrorKind;
  switch (e.kind()) {
    case K::Arrow: return arrow(e.to_string(), loc);
    case K::Schema: return schema(e.to_string(), loc);
    case K::Execution: return execution(e.to_string(), loc);
    case K::SqlParser:
    case K::Plan:
    case K::Configuration: return invalid_input(box_error(std::move(e)), loc);
    case K::NotImplemented: return not_supported(box_error(std::move(e)), loc);
    default: return io(box_error(std::move(e)), loc);
  }
}

VimraError VimraError::from_object_store_error(objstore::Error e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_path_error(objstore::PathError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_io_error(IoError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_io_error(std::error_code ec, Loc loc) {
  return io(box_error(IoError::from_error_code(ec)), loc);
}
VimraError VimraError::from_decode_error(DecodeError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_encode_error(EncodeError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_join_error(rt::JoinError e, Loc loc) { return io(box_error(std::move(e)), loc); }

// ---- conversions out ----

sql::SqlError VimraError::into_sql_engine_error() const { return sql::SqlError::execution(to_string()); }

arrow::Error VimraError::into_arrow_error() const {
  switch (kind_) {
    case Kind::Arrow:
    case Kind::Index: return arrow::Error::io(text_);
    case Kind::Schema: return arrow::Error::schema(text_);
    case Kind::IO: return arrow::Error::io(object_text(object_));
    case Kind::Stop: return arrow::Error::io("early stop");
    default: return arrow::Error::io(to_string());
  }
}

VimraError VimraError::clone_error(Loc loc) const { return cloned(to_string(), loc); }

std::string_view VimraError::kind_name() const { return kind_name_of(kind_); }

ErrorPtr VimraError::source() const {
  switch (kind_) {
    case Kind::InvalidInput:
    case Kind::DatasetNotFound:
    case Kind::CorruptFile:
    case Kind::NotSupported:
    case Kind::CommitConflict:
    case Kind::RetryableCommitConflict:
    case Kind::IO: return object_;
    default: return nullptr;
  }
}

std::string VimraError::to_string() const {
  const std::string loc = location_ ? location_->to_string() : std::string();
  const std::string src = object_text(object_);
  const std::string& t = text_;
  switch (kind_) {
    case Kind::InvalidInput: return "Invalid user input: " + src + ", " + loc;
    case Kind::DatasetAlreadyExists: return "Dataset already exists: " + t + ", " + loc;
    case Kind::SchemaMismatch: return "Append with different schema: " + t + ", location: " + loc;
    case Kind::DatasetNotFound: return "Dataset at path " + t + " was not found: " + src + ", " + loc;
    case Kind::CorruptFile: return "Encountered corrupt file " + t + ": " + src + ", " + loc;
    case Kind::NotSupported: return "Not supported: " + src + ", " + loc;
    case Kind::CommitConflict:
      return "Commit conflict for version " + std::to_string(version_) + ": " + src + ", " + loc;
    case Kind::RetryableCommitConflict:
      return "Retryable commit conflict for version " + std::to_string(version_) + ": " + src + ", " + loc;
    case Kind::TooMuchWriteContention: return "Too many concurrent writers. " + t + ", " + loc;
    case Kind::Internal:
      return "Encountered internal error. Please file a bug report at " + std::string(kIssueTracker) + ". " + t +
             ", " + loc;
    case Kind::PrerequisiteFailed: return "A prerequisite task failed: " + t + ", " + loc;
    case Kind::Arrow: return "VimraError(Arrow): " + t + ", " + loc;
    case Kind::Schema: return "VimraError(Schema): " + t + ", " + loc;
    case Kind::NotFound: return "Not found: " + t + ", " + loc;
    case Kind::IO: return "VimraError(IO): " + src + ", " + loc;
    case Kind::Index: return "VimraError(Index): " + t + ", " + loc;
    case Kind::IndexNotFound: return "Vimra index not found: " + t + ", " + loc;
    case Kind::InvalidTableLocation: return "Cannot infer storage location from: " + t;
    case Kind::Stop: return "Stream early stop";
    case Kind::Wrapped: return "Wrapped error: " + src + ", " + loc;
    case Kind::Cloned: return "Cloned error: " + t + ", " + loc;
    case Kind::Execution: return "Query Execution error: " + t + ", " + loc;
    case Kind::InvalidRef: return "Ref is invalid: " + t;
    case Kind::RefConflict: return "Ref conflict error: " + t;
    case Kind::RefNotFound: return "Ref not found error: " + t;
    case Kind::Cleanup: return "Cleanup error: " + t;
    case Kind::VersionNotFound: return "Version not found error: " + t;
    case Kind::VersionConflict: return "Version conflict error: " + t;
  }
  return t;
}

std::string VimraError::debug_string() const {
  if (kind_ == Kind::Stop) return "Stop";
  debug::Struct s(kind_name());
  switch (kind_) {
    case Kind::InvalidInput:
    case Kind::NotSupported:
    case Kind::IO: s.field_text("source", object_debug(object_)); break;
    case Kind::DatasetAlreadyExists:
    case Kind::NotFound: s.field("uri", text_); break;
    case Kind::SchemaMismatch: s.field("difference", text_); break;
    case Kind::DatasetNotFound:
    case Kind::CorruptFile: s.field("path", text_).field_text("source", object_debug(object_)); break;
    case Kind::CommitConflict:
    case Kind::RetryableCommitConflict:
      s.field("version", version_).field_text("source", object_debug(object_));
      break;
    case Kind::IndexNotFound: s.field("identity", text_); break;
    case Kind::Wrapped: s.field_text("error", object_debug(object_)); break;
    case Kind::VersionConflict:
      s.field("message", text_).field("major_version", major_).field("minor_version", minor_);
      break;
    default: s.field("message", text_); break;
  }
  if (location_) s.field_text("location", location_->debug_string());
  return s.finish();
}

std::ostream& operator<<(std::ostream& os, const VimraError& e) { return os << e.to_string(); }
void PrintTo(const VimraError& e, std::ostream* os) { *os << e.debug_string(); }

namespace detail {
void check_failed(const char* condition, const std::source_location& loc, std::string_view message) {
  std::fprintf(stderr, "internal invariant broken: %s at %s:%u:%u%s%.*s\n", condition, loc.file_name(),
               static_cast<unsigned>(loc.line()), static_cast<unsigned>(loc.column()), message.empty() ? "" : ": ",
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace vimra
