/*
 * Lookups here run from coarse to fine: a cache hands out a plan for two schemas, the plan hands
 * out the wanted fields for a file's id list, and those hand out reader columns for a version and
 * map. Opened files sit apart in shards, each with its own lock, byte count and random state. The
 * projection work is built outside the locks, so threads may build the same thing at once, and a
 * full list still returns the new result without keeping it.
 */
#include "vimra/fragment/opened_files.h"

#include <algorithm>
#include <functional>

#include "platform/rt/env.h"

namespace vimra {

namespace {
constexpr uint64_t kDefaultCapacity = uint64_t{512} << 20;

// Advances `state` in place, so the caller must hold the lock that guards it; insert passes the
// shard's seed under the shard's lock.
uint64_t next_random(uint64_t& state) {
  // splitmix64: only spreads the evictions over a shard, nothing depends on its quality.
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace

// ---- WantedFields ----

Result<std::shared_ptr<const datafile::ReaderProjection>> WantedFields::columns(
    encoding::VimraFileVersion version, const std::shared_ptr<const std::map<uint32_t, uint32_t>>& field_to_column) const {
  {
    std::lock_guard lock(mu_);
    // The first pass compares map pointers, which is cheap and hits when maps come from
    // shared_map; the second compares contents, so an equal map held in another object still finds
    // its columns.
    for (const auto& c : columns_)
      if (c.version == version && c.field_to_column == field_to_column) return c.projection;
    for (const auto& c : columns_)
      if (c.version == version && *c.field_to_column == *field_to_column) return c.projection;
  }
  // A failure returns here before anything is kept, so the next call tries again.
  auto made = std::make_shared<const datafile::ReaderProjection>(
      VIMRA_TRY(datafile::ReaderProjection::by_field_ids(version, *schema, *field_to_column)));
  std::lock_guard lock(mu_);
  if (columns_.size() < 16) columns_.push_back(Columns{version, field_to_column, made});
  return made;
}

// ---- OpenProjection ----

OpenProjection::OpenProjection(const Schema& dataset_schema, const Schema& projection)
    : dataset_schema_(dataset_schema), projection_(projection), output_schema_(projection.to_arrow()) {
  for (const Field* f : projection_.fields_pre_order())
    if (f->id >= 0) projection_ids_.push_back(f->id);
}

Result<std::shared_ptr<const WantedFields>> OpenProjection::wanted(const std::vector<int32_t>& file_fields) const {
  {
    std::lock_guard lock(mu_);
    // The id list is compared in order: {1, 2} and {2, 1} are separate entries.
    for (const auto& [ids, schema] : wanted_)
      if (ids == file_fields) return schema;
  }
  Schema file_schema = dataset_schema_.project_by_ids(file_fields, false);
  auto made = std::make_shared<WantedFields>();
  made->schema = std::make_shared<const Schema>(VIMRA_TRY(projection_.intersect_with(file_schema.fields, true)));
  for (const Field* f : made->schema->fields_pre_order())
    if (f->id >= 0) made->sorted_ids.push_back(f->id);
  std::sort(made->sorted_ids.begin(), made->sorted_ids.end());
  std::shared_ptr<const WantedFields> schema = std::move(made);
  std::lock_guard lock(mu_);
  // Another thread may have added this list while the lock was free. Returning its object lets
  // callers share one set of worked-out columns.
  for (const auto& [ids, kept] : wanted_)
    if (ids == file_fields) return kept;
  // A table's data files mostly share a few field lists; past a handful the rest are not kept.
  if (wanted_.size() < 64) wanted_.emplace_back(file_fields, schema);
  return schema;
}

// ---- OpenedFileCache ----

uint64_t OpenedFileCache::default_capacity() {
  auto text = rt::env_var("VIMRA_OPENED_FILE_CACHE_BYTES");
  if (!text) return kDefaultCapacity;
  return rt::parse_decimal<uint64_t>(*text).value_or(kDefaultCapacity);
}

// Each of the 16 shards gets an equal share: 512 MiB gives 32 MiB per shard, which is also the
// heaviest single entry accepted.
OpenedFileCache::OpenedFileCache(uint64_t capacity_bytes)
    : capacity_(capacity_bytes), shard_capacity_(capacity_bytes / kShards), shards_(kShards) {
  for (size_t i = 0; i < kShards; ++i) shards_[i].seed = 0x5eed0000u + i;
}

size_t OpenedFileCache::KeyHash::hash(const KeyView& k) {
  size_t h = std::hash<std::string_view>{}(k.path);
  h ^= std::hash<std::string_view>{}(k.uri) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::shared_ptr<const OpenedDataFile> OpenedFileCache::get(std::string_view uri, std::string_view path,
                                                           uint64_t size) const {
  if (capacity_ == 0) return nullptr;
  const KeyView key{uri, path, size};
  // One hash picks both shard and bucket, so get and insert must compute it alike for a key to be
  // found again.
  Shard& s = shard_of(KeyHash::hash(key));
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

void OpenedFileCache::insert(std::string_view uri, std::string_view path, uint64_t size,
                             std::shared_ptr<const OpenedDataFile> entry) {
  // Returning here leaves an entry already kept under this key in place.
  if (entry == nullptr || entry->charge > shard_capacity_) return;
  const KeyView view{uri, path, size};
  Shard& s = shard_of(KeyHash::hash(view));
  std::lock_guard lock(s.mu);
  // The old entry's charge comes off first, so a replacement doesn't evict others to make room for
  // weight that is leaving anyway.
  if (auto it = s.entries.find(view); it != s.entries.end()) {
    s.bytes -= it->second->charge;
    s.entries.erase(it);
  }
  // With a share of 100, 90 bytes held and a charge of 30, entries go until at most 70 remain. The
  // check above ensures an emptied shard has room.
  while (!s.entries.empty() && s.bytes + entry->charge > shard_capacity_) {
    auto victim = s.entries.begin();
    std::advance(victim, static_cast<ptrdiff_t>(next_random(s.seed) % s.entries.size()));
    s.bytes -= victim->second->charge;
    s.entries.erase(victim);
  }
  // The charge is added before the next line moves `entry` away.
  s.bytes += entry->charge;
  s.entries.emplace(Key{std::string(uri), std::string(path), size}, std::move(entry));
}

std::shared_ptr<const std::map<uint32_t, uint32_t>> OpenedFileCache::shared_map(
    const std::vector<int32_t>& fields, const std::vector<int32_t>& column_indices) {
  auto map = std::make_shared<std::map<uint32_t, uint32_t>>();
  // Pairs stop at the shorter list, and a repeated field keeps its last index. Fields {3, 5, 7}
  // with indices {0, -1, 2} give {3: 0, 7: 2}.
  for (size_t i = 0; i < std::min(fields.size(), column_indices.size()); ++i) {
    if (column_indices[i] < 0) continue;
    (*map)[static_cast<uint32_t>(fields[i])] = static_cast<uint32_t>(column_indices[i]);
  }
  std::lock_guard lock(maps_mu_);
  for (const auto& kept : maps_)
    if (*kept == *map) return kept;
  // A hit does not move its map forward, so the one dropped past 16 is the one added longest ago.
  maps_.insert(maps_.begin(), map);
  if (maps_.size() > kPlans) maps_.pop_back();
  return map;
}

std::shared_ptr<const OpenProjection> OpenedFileCache::plan(const Schema& dataset_schema, const Schema& projection) {
  // A run of opens asks for one plan again and again: each thread tries its last one first,
  // without the lock. A plan depends on the two schemas only, whichever cache made it.
  thread_local std::shared_ptr<const OpenProjection> last;
  if (last != nullptr && last->projection() == projection && last->dataset_schema() == dataset_schema) return last;
  {
    std::lock_guard lock(plans_mu_);
    for (size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i]->projection() == projection && plans_[i]->dataset_schema() == dataset_schema) {
        // Copied before the rotate, which changes what index i holds: a hit at 2 turns {A, B, C}
        // into {C, A, B}.
        auto found = plans_[i];
        last = found;
        if (i != 0) std::rotate(plans_.begin(), plans_.begin() + static_cast<ptrdiff_t>(i),
                                plans_.begin() + static_cast<ptrdiff_t>(i + 1));
        return found;
      }
    }
  }
  auto made = std::make_shared<const OpenProjection>(dataset_schema, projection);
  last = made;
  std::lock_guard lock(plans_mu_);
  plans_.insert(plans_.begin(), made);
  if (plans_.size() > kPlans) plans_.pop_back();
  return made;
}

// Shards are locked one after another, so under concurrent inserts the sum may match no single
// moment.
uint64_t OpenedFileCache::size_bytes() const {
  uint64_t total = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    total += s.bytes;
  }
  return total;
}

size_t OpenedFileCache::entry_count() const {
  size_t total = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    total += s.entries.size();
  }
  return total;
}

}  // namespace vimra
