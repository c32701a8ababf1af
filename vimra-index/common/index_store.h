#pragma once
// The files of one index: an index kind writes them through an `IndexWriter`, reads them
// through an `IndexReader` and copies, renames and deletes them, all by bare file name,
// through the `IndexStore` of its index directory. Index files are data files of format 2.0;
// older indices may hold version-1 files, which open behind the same reader interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"

namespace vimra::index {

// One index file being written. Used by one task at a time; a writer dropped unfinished, or
// whose finish failed, leaves no readable file.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;
  // The file position before the batch was handed on (its values may be written later,
  // encoders keep them across batches). Batch columns are matched to the schema by name.
  virtual Result<uint64_t> write_record_batch(arrow::RecordBatch batch) = 0;
  virtual Status finish() = 0;
  // As finish, with the pairs added to (or replacing keys of) the schema's metadata.
  virtual Status finish_with_metadata(std::map<std::string, std::string> metadata) = 0;
};

// One opened index file, read by batch number or by row range. Shared; any number of reads
// may run at once.
class IndexReader {
 public:
  virtual ~IndexReader() = default;
  // Batch `batch` of `batch_size` rows (2.x files; the last one shorter, one past the end
  // empty), or the stored batch `batch` (version-1 files, whose batch size is their own).
  virtual Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t batch_size) const = 0;
  // Rows [start, end) as one batch, of the named columns (dotted paths; "_rowid" and
  // "_rowaddr" skipped when the file lacks them) or of all. An end past the file's rows is
  // refused; an empty range gives no rows.
  virtual Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                                const std::optional<std::vector<std::string>>& columns) const = 0;
  // The batches of `batch_size` rows the file holds (version-1 files: its stored batches). A
  // batch size of 0 is InvalidInput.
  virtual Result<uint32_t> num_batches(uint64_t batch_size) const = 0;
  virtual uint64_t num_rows() const = 0;
  // The file's schema with its metadata; the same whatever a read projects.
  virtual const Schema& schema() const = 0;
};

class IndexStore {
 public:
  virtual ~IndexStore() = default;
  virtual std::string debug_string() const = 0;
  // The size of the store object itself (its own class, not this interface's), which the
  // indices over it charge once per measurement with its parts.
  virtual size_t self_size() const = 0;
  // The store's own parts, each shared part counted once per measurement.
  virtual size_t deep_size_of_children(DeepSizeContext& ctx) const = 0;
  // Reads a caller keeps in flight at once. A malformed VIMRA_IO_THREADS is refused.
  virtual Result<uint64_t> io_parallelism() const = 0;
  // A new file under `name` for batches of `schema` (its metadata kept in the file). Nothing
  // is stored under the name until the writer finishes.
  virtual Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name,
                                                              const arrow::SchemaRef& schema) const = 0;
  virtual Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const = 0;
  // The file under the same name in `destination`, replacing one already there.
  virtual Status copy_index_file(std::string_view name, const IndexStore& destination) const = 0;
  // Replaces a file that already has the new name.
  virtual Status rename_index_file(std::string_view name, std::string_view new_name) const = 0;
  virtual Status delete_index_file(std::string_view name) const = 0;
};

using IndexStoreRef = std::shared_ptr<const IndexStore>;

}  // namespace vimra::index
