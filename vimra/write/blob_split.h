#pragma once
// The split of a write's input by storage class: the ordinary columns go to the table's own
// files, the blob columns to the blob dataset's, each half read from one shared input.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-core/tasks.h"

namespace vimra {

// One half of the split: of every input item, the batch's columns at `column_indices` under
// the input schema projected to them, or the error as the SQL engine's external error
// carrying its display text. The end of the input ends it.
class BlobSplitStream final : public sql::RecordBatchStream {
 public:
  BlobSplitStream(std::vector<size_t> column_indices, BoxStream<arrow::RecordBatch> input, arrow::SchemaRef schema);
  arrow::SchemaRef schema() const override { return schema_; }
  const std::vector<size_t>& column_indices() const { return column_indices_; }

 private:
  result_type pull() override;
  void on_end() override { input_.reset(); }

  std::vector<size_t> column_indices_;
  BoxStream<arrow::RecordBatch> input_;
  arrow::SchemaRef schema_;
};

struct BlobHalves {
  std::unique_ptr<BlobSplitStream> data;
  std::unique_ptr<BlobSplitStream> blobs;
};

// With a blob field among `fields` (the top-level fields being written, numbered by their
// position in `input_schema`): the two halves, and `input` is moved into them. Without one:
// none, and `input` is left as it is, to be written unchanged. A field the input schema
// lacks: Schema.
Result<std::optional<BlobHalves>> split_blob_stream(BoxStream<arrow::RecordBatch>& input,
                                                   const arrow::SchemaRef& input_schema,
                                                   const std::vector<Field>& fields);

}  // namespace vimra
