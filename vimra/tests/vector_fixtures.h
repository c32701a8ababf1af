// Tables with one vector column, written by the insert path, for the vector index builds.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/insert.h"

namespace vimra::testing_fixtures {

// Row r's vector as floats; none: a null vector.
using VectorOf = std::function<std::optional<std::vector<float>>(int32_t r)>;

// "id" Int32 and "vec" a FixedSizeList of `dim` values of `element` (floats cast to it),
// `nullable` as asked, rows 0 .. rows-1 in fragments of `per_fragment` rows.
inline Result<Dataset> vector_table(const std::string& uri, arrow::DataTypeRef element, int32_t dim, int32_t rows,
                                    const VectorOf& vector_of, bool nullable = true, int32_t per_fragment = 1 << 20,
                                    bool stable_row_ids = false) {
  // The list's item field is nullable even when the column is not. The array built below uses an
  // equal item field, because a record batch must match its schema's types.
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("vec", arrow::fixed_size_list(arrow::field("item", element, true), dim), nullable)});
  std::vector<arrow::RecordBatch> batches;
  for (int32_t start = 0; start < rows; start += per_fragment) {
    // The last batch takes what is left: 10 rows at 4 per fragment give batches of 4, 4 and 2.
    // `per_fragment` must be positive, as the loop advances by it.
    const int32_t n = std::min(per_fragment, rows - start);
    std::vector<int32_t> ids;
    std::vector<float> values;
    std::vector<bool> valid;
    for (int32_t r = start; r < start + n; ++r) {
      ids.push_back(r);
      auto v = vector_of(r);
      valid.push_back(v.has_value());
      // A null row still fills `dim` slots, since a fixed size list finds row i at i * dim. A
      // vector that is present must hold at least `dim` floats; further ones are ignored.
      for (int32_t j = 0; j < dim; ++j) values.push_back(v ? (*v)[j] : 0.0f);
    }
    // std::vector<bool> packs its bits and cannot back a span of bool, so the flags are copied to
    // a plain array.
    std::unique_ptr<bool[]> flags(new bool[valid.size()]);
    for (size_t i = 0; i < valid.size(); ++i) flags[i] = valid[i];
    auto cast = VIMRA_TRY(arrow::compute::cast(*arrow::Float32Array::from_vector(values), element));
    std::optional<arrow::NullBuffer> nulls;
    // Without `nullable` no validity is attached, so a row with no vector is stored as zeros
    // instead of null.
    if (nullable) nulls = arrow::NullBuffer(arrow::BooleanBuffer::from_bools(std::span<const bool>(flags.get(), n)));
    auto vec = VIMRA_TRY(arrow::FixedSizeListArray::try_new(arrow::field("item", element, true), dim, cast, nulls));
    auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), vec}));
    batches.push_back(std::move(batch));
  }
  VIMRA_ASSIGN_OR_RETURN(Schema table_schema, Schema::try_from_arrow(*schema));
  std::optional<Dataset> dataset;
  // One write per batch: the first creates the dataset at `uri`, the later ones append to the
  // dataset the previous write returned, which keeps the batches in separate fragments and the ids
  // in order.
  for (auto& batch : batches) {
    WriteParams params;
    params.enable_move_stable_row_ids = stable_row_ids;
    if (dataset) params.mode = WriteMode::Append;
    dataset = VIMRA_TRY(dataset ? InsertBuilder(std::make_shared<const Dataset>(*dataset))
                              .with_params(params)
                              .execute(stream_of({std::move(batch)}), table_schema)
                        : InsertBuilder(uri).with_params(params).execute(stream_of({std::move(batch)}), table_schema));
  }
  // With no rows the loop above built no batch, so nothing was written.
  if (!dataset) return std::unexpected(VimraError::invalid_input("a vector table needs at least one row"));
  return std::move(*dataset);
}

}  // namespace vimra::testing_fixtures
