#include "vimra-index/common/legacy_index_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "vimra-core/arrow_error.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {
namespace {

class V1IndexReader final : public IndexReader {
 public:
  explicit V1IndexReader(datafile::v1::LegacyFileReader reader) : reader_(std::move(reader)) {}

  Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t) const override {
    // The number names a stored batch, whatever its size; one the file lacks is the
    // version-1 reader's error, never an empty page that would read as a page of no rows.
    // Cut to 32 bits, a number past them would read another batch as if it were this one.
    if (batch > static_cast<uint64_t>(INT32_MAX)) {
      return std::unexpected(VimraError::io_from_message(
          fmt::format("batch {} is beyond the {} batches of the file", batch, reader_.num_batches())));
    }
    return reader_.read_batch(static_cast<int32_t>(batch), io::ReadBatchParams::full(), reader_.schema());
  }

  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                        const std::optional<std::vector<std::string>>& columns) const override {
    Schema projection = reader_.schema();
    // By names, "_rowid" and "_rowaddr" skipped where the file lacks them.
    if (columns) {
      VIMRA_ASSIGN_OR_RETURN(projection, reader_.schema().project(*columns));
    }
    // An empty range is empty before any bound is looked at; past the rows is the reader's
    // "is out of bounds", and a projection that keeps nothing its "no fields requested".
    if (start >= end) {
      if (!projection.fields.empty()) return arrow::RecordBatch::new_empty(projection.to_arrow());
      arrow::RecordBatchOptions options;
      options.row_count = 0;
      return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(projection.to_arrow(), {}, options));
    }
    return reader_.read_range(start, end, projection);
  }

  // The stored batches, whatever batch size is asked for.
  Result<uint32_t> num_batches(uint64_t) const override { return reader_.num_batches(); }

  uint64_t num_rows() const override { return reader_.num_rows(); }
  const Schema& schema() const override { return reader_.schema(); }

 private:
  datafile::v1::LegacyFileReader reader_;
};

}  // namespace

Result<std::shared_ptr<IndexReader>> open_legacy_index_file(const io::ObjectStoreRef& object_store,
                                                            const objstore::Path& path, const VimraCache&) {
  // As the 2.x files of a store, a version-1 file is opened afresh every time: a copy or a
  // rename may have replaced the file of that name since.
  VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(*object_store, path, nullptr));
  return std::shared_ptr<IndexReader>(std::make_shared<V1IndexReader>(std::move(reader)));
}

}  // namespace vimra::index
