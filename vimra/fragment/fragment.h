#pragma once
// One fragment of a dataset version: counting its rows, loading its deletions, opening it
// for a projection (one reader per data file that holds projected fields, nulls for the
// rest: vimra/reader/fragment_reader.h reads it back with deletions and row ids applied);
// and marking rows of it deleted. Calls block like the store calls under them.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/schema.h"
#include "vimra-file/file_reader_options.h"
#include "vimra-io/scheduler.h"
#include "vimra-table/fragment.h"
#include "vimra/reader/fragment_reader.h"

namespace vimra {

using table_format::DataFile;
using table_format::Fragment;

class Dataset;
class Updater;
class BoundsFilter;
class OpenedFileCache;
struct OpenedDataFile;
class OpenProjection;
class QueryOpenedFiles;

// The size up to which the readers of small fragments (runs of a scan, a compaction's inputs)
// read a data file in one request and decode it from memory.
constexpr uint64_t kReadWholeFileBytes = 4 * 1024 * 1024;

struct FragmentOpenOptions {
  std::optional<uint32_t> priority;
  // Without one each data file gets a scheduler of its own and priority 0.
  std::shared_ptr<io::ScanScheduler> scheduler;
  std::optional<datafile::FileReaderOptions> file_reader_options;
  bool with_row_id = false;
  bool with_row_address = false;
  // Data files of at most this many bytes (as their records give the size) are read in
  // one request, metadata and pages together, and decoded from memory: for small
  // fragments read whole, where the several scheduled reads and hand-offs of an open cost
  // more than the bytes. 0: never; kReadWholeFileBytes for the readers of small fragments.
  uint64_t read_whole_files_up_to = 0;
  // The data files' pages are read on the thread that decodes them, not by the scheduler's
  // read slots: for a piece of a large fragment read by a task of its own, whose reads
  // the task waits for anyway, side by side with the other pieces.
  bool read_in_place = false;
  // The caller reads the fragment's rows whole, in pieces, and will again (a scan or search of
  // a big fragment): a data file too large to be read whole at the open, which the
  // opened-file cache has room for, is read whole once in the background and later opens read
  // it from memory (OpenedFileCache::reserve_large).
  bool hold_large_files = false;
  // The open plan of the projection over this dataset's schema (FileFragment::open_plan),
  // when the caller opens many fragments with one projection: worked out once for them all.
  // None: the open looks it up itself.
  std::shared_ptr<const OpenProjection> plan;
  // The data files this query's nodes have opened (vimra/fragment/query_opened_files.h): a file
  // found there is not opened again, and a file opened here is kept there. None: every open
  // is its own.
  std::shared_ptr<QueryOpenedFiles> query_files;
};

class FileFragment {
 public:
  FileFragment(std::shared_ptr<const Dataset> dataset, Fragment metadata)
      : dataset_(std::move(dataset)), own_(std::move(metadata)) {}
  // The fragment of `record`, one of the records of `dataset`'s manifest, read where it lies
  // (the dataset keeps it): nothing is copied. The caller vouches that it is the manifest's.
  static FileFragment of_manifest_record(std::shared_ptr<const Dataset> dataset, const Fragment& record) {
    FileFragment f;
    f.dataset_ = std::move(dataset);
    f.record_ = &record;
    return f;
  }

  // The first fragment with the id, in manifest order.
  static std::optional<FileFragment> get_by_id(const Dataset& dataset, uint64_t id);

  const Fragment& metadata() const { return record_ != nullptr ? *record_ : *own_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  uint64_t id() const { return metadata().id; }

  // The manifest's count when a writer version vouches for it, else the first data file's.
  Result<uint64_t> physical_rows() const;
  // The deleted rows: 0 without a deletion file, else the loaded deletion vector's length (a
  // record whose count differs from its file is a damaged file). `record_first`: the count
  // the record keeps, when it keeps one, without reading anything (compaction's statistics).
  Result<uint64_t> count_deletions(bool record_first = false) const;
  // Physical rows and deleted rows, the two counted together (when both read, at once).
  Result<std::pair<uint64_t, uint64_t>> physical_and_deleted_rows(bool record_first = false) const;
  // Physical rows less deleted rows. More deletions than rows is a damaged deletion file.
  Result<uint64_t> count_rows() const;
  // With a filter (SQL text over the table's columns): the rows of this fragment that match
  // it, counted by a scan of the fragment alone; without one, as count_rows().
  Result<uint64_t> count_rows(const std::optional<std::string>& filter) const;
  Result<std::shared_ptr<const DeletionVector>> get_deletion_vector() const;

  Result<FragmentReader> open(const Schema& projection, const FragmentOpenOptions& options) const;
  // Whether the opened-file cache holds every data file of the fragment in memory (as an
  // earlier read of a small fragment leaves it): its read then waits on no I/O.
  bool files_held() const;
  // The rows of `ranges` (ascending, none empty) of `plan`'s projection appended to `out` as
  // FragmentReader::plain_rows gives them, straight from the opened-file cache's entry for
  // the fragment's one data file held in memory: no reader is made. The views live as long as
  // the cache's entry, which the result keeps. None, with `out` as it was, for a fragment that
  // must be opened (several files, a deletion file, stable row ids, a file not held or not
  // plain, a field no file holds).
  // With `skip` (over the output schema with the row columns asked for), a fragment whose held
  // values' bounds show that no row can pass it appends nothing and sets `*skipped`.
  std::shared_ptr<const void> held_plain_rows(const OpenProjection& plan, const std::vector<RowRange>& ranges,
                                              bool with_row_id, bool with_row_address,
                                              FragmentReader::PlainRows& out, const BoundsFilter* skip = nullptr,
                                              bool* skipped = nullptr) const;
  // The plan of `projection` over the dataset's schema from the session's cache of opened
  // files, for FragmentOpenOptions::plan; none without that cache.
  std::shared_ptr<const OpenProjection> open_plan(const Schema& projection) const;
  // Adds, for every column of every data file, the sizes of all buffers of all its pages to
  // its field's entry of `field_bytes` (fields without an entry are skipped). Only file
  // metadata is read, through `scheduler`; version-1 files add nothing.
  Status add_field_sizes(const std::shared_ptr<io::ScanScheduler>& scheduler,
                         std::unordered_map<uint32_t, uint64_t>& field_bytes) const;
  // None when the file holds no field of the projection (none: the dataset schema).
  Result<std::unique_ptr<GenericFileReader>> open_data_file(const DataFile& file, const Schema* projection,
                                                            const FragmentOpenOptions& options) const;

  // Merges the offsets into the fragment's deletions and writes a new deletion file. None
  // when no live row is left. Offsets at or past the physical rows are refused.
  Result<std::optional<FileFragment>> delete_row_offsets(const RoaringBitmap& offsets) &&;

  // An updater giving this fragment new columns (vimra/write/updater.h): reads `columns` (none:
  // every column), writes one new data file under the schema pair (new file, whole dataset).
  Result<Updater> updater(std::optional<std::vector<std::string>> columns,
                          std::optional<std::pair<Schema, Schema>> schemas, std::optional<uint32_t> batch_size) const;

 private:
  Result<std::vector<std::unique_ptr<GenericFileReader>>> open_data_files(const Schema& projection,
                                                                          const OpenProjection* plan,
                                                                          const FragmentOpenOptions& options) const;
  // With a plan (made by the session's cache of opened files) the file's schemas come from
  // it and the file's open goes through that cache.
  Result<std::unique_ptr<GenericFileReader>> open_data_file(const DataFile& file, const Schema* projection,
                                                            const OpenProjection* plan,
                                                            const FragmentOpenOptions& options) const;
  // The session's cache of opened data files; none without a session or with none there.
  OpenedFileCache* opened_files() const;
  // Reads `file` (a data file of this fragment, `known` what its opens learned) whole in the
  // session's background work and holds it in that cache, when the cache has room for it.
  void hold_whole_in_background(const DataFile& file, std::shared_ptr<const OpenedDataFile> known,
                                const datafile::FileReaderOptions& reader_options) const;
  Result<std::unique_ptr<GenericFileReader>> open_legacy_data_file(const DataFile& file, Schema wanted) const;

  FileFragment() = default;

  std::shared_ptr<const Dataset> dataset_;
  // The record: the manifest's, where it lies (record_), or a copy of its own.
  std::optional<Fragment> own_;
  const Fragment* record_ = nullptr;
};

}  // namespace vimra
