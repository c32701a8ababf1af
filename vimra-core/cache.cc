#include "vimra-core/cache.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/rt/blocking.h"
#include "vimra-core/debug_format.h"

namespace vimra {

std::string CacheKey::debug_string() const {
  return debug::Struct("CacheKey").field("key", key).field("type_id", std::string(type_id.name())).finish();
}

namespace cache_detail {
namespace {

constexpr size_t kShards = 16;
// A waiter gives up after this many loads it waited on ended by unwinding.
constexpr int kMaxAttempts = 200;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 over the full key text, one 0xFF byte and the type's 64-bit tag,
// keyed per store so that key texts chosen from outside cannot force
// collisions.
class SipHasher13 {
 public:
  SipHasher13(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const uint8_t* p, size_t n) {
    total_ += n;
    for (size_t i = 0; i < n; ++i) {
      tail_ |= uint64_t{p[i]} << (8 * ntail_);
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }

  // The state after the bytes written so far, and a hasher that goes on from one.
  LeadHash state(uint64_t k0, uint64_t k1, uint64_t type_tag) const {
    return LeadHash{k0, k1, v0_, v1_, v2_, v3_, tail_, ntail_, total_, type_tag};
  }
  static SipHasher13 resume(const LeadHash& s) {
    SipHasher13 h(0, 0);
    h.v0_ = s.v0, h.v1_ = s.v1, h.v2_ = s.v2, h.v3_ = s.v3;
    h.tail_ = s.tail, h.ntail_ = static_cast<size_t>(s.ntail), h.total_ = s.total;
    return h;
  }

  uint64_t finish() {
    uint64_t b = (uint64_t{total_ & 0xFF} << 56) | tail_;
    compress(b);
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t ntail_ = 0;
  uint64_t total_ = 0;
};

// A key looked up as its lead and rest texts (either may be empty), its value type and its
// hash, computed once for both the shard and the shard's map.
struct KeyProbe {
  std::string_view lead;
  std::string_view rest;
  std::type_index type_id;
  size_t hash;
};

void write_type_tag(SipHasher13& h, uint64_t tag) {
  uint8_t bytes[9];
  bytes[0] = 0xFF;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(tag >> (8 * i));
  h.write(bytes, 9);
}

struct KeyHash {
  using is_transparent = void;
  uint64_t k0, k1;
  size_t operator()(const CacheKey& key) const { return of(key.key, {}, key.type_id.hash_code()); }
  size_t operator()(const KeyProbe& probe) const { return probe.hash; }
  size_t of(std::string_view lead, std::string_view rest, uint64_t tag) const {
    SipHasher13 h(k0, k1);
    h.write(reinterpret_cast<const uint8_t*>(lead.data()), lead.size());
    h.write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    write_type_tag(h, tag);
    return static_cast<size_t>(h.finish());
  }
};

struct KeyEq {
  using is_transparent = void;
  bool operator()(const CacheKey& a, const CacheKey& b) const { return a == b; }
  bool operator()(const KeyProbe& p, const CacheKey& k) const { return same(k, p); }
  bool operator()(const CacheKey& k, const KeyProbe& p) const { return same(k, p); }
  static bool same(const CacheKey& k, const KeyProbe& p) {
    return k.type_id == p.type_id && k.key.size() == p.lead.size() + p.rest.size() &&
           std::string_view(k.key).substr(0, p.lead.size()) == p.lead &&
           std::string_view(k.key).substr(p.lead.size()) == p.rest;
  }
};

struct Entry {
  CacheKey key;
  std::shared_ptr<const void> record;
  uint32_t weight;
  uint64_t id;
};

// A call waiting for another call's load.
struct Waiter {
  enum class State { Waiting, Promoted, GaveUp, Done } state = State::Waiting;
  int attempts = 0;
  bool last_abandoned = false;
};

// One load in progress for a key; its state is guarded by the shard's
// `flights_mu`.
struct Flight {
  enum class Result { Running, Value, Failed } result = Result::Running;
  std::shared_ptr<const void> record;
  std::deque<Waiter*> queue;  // oldest first: the next loader when a load unwinds
  std::condition_variable cv;
};

struct Shard {
  Shard(const KeyHash& h) : index(16, h, KeyEq{}), flights(16, h, KeyEq{}) {}

  std::mutex mu;
  std::list<Entry> lru;  // most recently used first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, KeyHash, KeyEq> index;

  std::mutex flights_mu;
  std::unordered_map<CacheKey, std::shared_ptr<Flight>, KeyHash, KeyEq> flights;
};

}  // namespace

class Store {
 public:
  Store(uint64_t capacity, bool weigh) : capacity_(capacity), weigh_(weigh) {
    // Keys drawn once per thread, the first one stepped for every store: each store still
    // hashes under its own keys, without opening the random device for every one (a take
    // makes a store of no capacity per call).
    thread_local KeyHash keys = [] {
      std::random_device rd;
      return KeyHash{(uint64_t{rd()} << 32) | rd(), (uint64_t{rd()} << 32) | rd()};
    }();
    hash_.k0 = keys.k0;
    hash_.k1 = keys.k1;
    keys.k0 += 1;
  }
  ~Store() {
    // Everything the store holds leaves it now.
    removals_->fetch_add(1, std::memory_order_release);
    for (auto& sp : shards_) delete sp.load(std::memory_order_relaxed);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t item_count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t size_bytes() const { return total_.load(std::memory_order_relaxed); }
  size_t waiting_calls() const { return waiting_.load(); }

  std::shared_ptr<const void> get(const CacheKey& key) {
    return get(KeyProbe{key.key, {}, key.type_id, hash_(key)});
  }

  std::shared_ptr<const void> get(const KeyProbe& probe, uint64_t* removals = nullptr) {
    Shard* made = made_shard(probe.hash % kShards);
    if (made == nullptr) {
      // A shard not made yet holds nothing, and nothing has left it.
      if (removals != nullptr) *removals = removals_->load(std::memory_order_acquire);
      return nullptr;
    }
    Shard& s = *made;
    std::lock_guard lock(s.mu);
    // Read under the shard's lock: a removal of this entry counts only after this lookup.
    if (removals != nullptr) *removals = removals_->load(std::memory_order_acquire);
    auto it = s.index.find(probe);
    if (it == s.index.end()) return nullptr;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->record;
  }

  uint64_t removals() const { return removals_->load(std::memory_order_acquire); }
  std::shared_ptr<const std::atomic<uint64_t>> removal_count() const { return removals_; }

  LeadHash lead_hash(std::string_view lead, std::type_index type) const {
    SipHasher13 h(hash_.k0, hash_.k1);
    h.write(reinterpret_cast<const uint8_t*>(lead.data()), lead.size());
    return h.state(hash_.k0, hash_.k1, type.hash_code());
  }

  // A key of a family: its lead's state goes on with the rest when it was taken under this
  // store's hash keys (the same function of the same bytes); the whole text is hashed otherwise.
  std::shared_ptr<const void> get_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                            const LeadHash& lead_state, uint64_t* removals) {
    size_t hash;
    if (lead_state.k0 == hash_.k0 && lead_state.k1 == hash_.k1) {
      SipHasher13 h = SipHasher13::resume(lead_state);
      h.write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      write_type_tag(h, lead_state.type_tag);
      hash = static_cast<size_t>(h.finish());
    } else {
      hash = hash_.of(lead, rest, type.hash_code());
    }
    return get(KeyProbe{lead, rest, type, hash}, removals);
  }

  void insert(const CacheKey& key, std::shared_ptr<const void> record, const Weight& size) {
    uint32_t weight = weigh_ ? static_cast<uint32_t>(std::min<uint64_t>(size.own, std::numeric_limits<uint32_t>::max()))
                             : 1;
    const uint64_t whole = weight;
    // Not kept, and a shard not made yet has no older entry to replace.
    if (whole > capacity_ && made_shard(hash_(key) % kShards) == nullptr) return;
    Shard& s = shard(key);
    uint64_t id = next_id_.fetch_add(1);
    {
      std::lock_guard lock(s.mu);
      auto it = s.index.find(key);
      if (it != s.index.end()) {
        removals_->fetch_add(1, std::memory_order_release);
        total_ -= it->second->weight;
        count_ -= 1;
        s.lru.erase(it->second);
        s.index.erase(it);
      }
      // A value heavier than the whole budget is handed out but not kept.
      if (whole > capacity_) return;
      s.lru.push_front(Entry{key, std::move(record), weight, id});
      s.index.emplace(key, s.lru.begin());
      total_ += weight;
      count_ += 1;
    }
    evict_over_budget(id);
  }

  GetOutcome get_with(const CacheKey& key, Initializer& init) {
    if (auto r = get(key)) return {GetOutcome::Kind::Value, std::move(r)};
    Shard& s = shard(key);
    std::shared_ptr<Flight> flight;
    {
      std::unique_lock lock(s.flights_mu);
      auto it = s.flights.find(key);
      if (it == s.flights.end()) {
        flight = std::make_shared<Flight>();
        s.flights.emplace(key, flight);
      } else {
        flight = it->second;
        Waiter me;
        flight->queue.push_back(&me);
        waiting_ += 1;
        {
          rt::detail::BlockingRegion blocking;
          flight->cv.wait(lock, [&] { return me.state != Waiter::State::Waiting; });
        }
        waiting_ -= 1;
        switch (me.state) {
          case Waiter::State::Done:
            if (flight->result == Flight::Result::Value) return {GetOutcome::Kind::Value, flight->record};
            return {GetOutcome::Kind::LoadFailed, nullptr};
          case Waiter::State::GaveUp:
            return {me.last_abandoned ? GetOutcome::Kind::TooManyAbandoned : GetOutcome::Kind::TooManyPanics, nullptr,
                    me.attempts};
          case Waiter::State::Promoted:
            break;  // this call now holds the registration and loads
          case Waiter::State::Waiting:
            std::abort();
        }
      }
    }
    // Registered as the loader. The value may have arrived meanwhile.
    if (auto r = get(key)) {
      conclude(s, key, flight, Flight::Result::Value, r);
      return {GetOutcome::Kind::Value, std::move(r)};
    }
    std::optional<Loaded> loaded;
    try {
      loaded = init();
    } catch (const LoadAbandoned&) {
      hand_over(s, key, flight, true);
      throw;
    } catch (...) {
      hand_over(s, key, flight, false);
      throw;
    }
    if (!loaded) {
      conclude(s, key, flight, Flight::Result::Failed, nullptr);
      return {GetOutcome::Kind::LoadFailed, nullptr};
    }
    // Stored before the waiters hear of it, so they find the entry.
    try {
      insert(key, loaded->record, loaded->weight);
    } catch (...) {
      hand_over(s, key, flight, false);
      throw;
    }
    conclude(s, key, flight, Flight::Result::Value, loaded->record);
    return {GetOutcome::Kind::Value, std::move(loaded->record)};
  }

  std::string debug_string() {
    std::string out = "VimraCache { cache: {";
    bool first = true;
    for (auto& sp : shards_) {
      Shard* made = sp.load(std::memory_order_acquire);
      if (made == nullptr) continue;
      std::lock_guard lock(made->mu);
      for (const Entry& e : made->lru) {
        if (!first) out += ", ";
        first = false;
        out += e.key.debug_string() + ": SizedRecord { record: Any { .. } }";
      }
    }
    return out + "} }";
  }

 private:
  Shard& shard(const CacheKey& key) { return shard_at(hash_(key) % kShards); }

  // Shards are made on first use: a take makes a store of no capacity per call, and most
  // of its shards would never be asked.
  Shard* made_shard(size_t i) const { return shards_[i].load(std::memory_order_acquire); }
  Shard& shard_at(size_t i) {
    if (Shard* made = made_shard(i)) return *made;
    auto fresh = std::make_unique<Shard>(hash_);
    Shard* expected = nullptr;
    if (shards_[i].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *expected;
  }

  void conclude(Shard& s, const CacheKey& key, const std::shared_ptr<Flight>& flight, Flight::Result result,
                std::shared_ptr<const void> record) {
    std::lock_guard lock(s.flights_mu);
    auto it = s.flights.find(key);
    if (it != s.flights.end() && it->second == flight) s.flights.erase(it);
    flight->result = result;
    flight->record = std::move(record);
    for (Waiter* w : flight->queue) w->state = Waiter::State::Done;
    flight->queue.clear();
    flight->cv.notify_all();
  }

  // The load unwound: each waiter counts one failed attempt, and the oldest
  // one still willing takes the registration over and runs its own loader.
  void hand_over(Shard& s, const CacheKey& key, const std::shared_ptr<Flight>& flight, bool abandoned) {
    std::lock_guard lock(s.flights_mu);
    std::deque<Waiter*> remaining;
    for (Waiter* w : flight->queue) {
      w->attempts += 1;
      w->last_abandoned = abandoned;
      if (w->attempts >= kMaxAttempts) {
        w->state = Waiter::State::GaveUp;
      } else {
        remaining.push_back(w);
      }
    }
    flight->queue = std::move(remaining);
    if (flight->queue.empty()) {
      auto it = s.flights.find(key);
      if (it != s.flights.end() && it->second == flight) s.flights.erase(it);
    } else {
      flight->queue.front()->state = Waiter::State::Promoted;
      flight->queue.pop_front();
    }
    flight->cv.notify_all();
  }

  void evict_over_budget(uint64_t keep_id) {
    while (total_.load() > capacity_) {
      bool evicted = false;
      for (size_t n = 0; n < kShards && total_.load() > capacity_; ++n) {
        Shard* made = made_shard(cursor_.fetch_add(1) % kShards);
        if (made == nullptr) continue;
        Shard& s = *made;
        std::lock_guard lock(s.mu);
        if (s.lru.empty() || s.lru.back().id == keep_id) continue;
        Entry& victim = s.lru.back();
        removals_->fetch_add(1, std::memory_order_release);
        total_ -= victim.weight;
        count_ -= 1;
        s.index.erase(victim.key);
        s.lru.pop_back();
        evicted = true;
      }
      if (!evicted) return;
    }
  }

  const uint64_t capacity_;
  const bool weigh_;
  KeyHash hash_{};
  std::array<std::atomic<Shard*>, kShards> shards_{};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> next_id_{1};
  std::atomic<size_t> cursor_{0};
  std::atomic<size_t> waiting_{0};
  // Counted under the shard's lock before an entry leaves it; apart from the store, so that a
  // handle may read it without holding the store.
  std::shared_ptr<std::atomic<uint64_t>> removals_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace cache_detail

VimraCache VimraCache::with_capacity(uint64_t capacity_bytes) {
  return VimraCache(std::make_shared<cache_detail::Store>(capacity_bytes, true), "");
}

VimraCache VimraCache::no_cache() { return VimraCache(std::make_shared<cache_detail::Store>(0, false), ""); }

VimraCache VimraCache::with_key_prefix(std::string_view name) const {
  std::string prefix = prefix_;
  prefix += name;
  prefix += '/';
  VimraCache derived(store_, std::move(prefix));
  derived.unheld_ = unheld_;
  return derived;
}

VimraCache VimraCache::without_hold() const {
  VimraCache unheld(nullptr, prefix_);
  unheld.unheld_ = store_ ? std::weak_ptr<cache_detail::Store>(store_) : unheld_;
  return unheld;
}

std::shared_ptr<cache_detail::Store> VimraCache::store() const {
  if (store_) return store_;
  if (auto held = unheld_.lock()) return held;
  static const std::shared_ptr<cache_detail::Store> gone = std::make_shared<cache_detail::Store>(0, false);
  return gone;
}

uint64_t VimraCache::item_count() const { return store()->item_count(); }
uint64_t VimraCache::size_bytes() const { return store()->size_bytes(); }
uint64_t VimraCache::capacity() const { return store()->capacity(); }
size_t VimraCache::waiting_calls() const { return store()->waiting_calls(); }
std::string VimraCache::debug_string() const { return store()->debug_string(); }

void VimraCache::insert_raw(CacheKey key, std::shared_ptr<const void> record, cache_detail::Weight weight) const {
  store()->insert(key, std::move(record), weight);
}

std::shared_ptr<const void> VimraCache::get_raw(const CacheKey& key) const { return store()->get(key); }

cache_detail::LeadHash VimraCache::lead_hash(std::string_view lead, std::type_index type) const {
  return store()->lead_hash(lead, type);
}

std::shared_ptr<const void> VimraCache::get_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                                      const cache_detail::LeadHash& hash, uint64_t* removals) const {
  if (store_) return store_->get_in_family(lead, rest, type, hash, removals);
  return store()->get_in_family(lead, rest, type, hash, removals);
}

uint64_t VimraCache::removals() const {
  if (store_) return store_->removals();
  return store()->removals();
}

std::shared_ptr<const std::atomic<uint64_t>> VimraCache::removal_count() const { return store()->removal_count(); }

cache_detail::GetOutcome VimraCache::get_with(const CacheKey& key, cache_detail::Initializer& init) const {
  return store()->get_with(key, init);
}

VimraError VimraCache::load_failure(const cache_detail::GetOutcome& out, std::source_location loc) {
  using Kind = cache_detail::GetOutcome::Kind;
  const std::string lead = "Too many retries. Tried to read the return value from the `init` future but failed " +
                           std::to_string(out.attempts) + " times. ";
  switch (out.kind) {
    case Kind::TooManyPanics:
      return VimraError::internal(lead + "Maybe the `init` kept panicking?", loc);
    case Kind::TooManyAbandoned:
      return VimraError::internal(lead + "Maybe the computation that asked for the value kept being aborted?", loc);
    default:
      return VimraError::internal("Failed to retrieve error from cache loader", loc);
  }
}

}  // namespace vimra
