#pragma once
// Rows of the table `documents` and the reader that hands a file's rows to the table.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimradb/database.h"

namespace sorvi {

inline constexpr int32_t kVectorDimension = 768;

// vector (fixed-size list of 768 float32, item `item`), file_path, text, modified_time
// (uint64); nothing nullable, no metadata.
arrow::SchemaRef documents_schema();

struct DocumentRow {
  std::vector<float> vector;  // exactly kVectorDimension values
  std::string text;
  std::string file_path;
  uint64_t modified_time = 0;  // whole seconds since 1970
};

// One single-row batch of the documents schema. Fails with an invalid-argument error when
// the batch cannot be made (a vector of the wrong length).
arrow::Result<arrow::RecordBatch> row_to_batch(DocumentRow row);

// Yields one single-row batch per row, in row order, then the end.
class DocumentBatchReader final : public vimradb::RecordBatchReader {
 public:
  DocumentBatchReader(std::vector<DocumentRow> rows, arrow::SchemaRef schema)
      : rows_(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end())), schema_(std::move(schema)) {}

  arrow::SchemaRef schema() const override { return schema_; }
  std::pair<size_t, std::optional<size_t>> size_hint() const override { return {rows_.size(), rows_.size()}; }
  // The rows are held: each batch is made from them in memory.
  bool pulls_without_waiting() const override { return true; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override;

  std::deque<DocumentRow> rows_;
  arrow::SchemaRef schema_;
};

}  // namespace sorvi
