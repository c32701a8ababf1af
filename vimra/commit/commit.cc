#include "vimra/commit/commit.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/rt/decimal.h"
#include "platform/rt/duration_text.h"
#include "platform/objstore/error.h"
#include "platform/rt/pool.h"
#include "vimra-core/missing_object.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/uuid.h"
#include "vimra-io/object_writer.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra/transaction/transaction_files.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/dataset/index_list.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/deletion_file.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra/dataset/cleanup.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/commit/conflict_resolver.h"
#include "vimra/fragment/fragment.h"
#include "vimra/commit/manifest_steps.h"
#include "vimra/commit/rebase.h"
#include "vimra/commit/rebase_state.h"
#include "vimra/commit/transaction_write.h"

namespace vimra {

namespace {

using table_format::CommitError;
using table_format::ManifestLocation;

constexpr std::string_view kIntervalKey = "vimra.auto_cleanup.interval";
constexpr std::string_view kOlderThanKey = "vimra.auto_cleanup.older_than";

void at(const CommitEnv& env, std::string_view point) {
  if (env.fault_hook) env.fault_hook(point);
}

// The working dataset's manifest at the transaction's read version, from the handle when
// it is at that version.
ReadVersionManifest read_version_of(const Dataset& initial, uint64_t read_version) {
  return [&initial, read_version]() -> Result<std::shared_ptr<const table_format::Manifest>> {
    if (initial.version() == read_version) return initial.manifest;
    VIMRA_ASSIGN_OR_RETURN(Dataset at, initial.checkout_by_version(read_version));
    return at.manifest;
  };
}

// A publish whose outcome is unknown (the handler failed after the store may have taken
// the manifest, for example in the folder sync after the rename) is settled by reading the
// version back: our transaction file there means the commit went through, another's that
// the version was lost. Retrying blindly could commit the same rows twice.
struct Settlement {
  enum class Kind { Ours, Theirs, Unknown } kind = Kind::Unknown;
  ManifestLocation location;
  // Unknown: why the version could not be read back.
  std::optional<VimraError> unread;
};

Settlement settle_unknown_publish(const table_format::CommitHandler& handler, const io::ObjectStore& store,
                                  const Dataset& working, uint64_t target, const std::string& transaction_file) {
  auto location = handler.resolve_version_location(working.base, target, store.inner);
  if (!location) return {Settlement::Kind::Unknown, {}, std::move(location).error()};
  auto manifest = table_format::load_dataset_manifest(store, *location, working.uri, working.session->index_cache);
  if (!manifest) return {Settlement::Kind::Unknown, {}, std::move(manifest).error()};
  Settlement out;
  out.kind = manifest->transaction_file == transaction_file ? Settlement::Kind::Ours : Settlement::Kind::Theirs;
  out.location = *std::move(location);
  return out;
}

// A version of this transaction that was found published rather than seen published: after
// a handler's failure, or by a retry of a commit that failed that way. No sync of the folder
// that gained its name is known to have followed its arrival (the failed step may have been
// that very sync, or a rename that went through and said it did not), so the folder is
// synced now, and the version is reported committed only once a sync succeeds. That sync is
// trusted: a folder's entries go through the file system's journal, and a journal whose
// write failed fails every sync after it. When it fails too, the version is visible (others
// read it and build on it) but may not survive a crash; the error says so, and that the
// change landed: made again as a new change, it would be applied twice. Made again as the
// same transaction, its commit finds this version and syncs it once more.
Status sync_found_version(const io::ObjectStore& store, const Dataset& working, uint64_t version,
                          const VimraError* failed) {
  auto synced = store.inner->sync_folder(working.base.child(table_format::kVersionsDir));
  if (synced) return {};
  // The sync's failure is the cause, kept whole; the publishing's failure before it, a
  // second one, is told in the words.
  const std::string cause = failed != nullptr
                                ? "Its publishing failed with " + failed->to_string() + "; syncing its folder again failed"
                                : std::string("Syncing its folder failed");
  return std::unexpected(VimraError::from_object_store_error(std::move(synced).error())
                             .with_context(fmt::format("version {} of {} is committed and visible, but it may not be "
                                                       "durable. The change landed: making it again as a new change "
                                                       "would apply it twice. {}",
                                                       version, working.uri, cause)));
}

// The kinds whose rebase may rewrite the transaction (deletions merged, fragment-reuse
// entries merged again); every other kind leaves the rebase as it came.
bool rebase_can_change(const Operation& operation) {
  return operation.is<op::Delete>() || operation.is<op::Update>() || operation.is<op::CreateIndex>() ||
         operation.is<op::Rewrite>();
}

struct Totals {
  std::atomic<uint64_t> commits{0};
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> slept_ms{0};
  std::atomic<uint64_t> slot_units{0};
  std::atomic<uint64_t> slot_unit_ms{0};
  std::atomic<uint64_t> race_us{0};
  std::atomic<uint64_t> publish_us{0};
  std::atomic<uint64_t> superseded{0};
};

Totals& totals() {
  static Totals t;
  return t;
}

}  // namespace

CommitLoopTotals commit_loop_totals() {
  Totals& t = totals();
  return {t.commits.load(std::memory_order_relaxed), t.attempts.load(std::memory_order_relaxed),
          t.slept_ms.load(std::memory_order_relaxed), t.slot_units.load(std::memory_order_relaxed),
          t.slot_unit_ms.load(std::memory_order_relaxed), t.race_us.load(std::memory_order_relaxed),
          t.publish_us.load(std::memory_order_relaxed), t.superseded.load(std::memory_order_relaxed)};
}

Result<NextManifest> load_restored_manifest(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                            const objstore::Path& base, uint64_t version,
                                            const ManifestBuildOptions& options, const std::string& transaction_file) {
  VIMRA_ASSIGN_OR_RETURN(ManifestLocation location, handler.resolve_version_location(base, version, store.inner));
  VIMRA_ASSIGN_OR_RETURN(table_format::Manifest manifest, table_format::read_manifest(store, location.path, location.size));
  // The next version is written from this one: a damaged record must not become it.
  VIMRA_TRY(table_format::check_manifest_of(manifest, location));
  VIMRA_ASSIGN_OR_RETURN(manifest.timestamp_ns, commit_time_nanos(options));
  manifest.transaction_file = transaction_file;
  VIMRA_ASSIGN_OR_RETURN(auto indices, table_format::read_manifest_indexes(store, location, manifest));
  return NextManifest{std::move(manifest), std::move(indices)};
}

std::optional<IndexOverlaps> find_overlapping_index_fragments(const std::vector<IndexMetadata>& indices) {
  IndexOverlaps out;
  std::vector<std::string_view> names;
  for (const auto& i : indices)
    if (std::find(names.begin(), names.end(), i.name) == names.end()) names.push_back(i.name);
  for (std::string_view name : names) {
    std::unordered_set<uint32_t> seen;
    std::vector<uint32_t> overlap;
    for (const auto& i : indices) {
      if (i.name != name || !i.fragment_bitmap) continue;
      for (uint32_t id : i.fragment_bitmap->to_vector())
        if (!seen.insert(id).second) overlap.push_back(id);
    }
    if (!overlap.empty()) out.emplace_back(std::string(name), std::move(overlap));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Status repair_index_fragment_bitmaps(const Dataset& dataset, std::vector<IndexMetadata>& indices) {
  std::vector<std::string> overlapping;
  if (auto groups = find_overlapping_index_fragments(indices))
    for (auto& [name, ids] : *groups) overlapping.push_back(name);
  bool recent_writer = false;
  if (const auto& wv = dataset.manifest->writer_version) {
    auto older = wv->older_than(0, 8, 15);
    recent_writer = older && !*older;
  }
  for (IndexMetadata& index : indices) {
    const bool overlaps = std::find(overlapping.begin(), overlapping.end(), index.name) != overlapping.end();
    if (!overlaps) {
      if (recent_writer && index.fragment_bitmap) continue;
      if (index.name == kMemWalIndexName || index.name == index::kFragReuseIndexName) continue;
    }
    // A record chosen for recomputing must name the column to open the index by.
    if (index.fields.empty()) {
      return std::unexpected(VimraError::index(fmt::format(
          "Index {} ({}) has no field to recompute its fragment coverage by", index.name,
          uuid_to_string(index.uuid))));
    }
    const int32_t field_id = index.fields.front();
    const Field* field = nullptr;
    // Each top-level field, then its tree of children.
    for (const Field& f : dataset.manifest->schema.fields) {
      field = f.id == field_id ? &f : f.find_by_id(field_id);
      if (field != nullptr) break;
    }
    if (field == nullptr) {
      return std::unexpected(VimraError::internal(
          fmt::format("Index with uuid {} referred to field with id {} which did not exist in dataset",
                      uuid_to_string(index.uuid), field_id)));
    }
    // By full dotted path: by the field's own name the vector opener cannot find an index on a nested field.
    VIMRA_ASSIGN_OR_RETURN(std::string column, index_column_name(dataset, index));
    index::NoOpMetricsCollector metrics;
    VIMRA_ASSIGN_OR_RETURN(auto opened, open_generic_index(dataset, column, uuid_to_string(index.uuid), metrics));
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap covered, opened->calculate_included_frags());
    index.fragment_bitmap = std::move(covered);
  }
  return {};
}

Result<std::vector<Fragment>> migrate_fragment_statistics(const Dataset& dataset, const std::vector<Fragment>& fragments,
                                                          bool recompute) {
  std::vector<Fragment> out;
  if (fragments.empty()) return out;
  auto shared = std::make_shared<const Dataset>(dataset);
  auto migrate = [shared, recompute](Fragment f) -> Result<Fragment> {
    const Dataset& d = *shared;
    // The two row counts at once: the deleted count on a task of its own when it reads.
    std::optional<rt::Future<Result<uint64_t>>> deleted;
    if (f.deletion_file && (recompute || !f.deletion_file->num_deleted_rows)) {
      // The count is what is being recomputed: it cannot also be the check of the file's
      // bytes, or a stale count from an old writer would refuse every commit.
      table_format::DeletionFile uncounted = *f.deletion_file;
      uncounted.num_deleted_rows.reset();
      deleted = rt::spawn([shared, id = f.id, uncounted]() -> Result<uint64_t> {
        VIMRA_ASSIGN_OR_RETURN(auto vector, table_format::load_deletion_vector(shared->metadata_cache,
                                                                               *shared->object_store, shared->base, id,
                                                                               uncounted));
        return vector->len();
      });
    }
    Status counted;
    if (recompute || !f.physical_rows) {
      auto physical = FileFragment(shared, f).physical_rows();
      if (physical) f.physical_rows = *physical;
      else counted = std::unexpected(std::move(physical).error());
    }
    if (deleted) {
      auto n = join(std::move(*deleted));
      if (n && counted) f.deletion_file->num_deleted_rows = *n;
      else if (counted) counted = std::unexpected(std::move(n).error());
    }
    VIMRA_TRY(std::move(counted));
    // Then every missing data-file size, all requested at once.
    std::vector<std::pair<DataFile*, rt::Future<Result<uint64_t>>>> sizes;
    for (DataFile& file : f.files) {
      if (file.file_size_bytes != 0) continue;
      sizes.emplace_back(&file, rt::spawn([shared, path = d.base.child("data").child(file.path)]() {
                           return shared->object_store->size(path);
                         }));
    }
    Status sized;
    for (auto& [file, size] : sizes) {
      auto n = join(std::move(size));
      if (!sized) continue;
      if (!n) {
        sized = std::unexpected(std::move(n).error());
      } else if (*n == 0) {
        sized = std::unexpected(VimraError::internal(fmt::format("File {} has size 0", file->path)));
      } else {
        file->file_size_bytes = *n;
      }
    }
    VIMRA_TRY(std::move(sized));
    return f;
  };
  // A parallelism of 0 would start nothing: at least one fragment is in flight.
  const size_t limit = std::max<uint64_t>(1, io::get_io_parallelism(*dataset.object_store).value_or(1));
  std::deque<rt::Future<Result<Fragment>>> window;
  size_t next = 0;
  for (size_t delivered = 0; delivered < fragments.size(); ++delivered) {
    while (next < fragments.size() && window.size() < limit) {
      window.push_back(rt::spawn([migrate, f = fragments[next++]]() { return migrate(f); }));
    }
    auto migrated = join(std::move(window.front()));
    window.pop_front();
    // Later fragments still in flight own what they touch; their results are dropped.
    Fragment f = VIMRA_TRY(std::move(migrated));
    const uint64_t deleted = f.deletion_file ? f.deletion_file->num_deleted_rows.value_or(0) : 0;
    if (f.physical_rows.value_or(0) != deleted) out.push_back(std::move(f));
  }
  return out;
}

Status ensure_fragment_statistics(const Dataset& dataset, table_format::Manifest& manifest, bool recompute) {
  if (!recompute && !fragments_need_statistics(manifest)) return {};
  VIMRA_ASSIGN_OR_RETURN(auto migrated, migrate_fragment_statistics(dataset, manifest.fragments->to_vector(), recompute));
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(migrated));
  return {};
}

Result<bool> auto_cleanup_hook(const Dataset& dataset, const table_format::Manifest& manifest, const CommitEnv& env) {
  if (manifest.config.empty()) return false;
  auto older_than = manifest.config.find(std::string(kOlderThanKey));
  auto interval = manifest.config.find(std::string(kIntervalKey));
  if (older_than == manifest.config.end() || interval == manifest.config.end()) return false;
  auto age_ms = rt::parse_duration_text(older_than->second);
  if (!age_ms) {
    return std::unexpected(
        VimraError::cleanup(fmt::format("Error parsing {} as duration: {}", kOlderThanKey, age_ms.error())));
  }
  auto every = rt::parse_decimal<uint64_t>(interval->second);
  if (!every) {
    return std::unexpected(
        VimraError::cleanup(fmt::format("Error parsing {} as u64: {}", kIntervalKey, rt::to_string(every.error()))));
  }
  // A zero interval divides nothing.
  if (*every == 0) return std::unexpected(VimraError::cleanup(fmt::format("{} must be at least 1", kIntervalKey)));
  // A commit that is not due leaves nothing running once it returns.
  if (manifest.version % *every != 0) return false;
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              env.clock->wall_now().time_since_epoch())
                              .count();
  const __int128 cutoff_ns = now_ns - static_cast<__int128>(*age_ms) * 1'000'000;
  if (cutoff_ns < std::numeric_limits<int64_t>::min()) {
    return std::unexpected(VimraError::cleanup(
        fmt::format("{} of {} reaches before the earliest time that can be held", kOlderThanKey, older_than->second)));
  }
  const rt::WallTime cutoff{std::chrono::duration_cast<rt::WallTime::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(cutoff_ns)))};
  if (env.cleanup) {
    VIMRA_TRY(env.cleanup(dataset, cutoff));
  } else {
    // Tagged old versions do not make an automatic cleanup fail.
    VIMRA_TRY(cleanup_old_versions(dataset, cutoff, false, false, *env.clock));
  }
  return true;
}

bool auto_cleanup_configured(const table_format::Manifest& manifest) {
  return manifest.config.contains(std::string(kOlderThanKey)) && manifest.config.contains(std::string(kIntervalKey));
}

void cache_committed_version(const VimraCache& metadata_cache, const Transaction& transaction,
                             const table_format::Manifest& manifest, const ManifestLocation& location) {
  metadata_cache.insert_by_key(TransactionCacheKey(manifest.version), std::make_shared<const Transaction>(transaction));
  // Without the encodings of its fragments, which are no field of the record but the
  // committer's own means of writing the next manifest: held in the cache, every version kept
  // one more copy of its fragments' bytes.
  auto cached = std::make_shared<table_format::Manifest>(manifest);
  cached->encoded_fragments = nullptr;
  metadata_cache.insert_by_key(table_format::ManifestCacheKey(location),
                               std::shared_ptr<const table_format::Manifest>(std::move(cached)));
}

Result<NextManifest> prepare_next_manifest(const Dataset& dataset, const io::ObjectStore& store,
                                           const table_format::CommitHandler& handler, const Transaction& transaction,
                                           const std::string& transaction_file, const ManifestBuildOptions& options,
                                           std::optional<uint64_t> blob_version, uint64_t version,
                                           bool recompute_statistics) {
  NextManifest next;
  if (const auto* restore = transaction.operation.get_if<op::Restore>()) {
    VIMRA_ASSIGN_OR_RETURN(next, load_restored_manifest(store, handler, dataset.base, restore->version, options,
                                                        transaction_file));
  } else {
    // The whole section: entries this build does not read are carried on, not dropped.
    VIMRA_ASSIGN_OR_RETURN(auto indices, load_index_section(dataset));
    VIMRA_ASSIGN_OR_RETURN(next, manifest_from_transaction(transaction, dataset.manifest.get(), *indices,
                                                           transaction_file, options, blob_version));
  }
  next.manifest.version = version;
  VIMRA_TRY(ensure_fragment_statistics(dataset, next.manifest, recompute_statistics));
  VIMRA_TRY(repair_duplicate_field_ids(next.manifest));
  VIMRA_TRY(check_data_storage_version(next.manifest));
  VIMRA_TRY(repair_index_fragment_bitmaps(dataset, next.indices));
  return next;
}

table_format::CommitResult<ManifestLocation> publish_next_manifest(const io::ObjectStore& store,
                                                                   const table_format::CommitHandler& handler,
                                                                   const objstore::Path& base, NextManifest& next,
                                                                   const ManifestBuildOptions& options,
                                                                   table_format::ManifestNamingScheme scheme,
                                                                   const table_format::ManifestWriter& writer,
                                                                   const std::function<Status()>* before_publish,
                                                                   const std::function<void()>* after_publish) {
  std::optional<std::vector<IndexMetadata>> indices;
  if (!next.indices.empty()) indices = next.indices;
  return finalize_and_commit_manifest(store, handler, base, next.manifest, std::move(indices), options, scheme,
                                      writer, before_publish, after_publish);
}

namespace {

// Whether the handler publishes a version only after its manifest writer has returned (the
// writer fills a staging name or memory), so that what the writer waits for is durable
// before anything can name it.
bool publishes_after_writer(const table_format::CommitHandler& handler) {
  return dynamic_cast<const table_format::RenameCommitHandler*>(&handler) != nullptr ||
         dynamic_cast<const table_format::ConditionalPutCommitHandler*>(&handler) != nullptr;
}

// What of an append's new data files this commit makes durable: the write that made them
// may have left their folder entries (always synced here) and their bytes (synced when the
// write says so) to it, and every file a manifest names is on disk, under its name, before
// the manifest is published.
struct AppendedFiles {
  objstore::Path folder;
  std::vector<objstore::Path> files;
  // Their puts, when the write left them running (CommitConfig::appended_puts).
  std::shared_ptr<io::DeferredPuts> puts;
};

std::optional<AppendedFiles> appended_files(const objstore::Path& base, const Transaction& txn, bool sync_files) {
  const auto* append = txn.operation.get_if<op::Append>();
  if (append == nullptr) return std::nullopt;
  std::optional<AppendedFiles> out;
  for (const auto& fragment : append->fragments) {
    for (const auto& file : fragment.files) {
      if (!out) out.emplace(AppendedFiles{base.child("data"), {}, nullptr});
      if (!sync_files) break;
      out->files.push_back(out->folder.child(file.path));
    }
    if (out && !sync_files) break;
  }
  return out;
}

Status sync_data_folder(const io::ObjectStore& store, const objstore::Path& folder) {
  VIMRA_TRY(store.inner->sync_folder(folder));
  return {};
}

// Syncs the bytes of files first, first + stride, ...
Status sync_data_files(const io::ObjectStore& store, const std::vector<objstore::Path>& files, size_t first,
                       size_t stride) {
  for (size_t i = first; i < files.size(); i += stride) {
    VIMRA_TRY(store.inner->sync_contents(files[i]));
  }
  return {};
}

// At most this many blocking tasks sync one commit's data files.
constexpr size_t kFileSyncTasks = 8;

// A joined task's own outcome; a task that ended without one is Internal "{what} did not
// finish".
template <typename T, typename E>
Result<T> finished(std::expected<std::expected<T, E>, rt::JoinError> joined, std::string_view what,
                   std::source_location loc = std::source_location::current()) {
  if (!joined) return std::unexpected(VimraError::internal(fmt::format("{} did not finish", what), loc));
  if (!*joined) return std::unexpected(rt::convert_error<VimraError>(std::move(*joined).error(), loc));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**joined);
  }
}

// The data folder's and the data files' syncs, each task's outcome in turn; a task that
// did not finish is a failure.
Status sync_appended(const io::ObjectStore& store, const AppendedFiles& appended) {
  // A file not yet stored has nothing to sync, and its folder entry may not be there yet.
  if (appended.puts) VIMRA_TRY(appended.puts->wait());
  std::vector<rt::Future<Status>> tasks;
  const size_t stride = std::min(appended.files.size(), kFileSyncTasks);
  for (size_t t = 0; t < stride; ++t) {
    tasks.push_back(rt::spawn_blocking(
        [&store, &files = appended.files, t, stride] { return sync_data_files(store, files, t, stride); }));
  }
  Status outcome = sync_data_folder(store, appended.folder);
  for (auto& task : tasks) {
    Status joined = finished(task.get(), "the data files' sync");
    if (outcome && !joined) outcome = std::move(joined);
  }
  return outcome;
}

// A transaction file written on a blocking task while the manifest that names it is built
// and written, and beside it the syncs of the appended data files and their folder. Waited
// for by the handler before the version can appear, and in any case before the
// commit returns.
class PendingTransactionFile {
 public:
  PendingTransactionFile() = default;
  PendingTransactionFile(const PendingTransactionFile&) = delete;
  PendingTransactionFile& operator=(const PendingTransactionFile&) = delete;
  ~PendingTransactionFile() { (void)wait(); }

  // The syncs of the appended data files and their folder, started before the first look.
  void start_syncs(const io::ObjectStore& store, std::optional<AppendedFiles> appended) {
    if (appended) {
      folder_.emplace(rt::spawn_blocking(
          [&store, appended = *std::move(appended)] { return sync_appended(store, appended); }));
    }
  }

  // The transaction file, started once its transaction has passed the conflict checks.
  void start_file(const io::ObjectStore& store, const objstore::Path& base, const Transaction& txn) {
    // The file is written and synced through one descriptor, then its folder entry is
    // synced (on a journalling file system the file's sync has mostly made it durable
    // already, so the second sync is short).
    future_.emplace(rt::spawn_blocking([&store, base, txn]() -> Result<std::string> {
      VIMRA_ASSIGN_OR_RETURN(std::string name, write_transaction_file(store, base, txn, true));
      VIMRA_TRY(store.inner->sync_folder(base.child("_transactions")));
      return name;
    }));
  }

  // The outcome of both; after the first call, the same outcome again.
  Status wait() {
    if (future_) {
      auto written = finished(future_->get(), "the transaction file's write");
      future_.reset();
      if (!written) outcome_ = std::unexpected(std::move(written).error());
    }
    if (folder_) {
      Status synced = finished(folder_->get(), "the data files' sync");
      folder_.reset();
      if (outcome_ && !synced) outcome_ = std::move(synced);
    }
    return outcome_;
  }

  bool failed() const { return !future_ && !folder_ && !outcome_; }

 private:
  std::optional<rt::Future<Result<std::string>>> future_;
  std::optional<rt::Future<Status>> folder_;
  Status outcome_;
};

// How the attempts of one commit write its transaction file, one of three ways. A kind that
// a rebase may change is written anew by each attempt that passes its conflict checks. A
// transaction that no rebase changes is the same in every attempt: its file is written once,
// by the first attempt that passes its conflict checks, and a lost race costs no new file.
// Where the handler publishes only after its writer returns, that file is written beside the
// first attempt's manifest, and the handler waits for it before the version appears (a
// staging handler once the manifest is stored under its staging name): the files' syncs
// overlap, and the transaction file is still durable before the manifest naming it.
class TransactionFileWrites {
 public:
  TransactionFileWrites(const io::ObjectStore& store, const Dataset& working, bool same_every_attempt,
                        bool beside_manifest)
      : store_(store), working_(working), same_every_attempt_(same_every_attempt), beside_manifest_(beside_manifest) {}

  bool beside_manifest() const { return beside_manifest_; }
  // The file written beside the manifest, and the appended data files' syncs started beside it.
  PendingTransactionFile& pending() { return pending_; }

  // The file of `txn`, the attempt's transaction rebased onto the newest version: the name
  // it is stored under.
  Result<std::string> write(const Transaction& txn) {
    if (same_every_attempt_ && written_once_) return *written_once_;
    std::string name;
    if (beside_manifest_) {
      name = write_beside_manifest(txn);
    } else {
      VIMRA_ASSIGN_OR_RETURN(name, write_transaction_file(store_, working_.base, txn));
    }
    if (same_every_attempt_) written_once_ = name;
    return name;
  }

 private:
  // Started on a blocking task, and waited for by the handler before the version appears.
  std::string write_beside_manifest(const Transaction& txn) {
    pending_.start_file(store_, working_.base, txn);
    return transaction_file_name(txn);
  }

  const io::ObjectStore& store_;
  const Dataset& working_;  // the newest version the attempts build on
  const bool same_every_attempt_;
  const bool beside_manifest_;
  std::optional<std::string> written_once_;
  PendingTransactionFile pending_;
};

// How an attempt publishes its manifest: the writer that stores it, and what the handler
// runs after the manifest is written (and, for a handler that stages it, stored under its
// staging name), before the version can appear: the wait for what was started beside the
// manifest (PendingTransactionFile).
//
// Then, on a local disk whose version names are kept, the attempt looks once more for a
// version above the one it built on (a few calls, no read of the folder): the manifest's
// write and sync, and on the first attempt the transaction file and data files it waits
// for, take longer than everything else in an attempt, and a version that appeared
// meanwhile means the publication would lose. Then it stores nothing and builds on the
// newest at once, as after a look that found versions (kCatchUpLooks at most): what it
// races with is the rename alone. That is no lost publication, so no wait follows.
class PublishStep {
 public:
  PublishStep(PendingTransactionFile& pending, const io::ObjectStore& store, const Dataset& working,
              bool handler_waits)
      : pending_(pending), store_(store), working_(working), handler_waits_(handler_waits) {}
  PublishStep(const PublishStep&) = delete;
  PublishStep& operator=(const PublishStep&) = delete;

  // Null for a handler that publishes while its writer runs: it waits for nothing.
  const std::function<Status()>* before_publish() const { return handler_waits_ ? &wait_pending_ : nullptr; }

  const table_format::ManifestWriter writer = table_format::write_manifest;
  // Set for each publication: whether it looks again, and whether that look found a newer
  // version (nothing was published then).
  bool look_again = false;
  bool superseded = false;

 private:
  Status wait_and_look() {
    VIMRA_TRY(pending_.wait());
    if (!look_again) return {};
    auto above = table_format::kept_version_above(working_.base, store_, working_.version());
    if (above && *above) {
      superseded = true;
      return std::unexpected(VimraError::internal("a newer version came first"));
    }
    return {};
  }

  PendingTransactionFile& pending_;
  const io::ObjectStore& store_;
  const Dataset& working_;
  const bool handler_waits_;
  const std::function<Status()> wait_pending_ = [this]() -> Status { return wait_and_look(); };
};

// The dataset the transaction was read from: the given one, else its read version (an
// Overwrite that may not retry always starts from its read version).
Result<Dataset> read_dataset(const Dataset& dataset, const Transaction& transaction, const CommitConfig& config) {
  const bool strict_overwrite = transaction.operation.is<op::Overwrite>() && config.num_retries == 0;
  Dataset working = dataset;
  if ((transaction.read_version != 0 || strict_overwrite) && dataset.version() != transaction.read_version) {
    VIMRA_ASSIGN_OR_RETURN(working, dataset.checkout_by_version(transaction.read_version));
  }
  return working;
}

// How often an attempt lists the versions again when one it listed went before it was
// loaded; each look that finds a file gone follows a cleanup that removed it.
constexpr int kLooksPastACleanup = 8;

// Whether a load failed because its manifest or transaction file is not there (any more).
// A small file's shared load hands its failure to every reader as a generic store error
// that carries the first reader's error as text: a missing object there is known by it.
bool gone_since_listed(const VimraError& e) {
  if (is_missing_object(e) || e.kind() == VimraError::Kind::DatasetNotFound) return true;
  if (e.kind() != VimraError::Kind::IO) return false;
  const std::string text = e.to_string();
  return text.find("Cloned error: VimraError(IO): Object at location ") != std::string::npos &&
         text.find(" not found: ") != std::string::npos;
}

// What others committed since `working`, appended to `concurrent`; `working` becomes the
// newest version. Returns how many versions were found. A cleanup may remove a listed
// version before its manifest or transaction is loaded (it never removes the newest it sees,
// so a newer one is there): the folder is listed again, and the listing no longer names it,
// as it would not have had it been taken after that cleanup. A file that stays missing on
// every look is the error.
Result<size_t> load_since(Dataset& working, std::vector<NewerVersions::Item>& concurrent) {
  for (int look = 1;; ++look) {
    NewerVersions newer = working.load_newer_versions();
    auto collected = newer.transactions.collect();
    Result<Dataset> latest = collected ? newer.latest_dataset() : Result<Dataset>(std::unexpected(collected.error()));
    if (latest) {
      const size_t found = collected->size();
      for (auto& item : *collected) concurrent.push_back(std::move(item));
      working = *std::move(latest);
      return found;
    }
    if (look >= kLooksPastACleanup || !gone_since_listed(latest.error())) return std::unexpected(latest.error());
  }
}

// How many times an attempt looks again for versions committed while it loaded the ones it
// had found.
constexpr int kCatchUpLooks = 8;

// Brings the transaction onto the newest version: what others committed since `working` is
// checked against it, then `working` is the newest version and `txn` the rebased
// transaction, and its transaction file is written (or, for a kind no rebase changes, its
// name taken from the attempt that wrote it: TransactionFileWrites). Returns that file's
// name. When one of the newer versions holds this very transaction, `landed` is that
// version and nothing else is done.
Result<std::string> rebase_onto_newest(const Dataset& initial, Dataset& working, Transaction& txn,
                                       const std::optional<RowIdTreeMap>& affected_rows, TransactionFileWrites& files,
                                       std::optional<uint64_t>& landed, const CommitEnv& env) {
  // An attempt loses when another version appears between its look at the newest and its
  // publish. Loading what others committed takes time in proportion to how much there is
  // (after a long wait, many versions): were that time inside the race, a writer that
  // waited long would lose again and again while the others commit, and wait longer still.
  // So the attempt looks again after each load that found something, until a look finds
  // nothing new (the look itself costs a listing of the names above the newest): its race
  // starts at that look, whatever it loaded before.
  std::vector<NewerVersions::Item> concurrent;
  VIMRA_ASSIGN_OR_RETURN(size_t found, load_since(working, concurrent));
  for (int look = 0; found > 0 && look < kCatchUpLooks; ++look) {
    at(env, kAfterLoadingNewer);
    VIMRA_ASSIGN_OR_RETURN(found, load_since(working, concurrent));
  }
  // A retry of a commit whose version was published but not known durable (the error said
  // the change landed) finds that version among the newer ones: nothing is committed again.
  for (const auto& [version, other] : concurrent) {
    if (other->uuid == txn.uuid) {
      landed = version;
      return std::string();
    }
  }

  const uint64_t read_version = txn.read_version;
  VIMRA_ASSIGN_OR_RETURN(RebaseState state,
                         build_rebase_state(std::move(txn), affected_rows, read_version_of(initial, read_version)));
  for (auto it = concurrent.rbegin(); it != concurrent.rend(); ++it) {
    VIMRA_TRY(check_transaction_conflict(state, *it->second, it->first));
  }
  VIMRA_ASSIGN_OR_RETURN(txn, finish_rebase(std::move(state), working));
  VIMRA_ASSIGN_OR_RETURN(std::string transaction_file, files.write(txn));
  at(env, kAfterTransactionFile);
  return transaction_file;
}

// Whether the version just published as `target` went under a newer one. A cleanup that
// keeps only the newest version frees the numbers below it, so a writer whose look at the
// newest came before two others' commits and that cleanup stores its version in a freed
// number, under the newest, where no later version holds it. A version above a number,
// once one exists, always does (a cleanup never removes the newest it sees): none listed
// above ours means none was there when ours appeared. When one is, the lowest of them
// tells for an append: an append removes no file, so an append above ours that lacks a
// data file ours added did not follow ours. Anything else keeps the publish, since it may
// have followed ours and removed those files.
bool published_under_newer(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                           const Dataset& working, const Transaction& txn, uint64_t target) {
  const auto* append = txn.operation.get_if<op::Append>();
  if (append == nullptr) return false;
  std::unordered_set<std::string> ours;
  for (const auto& f : append->fragments)
    for (const auto& d : f.files) ours.insert(d.path);
  if (ours.empty()) return false;
  const table_format::DatasetParts parts = working.parts();
  // The lowest above ours may go before it is read (a cleanup that saw a newer one): then
  // a version above it is there, and the folder is listed again for the lowest now.
  for (int look = 1;; ++look) {
    auto listing = handler.list_manifest_locations_above(working.base, store, target);
    std::optional<ManifestLocation> lowest;
    for (;;) {
      // Ours is stored already: a look that fails tells nothing, and the publish stands.
      auto listed = listing.next();
      if (!listed) return false;
      if (!*listed || (*listed)->version <= target) break;
      lowest = std::move(**listed);
    }
    if (!lowest) return false;
    auto manifest = table_format::load_listed_manifest(parts, *lowest);
    if (!manifest) {
      if (gone_since_listed(manifest.error()) && look < kLooksPastACleanup) continue;
      return false;
    }
    auto theirs = load_version_transaction(parts, **manifest);
    if (!theirs) {
      if (gone_since_listed(theirs.error()) && look < kLooksPastACleanup) continue;
      return false;
    }
    if (!theirs->second->operation.is<op::Append>()) return false;
    for (const auto& f : *(*manifest)->fragments)
      for (const auto& d : f.files) ours.erase(d.path);
    return !ours.empty();
  }
}

// The next manifest published as version `target`: where it was stored, or none when the
// version went to another writer.
Result<std::optional<ManifestLocation>> publish_attempt(const io::ObjectStore& store,
                                                        const table_format::CommitHandler& handler,
                                                        const Dataset& working, NextManifest& next,
                                                        const ManifestBuildOptions& options,
                                                        table_format::ManifestNamingScheme scheme,
                                                        const table_format::ManifestWriter& writer,
                                                        const std::function<Status()>* before_publish,
                                                        const std::function<void()>* after_publish,
                                                        PendingTransactionFile& pending, uint64_t target,
                                                        const std::string& transaction_file, const bool& superseded) {
  auto published = publish_next_manifest(store, handler, working.base, next, options, scheme, writer, before_publish,
                                         after_publish);
  std::optional<ManifestLocation> location;
  if (published) {
    location = *std::move(published);
  } else if (superseded) {
    // Nothing was published: a newer version came first, and the caller builds on it.
  } else if (pending.failed()) {
    // The transaction file was not written, so no manifest was published: its error.
    VIMRA_TRY(pending.wait());
  } else if (!published.error().is_conflict()) {
    auto settled = settle_unknown_publish(handler, store, working, target, transaction_file);
    if (settled.kind == Settlement::Kind::Ours) {
      VIMRA_TRY(sync_found_version(store, working, target, published.error().error()));
      location = std::move(settled.location);
    } else if (settled.kind == Settlement::Kind::Unknown) {
      // Not there: the version was not published, and the handler's error says why.
      if (!settled.unread || gone_since_listed(*settled.unread)) return std::unexpected(*published.error().error());
      // Neither seen there nor known not to be: the change may have landed. The read-back's
      // failure is the cause, kept whole.
      return std::unexpected(VimraError::io(box_error(std::move(*settled.unread)))
                                 // error text kept as a display: the publishing's failure, a second one, is in the words
                                 .with_context(fmt::format("version {} of {} may be committed: {}. Made again as a new "
                                                           "change it may be applied twice; made again as the same "
                                                           "transaction it lands once. Reading it back failed",
                                                           target, working.uri, published.error().error()->to_string())));
    }
    // Theirs: the version went to another writer, as with a conflict.
  }
  return location;
}

// The version an earlier commit of this transaction published, once it is durable.
Result<CommittedVersion> landed_before(const io::ObjectStore& store, const table_format::CommitHandler& handler,
                                       const Dataset& working, uint64_t version) {
  VIMRA_ASSIGN_OR_RETURN(ManifestLocation location, handler.resolve_version_location(working.base, version, store.inner));
  VIMRA_ASSIGN_OR_RETURN(table_format::Manifest manifest, table_format::load_dataset_manifest(
                                                              store, location, working.uri, working.session->index_cache));
  VIMRA_TRY(sync_found_version(store, working, version, nullptr));
  return CommittedVersion{std::move(manifest), std::move(location), false};
}

// What the session keeps of the version just committed (its transaction, manifest and
// indices), and the auto-cleanup the commit may start: its outcome (false when none ran).
Result<bool> after_commit(const Dataset& working, const Transaction& txn, const NextManifest& next,
                          const ManifestLocation& location, uint64_t target, const CommitConfig& config,
                          const CommitEnv& env) {
  Result<bool> cleaned = false;
  cache_committed_version(working.metadata_cache, txn, next.manifest, location);
  if (!next.indices.empty()) {
    working.index_cache.insert_by_key(table_format::IndexMetadataCacheKey(target),
                                      std::make_shared<const std::vector<IndexMetadata>>(next.indices));
  }
  if (!config.skip_auto_cleanup) {
    // The new version's facts, so that no cleanup of this session reads the manifest
    // back.
    remember_manifest_facts(working, location, next.manifest);
    // A failure leaves the commit successful; the caller may look at it, nothing else does.
    cleaned = auto_cleanup_hook(working, next.manifest, env);
  }
  return cleaned;
}

// The appended data files made durable before the first attempt, or, where the transaction
// file is written beside the manifest, their syncs started beside it.
Status sync_appended_before_attempts(const io::ObjectStore& store, const Dataset& working, const Transaction& txn,
                                     const CommitConfig& config, TransactionFileWrites& files) {
  std::optional<AppendedFiles> appended = appended_files(working.base, txn, config.sync_appended_files);
  if (config.appended_puts) {
    if (appended) {
      appended->puts = config.appended_puts;
    } else {
      // Nothing here syncs those files: they are stored before anything goes on.
      VIMRA_TRY(config.appended_puts->wait());
    }
  }
  if (files.beside_manifest()) {
    files.pending().start_syncs(store, std::move(appended));
    appended.reset();
  }
  if (appended) VIMRA_TRY(sync_appended(store, *appended));
  return {};
}

// What every attempt of one commit uses as the commit was given it.
struct CommitInputs {
  const Dataset& initial;
  const io::ObjectStore& store;
  const table_format::CommitHandler& handler;
  const ManifestBuildOptions& options;
  table_format::ManifestNamingScheme scheme;
  const std::optional<RowIdTreeMap>& affected_rows;
  const CommitEnv& env;
  std::optional<uint64_t> blob_version;
};

// Where the attempts of one commit stand: the newest version they built on, the transaction
// rebased onto it, and the version the last of them aimed at.
struct CommitProgress {
  Dataset working;
  Transaction txn;
  uint64_t target = 0;
};

// What an attempt's looks and publication came to.
struct AttemptOutcome {
  // An earlier commit of this transaction published this version: nothing else was done.
  std::optional<uint64_t> landed;
  // Where the next manifest was stored; none when the version went to another writer.
  std::optional<ManifestLocation> location;
  NextManifest next;
};

// The time the attempt raced others (from its last look at the newest to the end of its
// publication) and the time its publication took, added to the totals.
void add_attempt_times(rt::Instant looked, rt::Instant publishing, rt::Instant published) {
  auto micros = [](auto d) {
    return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  };
  totals().race_us.fetch_add(micros(published - looked), std::memory_order_relaxed);
  totals().publish_us.fetch_add(micros(published - publishing), std::memory_order_relaxed);
}

// One attempt: the transaction brought onto the newest version and the next manifest
// published as the version above it, looked at again while a version that appeared during
// the publication superseded it (PublishStep).
Result<AttemptOutcome> look_and_publish(const CommitInputs& in, CommitProgress& p, TransactionFileWrites& files,
                                        PublishStep& publish) {
  AttemptOutcome out;
  for (int looks = 0;; ++looks) {
    VIMRA_ASSIGN_OR_RETURN(std::string transaction_file,
                           rebase_onto_newest(in.initial, p.working, p.txn, in.affected_rows, files, out.landed,
                                              in.env));
    if (out.landed) return out;
    const rt::Instant looked = in.env.clock->now();

    p.target = p.working.version() + 1;
    if (p.target >> 63) {
      return std::unexpected(VimraError::internal(
          "more than 2^65 versions have been created and so regular version numbers are appearing as 'detached' "
          "versions."));
    }
    VIMRA_ASSIGN_OR_RETURN(out.next, prepare_next_manifest(p.working, in.store, in.handler, p.txn, transaction_file,
                                                           in.options, in.blob_version, p.target,
                                                           !p.working.manifest->writer_version));

    at(in.env, kBeforePublish);
    if (looks == 0) totals().attempts.fetch_add(1, std::memory_order_relaxed);
    const rt::Instant publishing = in.env.clock->now();
    publish.look_again = looks < kCatchUpLooks;
    publish.superseded = false;
    VIMRA_ASSIGN_OR_RETURN(out.location,
                           publish_attempt(in.store, in.handler, p.working, out.next, in.options, in.scheme,
                                           publish.writer, publish.before_publish(), nullptr, files.pending(),
                                           p.target, transaction_file, publish.superseded));
    add_attempt_times(looked, publishing, in.env.clock->now());
    if (out.location || !publish.superseded) return out;
    totals().superseded.fetch_add(1, std::memory_order_relaxed);
  }
}

// Whether the version just published at `location` went under a newer one
// (published_under_newer) and was taken back: no reader takes it for the newest and no
// writer builds on it, and the next attempt goes on from the newest with the same
// transaction and files.
Result<bool> taken_back_from_under_newer(const CommitInputs& in, const CommitProgress& p,
                                         const ManifestLocation& location) {
  if (!published_under_newer(in.store, in.handler, p.working, p.txn, p.target)) return false;
  auto taken_back = in.store.inner->delete_object(location.path);
  if (!taken_back && taken_back.error().kind() == objstore::ErrorKind::NotFound) {
    // A cleanup removed it first, and with it may remove the files only it named: no
    // attempt may name them again. The change did not land; the caller may make it
    // again.
    return std::unexpected(VimraError::retryable_commit_conflict(
        p.target, fmt::format("version {} went under a newer version and a cleanup removed it before it "
                              "was taken back: the change did not land",
                              p.target)));
  }
  VIMRA_TRY(std::move(taken_back));
  return true;
}

// After a lost version: the backoff made (at the first loss) and its slot set from the first
// attempt's length, then a wait of a random number of slots. False, without a wait, when no
// attempt is left.
bool back_off_after_loss(std::optional<SlotBackoff>& backoff, uint32_t attempt, uint32_t attempts, rt::Instant start,
                         const CommitEnv& env) {
  if (!backoff) backoff.emplace(env.backoff());
  if (attempt == 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now() - start).count();
    backoff->set_unit(SlotBackoff::unit_from_elapsed(static_cast<uint64_t>(std::max<int64_t>(elapsed, 0))));
    totals().slot_units.fetch_add(1, std::memory_order_relaxed);
    totals().slot_unit_ms.fetch_add(backoff->unit(), std::memory_order_relaxed);
  }
  if (attempt + 1 >= attempts) return false;
  const uint64_t wait_ms = backoff->next_backoff().count();
  totals().slept_ms.fetch_add(wait_ms, std::memory_order_relaxed);
  env.clock->sleep_for(std::chrono::milliseconds(wait_ms));
  return true;
}

}  // namespace

Result<CommittedVersion> commit_transaction(const Dataset& dataset, const io::ObjectStore& store,
                                            const table_format::CommitHandler& handler, const Transaction& transaction,
                                            const ManifestBuildOptions& options, const CommitConfig& config,
                                            table_format::ManifestNamingScheme scheme,
                                            std::optional<RowIdTreeMap> affected_rows, const CommitEnv& env) {
  VIMRA_TRY(check_stored_text(transaction));
  // The blob part goes in once, before any attempt; the attempts never repeat it.
  VIMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> blob_version,
                         commit_blob_part(dataset, store, handler, transaction, options, config, env));

  const Dataset initial = dataset;
  VIMRA_ASSIGN_OR_RETURN(Dataset working, read_dataset(dataset, transaction, config));
  CommitProgress p{std::move(working), transaction, transaction.read_version + 1};
  const uint32_t attempts = std::max<uint32_t>(config.num_retries, 1);
  const bool same_every_attempt = !rebase_can_change(p.txn.operation);
  TransactionFileWrites files(store, p.working, same_every_attempt,
                              same_every_attempt && publishes_after_writer(handler));
  PublishStep publish(files.pending(), store, p.working, publishes_after_writer(handler));
  VIMRA_TRY(sync_appended_before_attempts(store, p.working, p.txn, config, files));
  const CommitInputs in{initial, store, handler, options, scheme, affected_rows, env, blob_version};
  // Made at the first lost publication: most commits never wait, and seeding one draws from
  // the system's random source.
  std::optional<SlotBackoff> backoff;
  // Read once, just before the first attempt: the first attempt's length sets the slot.
  const rt::Instant start = env.clock->now();

  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    VIMRA_ASSIGN_OR_RETURN(AttemptOutcome outcome, look_and_publish(in, p, files, publish));
    if (outcome.landed) return landed_before(store, handler, p.working, *outcome.landed);
    if (outcome.location) {
      if (VIMRA_TRY(taken_back_from_under_newer(in, p, *outcome.location))) continue;
      at(env, kAfterPublish);
      totals().commits.fetch_add(1, std::memory_order_relaxed);
      Result<bool> cleaned = after_commit(p.working, p.txn, outcome.next, *outcome.location, p.target, config, env);
      return CommittedVersion{std::move(outcome.next.manifest), *std::move(outcome.location), std::move(cleaned)};
    }
    // Lost the version: wait a random number of slots and try again.
    if (!back_off_after_loss(backoff, attempt, attempts, start, env)) break;
  }
  return std::unexpected(VimraError::commit_conflict(
      p.target, fmt::format("Failed to commit the transaction after {} retries.", config.num_retries)));
}

}  // namespace vimra
