#pragma once
// Why joining a task gave no value: the task threw (died) or was cancelled before it ran.

#include <string>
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

}  // namespace rt
