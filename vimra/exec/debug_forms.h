#pragma once
// The debug forms of the parts plan nodes hold, one printer each, so that a dataset, a
// fragment list or a metric set reads the same in every node's debug text.

#include <string>

#include "platform/sql/exec/metrics.h"
#include "vimra-table/fragment_list.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// "Dataset { uri: \"..\", version: 3 }"
std::string dataset_debug(const Dataset& dataset);
// Each record in its own debug form: "[Fragment { .. }, Fragment { .. }]".
std::string fragments_debug(const table_format::FragmentSeq& fragments);
// The metrics registered so far: "[output_rows=10, iops=2]".
std::string metrics_debug(const sql::ExecutionPlanMetricsSet& metrics);

}  // namespace vimra
