#pragma once
// Reshaping record batches and schemas in flight: adding, dropping, replacing and
// projecting columns, taking and interleaving rows, and buffers over shared bytes.
// Inputs are read-only; unchanged columns and fields are shared, never copied.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "platform/objstore/bytes.h"

namespace vimra {

struct DataTypeExt {
  // Fixed bytes per value; nothing for bit-packed and variable-width types.
  static std::optional<uint64_t> byte_width_opt(const arrow::DataType& t);
};

// The schema edits of this group are the Arrow schema's own `without_column`,
// `try_with_column` and `try_with_column_first`.

struct RecordBatchExt {
  static arrow::Result<arrow::RecordBatch> try_with_column(const arrow::RecordBatch& batch, arrow::FieldRef field,
                                                           arrow::ArrayRef column);
  static arrow::Result<arrow::RecordBatch> try_with_column_first(const arrow::RecordBatch& batch,
                                                                 arrow::FieldRef field, arrow::ArrayRef column);
  static arrow::Result<arrow::RecordBatch> drop_column(const arrow::RecordBatch& batch, std::string_view name);
  static arrow::Result<arrow::RecordBatch> replace_column_by_name(const arrow::RecordBatch& batch,
                                                                  std::string_view name, arrow::ArrayRef column);
  static arrow::Result<arrow::RecordBatch> with_schema_metadata(const arrow::RecordBatch& batch,
                                                                arrow::Metadata metadata);
  static arrow::Result<arrow::RecordBatch> take_by_indices(const arrow::RecordBatch& batch,
                                                           const arrow::UInt32Array& indices);
  // The struct's fields and children with `batch`'s schema metadata.
  static arrow::Result<arrow::RecordBatch> rebuild_from_struct_array(const arrow::RecordBatch& batch,
                                                                     const arrow::StructArray& s);
  static arrow::Result<arrow::RecordBatch> project_by_schema(const arrow::RecordBatch& batch,
                                                             const arrow::Schema& target);

  // Column-wise joins of two batches of the same rows (struct and list-of-struct columns
  // of the same name are merged recursively).
  static arrow::Result<arrow::RecordBatch> merge(const arrow::RecordBatch& left, const arrow::RecordBatch& right);
  static arrow::Result<arrow::RecordBatch> merge_with_schema(const arrow::RecordBatch& left,
                                                             const arrow::RecordBatch& right,
                                                             const arrow::Schema& target);
};

// Rows of several batches of one schema, in the order of `picks` (batch, row).
arrow::Result<arrow::RecordBatch> interleave_batch_rows(const std::vector<arrow::RecordBatch>& batches,
                                                        const std::vector<std::pair<size_t, size_t>>& picks);

// The struct narrowed to the target fields, nested structs included.
arrow::Result<std::shared_ptr<const arrow::StructArray>> project_struct_columns(const arrow::StructArray& s,
                                                                               const arrow::Fields& target);

struct BufferExt {
  // Shares the bytes when their address suits the value width; copies when the width is a
  // power of two and the address is not a multiple of it.
  static arrow::Buffer from_shared_bytes(objstore::Bytes bytes, uint64_t value_width);
  // A fresh buffer of `size` bytes: the block, then zeros. `size` >= the block's length.
  static arrow::Buffer copy_shared_bytes_padded(objstore::Bytes bytes, uint64_t size);
};

}  // namespace vimra
