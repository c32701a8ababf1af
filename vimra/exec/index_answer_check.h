#pragma once
// The last look at the rows an index search returns when a scalar index alone chose which
// rows it may return: each row's own values are read and checked against the filter, and
// rows that fail are dropped. Index files carry no checksum, so a damaged btree or bitmap
// can name rows outside its filter; this keeps such rows out of the answer at the cost of a
// take of the filter's columns for the k rows found, not for every row the index allowed.

#include "platform/sql/exec/context.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/expr.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// `input` (with `_rowid`) with only the rows whose values satisfy `filter`, its schema and
// column order kept. The filter's columns are taken batch by batch as the rows come.
sql::Result<sql::SendableRecordBatchStream> check_index_answer(std::shared_ptr<const Dataset> dataset,
                                                               const sql::ExprRef& filter,
                                                               sql::SendableRecordBatchStream input,
                                                               const sql::TaskContextRef& ctx);
// The same for one batch the search answered whole.
sql::Result<arrow::RecordBatch> check_index_answer(std::shared_ptr<const Dataset> dataset, const sql::ExprRef& filter,
                                                   arrow::RecordBatch batch, const sql::TaskContextRef& ctx);

}  // namespace vimra
