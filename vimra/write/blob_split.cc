/*
 * Divides one stream of batches into a stream of ordinary columns and a stream of blob columns.
 * The split works out each half's column positions and schema, then hands the input to a shared
 * stream with a capacity of one. Each half pulls the shared batches from its own end and projects
 * them to its columns.
 */
#include "vimra/write/blob_split.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "vimra-core/shared_stream.h"

namespace vimra {

BlobSplitStream::BlobSplitStream(std::vector<size_t> column_indices, BoxStream<arrow::RecordBatch> input,
                                 arrow::SchemaRef schema)
    : column_indices_(std::move(column_indices)), input_(std::move(input)), schema_(std::move(schema)) {
  // Asks the member, since the parameter `input` has already been moved from.
  set_after_error(input_->after_error());
}

BlobSplitStream::result_type BlobSplitStream::pull() {
  auto item = input_->next();
  if (!item) return std::unexpected(sql::SqlError::wrap_external(std::move(item).error()));
  if (!item->has_value()) return std::optional<arrow::RecordBatch>();
  const arrow::RecordBatch& batch = **item;
  // A batch is taken to carry the schema's columns in its order; one that does not is
  // projected by the names, and one that lacks a column is refused.
  std::vector<size_t> at = column_indices_;
  // Works on a copy of the positions, so a batch in another order does not disturb the next one.
  // If "img" is expected at 2 but this batch has it at 0, the name test fails and only this
  // batch's position becomes 0.
  for (size_t i = 0; i < at.size(); ++i) {
    const std::string& name = schema_->field(i)->name();
    if (at[i] < batch.num_columns() && batch.schema()->field(at[i])->name() == name) continue;
    auto found = batch.schema()->index_of(name);
    if (!found) {
      return std::unexpected(sql::SqlError::external(fmt::format("a batch to write has no column '{}'", name)));
    }
    at[i] = *found;
  }
  auto projected = batch.project(at);
  if (!projected) return std::unexpected(sql::SqlError::from_arrow(projected.error()));
  return std::optional<arrow::RecordBatch>(std::move(*projected));
}

Result<std::optional<BlobHalves>> split_blob_stream(BoxStream<arrow::RecordBatch>& input,
                                                   const arrow::SchemaRef& input_schema,
                                                   const std::vector<Field>& fields) {
  if (std::none_of(fields.begin(), fields.end(), [](const Field& f) { return f.storage_class == StorageClass::Blob; })) {
    return std::optional<BlobHalves>();
  }
  std::vector<size_t> data_at, blob_at;
  // Fields id, img (a blob) and name at positions 0, 1 and 2 give data positions {0, 2} and blob
  // positions {1}.
  for (const Field& f : fields) {
    auto at = input_schema->index_of(f.name);
    if (!at) return std::unexpected(VimraError::schema(fmt::format("Field {} not found", f.name)));
    (f.storage_class == StorageClass::Blob ? blob_at : data_at).push_back(*at);
  }
  arrow::SchemaRef data_schema = input_schema->project(data_at);
  arrow::SchemaRef blob_schema = input_schema->project(blob_at);
  // The input is moved only here, after every field was found, so a missing field leaves the
  // caller's stream in place.
  auto [first, second] = split_shared_stream(std::move(input), SharedStreamCapacity::bounded(1));
  BlobHalves halves;
  halves.data = std::make_unique<BlobSplitStream>(std::move(data_at), std::move(first), std::move(data_schema));
  halves.blobs = std::make_unique<BlobSplitStream>(std::move(blob_at), std::move(second), std::move(blob_schema));
  return std::optional<BlobHalves>(std::move(halves));
}

}  // namespace vimra
