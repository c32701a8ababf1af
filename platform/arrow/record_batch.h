#pragma once
// RecordBatch: a schema, one column per field, all of the same row count. A cheap value
// (shared handles inside); construction validates types, lengths and nullability.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/field.h"

namespace arrow {

struct RecordBatchOptions {
  // Column types must equal field types including nested field names.
  bool match_field_names = true;
  // Needed when there are no columns.
  std::optional<int64_t> row_count;
};

class RecordBatch {
 public:
  static Result<RecordBatch> try_new(SchemaRef schema, std::vector<ArrayRef> columns);
  static Result<RecordBatch> try_new_with_options(SchemaRef schema, std::vector<ArrayRef> columns,
                                                  const RecordBatchOptions& options);
  static RecordBatch new_empty(SchemaRef schema);
  // The struct's fields become the schema, its children the columns. A struct with null
  // rows cannot become a batch (a batch has no null rows).
  static Result<RecordBatch> from_struct_array(const StructArray& s);

  const SchemaRef& schema() const { return schema_; }
  size_t num_columns() const { return columns_.size(); }
  int64_t num_rows() const { return num_rows_; }
  const ArrayRef& column(size_t i) const { return columns_.at(i); }
  const std::vector<ArrayRef>& columns() const { return columns_; }
  ArrayRef column_by_name(std::string_view name) const;  // nullptr when absent

  // A struct array over the columns (no validity of its own).
  std::shared_ptr<const StructArray> to_struct_array() const;

  Result<RecordBatch> project(const std::vector<size_t>& indices) const;
  RecordBatch slice(int64_t offset, int64_t len) const;  // out of range aborts
  Result<RecordBatch> with_schema(SchemaRef schema) const;  // same columns, a compatible schema
  RecordBatch with_schema_metadata(Metadata metadata) const;

  // Column edits; the new batch is validated like try_new.
  Result<RecordBatch> add_column(size_t index, FieldRef field, ArrayRef column) const;
  Result<RecordBatch> remove_column(size_t index) const;
  Result<RecordBatch> replace_column(size_t index, ArrayRef column) const;

  int64_t memory_size() const;
  // Schema and columns equal (deep), row counts equal.
  bool equals(const RecordBatch& other) const;
  std::string debug_string() const;

 private:
  RecordBatch(SchemaRef schema, std::vector<ArrayRef> columns, int64_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(rows) {}
  SchemaRef schema_;
  std::vector<ArrayRef> columns_;
  int64_t num_rows_ = 0;
};

}  // namespace arrow
