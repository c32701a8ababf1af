#pragma once
// The pieces of merge-insert's joined stream that the indexed join and the full-table join
// share or that tests reach alone.

#include <memory>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

// Whether the source carries only some of the dataset's columns: false when its schema is
// compatible with the dataset's (dictionaries compared only for legacy storage), true when
// every source field is a dataset field equal to it as an Arrow field; otherwise the
// compatibility error.
Result<bool> source_schema_is_subset(const Dataset& dataset, const arrow::Schema& source);

// Every column of `plan`, in order, renamed "target_" followed by its name.
Result<sql::ExecutionPlanRef> prefix_target_columns(const sql::ExecutionPlanRef& plan);

// The dataset columns the source names, taken for the rows of `rows` (which carries
// `_rowid`, and `_rowaddr` for a partial source). A source column the dataset lacks is the
// Schema error "Field {} not found"; a take that would add no column (the source names only
// row columns) is InvalidInput.
Result<sql::ExecutionPlanRef> take_source_columns(std::shared_ptr<const Dataset> dataset, sql::ExecutionPlanRef rows,
                                                  const arrow::Schema& source);

// The plan of `job`'s indexed join through `index` (MergeInsertJob::indexed_join runs it):
// the replayed source hashed and joined with the target rows the index finds, taken by row
// id, beside a scan of the fragments the index does not cover.
Result<sql::ExecutionPlanRef> indexed_join_plan(const MergeInsertJob& job, sql::SendableRecordBatchStream source,
                                                const table_format::IndexMetadata& index);

}  // namespace vimra
