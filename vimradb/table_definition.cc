/*
 * Converts column definitions to and from the JSON text kept in a schema's metadata, and builds a
 * TableDefinition from a schema. Reading goes down level by level, from the list to each record,
 * its kind and the embedding's fields, and the first fault stops it with a position in the text.
 * table_definition_of ties this together: it decodes the metadata entry if there is one and
 * otherwise treats every field as physical.
 */
#include "vimradb/table_definition.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json/value.h"
#include "platform/utf8/utf8.h"

namespace vimradb {

TableDefinition TableDefinition::from_schema(arrow::SchemaRef schema) {
  TableDefinition d;
  // The fields are counted before the schema is moved into the result on the next line; the other
  // order would read a null pointer.
  d.column_definitions.assign(schema->num_fields(), ColumnDefinition::physical());
  d.schema = std::move(schema);
  return d;
}

namespace {

VimraDBError not_utf8(const std::string& name) {
  return VimraDBError::invalid_input(fmt::format("column definition names must be UTF-8, got {}", utf8::lossy(name)));
}

}  // namespace

Result<std::string> column_definitions_to_json(const std::vector<ColumnDefinition>& defs) {
  // The ordered type keeps keys as inserted, so equal definitions give the same text each time.
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : defs) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (const auto* e = d.embedding()) {
      // The JSON writer stops the process on bytes that are not UTF-8 (it throws).
      for (const std::string* name : {&e->source_column, &e->embedding_name}) {
        if (!utf8::is_valid(*name)) return std::unexpected(not_utf8(*name));
      }
      if (e->dest_column && !utf8::is_valid(*e->dest_column)) return std::unexpected(not_utf8(*e->dest_column));
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["source_column"] = e->source_column;
      // A missing destination is written as null rather than left out; the reader takes both as
      // unset.
      body["dest_column"] = e->dest_column ? nlohmann::ordered_json(*e->dest_column) : nlohmann::ordered_json(nullptr);
      body["embedding_name"] = e->embedding_name;
      nlohmann::ordered_json kind = nlohmann::ordered_json::object();
      kind["Embedding"] = std::move(body);
      item["kind"] = std::move(kind);
    } else {
      item["kind"] = "Physical";
    }
    list.push_back(std::move(item));
  }
  return list.dump();
}

namespace {

using json::Error;
using json::Kind;
using json::Value;

Error at(const json::Pos& p, std::string message) { return Error(std::move(message), p.line, p.column); }

json::Result<std::string> required_string(const Value* v, const Value& record, std::string_view name) {
  // A null pointer means the key was absent, and the error points at the end of the record, where
  // the field was still expected. A key holding a JSON null is not absent and goes on to
  // to_string.
  if (v == nullptr) return std::unexpected(at(record.end(), fmt::format("missing field `{}`", name)));
  return json::to_string(*v);
}

json::Result<EmbeddingDefinition> decode_embedding(const Value& v) {
  static constexpr std::string_view kName = "struct EmbeddingDefinition";
  // Both input forms fill these slots in one order: source column, destination column, embedding
  // name.
  const Value* fields[3] = {nullptr, nullptr, nullptr};
  // The fields may also come by position: ["t", null, "f"] reads like the object with
  // source_column t, no destination and embedding_name f.
  if (v.kind() == Kind::Array) {
    auto rec = VIMRA_TRY(json::to_record(v, kName, {"source_column", "dest_column", "embedding_name"}));
    for (int i = 0; i < 3; ++i) fields[i] = rec[i];
  } else if (v.kind() == Kind::Object) {
    static constexpr std::string_view names[3] = {"source_column", "dest_column", "embedding_name"};
    for (const auto& m : v.members()) {
      // Names that match none of the three are passed over. A repeated known name is refused, so
      // neither value silently wins.
      for (int i = 0; i < 3; ++i) {
        if (m.name != names[i]) continue;
        if (fields[i] != nullptr) return std::unexpected(at(m.name_end, fmt::format("duplicate field `{}`", names[i])));
        fields[i] = m.value.get();
      }
    }
  } else {
    return std::unexpected(json::invalid_type(v, kName));
  }
  EmbeddingDefinition d;
  d.source_column = VIMRA_TRY(required_string(fields[0], v, "source_column"));
  if (fields[1] != nullptr && !fields[1]->is_null()) {
    d.dest_column = VIMRA_TRY(json::to_string(*fields[1]));
  }
  d.embedding_name = VIMRA_TRY(required_string(fields[2], v, "embedding_name"));
  return d;
}

Error unknown_variant(const Value& v, std::string_view name) {
  return at(v.start(), fmt::format("unknown variant `{}`, expected `Physical` or `Embedding`", name));
}

json::Result<ColumnDefinition> decode_kind(const Value& v) {
  if (v.kind() == Kind::String) {
    if (v.string() == "Physical") return ColumnDefinition::physical();
    // The name is known, but a bare string has no room for the fields an embedding needs, so the
    // error differs from that for an unknown name.
    if (v.string() == "Embedding") return std::unexpected(json::invalid_type(v, "struct variant"));
    return std::unexpected(unknown_variant(v, v.string()));
  }
  if (v.kind() != Kind::Object) return std::unexpected(json::invalid_type(v, "enum ColumnKind"));
  // The one key names the variant, so an empty object or one with two keys has no clear meaning
  // and is refused.
  if (v.members().size() != 1) return std::unexpected(json::invalid_type(v, "map with a single key"));
  const auto& m = v.members().front();
  if (m.name == "Physical") {
    // {"Physical": null} is accepted as the long form of "Physical"; any other value under that
    // key is an error.
    if (!m.value->is_null()) return std::unexpected(json::invalid_type(*m.value, "unit variant"));
    return ColumnDefinition::physical();
  }
  if (m.name == "Embedding") {
    auto e = VIMRA_TRY(decode_embedding(*m.value));
    return ColumnDefinition::embedding(std::move(e));
  }
  return std::unexpected(unknown_variant(v, m.name));
}

}  // namespace

json::Result<std::vector<ColumnDefinition>> column_definitions_from_json(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto items = VIMRA_TRY(json::to_array(doc.root()));
  std::vector<ColumnDefinition> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto rec = VIMRA_TRY(json::to_record(item, "struct ColumnDefinition", {"kind"}));
    auto def = VIMRA_TRY(decode_kind(*rec[0]));
    out.push_back(std::move(def));
  }
  // Text after the list is checked last, so a fault inside an item is reported ahead of it.
  VIMRA_TRY(doc.finish());
  return out;
}

Result<TableDefinition> table_definition_of(arrow::SchemaRef schema) {
  auto it = schema->metadata().find(std::string(kColumnDefinitionsKey));
  if (it == schema->metadata().end()) return TableDefinition::from_schema(std::move(schema));
  // `it` points into the schema's metadata, so the text is decoded before the schema is moved into
  // the result.
  auto defs = column_definitions_from_json(it->second);
  // error text kept as a display: definitions the JSON reader refuses are Runtime with the reader's text
  if (!defs) return std::unexpected(VimraDBError::runtime("Failed to deserialize column definitions: " + defs.error().to_string()));
  return TableDefinition{std::move(*defs), std::move(schema)};
}

}  // namespace vimradb
