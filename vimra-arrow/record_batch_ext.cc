// Record-batch and Arrow-schema extensions.

#include "vimra-arrow/record_batch_ext.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/take.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/error.h"

namespace vimra {

// A missing width and a negative one both become nullopt, so the cast to unsigned cannot turn a
// negative width into a huge one.
std::optional<uint64_t> DataTypeExt::byte_width_opt(const arrow::DataType& t) {
  auto w = t.byte_width();
  if (!w || *w < 0) return std::nullopt;
  return static_cast<uint64_t>(*w);
}

// The column is pushed last and has to line up with the field the schema edit adds. The column
// vector is a copy, so the input batch keeps its own columns.
arrow::Result<arrow::RecordBatch> RecordBatchExt::try_with_column(const arrow::RecordBatch& batch,
                                                                  arrow::FieldRef field, arrow::ArrayRef column) {
  auto schema = VIMRA_TRY(batch.schema()->try_with_column(std::move(field)));
  auto columns = batch.columns();
  columns.push_back(std::move(column));
  return arrow::RecordBatch::try_new(std::move(schema), std::move(columns));
}

arrow::Result<arrow::RecordBatch> RecordBatchExt::try_with_column_first(const arrow::RecordBatch& batch,
                                                                        arrow::FieldRef field,
                                                                        arrow::ArrayRef column) {
  auto schema = VIMRA_TRY(batch.schema()->try_with_column_first(std::move(field)));
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(batch.num_columns() + 1);
  // The new column leads the vector and the old ones follow in their order, shifted by one, to
  // stay aligned with a schema whose new field comes first.
  columns.push_back(std::move(column));
  columns.insert(columns.end(), batch.columns().begin(), batch.columns().end());
  return arrow::RecordBatch::try_new(std::move(schema), std::move(columns));
}

// Fields and columns are filtered in step, so position i of one still describes position i of the
// other. A name that is not there leaves the columns as they were, and a name held by several
// fields removes them all. Dropping the only column fails, because the batch is built without a
// row count.
arrow::Result<arrow::RecordBatch> RecordBatchExt::drop_column(const arrow::RecordBatch& batch,
                                                              std::string_view name) {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  const auto& s = *batch.schema();
  for (size_t i = 0; i < s.num_fields(); ++i) {
    if (s.field(i)->name() == name) continue;
    fields.push_back(s.field(i));
    columns.push_back(batch.column(i));
  }
  return arrow::RecordBatch::try_new(arrow::schema(std::move(fields), s.metadata()), std::move(columns));
}

// The schema is reused as it stands, so the new column has to fit the existing field's type and
// the batch's row count. An unknown name is a schema error.
arrow::Result<arrow::RecordBatch> RecordBatchExt::replace_column_by_name(const arrow::RecordBatch& batch,
                                                                         std::string_view name,
                                                                         arrow::ArrayRef column) {
  auto i = batch.schema()->index_of(name);
  if (!i) return std::unexpected(arrow::Error::schema(fmt::format("Field {} does not exist", name)));
  auto columns = batch.columns();
  columns[*i] = std::move(column);
  return arrow::RecordBatch::try_new(batch.schema(), std::move(columns));
}

arrow::Result<arrow::RecordBatch> RecordBatchExt::with_schema_metadata(const arrow::RecordBatch& batch,
                                                                       arrow::Metadata metadata) {
  return arrow::RecordBatch::try_new(batch.schema()->with_metadata(std::move(metadata)), batch.columns());
}

// Only the schema metadata comes from the batch; fields, columns and row count come from the
// struct. The struct's own validity is not carried over, since a record batch has no row-level
// nulls.
arrow::Result<arrow::RecordBatch> RecordBatchExt::rebuild_from_struct_array(const arrow::RecordBatch& batch,
                                                                            const arrow::StructArray& s) {
  arrow::RecordBatchOptions o;
  // With the count given explicitly, a struct without fields still yields a batch of the right
  // length, as when projecting to an empty schema.
  o.row_count = s.length();
  return arrow::RecordBatch::try_new_with_options(arrow::schema(s.fields(), batch.schema()->metadata()), s.columns(),
                                                  o);
}

arrow::Result<arrow::RecordBatch> RecordBatchExt::take_by_indices(const arrow::RecordBatch& batch,
                                                                  const arrow::UInt32Array& indices) {
  // Going through a struct array lets one take move the rows of all columns together; the result
  // is then unpacked with the batch's metadata.
  auto s = batch.to_struct_array();
  auto taken = VIMRA_TRY(arrow::compute::take(*s, indices));
  return rebuild_from_struct_array(batch, arrow::as<arrow::StructArray>(*taken));
}

// Walks the target, so the result has the target's field order: {a, b{c, d}} projected to {b{d}}
// gives {b{d}}. The first field with a matching name is used. A struct target recurses into its
// child fields; other columns are shared as they are, under the target's field. The struct's
// validity is kept at each level.
arrow::Result<std::shared_ptr<const arrow::StructArray>> project_struct_columns(const arrow::StructArray& s,
                                                                               const arrow::Fields& target) {
  // Without columns there is nothing to read a length from, so it is passed in explicitly.
  if (target.empty()) return arrow::StructArray::try_new_with_length({}, {}, s.nulls(), s.length());
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(target.size());
  const auto& fields = s.fields();
  for (const auto& t : target) {
    size_t i = 0;
    while (i < fields.size() && fields[i]->name() != t->name()) ++i;
    if (i == fields.size()) {
      return std::unexpected(
          arrow::Error::schema(fmt::format("field {}\" does not exist in the RecordBatch", t->name())));
    }
    arrow::ArrayRef column = s.column(i);
    if (t->data_type()->id() == arrow::TypeId::Struct) {
      VIMRA_CHECK(column->type_id() == arrow::TypeId::Struct, "struct array");
      column = VIMRA_TRY(project_struct_columns(arrow::as<arrow::StructArray>(*column), t->data_type()->fields()));
    }
    columns.push_back(std::move(column));
  }
  return arrow::StructArray::try_new(target, std::move(columns), s.nulls());
}

arrow::Result<arrow::RecordBatch> RecordBatchExt::project_by_schema(const arrow::RecordBatch& batch,
                                                                    const arrow::Schema& target) {
  auto projected = VIMRA_TRY(project_struct_columns(*batch.to_struct_array(), target.fields()));
  return rebuild_from_struct_array(batch, *projected);
}

// Works one column at a time, pairing columns by position and not by name, under the first batch's
// schema. Picks (1, 0), (0, 2) give row 0 of batch 1, then row 2 of batch 0.
arrow::Result<arrow::RecordBatch> interleave_batch_rows(const std::vector<arrow::RecordBatch>& batches,
                                                        const std::vector<std::pair<size_t, size_t>>& picks) {
  if (batches.empty()) return std::unexpected(arrow::Error::invalid_argument("Cannot interleave zero RecordBatches"));
  const auto& schema = batches[0].schema();
  size_t n = batches[0].num_columns();
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    std::vector<arrow::ArrayRef> arrays;
    arrays.reserve(batches.size());
    for (const auto& b : batches) {
      // Later batches may have extra columns, which are ignored, but not fewer, or the access
      // below would run past the end.
      VIMRA_CHECK(b.num_columns() > c, "a batch to interleave has fewer columns than the first");
      arrays.push_back(b.column(c));
    }
    auto col = VIMRA_TRY(arrow::compute::interleave(arrays, picks));
    columns.push_back(std::move(col));
  }
  // Built without a row count, as every column edit here is: batches without columns are refused.
  return arrow::RecordBatch::try_new(schema, std::move(columns));
}

arrow::Buffer BufferExt::copy_shared_bytes_padded(objstore::Bytes bytes, uint64_t size) {
  // The sizes are unsigned: without this check a smaller size would wrap the zero count below to a
  // huge number. A block of 5 bytes with size 8 gets 3 zeros.
  VIMRA_CHECK(size >= bytes.size(), "assertion failed: size_bytes >= bytes.len()");
  arrow::MutableBuffer b(static_cast<int64_t>(size));
  b.extend(bytes.data(), static_cast<int64_t>(bytes.size()));
  b.extend_zeros(static_cast<int64_t>(size - bytes.size()));
  return std::move(b).finish();
}

arrow::Buffer BufferExt::from_shared_bytes(objstore::Bytes bytes, uint64_t value_width) {
  auto addr = reinterpret_cast<uintptr_t>(bytes.data());
  // An address that leaves remainder 4 on division by a width of 8 forces a copy. A width of 0 or
  // 3 is not a power of two, so the remainder is not computed and the bytes are shared.
  if (std::has_single_bit(value_width) && addr % value_width != 0) {
    // The size is read before the move because the order in which call arguments are evaluated is
    // not fixed.
    uint64_t n = bytes.size();
    return copy_shared_bytes_padded(std::move(bytes), n);
  }
  return arrow_buffer_of(bytes);
}

}  // namespace vimra
