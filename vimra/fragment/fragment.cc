#include "vimra/fragment/fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "vimra-core/objstore_error.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/tasks.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-file/file_version.h"
#include "vimra-file/in_place_io.h"
#include "vimra-file/v1/page_table.h"
#include "vimra-file/v1/reader.h"
#include "vimra-table/deletion_file.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/dataset/session.h"
#include "vimra/dataset/dataset.h"
#include "vimra/fragment/query_opened_files.h"
#include "vimra/fragment/value_bounds.h"
#include "vimra/reader/opened_files.h"
#include "vimra/reader/v1_reader.h"

namespace vimra {

namespace {

using datafile::FileReader;

// A data file of version 1 is one whose record says 0.0 to 0.2; every other pair is read as
// a 2.x file, whose own footer then names its version.
bool is_version_1_file(const DataFile& file) { return file.file_major_version == 0 && file.file_minor_version < 3; }

std::vector<int32_t> pre_order_ids(const Schema& schema) {
  std::vector<int32_t> ids;
  for (const Field* f : schema.fields_pre_order())
    if (f->id >= 0) ids.push_back(f->id);
  return ids;
}

}  // namespace

// ---- FileFragment ----

std::vector<FileFragment> Dataset::get_fragments() const {
  auto shared = std::make_shared<const Dataset>(*this);
  std::vector<FileFragment> out;
  for (const auto& f : *manifest->fragments) out.emplace_back(shared, f);
  return out;
}

std::optional<FileFragment> FileFragment::get_by_id(const Dataset& dataset, uint64_t id) {
  for (const auto& f : *dataset.manifest->fragments) {
    if (f.id == id) return FileFragment(std::make_shared<const Dataset>(dataset), f);
  }
  return std::nullopt;
}

Result<uint64_t> FileFragment::physical_rows() const {
  if (metadata().files.empty()) {
    return std::unexpected(
        VimraError::io_from_message(fmt::format("Fragment {} does not contain any data", metadata().id)));
  }
  if (dataset_->manifest->writer_version && metadata().physical_rows) return *metadata().physical_rows;
  auto reader = VIMRA_TRY(open_data_file(metadata().files.front(), nullptr, FragmentOpenOptions{}));
  if (reader == nullptr) {
    return std::unexpected(VimraError::internal(fmt::format(
        "The data file {} did not have any fields contained in the dataset schema", metadata().files.front().path)));
  }
  return reader->len();
}

Result<std::shared_ptr<const DeletionVector>> FileFragment::get_deletion_vector() const {
  if (!metadata().deletion_file) return std::shared_ptr<const DeletionVector>();
  return table_format::load_deletion_vector(dataset_->metadata_cache, *dataset_->object_store, dataset_->base,
                                            metadata().id, *metadata().deletion_file);
}

namespace {

Status damaged_deletions(const Dataset& dataset, const Fragment& fragment, uint64_t deleted, uint64_t physical) {
  auto path = table_format::deletion_file_path(dataset.base, fragment.id, *fragment.deletion_file);
  return std::unexpected(VimraError::corrupt_file(
      path.as_str(), fmt::format("the deletion file of fragment {} deletes {} rows of its {}", fragment.id, deleted,
                                 physical)));
}

}  // namespace

Result<uint64_t> FileFragment::count_deletions(bool record_first) const {
  const auto& file = metadata().deletion_file;
  if (!file) return 0;
  if (record_first && file->num_deleted_rows) return *file->num_deleted_rows;
  auto vector = VIMRA_TRY(get_deletion_vector());
  return vector ? vector->len() : 0;
}

Result<std::pair<uint64_t, uint64_t>> FileFragment::physical_and_deleted_rows(bool record_first) const {
  const Fragment& m = metadata();
  const bool physical_recorded = m.files.empty() || (dataset_->manifest->writer_version && m.physical_rows);
  const bool deletions_recorded = !m.deletion_file || (record_first && m.deletion_file->num_deleted_rows);
  if (physical_recorded || deletions_recorded) {
    // At most one of the two reads anything: nothing to overlap.
    uint64_t physical = VIMRA_TRY(physical_rows());
    uint64_t deleted = VIMRA_TRY(count_deletions(record_first));
    return std::pair{physical, deleted};
  }
  // Both read: the deletion file on a task of its own while the data file is opened here.
  auto deletions = rt::spawn([fragment = *this, record_first]() { return fragment.count_deletions(record_first); });
  Result<uint64_t> physical = physical_rows();
  Result<uint64_t> deleted = join(std::move(deletions));
  if (!physical) return std::unexpected(std::move(physical).error());
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return std::pair{*physical, *deleted};
}

Result<uint64_t> FileFragment::count_rows() const {
  // The deleted rows of the loaded vector, the rows a read leaves out, whatever the record
  // says of their count.
  VIMRA_ASSIGN_OR_RETURN(auto counts, physical_and_deleted_rows(false));
  const auto [physical, deleted] = counts;
  if (deleted > physical) return std::unexpected(damaged_deletions(*dataset_, metadata(), deleted, physical).error());
  return physical - deleted;
}

Result<std::unique_ptr<GenericFileReader>> FileFragment::open_data_file(const DataFile& file, const Schema* projection,
                                                                        const FragmentOpenOptions& options) const {
  OpenedFileCache* cache = opened_files();
  std::shared_ptr<const OpenProjection> plan;
  if (cache != nullptr) plan = cache->plan(dataset_->manifest->schema, projection ? *projection : dataset_->manifest->schema);
  return open_data_file(file, projection, plan.get(), options);
}

std::shared_ptr<const OpenProjection> FileFragment::open_plan(const Schema& projection) const {
  OpenedFileCache* cache = opened_files();
  if (cache == nullptr) return nullptr;
  return cache->plan(dataset_->manifest->schema, projection);
}

OpenedFileCache* FileFragment::opened_files() const {
  return dataset_->session ? dataset_->session->opened_files.get() : nullptr;
}

namespace {

// The dataset fields a version-2 data file gives for the projection: through the open plan
// when there is one (which also maps them to columns), else the projection intersected with
// the file's fields here.
struct FileWanted {
  std::shared_ptr<const Schema> wanted;
  std::shared_ptr<const WantedFields> planned;
};

Result<FileWanted> wanted_of_file(const DataFile& file, const Schema& dataset_schema, const Schema* projection,
                                  const OpenProjection* plan) {
  std::shared_ptr<const Schema> wanted;
  std::shared_ptr<const WantedFields> planned;
  if (plan != nullptr) {
    planned = VIMRA_TRY(plan->wanted(file.fields));
    wanted = planned->schema;
  } else {
    Schema file_schema = dataset_schema.project_by_ids(file.fields.to_vector(), false);
    wanted = std::make_shared<const Schema>(
        VIMRA_TRY((projection ? *projection : dataset_schema).intersect_with(file_schema.fields, true)));
  }
  return FileWanted{std::move(wanted), std::move(planned)};
}

// The dataset fields a version-1 data file gives for the projection; a record that lists no
// fields is damaged.
Result<Schema> wanted_of_legacy_file(const DataFile& file, const Schema& dataset_schema, const Schema* projection) {
  std::vector<int32_t> ids(file.fields.begin(), file.fields.end());
  Schema file_schema = dataset_schema.project_by_ids(ids, false);
  Schema wanted =
      VIMRA_TRY((projection ? *projection : dataset_schema).intersect_with(file_schema.fields, true));
  if (file.fields.empty()) {
    return std::unexpected(VimraError::corrupt_file(file.path, "a version-1 data file record lists no fields"));
  }
  return wanted;
}

// The path of data file `file` under the dataset at `base`. The last few made are kept per
// thread by the two texts they are made of (a pure function of them): a point lookup opens the
// same file query after query, and made anew each open the path was ~5 allocations (with the
// kept decoder plugins, the reader's own path text and the take's list of held tasks,
// peer_queries_bench's lookups went from 424 to 413 allocations a lookup).
std::shared_ptr<const io::Path> data_file_path(const io::Path& base, std::string_view file) {
  struct Made {
    std::string base;
    std::string file;
    io::Path path;
  };
  thread_local RecentValues<std::shared_ptr<const Made>, 8> kept;
  const std::string& base_text = base.as_str();
  if (const auto* found = kept.find([&](const std::shared_ptr<const Made>& m) {
        return m->file == file && m->base == base_text;
      })) {
    return std::shared_ptr<const io::Path>(*found, &(*found)->path);
  }
  auto made = std::make_shared<const Made>(Made{base_text, std::string(file), base.child("data").child(file)});
  kept.put(made);
  return std::shared_ptr<const io::Path>(made, &made->path);
}

// The decoder plugins of the readers a fragment opens: none, so one immutable set serves them
// all, where a set made per open was an allocation of every fresh open.
const encoding::DecoderPluginsRef& no_decoder_plugins() {
  static const encoding::DecoderPluginsRef plugins = std::make_shared<const encoding::DecoderPlugins>();
  return plugins;
}

// The size of a data file whose record holds none (a file written elsewhere), kept in the
// dataset's metadata cache under the file's path once the store has given it.
struct LearnedFileSize {
  uint64_t bytes = 0;
};

// The store is asked at the first open only: the later opens of the file take the size it
// gave. A size of 0 is not kept.
Result<uint64_t> learned_file_size(const Dataset& dataset, const io::Path& path) {
  VimraCache cache = dataset.metadata_cache.with_key_prefix(path.as_str());
  if (auto kept = cache.get<LearnedFileSize>("size")) return kept->bytes;
  const uint64_t bytes = VIMRA_TRY(dataset.object_store->size(path));
  if (bytes != 0) cache.insert<LearnedFileSize>("size", std::make_shared<const LearnedFileSize>(LearnedFileSize{bytes}));
  return bytes;
}

// A small file is read in one request: its pages then come from memory. None for a file
// larger than `limit` or of unknown size.
Result<std::optional<io::Bytes>> read_whole_file(io::FileScheduler& scheduler, std::optional<uint64_t> size,
                                                 uint64_t limit, const std::string& object_path) {
  std::optional<io::Bytes> whole;
  if (size && *size <= limit) {
    // Read on this thread: the open waits for it anyway, and queued it would cost more
    // hand-offs than the bytes.
    whole = VIMRA_TRY(scheduler.read_in_place({0, *size}));
    if (whole->size() != *size) {
      return std::unexpected(VimraError::corrupt_file(
          object_path, fmt::format("the data file holds {} bytes, its record says {}", whole->size(), *size)));
    }
  }
  return whole;
}

// Bytes the opened-file cache is to keep, in a block of about their own size. A read lands
// in a pooled block of the size class above it (up to twice the file, for a file just past
// a class); kept there, the class's slack would stay held for as long as the entry lives and
// the block would be lost to the pool's later reads. Done before anything else shares the
// bytes, so nothing keeps the pooled block alive.
io::Bytes fitted_to_keep(io::Bytes bytes) {
  const std::shared_ptr<const objstore::Block>& block = bytes.block();
  if (block == nullptr || block->capacity() - bytes.size() <= std::max<size_t>(4096, bytes.size() / 16)) return bytes;
  return io::Bytes::copy_of(bytes.data(), bytes.size());
}

// What bytes read whole hold in memory: their block's room, not only their length.
uint64_t held_bytes(const io::Bytes& bytes) {
  return bytes.block() != nullptr ? std::max<uint64_t>(bytes.block()->capacity(), bytes.size()) : bytes.size();
}

// The file's metadata: what an earlier open learned, else read from its bytes in memory or
// through its scheduler. A data file of a fragment holds at most 2^32 - 1 rows.
Result<datafile::CachedFileMetadataRef> data_file_metadata(const OpenedDataFile* known,
                                                           const std::optional<io::Bytes>& whole,
                                                           io::FileScheduler& scheduler, const VimraCache& file_cache,
                                                           const std::string& object_path) {
  datafile::CachedFileMetadataRef metadata;
  if (known) {
    metadata = known->metadata;
  } else {
    metadata = whole ? VIMRA_TRY(FileReader::load_cached_metadata(*whole, object_path, file_cache))
                     : VIMRA_TRY(FileReader::load_cached_metadata(scheduler, file_cache));
  }
  if (metadata->num_rows > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        object_path, fmt::format("a data file of a fragment holds {} rows, more than 2^32 - 1", metadata->num_rows)));
  }
  return metadata;
}

// The scheduler trees of this file's reads, kept with its cache entry: a format 2.0 file's,
// the ones an earlier open kept, none without the cache.
encoding::KeptRootSchedulersRef kept_roots_of(const OpenedDataFile* known, const datafile::CachedFileMetadata& metadata,
                                              OpenedFileCache* cache) {
  encoding::KeptRootSchedulersRef kept_roots;
  if (known) {
    kept_roots = known->kept_roots;
  } else if (auto version = FileReader::version_of(metadata);
             cache != nullptr && version && *version == encoding::VimraFileVersion::V2_0) {
    kept_roots = std::make_shared<encoding::KeptRootSchedulers>(metadata.column_infos);
  }
  return kept_roots;
}

// Which column holds each field: the map an earlier open learned, the cache's shared one for
// these ids, or one of this open alone.
std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column_of(const DataFile& file,
                                                                       const OpenedDataFile* known,
                                                                       OpenedFileCache* cache) {
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column;
  if (known) {
    field_to_column = known->field_to_column;
  } else if (cache != nullptr) {
    field_to_column = cache->shared_map(file.fields, file.column_indices);
  } else {
    auto map = std::make_shared<std::map<uint32_t, uint32_t>>();
    for (size_t i = 0; i < std::min(file.fields.size(), file.column_indices.size()); ++i) {
      if (file.column_indices[i] < 0) continue;
      (*map)[static_cast<uint32_t>(file.fields[i])] = static_cast<uint32_t>(file.column_indices[i]);
    }
    field_to_column = std::move(map);
  }
  return field_to_column;
}

// What the opened-file cache keeps of a file this open learned: its metadata, its column
// map, its reader over the bytes when it was read whole, and what that weighs.
std::shared_ptr<OpenedDataFile> opened_file_entry(const DataFile& file, datafile::CachedFileMetadataRef metadata,
                                                  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column,
                                                  std::shared_ptr<datafile::FileReader> reader, uint64_t whole_bytes,
                                                  uint64_t whole_held, const datafile::FileReaderOptions& reader_options,
                                                  encoding::KeptRootSchedulersRef kept_roots) {
  // Not one block with its count: the cache's held-file slots refer to entries weakly, and
  // an entry let go must give its memory back while a slot still names it.
  std::shared_ptr<OpenedDataFile> entry(new OpenedDataFile());
  entry->metadata = metadata;
  entry->fields.assign(file.fields.begin(), file.fields.end());
  entry->column_indices.assign(file.column_indices.begin(), file.column_indices.end());
  entry->field_to_column = field_to_column;
  if (whole_bytes > 0) {
    entry->in_memory = reader;
    entry->in_memory_version = reader->version();
    entry->held_bytes = whole_held;
  }
  entry->reader_options = reader_options;
  entry->kept_roots = kept_roots;
  // The bytes held, about what the parsed metadata takes beside its encoded size, and the
  // room of the kept scheduler trees.
  entry->charge = entry->held_bytes + 2 * metadata->num_column_metadata_bytes + 1024 +
                  16 * metadata->column_infos.size() + 8 * (file.fields.size() + file.column_indices.size()) +
                  (kept_roots ? kept_roots->budget_bytes() : 0);
  return entry;
}

// The bytes of the pages of the file's columns `columns`.
uint64_t column_bytes(const datafile::CachedFileMetadata& metadata, const std::vector<uint32_t>& columns) {
  uint64_t n = 0;
  for (uint32_t c : columns) {
    if (c >= metadata.column_infos.size() || metadata.column_infos[c] == nullptr) continue;
    const encoding::ColumnInfo& info = *metadata.column_infos[c];
    if (info.buffer_offsets_and_sizes) {
      for (const auto& [offset, size] : *info.buffer_offsets_and_sizes) n += size;
    }
    if (!info.page_infos) continue;
    for (const encoding::PageInfo& page : *info.page_infos) {
      for (const auto& [offset, size] : page.buffer_offsets_and_sizes) n += size;
    }
  }
  return n;
}

// A large file's bytes read whole, in reads of this many bytes (the work looks at its stop
// flag between them), on the background work's own thread: the scans that asked for it go on
// reading it meanwhile, and keep the processor (its reads and first touches of a fresh block
// took the cores of the scan beside them, which then ran several times slower).
constexpr uint64_t kWholeReadChunk = 16 * 1024 * 1024;

// The cache's entry for `file` read whole from `store` (with what the open that made `known`
// learned of it): its bytes in memory and a reader over them.
Result<std::shared_ptr<const OpenedDataFile>> read_whole_for_cache(const io::ObjectStore& store, const io::Path& path,
                                                                   const DataFile& file, const OpenedDataFile& known,
                                                                   const datafile::FileReaderOptions& reader_options,
                                                                   const VimraCache& metadata_cache,
                                                                   const std::atomic<bool>& stopping) {
  const uint64_t size = file.file_size_bytes;
  auto reader = VIMRA_TRY(store.open_reader(path, size));
  const std::string object_path = reader->path().as_str();
  // The size its record gives is the size its opens read it at.
  if (const uint64_t actual = VIMRA_TRY(reader->size()); actual != size) {
    return std::unexpected(VimraError::corrupt_file(
        object_path, fmt::format("the data file holds {} bytes, its record says {}", actual, size)));
  }
  objstore::MutableBytes bytes(static_cast<size_t>(size));
  uint8_t* out = bytes.data();
  bool whole_read = true;
  for (uint64_t at = 0; at < size; at += kWholeReadChunk) {
    if (stopping.load(std::memory_order_relaxed)) {
      whole_read = false;
      break;
    }
    VIMRA_TRY(reader->read_into(at, std::min(size, at + kWholeReadChunk), out + at));
  }
  if (!whole_read) return std::shared_ptr<const OpenedDataFile>();
  io::Bytes whole = std::move(bytes).freeze();
  const uint64_t held = held_bytes(whole);
  auto io = std::make_shared<encoding::InMemoryEncodingsIo>(std::move(whole), FileOrigin(object_path));
  auto in_memory = VIMRA_TRY(FileReader::from_cached_metadata(
      std::move(io), object_path, std::nullopt, no_decoder_plugins(), known.metadata,
      metadata_cache.with_key_prefix(object_path),
                                                              reader_options, known.kept_roots));
  return std::shared_ptr<const OpenedDataFile>(opened_file_entry(file, known.metadata, known.field_to_column,
                                                                 std::move(in_memory), size, held, reader_options,
                                                                 known.kept_roots));
}

// The reads of `scheduler`'s file (the data file `file` of the dataset at `uri`, of `size`
// bytes) on the calling thread, its small reads served from the blocks the session's cache
// holds when there is one.
std::shared_ptr<encoding::EncodingsIo> in_place_io(const std::shared_ptr<io::FileScheduler>& scheduler,
                                                   OpenedFileCache* cache, const std::string& uri, const DataFile& file,
                                                   uint64_t size) {
  if (cache == nullptr || cache->held_blocks() == nullptr || size == 0) {
    return std::make_shared<datafile::InPlaceEncodingsIo>(scheduler);
  }
  const std::shared_ptr<io::HeldBlocks>& blocks = cache->held_blocks();
  // The key is written in a buffer on the stack: a formatted string was an allocation per
  // open of a data file.
  fmt::memory_buffer key;
  fmt::format_to(std::back_inserter(key), "{}\n{}\n{}", uri, file.path, size);
  const uint64_t id = blocks->file_id(std::string_view(key.data(), key.size()));
  return std::make_shared<datafile::InPlaceEncodingsIo>(scheduler, blocks, id, size);
}

}  // namespace

void FileFragment::hold_whole_in_background(const DataFile& file, std::shared_ptr<const OpenedDataFile> known,
                                            const datafile::FileReaderOptions& reader_options) const {
  const std::shared_ptr<Session>& session = dataset_->session;
  if (session == nullptr || session->opened_files == nullptr) return;
  std::shared_ptr<OpenedFileCache> cache = session->opened_files;
  if (!cache->reserve_large(dataset_->uri, file.path, file.file_size_bytes)) return;
  auto work = [cache, store = dataset_->object_store, path = dataset_->base.child("data").child(file.path),
               uri = dataset_->uri, file, known = std::move(known), reader_options,
               metadata_cache = dataset_->metadata_cache](const std::atomic<bool>& stopping) {
    auto entry = read_whole_for_cache(*store, path, file, *known, reader_options, metadata_cache, stopping);
    // A file that cannot be read whole is read as before, by its opens.
    cache->hold_large(uri, file.path, file.file_size_bytes, entry ? std::move(*entry) : nullptr);
  };
  if (!session->background.start_once("hold-whole/" + dataset_->uri + "/" + file.path, std::move(work),
                                      BackgroundWork::Priority::Idle)) {
    cache->hold_large(dataset_->uri, file.path, file.file_size_bytes, nullptr);
  }
}

Result<std::unique_ptr<GenericFileReader>> FileFragment::open_data_file(const DataFile& file, const Schema* projection,
                                                                        const OpenProjection* plan,
                                                                        const FragmentOpenOptions& options) const {
  const Schema& dataset_schema = dataset_->manifest->schema;
  if (is_version_1_file(file)) {
    Schema wanted = VIMRA_TRY(wanted_of_legacy_file(file, dataset_schema, projection));
    if (wanted.fields.empty()) return std::unique_ptr<GenericFileReader>();
    return open_legacy_data_file(file, std::move(wanted));
  }
  auto [wanted, planned] = VIMRA_TRY(wanted_of_file(file, dataset_schema, projection, plan));
  if (wanted->fields.empty()) return std::unique_ptr<GenericFileReader>();

  const datafile::FileReaderOptions reader_options =
      options.file_reader_options.value_or(dataset_->file_reader_options.value_or(datafile::FileReaderOptions{}));
  // What an earlier open of this file learned: a data file never changes once written.
  OpenedFileCache* cache = plan != nullptr ? opened_files() : nullptr;
  std::shared_ptr<const OpenedDataFile> known;
  if (cache != nullptr) {
    known = cache->get(dataset_->uri, file.path, file.file_size_bytes);
    if (known && (known->fields != file.fields || known->column_indices != file.column_indices)) known = nullptr;
  }
  if (cache != nullptr && file.file_size_bytes > kReadWholeFileBytes && (known == nullptr || !known->in_memory)) {
    if (auto whole = cache->large(dataset_->uri, file.path, file.file_size_bytes);
        whole && whole->fields == file.fields && whole->column_indices == file.column_indices) {
      known = std::move(whole);
    } else if (options.hold_large_files && known != nullptr && known->reader_options == reader_options &&
               planned != nullptr && !cache->large_taken(dataset_->uri, file.path, file.file_size_bytes)) {
      // Only a read of most of the file's bytes: one of a few narrow columns of a wide file
      // would hold all the columns it does not read.
      auto version = FileReader::version_of(*known->metadata);
      auto columns = version ? planned->columns(*version, known->field_to_column)
                             : Result<std::shared_ptr<const datafile::ReaderProjection>>(nullptr);
      if (columns && *columns != nullptr &&
          column_bytes(*known->metadata, (*columns)->column_indices) * 2 >= file.file_size_bytes) {
        hold_whole_in_background(file, known, reader_options);
      }
    }
  }
  const uint32_t given_priority = options.scheduler != nullptr ? options.priority.value_or(0) : 0;
  if (known && known->in_memory && known->reader_options == reader_options) {
    // Its bytes are in memory: nothing to open or read.
    // A projection that cannot be mapped is refused by the read, as without the plan.
    auto columns = planned->columns(known->in_memory->version(), known->field_to_column);
    return std::unique_ptr<GenericFileReader>(std::make_unique<V2Reader>(known->in_memory, std::move(wanted),
                                                                         known->field_to_column, given_priority,
                                                                         nullptr, options.scheduler,
                                                                         columns ? std::move(*columns) : nullptr));
  }

  std::shared_ptr<io::ScanScheduler> root = options.scheduler;
  uint32_t priority = 0;
  if (root != nullptr) {
    priority = options.priority.value_or(0);
  } else {
    auto config = VIMRA_TRY(io::SchedulerConfig::for_store(*dataset_->object_store));
    root = VIMRA_TRY(io::ScanScheduler::make(dataset_->object_store, config));
  }
  std::optional<uint64_t> size;
  if (file.file_size_bytes != 0) size = file.file_size_bytes;
  // Another node of the query opened the file already (not to read it whole, which this open
  // would do itself): its handle and metadata serve, under this open's own scheduler.
  const bool reads_whole = size && *size <= options.read_whole_files_up_to;
  if (options.query_files != nullptr && size && !reads_whole) {
    if (auto shared = options.query_files->find(file, reader_options)) {
      auto scheduler = root->open_reader(shared->object, priority);
      // The metadata reads this open would have made: none when the opened-file cache knows
      // the file, else what the first open read.
      if (!known) scheduler->count_stood_for(shared->open_reads);
      std::shared_ptr<encoding::EncodingsIo> io;
      if (options.read_in_place) {
        io = in_place_io(scheduler, cache, dataset_->uri, file, *size);
      } else {
        io = std::make_shared<datafile::VimraEncodingsIo>(scheduler);
      }
      const datafile::FileReader& first = *shared->reader;
      const std::string& object_path = shared->object->path().as_str();
      auto reader = VIMRA_TRY(FileReader::from_cached_metadata(
          std::move(io), object_path, std::nullopt, first.decoder_plugins(), first.metadata(),
          dataset_->metadata_cache.with_key_prefix(object_path), reader_options, first.kept_roots()));
      std::shared_ptr<const datafile::ReaderProjection> columns;
      if (planned != nullptr) {
        if (auto c = planned->columns(reader->version(), shared->field_to_column)) columns = std::move(*c);
      }
      return std::unique_ptr<GenericFileReader>(std::make_unique<V2Reader>(std::move(reader), std::move(wanted),
                                                                           shared->field_to_column, priority,
                                                                           std::move(scheduler), std::move(root),
                                                                           std::move(columns)));
    }
  }
  const std::shared_ptr<const io::Path> path_kept = data_file_path(dataset_->base, file.path.view());
  const io::Path& path = *path_kept;
  const uint64_t open_size = size ? *size : VIMRA_TRY(learned_file_size(*dataset_, path));
  auto scheduler = VIMRA_TRY(root->open_file(path, priority, open_size));
  // The reader's own text, which lives as long as the reader this open hands on: a copy was
  // an allocation per open.
  const std::string& object_path = scheduler->reader()->path().as_str();
  VimraCache file_cache = dataset_->metadata_cache.with_key_prefix(object_path);
  std::optional<io::Bytes> whole =
      VIMRA_TRY(read_whole_file(*scheduler, size, options.read_whole_files_up_to, object_path));
  // Bytes the cache will keep (the entry made below) are fitted first.
  const bool keeps_bytes = cache != nullptr && (!known || !known->in_memory);
  if (whole && keeps_bytes) whole = fitted_to_keep(std::move(*whole));
  const uint64_t whole_held = whole ? held_bytes(*whole) : 0;
  datafile::CachedFileMetadataRef metadata =
      VIMRA_TRY(data_file_metadata(known.get(), whole, *scheduler, file_cache, object_path));
  // Nothing but the metadata has been read through this open's scheduler yet.
  const io::IoStats metadata_reads = scheduler->stats();
  std::shared_ptr<encoding::EncodingsIo> io;
  const uint64_t whole_bytes = whole ? whole->size() : 0;
  if (whole) {
    io = std::make_shared<encoding::InMemoryEncodingsIo>(std::move(*whole), FileOrigin(object_path));
  } else if (options.read_in_place) {
    io = in_place_io(scheduler, cache, dataset_->uri, file, open_size);
  } else {
    io = std::make_shared<datafile::VimraEncodingsIo>(scheduler);
  }
  encoding::KeptRootSchedulersRef kept_roots = kept_roots_of(known.get(), *metadata, cache);
  auto reader = VIMRA_TRY(FileReader::from_cached_metadata(std::move(io), object_path, std::nullopt,
                                                           no_decoder_plugins(), metadata,
                                                           file_cache, reader_options, kept_roots));
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column = field_to_column_of(file, known.get(), cache);
  if (cache != nullptr && (!known || (whole_bytes > 0 && !known->in_memory))) {
    cache->insert(dataset_->uri, file.path, file.file_size_bytes,
                  opened_file_entry(file, metadata, field_to_column, reader, whole_bytes, whole_held, reader_options,
                                    kept_roots));
  }
  std::shared_ptr<const datafile::ReaderProjection> columns;
  if (planned != nullptr) {
    if (auto c = planned->columns(reader->version(), field_to_column)) columns = std::move(*c);
  }
  // Only a record of the manifest, read where it lies, is known by its address; a copy of
  // one is not kept.
  if (options.query_files != nullptr && size && !whole_bytes && record_ != nullptr) {
    auto kept = std::make_shared<QueryOpenedFiles::Entry>();
    kept->keeps_record = dataset_->manifest;
    kept->file = &file;
    kept->object = scheduler->reader();
    kept->reader = reader;
    kept->field_to_column = field_to_column;
    kept->open_reads = metadata_reads;
    options.query_files->keep(std::move(kept));
  }
  return std::unique_ptr<GenericFileReader>(std::make_unique<V2Reader>(std::move(reader), std::move(wanted),
                                                                       std::move(field_to_column), priority,
                                                                       std::move(scheduler), std::move(root),
                                                                       std::move(columns)));
}

Status FileFragment::add_field_sizes(const std::shared_ptr<io::ScanScheduler>& scheduler,
                                     std::unordered_map<uint32_t, uint64_t>& field_bytes) const {
  FragmentOpenOptions options;
  options.scheduler = scheduler;
  for (const auto& file : metadata().files) {
    if (is_version_1_file(file)) continue;
    auto reader = VIMRA_TRY(open_data_file(file, nullptr, options));
    if (reader != nullptr) reader->update_storage_stats(field_bytes);
  }
  return {};
}

Result<std::unique_ptr<GenericFileReader>> FileFragment::open_legacy_data_file(const DataFile& file,
                                                                               Schema wanted) const {
  const Schema& dataset_schema = dataset_->manifest->schema;
  // The file's page table spans its fields' ids, smallest to largest paged one: a list's first
  // entry, when the list does not ascend, would misplace every entry its writer wrote.
  std::vector<int32_t> ids(file.fields.begin(), file.fields.end());
  auto range = datafile::v1::page_field_id_range(dataset_schema, ids);
  if (!range) {
    return std::unexpected(VimraError::corrupt_file(
        file.path, "a version-1 data file record lists no field of the dataset schema that has pages"));
  }
  auto path = dataset_->base.child("data").child(file.path);
  VimraCache file_cache = dataset_->metadata_cache.with_key_prefix(path.as_str());
  auto reader = VIMRA_TRY(LegacyFileReader::open(*dataset_->object_store, path, dataset_schema,
                                                 static_cast<uint32_t>(metadata().id), range->first, range->second,
                                                 &file_cache));
  Schema projected = VIMRA_TRY(reader.schema().project_by_schema(wanted, MissingMode::Fail, true));
  return std::unique_ptr<GenericFileReader>(
      std::make_unique<V1Reader>(std::move(reader), std::make_shared<const Schema>(std::move(projected))));
}

Result<std::vector<std::unique_ptr<GenericFileReader>>> FileFragment::open_data_files(
    const Schema& projection, const OpenProjection* plan, const FragmentOpenOptions& options) const {
  std::vector<std::unique_ptr<GenericFileReader>> readers;
  // The file of each reader: the first few in place, so that a fragment of a file or two
  // (most) makes no list of them.
  std::array<const DataFile*, 4> few_files{};
  std::vector<const DataFile*> more_files;
  auto file_of = [&](size_t i) { return i < few_files.size() ? few_files[i] : more_files[i - few_files.size()]; };
  for (const auto& file : metadata().files) {
    auto reader = VIMRA_TRY(open_data_file(file, &projection, plan, options));
    if (reader != nullptr) {
      if (readers.size() < few_files.size()) {
        few_files[readers.size()] = &file;
      } else {
        more_files.push_back(&file);
      }
      readers.push_back(std::move(reader));
    }
  }
  uint64_t physical = VIMRA_TRY(physical_rows());
  if (physical > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        metadata().files.front().path, fmt::format("fragment {} records {} rows", metadata().id, physical)));
  }
  // Every data file of a fragment holds all its rows: a record that says otherwise would
  // read past a file or give rows the addresses of others.
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->len() == physical) continue;
    return std::unexpected(VimraError::corrupt_file(
        file_of(i)->path, fmt::format("the data file holds {} rows, fragment {} records {}", readers[i]->len(),
                                    metadata().id, physical)));
  }
  std::vector<int32_t> missing;
  if (plan != nullptr && readers.size() == 1 && !readers.front()->is_legacy()) {
    // The plan knows the projection's ids and the file's: no walk of either schema.
    const auto& held = VIMRA_TRY(plan->wanted(file_of(0)->fields))->sorted_ids;
    for (int32_t id : plan->projection_ids())
      if (!std::binary_search(held.begin(), held.end(), id)) missing.push_back(id);
  } else {
    std::set<int32_t> covered;
    for (const auto& r : readers)
      for (int32_t id : pre_order_ids(*r->projection())) covered.insert(id);
    for (int32_t id : pre_order_ids(projection))
      if (!covered.contains(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    std::shared_ptr<const std::vector<int32_t>> legacy_batches;
    if (!readers.empty()) {
      if (const LegacyFileReader* first = readers.front()->try_as_legacy()) {
        legacy_batches = std::shared_ptr<const std::vector<int32_t>>(first->metadata(), &first->metadata()->batch_offsets);
      }
    }
    readers.push_back(std::make_unique<NullReader>(
        std::make_shared<const Schema>(projection.project_by_ids(missing, true)), static_cast<uint32_t>(physical),
        std::move(legacy_batches)));
  }
  return readers;
}

Result<FragmentReader> FileFragment::open(const Schema& projection, const FragmentOpenOptions& options) const {
  const bool stable = (dataset_->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  std::shared_ptr<const OpenProjection> plan = options.plan;
  if (plan == nullptr) plan = open_plan(projection);
  std::vector<std::unique_ptr<GenericFileReader>> readers;
  std::shared_ptr<const DeletionVector> deletions;
  std::shared_ptr<const table_format::RowIdSequence> row_ids;
  if (!metadata().deletion_file && (!stable || !metadata().row_id_meta || metadata().row_id_meta->is_inline())) {
    // Only the data files need reading: nothing to overlap them with, and tasks would cost
    // more hand-offs than a small fragment's reads.
    readers = VIMRA_TRY(open_data_files(projection, plan.get(), options));
    if (stable) row_ids = VIMRA_TRY(load_row_id_sequence(*dataset_, metadata()));
  } else {
    // The three loads run at once; each is awaited, whatever the others do.
    auto self = std::make_shared<const FileFragment>(*this);
    auto projection_copy = std::make_shared<const Schema>(projection);
    auto readers_f = rt::spawn(
        [self, projection_copy, plan, options] { return self->open_data_files(*projection_copy, plan.get(), options); });
    auto deletions_f = rt::spawn([self] { return self->get_deletion_vector(); });
    auto row_ids_f = rt::spawn([self, stable]() -> Result<std::shared_ptr<const table_format::RowIdSequence>> {
      if (!stable) return nullptr;
      return load_row_id_sequence(*self->dataset_, self->metadata());
    });
    auto readers_r = join(std::move(readers_f));
    auto deletions_r = join(std::move(deletions_f));
    auto row_ids_r = join(std::move(row_ids_f));
    readers = VIMRA_TRY(std::move(readers_r));
    deletions = VIMRA_TRY(std::move(deletions_r));
    row_ids = VIMRA_TRY(std::move(row_ids_r));
  }

  if (readers.empty() && !options.with_row_id && !options.with_row_address) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Did not find any data files for schema: {}\nfragment_id={}", projection.to_string(),
                    metadata().id)));
  }
  uint64_t physical = VIMRA_TRY(physical_rows());
  // Row addresses hold 32-bit offsets, and every data file of a fragment holds its rows: a
  // record that says otherwise would read past a file or address rows of other fragments.
  if (physical > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::corrupt_file(
        metadata().files.front().path, fmt::format("fragment {} records {} rows", metadata().id, physical)));
  }
  uint64_t deleted = 0;
  if (deletions != nullptr) {
    deleted = deletions->len();
    // A stored offset past the rows would be read as a row of another fragment's address
    // range, and a count built from it wraps.
    std::optional<uint32_t> max;
    if (const auto* bitmap = deletions->bitmap()) {
      max = bitmap->maximum();
    } else if (const auto* set = deletions->set(); set != nullptr && !set->empty()) {
      max = *std::max_element(set->begin(), set->end());
    }
    if (deleted > physical || (max && *max >= physical)) {
      return std::unexpected(damaged_deletions(*dataset_, metadata(), deleted, physical).error());
    }
  }
  auto reader = VIMRA_TRY(FragmentReader::make(std::move(readers),
                                               plan ? plan->output_schema() : projection_output_schema(projection),
                                               std::move(deletions), std::move(row_ids), metadata().id,
                                               physical - deleted, physical));
  if (plan != nullptr && (options.with_row_id || options.with_row_address)) {
    // The plan made the schema with the row columns once for every fragment it opens.
    if (const auto& schema = plan->output_schema_with(options.with_row_id, options.with_row_address)) {
      return std::move(reader).with_row_columns(options.with_row_id, options.with_row_address, schema);
    }
  }
  if (options.with_row_id) reader = VIMRA_TRY(std::move(reader).with_row_id());
  if (options.with_row_address) reader = VIMRA_TRY(std::move(reader).with_row_address());
  return reader;
}

bool FileFragment::files_held() const {
  OpenedFileCache* cache = opened_files();
  if (cache == nullptr || metadata().files.empty()) return false;
  const table_format::FragmentList& list = dataset_->manifest->fragments;
  const HeldFileSlots* slots = record_ != nullptr && metadata().files.size() == 1 ? cache->held_slots(dataset_->uri, list)
                                                                                   : nullptr;
  if (HeldFileSlots::Slot* slot = slots != nullptr ? slots->slot_of(record_) : nullptr) {
    if (auto known = HeldFileSlots::held(*slot); known && known->in_memory) return true;
  }
  for (const DataFile& file : metadata().files) {
    auto known = cache->get(dataset_->uri, file.path, file.file_size_bytes);
    if (!known || !known->in_memory) return false;
  }
  return true;
}

std::shared_ptr<const void> FileFragment::held_plain_rows(const OpenProjection& plan, const std::vector<RowRange>& ranges,
                                                          bool with_row_id, bool with_row_address,
                                                          FragmentReader::PlainRows& out, const BoundsFilter* skip,
                                                          bool* skipped) const {
  OpenedFileCache* cache = opened_files();
  const auto& manifest = *dataset_->manifest;
  if (cache == nullptr || metadata().files.size() != 1 || metadata().deletion_file || ranges.empty() ||
      (manifest.reader_feature_flags & table_format::kFeatureStableRowIds) != 0 || !manifest.writer_version ||
      !metadata().physical_rows || *metadata().physical_rows > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  const uint64_t physical = *metadata().physical_rows;
  if (!ascending_within(ranges, physical)) return nullptr;
  const DataFile& file = metadata().files.front();
  auto version = datafile::file_version_from_major_minor(file.file_major_version, file.file_minor_version);
  if (!version || *version == encoding::VimraFileVersion::Legacy) return nullptr;
  // Plans are shared by every cache and every thread keeps its last one: the open that held
  // this file may have worked out its fields under another plan of the same schemas, so a
  // plan that has not kept them works them out here (once per plan and field list).
  std::shared_ptr<const WantedFields> worked_out;
  const WantedFields* wanted = plan.kept_wanted(file.fields);
  if (wanted == nullptr) {
    auto made = plan.wanted(file.fields);
    if (!made || *made == nullptr) return nullptr;
    worked_out = std::move(*made);
    wanted = worked_out.get();
  }
  // A projected field the file lacks is read as nulls by the open.
  if (wanted->schema->fields.empty() || !wanted->holds_projection) return nullptr;
  const auto& where = wanted->plain_columns[(with_row_id ? 1 : 0) + (with_row_address ? 2 : 0)];
  if (!where) return nullptr;
  // A record of the manifest's own list finds its entry at its slot, once an earlier read
  // put it there; otherwise (and for a copied record) by the file's key.
  const HeldFileSlots* slots = record_ != nullptr ? cache->held_slots(dataset_->uri, manifest.fragments) : nullptr;
  HeldFileSlots::Slot* slot = slots != nullptr ? slots->slot_of(record_) : nullptr;
  std::shared_ptr<const OpenedDataFile> known;
  if (slot != nullptr) known = HeldFileSlots::held(*slot);
  const bool from_slot = known != nullptr;
  // An entry in a slot was found under this record's key and checked against it before it
  // was put there; the reader options are the dataset's, whose record this may share.
  if (!from_slot) known = cache->get(dataset_->uri, file.path, file.file_size_bytes);
  if (!known || !known->in_memory ||
      known->reader_options != dataset_->file_reader_options.value_or(datafile::FileReaderOptions{}) ||
      (!from_slot && (known->fields != file.fields || known->column_indices != file.column_indices ||
                      known->in_memory->num_rows() != physical))) {
    return nullptr;
  }
  if (slot != nullptr && !from_slot) slots->put(*slot, known);
  const datafile::ReaderProjection* columns =
      wanted->kept_columns(known->in_memory_version, known->field_to_column.get());
  // Plans are shared by every cache: the columns may be kept under an equal map of the cache
  // that first asked (another session's), found by the map's value.
  std::shared_ptr<const datafile::ReaderProjection> found;
  if (columns == nullptr) {
    auto by_value = wanted->columns(known->in_memory_version, known->field_to_column);
    if (!by_value || *by_value == nullptr) return nullptr;
    found = std::move(*by_value);
    columns = found.get();
  }
  const datafile::FileReader::PlainImage* image = known->kept_plain_image(columns);
  std::optional<datafile::FileReader::PlainImage> made;
  if (image == nullptr) {
    made = known->in_memory->plain_image(*columns);
    if (!made) return nullptr;
    image = &*made;
    // The kept projection itself (the same object), so that the entry can hold its key.
    if (auto kept = wanted->columns(known->in_memory_version, known->field_to_column);
        kept && kept->get() == columns) {
      known->keep_plain_image(std::move(*kept), *made);
    }
  }
  if (skip != nullptr && skipped != nullptr && made == std::nullopt) {
    // Bounds are kept with a kept image only: a file whose image is worked out per read is
    // read.
    const std::vector<int32_t>& at = *where;
    const bool none_pass = skip->excludes([&](size_t column) -> std::optional<BoundsFilter::Bounds> {
      if (column >= at.size() || at[column] < 0) return std::nullopt;
      return known->kept_string_bounds(columns, static_cast<size_t>(at[column]));
    });
    if (none_pass) {
      *skipped = true;
      return known;
    }
  }
  // Offsets fit 32 bits (checked above); without stable ids a row's id is its address.
  const uint64_t address_base = uint64_t{static_cast<uint32_t>(metadata().id)} << 32;
  if (!FragmentReader::plain_rows_of_image(*image, *where, ranges,
                                           with_row_id ? std::optional<uint64_t>(address_base) : std::nullopt,
                                           address_base, out)) {
    return nullptr;
  }
  return known;
}

Result<std::optional<FileFragment>> FileFragment::delete_row_offsets(const RoaringBitmap& offsets) && {
  auto current = VIMRA_TRY(get_deletion_vector());
  DeletionVector merged = current ? *current : DeletionVector();
  merged.extend(offsets.to_vector());
  uint64_t n = VIMRA_TRY(physical_rows());
  uint64_t len = merged.len();
  if (len == n && n <= std::numeric_limits<uint32_t>::max() && merged.contains_range(static_cast<uint32_t>(n))) {
    return std::optional<FileFragment>();
  }
  // Any offset at or past the rows is refused, whatever the count: stored, it would make the fragment's live-row count wrong.
  std::vector<uint32_t> beyond;
  uint64_t beyond_count = 0;
  for (auto it = merged.to_sorted_iter(); auto v = it.next();) {
    if (*v >= n) {
      ++beyond_count;
      if (beyond.size() < 5) beyond.push_back(*v);
    }
  }
  if (beyond_count > 0) {
    return std::unexpected(VimraError::internal(fmt::format(
        "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; Deletion vector length: {}; "
        "Examples: [{}]",
        n, len, fmt::join(beyond, ", "))));
  }
  auto deletion_file = VIMRA_TRY(table_format::write_deletion_file(dataset_->base, metadata().id, dataset_->version(),
                                                                   merged, *dataset_->object_store));
  if (record_ != nullptr) own_.emplace(*std::exchange(record_, nullptr));
  own_->deletion_file = std::move(deletion_file);
  return std::optional<FileFragment>(std::move(*this));
}

Result<uint64_t> Dataset::count_rows() const {
  // Fragments whose count the manifest vouches for and that have no deletions are summed
  // here; only the others read anything, as tasks. A fragment without data files is counted
  // as a task too, which fails it as physical_rows does.
  uint64_t known = 0;
  std::vector<FileFragment> fragments;
  for (auto& f : get_fragments()) {
    const Fragment& m = f.metadata();
    if (manifest->writer_version && m.physical_rows && !m.deletion_file && !m.files.empty()) {
      known += *m.physical_rows;
    } else {
      fragments.push_back(std::move(f));
    }
  }
  if (fragments.empty()) return known;
  auto works = rt::stream_from_fn<Work<uint64_t>, VimraError>(
      [fragments = std::move(fragments), i = size_t{0}]() mutable -> Result<std::optional<Work<uint64_t>>> {
        if (i == fragments.size()) return std::optional<Work<uint64_t>>();
        return std::optional<Work<uint64_t>>([f = fragments[i++]]() { return f.count_rows(); });
      });
  auto counts = unordered_window<uint64_t>(std::move(works), 16);
  uint64_t total = known;
  for (;;) {
    auto c = VIMRA_TRY(counts->next());
    if (!c) return total;
    total += *c;
  }
}

}  // namespace vimra
