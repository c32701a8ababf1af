#include "vimra/dataset/dataset.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/rt/window.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/manifest_load.h"
#include "vimra/transaction/transaction_files.h"

namespace vimra {

using table_format::Manifest;
using table_format::ManifestCacheKey;

DatasetVersion DatasetVersion::from_manifest(uint64_t version, unsigned __int128 timestamp_ns) {
  unsigned __int128 seconds = timestamp_ns / 1'000'000'000u;
  auto nanos = static_cast<uint32_t>(timestamp_ns - seconds * 1'000'000'000u);
  DatasetVersion out{version, {}, {}};
  if (seconds <= static_cast<unsigned __int128>(INT64_MAX) &&
      table_format::utc_seconds_in_range(static_cast<int64_t>(seconds))) {
    out.timestamp = {static_cast<int64_t>(seconds), nanos};
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Dataset

namespace {
// A fragment id above 32 bits cut to 32 would alias another fragment in bitmaps and row addresses: refused.
Status check_fragment_ids(const Manifest& manifest, const ManifestLocation& location) {
  for (const auto& f : *manifest.fragments) {
    if (f.id > UINT32_MAX) {
      return std::unexpected(VimraError::corrupt_file(location.path.as_str(),
                                                      fmt::format("fragment id {} does not fit in 32 bits", f.id)));
    }
  }
  return {};
}
}  // namespace

const RoaringBitmap& Dataset::fragment_bitmap() const {
  static const RoaringBitmap kNone;
  return manifest->fragments ? manifest->fragments->id_bitmap() : kNone;
}

Result<Dataset> Dataset::from_manifest(io::ObjectStoreRef store, objstore::Path base, std::string uri,
                                       std::shared_ptr<const Manifest> manifest, ManifestLocation location,
                                       std::shared_ptr<Session> session, CommitHandlerRef commit_handler,
                                       std::optional<datafile::FileReaderOptions> file_reader_options) {
  VIMRA_TRY(check_fragment_ids(*manifest, location));
  Dataset d;
  d.metadata_cache = session->file_metadata_cache.with_key_prefix(uri);
  d.index_cache = session->index_cache.with_key_prefix(uri);
  d.tags = Tags(store, base, commit_handler);
  d.object_store = std::move(store);
  d.base = std::move(base);
  d.uri = std::move(uri);
  d.manifest = std::move(manifest);
  d.manifest_location = std::move(location);
  d.session = std::move(session);
  d.commit_handler = std::move(commit_handler);
  d.file_reader_options = std::move(file_reader_options);
  return d;
}

bool Dataset::is_legacy_storage() const {
  auto v = datafile::parse_file_version(manifest->data_storage_format.version);
  return v && *v == encoding::VimraFileVersion::Legacy;
}

Result<uint64_t> Dataset::latest_version_id() const {
  auto location = VIMRA_TRY(commit_handler->resolve_latest_location(base, *object_store));
  return location.version;
}

namespace {
// A checkout reads a version listed or resolved before: a manifest gone since is the store's
// error as it came, not a dataset that is not there.
constexpr table_format::ManifestLoadRules kCheckoutLoad{.check_reader_flags = true,
                                                        .missing_as_dataset_not_found = false};

bool already_checked_out(const Dataset& d, const ManifestLocation& location) {
  return d.manifest->version == location.version &&
         d.manifest_location.naming_scheme == location.naming_scheme && location.e_tag &&
         d.manifest_location.e_tag && *location.e_tag == *d.manifest_location.e_tag;
}
}  // namespace

Result<std::pair<std::shared_ptr<const Manifest>, ManifestLocation>> Dataset::latest_manifest() const {
  auto location = VIMRA_TRY(commit_handler->resolve_latest_location(base, *object_store));
  // The handle's own manifest first: the same version, and it may carry what the cached
  // copy leaves out (its fragments' encodings, which the next commit reuses).
  if (already_checked_out(*this, location)) return std::pair{manifest, manifest_location};
  if (auto hit = metadata_cache.get_by_key(ManifestCacheKey(location))) return std::pair{hit, std::move(location)};
  // Loaded as a checkout loads it: a version whose reader flags this build does not know is
  // refused here too, rather than read with rules it does not follow.
  auto loaded = VIMRA_TRY(table_format::load_dataset_manifest(*object_store, location, uri, session->index_cache,
                                                              kCheckoutLoad));
  return std::pair{std::make_shared<const Manifest>(std::move(loaded)), std::move(location)};
}

Status Dataset::checkout_latest() {
  auto [latest, location] = VIMRA_TRY(latest_manifest());
  VIMRA_TRY(check_fragment_ids(*latest, location));
  manifest = std::move(latest);
  manifest_location = std::move(location);
  return {};
}

Result<Dataset> Dataset::checkout_version(const Ref& ref) const {
  if (const auto* n = std::get_if<uint64_t>(&ref.value)) return checkout_by_version(*n);
  uint64_t v = VIMRA_TRY(tags.get_version(std::get<std::string>(ref.value)));
  return checkout_by_version(v);
}

Result<Dataset> Dataset::checkout_by_version(uint64_t v) const {
  auto location = VIMRA_TRY(commit_handler->resolve_version_location(base, v, object_store->inner));
  if (already_checked_out(*this, location)) return *this;
  auto loaded = VIMRA_TRY(table_format::load_dataset_manifest(*object_store, location, uri, session->index_cache,
                                                              kCheckoutLoad));
  return from_manifest(object_store, base, uri, std::make_shared<const Manifest>(std::move(loaded)), std::move(location),
                       session, commit_handler, file_reader_options);
}

Result<std::vector<DatasetVersion>> Dataset::list_versions() const {
  auto locations = commit_handler->list_manifest_locations(base, *object_store, false);
  std::vector<DatasetVersion> out;
  for (;;) {
    auto next = VIMRA_TRY(locations.next());
    if (!next) break;
    // Only the version and time are read: a version a newer engine wrote is listed too.
    auto m = VIMRA_TRY(table_format::load_dataset_manifest(
        *object_store, *next, uri, session->index_cache,
        {.check_reader_flags = false, .missing_as_dataset_not_found = false}));
    out.push_back(DatasetVersion::from_manifest(m.version, m.timestamp_ns));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

Result<std::optional<Dataset>> Dataset::open_blob_dataset() const {
  if (!manifest->blob_dataset_version) return std::optional<Dataset>();
  objstore::Path blob_base = base.child("_blobs");
  std::string blob_uri = uri + "/_blobs";
  auto location =
      VIMRA_TRY(commit_handler->resolve_version_location(blob_base, *manifest->blob_dataset_version, object_store->inner));
  // Reader flags checked: blob data of a format this build does not know would be read by rules it does not follow.
  auto loaded = VIMRA_TRY(table_format::load_dataset_manifest(*object_store, location, blob_uri, session->index_cache));
  auto d = VIMRA_TRY(from_manifest(object_store, std::move(blob_base), std::move(blob_uri),
                                   std::make_shared<const Manifest>(std::move(loaded)), std::move(location), session,
                                   commit_handler, file_reader_options));
  return std::optional<Dataset>(std::move(d));
}

table_format::DatasetParts Dataset::parts() const {
  return table_format::DatasetParts{object_store, base, uri, metadata_cache, session->index_cache};
}

Result<std::pair<uint64_t, std::shared_ptr<const Transaction>>> load_version_transaction(const Dataset& dataset,
                                                                                         const Manifest& manifest) {
  return load_version_transaction(dataset.parts(), manifest);
}

// ---------------------------------------------------------------------------------------
// Newer versions

namespace {

using LatestHandoff = std::pair<std::shared_ptr<const Manifest>, ManifestLocation>;
using Item = NewerVersions::Item;

// The loads of one listed version, the manifest stage handing the newest manifest over.
struct ListedLoads {
  table_format::DatasetParts parts;
  table_format::ManifestLocationStream listing;
  uint64_t threshold = 0;
  std::optional<rt::OneshotSender<LatestHandoff>> handoff;
  bool first = true;
};

}  // namespace

NewerVersions::NewerVersions(const Dataset& base, io::EngineStream<Item> stream,
                             rt::OneshotReceiver<LatestHandoff> latest)
    : transactions(std::move(stream)), base_(std::make_shared<const Dataset>(base)), latest_(std::move(latest)) {}

Result<Dataset> NewerVersions::latest_dataset() {
  auto received = latest_.recv();
  if (!received) return *base_;
  return Dataset::from_manifest(base_->object_store, base_->base, base_->uri, std::move(received->first),
                                std::move(received->second), base_->session, base_->commit_handler,
                                base_->file_reader_options);
}

NewerVersions Dataset::load_newer_versions() const {
  auto [sender, receiver] = rt::oneshot<LatestHandoff>();
  auto state = std::make_shared<ListedLoads>();
  state->parts = parts();
  state->threshold = manifest->version;
  state->handoff.emplace(std::move(sender));
  state->listing = commit_handler->list_manifest_locations_above(base, *object_store, state->threshold);
  size_t limit = table_format::newer_versions_load_limit(*object_store);

  // Two windows, one after the other: the listing, filtered, becomes the manifest loads (the
  // first hands its manifest over), and each finished manifest load becomes its transaction
  // load, each window with at most `limit` loads unfinished, 2 * `limit` in all. The second
  // asks the first for a manifest only while it has room. (One window of `limit` pieces, each
  // a manifest load and then its transaction load, has the same items but half as many loads
  // in flight: commit_bench's 64 newer versions on local files took 0.83-1.00 ms that way,
  // 0.70-0.77 ms this way, with the machine's load at 7.)
  auto manifests = rt::stream_from_fn<rt::Work<std::shared_ptr<const Manifest>, VimraError>, VimraError>(
      [state]() -> Result<std::optional<rt::Work<std::shared_ptr<const Manifest>, VimraError>>> {
        using ManifestWork = rt::Work<std::shared_ptr<const Manifest>, VimraError>;
        for (;;) {
          auto listed = state->listing.next();
          // An error ends the listing as its end does: a handoff nobody took is released.
          if (!listed) state->handoff.reset();
          auto next = VIMRA_TRY(std::move(listed));
          if (!next) {
            // Nothing more listed: a handoff nobody took is released.
            state->handoff.reset();
            return std::optional<ManifestWork>();
          }
          // The listing comes newest first: past the first version at or below the
          // threshold there is nothing newer, so the older versions are not pulled (a local
          // listing looks at each pulled file).
          if (next->version <= state->threshold) {
            state->handoff.reset();
            return std::optional<ManifestWork>();
          }
          std::optional<rt::OneshotSender<LatestHandoff>> sender;
          if (state->first) {
            state->first = false;
            sender = std::move(state->handoff);
            state->handoff.reset();
          }
          auto shared_sender = std::make_shared<std::optional<rt::OneshotSender<LatestHandoff>>>(std::move(sender));
          ManifestWork work = [parts = state->parts, location = *std::move(next),
                               shared_sender]() mutable -> Result<std::shared_ptr<const Manifest>> {
            auto load = table_format::load_listed_manifest(parts, location);
            if (!load) shared_sender->reset();
            auto loaded = VIMRA_TRY(std::move(load));
            if (*shared_sender) {
              // A receiver that is gone is no error.
              (void)std::move(**shared_sender).send(LatestHandoff{loaded, location});
              shared_sender->reset();
            }
            return loaded;
          };
          return std::optional<ManifestWork>(std::move(work));
        }
      });
  auto loaded = std::make_shared<rt::BoxStream<std::shared_ptr<const Manifest>, VimraError>>(
      rt::unordered_window<std::shared_ptr<const Manifest>, VimraError>(std::move(manifests), limit,
                                                                       join_error_map()));
  auto transactions = rt::stream_from_fn<rt::Work<Item, VimraError>, VimraError>(
      [loaded, parts = state->parts]() -> Result<std::optional<rt::Work<Item, VimraError>>> {
        auto manifest = VIMRA_TRY((*loaded)->next());
        if (!manifest) return std::optional<rt::Work<Item, VimraError>>();
        rt::Work<Item, VimraError> work = [parts, manifest = *std::move(manifest)]() -> Result<Item> {
          return load_version_transaction(parts, *manifest);
        };
        return std::optional<rt::Work<Item, VimraError>>(std::move(work));
      });
  auto window = rt::unordered_window<Item, VimraError>(std::move(transactions), limit, join_error_map());
  return NewerVersions(*this, io::EngineStream<Item>(std::move(window)), std::move(receiver));
}

}  // namespace vimra
