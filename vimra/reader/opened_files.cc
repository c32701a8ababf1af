/*
 * Keeps what opening data files produced, so later opens find it by key, by address or by place in
 * a list. An open asks OpenedFileCache for a plan, takes the plan's WantedFields for the file's
 * field ids, then the projection for the file's column map; that projection's address in turn keys
 * the images and string bounds kept in an OpenedDataFile. Small tables are fixed arrays that grow
 * under a mutex and are published by an atomic count, so lookups take no lock. Entries live in
 * sharded maps or in the list of large files, whose byte totals are weighed together against one
 * capacity. A large file must be reserved before it is held.
 */
#include "vimra/reader/opened_files.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/rt/env.h"
#include "vimra-core/field.h"
#include "vimra-core/mix64.h"
#include "vimra/reader/fragment_reader.h"

namespace vimra {

namespace {
// 512 shifted left by 20 is 536,870,912 bytes, which leaves each of the 16 shards 32 MiB.
constexpr uint64_t kDefaultCapacity = uint64_t{512} << 20;

// Relaxed order is enough, since callers need distinct numbers and nothing else is published
// through them. The id tells caches apart where an address could not: a thread's last slots in
// held_slots can outlive their cache, and a new cache may stand at the old address.
uint64_t next_cache_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// ---- WantedFields ----

Result<std::shared_ptr<const datafile::ReaderProjection>> WantedFields::columns(
    encoding::VimraFileVersion version, const std::shared_ptr<const std::map<uint32_t, uint32_t>>& field_to_column) const {
  // Compares the map pointers, not their contents, over the first n entries; the caller passes a
  // count it has loaded, so no unpublished entry is read.
  auto same_map = [&](size_t n) -> std::shared_ptr<const datafile::ReaderProjection> {
    for (size_t i = 0; i < n; ++i)
      if (columns_[i].version == version && columns_[i].field_to_column == field_to_column) return columns_[i].projection;
    return nullptr;
  };
  // Compares the maps by value, which costs a walk over both, so it runs after same_map has found
  // nothing.
  auto equal_map = [&](size_t n) -> std::shared_ptr<const datafile::ReaderProjection> {
    for (size_t i = 0; i < n; ++i)
      if (columns_[i].version == version && *columns_[i].field_to_column == *field_to_column) return columns_[i].projection;
    return nullptr;
  };
  // Pairs with the release store below: entries under the loaded count are fully written and are
  // not changed afterwards, so they can be read without the lock.
  const size_t seen = num_columns_.load(std::memory_order_acquire);
  if (auto kept = same_map(seen)) return kept;
  // An equal map that is another object (another cache's, or one made again after its
  // cache let it go) shares the kept columns, and is kept beside them: the lookup by
  // object (kept_columns) then finds them without comparing the maps.
  std::shared_ptr<const datafile::ReaderProjection> made = equal_map(seen);
  if (made == nullptr) {
    // Made before the lock is taken, so other threads' additions do not wait for it. A failure
    // returns from here with nothing kept.
    made = std::make_shared<const datafile::ReaderProjection>(
        VIMRA_TRY(datafile::ReaderProjection::by_field_ids(version, *schema, *field_to_column)));
  }
  std::lock_guard lock(mu_);
  const size_t n = num_columns_.load(std::memory_order_relaxed);
  // Another thread may have added entries since the first look, so both searches run again up to
  // the current count.
  if (auto kept = same_map(n)) return kept;
  // Gives up the projection just made for the kept one. Equal maps must lead to one projection
  // object, because kept_plain_image finds images by the projection's address.
  if (auto kept = equal_map(n)) made = std::move(kept);
  if (n < kMaxColumns) {
    // The entry is written before the count is raised; the other way round, a lookup without the
    // lock could read it half written. With 16 entries kept, the projection is still returned but
    // not kept.
    columns_[n] = Columns{version, field_to_column, made};
    num_columns_.store(n + 1, std::memory_order_release);
  }
  return made;
}

// Address comparison is sound because each kept entry owns its map, so no other map can take that
// address. An equal map that is another object is not found here until columns() has kept it.
const datafile::ReaderProjection* WantedFields::kept_columns(encoding::VimraFileVersion version,
                                                             const std::map<uint32_t, uint32_t>* field_to_column) const {
  const size_t n = num_columns_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (columns_[i].version == version && columns_[i].field_to_column.get() == field_to_column)
      return columns_[i].projection.get();
  return nullptr;
}

// ---- OpenedDataFile ----

const datafile::FileReader::PlainImage* OpenedDataFile::kept_plain_image(const datafile::ReaderProjection* columns) const {
  // Entries below this count are complete, so the returned pointer into the array stays good while
  // the entry lives.
  const size_t n = num_images_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (images_[i].columns.get() == columns) return &images_[i].image;
  return nullptr;
}

void OpenedDataFile::keep_plain_image(std::shared_ptr<const datafile::ReaderProjection> columns,
                                      const datafile::FileReader::PlainImage& image) const {
  // A null key is refused, since a lookup for null columns would otherwise match it.
  if (columns == nullptr) return;
  std::lock_guard lock(images_mu_);
  const size_t n = num_images_.load(std::memory_order_relaxed);
  if (n == kMaxImages) return;
  // Two threads may have worked out the same image; the first one kept stays, as borrowed pointers
  // to it may be in use.
  for (size_t i = 0; i < n; ++i)
    if (images_[i].columns == columns) return;
  images_[n] = Image{std::move(columns), image};
  num_images_.store(n + 1, std::memory_order_release);
}

// Marks a column that was asked and has no bounds. Its address is what counts, which keeps "none"
// apart from null, "not asked yet".
const OpenedDataFile::KeptBounds OpenedDataFile::kNoBounds{};

// Frees the bounds that were allocated one by one, then their table. The shared kNoBounds marker
// is static and must not be deleted.
OpenedDataFile::~OpenedDataFile() {
  BoundsTable* table = bounds_.load(std::memory_order_acquire);
  if (table == nullptr) return;
  for (auto& image : *table)
    for (auto& b : image)
      if (const KeptBounds* p = b.load(std::memory_order_relaxed); p != &kNoBounds) delete p;
  delete table;
}

std::optional<encoding::v2_0::StringBoundsView> OpenedDataFile::kept_string_bounds(
    const datafile::ReaderProjection* columns, size_t column) const {
  // Columns from index 8 on have no place in the table, so they give none even if they hold
  // strings.
  if (column >= kMaxBoundedColumns) return std::nullopt;
  const size_t n = num_images_.load(std::memory_order_acquire);
  // The image's index i is also its row in the bounds table, which works because images are not
  // moved or removed once kept.
  for (size_t i = 0; i < n; ++i) {
    if (images_[i].columns.get() != columns) continue;
    BoundsTable* table = bounds_.load(std::memory_order_acquire);
    if (table == nullptr) {
      auto* made = new BoundsTable{};
      // Threads may race to install the table. The loser's exchange writes the winner's pointer
      // into `table`, so it deletes its own and goes on with the shared one.
      if (bounds_.compare_exchange_strong(table, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        table = made;
      } else {
        delete made;
      }
    }
    std::atomic<const KeptBounds*>& slot = (*table)[i][column];
    const KeptBounds* b = slot.load(std::memory_order_acquire);
    if (b == nullptr) {
      const auto& image = images_[i].image;
      // The column is asked whether it holds strings before its bounds are worked out; both "no
      // strings" and "no bounds" end as kNoBounds, so the work is not repeated.
      auto made = image.plan->column_holds_strings(column) ? image.plan->string_bounds(image.image, column)
                                                           : std::nullopt;
      const KeptBounds* mine = &kNoBounds;
      if (made) {
        // Least "ant" and greatest "bee" are kept as "antbee" with least_size 3; the views below
        // cut that into the first 3 bytes and the rest.
        auto* kept = new KeptBounds{std::string(made->least), made->least.size()};
        kept->bytes.append(made->greatest);
        mine = kept;
      }
      // As with the table, the first result stays. On failure `b` receives the winner's pointer,
      // and this thread's bounds are deleted unless they are the static marker.
      if (slot.compare_exchange_strong(b, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        b = mine;
      } else if (mine != &kNoBounds) {
        delete mine;
      }
    }
    if (b == &kNoBounds) return std::nullopt;
    // The views point into the kept string, so they are valid as long as this entry, not longer.
    const std::string_view bytes = b->bytes;
    return encoding::v2_0::StringBoundsView{bytes.substr(0, b->least_size), bytes.substr(b->least_size)};
  }
  return std::nullopt;
}

// ---- OpenProjection ----

OpenProjection::OpenProjection(const Schema& dataset_schema, const Schema& projection)
    : dataset_schema_(dataset_schema), projection_(projection), output_schema_(projection.to_arrow()) {
  // Fields with a negative id are left out, as they are from sorted_ids, so holds_projection
  // compares like with like.
  for (const Field* f : projection_.fields_pre_order())
    if (f->id >= 0) projection_ids_.push_back(f->id);
  with_row_columns_[0] = output_schema_;
  const bool has_id = output_schema_->index_of(row_id_field()->name()).has_value();
  const bool has_addr = output_schema_->index_of(row_addr_field()->name()).has_value();
  // A projection that already has the row id column leaves indices 1 and 3 null; one with the row
  // address column leaves 2 and 3 null. A schema that cannot be extended stays null too.
  if (!has_id) {
    if (auto s = output_schema_->try_with_column(row_id_field())) with_row_columns_[1] = *s;
  }
  if (!has_addr) {
    if (auto s = output_schema_->try_with_column(row_addr_field())) with_row_columns_[2] = *s;
  }
  // Built on the schema with the row id, so the row address comes last when both are asked for.
  if (!has_id && !has_addr && with_row_columns_[1] != nullptr) {
    if (auto s = with_row_columns_[1]->try_with_column(row_addr_field())) with_row_columns_[3] = *s;
  }
}

// The ids are compared in order: {1, 2} and {2, 1} count as different lists and are kept
// separately.
const WantedFields* OpenProjection::kept_wanted(std::span<const int32_t> file_fields) const {
  const size_t n = num_wanted_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (std::ranges::equal(wanted_[i].first, file_fields)) return wanted_[i].second.get();
  return nullptr;
}

Result<std::shared_ptr<const WantedFields>> OpenProjection::wanted(std::span<const int32_t> file_fields) const {
  auto find = [&](size_t n) -> std::shared_ptr<const WantedFields> {
    for (size_t i = 0; i < n; ++i)
      if (std::ranges::equal(wanted_[i].first, file_fields)) return wanted_[i].second;
    return nullptr;
  };
  // The usual case ends here without the lock; what follows runs for a field list not seen before,
  // or one that found no room.
  if (auto kept = find(num_wanted_.load(std::memory_order_acquire))) return kept;
  std::vector<int32_t> ids(file_fields.begin(), file_fields.end());
  Schema file_schema = dataset_schema_.project_by_ids(ids, false);
  auto made = std::make_shared<WantedFields>();
  // Narrows the projection to the fields this file has. A failure returns before anything is kept.
  made->schema = std::make_shared<const Schema>(VIMRA_TRY(projection_.intersect_with(file_schema.fields, true)));
  for (const Field* f : made->schema->fields_pre_order())
    if (f->id >= 0) made->sorted_ids.push_back(f->id);
  // The binary searches below need ascending order, which pre-order does not promise.
  std::sort(made->sorted_ids.begin(), made->sorted_ids.end());
  // With projection ids {3, 7} and a file that gives sorted ids {3}, the search for 7 fails and
  // this is false. A projection without ids gives true.
  made->holds_projection = std::ranges::all_of(projection_ids_, [&](int32_t id) {
    return std::binary_search(made->sorted_ids.begin(), made->sorted_ids.end(), id);
  });
  // A plain image's columns are the fields of the schema as its reads convert it.
  const arrow::SchemaRef held = made->schema->to_arrow();
  // The index doubles as two flags: bit 0 asks for the row id, bit 1 for the row address, so i = 3
  // asks for both. Schemas the plan lacks are skipped and keep no columns.
  for (size_t i = 0; i < with_row_columns_.size(); ++i) {
    if (with_row_columns_[i] == nullptr) continue;
    made->plain_columns[i] = FragmentReader::plain_columns(*with_row_columns_[i], *held, (i & 1) != 0, (i & 2) != 0);
  }
  std::shared_ptr<const WantedFields> schema = std::move(made);
  std::lock_guard lock(mu_);
  const size_t n = num_wanted_.load(std::memory_order_relaxed);
  // A thread that finished the same list first wins, and its object is returned in place of this
  // one, so callers share one set of kept columns.
  if (auto kept = find(n)) return kept;
  // A table's data files mostly share a few field lists; past a handful the rest are not kept.
  if (n < kMaxWanted) {
    wanted_[n] = {std::move(ids), schema};
    num_wanted_.store(n + 1, std::memory_order_release);
  }
  return schema;
}

// ---- HeldFileSlots ----

HeldFileSlots::HeldFileSlots(uint64_t cache_id, std::string uri, table_format::FragmentList list)
    : cache_id_(cache_id), uri_(std::move(uri)), list_(std::move(list)) {
  // A null list gives no slots and no ranges, and slot_of then finds nothing.
  const size_t n = list_ ? list_->size() : 0;
  slots_ = std::make_unique<Slot[]>(n);
  size_t first = 0;
  for (size_t i = 0; list_ && i < list_->chunk_count(); ++i) {
    const auto& chunk = *list_->chunk(i);
    // Addresses are kept as integers because chunks are separate arrays, whose pointers have no
    // dependable order. `first` counts the records before the chunk: chunks of 100 and 50 records
    // start at 0 and 100.
    ranges_.push_back(Range{reinterpret_cast<uintptr_t>(chunk.data()),
                            reinterpret_cast<uintptr_t>(chunk.data() + chunk.size()), first});
    first += chunk.size();
  }
  // Sorted for the binary search in slot_of. Chunks may lie in memory in another order than in the
  // list, which is why each range carries its own `first`.
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
}

// Deletes the current node of each slot unless it is the one inside the slot, then the replaced
// ones. No reader may still be using the slots.
HeldFileSlots::~HeldFileSlots() {
  for (size_t i = 0; i < size(); ++i) {
    const Node* node = slots_[i].node.load(std::memory_order_relaxed);
    if (node != &slots_[i].first) delete node;
  }
  for (const Node* node : retired_) delete node;
}

// Publishes a node for the entry, or leaves the slot as it is when another thread is ahead or the
// refills are used up. Giving up costs little: the entry can still be found by its key.
void HeldFileSlots::put(Slot& slot, const std::shared_ptr<const OpenedDataFile>& entry) const {
  const Node* before = slot.node.load(std::memory_order_acquire);
  // The exchange lets one thread write the node inside the slot. It is published after its entry
  // is set, so a reader sees either null or a complete node.
  if (before == nullptr) {
    // The first fill, in place; a fill under way elsewhere is left to finish.
    if (slot.first_taken.exchange(true, std::memory_order_acq_rel)) return;
    slot.first.entry = entry;
    slot.node.store(&slot.first, std::memory_order_release);
    return;
  }
  {
    std::lock_guard lock(retired_mu_);
    // Replaced nodes are not freed before the slots are, so their number is capped at the number
    // of records; otherwise an entry evicted again and again would grow this list without end.
    if (retired_.size() >= size()) return;
  }
  auto node = std::make_unique<const Node>(Node{entry});
  // Fails if the slot changed since `before` was read; the unique_ptr then frees the new node. On
  // success the slot owns it, hence the release.
  if (!slot.node.compare_exchange_strong(before, node.get(), std::memory_order_acq_rel)) return;  // filled meanwhile
  node.release();
  // Readers may still be in the node it replaced; the slot's own first node goes with the slot.
  if (before != &slot.first) {
    std::lock_guard lock(retired_mu_);
    retired_.push_back(before);
  }
}

// Turns a record's address into its place in the list. For a chunk whose `first` is 100, the
// record two places past its beginning gets slot 102.
HeldFileSlots::Slot* HeldFileSlots::slot_of(const table_format::Fragment* record) const {
  const auto at = reinterpret_cast<uintptr_t>(record);
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), at, [](uintptr_t a, const Range& r) { return a < r.begin; });
  // upper_bound gives the first range that begins after the address, so the candidate is the one
  // before it; with none before, the address lies below every chunk.
  if (it == ranges_.begin()) return nullptr;
  --it;
  // Rejects an address in a gap between chunks or past the last one, and one that is not at the
  // start of a record.
  if (at >= it->end || (at - it->begin) % sizeof(table_format::Fragment) != 0) return nullptr;
  return &slots_[it->first + (at - it->begin) / sizeof(table_format::Fragment)];
}

// ---- OpenedFileCache ----

uint64_t OpenedFileCache::default_capacity() {
  auto text = rt::env_var("VIMRA_OPENED_FILE_CACHE_BYTES");
  if (!text) return kDefaultCapacity;
  return rt::parse_decimal<uint64_t>(*text).value_or(kDefaultCapacity);
}

OpenedFileCache::OpenedFileCache(uint64_t capacity_bytes)
    : id_(next_cache_id()),
      capacity_(capacity_bytes), shard_capacity_(capacity_bytes / kShards), shards_(kShards) {
  for (size_t i = 0; i < kShards; ++i) shards_[i].seed = 0x5eed0000u + i;
  // A capacity under 16 bytes gives a share of 0, and held_blocks_ stays null.
  if (capacity_bytes / kHeldBlocksShare > 0) {
    // Blocks of 1 KiB rather than 4 KiB: a take of scattered rows (a refine's 20 vectors of
    // 512 bytes) asked again held a whole 4 KiB block per row, mostly other rows' bytes, so
    // ann_search_bench's 20,000 rows asked again (1,000 queries) fitted two in five, and with
    // 1 KiB blocks nearly all. Its IVF_HNSW_SQ nprobe 2 refine 2 in repeated rounds took
    // 130-140 us CPU a query with 4 KiB blocks, 122-133 with 1 KiB (512: 122), and
    // peer_queries_bench's 200-row name lookup 0.082 ms CPU, 0.073 (point lookups level).
    held_blocks_ = std::make_shared<io::HeldBlocks>(capacity_bytes / kHeldBlocksShare, kHeldBlockSize);
  }
}

size_t OpenedFileCache::KeyHash::hash(const KeyView& k) {
  // A data file's name is unique within its dataset, and a session mostly holds one
  // dataset: the URI, compared on a hit, is left out of the hash.
  size_t h = std::hash<std::string_view>{}(k.path);
  // The result picks both the shard and the bucket within it. Stored keys hash through the same
  // function as views, so a lookup needs no strings of its own.
  h ^= std::hash<uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::shared_ptr<const OpenedDataFile> OpenedFileCache::get(std::string_view uri, std::string_view path,
                                                           uint64_t size) const {
  if (capacity_ == 0) return nullptr;
  const KeyView key{uri, path, size};
  Shard& s = shard_of(KeyHash::hash(key));
  // The entry is copied out as a shared_ptr under the shared lock, so an eviction right afterwards
  // cannot free it under the caller.
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

void OpenedFileCache::insert(std::string_view uri, std::string_view path, uint64_t size,
                             std::shared_ptr<const OpenedDataFile> entry) {
  // An entry refused here leaves one already kept under the same key in place.
  if (entry == nullptr || entry->charge > shard_capacity_) return;
  const KeyView view{uri, path, size};
  Shard& s = shard_of(KeyHash::hash(view));
  {
    std::lock_guard lock(s.mu);
    const uint64_t before = s.bytes;
    // The replaced entry goes first, so its bytes do not push out others.
    if (auto it = s.entries.find(view); it != s.entries.end()) {
      s.bytes -= it->second->charge;
      s.entries.erase(it);
    }
    // With room for 100, 90 held and a charge of 30, entries go until 70 or less are left. The
    // loop ends at the latest when the shard is empty, since the charge alone was checked to fit.
    while (!s.entries.empty() && s.bytes + entry->charge > shard_capacity_) {
      auto victim = s.entries.begin();
      std::advance(victim, static_cast<ptrdiff_t>(splitmix64(s.seed) % s.entries.size()));
      s.bytes -= victim->second->charge;
      s.entries.erase(victim);
    }
    // The charge is added before the next line moves `entry` away.
    s.bytes += entry->charge;
    s.entries.emplace(Key{std::string(uri), std::string(path), size}, std::move(entry));
    // Adds the net change: from 90 to 60 it adds 2^64 - 30, which in unsigned arithmetic takes 30
    // off the total.
    shard_bytes_.fetch_add(s.bytes - before, std::memory_order_relaxed);  // wraps back when it shrank
  }
  // Runs after the shard's lock is released, so a shard lock and large_mu_ are not held together
  // here.
  if (large_held_.load(std::memory_order_relaxed) > 0) make_room_for_shards();
}

bool OpenedFileCache::reserve_large(std::string_view uri, std::string_view path, uint64_t size) {
  // A size of 0 means not recorded, so there is nothing to reserve by.
  if (size == 0 || size > capacity_) return false;
  const KeyView view{uri, path, size};
  std::lock_guard lock(large_mu_);
  // Records let go stay in large_ with 0 bytes, so this search also refuses a file that was held
  // once before.
  for (const Large& l : large_) {
    if (KeyEq::eq(view, KeyView{l.key.uri, l.key.path, l.key.size})) return false;
  }
  const uint64_t held = shard_bytes_.load(std::memory_order_relaxed) + large_bytes_.load(std::memory_order_relaxed);
  // The shards can pass the capacity briefly before room is made, so `held > capacity_` is tested
  // first; the subtraction would wrap otherwise. With capacity 512, 500 held and a size of 20, the
  // 12 left are too few.
  if (held > capacity_ || capacity_ - held < size) return false;
  // A record with bytes but no entry stands for a read under way; its room counts from now on, so
  // a second reservation cannot claim it.
  large_.push_back(Large{Key{std::string(uri), std::string(path), size}, size, nullptr});
  large_bytes_.fetch_add(size, std::memory_order_relaxed);
  large_held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void OpenedFileCache::hold_large(std::string_view uri, std::string_view path, uint64_t size,
                                 std::shared_ptr<const OpenedDataFile> entry) {
  const KeyView view{uri, path, size};
  std::lock_guard lock(large_mu_);
  for (Large& l : large_) {
    // A record with 0 bytes lost its reservation while the file was read. It is passed over, the
    // loop finds no other, and the entry is not kept.
    if (l.bytes == 0 || !KeyEq::eq(view, KeyView{l.key.uri, l.key.path, l.key.size})) continue;
    if (entry != nullptr) {
      // Weighed as it is: its bytes' block and what the entry keeps beside them.
      large_bytes_.fetch_add(entry->charge, std::memory_order_relaxed);
      large_bytes_.fetch_sub(l.bytes, std::memory_order_relaxed);
      l.bytes = std::max<uint64_t>(entry->charge, 1);
      l.entry = std::move(entry);
    } else {
      // Returns the room but leaves the record, so a file whose read failed is not reserved again
      // by this cache.
      large_bytes_.fetch_sub(l.bytes, std::memory_order_relaxed);
      large_held_.fetch_sub(1, std::memory_order_relaxed);
      l.bytes = 0;
    }
    return;
  }
}

std::shared_ptr<const OpenedDataFile> OpenedFileCache::large(std::string_view uri, std::string_view path,
                                                             uint64_t size) const {
  // Spares scans of small files the lock and the walk. Missing a reservation made at this moment
  // does no harm, as its entry would not be there yet.
  if (large_held_.load(std::memory_order_relaxed) == 0) return nullptr;
  const KeyView view{uri, path, size};
  std::shared_lock lock(large_mu_);
  for (const Large& l : large_) {
    if (l.entry != nullptr && KeyEq::eq(view, KeyView{l.key.uri, l.key.path, l.key.size})) return l.entry;
  }
  return nullptr;
}

bool OpenedFileCache::large_taken(std::string_view uri, std::string_view path, uint64_t size) const {
  const KeyView view{uri, path, size};
  std::shared_lock lock(large_mu_);
  for (const Large& l : large_) {
    if (KeyEq::eq(view, KeyView{l.key.uri, l.key.path, l.key.size})) return true;
  }
  return false;
}

void OpenedFileCache::make_room_for_shards() {
  std::vector<std::shared_ptr<const OpenedDataFile>> dropped;  // let go after the lock
  std::lock_guard lock(large_mu_);
  for (Large& l : large_) {
    // The totals are read again for each record, so no more goes than needed: with capacity 100,
    // shards at 70 and large files of 20 and 30, dropping the 20 reaches 100 and stops.
    if (shard_bytes_.load(std::memory_order_relaxed) + large_bytes_.load(std::memory_order_relaxed) <= capacity_) break;
    // A file read now is let go too: its entry is dropped when its read ends.
    if (l.bytes == 0) continue;
    large_bytes_.fetch_sub(l.bytes, std::memory_order_relaxed);
    large_held_.fetch_sub(1, std::memory_order_relaxed);
    l.bytes = 0;
    // Moving the entry out leaves the record null, so large() no longer finds it. `dropped` is
    // declared before the lock and so is destroyed after it is released, which keeps the freeing
    // of big buffers outside.
    dropped.push_back(std::move(l.entry));
  }
}

std::shared_ptr<const std::map<uint32_t, uint32_t>> OpenedFileCache::shared_map(
    std::span<const int32_t> fields, std::span<const int32_t> column_indices) {
  auto map = std::make_shared<std::map<uint32_t, uint32_t>>();
  // Fields {5, 6, 7} with indices {0, -1, 1} give {5: 0, 7: 1}. Entries past the shorter list are
  // ignored, and for a repeated field the last index that is not negative stands.
  for (size_t i = 0; i < std::min(fields.size(), column_indices.size()); ++i) {
    if (column_indices[i] < 0) continue;
    (*map)[static_cast<uint32_t>(fields[i])] = static_cast<uint32_t>(column_indices[i]);
  }
  std::lock_guard lock(maps_mu_);
  for (const auto& kept : maps_)
    if (*kept == *map) return kept;
  maps_.insert(maps_.begin(), map);
  // Past 16 maps the last one is let go here; those who hold it keep it alive, and an equal map
  // asked for later becomes a new object.
  if (maps_.size() > kPlans) maps_.pop_back();
  return map;
}

std::shared_ptr<const OpenProjection> OpenedFileCache::plan(const Schema& dataset_schema, const Schema& projection) {
  // A run of opens asks for one plan again and again: each thread tries its last one first,
  // without the lock. A plan depends on the two schemas only, whichever cache made it.
  thread_local std::shared_ptr<const OpenProjection> last;
  // Both schemas are compared by value, so equal schemas that are other objects still find the
  // plan.
  if (last != nullptr && last->projection() == projection && last->dataset_schema() == dataset_schema) return last;
  {
    std::lock_guard lock(plans_mu_);
    for (size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i]->projection() == projection && plans_[i]->dataset_schema() == dataset_schema) {
        auto found = plans_[i];
        last = found;
        // Moves the plan found to the front and shifts those before it by one: for i = 2, a b c d
        // becomes c a b d. The plan was copied first, since index i names another one afterwards.
        if (i != 0) std::rotate(plans_.begin(), plans_.begin() + static_cast<ptrdiff_t>(i),
                                plans_.begin() + static_cast<ptrdiff_t>(i + 1));
        return found;
      }
    }
  }
  // Made without the lock, so the schema work does not hold up threads asking for other plans.
  auto made = std::make_shared<const OpenProjection>(dataset_schema, projection);
  last = made;
  std::lock_guard lock(plans_mu_);
  plans_.insert(plans_.begin(), made);
  if (plans_.size() > kPlans) plans_.pop_back();
  return made;
}

const HeldFileSlots* OpenedFileCache::held_slots(std::string_view uri, const table_format::FragmentList& list) {
  if (capacity_ == 0 || !list) return nullptr;
  // Every fragment of a run asks for the same list: each thread tries its last one first,
  // without the lock, and keeps it alive itself.
  thread_local std::shared_ptr<const HeldFileSlots> last;
  // The list is compared by address, which cannot be reused while the slots own the list. The
  // cache id is needed because `last` is shared by all caches this thread uses.
  auto mine = [&](const HeldFileSlots& s) { return s.list() == list.get() && s.cache_id() == id_ && s.uri() == uri; };
  if (last != nullptr && mine(*last)) return last.get();
  std::lock_guard lock(slots_mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (mine(*slots_[i])) {
      // `last` is set before the rotation, which puts other slots at index i. It is also what
      // keeps the returned raw pointer valid after the lock is released.
      last = slots_[i];
      if (i != 0) std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(i),
                              slots_.begin() + static_cast<ptrdiff_t>(i + 1));
      return last.get();
    }
  }
  // Made under the lock, unlike a plan, so threads that ask for one list at the same time fill the
  // same slots.
  last = std::make_shared<const HeldFileSlots>(id_, std::string(uri), list);
  slots_.insert(slots_.begin(), last);
  if (slots_.size() > kSlotLists) slots_.pop_back();
  return last.get();
}

// Shards are locked one after another, so with inserts under way the sum is not a picture of one
// moment. The room of held_blocks_ is not included.
uint64_t OpenedFileCache::size_bytes() const {
  uint64_t total = large_bytes_.load(std::memory_order_relaxed);
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    total += s.bytes;
  }
  return total;
}

// Counts the shards' entries; large files held whole are not among them.
size_t OpenedFileCache::entry_count() const {
  size_t total = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    total += s.entries.size();
  }
  return total;
}

}  // namespace vimra
