/*
 * Builds, extends and prints the database layer's error. Each factory fills the same few fields
 * for its kind: a name, path or message in text_, a reason where there is one, and a boxed
 * lower-layer error as the source. with_context then puts words in front of whichever field
 * carries the kind's message, and to_string and debug_string read the fields back by kind. These
 * switches have to agree: words stored in a field that the printing code does not read for that
 * kind would be lost.
 */
#include "vimradb/error.h"

#include <ostream>

#include "vimra-core/debug_format.h"

namespace vimradb {

using vimra::box_error;

VimraDBError VimraDBError::invalid_table_name(std::string name, std::string reason) {
  return {Kind::InvalidTableName, std::move(name), std::move(reason)};
}
VimraDBError VimraDBError::invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
VimraDBError VimraDBError::table_not_found(std::string name) { return {Kind::TableNotFound, std::move(name)}; }
VimraDBError VimraDBError::database_not_found(std::string name) { return {Kind::DatabaseNotFound, std::move(name)}; }
VimraDBError VimraDBError::database_already_exists(std::string name) {
  return {Kind::DatabaseAlreadyExists, std::move(name)};
}
VimraDBError VimraDBError::index_not_found(std::string name) { return {Kind::IndexNotFound, std::move(name)}; }
VimraDBError VimraDBError::embedding_function_not_found(std::string name, std::string reason) {
  return {Kind::EmbeddingFunctionNotFound, std::move(name), std::move(reason)};
}
VimraDBError VimraDBError::table_already_exists(std::string name) {
  return {Kind::TableAlreadyExists, std::move(name)};
}
// The empty third argument is the reason, passed so that the source reaches the fourth place. The
// path stays in text_, and the OS error is boxed to take its place in the source chain.
VimraDBError VimraDBError::create_dir(std::string path, vimra::IoError source) {
  return {Kind::CreateDir, std::move(path), {}, box_error(std::move(source))};
}
VimraDBError VimraDBError::schema(std::string message) { return {Kind::Schema, std::move(message)}; }
VimraDBError VimraDBError::runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }
VimraDBError VimraDBError::timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
// text_ stays empty for a wrapped error, as it does for the engine and Arrow factories below,
// because to_string takes the words after the prefix from the source.
VimraDBError VimraDBError::object_store(objstore::Error source) {
  return {Kind::ObjectStore, {}, {}, box_error(std::move(source))};
}
VimraDBError VimraDBError::vimra(vimra::VimraError source) {
  return {Kind::Vimra, {}, {}, box_error(std::move(source))};
}
VimraDBError VimraDBError::arrow(arrow::Error source) { return {Kind::Arrow, {}, {}, box_error(std::move(source))}; }
VimraDBError VimraDBError::not_supported(std::string message) { return {Kind::NotSupported, std::move(message)}; }
VimraDBError VimraDBError::other(std::string message, vimra::ErrorPtr source) {
  return {Kind::Other, std::move(message), {}, std::move(source)};
}

// Works on a copy: the temporary selects the rvalue overload below, so the original error is
// untouched and the call does not recurse.
VimraDBError VimraDBError::with_context(std::string_view words) const& { return VimraDBError(*this).with_context(words); }

VimraDBError VimraDBError::with_context(std::string_view words) && {
  // Puts the words and ": " before the string it is given. The result is built in a fresh string
  // and only then moved in, so `words` may even be a view into the string being replaced. The 2 in
  // the reserve is the length of ": ".
  auto join = [&](std::string& rest) {
    std::string out;
    out.reserve(words.size() + 2 + rest.size());
    out.append(words).append(": ").append(rest);
    rest = std::move(out);
  };
  switch (kind_) {
    case Kind::InvalidInput:
    case Kind::Schema:
    case Kind::Runtime:
    case Kind::Timeout:
    case Kind::NotSupported:
    case Kind::Other: join(text_); break;
    case Kind::InvalidTableName:
    case Kind::EmbeddingFunctionNotFound: join(reason_); break;
    // Kinds that only name something and kinds that wrap a source keep the words apart, so text()
    // still gives the bare name or path and the source stays whole. From an empty context_, "open"
    // gives "open: "; adding "load" then gives "load: open: ". It therefore ends in ": " whenever
    // it is not empty, which to_string and debug_string rely on.
    default: join(context_); break;
  }
  // *this is an lvalue even in this overload, so without the move the whole error would be copied
  // into the result.
  return std::move(*this);
}

std::string_view VimraDBError::kind_name() const {
  switch (kind_) {
    case Kind::InvalidTableName: return "InvalidTableName";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::TableNotFound: return "TableNotFound";
    case Kind::DatabaseNotFound: return "DatabaseNotFound";
    case Kind::DatabaseAlreadyExists: return "DatabaseAlreadyExists";
    case Kind::IndexNotFound: return "IndexNotFound";
    case Kind::EmbeddingFunctionNotFound: return "EmbeddingFunctionNotFound";
    case Kind::TableAlreadyExists: return "TableAlreadyExists";
    case Kind::CreateDir: return "CreateDir";
    case Kind::Schema: return "Schema";
    case Kind::Runtime: return "Runtime";
    case Kind::Timeout: return "Timeout";
    case Kind::ObjectStore: return "ObjectStore";
    case Kind::Vimra: return "Vimra";
    case Kind::Arrow: return "Arrow";
    case Kind::NotSupported: return "NotSupported";
    case Kind::Other: return "Other";
  }
  // The switch names every kind, so only a value outside the enumeration gets here.
  return "Other";
}

std::string VimraDBError::to_string() const {
  // The separator is already part of context_, so plain concatenation is enough: context "open: "
  // and source text "disk full" give "open: disk full". A missing source adds nothing.
  const std::string src = context_ + (source_ ? source_->to_string() : std::string());
  // The variants that only name something show the added words before their whole text.
  const std::string& c = context_;
  // For the message and reason kinds the words already sit inside text_ or reason_, so they show
  // after the fixed prefix: invalid_input("bad") with the context "add" reads "Invalid input, add:
  // bad". A name-only kind shows them first: "add: Table 'docs' was not found".
  switch (kind_) {
    case Kind::InvalidTableName: return "Invalid table name (\"" + text_ + "\"): " + reason_;
    case Kind::InvalidInput: return "Invalid input, " + text_;
    case Kind::TableNotFound: return c + "Table '" + text_ + "' was not found";
    case Kind::DatabaseNotFound: return c + "Database '" + text_ + "' was not found";
    case Kind::DatabaseAlreadyExists: return c + "Database '" + text_ + "' already exists.";
    case Kind::IndexNotFound: return c + "Index '" + text_ + "' was not found";
    case Kind::EmbeddingFunctionNotFound: return "Embedding function '" + text_ + "' was not found. : " + reason_;
    case Kind::TableAlreadyExists: return c + "Table '" + text_ + "' already exists";
    case Kind::CreateDir: return "Unable to created vimra dataset at " + text_ + ": " + src;
    case Kind::Schema: return "Schema Error: " + text_;
    case Kind::Runtime: return "Runtime error: " + text_;
    case Kind::Timeout: return "Timeout error: " + text_;
    case Kind::ObjectStore: return "object store error: " + src;
    case Kind::Vimra: return "vimra error: " + src;
    case Kind::Arrow: return "Arrow error: " + src;
    case Kind::NotSupported: return "VimraDBError: not supported: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

std::string VimraDBError::debug_string() const {
  vimra::debug::Struct s(kind_name());
  // This is already debug text, which is why the cases below hand it to field_text and not to
  // field.
  const std::string src = source_ ? source_->debug_string() : std::string();
  switch (kind_) {
    case Kind::InvalidTableName:
    case Kind::EmbeddingFunctionNotFound: s.field("name", text_).field("reason", reason_); break;
    case Kind::TableNotFound:
    case Kind::DatabaseNotFound:
    case Kind::DatabaseAlreadyExists:
    case Kind::IndexNotFound:
    case Kind::TableAlreadyExists: s.field("name", text_); break;
    case Kind::CreateDir: s.field("path", text_).field_text("source", src); break;
    case Kind::InvalidInput:
    case Kind::Schema:
    case Kind::Runtime:
    case Kind::Timeout:
    case Kind::NotSupported: s.field("message", text_); break;
    case Kind::ObjectStore:
    case Kind::Vimra:
    case Kind::Arrow: s.field_text("source", src); break;
    case Kind::Other:
      // The one kind whose source is optional, so its presence is spelled out as some or none.
      s.field("message", text_).field_text("source", source_ ? vimra::debug::some_text(src) : vimra::debug::none());
      break;
  }
  // Drops the trailing ": " that join left, so "open: " shows as "open". Kinds that join into
  // text_ or reason_ leave context_ empty and get no such field; their words show within the
  // message or reason.
  if (!context_.empty()) s.field("context", context_.substr(0, context_.size() - 2));
  return s.finish();
}

std::ostream& operator<<(std::ostream& os, const VimraDBError& e) { return os << e.to_string(); }
void PrintTo(const VimraDBError& e, std::ostream* os) { *os << e.debug_string(); }

}  // namespace vimradb
