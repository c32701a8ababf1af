#pragma once
// A count that may be unknown, as std::optional<uint64_t> holds it, in 9 bytes aligned to
// one: a fragment's row count and its deletion record's count of deleted rows. Those two
// with the deletion record itself took 64 bytes of each fragment's 184, mostly the padding
// of three optionals; packed, they take 36. The value is read by value (a packed field
// cannot be bound to a reference), and every value a uint64_t holds is kept.

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "vimra-core/debug_format.h"

namespace vimra::table_format {

class [[gnu::packed]] OptionalCount {
 public:
  constexpr OptionalCount() noexcept = default;
  constexpr OptionalCount(std::nullopt_t) noexcept {}
  constexpr OptionalCount(uint64_t value) noexcept : value_(value), has_(true) {}
  constexpr OptionalCount(const std::optional<uint64_t>& value) noexcept
      : value_(value.value_or(0)), has_(value.has_value()) {}

  constexpr OptionalCount& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  constexpr OptionalCount& operator=(uint64_t value) noexcept {
    value_ = value;
    has_ = true;
    return *this;
  }
  constexpr OptionalCount& operator=(const std::optional<uint64_t>& value) noexcept {
    value_ = value.value_or(0);
    has_ = value.has_value();
    return *this;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // The count; 0 when there is none.
  constexpr uint64_t operator*() const noexcept { return value_; }
  uint64_t value() const {
    if (!has_) throw std::bad_optional_access();
    return value_;
  }
  constexpr uint64_t value_or(uint64_t otherwise) const noexcept { return has_ ? value_ : otherwise; }
  constexpr void reset() noexcept {
    value_ = 0;
    has_ = false;
  }
  constexpr uint64_t emplace(uint64_t value) noexcept {
    *this = value;
    return value;
  }

  constexpr std::optional<uint64_t> get() const noexcept {
    return has_ ? std::optional<uint64_t>(value_) : std::nullopt;
  }
  constexpr operator std::optional<uint64_t>() const noexcept { return get(); }

  // As std::optional orders: no count before any count.
  friend constexpr bool operator==(const OptionalCount& a, const OptionalCount& b) noexcept {
    return a.has_ == b.has_ && a.value_ == b.value_;
  }
  friend constexpr std::strong_ordering operator<=>(const OptionalCount& a, const OptionalCount& b) noexcept {
    if (a.has_ != b.has_) return a.has_ <=> b.has_;
    return a.value_ <=> b.value_;
  }
  friend constexpr bool operator==(const OptionalCount& a, std::nullopt_t) noexcept { return !a.has_; }
  template <std::integral T>
  friend constexpr bool operator==(const OptionalCount& a, T b) noexcept {
    return a.has_ && std::cmp_equal(a.value_, b);
  }
  friend constexpr bool operator==(const OptionalCount& a, const std::optional<uint64_t>& b) noexcept {
    return a == OptionalCount(b);
  }

  std::string debug_string() const { return has_ ? debug::some_text(std::to_string(value_)) : debug::none(); }
  friend std::ostream& operator<<(std::ostream& out, const OptionalCount& c) { return out << c.debug_string(); }

 private:
  // 0 when there is no count, so that equal counts have equal bytes.
  uint64_t value_ = 0;
  bool has_ = false;
};

static_assert(sizeof(OptionalCount) == 9 && alignof(OptionalCount) == 1);

}  // namespace vimra::table_format
