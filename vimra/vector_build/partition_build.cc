/*
 * Prepares the rows of a partition and turns them into quantized storage. Batches from an existing
 * index already hold codes, and product codes must first be turned back to row-major; shuffled
 * batches lose their partition id column while their loss is summed. The store builder then joins
 * the batches under the first one's schema, makes the code column if it is missing, and passes the
 * result to the storage of the quantizer's kind.
 */
#include "vimra/vector_build/partition_build.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/field.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/storage/pq_storage.h"

namespace vimra {

// Column-major runs depend on the batch's own row count, so two such batches joined end to end
// would mix up their codes; row-major ones join correctly. For 3 rows of 2 codes, a0 b0 c0 a1 b1
// c1 becomes a0 a1 b0 b1 c0 c1. Row order is unchanged, so the other columns still line up.
Result<arrow::RecordBatch> pq_codes_to_row_major(const arrow::RecordBatch& batch) {
  if (batch.num_rows() == 0) return batch;
  arrow::ArrayRef column = batch.column_by_name(index::kPqCodeColumn);
  if (column == nullptr || column->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index("a stored PQ partition without a __pq_code list column"));
  }
  const auto& codes = static_cast<const arrow::FixedSizeListArray&>(*column);
  if (codes.values()->type_id() != arrow::TypeId::UInt8) {
    return std::unexpected(VimraError::index("stored PQ codes are not unsigned bytes"));
  }
  const size_t rows = static_cast<size_t>(batch.num_rows());
  const auto& bytes = static_cast<const arrow::UInt8Array&>(*codes.values());
  // A sliced list array starts partway into its child values: a slice from row 4 at width 16
  // starts at byte 64.
  const size_t first = static_cast<size_t>(codes.value_offset(0));
  std::span<const uint8_t> all = bytes.values();
  const size_t total = static_cast<size_t>(codes.length()) * static_cast<size_t>(codes.value_length());
  // Comparing by subtraction, after first is known to be in range, avoids unsigned wrap-around.
  // With 100 bytes, first 64 and total 48, only 36 remain and the batch is refused.
  if (first > all.size() || all.size() - first < total) {
    return std::unexpected(VimraError::index("stored PQ codes are shorter than their rows"));
  }
  // Rows is not zero here because empty batches returned above. A width of zero leaves nothing to
  // reorder.
  const size_t width = total / rows;
  if (width == 0) return batch;
  // Column-major (width runs of `rows` bytes) back to row-major.
  std::vector<uint8_t> row_major = index::transpose_pq_codes(all.subspan(first, total), width, rows);
  VIMRA_ASSIGN_OR_RETURN(auto list, arrow::FixedSizeListArray::try_new_from_values(
                                        arrow::UInt8Array::from_vector(std::move(row_major)), static_cast<int32_t>(width)));
  return VIMRA_TRY(RecordBatchExt::replace_column_by_name(batch, index::kPqCodeColumn, std::move(list)));
}

double batch_loss(const arrow::RecordBatch& batch) {
  const auto& meta = batch.schema()->metadata();
  auto it = meta.find(std::string(index::kLossKey));
  if (it == meta.end()) return 0.0;
  return index::parse_loss_text(it->second).value_or(0.0);
}

// Rows already in out are kept and the new ones follow them. If a read fails midway, out holds the
// batches and loss added so far.
Status append_shuffled_batches(index::ShuffleReader& reader, uint64_t part_id, PartitionBatches& out) {
  VIMRA_ASSIGN_OR_RETURN(uint64_t size, reader.partition_size(part_id));
  if (size == 0) return {};
  VIMRA_ASSIGN_OR_RETURN(std::optional<index::PartitionStream> stream, reader.read_partition(part_id));
  // The reader counted rows in the partition a moment ago, so the shuffle files that should
  // hold them are gone or unreadable.
  if (!stream || !*stream) {
    return std::unexpected(VimraError::io_from_message(fmt::format("partition {} is empty", part_id)));
  }
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> next, (*stream)->next());
    if (!next) break;
    // Read before the column is dropped, so the loss does not depend on the schema metadata
    // surviving that step.
    out.loss += batch_loss(*next);
    arrow::RecordBatch b = std::move(*next);
    // The id is the same for the whole partition, and keeping it would make these batches differ
    // in schema from those of an existing index, which they are joined with later.
    if (b.column_by_name(index::kPartitionIdColumn) != nullptr) {
      VIMRA_ASSIGN_OR_RETURN(b, RecordBatchExt::drop_column(b, index::kPartitionIdColumn));
    }
    out.batches.push_back(std::move(b));
  }
  return {};
}

template <typename Q>
Result<typename index::QuantizerTraits<Q>::Storage> VectorStoreBuilder<Q>::build(
    std::vector<arrow::RecordBatch> batches) const {
  using QT = index::QuantizerTraits<Q>;
  if (batches.empty()) return std::unexpected(VimraError::internal("a partition storage of no batch"));
  // A single batch is used directly, without the copy a join makes.
  arrow::RecordBatch batch = batches.front();
  if (batches.size() > 1) {
    VIMRA_ASSIGN_OR_RETURN(batch, arrow::compute::concat_batches(batches.front().schema(), batches));
  }
  // Releases the inputs before quantizing, so that after a join the partition's rows are not held
  // twice.
  batches.clear();
  // Rows that arrive with codes are not quantized again and need no vector column.
  if (batch.column_by_name(QT::kCodeColumn) == nullptr) {
    arrow::ArrayRef vectors = batch.column_by_name(column);
    if (vectors == nullptr) {
      return std::unexpected(VimraError::index(fmt::format("Vector column {} not found in batch", column)));
    }
    arrow::ArrayRef code;
    if constexpr (std::is_same_v<Q, index::ScalarQuantizer> || std::is_same_v<Q, index::ProductQuantizer>) {
      if constexpr (std::is_same_v<Q, index::ScalarQuantizer>) {
        // The element stays null when the column is not a fixed-size list, and the error then
        // names the column's own type; a list of Int8 is reported as Int8.
        const arrow::DataType* element = nullptr;
        if (vectors->type_id() == arrow::TypeId::FixedSizeList) {
          element = static_cast<const arrow::FixedSizeListArray&>(*vectors).values()->data_type().get();
        }
        if (element == nullptr || !element->is_floating()) {
          return std::unexpected(VimraError::invalid_input(fmt::format(
              "unsupported data type {} for scalar quantizer",
              element ? element->to_string() : vectors->data_type()->to_string())));
        }
      }
      VIMRA_ASSIGN_OR_RETURN(auto codes, quantizer.transform(*vectors));
      code = std::move(codes);
    } else {
      // The flat kinds store the vectors themselves, so the vector column in effect only changes
      // its name.
      code = vectors;
    }
    VIMRA_ASSIGN_OR_RETURN(batch, RecordBatchExt::drop_column(batch, column));
    auto field = arrow::field(std::string(QT::kCodeColumn), code->data_type(), true);
    VIMRA_ASSIGN_OR_RETURN(batch, RecordBatchExt::try_with_column(batch, std::move(field), std::move(code)));
  }
  // The quantizer's own parameters go into each storage, since codes can be read only with the
  // bounds or codebook that made them. The fragment-reuse index may drop rows, so a storage can
  // hold fewer than its batch.
  if constexpr (std::is_same_v<Q, index::ScalarQuantizer>) {
    return index::ScalarQuantizationStorage::try_new(quantizer.num_bits(), distance_type, quantizer.bounds(),
                                                     {std::move(batch)}, frag_reuse_index);
  } else if constexpr (std::is_same_v<Q, index::ProductQuantizer>) {
    return index::ProductQuantizationStorage::create(quantizer.codebook, batch, quantizer.num_bits,
                                                     quantizer.num_sub_vectors, quantizer.dimension, distance_type,
                                                     false, frag_reuse_index);
  } else {
    return QT::Storage::try_from_batch(batch, index::FlatMetadata{quantizer.dim}, distance_type, frag_reuse_index);
  }
}

// The body of build is visible only here, so a quantizer kind without a line in this list compiles
// at its callers but fails to link.
template struct VectorStoreBuilder<index::FlatQuantizer>;
template struct VectorStoreBuilder<index::FlatBinQuantizer>;
template struct VectorStoreBuilder<index::ScalarQuantizer>;
template struct VectorStoreBuilder<index::ProductQuantizer>;

}  // namespace vimra
