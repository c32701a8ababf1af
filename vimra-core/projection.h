#pragma once
// The columns a read produces from a dataset: field ids of the source's schema, the special
// columns `_rowid` and `_rowaddr`, and how blob columns are delivered.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-core/field_id_set.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"

namespace vimra {

// An object that presents an engine schema (the dataset).
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual const Schema& schema() const = 0;
};

class Projection {
 public:
  std::shared_ptr<const SchemaSource> schema_source;
  FieldIdSet field_ids;
  bool with_row_id = false;
  bool with_row_addr = false;
  BlobProjectionMode blob_handling = BlobProjectionMode::blobs_descriptions();

  static Projection empty_of(std::shared_ptr<const SchemaSource> source);
  static Projection full(std::shared_ptr<const SchemaSource> source);

  Projection union_field_list(const std::vector<Field>& fields) &&;
  Result<Projection> union_arrow_fields(const arrow::Schema& schema) &&;
  Result<Projection> union_columns(const std::vector<std::string>& columns, MissingMode missing) &&;

  Schema to_schema() const;
  // With `_rowid` and `_rowaddr` after the data columns, as the flags ask. A data column of
  // the same name (a schema written elsewhere, or renamed before names were checked) is an
  // Internal error: the two columns could not be told apart.
  Result<Schema> to_schema_with_row_columns() const;
  Result<arrow::SchemaRef> to_arrow_schema() const;

  // Projection { field_ids: {1, 2}, with_row_id: false, with_row_addr: false, blob_handling: BlobsDescriptions }
  std::string debug_string() const;
};

}  // namespace vimra
