// The last few values a thread made, most recent first: for results that are pure functions
// of their inputs and are asked for again and again (the schemas a query's plan is built
// from). Entries are found by value, so a changed input never meets another input's result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vimra {

template <typename T, size_t N>
class RecentValues {
 public:
  // The first kept value `matches` accepts, moved to the front; null when none does.
  template <typename Pred>
  const T* find(Pred&& matches) {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (!matches(kept_[i])) continue;
      const auto at = kept_.begin() + static_cast<std::ptrdiff_t>(i);
      if (i != 0) std::rotate(kept_.begin(), at, at + 1);
      return &kept_.front();
    }
    return nullptr;
  }

  // Keeps `value` first; the oldest goes once more than N are kept.
  void put(T value) {
    kept_.insert(kept_.begin(), std::move(value));
    if (kept_.size() > N) kept_.pop_back();
  }

 private:
  std::vector<T> kept_;
};

}  // namespace vimra
