#pragma once
// The table operations that change rows and columns or maintain the table, over the
// table's dataset holder: update (the job works on a copy and the result is stored after),
// tags, adding and altering columns and optimize (each under the holder's exclusive access).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimra/write/add_columns.h"
#include "vimra/write/alter_columns.h"
#include "vimradb/dataset_wrapper.h"
#include "vimradb/error.h"
#include "vimradb/optimize.h"
#include "vimradb/table_tags.h"
#include "vimradb/update_request.h"

namespace vimradb {

Result<UpdateResult> update_table(DatasetConsistencyWrapper& holder, const UpdateRequest& request);
Result<std::shared_ptr<TableTagOps>> table_tags(DatasetConsistencyWrapper& holder);
// The version committed.
Result<uint64_t> add_table_columns(DatasetConsistencyWrapper& holder, vimra::NewColumnSource source,
                                   std::optional<std::vector<std::string>> read_columns);
Result<uint64_t> alter_table_columns(DatasetConsistencyWrapper& holder, const std::vector<vimra::ColumnChange>& changes);
// All takes the holder three times, releasing it between the steps.
Result<OptimizeStats> optimize_table(DatasetConsistencyWrapper& holder, const OptimizeAction& action);

}  // namespace vimradb
