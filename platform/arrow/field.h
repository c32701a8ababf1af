#pragma once
// Field (name, type, nullability, metadata) and Schema (fields + metadata).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/arrow/error.h"

namespace arrow {

using Metadata = std::map<std::string, std::string>;

class Field {
 public:
  Field(std::string name, DataTypeRef type, bool nullable, Metadata metadata = {})
      : name_(std::move(name)), type_(std::move(type)), nullable_(nullable), metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const DataTypeRef& data_type() const { return type_; }
  bool is_nullable() const { return nullable_; }
  const Metadata& metadata() const { return metadata_; }

  FieldRef with_name(std::string name) const;
  FieldRef with_data_type(DataTypeRef type) const;
  FieldRef with_nullable(bool nullable) const;
  FieldRef with_metadata(Metadata metadata) const;

  // Name, type (deep), nullability and metadata.
  bool equals(const Field& other) const;
  bool operator==(const Field& other) const { return equals(other); }

  // `Field { name: "a", data_type: Int32, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} }`
  std::string debug_string() const;

 private:
  std::string name_;
  DataTypeRef type_;
  bool nullable_;
  Metadata metadata_;
};

inline FieldRef field(std::string name, DataTypeRef type, bool nullable = true, Metadata metadata = {}) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable, std::move(metadata));
}

bool fields_equal(const Fields& a, const Fields& b);
// `{"k": "v", ...}` with quoted, escaped keys and values.
std::string metadata_debug_string(const Metadata& m);

class Schema;
using SchemaRef = std::shared_ptr<const Schema>;

class Schema {
 public:
  explicit Schema(Fields fields, Metadata metadata = {}) : fields_(std::move(fields)), metadata_(std::move(metadata)) {}
  static SchemaRef empty() { return std::make_shared<const Schema>(Fields{}); }

  const Fields& fields() const { return fields_; }
  const FieldRef& field(size_t i) const { return fields_.at(i); }
  size_t num_fields() const { return fields_.size(); }
  const Metadata& metadata() const { return metadata_; }

  // Position of the first field with this exact name.
  std::optional<size_t> index_of(std::string_view name) const;
  FieldRef field_with_name(std::string_view name) const;  // nullptr when absent
  Result<size_t> try_index_of(std::string_view name) const;  // schema error "Unable to get field named \"x\". Valid fields: [...]"

  SchemaRef with_metadata(Metadata metadata) const;
  SchemaRef project(const std::vector<size_t>& indices) const;  // indices must be in range
  Result<SchemaRef> try_project(const std::vector<size_t>& indices) const;

  // Edits that keep names unique at the top level.
  Result<SchemaRef> try_with_column(FieldRef field) const;        // appended
  Result<SchemaRef> try_with_column_first(FieldRef field) const;  // prepended
  SchemaRef without_column(std::string_view name) const;          // every field of that name goes

  bool equals(const Schema& other) const;  // fields (deep) and metadata
  bool operator==(const Schema& other) const { return equals(other); }
  // Fields equal, metadata ignored.
  bool fields_equal(const Schema& other) const { return arrow::fields_equal(fields_, other.fields_); }

  // `Schema { fields: [Field { ... }, ...], metadata: {} }`
  std::string debug_string() const;

 private:
  Fields fields_;
  Metadata metadata_;
};

inline SchemaRef schema(Fields fields, Metadata metadata = {}) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace arrow
