#pragma once
// The last look at the rows an index search returns when a scalar index alone chose which
// rows it may return: each row's own values are read and checked against the filter, and
// rows that fail are dropped. Index files carry no checksum, so a damaged btree or bitmap
// can name rows outside its filter; this keeps such rows out of the answer at the cost of a
// take of the filter's columns for the k rows found, not for every row the index allowed.

#include "platform/sql/exec/context.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/expr.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/scalar/inverted/index.h"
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

// The last look at the rows a full-text index search returns: each row's text in `column`
// is read and cut by the index's analyzer, and rows that do not hold `terms` are dropped,
// the batch's columns kept. Damage to a posting list that still decodes (document numbers
// shifted within a block) names other rows; this keeps them out of the answer, at the cost
// of a take of the column for the rows found. A column that is not a top-level one of the
// dataset is not read, and the batch is returned as it is.
sql::Result<arrow::RecordBatch> check_index_terms(std::shared_ptr<const Dataset> dataset, const std::string& column,
                                                  const index::InvertedIndex& index, const index::HeldTerms& terms,
                                                  arrow::RecordBatch batch, const sql::TaskContextRef& ctx);

}  // namespace vimra
