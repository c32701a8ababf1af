#pragma once
// A table's merge-insert (upsert): new rows merged into the table by key columns, matched
// rows updated, unmatched rows inserted and rows the new data lacks deleted, as asked. The
// job works on a copy of the table's dataset; the handle moves to the committed version.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimra-sqlplan/record_batch_reader.h"
#include "vimradb/dataset_wrapper.h"
#include "vimradb/error.h"
#include "vimradb/merge_insert_request.h"

namespace vimradb {

// Runtime "merge insert timed out" when the timeout passes first (the handle stays).
Result<MergeInsertResult> merge_insert_table(DatasetConsistencyWrapper& holder, const MergeInsertRequest& request,
                                             std::unique_ptr<vimra::sqlplan::RecordBatchReader> new_rows);

}  // namespace vimradb
