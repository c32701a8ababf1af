#pragma once
// The reader of one fragment for one projection: the readers of its data files merged batch
// for batch, with deletions and row ids applied.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/deletion.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-table/read_task.h"
#include "vimra-table/row_id_sequence.h"
#include "vimra/reader/file_readers.h"

namespace vimra {

using table_format::BatchFutureStream;

// The reader of one fragment for one projection.
class FragmentReader {
 public:
  // Version-1 readers (which must then all be version-1 with equal batch counts) are
  // checked here; the flags start false.
  static Result<FragmentReader> make(std::vector<std::unique_ptr<GenericFileReader>> readers,
                                     arrow::SchemaRef output_schema,
                                     std::shared_ptr<const DeletionVector> deletion_vec,
                                     std::shared_ptr<const table_format::RowIdSequence> row_id_sequence,
                                     uint64_t fragment_id, uint64_t num_rows, uint64_t num_physical_rows);

  FragmentReader(FragmentReader&&) = default;
  FragmentReader& operator=(FragmentReader&&) = default;
  // Every per-file reader cloned; the rest shared.
  FragmentReader copy() const;
  // copy(), with every format 2.x file's reader under `root` (V2Reader::under).
  Result<FragmentReader> copy_under(const std::shared_ptr<io::ScanScheduler>& root) const;

  // "Table already has a column named _rowid" when the projection holds one.
  Result<FragmentReader> with_row_id() &&;
  Result<FragmentReader> with_row_address() &&;
  // Both of the above at once, with the output schema they give already made (a plan's,
  // shared by every fragment it opens): `schema` is the output schema with the asked-for
  // columns appended, row id first.
  FragmentReader with_row_columns(bool row_id, bool row_address, arrow::SchemaRef schema) &&;
  // Deleted rows are kept, with null `_rowid` and `_rowaddr`, instead of being dropped.
  FragmentReader& with_make_deletions_null();

  // Physical row offsets [start, end).
  Result<BatchFutureStream> read_range(uint32_t start, uint32_t end, uint32_t batch_size) const;
  // The live rows [start, end), counted over the rows not deleted.
  Result<BatchFutureStream> read_live_range(uint32_t start, uint32_t end, uint32_t batch_size) const;
  // Physical row ranges, ascending; format 2.x only. `then` (when given) runs on each batch,
  // in output order, in the task that decoded it (a filter, while the batch is in cache).
  Result<BatchFutureStream> read_ranges(std::vector<RowRange> ranges, uint32_t batch_size,
                                        table_format::BatchStep then = nullptr) const;
  Result<BatchFutureStream> read_all(uint32_t batch_size) const;
  // The batches of read_all, read and finished on the calling thread: no task is started,
  // which for a small fragment (above all one opened with `read_whole_files_up_to`) costs
  // less than the hand-offs of the streamed read.
  Result<std::vector<arrow::RecordBatch>> read_all_in_place(uint32_t batch_size) const;
  // The batches of read_ranges, read and finished on the calling thread.
  Result<std::vector<arrow::RecordBatch>> read_ranges_in_place(std::vector<RowRange> ranges,
                                                               uint32_t batch_size) const;
  // The rows of `ranges` (ascending, none empty) of one or more fragments as
  // read_ranges_in_place gives them, fragment after fragment, but as views of each fragment's
  // one data file image held in memory: per fragment and column of the output schema, the
  // bytes of its plain fixed-width values, the bytes of its plain strings with each row's end
  // within them, or `_rowid` / `_rowaddr` to be written as `first + offset` over the ranges.
  // For a caller that copies the rows of many small fragments straight into one batch: the
  // fragments share a few vectors, so adding one allocates nothing once they have grown.
  struct PlainRows {
    struct Column {
      // Row ids or addresses: the value of offset 0 (the values are `first + offset`).
      std::optional<uint64_t> first;
      // Its views in `pieces` and, for a string or bytes column, one end per row in `ends` (of
      // its bytes within its views, counted from the first row's start): [from, to) of each.
      size_t pieces_from = 0, pieces_to = 0;
      size_t ends_from = 0, ends_to = 0;
    };
    // Columns per fragment: the output schema's fields.
    size_t num_columns = 0;
    std::vector<uint64_t> rows;   // per fragment
    std::vector<Column> columns;  // num_columns per fragment, fragment after fragment
    std::vector<std::span<const uint8_t>> pieces;
    std::vector<uint64_t> ends;

    size_t num_fragments() const { return rows.size(); }
    const Column& column(size_t fragment, size_t c) const { return columns[fragment * num_columns + c]; }
    std::span<const std::span<const uint8_t>> pieces_of(const Column& c) const {
      return {pieces.data() + c.pieces_from, c.pieces_to - c.pieces_from};
    }
    std::span<const uint64_t> ends_of(const Column& c) const { return {ends.data() + c.ends_from, c.ends_to - c.ends_from}; }
    void clear();
  };
  // Where an output field lies in a plain image (plain_columns): a column of the image, or
  // one of these.
  static constexpr int32_t kPlainRowId = -1;
  static constexpr int32_t kPlainRowAddress = -2;
  // This fragment's rows appended to `out`; false, with `out` as it was, where the read must
  // decode (several files, a file not in memory or not plain, deleted rows kept as nulls or
  // within the ranges, row ids that are not one run). The views live as long as this reader.
  bool plain_rows(const std::vector<RowRange>& ranges, PlainRows& out) const;
  // Where each field of `output` lies in a plain image whose columns are `held`'s fields: the
  // column of the same name and type, or `_rowid` / `_rowaddr` when asked for; none when a
  // field is not there. Worked out once per schema pair by those who read many images.
  static std::optional<std::vector<int32_t>> plain_columns(const arrow::Schema& output, const arrow::Schema& held,
                                                           bool row_id, bool row_address);
  // The same from a held image of a fragment's one data file, its fields where `columns`
  // (plain_columns of the output schema) says, over ranges the caller checked: `id_base` is
  // the value of `_rowid` at offset 0, needed when `columns` names it.
  static bool plain_rows_of_image(const datafile::FileReader::PlainImage& image, std::span<const int32_t> columns,
                                  const std::vector<RowRange>& ranges, std::optional<uint64_t> id_base,
                                  uint64_t address_base, PlainRows& out);

  // The rows at `offsets` in the order given, as one batch; deletions apply as in a read (a
  // deleted row is left out, or made null when the reader makes deletions null). With `via` the data files' reads go under that scan scheduler
  // (V2Reader::take_all_tasks_under), whichever one the reader was opened under.
  static Result<arrow::RecordBatch> take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                  std::span<const uint32_t> offsets,
                                                  std::optional<uint32_t> priority = std::nullopt,
                                                  const std::shared_ptr<io::ScanScheduler>& via = nullptr);
  // The same, the offsets handed over (no copy of them is made).
  static Result<arrow::RecordBatch> take_as_batch(const std::shared_ptr<const FragmentReader>& reader,
                                                  std::vector<uint32_t>&& offsets, std::optional<uint32_t> priority,
                                                  const std::shared_ptr<io::ScanScheduler>& via);

  // ---- version-1 fragments, batch by batch (every data file has the same batches) ----

  // The selected rows (positions within the batch, deleted rows counted) of batch `batch`
  // for `projection`, with `_rowid` and `_rowaddr` as the reader is set and deletions
  // applied. Only the data files holding a projected field are read.
  Result<arrow::RecordBatch> legacy_read_batch_projected(uint32_t batch, const io::ReadBatchParams& selection,
                                                         const Schema& projection) const;
  // The first data file's batch count; Internal when it is not a version-1 file.
  Result<uint32_t> legacy_num_batches() const;
  // Rows of batch `batch` of the first data file; none past its last batch or for a
  // fragment that is not version-1.
  std::optional<uint64_t> legacy_num_rows_in_batch(uint32_t batch) const;
  // The fragment row offset of the batch's first row.
  Result<uint32_t> legacy_batch_offset(uint32_t batch) const;
  // The page statistics of `schema`'s fields over every data file, merged column-wise;
  // none when no file keeps any for them.
  Result<std::optional<arrow::RecordBatch>> legacy_read_page_stats(const Schema& schema) const;

  const std::vector<std::unique_ptr<GenericFileReader>>& readers() const { return readers_; }
  const arrow::SchemaRef& output_schema() const { return output_schema_; }
  const std::shared_ptr<const DeletionVector>& deletion_vec() const { return deletion_vec_; }
  const std::shared_ptr<const table_format::RowIdSequence>& row_id_sequence() const { return row_id_sequence_; }
  uint64_t fragment_id() const { return fragment_id_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_physical_rows() const { return num_physical_rows_; }
  bool has_row_id() const { return with_row_id_; }
  bool has_row_address() const { return with_row_addr_; }

 private:
  FragmentReader() = default;
  Result<FragmentReader> with_special_field(const arrow::FieldRef& field, bool FragmentReader::*flag) &&;
  Status check_selection(const io::ReadBatchParams& params) const;
  Result<BatchFutureStream> read_selection(const io::ReadBatchParams& params, uint32_t batch_size,
                                           table_format::BatchStep then = nullptr) const;
  Result<std::vector<arrow::RecordBatch>> read_in_place(const io::ReadBatchParams& params, uint32_t batch_size) const;
  table_format::RowIdWrapConfig wrap_config(const io::ReadBatchParams& params) const;
  bool has_data_readers() const;

  std::vector<std::unique_ptr<GenericFileReader>> readers_;
  arrow::SchemaRef output_schema_;
  std::shared_ptr<const DeletionVector> deletion_vec_;
  std::shared_ptr<const table_format::RowIdSequence> row_id_sequence_;
  uint64_t fragment_id_ = 0;
  static Result<arrow::RecordBatch> take_indices(const std::shared_ptr<const FragmentReader>& reader,
                                                 std::shared_ptr<const arrow::UInt32Array> indices,
                                                 std::optional<uint32_t> priority,
                                                 const std::shared_ptr<io::ScanScheduler>& via);

  uint64_t num_rows_ = 0;
  uint64_t num_physical_rows_ = 0;
  bool with_row_id_ = false;
  bool with_row_addr_ = false;
  bool make_deletions_null_ = false;
};

// The take node's read of one fragment run: nothing happens until the work runs; then the
// reader's take with the offsets and the priority (through `via`, when given, as
// take_as_batch reads), its result unchanged. The work owns the offsets and its share of the
// reader until it has run.
Work<arrow::RecordBatch> take_fragment_rows(std::shared_ptr<const FragmentReader> reader,
                                            std::vector<uint32_t> row_offsets, uint32_t priority,
                                            std::shared_ptr<io::ScanScheduler> via = nullptr);

}  // namespace vimra
