#pragma once
// An owned error object of any kind that displays itself with its own text: the `source`
// of an engine error. Objects are immutable once built, so one may be shared between
// threads and between copies of an error.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vimra-core/debug_format.h"

namespace vimra {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The display text.
  virtual std::string to_string() const = 0;
  // The single-line diagnostic form.
  virtual std::string debug_string() const { return utf8::debug_quoted(to_string()); }

  // The boxed value when this object holds an E, else null.
  template <typename E>
  const E* as() const;
};

using ErrorPtr = std::shared_ptr<const ErrorObject>;

// Holds any error type with a `to_string()` member.
template <typename E>
class BoxedError final : public ErrorObject {
 public:
  explicit BoxedError(E value) : value_(std::move(value)) {}
  std::string to_string() const override { return std::string(value_.to_string()); }
  std::string debug_string() const override {
    if constexpr (requires { value_.debug_string(); }) {
      return value_.debug_string();
    } else {
      return ErrorObject::debug_string();
    }
  }
  const E& value() const { return value_; }

 private:
  E value_;
};

template <typename E>
const E* ErrorObject::as() const {
  auto* boxed = dynamic_cast<const BoxedError<E>*>(this);
  return boxed == nullptr ? nullptr : &boxed->value();
}

// A plain text given where an error object is expected.
struct MessageError {
  std::string message;
  const std::string& to_string() const { return message; }
};

template <typename E>
ErrorPtr box_error(E value) {
  return std::make_shared<const BoxedError<E>>(std::move(value));
}

inline ErrorPtr box_message(std::string_view message) { return box_error(MessageError{std::string(message)}); }

}  // namespace vimra
