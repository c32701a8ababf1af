// The engine's in-memory cache of shared, read-only values, bounded by a
// budget in bytes of deep size and keyed by (key text, value type).
//
// A `VimraCache` is a cheap handle on a store; handles derived with
// `with_key_prefix` share their parent's store and put a prefix in front of
// every key. Calls block the calling thread (never for long, except
// `get_or_insert`, which may wait for another caller's load).
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"

namespace vimra {

// Thrown by a loader (or by code it calls) when the task that asked for the
// value gives the load up unfinished, for example because the task was
// cancelled. Callers waiting for that load then take it over.
struct LoadAbandoned : std::exception {
  const char* what() const noexcept override { return "cache load abandoned"; }
};

// A key object: names the value type that belongs to the key and yields the
// key text. Two key objects that yield the same text and value type address
// the same entry.
template <typename K>
concept TypedCacheKey = requires(const K& k) {
  typename K::ValueType;
  { k.key() } -> std::convertible_to<std::string_view>;
};

// The key of one entry: the full key text and the identity of the value type.
struct CacheKey {
  std::string key;
  std::type_index type_id;

  bool operator==(const CacheKey& other) const = default;
  std::string debug_string() const;
};

namespace cache_detail {

// What a value weighs in the store: its deep size plus 8, or its type's stated weight.
// Parts it shares with other entries count in each of them.
struct Weight {
  uint64_t own = 0;
};

// A freshly loaded value and its weight.
struct Loaded {
  std::shared_ptr<const void> record;
  Weight weight;
};

// Runs the caller's loader: a value, or no value when the loader failed with
// an error (which the caller keeps); unwinds when the loader does.
using Initializer = std::function<std::optional<Loaded>()>;

struct GetOutcome {
  enum class Kind {
    Value,             // found or loaded
    LoadFailed,        // this call's own loader, or the load it waited on, failed
    TooManyPanics,     // 200 loads waited on ended by unwinding
    TooManyAbandoned,  // the same, the last of them abandoned
  };
  Kind kind;
  std::shared_ptr<const void> record;
  int attempts = 0;
  bool loaded_here = false;  // this call's own loader ran
};

class Store;
// What a handle without a hold reaches its store through: cleared as the store goes.
struct StoreAnchor;

// A store's lookup counts, kept per stripe of threads (each stripe on a line of its own, so
// that lookups on many cores do not all add to one word), apart from the store.
class LookupTally {
 public:
  void hit();
  void miss();
  uint64_t hits() const;
  uint64_t misses() const;

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };
  std::array<Stripe, 32> stripes_{};
};

// The hash state after a key's leading text under one store's hash keys, with the tag of
// the value type, so that keys sharing that lead hash only what follows it.
struct LeadHash {
  uint64_t k0 = 0, k1 = 0;
  uint64_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
  uint64_t tail = 0;
  uint64_t ntail = 0;
  uint64_t total = 0;
  uint64_t type_tag = 0;
};

}  // namespace cache_detail

template <typename T>
class CacheKeyFamily;

class VimraCache {
 public:
  // A root handle on a new store bounded by `capacity_bytes`.
  static VimraCache with_capacity(uint64_t capacity_bytes);
  // A root handle on a new store that retains nothing.
  static VimraCache no_cache();

  // A handle on the same store whose prefix is this one's, then name, then "/".
  VimraCache with_key_prefix(std::string_view name) const;
  // The same handle without a hold on the store, for a value the store itself keeps (an
  // opened index caching its own pages there), which would otherwise keep its store, and
  // everything in it, alive for good. Once the store is gone the handle retains nothing.
  VimraCache without_hold() const;
  const std::string& prefix() const { return prefix_; }

  template <typename T>
  void insert(std::string_view key, std::shared_ptr<const T> value) const {
    cache_detail::Weight weight = weigh(*value);
    insert_raw(full_key<T>(key), std::move(value), std::move(weight));
  }
  template <typename T>
  void insert(std::string_view key, std::shared_ptr<T> value) const {
    insert<T>(key, std::shared_ptr<const T>(std::move(value)));
  }

  template <typename T>
  std::shared_ptr<const T> get(std::string_view key) const {
    return std::static_pointer_cast<const T>(get_raw(full_key<T>(key)));
  }

  // The value under (key, T), found without counting a hit or a miss: for a check ahead of
  // the lookup that counts, or a value kept beside an entry whose lookup was counted.
  template <typename T>
  std::shared_ptr<const T> peek(std::string_view key) const {
    return std::static_pointer_cast<const T>(peek_raw(full_key<T>(key)));
  }

  // Stores the handle itself: the value's type is std::shared_ptr<I>.
  template <typename I>
  void insert_handle(std::string_view key, std::shared_ptr<I> handle) const {
    insert<std::shared_ptr<I>>(key, std::make_shared<const std::shared_ptr<I>>(std::move(handle)));
  }
  template <typename I>
  std::shared_ptr<I> get_handle(std::string_view key) const {
    auto outer = get<std::shared_ptr<I>>(key);
    return outer ? *outer : nullptr;
  }

  // The value under (key, T); when there is none, runs `loader(key)` (a
  // callable taking the key text without this handle's prefix and returning
  // Result<T>) on this thread, stores and returns its value. Callers that ask
  // for the same key and type meanwhile wait for that load and get the same
  // object. A failed load stores nothing: its caller gets the loader's error,
  // the callers that waited on it an `Internal` error.
  template <typename T, typename Loader>
    requires std::invocable<Loader&, std::string> &&
             std::same_as<std::invoke_result_t<Loader&, std::string>, Result<T>>
  Result<std::shared_ptr<const T>> get_or_insert(std::string key, Loader loader,
                                                 std::source_location loc = std::source_location::current()) const {
    CacheKey ck = full_key<T>(key);
    std::optional<VimraError> own_error;
    cache_detail::Initializer init = [&]() -> std::optional<cache_detail::Loaded> {
      Result<T> r = loader(std::move(key));
      if (!r.has_value()) {
        own_error.emplace(std::move(r).error());
        return std::nullopt;
      }
      auto value = std::make_shared<const T>(std::move(*r));
      cache_detail::Weight weight = weigh(*value);
      return cache_detail::Loaded{std::move(value), std::move(weight)};
    };
    cache_detail::GetOutcome out = get_with(ck, init);
    if (out.kind == cache_detail::GetOutcome::Kind::Value) return std::static_pointer_cast<const T>(out.record);
    if (own_error) return std::unexpected(std::move(*own_error));
    return std::unexpected(load_failure(out, loc));
  }

  template <TypedCacheKey K>
  void insert_by_key(const K& key, std::shared_ptr<const typename K::ValueType> value) const {
    insert<typename K::ValueType>(key.key(), std::move(value));
  }
  template <TypedCacheKey K>
  std::shared_ptr<const typename K::ValueType> get_by_key(const K& key) const {
    return get<typename K::ValueType>(key.key());
  }
  template <TypedCacheKey K>
  std::shared_ptr<const typename K::ValueType> peek_by_key(const K& key) const {
    return peek<typename K::ValueType>(key.key());
  }
  template <TypedCacheKey K, typename Loader>
  Result<std::shared_ptr<const typename K::ValueType>> get_or_insert_by_key(
      const K& key, Loader loader, std::source_location loc = std::source_location::current()) const {
    return get_or_insert<typename K::ValueType>(std::string(key.key()), std::move(loader), loc);
  }
  template <TypedCacheKey K>
  void insert_handle_by_key(const K& key, typename K::ValueType handle) const {
    insert_handle(key.key(), std::move(handle));
  }
  template <TypedCacheKey K>
  typename K::ValueType get_handle_by_key(const K& key) const {
    return get_handle<typename K::ValueType::element_type>(key.key());
  }

  // Keys of values of type T under one lead text (CacheKeyFamily below).
  template <typename T>
  CacheKeyFamily<T> key_family(std::string_view lead) const;

  // The store this handle shares with the handles derived from it: equal for two handles
  // on one store, so a measurement counts the store once.
  const void* store_identity() const { return store().get(); }

  // Lookups that found their entry and lookups that did not, over the whole store and every
  // handle on it: a get counts one of them; a get-or-insert counts a miss when its own
  // loader starts and a hit when it gets a value without that.
  uint64_t hits() const;
  uint64_t misses() const;

  // Approximate, for the whole store whatever the handle's prefix.
  uint64_t item_count() const;
  uint64_t size_bytes() const;
  uint64_t capacity() const;

  // "VimraCache { cache: {CacheKey { ... }: SizedRecord { record: Any { .. } }, ...} }"
  std::string debug_string() const;

  // Calls currently waiting for another caller's load, over the whole store.
  size_t waiting_calls() const;

  // A count of the entries the store has given up (evicted or replaced), over the whole
  // store. An entry found while the count read `n` (CacheKeyFamily::get below) is still
  // held while the count reads `n`: a holder of its own handle on the entry may use it
  // without asking the store again.
  uint64_t removals() const;
  // The same count as a word of its own that outlives the store (which counts once more as it
  // goes), for a reader on a hot path that should not take a hold on the store per read.
  std::shared_ptr<const std::atomic<uint64_t>> removal_count() const;
  // The store's lookup counts as an object of their own that outlives the store, for a reader
  // that finds an entry without asking the store (one it was given while the removal count
  // still reads as it did then) and counts that lookup as the store would have.
  std::shared_ptr<cache_detail::LookupTally> lookup_tally() const;

  // The weight of a value of type T before the store's cap of 2^32 - 1: its own size, what it
  // owns (a fresh measurement) and 8, unless the type states its own weight (`cache_weight()`).
  template <typename T>
  static uint64_t measure(const T& value) {
    return weigh(value).own;
  }
  template <typename T>
  static cache_detail::Weight weigh(const T& value) {
    if constexpr (requires { { value.cache_weight() } -> std::convertible_to<uint64_t>; }) {
      return cache_detail::Weight{value.cache_weight()};
    } else {
      DeepSizeContext ctx;
      return cache_detail::Weight{sizeof(T) + deep_size_of_children(value, ctx) + 8};
    }
  }

 private:
  VimraCache(std::shared_ptr<cache_detail::Store> store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}
  // The store, or for a handle without a hold on a store that is gone, one retaining nothing.
  std::shared_ptr<cache_detail::Store> store() const;

  template <typename T>
  CacheKey full_key(std::string_view key) const {
    std::string text;
    if (!prefix_.empty()) {
      text.reserve(prefix_.size() + 1 + key.size());
      text += prefix_;
      text += '/';
    }
    text += key;
    return CacheKey{std::move(text), std::type_index(typeid(T))};
  }

  template <typename T>
  friend class CacheKeyFamily;

  void insert_raw(CacheKey key, std::shared_ptr<const void> record, cache_detail::Weight weight) const;
  std::shared_ptr<const void> get_raw(const CacheKey& key) const;
  std::shared_ptr<const void> peek_raw(const CacheKey& key) const;
  cache_detail::LeadHash lead_hash(std::string_view lead, std::type_index type) const;
  std::shared_ptr<const void> get_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                            const cache_detail::LeadHash& hash, uint64_t* removals = nullptr) const;
  std::shared_ptr<const void> find_held_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                                  const cache_detail::LeadHash& hash) const;
  cache_detail::GetOutcome get_with(const CacheKey& key, cache_detail::Initializer& init) const;
  static VimraError load_failure(const cache_detail::GetOutcome& out, std::source_location loc);

  std::shared_ptr<cache_detail::Store> store_;  // null for a handle without a hold
  std::weak_ptr<cache_detail::Store> unheld_;
  // For a handle without a hold: its lookups reach the store through this, with no count
  // taken on the store (every lookup of every thread on one count would contend for it).
  std::shared_ptr<cache_detail::StoreAnchor> anchor_;
  std::string prefix_;
};

// Keys of values of type T that begin with one lead text: the handle's key `lead` followed
// by a rest. The lead and the type are hashed once, when the family is made, so that a get
// by the rest hashes only the rest and builds no key text. Its entries are those of get<T>
// and insert<T> with the text lead + rest, of the same weights: callers of either find the
// same values.
template <typename T>
class CacheKeyFamily {
 public:
  std::shared_ptr<const T> get(std::string_view rest) const {
    return std::static_pointer_cast<const T>(cache_.get_in_family(lead_, rest, type_, hash_));
  }
  // The same, with the store's removal count (VimraCache::removals) as it stood when the
  // entry was found.
  std::shared_ptr<const T> get(std::string_view rest, uint64_t& removals) const {
    return std::static_pointer_cast<const T>(cache_.get_in_family(lead_, rest, type_, hash_, &removals));
  }
  // The entry when the store holds it, counted as a hit; when it does not, nothing is
  // counted, for a caller that then loads it through get_or_insert (which counts the miss).
  std::shared_ptr<const T> get_held(std::string_view rest) const {
    return std::static_pointer_cast<const T>(cache_.find_held_in_family(lead_, rest, type_, hash_));
  }
  void insert(std::string_view rest, std::shared_ptr<const T> value) const {
    std::string key;
    key.reserve(lead_given_size_ + rest.size());
    key.append(lead_, lead_.size() - lead_given_size_, lead_given_size_);
    key += rest;
    cache_.insert<T>(key, std::move(value));
  }
  const VimraCache& cache() const { return cache_; }

 private:
  friend class VimraCache;
  CacheKeyFamily(VimraCache cache, std::string_view lead)
      : cache_(std::move(cache)),
        lead_(cache_.full_key<T>(lead).key),
        lead_given_size_(lead.size()),
        type_(typeid(T)),
        hash_(cache_.lead_hash(lead_, type_)) {}

  VimraCache cache_;
  std::string lead_;  // the full key text of the lead, the handle's prefix included
  size_t lead_given_size_;
  std::type_index type_;
  cache_detail::LeadHash hash_;
};

template <typename T>
CacheKeyFamily<T> VimraCache::key_family(std::string_view lead) const {
  return CacheKeyFamily<T>(*this, lead);
}

}  // namespace vimra
