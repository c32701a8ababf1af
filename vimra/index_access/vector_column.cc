#include "vimra/index_access/vector_column.h"

#include <fmt/format.h>

#include "vimra-core/schema.h"

namespace vimra {

namespace {

bool accepted_element(const arrow::DataType& t) {
  using arrow::TypeId;
  return t.id() == TypeId::Float16 || t.id() == TypeId::Float32 || t.id() == TypeId::Float64 ||
         t.id() == TypeId::UInt8 || t.id() == TypeId::Int8;
}

// Messages show the engine schema's display text.
std::string schema_text(const arrow::Schema& schema) {
  auto engine = Schema::try_from_arrow(schema);
  return engine ? engine->to_string() : schema.debug_string();
}

// The column by name; a dotted path ("s.v") reaches a field nested in structs, as the engine
// schema's lookup does. A top-level name is taken whole first.
arrow::FieldRef field_by_path(const arrow::Schema& schema, const std::string& column) {
  if (arrow::FieldRef top = schema.field_with_name(column)) return top;
  arrow::FieldRef at;
  const arrow::Fields* level = &schema.fields();
  size_t start = 0;
  while (true) {
    const size_t dot = column.find('.', start);
    const std::string_view name = std::string_view(column).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    at = nullptr;
    for (const arrow::FieldRef& f : *level) {
      if (f->name() == name) {
        at = f;
        break;
      }
    }
    if (!at || dot == std::string::npos) return at;
    if (at->data_type()->id() != arrow::TypeId::Struct) return nullptr;
    level = &at->data_type()->fields();
    start = dot + 1;
  }
}

}  // namespace

Result<VectorColumnType> check_vector_column_type(const arrow::Schema& schema, const std::string& column) {
  arrow::FieldRef field = field_by_path(schema, column);
  if (!field) {
    return std::unexpected(
        VimraError::index(fmt::format("column {} does not exist in schema {}", column, schema_text(schema))));
  }
  const arrow::DataTypeRef& type = field->data_type();
  arrow::DataTypeRef element;
  if (type->id() == arrow::TypeId::FixedSizeList) {
    element = type->field()->data_type();
  } else if (type->id() == arrow::TypeId::List && type->field()->data_type()->id() == arrow::TypeId::FixedSizeList) {
    element = type->field()->data_type()->field()->data_type();
  } else {
    // A List names its child, the type that is not a vector; any other column its own type.
    const arrow::DataTypeRef& shown = type->id() == arrow::TypeId::List ? type->field()->data_type() : type;
    return std::unexpected(VimraError::index(fmt::format(
        "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but {}", shown->to_string())));
  }
  if (!accepted_element(*element)) {
    return std::unexpected(VimraError::index(fmt::format(
        "vector element is not expected type (Float16/Float32/Float64 or UInt8): {}", element->to_string())));
  }
  return VectorColumnType{type, element};
}

Result<uint64_t> vector_column_dim(const arrow::Schema& schema, const std::string& column) {
  arrow::FieldRef field = field_by_path(schema, column);
  if (!field) {
    return std::unexpected(
        VimraError::index(fmt::format("Column {} does not exist in schema {}", column, schema_text(schema))));
  }
  const arrow::DataTypeRef& type = field->data_type();
  const arrow::DataType* shown = type.get();
  if (type->id() == arrow::TypeId::FixedSizeList) return static_cast<uint64_t>(type->fixed_size());
  if (type->id() == arrow::TypeId::List) {
    const arrow::DataTypeRef& child = type->field()->data_type();
    if (child->id() == arrow::TypeId::FixedSizeList) return static_cast<uint64_t>(child->fixed_size());
    shown = child.get();
  }
  return std::unexpected(VimraError::index(fmt::format(
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but {}", shown->to_string())));
}

}  // namespace vimra
