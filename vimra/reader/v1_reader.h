#pragma once
// The reader of one version-1 data file of a fragment. Row ranges are cut along the file's
// own batches (a piece never needs rows of two batches) into pieces of at most the batch
// size; the stream reads each piece (a few ahead, on the task pool) before it hands out the
// piece's task, which only returns the batch. A take is one task over all its rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/v1/reader.h"
#include "vimra/reader/file_readers.h"

namespace vimra {

// Rows [start, end) of one version-1 batch.
struct V1BatchPiece {
  int32_t batch = 0;
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const V1BatchPiece&) const = default;
};

// The file rows [start, end) as pieces of at most `batch_size` rows, none crossing a batch
// of `batch_offsets` (0, then the running row count after each batch); batches of 0 rows
// give nothing. InvalidInput for a range past the file's rows, or a batch size of 0 with
// rows to cut.
Result<std::vector<V1BatchPiece>> cut_v1_range(std::span<const int32_t> batch_offsets, uint64_t start, uint64_t end,
                                               uint32_t batch_size);
// Every row of the file, cut the same way.
Result<std::vector<V1BatchPiece>> cut_v1_file(std::span<const int32_t> batch_offsets, uint32_t batch_size);

class V1Reader final : public GenericFileReader {
 public:
  V1Reader(datafile::v1::LegacyFileReader reader, std::shared_ptr<const Schema> projection)
      : reader_(std::move(reader)), projection_(std::move(projection)) {}

  std::string debug_string() const override;
  Result<ReadTaskStream> read_range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                          std::shared_ptr<const Schema> projection) const override;
  // Internal "Attempt to perform FilteredRead on v1 files".
  Result<ReadTaskStream> read_ranges_tasks(std::shared_ptr<const std::vector<RowRange>> ranges, uint32_t batch_size,
                                           std::shared_ptr<const Schema> projection) const override;
  Result<ReadTaskStream> read_all_tasks(uint32_t batch_size, std::shared_ptr<const Schema> projection) const override;
  // One task of all the rows, in the order given; the batch size and priority are not used.
  Result<ReadTaskStream> take_all_tasks(std::span<const uint32_t> rows, uint32_t batch_size,
                                        std::shared_ptr<const Schema> projection,
                                        std::optional<uint32_t> priority) const override;
  // Opening refuses a file whose batch offsets do not start at 0 and ascend, so the last
  // offset is its row count.
  uint32_t len() const override { return static_cast<uint32_t>(reader_.num_rows()); }
  const std::shared_ptr<const Schema>& projection() const override { return projection_; }
  // A version-1 file keeps no per-column sizes.
  void update_storage_stats(std::unordered_map<uint32_t, uint64_t>&) const override {}
  std::unique_ptr<GenericFileReader> clone_box() const override {
    return std::make_unique<V1Reader>(reader_, projection_);
  }
  bool is_legacy() const override { return true; }
  Result<const datafile::v1::LegacyFileReader*> as_legacy() const override { return &reader_; }
  const datafile::v1::LegacyFileReader* try_as_legacy() const override { return &reader_; }
  datafile::v1::LegacyFileReader* try_as_legacy_mut() override { return &reader_; }

 private:
  Result<ReadTaskStream> read_pieces(std::vector<V1BatchPiece> pieces, std::shared_ptr<const Schema> projection) const;

  datafile::v1::LegacyFileReader reader_;
  std::shared_ptr<const Schema> projection_;
};

// The batches (all of the same rows) joined column-wise in list order. IO "Cannot merge
// empty batches" for none.
Result<arrow::RecordBatch> merge_batches(const std::vector<arrow::RecordBatch>& batches);

// The rows of `batch` as a take of the whole file returns them (ascending) put back in the
// order of `indices`: row i of the result is row indices[i].
Result<arrow::RecordBatch> reorder_take(const arrow::RecordBatch& ascending, std::span<const uint32_t> indices);

}  // namespace vimra
