#include "vimra/dataset/cleanup_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <functional>
#include <sys/stat.h>
#include <string_view>

#include "platform/objstore/local.h"

#include <fmt/format.h>

#include "platform/rt/window.h"
#include "vimra-core/missing_object.h"
#include "vimra-core/tasks.h"
#include "vimra-core/uuid.h"
#include "vimra-table/deletion_file.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/kept_versions.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra/dataset/session.h"

namespace vimra::cleanup_scan {

namespace {

using table_format::Manifest;
using table_format::ManifestLocation;

// The commit time as the cleanup compares it: a time outside the dates counts as the epoch.
__int128 manifest_time_ns(unsigned __int128 timestamp_ns) {
  table_format::UtcDateTime t = table_format::utc_of_timestamp_ns(timestamp_ns);
  return static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos;
}

__int128 signed_nanos(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Whether every byte of a folder entry's name stands as it is in its path segment, so that the
// segment's text is known without making the path. By a table of the bytes: a due cleanup asks
// it of every file the handle's version names.
bool plain_name(std::string_view raw) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
             c == '_';
    }
    return t;
  }();
  bool plain = !raw.empty();
  for (char c : raw) plain &= kPlain[static_cast<unsigned char>(c)];
  return plain && raw != "." && raw != "..";
}

// `prefix` then `raw` as one path segment, in one allocation.
std::string segment_below(std::string_view prefix, std::string_view raw) {
  objstore::PathPart part = objstore::PathPart::from(raw);
  std::string out;
  out.reserve(prefix.size() + part.as_str().size());
  out.append(prefix).append(part.as_str());
  return out;
}

// A deletion file's name holds only digits, "-" and ".", so it is its own segment.
std::string deletion_rel(uint64_t fragment_id, const table_format::DeletionFile& d) {
  return fmt::format("_deletions/{}-{}-{}.{}", fragment_id, d.read_version, d.id,
                     d.file_type == table_format::DeletionFileType::Bitmap ? "bin" : "arrow");
}

namespace {

void record_refs(FileRefs& refs, const Manifest& m, const std::vector<table_format::IndexMetadata>& indices) {
  for (const auto& f : *m.fragments) {
    for (const auto& file : f.files) refs.data_files.insert(segment_below("data/", file.path));
    if (f.deletion_file) refs.deletion_files.insert(deletion_rel(f.id, *f.deletion_file));
  }
  if (m.transaction_file) refs.transaction_files.insert(segment_below("_transactions/", *m.transaction_file));
  for (const auto& i : indices) refs.index_dirs.insert(uuid_to_string(i.uuid));
}

}  // namespace

ManifestFacts ManifestFacts::of(const table_format::Manifest& m) {
  return ManifestFacts{m.version, manifest_time_ns(m.timestamp_ns), m.transaction_file};
}

namespace {

std::string facts_key(const std::string& uri, const ManifestLocation& location) {
  constexpr std::string_view kPrefix = "cleanup-manifest-facts/";
  const std::string& path = location.path.as_str();
  std::string out;
  out.reserve(kPrefix.size() + uri.size() + path.size() + 1);
  out.append(kPrefix).append(uri).append("/").append(path);
  return out;
}

std::string facts_key(const Dataset& ds, const ManifestLocation& location) { return facts_key(ds.uri, location); }

// Byte buffers handed from one read to the next; as many as reads ran at once.
class ScratchBuffers {
 public:
  class Lease {
   public:
    explicit Lease(ScratchBuffers& owner) : owner_(owner), bytes_(owner.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { owner_.give_back(std::move(bytes_)); }
    std::vector<uint8_t>& bytes() { return bytes_; }

   private:
    ScratchBuffers& owner_;
    std::vector<uint8_t> bytes_;
  };

 private:
  std::vector<uint8_t> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::vector<uint8_t> out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void give_back(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(bytes));
  }

  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

// The session's background work that learns the facts of a dataset's manifests, and the one
// that then brings what it learned up to date with the table's kept folders.
std::string warmup_key(const std::string& uri) { return "cleanup-facts-warmup/" + uri; }
std::string warmup_update_key(const std::string& uri) { return "cleanup-memory-update/" + uri; }
}  // namespace

// Tells the warm-up of a dataset to stop and returns once it is over. The first piece starts
// the second before it ends, so no moment falls between them.
void stop_warmup(Session& session, const std::string& uri) {
  session.background.stop_and_wait(warmup_key(uri));
  session.background.stop_and_wait(warmup_update_key(uri));
}

namespace {

std::string memory_key(const std::string& uri) { return "cleanup-known-manifests/" + uri; }

// Taken out of the session for the length of a run: a run beside it on the same dataset
// finds none and learns what it needs as a first run does.
std::shared_ptr<KnownManifests> take_known(Session& session, const std::string& uri) {
  std::lock_guard lock(session.kept_for_cleanup_mu);
  auto it = session.kept_for_cleanup.find(memory_key(uri));
  if (it == session.kept_for_cleanup.end()) return nullptr;
  auto out = std::static_pointer_cast<KnownManifests>(std::move(it->second));
  session.kept_for_cleanup.erase(it);
  return out;
}

std::shared_ptr<KnownManifests> take_known(const Dataset& ds) {
  return ds.session ? take_known(*ds.session, ds.uri) : nullptr;
}

// With `replace` false, known manifests the session holds already stay.
void put_known(Session& session, const std::string& uri, std::shared_ptr<KnownManifests> known, bool replace) {
  std::lock_guard lock(session.kept_for_cleanup_mu);
  auto& slot = session.kept_for_cleanup[memory_key(uri)];
  if (replace || !slot) slot = std::move(known);
}

void put_known(const Dataset& ds, std::shared_ptr<KnownManifests> known) {
  if (ds.session) put_known(*ds.session, ds.uri, std::move(known), true);
}

// Newest first, then by path: the order of the kept names, in which the known manifests are
// met again.
bool newer_first(uint64_t version_a, std::string_view path_a, uint64_t version_b, std::string_view path_b) {
  if (version_a != version_b) return version_a > version_b;
  return path_a < path_b;
}

KnownManifest known_manifest(const ManifestLocation& location, ManifestFacts facts) {
  KnownManifest m{location.version, location.path.as_str(), std::move(facts), {}};
  if (m.facts.transaction_file) m.transaction_rel = segment_below("_transactions/", *m.facts.transaction_file);
  return m;
}

size_t window_limit(uint64_t parallelism) {
  // A parallelism of 0 sets no limit; the window needs one, so it takes the largest.
  return parallelism == 0 ? SIZE_MAX : static_cast<size_t>(parallelism);
}

// By their names: the facts are kept by path, and a manifest is read only when they are
// not known.
Result<std::vector<ManifestLocation>> list_manifests(const objstore::Path& base, const io::ObjectStore& store) {
  return table_format::list_manifest_names(base, store);
}

// The same names, for a cleanup: from the folder's kept names (as fresh as a read of the
// folder now, see kept_versions.h) where the store is local and keeps them, newest first.
// Never for the warm-up: the kept names live under one lock of the process, which a thread at
// idle priority must not hold while the commits wait for it.
Result<std::vector<ManifestLocation>> list_manifests_for_cleanup(const objstore::Path& base,
                                                                 const io::ObjectStore& store) {
  if (store.scheme == "file" && table_format::kept_versions_enabled()) {
    const objstore::Path dir = base.child(table_format::kVersionsDir);
    if (auto dir_path = objstore::LocalFileSystem::filesystem_path("/", dir)) {
      if (auto kept = table_format::kept_manifest_names(*dir_path)) {
        std::vector<ManifestLocation> out;
        out.reserve(kept->size());
        for (auto& name : *kept) {
          out.push_back(ManifestLocation{name.version, dir.child(name.name), std::nullopt, name.scheme, std::nullopt});
        }
        return out;
      }
    }
  }
  return list_manifests(base, store);
}

// The facts of one listed manifest, read into `buffer`; none when it is gone. The fields
// alone; a file they cannot be read from is read whole, which reports what is wrong with it.
Result<std::optional<ManifestFacts>> read_facts(const io::ObjectStore& store, const ManifestLocation& location,
                                                std::vector<uint8_t>& buffer) {
  // A manifest listed a moment ago can be gone: another cleanup removed it, or a writer
  // took back a version it found published under a newer one. Nothing to learn of it.
  auto read = table_format::read_manifest_facts(store, location.path, location.size, buffer);
  if (!read && is_missing_object(read.error())) return std::optional<ManifestFacts>();
  auto facts = VIMRA_TRY(std::move(read));
  // A record of another version is a damaged file: judged by it, a cleanup would take the
  // files of the version the name gives for those of another.
  if (facts) {
    VIMRA_TRY(table_format::check_manifest_version(facts->version, location));
    return std::optional<ManifestFacts>(
        ManifestFacts{facts->version, manifest_time_ns(facts->timestamp_ns), std::move(facts->transaction_file)});
  }
  auto whole = table_format::read_manifest(store, location.path, location.size);
  if (!whole && is_missing_object(whole.error())) return std::optional<ManifestFacts>();
  Manifest m = VIMRA_TRY(std::move(whole));
  VIMRA_TRY(table_format::check_manifest_of(m, location));
  return std::optional<ManifestFacts>(ManifestFacts::of(m));
}

// The warm-up's learning: the manifests the cache does not know, read one after another on
// the calling thread into one buffer, each one's facts kept as soon as they are read, so that
// work told to stop keeps what it learned. It ends at the first error: the due cleanup meets
// it again and reports it. Once through the whole list, the manifests met, as a cleanup's run
// would leave them for the next (newest first).
//
// With `memory`, each manifest met goes there too, under its name in `versions_dir` (the
// `_versions` folder): the due cleanup of a local table whose folders are kept then starts
// from it, and only checks its names against the folder's.
std::shared_ptr<KnownManifests> learn_facts_in_turn(const io::ObjectStore& store, const std::string& uri,
                                                    const std::vector<ManifestLocation>& locations,
                                                    const VimraCache& cache, const std::atomic<bool>& stopping,
                                                    CleanupMemory* memory = nullptr,
                                                    const objstore::Path* versions_dir = nullptr) {
  std::vector<uint8_t> buffer;
  auto known = std::make_shared<KnownManifests>();
  known->manifests.reserve(locations.size());
  auto remember = [&](const ManifestLocation& location, const ManifestFacts& facts) {
    if (memory == nullptr) return;
    // Only a name the folder's own spelling gives back as this path: any other the cleanup
    // learns itself.
    std::optional<std::string> name = location.path.filename();
    if (!name) return;
    objstore::Path path = versions_dir->child(*name);
    if (path.as_str() != location.path.as_str()) return;
    memory->add_manifest(CleanupMemory::Key{location.version, std::move(*name)},
                         ManifestLocation{location.version, std::move(path), std::nullopt, location.naming_scheme,
                                          std::nullopt},
                         facts);
  };
  for (const auto& location : locations) {
    if (stopping.load(std::memory_order_relaxed)) return nullptr;
    std::string key = facts_key(uri, location);
    if (auto facts = cache.get<ManifestFacts>(key)) {
      known->manifests.push_back(known_manifest(location, *facts));
      remember(location, *facts);
      continue;
    }
    auto facts = read_facts(store, location, buffer);
    if (!facts) return nullptr;
    if (!*facts) continue;
    known->manifests.push_back(known_manifest(location, **facts));
    remember(location, **facts);
    cache.insert(key, std::make_shared<const ManifestFacts>(std::move(**facts)));
  }
  std::sort(known->manifests.begin(), known->manifests.end(), [](const KnownManifest& a, const KnownManifest& b) {
    return newer_first(a.version, a.path, b.version, b.path);
  });
  return known;
}

// The facts of every listed manifest, from `cache` where it has them and read (in parallel)
// where it has not (as many reads at once as the store's I/O parallelism), then kept there.
Result<std::vector<std::optional<ManifestFacts>>> learn_facts(const io::ObjectStoreRef& store, const std::string& uri,
                                                              const std::vector<ManifestLocation>& locations,
                                                              const VimraCache* cache) {
  std::vector<std::optional<ManifestFacts>> facts(locations.size());
  // Buffers the reads pass on to each other: thousands of manifests read into fresh ones
  // had the kernel map, zero and unmap tens of MiB, and the unmapping interrupts every
  // thread of the process (a commit's too) to drop its address translations.
  auto scratch = std::make_shared<ScratchBuffers>();
  using Learned = std::pair<size_t, std::optional<ManifestFacts>>;
  using FactsWork = rt::Work<Learned, VimraError>;
  std::vector<FactsWork> reads;
  for (size_t i = 0; i < locations.size(); ++i) {
    if (cache != nullptr) {
      if (auto known = cache->get<ManifestFacts>(facts_key(uri, locations[i]))) {
        facts[i] = *known;
        continue;
      }
    }
    reads.push_back([store, location = locations[i], i, scratch]() -> Result<Learned> {
      ScratchBuffers::Lease buffer(*scratch);
      return Learned(i, VIMRA_TRY(read_facts(*store, location, buffer.bytes())));
    });
  }
  if (!reads.empty()) {
    uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*store));
    auto window = rt::unordered_window<Learned, VimraError>(
        rt::stream_from_vector<FactsWork, VimraError>(std::move(reads)),
        window_limit(parallelism), join_error_map());
    auto read = VIMRA_TRY(rt::collect(*window));
    for (auto& [i, f] : read) {
      if (!f) continue;
      facts[i] = f;
      if (cache != nullptr) cache->insert(facts_key(uri, locations[i]), std::make_shared<const ManifestFacts>(*f));
    }
  }
  return facts;
}
}  // namespace

Result<Verdicts> judge_manifests(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged) {
  const Dataset& ds = *cleanup.dataset;
  // Facts that the session is learning in the background are not read twice: the warm-up,
  // which runs only when nothing else wants the CPU, is told to stop, keeps what it learned,
  // and the rest is read here at the caller's pace.
  if (ds.session) stop_warmup(*ds.session, ds.uri);
  std::shared_ptr<KnownManifests> before = take_known(ds);
  std::vector<ManifestLocation> locations = VIMRA_TRY(list_manifests_for_cleanup(ds.base, *ds.object_store));
  auto order = [](const ManifestLocation& a, const ManifestLocation& b) {
    return newer_first(a.version, a.path.as_str(), b.version, b.path.as_str());
  };
  if (!std::is_sorted(locations.begin(), locations.end(), order)) std::sort(locations.begin(), locations.end(), order);

  // The facts of the manifests the last run met, found by walking both lists in step; the
  // others from the session's cache or the files.
  std::vector<std::optional<ManifestFacts>> facts(locations.size());
  std::vector<KnownManifest*> met(locations.size(), nullptr);
  std::vector<size_t> unknown;
  {
    size_t k = 0;
    std::vector<KnownManifest> none;
    std::vector<KnownManifest>& old = before ? before->manifests : none;
    for (size_t i = 0; i < locations.size(); ++i) {
      const std::string& path = locations[i].path.as_str();
      while (k < old.size() && newer_first(old[k].version, old[k].path, locations[i].version, path)) ++k;
      if (k < old.size() && old[k].version == locations[i].version && old[k].path == path) {
        met[i] = &old[k];
      } else {
        unknown.push_back(i);
      }
    }
  }
  {
    // Lent to the learning and given back, not copied.
    std::vector<ManifestLocation> to_learn;
    to_learn.reserve(unknown.size());
    for (size_t i : unknown) to_learn.push_back(std::move(locations[i]));
    const VimraCache* cache = ds.session ? &ds.session->file_metadata_cache : nullptr;
    auto learned = learn_facts(ds.object_store, ds.uri, to_learn, cache);
    for (size_t j = 0; j < unknown.size(); ++j) locations[unknown[j]] = std::move(to_learn[j]);
    VIMRA_TRY(learned);
    for (size_t j = 0; j < unknown.size(); ++j) facts[unknown[j]] = std::move((*learned)[j]);
  }
  auto known = std::make_shared<KnownManifests>();
  known->manifests.reserve(locations.size());
  for (size_t i = 0; i < locations.size(); ++i) {
    if (met[i] != nullptr) {
      known->manifests.push_back(std::move(*met[i]));
    } else if (facts[i]) {
      known->manifests.push_back(known_manifest(locations[i], *facts[i]));
    }
  }
  before.reset();

  Verdicts out;
  const uint64_t handle_version = ds.manifest->version;
  const __int128 cutoff = signed_nanos(cleanup.cutoff);
  size_t k = 0;
  for (size_t i = 0; i < locations.size(); ++i) {
    if (met[i] == nullptr && !facts[i]) continue;  // gone since the listing
    const KnownManifest& m = known->manifests[k++];
    const ManifestFacts& f = m.facts;
    bool latest = handle_version <= f.version;
    bool is_tagged = tagged.contains(f.version);
    bool recent_enough = f.time_ns >= cutoff;
    bool old = !latest && !recent_enough;
    if (is_tagged && old) out.old_tagged_versions.insert(f.version);
    if (latest || recent_enough || is_tagged) {
      if (!m.transaction_rel.empty()) out.retained_transactions->files.insert(m.transaction_rel);
      out.retained.push_back(std::move(locations[i]));
    } else {
      out.removable.push_back(std::move(locations[i]));
      out.removable_facts.push_back(f);
    }
  }
  put_known(ds, known);
  out.retained_transactions->known = std::move(known);
  return out;
}

namespace {

// The session's slot for a dataset's cleanup memory; taken out for the length of a run, as
// the known manifests are.
std::string cleanup_memory_key(const std::string& uri) { return "cleanup-memory/" + uri; }
}  // namespace

std::shared_ptr<CleanupMemory> take_memory(const Dataset& ds) {
  if (!ds.session) return nullptr;
  std::lock_guard lock(ds.session->kept_for_cleanup_mu);
  auto it = ds.session->kept_for_cleanup.find(cleanup_memory_key(ds.uri));
  if (it == ds.session->kept_for_cleanup.end()) return nullptr;
  auto out = std::static_pointer_cast<CleanupMemory>(std::move(it->second));
  ds.session->kept_for_cleanup.erase(it);
  return out;
}

// With `replace` false, a memory the session holds already stays.
void put_memory(Session& session, const std::string& uri, std::shared_ptr<CleanupMemory> memory, bool replace) {
  std::lock_guard lock(session.kept_for_cleanup_mu);
  auto& slot = session.kept_for_cleanup[cleanup_memory_key(uri)];
  if (replace || !slot) slot = std::move(memory);
}

void put_memory(const Dataset& ds, std::shared_ptr<CleanupMemory> memory) {
  if (ds.session) put_memory(*ds.session, ds.uri, std::move(memory), true);
}

// Whether the table's folders are kept by their names: a local store's, unless switched off.
bool keeps_folder_names(const io::ObjectStore& store) {
  return store.scheme == "file" && table_format::kept_versions_enabled();
}

// Brings the manifests of `memory` up to date from the kept `_versions` folder's changes since
// its last run, the facts of the new ones from the session or their files; false when the
// folder is not kept (the general listing decides then). A failure leaves `memory` part way.

Result<bool> update_manifests(const CleanupPlace& ds, CleanupMemory& memory) {
  const objstore::Path dir = ds.base.child(table_format::kVersionsDir);
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", dir);
  if (!dir_path) return false;
  auto changes = table_format::kept_manifest_changes(*dir_path, memory.versions_point);
  if (!changes) return false;
  using Key = CleanupMemory::Key;
  std::vector<Key> keys;
  std::vector<ManifestLocation> locations;
  auto location_of = [&dir](const table_format::KeptManifestName& name) {
    return ManifestLocation{name.version, dir.child(name.name), std::nullopt, name.scheme, std::nullopt};
  };
  if (changes->whole && !memory.manifests.empty()) {
    // Every name again, newest first, beside the memory's names from its newest: a name met
    // before keeps its facts, one the folder no longer holds goes, and only the new ones are
    // learned (from the session or the files).
    std::vector<Key> gone;
    auto met = memory.manifests.rbegin();
    for (auto& change : changes->changes) {
      Key key{change.name.version, std::move(change.name.name)};
      while (met != memory.manifests.rend() && key < met->first) gone.push_back((met++)->first);
      if (met != memory.manifests.rend() && met->first == key) {
        ++met;
        continue;
      }
      locations.push_back(location_of({key.first, key.second, change.name.scheme}));
      keys.push_back(std::move(key));
    }
    for (; met != memory.manifests.rend(); ++met) gone.push_back(met->first);
    for (const Key& key : gone) memory.remove_manifest(key);
    // As after every whole read of the versions: which transaction files no manifest names
    // is learned from the transaction folder read whole.
    memory.unreferenced.clear();
    memory.transactions_point.reset();
  } else if (changes->whole) {
    // Every name, newest first: the facts come from the manifests the session's warm-up or
    // last full run met (in the same order), the rest from the session or the files.
    memory.clear_manifests();
    memory.transaction_refs.reserve(changes->changes.size());
    std::shared_ptr<KnownManifests> known = ds.session ? take_known(*ds.session, ds.uri) : nullptr;
    size_t k = 0;
    auto hint = memory.manifests.begin();
    for (auto& change : changes->changes) {
      Key key{change.name.version, std::move(change.name.name)};
      ManifestLocation location = location_of({key.first, key.second, change.name.scheme});
      std::optional<ManifestFacts> facts;
      if (known) {
        auto& met = known->manifests;
        const std::string& path = location.path.as_str();
        while (k < met.size() && newer_first(met[k].version, met[k].path, key.first, path)) ++k;
        if (k < met.size() && met[k].version == key.first && met[k].path == path) facts = met[k].facts;
      }
      if (!facts) {
        keys.push_back(std::move(key));
        locations.push_back(std::move(location));
        continue;
      }
      // Newest first: each goes just before the one added last.
      hint = memory.add_manifest_at(hint, std::move(key), std::move(location), std::move(*facts));
    }
    if (known) put_known(*ds.session, ds.uri, std::move(known), false);
  } else {
    std::map<Key, ManifestLocation> pending;
    for (auto& change : changes->changes) {
      Key key{change.name.version, change.name.name};
      // A name that comes again may be another file: it is learned again.
      memory.remove_manifest(key);
      if (change.added) {
        pending.insert_or_assign(std::move(key), location_of(change.name));
      } else {
        pending.erase(key);
      }
    }
    for (auto& [key, location] : pending) {
      keys.push_back(key);
      locations.push_back(std::move(location));
    }
  }
  const VimraCache* cache = ds.session ? &ds.session->file_metadata_cache : nullptr;
  auto learned = VIMRA_TRY(learn_facts(ds.store, ds.uri, locations, cache));
  for (size_t i = 0; i < keys.size(); ++i) {
    // Gone since the names were read: its removal is among the next changes.
    if (learned[i]) memory.add_manifest(std::move(keys[i]), std::move(locations[i]), std::move(*learned[i]));
  }
  memory.versions_point = changes->point;
  return true;
}

// The verdicts judge_manifests gives, from the memory: only the versions committed before
// the cutoff are met (a version at or after it is retained whatever else holds), so a run
// walks the versions that go now and the few that old the rules keep. The retained ones
// are listed only when their files are needed (fill_retained).
Verdicts judge_from_memory(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged,
                           const CleanupMemory& memory) {
  const uint64_t handle_version = cleanup.dataset->manifest->version;
  const __int128 cutoff = signed_nanos(cleanup.cutoff);
  Verdicts out;
  out.retained_transactions->memory = &memory;
  for (const auto& [time_ns, e] : memory.by_time) {
    if (time_ns >= cutoff) break;
    const ManifestFacts& f = e->facts;
    const bool latest = handle_version <= f.version;
    const bool is_tagged = tagged.contains(f.version);
    if (is_tagged && !latest) out.old_tagged_versions.insert(f.version);
    if (latest || is_tagged) continue;
    out.removable.push_back(e->location);
    out.removable_facts.push_back(f);
    if (!e->transaction.empty()) {
      auto& [count, name] = out.retained_transactions->removable_refs[e->transaction];
      if (count++ == 0) name = *f.transaction_file;
    }
  }
  return out;
}

void fill_retained(Verdicts& verdicts, const CleanupMemory& memory) {
  PathSet removable;
  for (const auto& location : verdicts.removable) removable.insert(location.path.as_str());
  verdicts.retained.reserve(memory.manifests.size() - std::min(memory.manifests.size(), removable.size()));
  for (auto it = memory.manifests.rbegin(); it != memory.manifests.rend(); ++it) {
    if (!removable.contains(it->second.location.path.as_str())) verdicts.retained.push_back(it->second.location);
  }
}

// The transaction folder's names in `memory` brought up to date from the folder's kept
// changes; false when the folder is not kept (its listing decides then).
bool update_transaction_names(const objstore::Path& base, CleanupMemory& memory) {
  auto dir_path = objstore::LocalFileSystem::filesystem_path("/", base.child("_transactions"));
  std::optional<table_format::KeptChanges<std::string>> changes;
  if (dir_path) changes = table_format::kept_file_changes(*dir_path, memory.transactions_point);
  if (!changes) {
    // What the folder holds is for its listing to say; next time it is read whole.
    memory.transactions_point.reset();
    memory.unreferenced.clear();
    return false;
  }
  if (changes->whole) memory.unreferenced.clear();
  for (auto& change : changes->changes) {
    if (change.added) {
      memory.add_transaction_name(std::move(change.name));
    } else {
      memory.remove_transaction_name(change.name);
    }
  }
  memory.transactions_point = changes->point;
  return true;
}

// The same, then the names a cleanup may remove now: those no manifest met names, and those
// only the removable ones name. None when the folder is not kept.
std::optional<std::vector<std::string>> transaction_candidates(const Dataset& ds, CleanupMemory& memory,
                                                               const RetainedTransactions& retained) {
  if (!update_transaction_names(ds.base, memory)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(memory.unreferenced.size() + retained.removable_refs.size());
  for (const auto& [segment, name] : memory.unreferenced) out.push_back(name);
  for (const auto& [segment, named] : retained.removable_refs) out.push_back(named.second);
  return out;
}

// The file sets of the judged manifests, each manifest read once. The handle's own version
// comes from the handle, whatever the listing shows: a listing that misses it (one that
// failed part way and was taken for a short one) must not take its files.
Result<ManifestScan> record_file_sets(const VersionCleanup& cleanup, Verdicts verdicts,
                                      std::shared_ptr<std::atomic<bool>> stale_facts) {
  const Dataset& ds = *cleanup.dataset;
  auto scan = std::make_shared<std::pair<std::mutex, ManifestScan>>();
  scan->second.old_tagged_versions = std::move(verdicts.old_tagged_versions);
  auto store = ds.object_store;
  {
    auto indices = VIMRA_TRY(table_format::read_manifest_indexes(*store, ds.manifest_location, *ds.manifest));
    record_refs(scan->second.retained_files, *ds.manifest, indices);
  }
  std::vector<rt::Work<bool, VimraError>> reads;
  const VimraCache* cache = ds.session ? &ds.session->file_metadata_cache : nullptr;
  auto add = [&](ManifestLocation location, std::optional<ManifestFacts> judged_old) {
    reads.push_back([=, location = std::move(location), uri = ds.uri, dataset = cleanup.dataset,
                     stale_facts = stale_facts]() -> Result<bool> {
      // Gone since it was judged: nothing of it to keep or to remove (its files stay unless
      // another version's verdict takes them).
      auto read = table_format::read_manifest(*store, location.path, location.size);
      if (!read && is_missing_object(read.error())) return false;
      Manifest m = VIMRA_TRY(std::move(read));
      // Its files are kept or removed by what it lists: a damaged record lists other ones.
      VIMRA_TRY(table_format::check_manifest_of(m, location));
      auto indices = VIMRA_TRY(table_format::read_manifest_indexes(*store, location, m));
      bool removable = judged_old.has_value();
      if (removable) {
        const ManifestFacts read = ManifestFacts::of(m);
        if (read != *judged_old) {
          // Not the file the facts were learned from: it stays, and the next cleanup judges
          // it by what it holds.
          removable = false;
          if (cache != nullptr) cache->insert(facts_key(uri, location), std::make_shared<const ManifestFacts>(read));
          (void)take_known(*dataset);
          if (stale_facts) stale_facts->store(true);
        }
      }
      std::lock_guard lock(scan->first);
      record_refs(removable ? scan->second.removable_files : scan->second.retained_files, m, indices);
      if (removable) scan->second.removable_manifests.push_back(location.path);
      return true;
    });
  };
  for (auto& location : verdicts.retained) {
    if (location.path != ds.manifest_location.path) add(std::move(location), std::nullopt);
  }
  for (size_t i = 0; i < verdicts.removable.size(); ++i) {
    add(std::move(verdicts.removable[i]), verdicts.removable_facts[i]);
  }
  uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*ds.object_store));
  auto window = rt::unordered_window<bool, VimraError>(
      rt::stream_from_vector<rt::Work<bool, VimraError>, VimraError>(std::move(reads)), window_limit(parallelism),
      join_error_map());
  VIMRA_TRY(rt::collect(*window));
  std::lock_guard lock(scan->first);
  return std::move(scan->second);
}

}  // namespace vimra::cleanup_scan

namespace vimra {

using namespace cleanup_scan;

void remember_manifest_facts(const Dataset& dataset, const ManifestLocation& listed, const Manifest& manifest) {
  if (!dataset.session) return;
  dataset.session->file_metadata_cache.insert(
      facts_key(dataset, listed), std::make_shared<const ManifestFacts>(ManifestFacts::of(manifest)));
}

Result<ManifestScan> scan_manifests(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged) {
  Verdicts verdicts = VIMRA_TRY(judge_manifests(cleanup, tagged));
  return record_file_sets(cleanup, std::move(verdicts));
}

bool start_cleanup_warmup(const Dataset& dataset) {
  if (!dataset.session) return false;
  // Handles the work holds; never the session, which waits for it when it ends.
  return dataset.session->background.start_once(
      warmup_key(dataset.uri),
      // The session itself by address: it outlives the work, which its end waits for before
      // anything else of it goes.
      [store = dataset.object_store, base = dataset.base, uri = dataset.uri, session = dataset.session.get(),
       cache = dataset.session->file_metadata_cache](const std::atomic<bool>& stopping) {
        // What fails here fails the due cleanup again, which reports it.
        auto locations = list_manifests(base, *store);
        if (!locations) return;
        // One read at a time on a thread of its own at idle priority: the commits and scans
        // beside it neither queue behind thousands of manifests on the pool nor share a CPU
        // with it (a due cleanup meanwhile is left to a later commit).
        // The first due cleanup then starts from them as a later one does; one a cleanup
        // left meanwhile stays. A local table whose folders are kept is judged from a memory
        // of its manifests: the warm-up leaves one too, so that the first due cleanup does not
        // make it.
        std::shared_ptr<CleanupMemory> memory = keeps_folder_names(*store) ? std::make_shared<CleanupMemory>() : nullptr;
        const objstore::Path versions_dir = base.child(table_format::kVersionsDir);
        auto known = learn_facts_in_turn(*store, uri, *locations, cache, stopping, memory.get(), &versions_dir);
        if (!known) return;
        put_known(*session, uri, std::move(known), false);
        if (!memory) return;
        // Then, on the pool, the memory is checked against the kept folders' names as a
        // cleanup's first run would (every name met once: the kept names live under the
        // process's lock, which a thread at idle priority must not hold), so that the first
        // due cleanup meets only what changed since.
        (void)session->background.start_once(
            warmup_update_key(uri), [store, base, uri, session, memory = std::move(memory)](
                                        const std::atomic<bool>& stopping) {
              if (stopping.load(std::memory_order_relaxed)) return;
              const CleanupPlace place{base, store, session, uri};
              // A failure leaves the memory part way, and a folder not kept is for the
              // cleanup's own listing: either way the cleanup goes without it.
              auto updated = update_manifests(place, *memory);
              if (!updated || !*updated) return;
              (void)update_transaction_names(base, *memory);
              put_memory(*session, uri, memory, false);
            });
      },
      BackgroundWork::Priority::Idle);
}

void wait_for_cleanup_warmup(const Dataset& dataset) {
  if (!dataset.session) return;
  dataset.session->background.wait(warmup_key(dataset.uri));
  dataset.session->background.wait(warmup_update_key(dataset.uri));
}

bool cleanup_warmup_running(const Dataset& dataset) {
  return dataset.session && (dataset.session->background.running(warmup_key(dataset.uri)) ||
                             dataset.session->background.running(warmup_update_key(dataset.uri)));
}
}  // namespace vimra
