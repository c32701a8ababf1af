#pragma once
// The plan of a full-schema merge-insert: one plan joins the source (hashed: it is the small
// side) with the target's keys and row addresses, computes each joined row's action, and
// ends in the write (write_node.h, exec_node.h).

#include <memory>
#include <optional>
#include <vector>

#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/merge_insert/write_node.h"

namespace vimra {

// Makes the physical write of a `MergeInsertWriteNode`; other nodes are left to other
// planners (none). The internal error "Inconsistent number of inputs" unless the node has one
// input and one planned input.
struct MergeInsertPlanner {
  sql::Result<std::optional<sql::ExecutionPlanRef>> plan_extension(
      const ExtensionNode& node, const std::vector<sql::ExecutionPlanRef>& logical_inputs,
      const std::vector<sql::ExecutionPlanRef>& physical_inputs) const;
};

// The whole full-schema plan for `source`: join, action and write; nothing runs yet.
Result<sql::ExecutionPlanRef> plan_full_schema_merge(
    const std::shared_ptr<const Dataset>& dataset, const MergeInsertParams& params,
    sql::SendableRecordBatchStream source);

// One attempt on the full-schema path: the plan run, its results read from the write node.
Result<MergeInsertOutcome> execute_full_schema_merge(const std::shared_ptr<const Dataset>& dataset,
                                                     const MergeInsertParams& params,
                                                     sql::SendableRecordBatchStream source);

// Whether an attempt takes the full-schema path: no key index, a matched action, the whole
// schema in the source, and target-only rows kept.
bool takes_full_schema_path(const MergeInsertParams& params, bool key_index_found, bool source_full_schema);

}  // namespace vimra
