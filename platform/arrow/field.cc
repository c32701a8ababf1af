/*
 * Edits here never change the receiver: a new shared Field or Schema is built from the stored
 * parts plus the one that differs. Name lookup is a linear scan in index_of, and the other lookups
 * and both column-adding methods rest on it. The fallible edits check names or indices first and
 * return a schema error, often with debug text in the message. Equality runs from schema to fields
 * to types and takes metadata into account.
 */
#include "platform/arrow/field.h"

#include <fmt/format.h>

#include "platform/utf8/quoted.h"

namespace arrow {

// Metadata is an ordered map, so entries appear in key order and equal maps give equal text. An
// empty map gives a bare pair of braces.
std::string metadata_debug_string(const Metadata& m) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ", ";
    first = false;
    s += utf8::debug_quoted(k) + ": " + utf8::debug_quoted(v);
  }
  return s + "}";
}

FieldRef Field::with_name(std::string name) const { return field(std::move(name), type_, nullable_, metadata_); }
FieldRef Field::with_data_type(DataTypeRef type) const { return field(name_, std::move(type), nullable_, metadata_); }
FieldRef Field::with_nullable(bool nullable) const { return field(name_, type_, nullable, metadata_); }
FieldRef Field::with_metadata(Metadata metadata) const { return field(name_, type_, nullable_, std::move(metadata)); }

// The identity test avoids a deep walk when both sides are one object. The type comparison comes
// last because it may recurse; it dereferences both type pointers, so neither may be null.
bool Field::equals(const Field& o) const {
  return this == &o || (name_ == o.name_ && nullable_ == o.nullable_ && metadata_ == o.metadata_ && type_->equals(*o.type_));
}

std::string Field::debug_string() const {
  // Doubled braces are how fmt writes a literal brace. The dict_id and dict_is_ordered parts are
  // fixed text, since a field holds no such state.
  return fmt::format("Field {{ name: {}, data_type: {}, nullable: {}, dict_id: 0, dict_is_ordered: false, metadata: {} }}",
                     utf8::debug_quoted(name_), type_->debug_string(), nullable_ ? "true" : "false", metadata_debug_string(metadata_));
}

bool fields_equal(const Fields& a, const Fields& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->equals(*b[i])) return false;
  return true;
}

std::optional<size_t> Schema::index_of(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->name() == name) return i;
  return std::nullopt;
}

FieldRef Schema::field_with_name(std::string_view name) const {
  auto i = index_of(name);
  return i ? fields_[*i] : nullptr;
}

Result<size_t> Schema::try_index_of(std::string_view name) const {
  if (auto i = index_of(name)) return *i;
  std::string valid;
  for (size_t i = 0; i < fields_.size(); ++i) valid += (i ? ", " : "") + utf8::debug_quoted(fields_[i]->name());
  return std::unexpected(Error::schema(fmt::format("Unable to get field named {}. Valid fields: [{}]", utf8::debug_quoted(name), valid)));
}

SchemaRef Schema::with_metadata(Metadata metadata) const { return schema(fields_, std::move(metadata)); }

SchemaRef Schema::project(const std::vector<size_t>& indices) const {
  Fields f;
  f.reserve(indices.size());
  // Order follows the index list, and a repeated index repeats the field. at() throws for an index
  // out of range.
  for (size_t i : indices) f.push_back(fields_.at(i));
  return schema(std::move(f), metadata_);
}

Result<SchemaRef> Schema::try_project(const std::vector<size_t>& indices) const {
  // The whole list is checked before project runs, so its at() cannot throw from here. With 3
  // fields, index 3 is refused.
  for (size_t i : indices) {
    if (i >= fields_.size()) {
      return std::unexpected(Error::schema(
          fmt::format("project index {} out of bounds, max field {}", i, fields_.size())));
    }
  }
  return project(indices);
}

Result<SchemaRef> Schema::try_with_column(FieldRef f) const {
  if (index_of(f->name())) {
    return std::unexpected(
        Error::schema(fmt::format("Can not append column {} on schema: {}", f->name(), debug_string())));
  }
  Fields out = fields_;
  out.push_back(std::move(f));
  return schema(std::move(out), metadata_);
}

Result<SchemaRef> Schema::try_with_column_first(FieldRef f) const {
  if (index_of(f->name())) {
    return std::unexpected(Error::schema(fmt::format(
        "Failed to modify schema: Inserting column {}, would create a duplicate column in schema: {}", f->name(),
        debug_string())));
  }
  Fields out;
  out.reserve(fields_.size() + 1);
  out.push_back(std::move(f));
  out.insert(out.end(), fields_.begin(), fields_.end());
  return schema(std::move(out), metadata_);
}

SchemaRef Schema::without_column(std::string_view name) const {
  Fields out;
  // A name that matches nothing is no error: the result is a new schema with the same fields.
  for (const auto& f : fields_)
    if (f->name() != name) out.push_back(f);
  return schema(std::move(out), metadata_);
}

// The namespace must be spelled out, because the member fields_equal hides the free function of
// the same name inside the class.
bool Schema::equals(const Schema& o) const { return metadata_ == o.metadata_ && arrow::fields_equal(fields_, o.fields_); }

std::string Schema::debug_string() const {
  std::string s = "Schema { fields: [";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) s += ", ";
    s += fields_[i]->debug_string();
  }
  return s + "], metadata: " + metadata_debug_string(metadata_) + " }";
}

}  // namespace arrow
