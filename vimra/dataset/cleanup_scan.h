#pragma once
// What the cleanup's manifest scan (cleanup_scan.cc: which versions go, what their files
// are, what the session remembers of them between runs) shares with the removal of the files
// and the run that joins the two (cleanup.cc).

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vimra-table/kept_versions.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra/dataset/cleanup.h"
#include "vimra/dataset/session.h"

namespace vimra::cleanup_scan {

using table_format::ManifestLocation;

// Whether every byte of a folder entry's name stands as it is in its path segment.
bool plain_name(std::string_view raw);
// `prefix` then `raw` as one path segment, in one allocation.
std::string segment_below(std::string_view prefix, std::string_view raw);
// A deletion file's path below the base; its name holds only digits, "-" and ".".
std::string deletion_rel(uint64_t fragment_id, const table_format::DeletionFile& d);

// What the cleanup decides a manifest by, learned from it once: a manifest never changes
// after it is written, so the session keeps these and a later cleanup reads only the
// manifests it has not met before.
struct ManifestFacts {
  uint64_t version = 0;
  __int128 time_ns = 0;
  // The transaction file it names: a kept version's is never removed, so it need not be
  // looked at.
  std::optional<std::string> transaction_file;

  static ManifestFacts of(const table_format::Manifest& m);
  bool operator==(const ManifestFacts&) const = default;
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return vimra::deep_size_of_children(transaction_file, ctx); }
};

// "cleanup-manifest-facts/{uri}/{path}", by appends: a cleanup makes one per listed
// manifest. The path alone, which the listing gives without a request per manifest: a
// manifest is never written over. Should one be (a table removed and made again under the
// same name while the session lives), facts that call it old are checked against the file

// A manifest as a cleanup of the session met it, so that the next one neither looks its
// facts up nor spells its transaction file again.
struct KnownManifest {
  uint64_t version = 0;
  std::string path;
  ManifestFacts facts;
  // "_transactions/{file}" as the listing spells it; empty when it names none.
  std::string transaction_rel;
};

// The manifests the last cleanup of a dataset met, newest first (then by path): a due cleanup
// on a long history otherwise spent most of its time learning again what it knew.
struct KnownManifests {
  std::vector<KnownManifest> manifests;
};


// session: every manifest met with its facts (ordered by commit time as well, so that a run
// meets only the versions old enough to go), the transaction files they name, and the names
// of the transaction folder with those that no manifest names. Each run brings it up to date
// from the kept folders' changes since the last (kept_versions.h), so that what a run costs
// follows what changed since, not how many versions the table holds. Facts of a manifest
// never change (see facts_key), and the verdicts are judged from them and the run's own
// cutoff, handle and tags, so a run judges exactly what a run that learned it all afresh
// would.
struct CleanupMemory {
  struct Entry {
    ManifestLocation location;
    ManifestFacts facts;
    // The transaction file's segment below `_transactions/`; empty when it names none.
    std::string transaction;
  };
  using Key = std::pair<uint64_t, std::string>;  // version, name in the folder

  std::optional<table_format::KeptFolderPoint> versions_point;
  std::optional<table_format::KeptFolderPoint> transactions_point;
  std::map<Key, Entry> manifests;
  std::set<std::pair<__int128, const Entry*>> by_time;
  // Segment -> how many manifests met name it.
  std::unordered_map<std::string, uint32_t, PathTextHash, std::equal_to<>> transaction_refs;
  // Segment -> name of the transaction files no manifest met names that may be in the folder:
  // those its changes brought, and those of the manifests met that went (whose file may have
  // gone before them, which the look at it finds; a file's removal after its manifest's takes
  // it out again).
  std::map<std::string, std::string, std::less<>> unreferenced;

  void add_manifest(Key key, ManifestLocation location, ManifestFacts facts) {
    (void)add_manifest_at(manifests.end(), std::move(key), std::move(location), std::move(facts));
  }
  // `key` must not be met yet; placed by `hint` (where it goes, or near). Where it went.
  std::map<Key, Entry>::iterator add_manifest_at(std::map<Key, Entry>::iterator hint, Key key,
                                                 ManifestLocation location, ManifestFacts facts) {
    Entry e{std::move(location), std::move(facts), {}};
    if (e.facts.transaction_file) e.transaction = objstore::PathPart::from(*e.facts.transaction_file).as_str();
    auto it = manifests.emplace_hint(hint, std::move(key), std::move(e));
    by_time.emplace(it->second.facts.time_ns, &it->second);
    if (!it->second.transaction.empty() && transaction_refs[it->second.transaction]++ == 0 && !unreferenced.empty()) {
      unreferenced.erase(it->second.transaction);
    }
    return it;
  }
  void remove_manifest(const Key& key) {
    auto it = manifests.find(key);
    if (it == manifests.end()) return;
    by_time.erase({it->second.facts.time_ns, &it->second});
    const std::string& t = it->second.transaction;
    if (!t.empty()) {
      auto ref = transaction_refs.find(t);
      if (ref != transaction_refs.end() && --ref->second == 0) {
        transaction_refs.erase(ref);
        unreferenced.emplace(t, *it->second.facts.transaction_file);
      }
    }
    manifests.erase(it);
  }
  // Every manifest forgotten; the transaction folder is then read whole again, since which of
  // its files no manifest names is known only from it.
  void clear_manifests() {
    manifests.clear();
    by_time.clear();
    transaction_refs.clear();
    unreferenced.clear();
    transactions_point.reset();
  }
  void add_transaction_name(std::string raw) {
    if (plain_name(raw)) {
      if (transaction_refs.contains(std::string_view(raw))) return;
      std::string segment = raw;
      unreferenced.emplace(std::move(segment), std::move(raw));
      return;
    }
    std::string segment = objstore::PathPart::from(raw).as_str();
    if (!transaction_refs.contains(std::string_view(segment))) unreferenced.emplace(std::move(segment), std::move(raw));
  }
  void remove_transaction_name(const std::string& raw) {
    if (plain_name(raw)) {
      if (auto it = unreferenced.find(std::string_view(raw)); it != unreferenced.end()) unreferenced.erase(it);
      return;
    }
    unreferenced.erase(objstore::PathPart::from(raw).as_str());
  }
};

// The transaction files the retained manifests name, as views of the manifests met; or, for a
// run from a cleanup's memory, every file a manifest met names but those only the removable

struct RetainedTransactions {
  std::shared_ptr<const KnownManifests> known;
  std::unordered_set<std::string_view, PathTextHash, std::equal_to<>> files;
  const CleanupMemory* memory = nullptr;
  // Segment -> how many removable manifests name it, and its name.
  std::unordered_map<std::string, std::pair<uint32_t, std::string>> removable_refs;

  bool contains(std::string_view rel) const {
    if (memory == nullptr) return files.contains(rel);
    constexpr std::string_view kFolder = "_transactions/";
    if (!rel.starts_with(kFolder)) return false;
    const std::string segment(rel.substr(kFolder.size()));
    auto named = memory->transaction_refs.find(segment);
    if (named == memory->transaction_refs.end()) return false;
    auto removable = removable_refs.find(segment);
    return named->second > (removable == removable_refs.end() ? 0 : removable->second.first);
  }
};


// Every manifest of the dataset sorted into retained and removable by the version and time
// rules, from the session's facts where it has them.
struct Verdicts {
  std::vector<ManifestLocation> retained;
  std::vector<ManifestLocation> removable;
  // What each removable manifest was judged by, in the same order.
  std::vector<ManifestFacts> removable_facts;
  std::set<uint64_t> old_tagged_versions;
  // The transaction files the retained manifests name, by their facts.
  std::shared_ptr<RetainedTransactions> retained_transactions = std::make_shared<RetainedTransactions>();
};

// The table a cleanup's memory is of, and the session that keeps it (none: nothing is kept):
// a dataset's, or what the session's warm-up holds of it.
struct CleanupPlace {
  const objstore::Path& base;
  const io::ObjectStoreRef& store;
  Session* session;
  const std::string& uri;

  static CleanupPlace of(const Dataset& ds) { return {ds.base, ds.object_store, ds.session.get(), ds.uri}; }
};

// Tells the warm-up of a dataset to stop and returns once it is over.
void stop_warmup(Session& session, const std::string& uri);
// The session's cleanup memory of a dataset, taken out for the length of a run; and put back.
std::shared_ptr<CleanupMemory> take_memory(const Dataset& ds);
void put_memory(const Dataset& ds, std::shared_ptr<CleanupMemory> memory);
// Whether the table's folders are kept by their names: a local store's, unless switched off.
bool keeps_folder_names(const io::ObjectStore& store);
// Every manifest of the dataset judged retained or removable, from the session's facts
// where it has them.
Result<Verdicts> judge_manifests(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged);
// `memory` brought up to date from the kept `_versions` folder; false when it is not kept.
Result<bool> update_manifests(const CleanupPlace& ds, CleanupMemory& memory);
// The verdicts judge_manifests gives, from the memory.
Verdicts judge_from_memory(const VersionCleanup& cleanup, const std::set<uint64_t>& tagged,
                           const CleanupMemory& memory);
// The retained manifests of `verdicts`, from the memory, when their files are needed.
void fill_retained(Verdicts& verdicts, const CleanupMemory& memory);
// The transaction files a cleanup may remove now, by the memory; none when the folder is
// not kept.
std::optional<std::vector<std::string>> transaction_candidates(const Dataset& ds, CleanupMemory& memory,
                                                               const RetainedTransactions& retained);
// The file sets of the judged manifests, each manifest read once; `stale_facts` is set when
// a manifest's remembered facts turned out not to be its file's.
Result<ManifestScan> record_file_sets(const VersionCleanup& cleanup, Verdicts verdicts,
                                      std::shared_ptr<std::atomic<bool>> stale_facts = nullptr);

}  // namespace vimra::cleanup_scan
