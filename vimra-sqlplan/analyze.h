#pragma once
// Running a plan to its end for the report of what each node did.

#include <string>

#include "platform/sql/exec/plan.h"
#include "vimra-core/error.h"

namespace vimra::sqlplan {

// Runs `plan` (one output partition) once under the default execution options, inside
// an analyze node, and returns the plan tree: one line per node, children indented two
// spaces per level, each node's verbose form followed by ", metrics=[...]" with the
// metrics the run collected, every line ending in a line break. Errors that the running
// plan yields do not fail the call: the report shows how far the run got. Only a plan
// that cannot be started fails, with an IO error.
Result<std::string> run_analyze(const sql::ExecutionPlanRef& plan);

}  // namespace vimra::sqlplan
