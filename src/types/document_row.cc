/*
 * Turns queued rows into one-row Arrow batches: each pull takes the front row off the queue, and
 * row_to_batch builds its columns against the documents schema.
 */
#include "src/types/document_row.h"

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"

namespace sorvi {
namespace {

// Shared by the schema and the vector column, so the two item fields cannot drift apart.
arrow::FieldRef vector_item() { return arrow::field("item", arrow::float32(), false); }

}  // namespace

arrow::SchemaRef documents_schema() {
  return arrow::schema({
      arrow::field("vector", arrow::fixed_size_list(vector_item(), kVectorDimension), false),
      arrow::field("file_path", arrow::utf8(), false),
      arrow::field("text", arrow::utf8(), false),
      arrow::field("modified_time", arrow::uint64(), false),
  });
}

arrow::Result<arrow::RecordBatch> row_to_batch(DocumentRow row) {
  if (row.vector.size() != static_cast<size_t>(kVectorDimension)) {
    return std::unexpected(arrow::Error::invalid_argument("vector of " + std::to_string(row.vector.size()) +
                                                          " values, expected " + std::to_string(kVectorDimension)));
  }
  auto values = arrow::Float32Array::from_vector(std::move(row.vector));
  auto vector = arrow::FixedSizeListArray::try_new(vector_item(), kVectorDimension, values, std::nullopt, 1);
  if (!vector) return std::unexpected(arrow::Error::invalid_argument(vector.error().to_string()));
  auto file_path = arrow::StringArray::from_vector({row.file_path});
  auto text = arrow::StringArray::from_vector({row.text});
  auto modified = arrow::UInt64Array::from_vector({row.modified_time});
  // Columns go by position, in the schema's order and not DocumentRow's. file_path and text are
  // both utf8, so swapping them would still match the column types.
  auto batch = arrow::RecordBatch::try_new(documents_schema(), {*vector, file_path, text, modified});
  if (!batch) return std::unexpected(arrow::Error::invalid_argument(batch.error().to_string()));
  return batch;
}

arrow::Result<std::optional<arrow::RecordBatch>> DocumentBatchReader::pull() {
  if (rows_.empty()) return std::nullopt;
  DocumentRow row = std::move(rows_.front());
  // The row leaves the queue before conversion, so one that fails is not tried again and size_hint
  // no longer counts it.
  rows_.pop_front();
  return row_to_batch(std::move(row));
}

}  // namespace sorvi
