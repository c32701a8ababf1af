// Schema model: conversion, ids, lookup, validation.

#include "vimra-core/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "vimra-core/debug_format.h"

namespace vimra {

namespace {

// The first match wins. The pointer goes into the vector and is invalid once that vector grows.
const Field* top_level(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Numbers in pre-order and keeps ids that are already set. With a (-1) holding b (-1) and c (7),
// next starts at 8: a gets 8, b gets 9, and c stays 7 with parent 8.
void assign_ids(Field& f, int32_t parent, int32_t& next) {
  f.parent_id = parent;
  // Has to be settled before the recursion, which hands this id to the children as their parent.
  if (f.id < 0) f.id = next++;
  for (auto& c : f.children) assign_ids(c, f.id, next);
}

bool is_list_text(const LogicalType& t) { return t.is_list() || t.is_large_list(); }

}  // namespace

// The result has at least one part, which lets field_path read the first unchecked: "" gives one
// empty part and "a." gives "a" and "". The parts are views into the path.
std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = path.find('.', start);
    if (p == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, p - start));
    start = p + 1;
  }
}

Result<Schema> Schema::try_from_arrow(const arrow::Schema& s) {
  Schema out;
  out.fields.reserve(s.num_fields());
  for (const auto& f : s.fields()) {
    VIMRA_ASSIGN_OR_RETURN(Field field, Field::try_from_arrow(*f));
    out.fields.push_back(std::move(field));
  }
  out.metadata = s.metadata();
  // Must come before the key checks, which find a field's ancestors by id and so need ids that
  // tell fields apart.
  out.assign_field_ids();
  for (const Field* f : out.fields_pre_order()) {
    if (!f->unenforced_primary_key) continue;
    if (!f->children.empty()) {
      return std::unexpected(VimraError::schema(fmt::format("Primary key column must be a leaf: {}", f->to_string())));
    }
    // The chain runs from the top-level field down to the key itself, so the checks below cover
    // the key as well as its ancestors.
    auto chain = out.field_path_by_id(f->id);
    VIMRA_CHECK(chain.has_value());
    for (const Field* link : *chain) {
      if (link->nullable) {
        return std::unexpected(VimraError::schema(
            fmt::format("Primary key column and all its ancestors must not be nullable: {}", link->to_string())));
      }
      if (is_list_text(link->logical_type)) {
        return std::unexpected(
            VimraError::schema(fmt::format("Primary key column must not be in a list type: {}", link->to_string())));
      }
    }
  }
  return out;
}

arrow::SchemaRef Schema::to_arrow() const { return arrow::schema(fields_to_arrow(fields), metadata); }

const Field* Schema::field(std::string_view path) const {
  auto r = field_path(path);
  return r ? r->back() : nullptr;
}

// The chain starts at the top-level field and ends at the named one; a single unmatched part makes
// the whole lookup absent. Its pointers borrow from this schema.
std::optional<std::vector<const Field*>> Schema::field_path(std::string_view path) const {
  auto parts = split_dots(path);
  const Field* cur = top_level(fields, parts[0]);
  if (cur == nullptr) return std::nullopt;
  std::vector<const Field*> chain = {cur};
  for (size_t i = 1; i < parts.size(); ++i) {
    cur = cur->child_by_name(parts[i]);
    if (cur == nullptr) return std::nullopt;
    chain.push_back(cur);
  }
  return chain;
}

std::vector<const Field*> Schema::fields_pre_order() const {
  std::vector<const Field*> out;
  std::vector<const Field*> stack;
  // Pushed in reverse so that the first field is popped first. For a holding b and c, followed by
  // d, the order is a, b, c, d.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const Field* f = stack.back();
    stack.pop_back();
    for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
    out.push_back(f);
  }
  return out;
}

std::vector<int32_t> Schema::field_ids() const {
  std::vector<int32_t> ids;
  for (const Field* f : fields_pre_order()) ids.push_back(f->id);
  return ids;
}

int32_t Schema::highest_field_id() const {
  // Stays -1 for a schema without fields, so numbering then starts at 0.
  int32_t m = -1;
  for (const auto& f : fields) m = std::max(m, f.max_id());
  return m;
}

void Schema::assign_field_ids(std::optional<int32_t> external_max) {
  // Starts above both maxima, so new ids do not collide with ids used elsewhere: highest 4 and
  // external 9 give 10.
  int32_t next = std::max(highest_field_id(), external_max.value_or(-1)) + 1;
  for (auto& f : fields) assign_ids(f, -1, next);
}

// Searches depth first with a full root-to-field chain per stack entry, so a hit can be returned
// directly. Chains are popped from the back, which means later siblings are searched first.
std::optional<std::vector<const Field*>> Schema::field_path_by_id(int32_t id) const {
  std::vector<std::vector<const Field*>> chains;
  for (const auto& f : fields) chains.push_back({&f});
  while (!chains.empty()) {
    std::vector<const Field*> chain = std::move(chains.back());
    chains.pop_back();
    const Field* last = chain.back();
    if (last->id == id) return chain;
    for (const auto& c : last->children) {
      auto next = chain;
      next.push_back(&c);
      chains.push_back(std::move(next));
    }
  }
  return std::nullopt;
}

Status Schema::validate() const {
  std::unordered_set<std::string> seen_paths;
  for (const auto& f : fields) {
    if (f.name.find('.') != std::string::npos) {
      return std::unexpected(VimraError::schema(
          fmt::format("Top level field {} cannot contain `.`. Maybe you meant to create a struct field?", f.name)));
    }
    std::string path;
    if (auto chain = field_path_by_id(f.id)) {
      for (size_t i = 0; i < chain->size(); ++i) {
        if (i) path += '.';
        path += (*chain)[i]->name;
      }
    } else {
      path = f.name;
    }
    if (!seen_paths.insert(path).second) {
      return std::unexpected(VimraError::schema(
          fmt::format("Duplicate field name \"{}\" in schema:\n {}", path, debug::pretty(debug_string()))));
    }
  }
  // Names were compared for top-level fields only, while ids must be unique across the whole tree,
  // because lookup by id searches nested fields too.
  std::unordered_set<int32_t> seen_ids;
  for (const Field* f : fields_pre_order()) {
    if (f->id < 0) {
      return std::unexpected(VimraError::schema(fmt::format("Field {} has a negative id {}", f->name, f->id)));
    }
    if (!seen_ids.insert(f->id).second) {
      return std::unexpected(
          VimraError::schema(fmt::format("Duplicate field id {} in schema {}", f->id, debug_string())));
    }
  }
  return {};
}

Status Schema::check_types() const {
  for (const auto& f : fields) VIMRA_TRY(f.check_data_type());
  return {};
}

// Looks at top-level fields only; a kept field brings its children along whatever their own class,
// and keeps its ids.
Schema Schema::retain_storage_class(StorageClass c) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& f : fields)
    if (f.storage_class == c) out.fields.push_back(f);
  return out;
}

// Nested fields count too, and a schema without fields gives true.
bool Schema::is_all_nullable() const {
  for (const Field* f : fields_pre_order())
    if (!f->nullable) return false;
  return true;
}

Status Schema::append_arrow_fields(const arrow::Fields& added) {
  // Converted in full before the schema is touched, so a field that fails to convert leaves it
  // unchanged. Ids are not assigned here; assign_field_ids fills in the negative ones.
  std::vector<Field> converted;
  converted.reserve(added.size());
  for (const auto& f : added) {
    VIMRA_ASSIGN_OR_RETURN(Field field, Field::try_from_arrow(*f));
    converted.push_back(std::move(field));
  }
  for (auto& f : converted) fields.push_back(std::move(f));
  // Holds views of the names inside the fields, so it can be filled only after the vector has
  // stopped growing.
  std::unordered_set<std::string_view> names;
  for (const auto& f : fields) {
    if (!names.insert(f.name).second) {
      std::vector<std::string> added_names;
      for (const auto& a : added) added_names.push_back(a->name());
      return std::unexpected(VimraError::internal(fmt::format(
          "Attempt to add fields [{}] would lead to duplicate field names", debug::of(added_names))));
    }
  }
  return {};
}

std::string Schema::to_string() const {
  std::string out;
  for (const auto& f : fields) out += f.to_string() + "\n";
  return out;
}

std::string Schema::debug_string() const {
  return debug::Struct("Schema")
      .field_text("fields", debug::list(fields, [](const Field& f) { return f.debug_string(); }))
      .field("metadata", metadata)
      .finish();
}

}  // namespace vimra
