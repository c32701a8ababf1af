#pragma once
// Pull streams: `next()` gives the next item, nullopt at the end, or an error.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace rt {

template <typename T, typename E>
class Stream {
 public:
  using item_type = T;
  using error_type = E;
  virtual ~Stream() = default;
  virtual std::expected<std::optional<T>, E> next() = 0;
};

template <typename T, typename E>
using BoxStream = std::unique_ptr<Stream<T, E>>;

// A stream whose `next` is `f`.
template <typename T, typename E, typename F>
BoxStream<T, E> stream_from_fn(F f) {
  struct FnStream final : Stream<T, E> {
    explicit FnStream(F fn) : fn(std::move(fn)) {}
    std::expected<std::optional<T>, E> next() override { return fn(); }
    F fn;
  };
  return std::make_unique<FnStream>(std::move(f));
}

template <typename T, typename E>
BoxStream<T, E> stream_from_vector(std::vector<T> items) {
  return stream_from_fn<T, E>([items = std::move(items), i = size_t{0}]() mutable -> std::expected<std::optional<T>, E> {
    if (i == items.size()) return std::optional<T>();
    return std::optional<T>(std::move(items[i++]));
  });
}

// Every item until the end, or the first error.
template <typename T, typename E>
std::expected<std::vector<T>, E> collect(Stream<T, E>& s) {
  std::vector<T> out;
  for (;;) {
    auto item = s.next();
    if (!item.has_value()) return std::unexpected(std::move(item).error());
    if (!item->has_value()) return out;
    out.push_back(std::move(**item));
  }
}

}  // namespace rt
