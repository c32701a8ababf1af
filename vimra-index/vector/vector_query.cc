#include "vimra-index/vector/vector_query.h"

#include "vimra-core/field.h"

namespace vimra::index {

const arrow::SchemaRef& ann_result_schema() {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("_distance", arrow::float32(), true), row_id_field()});
  return schema;
}

}  // namespace vimra::index
