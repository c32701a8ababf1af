#pragma once
// Why joining a task gave no value: the task threw (died) or was cancelled before it ran.

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace rt {

class JoinError {
 public:
  enum class Kind { Panicked, Cancelled };

  static JoinError panicked(std::string what) { return {Kind::Panicked, std::move(what)}; }
  static JoinError cancelled() { return {Kind::Cancelled, ""}; }

  Kind kind() const { return kind_; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // What the dying task threw, as text ("" when it threw something that is not an exception).
  const std::string& what() const { return what_; }

  std::string to_string() const {
    if (kind_ == Kind::Cancelled) return "task was cancelled";
    if (what_.empty()) return "task panicked";
    return "task panicked: " + what_;
  }

 private:
  JoinError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

// Runs `f(args...)` and gives its value, or the JoinError::panicked of what it threw: a task's
// death, where the work ran on the caller's own thread.
template <typename F, typename... Args>
auto run_caught(F&& f, Args&&... args) -> std::expected<std::invoke_result_t<F, Args...>, JoinError> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Args...>>) {
      std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
      return {};
    } else {
      return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError::panicked(e.what()));
  } catch (...) {
    return std::unexpected(JoinError::panicked(""));
  }
}

}  // namespace rt
