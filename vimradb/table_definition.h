#pragma once
// Which columns of a table hold data as written and which an embedding function fills from
// another column. The list travels inside the table's own Arrow schema, as compact JSON
// under one metadata key, so every version of the dataset carries it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/json/error.h"
#include "vimradb/error.h"

namespace vimradb {

inline constexpr std::string_view kColumnDefinitionsKey = "vimradb::column_definitions";

struct EmbeddingDefinition {
  std::string source_column;
  std::optional<std::string> dest_column;
  std::string embedding_name;
  bool operator==(const EmbeddingDefinition&) const = default;
};

struct PhysicalColumn {
  bool operator==(const PhysicalColumn&) const = default;
};

struct ColumnDefinition {
  // Physical, or Embedding.
  std::variant<PhysicalColumn, EmbeddingDefinition> kind;

  static ColumnDefinition physical() { return {PhysicalColumn{}}; }
  static ColumnDefinition embedding(EmbeddingDefinition d) { return {std::move(d)}; }
  bool is_physical() const { return std::holds_alternative<PhysicalColumn>(kind); }
  const EmbeddingDefinition* embedding() const { return std::get_if<EmbeddingDefinition>(&kind); }
  bool operator==(const ColumnDefinition&) const = default;
};

struct TableDefinition {
  std::vector<ColumnDefinition> column_definitions;
  arrow::SchemaRef schema;

  // Every top-level field a plain column.
  static TableDefinition from_schema(arrow::SchemaRef schema);
};

// [{"kind":"Physical"},{"kind":{"Embedding":{"source_column":"t","dest_column":null,"embedding_name":"f"}}}]
// InvalidInput for a name that is not UTF-8, which JSON text cannot hold.
Result<std::string> column_definitions_to_json(const std::vector<ColumnDefinition>& defs);
// The strict reading: the JSON reader's own error text on any fault, trailing blanks only.
json::Result<std::vector<ColumnDefinition>> column_definitions_from_json(std::string_view text);

// The schema's definitions: the metadata entry when present, else every field plain. A
// malformed entry is Runtime "Failed to deserialize column definitions: {reader's text}".
Result<TableDefinition> table_definition_of(arrow::SchemaRef schema);

}  // namespace vimradb
