#pragma once
// SQL LIKE / ILIKE over Utf8 and LargeUtf8: '%' matches any run of characters, '_' one
// character, and the escape character makes the next pattern character literal (a
// trailing escape stands for itself). ILIKE folds case. A null text or pattern gives null.

#include <optional>

#include "platform/arrow/compute/datum.h"

namespace arrow::compute {

struct LikeOptions {
  bool case_insensitive = false;
  bool negated = false;
  std::optional<char32_t> escape = U'\\';
};

Result<std::shared_ptr<const BooleanArray>> like(const Datum& text, const Datum& pattern, const LikeOptions& options = {});
inline Result<std::shared_ptr<const BooleanArray>> ilike(const Datum& text, const Datum& pattern) {
  return like(text, pattern, LikeOptions{true, false, U'\\'});
}
inline Result<std::shared_ptr<const BooleanArray>> nlike(const Datum& text, const Datum& pattern) {
  return like(text, pattern, LikeOptions{false, true, U'\\'});
}
inline Result<std::shared_ptr<const BooleanArray>> nilike(const Datum& text, const Datum& pattern) {
  return like(text, pattern, LikeOptions{true, true, U'\\'});
}

// One compiled pattern, reusable across texts and threads.
class LikeMatcher {
 public:
  LikeMatcher(std::string_view pattern, bool case_insensitive, std::optional<char32_t> escape);
  bool matches(std::string_view text) const;

 private:
  enum class Kind : uint8_t { Literal, One, Any };
  struct Token {
    Kind kind;
    char32_t cp;
  };
  std::vector<Token> tokens_;
  bool fold_;
};

}  // namespace arrow::compute
