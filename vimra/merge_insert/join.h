#pragma once
// The pieces of merge-insert's joined stream that the full-table join and the indexed join
// share or that tests reach alone.

#include <string_view>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

// The joined stream names the target's columns with this prefix.
inline constexpr std::string_view kTargetPrefix = "target_";

// Whether the source carries only some of the dataset's columns: false when its schema is
// compatible with the dataset's (dictionaries compared only for legacy storage), true when
// every source field is a dataset field equal to it as an Arrow field; otherwise the
// compatibility error.
Result<bool> source_schema_is_subset(const Dataset& dataset, const arrow::Schema& source);

// Every column of `plan`, in order, renamed "target_" followed by its name.
Result<sql::ExecutionPlanRef> prefix_target_columns(const sql::ExecutionPlanRef& plan);

}  // namespace vimra
