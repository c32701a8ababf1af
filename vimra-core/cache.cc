#include "vimra-core/cache.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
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

constexpr size_t kShards = 64;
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
  Entry(CacheKey k, std::shared_ptr<const void> r, uint32_t w, uint64_t i)
      : key(std::move(k)), record(std::move(r)), weight(w), id(i) {}
  CacheKey key;
  std::shared_ptr<const void> record;
  uint32_t weight;
  uint64_t id;
  // Found since eviction last passed it: a lookup marks it under the shard's shared lock, and
  // eviction gives a marked entry another round instead of evicting it. A lookup of a marked
  // entry writes nothing.
  std::atomic<bool> used{false};
};

// Counts kept per stripe of threads, each stripe on a line of its own, so that lookups on
// many cores do not all add to one word.
constexpr size_t kStripes = 32;
size_t stripe_of_thread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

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

  // Shared by lookups, which change nothing but an entry's mark; held alone by changes.
  std::shared_mutex mu;
  std::list<Entry> lru;  // most recently stored (or passed over by eviction) first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, KeyHash, KeyEq> index;

  std::mutex flights_mu;
  std::unordered_map<CacheKey, std::shared_ptr<Flight>, KeyHash, KeyEq> flights;
};

}  // namespace

// A lookup through a handle without a hold announces itself on its thread's stripe, then
// reads the store; the store clears `store` as it goes and waits until no lookup is
// announced, so a lookup that read it finishes before the store is freed.
struct StoreAnchor {
  struct alignas(64) Readers {
    std::atomic<uint64_t> count{0};
  };
  std::atomic<Store*> store{nullptr};
  std::array<Readers, kStripes> readers{};
};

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
    if (anchor_ != nullptr) {
      anchor_->store.store(nullptr, std::memory_order_seq_cst);
      for (auto& r : anchor_->readers) {
        while (r.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
      }
    }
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

  // A lookup of the store's users, counted as a hit or a miss.
  std::shared_ptr<const void> get(const CacheKey& key) {
    return count(find(KeyProbe{key.key, {}, key.type_id, hash_(key)}));
  }

  std::shared_ptr<const void> find(const CacheKey& key) { return find(KeyProbe{key.key, {}, key.type_id, hash_(key)}); }

  std::shared_ptr<const void> find(const KeyProbe& probe, uint64_t* removals = nullptr) {
    Shard* made = made_shard(probe.hash % kShards);
    if (made == nullptr) {
      // A shard not made yet holds nothing, and nothing has left it.
      if (removals != nullptr) *removals = removals_->load(std::memory_order_acquire);
      return nullptr;
    }
    Shard& s = *made;
    std::shared_lock lock(s.mu);
    // Read under the shard's lock: a removal of this entry counts only after this lookup.
    if (removals != nullptr) *removals = removals_->load(std::memory_order_acquire);
    auto it = s.index.find(probe);
    if (it == s.index.end()) return nullptr;
    Entry& e = *it->second;
    if (!e.used.load(std::memory_order_relaxed)) e.used.store(true, std::memory_order_relaxed);
    return e.record;
  }

  std::shared_ptr<const void> count(std::shared_ptr<const void> found) {
    if (found != nullptr) {
      counts_->hit();
    } else {
      counts_->miss();
    }
    return found;
  }
  void count_hit() { counts_->hit(); }
  void count_miss() { counts_->miss(); }
  uint64_t hits() const { return counts_->hits(); }
  uint64_t misses() const { return counts_->misses(); }
  const std::shared_ptr<LookupTally>& lookup_tally() const { return counts_; }

  // The anchor of handles without a hold, made when the first of them is.
  std::shared_ptr<StoreAnchor> anchor() {
    std::lock_guard lock(anchor_mu_);
    if (anchor_ == nullptr) {
      anchor_ = std::make_shared<StoreAnchor>();
      anchor_->store.store(this, std::memory_order_seq_cst);
    }
    return anchor_;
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
    return count(find(KeyProbe{lead, rest, type, family_hash(lead, rest, type, lead_state)}, removals));
  }

  // The same lookup counting a hit when it finds the entry and nothing when it does not: for
  // a caller that goes on to a get-or-insert of the same key, which counts its own miss.
  std::shared_ptr<const void> find_held_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                                  const LeadHash& lead_state) {
    auto found = find(KeyProbe{lead, rest, type, family_hash(lead, rest, type, lead_state)});
    if (found != nullptr) count_hit();
    return found;
  }

  size_t family_hash(std::string_view lead, std::string_view rest, std::type_index type,
                     const LeadHash& lead_state) const {
    if (lead_state.k0 == hash_.k0 && lead_state.k1 == hash_.k1) {
      SipHasher13 h = SipHasher13::resume(lead_state);
      h.write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      write_type_tag(h, lead_state.type_tag);
      return static_cast<size_t>(h.finish());
    }
    return hash_.of(lead, rest, type.hash_code());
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
      std::unique_lock lock(s.mu);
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
      s.lru.emplace_front(key, std::move(record), weight, id);
      s.index.emplace(key, s.lru.begin());
      total_ += weight;
      count_ += 1;
    }
    evict_over_budget(id);
  }

  GetOutcome get_with(const CacheKey& key, Initializer& init) {
    GetOutcome out = load_with(key, init);
    if (out.kind == GetOutcome::Kind::Value && !out.loaded_here) count_hit();
    return out;
  }

  GetOutcome load_with(const CacheKey& key, Initializer& init) {
    if (auto r = find(key)) return {GetOutcome::Kind::Value, std::move(r)};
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
    if (auto r = find(key)) {
      conclude(s, key, flight, Flight::Result::Value, r);
      return {GetOutcome::Kind::Value, std::move(r)};
    }
    std::optional<Loaded> loaded;
    count_miss();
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
      return {GetOutcome::Kind::LoadFailed, nullptr, 0, true};
    }
    // Stored before the waiters hear of it, so they find the entry.
    try {
      insert(key, loaded->record, loaded->weight);
    } catch (...) {
      hand_over(s, key, flight, false);
      throw;
    }
    conclude(s, key, flight, Flight::Result::Value, loaded->record);
    return {GetOutcome::Kind::Value, std::move(loaded->record), 0, true};
  }

  std::string debug_string() {
    std::string out = "VimraCache { cache: {";
    bool first = true;
    for (auto& sp : shards_) {
      Shard* made = sp.load(std::memory_order_acquire);
      if (made == nullptr) continue;
      std::shared_lock lock(made->mu);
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
    // Marks are heeded for two rounds that evict nothing, then not: lookups marking entries
    // as fast as eviction clears them never keep the store over its budget.
    int idle_rounds = 0;
    while (total_.load() > capacity_) {
      const bool heed_marks = idle_rounds < 2;
      bool evicted = false, passed = false;
      for (size_t n = 0; n < kShards && total_.load() > capacity_; ++n) {
        Shard* made = made_shard(cursor_.fetch_add(1) % kShards);
        if (made == nullptr) continue;
        Shard& s = *made;
        std::unique_lock lock(s.mu);
        // The oldest entry neither found since eviction last passed it nor the one just
        // stored; those passed over go to the front, their marks cleared.
        bool found = false;
        for (size_t step = 0, most = s.lru.size(); step < most; ++step) {
          Entry& last = s.lru.back();
          if (last.id != keep_id && (!heed_marks || !last.used.load(std::memory_order_relaxed))) {
            found = true;
            break;
          }
          passed = passed || last.id != keep_id;
          last.used.store(false, std::memory_order_relaxed);
          s.lru.splice(s.lru.begin(), s.lru, std::prev(s.lru.end()));
        }
        if (!found) continue;
        Entry& victim = s.lru.back();
        removals_->fetch_add(1, std::memory_order_release);
        total_ -= victim.weight;
        count_ -= 1;
        s.index.erase(victim.key);
        s.lru.pop_back();
        evicted = true;
      }
      // A round that only cleared marks leaves the next one something to evict.
      if (!evicted && !passed) return;
      idle_rounds = evicted ? 0 : idle_rounds + 1;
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
  std::shared_ptr<LookupTally> counts_ = std::make_shared<LookupTally>();
  std::mutex anchor_mu_;
  std::shared_ptr<StoreAnchor> anchor_;
};

}  // namespace cache_detail

VimraCache VimraCache::with_capacity(uint64_t capacity_bytes) {
  return VimraCache(std::make_shared<cache_detail::Store>(capacity_bytes, true), "");
}

VimraCache VimraCache::no_cache() { return VimraCache(std::make_shared<cache_detail::Store>(0, false), ""); }

VimraCache VimraCache::with_key_prefix(std::string_view name) const {
  // Made at its length: a copy of the parent's prefix grown by the name took a second
  // allocation (a third past the first growth), and every open of a data file derives two
  // (with the schedulers' cuts and the held blocks' key, part of a point lookup's 459 to 417).
  std::string prefix;
  prefix.reserve(prefix_.size() + name.size() + 1);
  prefix += prefix_;
  prefix += name;
  prefix += '/';
  VimraCache derived(store_, std::move(prefix));
  derived.unheld_ = unheld_;
  derived.anchor_ = anchor_;
  return derived;
}

VimraCache VimraCache::without_hold() const {
  VimraCache unheld(nullptr, prefix_);
  unheld.unheld_ = store_ ? std::weak_ptr<cache_detail::Store>(store_) : unheld_;
  unheld.anchor_ = store_ ? store_->anchor() : anchor_;
  return unheld;
}

namespace {
// What a handle without a hold reaches once its store is gone: a store retaining nothing.
const std::shared_ptr<cache_detail::Store>& gone_store() {
  static const std::shared_ptr<cache_detail::Store> gone = std::make_shared<cache_detail::Store>(0, false);
  return gone;
}
}  // namespace

std::shared_ptr<cache_detail::Store> VimraCache::store() const {
  if (store_) return store_;
  if (auto held = unheld_.lock()) return held;
  return gone_store();
}

void cache_detail::LookupTally::hit() { stripes_[cache_detail::stripe_of_thread()].hits.fetch_add(1, std::memory_order_relaxed); }
void cache_detail::LookupTally::miss() { stripes_[cache_detail::stripe_of_thread()].misses.fetch_add(1, std::memory_order_relaxed); }
uint64_t cache_detail::LookupTally::hits() const {
  uint64_t n = 0;
  for (const auto& c : stripes_) n += c.hits.load(std::memory_order_relaxed);
  return n;
}
uint64_t cache_detail::LookupTally::misses() const {
  uint64_t n = 0;
  for (const auto& c : stripes_) n += c.misses.load(std::memory_order_relaxed);
  return n;
}

std::shared_ptr<cache_detail::LookupTally> VimraCache::lookup_tally() const { return store()->lookup_tally(); }
uint64_t VimraCache::hits() const { return store()->hits(); }
uint64_t VimraCache::misses() const { return store()->misses(); }
uint64_t VimraCache::item_count() const { return store()->item_count(); }
uint64_t VimraCache::size_bytes() const { return store()->size_bytes(); }
uint64_t VimraCache::capacity() const { return store()->capacity(); }
size_t VimraCache::waiting_calls() const { return store()->waiting_calls(); }
std::string VimraCache::debug_string() const { return store()->debug_string(); }

void VimraCache::insert_raw(CacheKey key, std::shared_ptr<const void> record, cache_detail::Weight weight) const {
  store()->insert(key, std::move(record), weight);
}

namespace {
// Runs `look` on the store of a handle without a hold, announced on the anchor so that the
// store is not freed under it (see StoreAnchor), or on a store retaining nothing once the
// store is gone. `look` only looks up: nothing it does may release the store.
template <typename F>
auto on_unheld(cache_detail::StoreAnchor& anchor, const std::shared_ptr<cache_detail::Store>& gone, F look) {
  auto& readers = anchor.readers[cache_detail::stripe_of_thread()].count;
  readers.fetch_add(1, std::memory_order_seq_cst);
  cache_detail::Store* s = anchor.store.load(std::memory_order_seq_cst);
  auto out = look(s != nullptr ? *s : *gone);
  readers.fetch_sub(1, std::memory_order_release);
  return out;
}
}  // namespace

std::shared_ptr<const void> VimraCache::get_raw(const CacheKey& key) const {
  if (store_) return store_->get(key);
  if (anchor_) return on_unheld(*anchor_, gone_store(), [&](cache_detail::Store& s) { return s.get(key); });
  return store()->get(key);
}

std::shared_ptr<const void> VimraCache::peek_raw(const CacheKey& key) const {
  if (store_) return store_->find(key);
  if (anchor_) return on_unheld(*anchor_, gone_store(), [&](cache_detail::Store& s) { return s.find(key); });
  return store()->find(key);
}

cache_detail::LeadHash VimraCache::lead_hash(std::string_view lead, std::type_index type) const {
  return store()->lead_hash(lead, type);
}

std::shared_ptr<const void> VimraCache::get_in_family(std::string_view lead, std::string_view rest, std::type_index type,
                                                      const cache_detail::LeadHash& hash, uint64_t* removals) const {
  if (store_) return store_->get_in_family(lead, rest, type, hash, removals);
  if (anchor_) {
    return on_unheld(*anchor_, gone_store(),
                     [&](cache_detail::Store& s) { return s.get_in_family(lead, rest, type, hash, removals); });
  }
  return store()->get_in_family(lead, rest, type, hash, removals);
}

std::shared_ptr<const void> VimraCache::find_held_in_family(std::string_view lead, std::string_view rest,
                                                            std::type_index type,
                                                            const cache_detail::LeadHash& hash) const {
  if (store_) return store_->find_held_in_family(lead, rest, type, hash);
  if (anchor_) {
    return on_unheld(*anchor_, gone_store(),
                     [&](cache_detail::Store& s) { return s.find_held_in_family(lead, rest, type, hash); });
  }
  return store()->find_held_in_family(lead, rest, type, hash);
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
