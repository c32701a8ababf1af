// Deep size: a value's own size plus the bytes of everything it owns. Values
// kept in the engine caches are weighed with it.
//
// A type takes part by any of, in this order of preference:
//   - a member `size_t deep_size_of_children(DeepSizeContext&) const`;
//   - a member `size_t deep_size() const` giving its whole footprint;
//   - being trivially copyable (owns nothing);
//   - being a standard string, vector, optional, pair, map, unordered map or
//     shared handle of types that take part.
// Objects behind shared handles count once per measurement: the context
// remembers which it has seen.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vimra {

class DeepSizeContext {
 public:
  // True the first time an object is met in this measurement.
  bool first_visit(const void* object) { return seen_.insert(object).second; }

  // A block that several values may hold together (successive versions of a table hold the
  // chunks of fragment records they did not change): weighed by `bytes()` the first time it
  // is met in this measurement, 0 after. Each measurement counts it once, whoever else holds it.
  template <typename F>
  size_t shared_block(const void* block, F&& bytes) {
    if (!first_visit(block)) return 0;
    return bytes();
  }

 private:
  std::unordered_set<const void*> seen_;
};

template <typename T>
size_t deep_size_of_children(const T& value, DeepSizeContext& ctx);

namespace deep_size_detail {

template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Per-node bookkeeping of node-based containers: links and colour or hash.
inline constexpr size_t kNodeOverhead = 4 * sizeof(void*);

// The entries a map holds before it grows: a hash map's buckets times the load it allows
// (never fewer than it holds); a tree map has no free room.
template <typename K, typename V, typename C, typename A>
size_t map_slots(const std::map<K, V, C, A>& m) {
  return m.size();
}
template <typename K, typename V, typename H, typename E, typename A>
size_t map_slots(const std::unordered_map<K, V, H, E, A>& m) {
  const auto room = static_cast<size_t>(static_cast<double>(m.bucket_count()) * m.max_load_factor());
  return room > m.size() ? room : m.size();
}

template <typename T>
concept HasMemberChildren = requires(const T& v, DeepSizeContext& ctx) {
  { v.deep_size_of_children(ctx) } -> std::convertible_to<size_t>;
};
template <typename T>
concept HasMemberDeepSize = requires(const T& v) {
  { v.deep_size() } -> std::convertible_to<size_t>;
};

}  // namespace deep_size_detail

template <typename T>
size_t deep_size_of_children(const T& value, DeepSizeContext& ctx) {
  using namespace deep_size_detail;
  if constexpr (HasMemberChildren<T>) {
    return value.deep_size_of_children(ctx);
  } else if constexpr (HasMemberDeepSize<T>) {
    size_t whole = value.deep_size();
    return whole > sizeof(T) ? whole - sizeof(T) : 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // A text weighs its capacity; short texts live inside the string record itself.
    const char* begin = reinterpret_cast<const char*>(&value);
    bool inline_text = value.data() >= begin && value.data() < begin + sizeof(T);
    return inline_text ? 0 : value.capacity();
  } else if constexpr (is_shared_ptr<T>::value) {
    using U = typename T::element_type;
    if (value == nullptr || !ctx.first_visit(value.get())) return 0;
    return sizeof(U) + deep_size_of_children(static_cast<const U&>(*value), ctx);
  } else if constexpr (is_vector<T>::value) {
    using U = typename T::value_type;
    size_t n = value.capacity() * sizeof(U);
    if constexpr (!std::is_trivially_copyable_v<U>) {
      for (const U& item : value) n += deep_size_of_children(item, ctx);
    }
    return n;
  } else if constexpr (is_optional<T>::value) {
    return value ? deep_size_of_children(*value, ctx) : 0;
  } else if constexpr (is_pair<T>::value) {
    return deep_size_of_children(value.first, ctx) + deep_size_of_children(value.second, ctx);
  } else if constexpr (is_map<T>::value) {
    // One entry per slot the table has (entries and free room), plus what keys and values own.
    size_t n = map_slots(value) * sizeof(typename T::value_type);
    for (const auto& [k, v] : value) n += deep_size_of_children(k, ctx) + deep_size_of_children(v, ctx);
    return n;
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    return 0;
  } else {
    static_assert(sizeof(T) == 0, "no deep-size measurement for this type; give it deep_size_of_children()");
    return 0;
  }
}

// The value's own size plus everything it owns, in a fresh measurement.
template <typename T>
size_t deep_size_of(const T& value) {
  DeepSizeContext ctx;
  return sizeof(T) + deep_size_of_children(value, ctx);
}

}  // namespace vimra
