/*
 * Turns a schema tree into a flat list of field records and builds the tree again from such a
 * list. Writing emits a field before its children, which is the order reading depends on, since a
 * record can only attach to a parent already placed. Reading first places the records in one
 * vector, linked by index, and nests them only after the last record. The first record it can't
 * place ends the read with an error.
 */
#include "vimra-file/schema_message.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8/utf8.h"
#include "vimra-core/debug_format.h"

namespace vimra::datafile {
namespace {

// Ids and parent ids are written as the field holds them, not derived from the nesting, so they
// must already agree with the tree for it to read back the same.
void append_field(const Field& field, google::protobuf::RepeatedPtrField<vimra::file::Field>& out) {
  vimra::file::Field& m = *out.Add();
  m.set_name(field.name);
  m.set_id(field.id);
  m.set_parent_id(field.parent_id);
  m.set_logical_type(field.logical_type.text());
  m.set_nullable(field.nullable);
  // Shifted up by one so that 0 is left to mean no encoding; the reader subtracts it again.
  if (field.encoding) m.set_encoding(static_cast<vimra::file::Field::Encoding>(static_cast<int>(*field.encoding) + 1));
  if (field.dictionary) {
    m.mutable_dictionary()->set_offset(field.dictionary->offset);
    m.mutable_dictionary()->set_length(field.dictionary->length);
  }
  // The name goes out twice, here and in the metadata map below.
  if (auto it = field.metadata.find(std::string(kExtensionNameKey)); it != field.metadata.end()) {
    m.set_extension_name(it->second);
  }
  for (const auto& [k, v] : field.metadata) (*m.mutable_metadata())[k] = v;
  m.set_storage_class(field.storage_class == StorageClass::Blob ? "blob" : "default");
  m.set_unenforced_primary_key(field.unenforced_primary_key);
  for (const Field& child : field.children) append_field(child, out);
}

arrow::Metadata metadata_from(const google::protobuf::Map<std::string, std::string>& m) {
  arrow::Metadata out;
  for (const auto& [k, v] : m) out[k] = utf8::lossy(v);
  return out;
}

// A placed field and where it sits: its index path from the top level. Fields are only
// ever appended, so a placed field's path never changes, and comparing paths compares
// pre-order positions (an ancestor's path is a prefix of its descendants').
struct Node {
  Field field;
  std::vector<size_t> children;
  std::vector<uint32_t> path;
};

// Moves the field out of its node, so a node can be built only once. The depth check made at
// placement bounds the recursion.
Field build(std::vector<Node>& nodes, size_t at) {
  Field f = std::move(nodes[at].field);
  f.children.reserve(nodes[at].children.size());
  for (size_t c : nodes[at].children) f.children.push_back(build(nodes, c));
  return f;
}

}  // namespace

vimra::file::Schema schema_to_message(const Schema& schema) {
  vimra::file::Schema out;
  for (const Field& f : schema.fields) append_field(f, *out.mutable_fields());
  for (const auto& [k, v] : schema.metadata) (*out.mutable_metadata())[k] = v;
  return out;
}

Result<Schema> schema_from_message(const vimra::file::Schema& message) {
  std::vector<Node> nodes;
  nodes.reserve(static_cast<size_t>(message.fields_size()));
  std::vector<size_t> top;
  // For each id, the placed field with that id that comes first in pre-order.
  std::unordered_map<int32_t, size_t> first_with_id;
  for (const vimra::file::Field& m : message.fields()) {
    Node node;
    Field& f = node.field;
    f.name = m.name();
    f.id = m.id();
    f.parent_id = m.parent_id();
    f.logical_type = LogicalType(m.logical_type());
    f.nullable = m.nullable();
    f.unenforced_primary_key = m.unenforced_primary_key();
    int enc = static_cast<int>(m.encoding());
    // Stored 1 to 4 become 0 to 3; other values, such as 0 or 5, leave the encoding unset without
    // an error.
    if (enc >= 1 && enc <= 4) f.encoding = static_cast<Encoding>(enc - 1);
    if (m.has_dictionary()) f.dictionary = FieldDictionary{m.dictionary().offset(), m.dictionary().length(), nullptr};
    if (m.storage_class().empty() || m.storage_class() == "default") {
      f.storage_class = StorageClass::Default;
    } else if (m.storage_class() == "blob") {
      f.storage_class = StorageClass::Blob;
    } else {
      return std::unexpected(VimraError::schema(fmt::format("Unknown storage class: {}", m.storage_class())));
    }
    f.metadata = metadata_from(m.metadata());
    // Set after the map is copied, so a non-empty dedicated name wins over the map's entry.
    if (!m.extension_name().empty()) f.metadata[std::string(kExtensionNameKey)] = m.extension_name();

    size_t at = nodes.size();
    if (m.parent_id() == -1) {
      node.path = {static_cast<uint32_t>(top.size())};
      top.push_back(at);
    } else {
      // Only fields already placed are found, so a record naming itself or a later one is refused
      // and no cycle can form.
      auto parent = first_with_id.find(m.parent_id());
      if (parent == first_with_id.end()) {
        return std::unexpected(VimraError::schema(fmt::format(
            "Field {} (id {}) names parent id {}, which no field before it has", utf8::debug_quoted(m.name()), m.id(), m.parent_id())));
      }
      Node& p = nodes[parent->second];
      // A top-level path has length 1, so the deepest field accepted has a path of exactly
      // kMaxSchemaDepth entries.
      if (p.path.size() >= kMaxSchemaDepth) {
        return std::unexpected(VimraError::schema(
            fmt::format("Field {} (id {}) is nested deeper than {} levels", utf8::debug_quoted(m.name()), m.id(), kMaxSchemaDepth)));
      }
      node.path = p.path;
      // The second child of the third top-level field gets {2, 1}.
      node.path.push_back(static_cast<uint32_t>(p.children.size()));
      p.children.push_back(at);
    }
    auto [it, inserted] = first_with_id.try_emplace(m.id(), at);
    // With a repeated id, a later record at {0, 0} replaces one at {1}, and records after it that
    // name this id attach there.
    if (!inserted && node.path < nodes[it->second].path) it->second = at;
    nodes.push_back(std::move(node));
  }
  Schema schema;
  schema.fields.reserve(top.size());
  for (size_t t : top) schema.fields.push_back(build(nodes, t));
  schema.metadata = metadata_from(message.metadata());
  return schema;
}

}  // namespace vimra::datafile
