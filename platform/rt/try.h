#pragma once
// Early return of errors, for every layer: the platform layers and the engine alike.
//
// `VIMRA_TRY(expr)` evaluates a std::expected; on error it returns from the enclosing
// function. The error is converted into the error type of the function's own return type,
// whatever that is, so one macro serves a function returning a `sql::Result` as well as one
// returning a `vimra::Result`. A layer says how an error of another layer becomes its own by
// declaring, in the namespace of its own error type (found by argument-dependent lookup):
//
//   To from_error(std::type_identity<To>, From e, const std::source_location& where);
//
// `where` is the position of the VIMRA_TRY that converts. A layer only declares conversions
// from layers below it, so the platform never learns of the engine: the engine adds its
// conversions (also those out of its own error, into a platform error) in its own headers.

#include <expected>
#include <concepts>
#include <source_location>
#include <type_traits>
#include <utility>

namespace rt {

// Whether an error of type From can leave a function whose error type is To.
template <typename To, typename From>
concept ErrorConvertibleTo =
    std::is_same_v<To, From> || requires(From&& e, const std::source_location& where) {
      { from_error(std::type_identity<To>{}, std::move(e), where) } -> std::same_as<To>;
    };

// `e` as a To: itself when it is one already, else through the target's `from_error`.
template <typename To, typename From>
  requires ErrorConvertibleTo<To, std::remove_cvref_t<From>>
To convert_error(From&& e, const std::source_location& where) {
  if constexpr (std::is_same_v<std::remove_cvref_t<From>, To>) {
    return To(std::forward<From>(e));
  } else {
    return from_error(std::type_identity<To>{}, std::forward<From>(e), where);
  }
}

// The error on its way out of a function, not yet converted: it becomes the error of the
// function's result type (any std::expected whose error type it converts into). It travels
// inside a std::unexpected so that it can never be taken for the result's value, even where
// the value type has a constructor that accepts anything.
template <typename E>
class ErrorInFlight {
 public:
  template <typename U>
  ErrorInFlight(U&& e, const std::source_location& where) : error_(std::forward<U>(e)), where_(where) {}

  template <typename To>
    requires ErrorConvertibleTo<To, E>
  operator To() && {
    return convert_error<To>(std::move(error_), where_);
  }

 private:
  E error_;
  std::source_location where_;
};

template <typename E>
std::unexpected<ErrorInFlight<std::remove_cvref_t<E>>> error_return(E&& e, const std::source_location& where) {
  return std::unexpected<ErrorInFlight<std::remove_cvref_t<E>>>(std::in_place, std::forward<E>(e), where);
}

}  // namespace rt

#define VIMRA_CONCAT_INNER_(a, b) a##b
#define VIMRA_CONCAT_(a, b) VIMRA_CONCAT_INNER_(a, b)

// Evaluates a std::expected of any layer; on error returns it from the enclosing function,
// converted into that function's error type and located here. Usable as a statement or as an
// expression giving the value: `auto n = VIMRA_TRY(read_count());`.
#define VIMRA_TRY(expr)                                                                               \
  ({                                                                                                  \
    auto&& vimra_try_result_ = (expr);                                                                \
    if (!vimra_try_result_.has_value()) [[unlikely]]                                                  \
      return ::rt::error_return(std::forward<decltype(vimra_try_result_)>(vimra_try_result_).error(), \
                                std::source_location::current());                                    \
    *std::forward<decltype(vimra_try_result_)>(vimra_try_result_);                                    \
  })

#define VIMRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                              \
  auto tmp = (expr);                                                                              \
  if (!tmp.has_value()) [[unlikely]]                                                              \
    return ::rt::error_return(std::move(tmp).error(), std::source_location::current());          \
  lhs = *std::move(tmp)

// `VIMRA_ASSIGN_OR_RETURN(auto x, f());` or `VIMRA_ASSIGN_OR_RETURN(x, f());`
#define VIMRA_ASSIGN_OR_RETURN(lhs, expr) \
  VIMRA_ASSIGN_OR_RETURN_IMPL_(VIMRA_CONCAT_(vimra_assign_result_, __COUNTER__), lhs, expr)
