#include "vimra-index/vector/vector_query.h"

#include "vimra-core/field.h"

namespace vimra::index {

const arrow::SchemaRef& ann_result_schema() {
  // Every partition searched builds a batch of this schema, on many cores at once: each
  // thread counts its own handles to the one schema (never freed, so a handle may outlive its
  // thread), and no shared count moves between the cores.
  static const arrow::Schema* const schema =
      new arrow::Schema(arrow::Fields{arrow::field("_distance", arrow::float32(), true), row_id_field()});
  thread_local const arrow::SchemaRef handle(schema, [](const arrow::Schema*) {});
  return handle;
}

}  // namespace vimra::index
