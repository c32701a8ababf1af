/*
 * Builds, converts and renders the engine's error values. Each factory fills a newly allocated
 * representation, which later copies share through a reference count; errors from platform layers
 * are either boxed whole as the cause or flattened to their text. The display and diagnostic forms
 * are then chosen by kind from the same few fields, so a kind's factory, its context placement and
 * both renderings have to agree on which field holds its detail. Added context is the one change
 * made to a finished error, and it first separates the error from any copies.
 */
#include "vimra-core/error.h"

#include <cstdio>
#include <cstdlib>

#include "platform/arrow/error.h"
#include "platform/json/error.h"
#include "platform/objstore/error.h"
#include "platform/rt/join_error.h"
#include "platform/sql/error.h"

namespace vimra {

namespace {
constexpr std::string_view kIssueTracker = "https://github.com/sorvi-explorer/sorvi/issues";

// Has no default label, so a compiler that warns about unhandled enumerators can point at a kind
// missing here. The final return serves values outside the enumeration. These names also head the
// output of debug_string().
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

// A null object gives empty text here, so a display built around it keeps its fixed words and
// location with nothing between them. The debug form prints None instead, which makes the absence
// visible.
std::string object_text(const ErrorPtr& p) { return p ? p->to_string() : std::string(); }
std::string object_debug(const ErrorPtr& p) { return p ? p->debug_string() : std::string("None"); }

// Where with_context puts its words: into the text member of the variants whose text is a
// message, before the detail the display shows (a source's text, a uri, an identity) of the
// others; Stop takes none.
enum class ContextPlace : uint8_t { Text, Detail, None };

// The choice has to match what to_string() prints for the kind. Kinds listed under Detail are
// displayed through the context member; the rest print the text member alone. A new kind falls
// into Text by default, so if its display comes from an error object it must be listed here, or
// the added words would land in a member that its display never reads.
ContextPlace context_place(VimraError::Kind k) {
  using K = VimraError::Kind;
  switch (k) {
    case K::InvalidInput:
    case K::DatasetAlreadyExists:
    case K::DatasetNotFound:
    case K::CorruptFile:
    case K::NotSupported:
    case K::CommitConflict:
    case K::RetryableCommitConflict:
    case K::NotFound:
    case K::IO:
    case K::IndexNotFound:
    case K::Wrapped: return ContextPlace::Detail;
    case K::Stop: return ContextPlace::None;
    default: return ContextPlace::Text;
  }
}

// With an empty rest the result still ends in the separator: "reading" and "" give "reading: ".
// The context member relies on this, since it is put directly before the detail, and
// debug_string() cuts those two characters off again.
std::string joined(std::string_view words, std::string_view rest) {
  std::string out;
  out.reserve(words.size() + 2 + rest.size());
  out.append(words).append(": ").append(rest);
  return out;
}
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

// The representation starts with a reference count of 1, owned by this error, and with every other
// field at its default. That sole ownership is what lets the factories write through build()
// afterwards.
VimraError::VimraError(Kind kind) : rep_(new Rep) { rep_->kind = kind; }

void VimraError::destroy(const Rep* r) { delete r; }

// Stands in for the null pointer a move leaves behind, so accessors work on a moved-from error and
// see the default kind, Stop, with empty fields. It is never stored in rep_, so its count is never
// touched and destroy() never sees it.
const VimraError::Rep& VimraError::moved_from() {
  static const Rep empty;
  return empty;
}

// Shared first step of the factories that record a position. The location must come in as an
// argument: taking the current one here would name this function instead of the code that raised
// the error.
VimraError VimraError::located(Kind kind, const Loc& loc) {
  VimraError e(kind);
  e.build().location = SourceLocation::from(loc);
  return e;
}

// For kinds whose only payload is a text, plus the caller's position. The default for loc sits on
// the declaration in the class, so it is evaluated where the factory is called.
#define VIMRA_TEXT_VARIANT_(fn, K)                        \
  VimraError VimraError::fn(std::string text, Loc loc) {  \
    VimraError e = located(Kind::K, loc);                 \
    e.build().text = std::move(text);                            \
    return e;                                             \
  }
// The same without a position: location() is empty for these kinds, and their display texts end
// after the message.
#define VIMRA_BARE_TEXT_VARIANT_(fn, K)       \
  VimraError VimraError::fn(std::string text) { \
    VimraError e(Kind::K);                    \
    e.build().text = std::move(text);                \
    return e;                                 \
  }

// The macro used for a kind decides whether it has a location, and to_string() has to follow.
// Moving a kind between the two groups means changing its display line as well, or it would print
// an empty location or drop a recorded one.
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
  e.build().object = std::move(source);
  return e;
}
// The text overloads box the message and hand over to the object overload, so either way the
// detail ends up in the object member and message() stays empty. Passing loc on explicitly
// matters: left out, the default argument would record this line as the origin.
VimraError VimraError::invalid_input(std::string_view message, Loc loc) {
  return invalid_input(box_message(message), loc);
}

// Uses both members: the text holds the path and the object holds the cause. Context words
// therefore go in front of the cause and leave the path as it was, so message() still returns the
// bare path.
VimraError VimraError::dataset_not_found(std::string path, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::DatasetNotFound, loc);
  e.build().text = std::move(path);
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::dataset_not_found(std::string path, std::string_view message, Loc loc) {
  return dataset_not_found(std::move(path), box_message(message), loc);
}

VimraError VimraError::corrupt_file(std::string path, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::CorruptFile, loc);
  e.build().text = std::move(path);
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::corrupt_file(std::string path, std::string_view message, Loc loc) {
  return corrupt_file(std::move(path), box_message(message), loc);
}

VimraError VimraError::not_supported(ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::NotSupported, loc);
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::not_supported(std::string_view message, Loc loc) {
  return not_supported(box_message(message), loc);
}

// The version is kept as a number beside the cause, so callers can read it through version()
// without parsing the display text.
VimraError VimraError::commit_conflict(uint64_t version, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::CommitConflict, loc);
  e.build().version = version;
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::commit_conflict(uint64_t version, std::string_view message, Loc loc) {
  return commit_conflict(version, box_message(message), loc);
}

VimraError VimraError::retryable_commit_conflict(uint64_t version, ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::RetryableCommitConflict, loc);
  e.build().version = version;
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::retryable_commit_conflict(uint64_t version, std::string_view message, Loc loc) {
  return retryable_commit_conflict(version, box_message(message), loc);
}

VimraError VimraError::io(ErrorPtr source, Loc loc) {
  VimraError e = located(Kind::IO, loc);
  e.build().object = std::move(source);
  return e;
}
VimraError VimraError::io_from_message(std::string_view message, Loc loc) { return io(box_message(message), loc); }

VimraError VimraError::stop() { return VimraError(Kind::Stop); }

// Wrapped is the one kind find() looks inside. Its object is not reported by source(), only by
// wrapped_error().
VimraError VimraError::wrapped(ErrorPtr error, Loc loc) {
  VimraError e = located(Kind::Wrapped, loc);
  e.build().object = std::move(error);
  return e;
}

// The two numbers appear only in debug_string() and the accessors. The display text shows just the
// message, without the numbers or the recorded location.
VimraError VimraError::version_conflict(std::string message, uint16_t major_version, uint16_t minor_version,
                                        Loc loc) {
  VimraError e = located(Kind::VersionConflict, loc);
  e.build().text = std::move(message);
  e.build().major = major_version;
  e.build().minor = minor_version;
  return e;
}

// ---- conversions in ----

VimraError VimraError::from_arrow_error(const arrow::Error& e, Loc loc) { return arrow(e.to_string(), loc); }

// JSON errors share the Arrow kind with Arrow's own errors, so after conversion the kind no longer
// tells them apart. Only the text is kept, and source() is null.
VimraError VimraError::from_json_error(const json::Error& e, Loc loc) { return arrow(e.to_string(), loc); }

// The first three kinds are flattened to text under the matching engine kind. The others keep the
// SQL error itself as the cause: parser, plan and configuration errors count as invalid input, and
// a kind not named here becomes IO. The error is moved only inside the chosen case, after its kind
// has been read.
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

// This and the conversions below all give kind IO with the original error boxed as the source, so
// a caller that needs to know which layer failed has to inspect source().
VimraError VimraError::from_object_store_error(objstore::Error e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_path_error(objstore::PathError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_io_error(IoError e, Loc loc) { return io(box_error(std::move(e)), loc); }
// The code is first turned into an IoError, so both overloads leave the same type of source
// behind.
VimraError VimraError::from_io_error(std::error_code ec, Loc loc) {
  return io(box_error(IoError::from_error_code(ec)), loc);
}
VimraError VimraError::from_decode_error(DecodeError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_encode_error(EncodeError e, Loc loc) { return io(box_error(std::move(e)), loc); }
VimraError VimraError::from_join_error(rt::JoinError e, Loc loc) { return io(box_error(std::move(e)), loc); }

// ---- conversions out ----

sql::SqlError VimraError::into_sql_engine_error() const {
  return sql::SqlError::execution(to_string());
}

// Inside this class arrow is also the name of a factory. Name lookup before :: ignores functions,
// so arrow::Error still means the platform type.
arrow::Error VimraError::into_arrow_error() const {
  const Rep& r = rep();
  const std::string& text = r.text;
  const ErrorPtr& object = r.object;
  // Arrow, Index, Schema and IO pass on only their detail, without the fixed words or the
  // location, so an Arrow error "bad offset" goes out as "bad offset". Other kinds send the whole
  // display text, since the Arrow error has nowhere else to show the original kind.
  switch (r.kind) {
    case Kind::Arrow:
    case Kind::Index: return arrow::Error::io(text);
    case Kind::Schema: return arrow::Error::schema(text);
    case Kind::IO: return arrow::Error::io(r.context + object_text(object));
    case Kind::Stop: return arrow::Error::io("early stop");
    default: return arrow::Error::io(to_string());
  }
}

// Follows a single chain and stops at the first match, starting with this error itself. For a
// Wrapped holding a Wrapped holding NotFound, asking for NotFound takes two steps inward, while
// asking for Wrapped returns the outermost. Causes held by other kinds, such as the source of an
// IO error, are not searched. The result can be this very object, so it must not outlive the error
// it was asked of.
const VimraError* VimraError::find(Kind k) const {
  const VimraError* e = this;
  while (e != nullptr) {
    if (e->kind() == k) return e;
    if (e->kind() != Kind::Wrapped || e->rep().object == nullptr) return nullptr;
    const ErrorObject& inner = *e->rep().object;
    if (const VimraError* v = inner.as<VimraError>()) {
      e = v;
    } else if (const sql::SqlError* s = inner.as<sql::SqlError>()) {
      // A null result, when the SQL error carries no engine error, ends the loop and gives the
      // caller null.
      e = s->external_as<VimraError>();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

// Unlike the copy constructor, which shares the representation, this keeps only the text: kind,
// source and numbers are gone, and the display holds both positions. A NotFound for "a" raised at
// f.cc:1:2 and cloned at g.cc:3:4 reads "Cloned error: Not found: a, f.cc:1:2, g.cc:3:4".
VimraError VimraError::clone_error(Loc loc) const { return cloned(to_string(), loc); }

// The temporary copy raises the count to at least 2, so the rvalue overload takes its copying path
// and this error stays unchanged. Calling on an rvalue avoids that copy when nobody else shares
// the error.
VimraError VimraError::with_context(std::string_view words) const& { return VimraError(*this).with_context(words); }

VimraError VimraError::with_context(std::string_view words) && {
  const ContextPlace place = context_place(kind());
  // A moved-from error reads as Stop and so leaves here as well; the code below can dereference
  // rep_ freely.
  if (place == ContextPlace::None || rep_ == nullptr) return std::move(*this);
  // The representation is shared by every copy: change it in place only while this error
  // holds it alone, else give this error a copy of its own.
  if (rep_->refs.load(std::memory_order_acquire) != 1) {
    // Copied field by field because the atomic count makes Rep non-copyable; the new count has to
    // start at 1 anyway. A field added to Rep must be added here too, or it would vanish when
    // context is put on a shared error. The acquire load above pairs with the decrement in
    // release(), so another thread that has dropped its copy is done reading before this one
    // writes in place.
    Rep* own = new Rep;
    own->kind = rep_->kind;
    own->major = rep_->major;
    own->minor = rep_->minor;
    own->version = rep_->version;
    own->text = rep_->text;
    own->object = rep_->object;
    own->location = rep_->location;
    own->context = rep_->context;
    // The other holders may have let go since the count was read, in which case this call frees
    // the old representation. It therefore has to come after the last field has been copied.
    release(std::exchange(rep_, own));
  }
  Rep& r = build();
  if (place == ContextPlace::Text) {
    r.text = joined(words, r.text);
  } else {
    // Later words go in front: adding "opening table" to an error that already has "reading
    // footer: " gives "opening table: reading footer: ". The detail itself is not touched.
    r.context = joined(words, r.context);
  }
  return std::move(*this);
}

std::string_view VimraError::kind_name() const { return kind_name_of(kind()); }

// The kinds listed are those whose object is a cause. Wrapped holds an object too but gives null
// here, so code walking the chain of sources stops at it.
ErrorPtr VimraError::source() const {
  const ErrorPtr& object = rep().object;
  switch (kind()) {
    case Kind::InvalidInput:
    case Kind::DatasetNotFound:
    case Kind::CorruptFile:
    case Kind::NotSupported:
    case Kind::CommitConflict:
    case Kind::RetryableCommitConflict:
    case Kind::IO: return object;
    default: return nullptr;
  }
}

std::string VimraError::detail() const {
  const Rep& r = rep();
  if (r.kind == Kind::Stop) return std::string();
  // The object takes precedence over the text, so for a kind carrying both, such as CorruptFile,
  // the result is the cause and leaves out the path.
  if (r.object != nullptr) return r.context + object_text(r.object);
  return r.context + r.text;
}

std::string VimraError::to_string() const {
  const Rep& r = rep();
  const std::string loc = r.location ? r.location->to_string() : std::string();
  // Context is joined in here once for all kinds that show an object. An IO error with the cause
  // "disk full" and the words "reading a" displays as "VimraError(IO): reading a: disk full, "
  // followed by its location. Kinds that print t need no such step, because their words are
  // already part of the text.
  const std::string src = r.context + object_text(r.object);
  // The uri or identity of the variants that name one, after the words added to them.
  const std::string named = r.context + r.text;
  const std::string& t = r.text;
  const uint64_t version = r.version;
  switch (r.kind) {
    case Kind::InvalidInput: return "Invalid user input: " + src + ", " + loc;
    case Kind::DatasetAlreadyExists: return "Dataset already exists: " + named + ", " + loc;
    case Kind::SchemaMismatch: return "Append with different schema: " + t + ", location: " + loc;
    case Kind::DatasetNotFound: return "Dataset at path " + t + " was not found: " + src + ", " + loc;
    case Kind::CorruptFile: return "Encountered corrupt file " + t + ": " + src + ", " + loc;
    case Kind::NotSupported: return "Not supported: " + src + ", " + loc;
    case Kind::CommitConflict:
      return "Commit conflict for version " + std::to_string(version) + ": " + src + ", " + loc;
    case Kind::RetryableCommitConflict:
      return "Retryable commit conflict for version " + std::to_string(version) + ": " + src + ", " + loc;
    case Kind::TooMuchWriteContention: return "Too many concurrent writers. " + t + ", " + loc;
    case Kind::Internal:
      return "Encountered internal error. Please file a bug report at " + std::string(kIssueTracker) + ". " + t +
             ", " + loc;
    case Kind::PrerequisiteFailed: return "A prerequisite task failed: " + t + ", " + loc;
    case Kind::Arrow: return "VimraError(Arrow): " + t + ", " + loc;
    case Kind::Schema: return "VimraError(Schema): " + t + ", " + loc;
    case Kind::NotFound: return "Not found: " + named + ", " + loc;
    case Kind::IO: return "VimraError(IO): " + src + ", " + loc;
    case Kind::Index: return "VimraError(Index): " + t + ", " + loc;
    case Kind::IndexNotFound: return "Vimra index not found: " + named + ", " + loc;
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
  // Reached only for a kind value outside the enumeration, as every enumerator returns above.
  return r.text;
}

std::string VimraError::debug_string() const {
  const Rep& r = rep();
  const std::string& text = r.text;
  const ErrorPtr& object = r.object;
  // Stop is printed as the bare name, before the struct form is started, as it has no fields to
  // show.
  if (r.kind == Kind::Stop) return "Stop";
  debug::Struct s(kind_name());
  switch (r.kind) {
    case Kind::InvalidInput:
    case Kind::NotSupported:
    case Kind::IO: s.field_text("source", object_debug(object)); break;
    case Kind::DatasetAlreadyExists:
    case Kind::NotFound: s.field("uri", text); break;
    case Kind::SchemaMismatch: s.field("difference", text); break;
    case Kind::DatasetNotFound:
    case Kind::CorruptFile: s.field("path", text).field_text("source", object_debug(object)); break;
    case Kind::CommitConflict:
    case Kind::RetryableCommitConflict:
      s.field("version", r.version).field_text("source", object_debug(object));
      break;
    case Kind::IndexNotFound: s.field("identity", text); break;
    case Kind::Wrapped: s.field_text("error", object_debug(object)); break;
    case Kind::VersionConflict:
      s.field("message", text).field("major_version", r.major).field("minor_version", r.minor);
      break;
    default: s.field("message", text); break;
  }
  // Cuts the trailing ": " left by joined(), so "reading a: " is shown as "reading a". A non-empty
  // context always ends in those two characters, which keeps the subtraction from wrapping. Kinds
  // that take context in their text have no such field; their words show up in the message.
  if (!r.context.empty()) s.field("context", r.context.substr(0, r.context.size() - 2));
  if (r.location) s.field_text("location", r.location->debug_string());
  return s.finish();
}

std::ostream& operator<<(std::ostream& os, const VimraError& e) { return os << e.to_string(); }
void PrintTo(const VimraError& e, std::ostream* os) { *os << e.debug_string(); }

namespace detail {
void check_failed(const char* condition, const std::source_location& loc, std::string_view message) {
  // The message is printed with an explicit length because a string_view need not end in a null
  // character.
  std::fprintf(stderr, "internal invariant broken: %s at %s:%u:%u%s%.*s\n", condition, loc.file_name(),
               static_cast<unsigned>(loc.line()), static_cast<unsigned>(loc.column()), message.empty() ? "" : ": ",
               static_cast<int>(message.size()), message.data());
  // abort() is not required to flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace vimra
