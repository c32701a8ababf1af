#pragma once
// Merge-insert's join through a scalar index on the single key column: the source's keys are
// looked up in the index, the matching target rows taken by row id, and the fragments the
// index does not cover yet scanned whole, so only the rows the source can match are read.

#include <memory>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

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
