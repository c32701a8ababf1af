// Operations over the field tree: intersection, projection, merge, ids, dictionaries,
// memory weight.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/arrow/array.h"
#include "vimra-core/field.h"

namespace vimra {

namespace {

using arrow::TypeId;

// FixedSizeList is left out. Callers also require both ids to be equal, so a List never pairs with
// a LargeList.
bool is_list_kind(TypeId id) { return id == TypeId::List || id == TypeId::LargeList; }

// Copies the field but leaves children empty, so callers can fill in a chosen subset without first
// copying the whole subtree. A new member of Field has to be copied here too, or intersections and
// projections will lose it.
Field without_children(const Field& f) {
  Field out;
  out.name = f.name;
  out.id = f.id;
  out.parent_id = f.parent_id;
  out.logical_type = f.logical_type;
  out.metadata = f.metadata;
  out.encoding = f.encoding;
  out.nullable = f.nullable;
  out.dictionary = f.dictionary;
  out.storage_class = f.storage_class;
  out.unenforced_primary_key = f.unenforced_primary_key;
  return out;
}

}  // namespace

// Structs and lists are intersected child by child, in this field's order. Everything else,
// LargeList included, is compared as a whole type.
Result<Field> Field::intersection(const Field& other, bool ignore_types) const {
  if (name != other.name) {
    return std::unexpected(
        VimraError::arrow(fmt::format("Attempt to intersect different fields: {} and {}", name, other.name)));
  }
  auto self_type = data_type();
  auto other_type = other.data_type();
  bool both_struct = self_type->id() == TypeId::Struct && other_type->id() == TypeId::Struct;
  bool both_list = self_type->id() == TypeId::List && other_type->id() == TypeId::List;
  if (both_struct || both_list) {
    Field out = without_children(*this);
    // A negative id means none is assigned, so the other side's id fills the gap: ids -1 and 7
    // give 7.
    out.id = id >= 0 ? id : other.id;
    for (const auto& c : children) {
      const Field* oc = other.child_by_name(c.name);
      if (oc == nullptr) continue;
      // A child that cannot be intersected is left out like one the other side lacks, so the
      // result may have no children. Types are compared from here down, whatever ignore_types
      // says.
      auto r = c.intersection(*oc, false);
      if (r) out.children.push_back(*std::move(r));
    }
    return out;
  }
  if (!ignore_types && !self_type->equals(*other_type)) {
    return std::unexpected(VimraError::arrow(fmt::format("Attempt to intersect different fields: ({}, {}) and ({}, {})",
                                                         name, self_type->to_string(), other.name,
                                                         other_type->to_string())));
  }
  // The whole field comes from one side. When ignore_types let differing types through, the result
  // has the type of the side chosen here.
  return id >= 0 ? *this : other;
}

// The other field says what to keep, and this one supplies the ids, metadata and encoding. The
// branches run from exact leaf matches to nested types, and a pair that fits none of them reaches
// fail_on_mismatch at the end.
Result<Field> Field::project_by_field(const Field& other, bool fail_on_mismatch) const {
  if (name != other.name) {
    return std::unexpected(
        VimraError::schema(fmt::format("Attempt to project field by different names: {} and {}", name, other.name)));
  }
  auto a = data_type();
  auto b = other.data_type();
  TypeId ai = a->id(), bi = b->id();
  if ((ai == TypeId::Boolean && bi == TypeId::Boolean) || (ai == TypeId::Null && bi == TypeId::Null)) return *this;
  if ((a->is_primitive() && b->is_primitive()) || (a->is_binary_like() && b->is_binary_like())) {
    if (a->equals(*b)) return *this;
    // Two primitives of different types, such as int32 and int64, fail here even when
    // fail_on_mismatch is false.
    return std::unexpected(VimraError::schema(
        fmt::format("Attempt to project field by different types: {} and {}", a->to_string(), b->to_string())));
  }
  if (ai == TypeId::FixedSizeBinary && bi == TypeId::FixedSizeBinary && a->fixed_size() == b->fixed_size()) {
    return *this;
  }
  if (is_list_kind(ai) && ai == bi) {
    VIMRA_CHECK(!children.empty() && !other.children.empty(), "list field without its item field");
    // The recursion begins with the name check, so the two item fields must share a name as well.
    VIMRA_ASSIGN_OR_RETURN(Field item, children[0].project_by_field(other.children[0], fail_on_mismatch));
    Field out = without_children(*this);
    out.children.push_back(std::move(item));
    return out;
  }
  // The item field is compared whole and never narrowed, unlike the items of the variable-size
  // lists above.
  if (ai == TypeId::FixedSizeList && bi == TypeId::FixedSizeList && a->fixed_size() == b->fixed_size() &&
      a->field()->equals(*b->field())) {
    return *this;
  }
  if (ai == TypeId::Struct && bi == TypeId::Struct) {
    Field out = without_children(*this);
    // Walking the other side's children gives the result their order: projecting {a, b, c} by {c,
    // a} yields {c, a}.
    for (const auto& oc : other.children) {
      const Field* c = child_by_name(oc.name);
      if (c == nullptr) {
        return std::unexpected(
            VimraError::schema(fmt::format("Attempt to project non-existed field: {} on {}", oc.name, to_string())));
      }
      VIMRA_ASSIGN_OR_RETURN(Field projected, c->project_by_field(oc, fail_on_mismatch));
      out.children.push_back(std::move(projected));
    }
    return out;
  }
  if (ai == TypeId::Dictionary && bi == TypeId::Dictionary && a->dictionary_key()->equals(*b->dictionary_key()) &&
      a->dictionary_value()->equals(*b->dictionary_value())) {
    return *this;
  }
  if (fail_on_mismatch) {
    return std::unexpected(VimraError::schema(
        fmt::format("Attempt to project incompatible fields: {} and {}", to_string(), other.to_string())));
  }
  // With mismatches allowed, a pair such as a struct and a list yields this field whole, with
  // nothing projected away.
  return *this;
}

// Works from the leaves up: a parent stays because a child stayed, whether or not its own id is in
// the set. For a struct 1 with children 2 and 3, the set {2} gives struct 1 holding only 2.
std::optional<Field> Field::project_by_projection(const FieldIdSet& field_ids,
                                                  const BlobProjectionMode& blob_handling) const {
  std::vector<Field> kept;
  for (const auto& c : children) {
    if (auto p = c.project_by_projection(field_ids, blob_handling)) kept.push_back(*std::move(p));
  }
  if (kept.empty()) {
    if (!field_ids.contains(id)) return std::nullopt;
    // Naming only the parent's id is a caller's error, so whoever builds the set must add the
    // descendants too, as collect_ids does.
    VIMRA_CHECK(children.empty(), "a projection names a field with children but none of its children");
  }
  Field out = without_children(*this);
  out.children = std::move(kept);
  // Binary and text columns, told by their type's text (the four names of those types)
  // without making the type.
  const std::string& type = logical_type.text();
  if (type != "binary" && type != "large_binary" && type != "string" && type != "large_string") return out;
  using K = BlobProjectionMode::Kind;
  const auto uid = static_cast<uint32_t>(id);
  switch (blob_handling.kind) {
    case K::AllBinary: break;
    case K::BlobsDescriptions:
    // This changes only fields marked as blobs, so a plain text column comes through as it was
    // even under AllDescriptions.
    case K::AllDescriptions: return std::move(out).as_blob_description();
    case K::SomeBlobsBinary:
    case K::SomeBinary:
      if (!blob_handling.ids.contains(uid)) return std::move(out).as_blob_description();
      break;
  }
  return out;
}

// Keeps the single chain of fields the path names, and the whole subtree below its last step. Over
// children a{b, c} and d, the path [a, b] leaves a{b}. A step that finds no child ends the chain
// there without an error.
Field Field::project_path(std::span<const std::string> path) const {
  Field out = without_children(*this);
  if (path.empty()) {
    out.children = children;
    return out;
  }
  if (const Field* c = child_by_name(path[0])) out.children.push_back(c->project_path(path.subspan(1)));
  return out;
}

// Works in place: fields already here keep their position and id, and new ones go at the end. When
// a child fails to merge, the siblings merged before it stay merged.
Status Field::merge(const Field& other) {
  auto a = data_type();
  auto b = other.data_type();
  TypeId ai = a->id(), bi = b->id();
  if (ai == TypeId::Struct && bi == TypeId::Struct) {
    for (const auto& oc : other.children) {
      if (Field* c = child_by_name_mut(oc.name)) {
        VIMRA_TRY(c->merge(oc));
      } else {
        // This may move the children in memory, so a child pointer must not be kept from one turn
        // to the next.
        children.push_back(oc);
      }
    }
    return {};
  }
  if (is_list_kind(ai) && ai == bi) {
    VIMRA_CHECK(!children.empty() && !other.children.empty(), "list field without its item field");
    return children[0].merge(other.children[0]);
  }
  if (ai == TypeId::FixedSizeList && bi == TypeId::FixedSizeList && a->fixed_size() == b->fixed_size()) return {};
  if (ai == TypeId::FixedSizeBinary && bi == TypeId::FixedSizeBinary && a->fixed_size() == b->fixed_size()) return {};
  if (a->equals(*b)) return {};
  return std::unexpected(
      VimraError::schema(fmt::format("Attempt to merge incompatible fields: {} and {}", to_string(), other.to_string())));
}

const Field* Field::child_by_name(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

Field* Field::child_by_name_mut(std::string_view n) {
  for (auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

// Searches the descendants depth first and does not test this field's own id.
const Field* Field::find_by_id(int32_t wanted) const {
  for (const auto& c : children) {
    if (c.id == wanted) return &c;
    if (const Field* f = c.find_by_id(wanted)) return f;
  }
  return nullptr;
}

// Adds the ids of all descendants but not this field's own, which the caller inserts itself if it
// wants it.
void Field::collect_ids(std::set<int32_t>& ids) const {
  for (const auto& c : children) {
    ids.insert(c.id);
    c.collect_ids(ids);
  }
}

void Field::collect_ids(FieldIdSet& ids) const {
  for (const auto& c : children) {
    ids.insert(c.id);
    c.collect_ids(ids);
  }
}

// A tree without assigned ids gives -1.
int32_t Field::max_id() const {
  int32_t m = std::max(id, -1);
  for (const auto& c : children) m = std::max(m, c.max_id());
  return m;
}

// Only the key's presence counts, not its value. The static string spares building the key on each
// call.
bool Field::is_blob() const {
  static const std::string key(kBlobKey);
  return metadata.contains(key);
}

bool Field::is_packed_struct() const {
  static const std::string key(kPackedKey);
  auto it = metadata.find(key);
  if (it == metadata.end()) return false;
  std::string v = it->second;
  // The case is ignored, so "True" counts while "1" does not. The unsigned char parameter matters
  // because tolower is undefined for negative char values.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "true";
}

// Swaps only the type and children. The name, id and metadata stay, so the result still carries
// the blob key.
Field Field::as_blob_description() && {
  if (data_type()->is_binary_like() && is_blob()) {
    const Field& desc = blob_description_field();
    logical_type = desc.logical_type;
    children = desc.children;
  }
  return std::move(*this);
}

// Goes down the type and the array in step until it meets dictionary fields; leaves of other types
// are passed over.
void Field::set_dictionary(const arrow::Array& values) {
  // The walk follows the field's own type; callers hand in a column of exactly that type.
  const arrow::DataTypeRef type = data_type();
  switch (type->id()) {
    case TypeId::Dictionary: {
      const auto& key = type->dictionary_key();
      VIMRA_CHECK(key->is_integer(), fmt::format("Unsupported dictionary key type: {}", key->to_string()));
      VIMRA_CHECK(values.type_id() == TypeId::Dictionary,
                  fmt::format("dictionary field {} given a {} array", name, values.data_type()->to_string()));
      set_dictionary_values(arrow::as<arrow::DictionaryArray>(values).values());
      return;
    }
    case TypeId::Struct: {
      VIMRA_CHECK(values.type_id() == TypeId::Struct,
                  fmt::format("struct field {} given a {} array", name, values.data_type()->to_string()));
      const auto& s = arrow::as<arrow::StructArray>(values);
      const auto& fs = type->fields();
      for (size_t i = 0; i < fs.size(); ++i) {
        // The child is found by name but its column by position, so the array's columns must be in
        // the order of the type's fields.
        Field* c = child_by_name_mut(fs[i]->name());
        VIMRA_CHECK(c != nullptr && i < s.num_columns(), fmt::format("struct field {} lacks child {}", name, fs[i]->name()));
        c->set_dictionary(*s.column(i));
      }
      return;
    }
    case TypeId::List:
    case TypeId::LargeList: {
      VIMRA_CHECK(!children.empty(), fmt::format("list field {} has no item field", name));
      VIMRA_CHECK(values.type_id() == type->id(),
                  fmt::format("list field {} given a {} array", name, values.data_type()->to_string()));
      const auto& items = values.type_id() == TypeId::List ? arrow::as<arrow::ListArray>(values).values()
                                                           : arrow::as<arrow::LargeListArray>(values).values();
      children[0].set_dictionary(*items);
      return;
    }
    default: return;
  }
}

void Field::set_dictionary_values(arrow::ArrayRef values) {
  VIMRA_CHECK(data_type()->id() == TypeId::Dictionary, "dictionary values set on a field that is not a dictionary");
  dictionary = FieldDictionary{0, 0, std::move(values)};
}

// Counts what the field owns beyond its own object, so a caller adds sizeof(Field) for the root.
size_t Field::deep_size() const {
  size_t n = name.capacity() + logical_type.text().capacity();
  // The metadata: its keys and values, and one entry per slot (a tree map has no free slots).
  for (const auto& [k, v] : metadata) n += k.capacity() + v.capacity() + sizeof(arrow::Metadata::value_type);
  // The slots already cover the child objects, spare capacity included, so the recursion adds only
  // what each child owns.
  n += children.capacity() * sizeof(Field);
  for (const auto& c : children) n += c.deep_size();
  if (dictionary && dictionary->values) n += static_cast<size_t>(dictionary->values->memory_size());
  return n;
}

// Resets the ids of the whole subtree and leaves parent_id as it was.
void Field::clear_ids() {
  id = -1;
  for (auto& c : children) c.clear_ids();
}

bool Field::uses_dictionary() const {
  if (data_type()->id() == TypeId::Dictionary) return true;
  return std::any_of(children.begin(), children.end(), [](const Field& c) { return c.uses_dictionary(); });
}

}  // namespace vimra
