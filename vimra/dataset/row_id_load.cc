#include "vimra/dataset/row_id_load.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "platform/rt/pool.h"
#include "vimra-core/objstore_error.h"
#include "vimra-table/row_id_cache_keys.h"
#include "vimra-table/row_id_storage.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

namespace {

using table_format::ExternalFile;
using table_format::Fragment;

// Stored bytes that do not decode to a sequence its segments can serve are damage of the
// file that holds them.
Result<RowIdSequence> as_corrupt(Result<RowIdSequence> read, const objstore::Path& file) {
  if (read || read.error().kind() == VimraError::Kind::CorruptFile) return read;
  return std::unexpected(VimraError::corrupt_file(std::string(file.as_str()), box_error(std::move(read).error())));
}

Result<RowIdSequence> read_external(const objstore::Path& base, const io::ObjectStore& store, const ExternalFile& file) {
  // The stored path is one segment under the base, never a way out of it.
  if (file.path.empty() || file.path == "." || file.path == "..") {
    return std::unexpected(VimraError::corrupt_file(base.as_str(), fmt::format("invalid row id file path `{}`", file.path)));
  }
  objstore::Path path = base.child(file.path);
  if (file.offset > UINT64_MAX - file.size) {
    return std::unexpected(VimraError::corrupt_file(
        path.as_str(), fmt::format("row id range {} + {} is past the largest offset", file.offset, file.size)));
  }
  auto reader = VIMRA_TRY(store.open(path));
  auto bytes = VIMRA_TRY(reader->get_range(file.offset, file.offset + file.size));
  // A read is cut at the object's end: a short answer means the range is not there.
  if (bytes.size() != file.size) {
    return std::unexpected(VimraError::corrupt_file(
        path.as_str(), fmt::format("row ids at {}..{} lie past the end of the file ({} bytes read)", file.offset,
                                   file.offset + file.size, bytes.size())));
  }
  return as_corrupt(table_format::read_row_ids(std::span<const uint8_t>(bytes.data(), bytes.size())), path);
}

}  // namespace

namespace {

// One fragment's sequence through the cache. A load whose asker has given it up by the time
// its bytes are read stores nothing: it ends as an abandoned load, which a caller waiting on
// the same key takes over.
Result<std::shared_ptr<const RowIdSequence>> load_sequence(const VimraCache& metadata_cache, const objstore::Path& base,
                                                           const io::ObjectStore& store, const Fragment& fragment,
                                                           const objstore::Path* manifest,
                                                           const std::atomic<bool>* given_up) {
  if (!fragment.row_id_meta) return std::unexpected(VimraError::internal("Missing row id meta"));
  const auto& meta = *fragment.row_id_meta;
  table_format::RowIdSequenceCacheKey key(fragment.id, meta);
  return metadata_cache.get_or_insert_by_key(key, [&](std::string) -> Result<RowIdSequence> {
    Result<RowIdSequence> read = [&]() -> Result<RowIdSequence> {
      if (const auto* bytes = std::get_if<std::string>(&meta.value)) {
        // Inline bytes are part of the manifest.
        return as_corrupt(table_format::read_row_ids(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())),
                          manifest ? *manifest : base);
      }
      return read_external(base, store, std::get<ExternalFile>(meta.value));
    }();
    if (given_up != nullptr && given_up->load()) throw LoadAbandoned();
    return read;
  });
}

}  // namespace

Result<std::shared_ptr<const RowIdSequence>> load_row_id_sequence(const VimraCache& metadata_cache,
                                                                  const objstore::Path& base,
                                                                  const io::ObjectStore& store,
                                                                  const Fragment& fragment,
                                                                  const objstore::Path* manifest) {
  return load_sequence(metadata_cache, base, store, fragment, manifest, nullptr);
}

RowIdSequenceStream load_row_id_sequences(VimraCache metadata_cache, objstore::Path base,
                                          std::shared_ptr<const io::ObjectStore> store, std::vector<Fragment> fragments,
                                          std::optional<objstore::Path> manifest) {
  using Item = std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>;
  struct State {
    State(VimraCache c, objstore::Path b, std::shared_ptr<const io::ObjectStore> s, std::vector<Fragment> f,
          std::optional<objstore::Path> m)
        : cache(std::move(c)), base(std::move(b)), store(std::move(s)), fragments(std::move(f)), manifest(std::move(m)) {}
    VimraCache cache;
    objstore::Path base;
    std::shared_ptr<const io::ObjectStore> store;
    std::vector<Fragment> fragments;
    std::optional<objstore::Path> manifest;
    size_t next = 0;
    size_t in_flight = 0;
    size_t running = 0;  // tasks spawned and not yet ended
    std::atomic<bool> given_up{false};
    std::optional<size_t> limit;
    std::mutex mu;
    std::condition_variable cv;
    // Finished loads: a value, or the error of a failed one.
    struct Done {
      uint32_t id = 0;
      std::shared_ptr<const RowIdSequence> sequence;
      std::unique_ptr<VimraError> error;
    };
    std::deque<Done> done;
  };
  // Dropping the stream gives up the loads still in flight: one not begun does not begin,
  // one reading stores nothing in the cache, and the drop waits until each has ended, so no
  // load of the stream outlives it.
  struct Owner {
    explicit Owner(std::shared_ptr<State> s) : st(std::move(s)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<State> st;
    ~Owner() {
      st->given_up = true;
      std::unique_lock lock(st->mu);
      if (st->running > 0) {
        rt::detail::BlockingRegion blocking;
        st->cv.wait(lock, [&] { return st->running == 0; });
      }
    }
  };
  auto owner = std::make_shared<Owner>(
      std::make_shared<State>(std::move(metadata_cache), std::move(base), std::move(store), std::move(fragments),
                              std::move(manifest)));
  return rt::stream_from_fn<Item, VimraError>([owner]() -> Result<std::optional<Item>> {
    const std::shared_ptr<State>& st = owner->st;
    if (!st->limit) {
      // At least one load at a time, whatever the setting says.
      st->limit = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*st->store)));
    }
    std::unique_lock lock(st->mu);
    while (st->in_flight < *st->limit && st->next < st->fragments.size()) {
      size_t i = st->next++;
      ++st->in_flight;
      ++st->running;
      rt::spawn([st, i] {
        const Fragment& f = st->fragments[i];
        State::Done d;
        d.id = static_cast<uint32_t>(f.id);
        if (!st->given_up) {
          try {
            auto r = load_sequence(st->cache, st->base, *st->store, f, st->manifest ? &*st->manifest : nullptr,
                                   &st->given_up);
            if (r) {
              d.sequence = std::move(*r);
            } else {
              d.error = std::make_unique<VimraError>(std::move(r).error());
            }
          } catch (const LoadAbandoned&) {
          }
        }
        std::lock_guard g(st->mu);
        st->done.push_back(std::move(d));
        --st->running;
        st->cv.notify_all();
      });
    }
    if (st->in_flight == 0 && st->done.empty()) return std::optional<Item>();
    if (st->done.empty()) {
      // The loads are tasks of the pool: it must know this task waits for them.
      rt::detail::BlockingRegion blocking;
      st->cv.wait(lock, [&] { return !st->done.empty(); });
    }
    State::Done d = std::move(st->done.front());
    st->done.pop_front();
    --st->in_flight;
    if (d.error) return std::unexpected(std::move(*d.error));
    return std::optional<Item>(Item{d.id, std::move(d.sequence)});
  }, rt::AfterError::GoOn);  // a failed load is one item: the others still come, the consumer decides
}

Result<std::shared_ptr<const RowIdIndex>> load_row_id_index(const VimraCache& metadata_cache,
                                                            const objstore::Path& base,
                                                            std::shared_ptr<const io::ObjectStore> store,
                                                            const table_format::Manifest& manifest,
                                                            const objstore::Path* manifest_path) {
  const bool stable = (manifest.reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  if (!stable) return std::shared_ptr<const RowIdIndex>();
  table_format::RowIdIndexCacheKey key(manifest.version);
  return metadata_cache.get_or_insert_by_key(key, [&](std::string) -> Result<RowIdIndex> {
    auto stream = load_row_id_sequences(metadata_cache, base, store, manifest.fragments->to_vector(),
                                        manifest_path ? std::optional<objstore::Path>(*manifest_path) : std::nullopt);
    std::vector<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>> pairs;
    while (auto item = VIMRA_TRY(stream->next())) pairs.push_back(std::move(*item));
    return RowIdIndex::make(pairs, stable);
  });
}

Result<std::shared_ptr<const RowIdSequence>> load_row_id_sequence(const Dataset& dataset, const Fragment& fragment) {
  return load_row_id_sequence(dataset.metadata_cache, dataset.base, *dataset.object_store, fragment,
                              &dataset.manifest_location.path);
}

RowIdSequenceStream load_row_id_sequences(const Dataset& dataset, std::vector<Fragment> fragments) {
  return load_row_id_sequences(dataset.metadata_cache, dataset.base, dataset.object_store, std::move(fragments),
                               dataset.manifest_location.path);
}

Result<std::shared_ptr<const RowIdIndex>> load_row_id_index(const Dataset& dataset) {
  return load_row_id_index(dataset.metadata_cache, dataset.base, dataset.object_store, *dataset.manifest,
                           &dataset.manifest_location.path);
}

}  // namespace vimra
