#pragma once
// The object-store layer's error types: one for store operations, one for paths.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace objstore {

// An error of another layer kept whole as the source of a generic store error, so that a
// caller on the far side of a store call can take the original back out (`Error::source_as`).
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
};

template <typename E>
class ErrorSourceValue final : public ErrorSource {
 public:
  explicit ErrorSourceValue(E value) : value_(std::move(value)) {}
  const E& value() const { return value_; }

 private:
  E value_;
};

enum class ErrorKind {
  Generic,
  NotFound,
  InvalidPath,
  JoinError,
  NotSupported,
  AlreadyExists,
  Precondition,
  NotModified,
  NotImplemented,
  PermissionDenied,
  Unauthenticated,
  UnknownConfigurationKey,
};

class Error {
 public:
  // store: the provider's name ("LocalFileSystem", "InMemory", ...), shown by Generic.
  // message is the full display text for every kind but Generic, where it is the
  // underlying error's text (the source).
  Error(ErrorKind kind, std::string message, std::string store = "")
      : kind_(kind), message_(std::move(message)), store_(std::move(store)) {}

  static Error not_found(const std::string& path, std::string why) {
    return {ErrorKind::NotFound, "Object at location " + path + " not found: " + why};
  }
  static Error already_exists(const std::string& path, std::string why) {
    return {ErrorKind::AlreadyExists, "Object at location " + path + " already exists: " + why};
  }
  static Error precondition(const std::string& path, std::string why) {
    return {ErrorKind::Precondition, "Request precondition failure for path " + path + ": " + why};
  }
  static Error not_modified(const std::string& path, std::string why) {
    return {ErrorKind::NotModified, "Request precondition failure for path " + path + ": " + why};
  }
  static Error not_implemented() { return {ErrorKind::NotImplemented, "Operation not yet implemented."}; }
  static Error not_supported(std::string why) {
    return {ErrorKind::NotSupported, "Operation not supported: " + why};
  }
  static Error invalid_path(std::string why) { return {ErrorKind::InvalidPath, "Encountered object with invalid path: " + why}; }
  static Error join_error(std::string why) {
    return {ErrorKind::JoinError, "Error joining spawned task: " + why};
  }
  static Error generic(std::string store, std::string why) {
    return {ErrorKind::Generic, std::move(why), std::move(store)};
  }
  // A generic error whose source is `source`, kept whole; its source text is the source's
  // display text, after "<words>: " when words are given.
  template <typename E>
  static Error generic_from(std::string store, E source, std::string_view words = {}) {
    std::string why(source.to_string());
    if (!words.empty()) why = std::string(words) + ": " + why;
    return generic_with_source(std::move(store), std::move(why), std::move(source));
  }
  // A generic error of the text `why` that keeps `source` (of any type) whole.
  template <typename E>
  static Error generic_with_source(std::string store, std::string why, E source) {
    Error out(ErrorKind::Generic, std::move(why), std::move(store));
    out.source_ = std::make_shared<const ErrorSourceValue<E>>(std::move(source));
    return out;
  }

  ErrorKind kind() const { return kind_; }
  const std::string& store() const { return store_; }
  // For Generic: the underlying error's text; otherwise the display text.
  const std::string& source_text() const { return message_; }
  // The source kept by `generic_from` when it is an E, else null.
  template <typename E>
  const E* source_as() const {
    auto* v = dynamic_cast<const ErrorSourceValue<E>*>(source_.get());
    return v == nullptr ? nullptr : &v->value();
  }
  std::string to_string() const {
    if (kind_ == ErrorKind::Generic) return "Generic " + store_ + " error: " + message_;
    return message_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string store_;
  std::shared_ptr<const ErrorSource> source_;
};

// A path that could not be parsed or built (a bad segment, bad percent-encoding, ...).
class PathError {
 public:
  explicit PathError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace objstore
