#pragma once
// The engine's I/O error, of files and of byte sinks alike: either an OS error number,
// shown as the system message and " (os error N)", or a kind with a message of our own, or
// a kind wrapping the error of a lower layer (a store's, a task's), shown as that error's
// text and kept whole as the source.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/rt/os_error.h"
#include "vimra-core/error_object.h"

namespace vimra {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  ConnectionReset,
  // A write accepted no bytes.
  WriteZero,
  Unsupported,
  Other,
};

class IoError {
 public:
  static IoError from_errno(int err) { return IoError(kind_of(err), std::strerror(err), err); }
  static IoError from_error_code(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
      return from_errno(ec.value());
    return IoError(IoErrorKind::Other, ec.message(), std::nullopt);
  }
  static IoError other(std::string message) { return IoError(IoErrorKind::Other, std::move(message), std::nullopt); }
  static IoError with_kind(IoErrorKind kind, std::string message) {
    return IoError(kind, std::move(message), std::nullopt);
  }
  // `source` (never null) of kind `kind`; its display text is the source's.
  static IoError wrapping(IoErrorKind kind, ErrorPtr source) {
    IoError e(kind, source->to_string(), std::nullopt);
    e.source_ = std::move(source);
    return e;
  }

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_error_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return os_error_ ? rt::os_error_text(*os_error_) : message_; }
  // The wrapped error of `wrapping`; null otherwise.
  const ErrorPtr& source() const { return source_; }

 private:
  IoError(IoErrorKind kind, std::string message, std::optional<int> os_error)
      : kind_(kind), message_(std::move(message)), os_error_(os_error) {}

  static IoErrorKind kind_of(int err) {
    switch (err) {
      case ENOENT: return IoErrorKind::NotFound;
      case EACCES:
      case EPERM: return IoErrorKind::PermissionDenied;
      case EEXIST: return IoErrorKind::AlreadyExists;
      case EINVAL: return IoErrorKind::InvalidInput;
      case EINTR: return IoErrorKind::Interrupted;
      case ENOTSUP: return IoErrorKind::Unsupported;
      default: return IoErrorKind::Other;
    }
  }

  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_error_;
  ErrorPtr source_;
};

}  // namespace vimra
