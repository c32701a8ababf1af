/*
 * Implements a table slice made of a schema and equally long columns. Construction from outside
 * goes through one validating routine, which checks column count, nullability, lengths and types;
 * operations that change the set of columns go through it again. Operations that cannot break
 * those rules, such as slicing or changing metadata, call the constructor directly. Batches are
 * not modified in place: each operation returns a new one. The row count is stored separately, so
 * a batch without columns can still have rows.
 */
#include "platform/arrow/record_batch.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/rt/try.h"

namespace arrow {

namespace {

// Returns the bare unexpected value, which converts to a Result of whatever type the caller
// returns.
std::unexpected<Error> invalid(std::string m) { return std::unexpected(Error::invalid_argument(std::move(m))); }

// Types equal, except that with match_field_names off the names of nested fields may differ.
bool types_match(const DataType& a, const DataType& b, bool match_names) {
  // Strict mode leaves the whole comparison to the type itself; the steps below only serve the
  // relaxed mode.
  if (match_names) return a.equals(b);
  if (a.id() != b.id()) return false;
  if (a.fields().size() != b.fields().size()) return false;
  // Key and value types are compared through their own accessors, so names nested inside a
  // dictionary's values are relaxed too.
  if (a.id() == TypeId::Dictionary) {
    return types_match(*a.dictionary_key(), *b.dictionary_key(), false) &&
           types_match(*a.dictionary_value(), *b.dictionary_value(), false);
  }
  // A type without child fields has no names to ignore, so its parameters must match exactly.
  if (a.fields().empty()) return a.equals(b);
  // Separates fixed-size lists of different sizes, whose child types may be the same.
  if (a.fixed_size() != b.fixed_size()) return false;
  for (size_t i = 0; i < a.fields().size(); ++i) {
    // Looks only at the children's types, by position; their names and nullability play no part
    // here.
    if (!types_match(*a.fields()[i]->data_type(), *b.fields()[i]->data_type(), false)) return false;
  }
  return true;
}

}  // namespace

Result<RecordBatch> RecordBatch::try_new(SchemaRef schema, std::vector<ArrayRef> columns) {
  return try_new_with_options(std::move(schema), std::move(columns), RecordBatchOptions{});
}

Result<RecordBatch> RecordBatch::try_new_with_options(SchemaRef schema, std::vector<ArrayRef> columns,
                                                      const RecordBatchOptions& options) {
  // Comes first because the loops below use one index for both the columns and the schema's
  // fields.
  if (schema->num_fields() != columns.size()) {
    return invalid(fmt::format("number of columns({}) must match number of fields({}) in schema", columns.size(),
                               schema->num_fields()));
  }
  int64_t rows;
  // A given row count takes precedence and the columns are checked against it; otherwise the first
  // column sets the length for the others. With neither, the number of rows cannot be known.
  if (options.row_count) {
    rows = *options.row_count;
  } else if (!columns.empty()) {
    rows = columns[0]->length();
  } else {
    return invalid("must either specify a row count or at least one column");
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& f = schema->field(i);
    // Tests for actual nulls, so a column that has a null buffer but no null rows passes.
    if (!f->is_nullable() && columns[i]->null_count() > 0) {
      return invalid(fmt::format("Column '{}' is declared as non-nullable but contains null values", f->name()));
    }
  }
  for (const auto& c : columns) {
    if (c->length() != rows) {
      if (options.row_count) {
        return invalid("all columns in a record batch must have the specified row count");
      }
      return invalid("all columns in a record batch must have the same length");
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& want = schema->field(i)->data_type();
    const auto& got = columns[i]->data_type();
    if (!types_match(*want, *got, options.match_field_names)) {
      return invalid(fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                                 want->debug_string(), got->debug_string(), i));
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

RecordBatch RecordBatch::new_empty(SchemaRef schema) {
  std::vector<ArrayRef> cols;
  // Each column is built from its field's type and has length 0, so validation can be skipped. The
  // loop must finish before `schema` is moved.
  for (const auto& f : schema->fields()) cols.push_back(new_empty_array(f->data_type()));
  return RecordBatch(std::move(schema), std::move(cols), 0);
}

Result<RecordBatch> RecordBatch::from_struct_array(const StructArray& s) {
  // A batch has validity per column only and cannot express a row that is null as a whole.
  if (s.null_count() > 0) {
    return invalid("Cannot convert nullable StructArray to RecordBatch, see StructArray documentation");
  }
  RecordBatchOptions o;
  // Passed explicitly so that a struct without fields keeps its length.
  o.row_count = s.length();
  return try_new_with_options(arrow::schema(s.fields()), s.columns(), o);
}

// Returns null if the schema has no such name, so callers must check the result.
ArrayRef RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->index_of(name);
  return i ? columns_[*i] : nullptr;
}

// The struct gets no null buffer, as every row of a batch is present. Setting the length from the
// row count keeps it right when there are no children.
std::shared_ptr<const StructArray> RecordBatch::to_struct_array() const {
  ArrayData d;
  d.type = struct_(schema_->fields());
  d.length = num_rows_;
  for (const auto& c : columns_) d.children.push_back(c->data());
  return std::make_shared<const StructArray>(std::move(d));
}

Result<RecordBatch> RecordBatch::project(const std::vector<size_t>& indices) const {
  // Runs before the columns are touched, so an index the schema rejects is never used on
  // `columns_`.
  auto s = VIMRA_TRY(schema_->try_project(indices));
  std::vector<ArrayRef> cols;
  // Follows the order of `indices`: 2, 0 puts the third column first.
  for (size_t i : indices) cols.push_back(columns_[i]);
  RecordBatchOptions o;
  // Lets an empty projection keep the number of rows.
  o.row_count = num_rows_;
  return try_new_with_options(s, std::move(cols), o);
}

// Out-of-range arguments end the process, as the return type has no room for an error. With 10
// rows, (8, 2) and the empty (10, 0) are accepted, while (8, 3) aborts.
RecordBatch RecordBatch::slice(int64_t offset, int64_t len) const {
  if (offset < 0 || len < 0 || offset + len > num_rows_) {
    std::fprintf(stderr, "arrow: record batch slice out of bounds\n");
    std::abort();
  }
  std::vector<ArrayRef> cols;
  for (const auto& c : columns_) cols.push_back(c->slice(offset, len));
  return RecordBatch(schema_, std::move(cols), len);
}

Result<RecordBatch> RecordBatch::with_schema(SchemaRef schema) const {
  if (schema->num_fields() != columns_.size()) {
    return std::unexpected(Error::schema(fmt::format("target schema has {} fields, batch has {} columns",
                                                     schema->num_fields(), columns_.size())));
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    const auto& a = schema_->field(i);
    const auto& b = schema->field(i);
    // Types must be equal and nullability may only widen. A nullable field cannot become
    // non-nullable even if its column holds no nulls, because only the schemas are compared. Field
    // names may differ. Under these rules the columns still fit, so they are not validated again.
    if (!a->data_type()->equals(*b->data_type()) || (a->is_nullable() && !b->is_nullable())) {
      return std::unexpected(Error::schema(fmt::format("target schema is not superset of current schema target={} current={}",
                                                       schema->debug_string(), schema_->debug_string())));
    }
  }
  return RecordBatch(std::move(schema), columns_, num_rows_);
}

RecordBatch RecordBatch::with_schema_metadata(Metadata metadata) const {
  return RecordBatch(schema_->with_metadata(std::move(metadata)), columns_, num_rows_);
}

Result<RecordBatch> RecordBatch::add_column(size_t index, FieldRef f, ArrayRef column) const {
  // An index equal to the column count is allowed and appends at the end.
  if (index > columns_.size()) return invalid(fmt::format("column index {} out of bounds", index));
  Fields fs = schema_->fields();
  fs.insert(fs.begin() + static_cast<ptrdiff_t>(index), std::move(f));
  auto cols = columns_;
  cols.insert(cols.begin() + static_cast<ptrdiff_t>(index), std::move(column));
  // try_new checks the new column against its field and, if the batch already had columns, against
  // their length. The schema metadata is carried over.
  return try_new(arrow::schema(std::move(fs), schema_->metadata()), std::move(cols));
}

Result<RecordBatch> RecordBatch::remove_column(size_t index) const {
  // Here the column count itself is out of range, as there is no column at that position to
  // remove.
  if (index >= columns_.size()) return invalid(fmt::format("column index {} out of bounds", index));
  Fields fs = schema_->fields();
  fs.erase(fs.begin() + static_cast<ptrdiff_t>(index));
  auto cols = columns_;
  cols.erase(cols.begin() + static_cast<ptrdiff_t>(index));
  RecordBatchOptions o;
  // Without this, removing the last column would fail for lack of a row count.
  o.row_count = num_rows_;
  return try_new_with_options(arrow::schema(std::move(fs), schema_->metadata()), std::move(cols), o);
}

Result<RecordBatch> RecordBatch::replace_column(size_t index, ArrayRef column) const {
  if (index >= columns_.size()) return invalid(fmt::format("column index {} out of bounds", index));
  auto cols = columns_;
  cols[index] = std::move(column);
  // The schema is unchanged, so the new column must have the old field's type and respect its
  // nullability.
  return try_new(schema_, std::move(cols));
}

// Adds up the columns' own figures without looking for memory shared between them; the schema is
// not counted.
int64_t RecordBatch::memory_size() const {
  int64_t n = 0;
  for (const auto& c : columns_) n += c->memory_size();
  return n;
}

bool RecordBatch::equals(const RecordBatch& o) const {
  // Comparing row counts also tells apart batches that have no columns. The size test keeps the
  // index below within both column lists.
  if (num_rows_ != o.num_rows_ || !schema_->equals(*o.schema_) || columns_.size() != o.columns_.size()) return false;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i]->equals(*o.columns_[i])) return false;
  return true;
}

std::string RecordBatch::debug_string() const {
  std::string s = "RecordBatch { schema: " + schema_->debug_string() + ", columns: [";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) s += ", ";
    s += columns_[i]->debug_string();
  }
  // The doubled brace is how fmt writes a single one, so the text ends like "], row_count: 3 }".
  return s + fmt::format("], row_count: {} }}", num_rows_);
}

}  // namespace arrow
