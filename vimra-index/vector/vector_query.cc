/*
 * Forwards to the shared schema handle, so its per-thread lifetime applies here too.
 */
#include "vimra-index/vector/vector_query.h"

#include "vimra-index/scalar/index_fields.h"

namespace vimra::index {

const arrow::SchemaRef& ann_result_schema() { return nullable_distance_result_schema(); }

}  // namespace vimra::index
