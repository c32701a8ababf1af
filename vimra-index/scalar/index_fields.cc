#include "vimra-index/scalar/index_fields.h"

#include "vimra-core/field.h"

namespace vimra::index {

const arrow::FieldRef& score_field() {
  static const arrow::FieldRef f = arrow::field("_score", arrow::float32(), true);
  return f;
}

const arrow::SchemaRef& text_search_result_schema() {
  static const arrow::SchemaRef s = std::make_shared<const arrow::Schema>(arrow::Fields{row_id_field(), score_field()});
  return s;
}

// Every partition searched builds a batch of one of these schemas, on many cores at once:
// each thread counts its own handles to the one schema (never freed, so a handle may outlive
// its thread), and no shared count moves between the cores.
const arrow::SchemaRef& distance_result_schema() {
  static const arrow::Schema* const schema =
      new arrow::Schema(arrow::Fields{arrow::field("_distance", arrow::float32(), false), row_id_field()});
  thread_local const arrow::SchemaRef handle(schema, [](const arrow::Schema*) {});
  return handle;
}

const arrow::SchemaRef& nullable_distance_result_schema() {
  static const arrow::Schema* const schema =
      new arrow::Schema(arrow::Fields{arrow::field("_distance", arrow::float32(), true), row_id_field()});
  thread_local const arrow::SchemaRef handle(schema, [](const arrow::Schema*) {});
  return handle;
}

const arrow::FieldRef& ivf_partition_id_field() {
  static const arrow::FieldRef f = arrow::field("__ivf_part_id", arrow::uint32(), true);
  return f;
}

const arrow::FieldRef& vector_id_field() {
  static const arrow::FieldRef f = arrow::field("__vector_id", arrow::uint32(), true);
  return f;
}

const arrow::FieldRef& distance_list_field() {
  static const arrow::FieldRef f = arrow::field("_distance", arrow::list(arrow::field("item", arrow::float32(), true)), true);
  return f;
}

const arrow::FieldRef& neighbors_field() {
  static const arrow::FieldRef f = arrow::field("__neighbors", arrow::list(arrow::field("item", arrow::uint32(), true)), true);
  return f;
}

}  // namespace vimra::index
