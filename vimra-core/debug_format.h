#pragma once
// The engine's diagnostic text forms, which many error messages embed:
//   structures   Name { a: 1, b: "x" }     (a structure without members is its bare name)
//   tuples       Some(5), Name(1, 2)       None
//   lists        [1, 2, 3]
//   texts        "a\"b" (utf8::debug_quoted)
//   maps         {"a": 1, "b": 2}
// `pretty` turns any of these single-line forms into the multi-line form, one member per
// line, indented by four spaces, every member followed by a comma.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/utf8/quoted.h"

namespace vimra::debug {

// Bytes as a byte-string literal: b"ab\x01", with `"` and `\` escaped, the bytes 0, tab,
// line feed and carriage return as \0, \t, \n and \r, and other bytes outside printable
// ASCII as \xNN.
std::string bytes_literal(std::span<const uint8_t> bytes);
// Shortest text that reads back as the same value; whole values keep a ".0" ("1.0", "NaN", "inf").
std::string float_text(double v);
std::string float_text(float v);
// The shortest digits that read back as `v`, laid out without an exponent and without a
// forced decimal place: 1 for 1.0, 0.0001 for 1e-4.
std::string plain_float_text(float v);
// The multi-line form of a single-line diagnostic text.
std::string pretty(std::string_view single_line);

// The diagnostic form of a plain value: texts quoted, numbers in decimal, bools as true/false,
// optionals as Some(..)/None, vectors as lists, maps as maps, and any type with a
// `debug_string()` member by that member.
template <typename T>
std::string of(const T& v);

class Struct {
 public:
  explicit Struct(std::string_view name) : text_(name) {}
  // `value` is already in diagnostic form.
  Struct& field_text(std::string_view name, std::string_view value) {
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }
  template <typename T>
  Struct& field(std::string_view name, const T& value) {
    return field_text(name, of(value));
  }
  std::string finish() const { return first_ ? text_ : text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

class Tuple {
 public:
  explicit Tuple(std::string_view name) : text_(name) {}
  Tuple& item_text(std::string_view value) {
    text_ += first_ ? "(" : ", ";
    first_ = false;
    text_ += value;
    return *this;
  }
  template <typename T>
  Tuple& item(const T& value) {
    return item_text(of(value));
  }
  std::string finish() const { return first_ ? text_ : text_ + ")"; }

 private:
  std::string text_;
  bool first_ = true;
};

inline std::string none() { return "None"; }
inline std::string some_text(std::string_view inner) { return "Some(" + std::string(inner) + ")"; }

// [a, b, c] with each element rendered by `f` (a callable returning its diagnostic text).
template <typename Range, typename F>
std::string list(const Range& items, F&& f) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += f(item);
  }
  return out + "]";
}

template <typename Range>
std::string list(const Range& items) {
  return list(items, [](const auto& v) { return of(v); });
}

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string of(const T& v) {
  if constexpr (requires { { v.debug_string() } -> std::convertible_to<std::string>; }) {
    return v.debug_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return utf8::debug_quoted(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_text(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return utf8::debug_quoted(std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    return v.has_value() ? some_text(of(*v)) : none();
  } else if constexpr (detail::is_vector<T>::value) {
    return list(v);
  } else if constexpr (detail::is_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ", ";
      first = false;
      out += of(k) + ": " + of(val);
    }
    return out + "}";
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic form for this type; give it debug_string()");
  }
}

}  // namespace vimra::debug
