#pragma once
// The reader of a data file: opened from the file's metadata (shared through the engine
// cache), it turns a row selection and a projection into a stream of decoded batches.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/once_cell.h"
#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-encoding/read_batch_task.h"
#include "vimra-file/file_reader_options.h"
#include "vimra-file/metadata.h"
#include "vimra-file/projection.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/scheduler.h"

namespace vimra::datafile {

using io::ReadBatchParams;

// The decoders' page reads over one file's scheduler.
class VimraEncodingsIo final : public encoding::EncodingsIo {
 public:
  explicit VimraEncodingsIo(std::shared_ptr<io::FileScheduler> file) : file_(std::move(file)) {}
  // Ranges in any order: the scheduler is asked in ascending order and the buffers come
  // back in the order asked. A request the scheduler drops unanswered fails.
  io::ReadFuture submit_request(std::vector<io::ByteRange> ranges, uint64_t priority) override;
  io::ReadFuture submit_request_into(std::vector<io::ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                     uint64_t priority) override {
    return file_->submit_into(std::move(ranges), std::move(targets), priority);
  }
  bool reads_into_targets() const override { return true; }
  const std::shared_ptr<io::FileScheduler>& file() const { return file_; }
  std::string debug_string() const;

 private:
  std::shared_ptr<io::FileScheduler> file_;
};

// The batches a file reader hands out, with their schema.
struct FileBatchStream {
  arrow::SchemaRef schema;
  BoxStream<arrow::RecordBatch> stream;
};

class FileReader {
 public:
  // Loads the metadata through `cache` scoped by the file's path (one load per file and
  // cache at a time) and builds a reader with the whole-schema projection.
  static Result<std::shared_ptr<FileReader>> open_cached(std::shared_ptr<io::FileScheduler> file,
                                                         const VimraCache& cache, FileReaderOptions options);
  // The cached record under the empty key of `cache`, read on a miss.
  static Result<CachedFileMetadataRef> load_cached_metadata(io::FileScheduler& file, const VimraCache& cache);
  // The same for a file whose bytes are all in memory: a miss decodes them, no I/O.
  static Result<CachedFileMetadataRef> load_cached_metadata(const io::Bytes& whole_file, const std::string& path,
                                                            const VimraCache& cache);
  // The format a file's version pair names: (0, 3) is 2.0, (2, 1) is 2.1; any other pair is
  // refused.
  static Result<VimraFileVersion> version_of(const CachedFileMetadata& metadata);
  // No I/O. Only the pairs (0, 3) and (2, 1) make a reader; a given projection is checked.
  // With `kept_roots` (made for this metadata's columns) the reads' scheduler trees are kept
  // there and shared with every reader given the same set.
  static Result<std::shared_ptr<FileReader>> from_cached_metadata(
      std::shared_ptr<encoding::EncodingsIo> io, const std::string& path, std::optional<ReaderProjection> projection,
      encoding::DecoderPluginsRef decoder_plugins, CachedFileMetadataRef metadata, const VimraCache& cache,
      FileReaderOptions options, encoding::KeptRootSchedulersRef kept_roots = nullptr);

  // Refusals (projection, rows out of the file, a null index) come back here, before
  // anything is scheduled; read and decode failures arrive through the stream.
  Result<encoding::ReadTaskStream> read_ranges(const ReadBatchParams& params, uint32_t batch_size,
                                              std::optional<ReaderProjection> projection,
                                              const std::string& filter = {}) const;
  // The same for a projection the caller keeps (none is copied).
  Result<encoding::ReadTaskStream> read_ranges(const ReadBatchParams& params, uint32_t batch_size,
                                              const ReaderProjection& projection,
                                              const std::string& filter = {}) const;
  // Up to `batch_readahead` batches decode at once (0 counts as 1), delivered in order.
  Result<FileBatchStream> read_stream_with_projection(const ReadBatchParams& params, uint32_t batch_size,
                                                        uint32_t batch_readahead, ReaderProjection projection,
                                                        const std::string& filter = {}) const;
  Result<FileBatchStream> read_stream_projected(const ReadBatchParams& params, uint32_t batch_size,
                                                  uint32_t batch_readahead, const std::string& filter = {}) const;
  // A file held in memory whose projected columns all keep their rows as plain values
  // (fixed-width ones, or strings and bytes as plain end positions beside their bytes): the
  // plan of those columns over the image, so a caller can copy rows straight out of it. None
  // for any other file or projection (its reads then take read_ranges).
  struct PlainImage {
    std::shared_ptr<const encoding::v2_0::PlainViewPlan> plan;
    objstore::Bytes image;
  };
  std::optional<PlainImage> plain_image(const ReaderProjection& projection) const;
  // The bytes of global buffer `index` (0 is the file descriptor), read as one request. An
  // index past the file's buffers is InvalidInput; a read failure comes back as it is.
  Result<objstore::Bytes> read_global_buffer(uint32_t index) const;

  // The projection given at the open, else the file's whole schema, made at the first call:
  // a reader opened for a projection of its own (a fragment's read) never needs it.
  const ReaderProjection& base_projection() const;
  // The base projection when it is made already (given at the open or asked for since).
  const ReaderProjection* base_projection_if_made() const { return base_projection_.get(); }
  uint64_t num_rows() const { return num_rows_; }
  const CachedFileMetadataRef& metadata() const { return metadata_; }
  const encoding::DecoderPluginsRef& decoder_plugins() const { return decoder_plugins_; }
  VimraFileVersion version() const { return version_; }
  const VimraCache& cache() const { return *cache_; }
  const FileReaderOptions& options() const { return options_; }
  const encoding::KeptRootSchedulersRef& kept_roots() const { return kept_roots_; }
  // What its reads go through.
  const std::shared_ptr<encoding::EncodingsIo>& io() const { return scheduler_; }
  std::string debug_string() const;

 private:
  // Only from_cached_metadata makes a reader: one heap block with its shared count.
  struct Made {
    explicit Made() = default;
  };

 public:
  explicit FileReader(Made) {}

 private:
  // The batches of `rows` (any order, repeats allowed) when the projected columns all keep
  // their rows as plain values, read on the calling thread; none for any other read.
  std::optional<std::vector<arrow::RecordBatch>> plain_take(std::span<const uint64_t> rows, uint32_t batch_size,
                                                            const ReaderProjection& p) const;
  std::shared_ptr<encoding::EncodingsIo> scheduler_;
  mutable rt::OnceCell<ReaderProjection> base_projection_;
  uint64_t num_rows_ = 0;
  CachedFileMetadataRef metadata_;
  encoding::DecoderPluginsRef decoder_plugins_;
  std::shared_ptr<const VimraCache> cache_;
  FileReaderOptions options_;
  VimraFileVersion version_ = VimraFileVersion::V2_0;
  encoding::KeptRootSchedulersRef kept_roots_;
};

}  // namespace vimra::datafile
