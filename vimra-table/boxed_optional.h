#pragma once
// An optional value kept in its own heap block, used as a std::optional is: a record that
// seldom has the value keeps a pointer's room for it instead of the value's. A fragment's
// row-id slot is that: a version's list holds one record per fragment, and most tables
// keep no stable row ids.

#include <memory>
#include <optional>
#include <utility>

#include "vimra-core/deep_size.h"

namespace vimra::table_format {

template <typename T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}                                    // NOLINT: as std::optional
  BoxedOptional(T value) : box_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  BoxedOptional(const BoxedOptional& other) : box_(other.box_ ? std::make_unique<T>(*other.box_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) box_ = other.box_ ? std::make_unique<T>(*other.box_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) {
    box_.reset();
    return *this;
  }
  BoxedOptional& operator=(T value) {
    if (box_) {
      *box_ = std::move(value);
    } else {
      box_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }

  bool has_value() const { return box_ != nullptr; }
  explicit operator bool() const { return box_ != nullptr; }
  T& operator*() { return *box_; }
  const T& operator*() const { return *box_; }
  T* operator->() { return box_.get(); }
  const T* operator->() const { return box_.get(); }
  void reset() { box_.reset(); }
  template <typename... Args>
  T& emplace(Args&&... args) {
    box_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *box_;
  }
  std::optional<T> to_optional() const { return box_ ? std::optional<T>(*box_) : std::nullopt; }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    return a.box_ == nullptr ? b.box_ == nullptr : b.box_ != nullptr && *a.box_ == *b.box_;
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return a.box_ == nullptr; }
  friend bool operator==(const BoxedOptional& a, const T& b) { return a.box_ != nullptr && *a.box_ == b; }
  friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
    return a.box_ == nullptr ? !b.has_value() : b.has_value() && *a.box_ == *b;
  }

  // The block and what the value owns.
  size_t deep_size_of_children(DeepSizeContext& ctx) const {
    return box_ ? sizeof(T) + vimra::deep_size_of_children(*box_, ctx) : 0;
  }

 private:
  std::unique_ptr<T> box_;
};

}  // namespace vimra::table_format
