#pragma once
// The fields and schemas the full-text and vector index code shares, each built once and
// then shared read-only, so that every result batch of one kind carries the very same
// field definitions. `_rowid` is the core's `row_id_field`.

#include "platform/arrow/field.h"

namespace vimra::index {

// `_score`: Float32, nullable.
const arrow::FieldRef& score_field();
// `_rowid`, `_score`: what full-text searches answer.
const arrow::SchemaRef& text_search_result_schema();
// `_distance` (Float32, not nullable), `_rowid`: an HNSW sub-index's answers.
// The handle is the calling thread's own: keep a copy, not the reference, past the thread.
const arrow::SchemaRef& distance_result_schema();
// `_distance` (Float32, nullable), `_rowid`: a flat sub-index's (and a flat search's) answers.
// The handle is the calling thread's own, as above.
const arrow::SchemaRef& nullable_distance_result_schema();
// `__ivf_part_id`: UInt32, nullable.
const arrow::FieldRef& ivf_partition_id_field();
// `__vector_id`: UInt32, nullable.
const arrow::FieldRef& vector_id_field();
// `_distance`: a nullable List of nullable Float32 items named "item".
const arrow::FieldRef& distance_list_field();
// `__neighbors`: a nullable List of nullable UInt32 items named "item".
const arrow::FieldRef& neighbors_field();

}  // namespace vimra::index
