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

// The nested fields a dotted path steps into, as the engine schema sees them: a list's item
// and a struct's fields.
const arrow::Fields* children_of(const arrow::Field& f) {
  static const arrow::Fields none;
  const arrow::DataType& t = *f.data_type();
  if (t.id() == arrow::TypeId::Struct) return &t.fields();
  if (t.id() == arrow::TypeId::List || t.id() == arrow::TypeId::LargeList) return &t.fields();
  return &none;
}

// The column by name, found as `Schema::field` finds it: the text split at every dot, the
// first part a top-level field, each next part a child of the field before.
arrow::FieldRef field_by_path(const arrow::Schema& schema, const std::string& column) {
  const arrow::Fields* level = &schema.fields();
  arrow::FieldRef at;
  size_t start = 0;
  while (true) {
    const size_t dot = column.find('.', start);
    const std::string_view name =
        std::string_view(column).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    at = nullptr;
    for (const arrow::FieldRef& f : *level) {
      if (f->name() == name) {
        at = f;
        break;
      }
    }
    if (!at || dot == std::string::npos) return at;
    level = children_of(*at);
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
