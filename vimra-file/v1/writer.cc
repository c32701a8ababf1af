/*
 * Turns record batches into the pages of a version-1 file and completes the file around them. A
 * write first runs checks that change nothing, then computes statistics rows, and only then sends
 * pages through `write_array`, which recurses through struct and list fields and notes pages under
 * field id and batch number. Completion writes its parts in a fixed order, because later records
 * hold positions produced by earlier ones. The `poisoned_` flag is raised around both byte-writing
 * phases and lowered only on success, so an early return in between leaves the writer refusing
 * further pages.
 */
#include "vimra-file/v1/writer.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-file/v1/binary_encoder.h"
#include "vimra-file/v1/plain_decoder.h"
#include "vimra-file/v1/plain_encoder.h"
#include "vimra-io/records.h"

namespace vimra::datafile::v1 {
namespace {

using arrow::TypeId;

constexpr uint8_t kMagic[4] = {'V', 'I', 'M', 'R'};

bool is_binary_kind(TypeId id) {
  return id == TypeId::Binary || id == TypeId::LargeBinary || id == TypeId::Utf8 || id == TypeId::LargeUtf8;
}

// Selects the plain encoder over the binary one in `write_dictionary_values`.
// `check_schema_dictionaries` relies on the same test to refuse a type before the tail is started,
// so the two functions must go on agreeing about which types are accepted.
bool is_plain_dictionary_value(const arrow::DataType& t) {
  return t.is_integer() || t.is_floating() || t.id() == TypeId::Decimal128 || t.id() == TypeId::Decimal256;
}

VimraError not_storable(const Field& f, std::string_view what) {
  return VimraError::invalid_input(fmt::format("The field `{}` holds {}", f.name, what));
}

// A field without a recorded encoding passes. One that has an encoding must match what
// `write_array` is about to use, or the schema would describe the page wrongly.
Status require_encoding(const Field& f, Encoding want, const arrow::DataType& type) {
  if (f.encoding && *f.encoding != want) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "The field `{}` is stored with the {} encoding, but its arrays of {} take the {} encoding", f.name,
        encoding_name(*f.encoding), type.to_string(), encoding_name(want))));
  }
  return {};
}

// Values at null rows of a plain page come back as whatever bytes the slot held.
bool plain_nulls(const arrow::Array& a) {
  if (a.null_count() > 0) return true;
  // A fixed-size list can have no null rows and still hold null items, so its values are searched
  // too, through nested fixed-size lists.
  if (a.type_id() != TypeId::FixedSizeList) return false;
  const auto& list = arrow::as<arrow::FixedSizeListArray>(a);
  int64_t size = list.value_length();
  // The child is cut to the rows this array covers: a slice at offset 2 with 3 lists of 4 items
  // looks at child values 8 to 19, so nulls outside the slice do not cause a refusal.
  return plain_nulls(*list.values()->slice(list.offset() * size, list.length() * size));
}

bool has_valid_empty(const arrow::Array& a) {
  for (int64_t i = 0; i < a.length(); ++i) {
    // The validity test comes first because a null slot may also look empty, and nulls are not
    // what is searched for here.
    if (a.is_valid(i) && arrow::binary_value(a, i).empty()) return true;
  }
  return false;
}

// The struct arrays' columns named like `child`, one per array.
Result<std::vector<arrow::ArrayRef>> struct_columns(const Field& child, std::span<const arrow::ArrayRef> arrays) {
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& s = arrow::as<arrow::StructArray>(*a);
    // Lookup is by name, so the columns of a struct array may stand in another order than the
    // field's children. `check_storable` takes this path before any page is written, so a missing
    // child is reported while the writer is still usable.
    auto column = s.column_by_name(child.name);
    if (column == nullptr) {
      return std::unexpected(VimraError::schema(fmt::format("FileWriter: schema mismatch: column {} does not exist in array: {}",
                                                            child.name, a->debug_string())));
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// Gives the child values that each list array really refers to. The first offset of a sliced array
// need not be 0, so the range runs from the first to the last offset; `list_offsets` rebases by
// the same first offset, and the two must stay in step.
template <typename L>
std::vector<arrow::ArrayRef> list_items(std::span<const arrow::ArrayRef> arrays) {
  std::vector<arrow::ArrayRef> items;
  items.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& list = arrow::as<L>(*a);
    auto o = list.value_offsets();
    items.push_back(list.values()->slice(o.front(), o.back() - o.front()));
  }
  return items;
}

// Offsets starting at 0 over the items of every array, each array's offsets rebased.
template <typename L>
arrow::ArrayRef list_offsets(std::span<const arrow::ArrayRef> arrays) {
  using O = typename L::Offset;
  // Arrays with offsets {0, 2, 5} and {3, 4, 7} give {0, 2, 5, 6, 9}: the second array loses its
  // own start of 3 and gains the 5 items before it. The leading 0 is pushed once, so the result
  // has one entry more than there are rows in total.
  std::vector<O> offsets{0};
  O last = 0;
  for (const auto& a : arrays) {
    auto o = arrow::as<L>(*a).value_offsets();
    for (size_t k = 1; k < o.size(); ++k) offsets.push_back(o[k] - o[0] + last);
    last = offsets.back();
  }
  // The offset width of the list type is kept: 4-byte offsets become an Int32 page, the others an
  // Int64 page.
  return arrow::PrimitiveArray<std::conditional_t<sizeof(O) == 4, arrow::Int32Type, arrow::Int64Type>>::from_vector(
      std::move(offsets));
}

bool row_nulls(std::span<const arrow::ArrayRef> arrays) {
  return std::any_of(arrays.begin(), arrays.end(), [](const arrow::ArrayRef& a) { return a->null_count() > 0; });
}

Status check_list_storable(const Field& field, std::span<const arrow::ArrayRef> arrays, bool large) {
  if (field.children.empty()) {
    return std::unexpected(VimraError::invalid_input(fmt::format("The list field `{}` has no item field", field.name)));
  }
  // An offsets page keeps no row flags: a null list row would come back as the list its
  // offsets give (normally empty), and the write would have reported it stored.
  if (row_nulls(arrays)) return std::unexpected(not_storable(field, "null rows, which a version-1 file cannot store"));
  // Only the items the offsets cover are checked, the same slices that `write_array` later stores.
  auto items = large ? list_items<arrow::LargeListArray>(arrays) : list_items<arrow::ListArray>(arrays);
  return check_storable(field.children.front(), items);
}

}  // namespace

Status check_field_nulls(const arrow::ArrayData& data, const Field& field) {
  // A null count matters only where a validity buffer exists; without one the column has no nulls
  // to complain of at this level.
  if (!field.nullable && data.nulls && data.null_count() > 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the schema", field.name)));
  }
  // Children are paired by position. The smaller count bounds the walk, since a field and its
  // array data need not have the same number of children, as with types whose children the schema
  // does not list.
  size_t n = std::min(field.children.size(), data.children.size());
  for (size_t k = 0; k < n; ++k) VIMRA_TRY(check_field_nulls(data.children[k], field.children[k]));
  return {};
}

Status check_storable(const Field& field, std::span<const arrow::ArrayRef> arrays) {
  // The type is read from the first array below, so an empty list has to leave here.
  if (arrays.empty()) return {};
  const arrow::DataType& type = *arrays.front()->data_type();
  // The order of the tests mirrors `write_array`, so that each type is judged by the rules of the
  // page it will be stored in.
  if (is_fixed_stride(type)) {
    for (const auto& a : arrays) {
      if (plain_nulls(*a)) return std::unexpected(not_storable(field, "null values, which a version-1 file cannot store"));
    }
    return {};
  }
  if (is_binary_kind(type.id())) {
    // In a non-null field an empty value stays an empty value, so only nullable fields need the
    // search. Nulls in a non-null field are the business of `check_field_nulls`.
    if (!field.nullable) return {};
    for (const auto& a : arrays) {
      if (has_valid_empty(*a)) {
        return std::unexpected(not_storable(field, "empty values, which a version-1 file reads back as null"));
      }
    }
    return {};
  }
  switch (type.id()) {
    case TypeId::Dictionary: {
      // Pages hold keys only, and the values are written once per file from the schema. Each
      // array's values must therefore equal the schema's, or its keys would select other values on
      // reading. When the schema has no values yet the comparison is skipped, and
      // `check_schema_dictionaries` refuses the field at finish if they are still absent.
      const arrow::ArrayRef* stored = field.dictionary && field.dictionary->values ? &field.dictionary->values : nullptr;
      for (const auto& a : arrays) {
        const auto& d = arrow::as<arrow::DictionaryArray>(*a);
        if (d.keys()->null_count() > 0) {
          return std::unexpected(not_storable(field, "null keys, which a version-1 file cannot store"));
        }
        if (stored != nullptr && !arrow::array_equals(d.values(), *stored)) {
          return std::unexpected(not_storable(field, "dictionary values that differ from those of the file"));
        }
      }
      return {};
    }
    case TypeId::Struct:
      // The pages keep no row flags: a null struct row would come back as a row of its
      // children's values, and the write would have reported it stored.
      if (row_nulls(arrays)) return std::unexpected(not_storable(field, "null rows, which a version-1 file cannot store"));
      // Children are checked against their own fields, so a nullable child with empty strings is
      // refused even inside a non-null struct.
      for (const Field& child : field.children) {
        VIMRA_ASSIGN_OR_RETURN(auto columns, struct_columns(child, arrays));
        VIMRA_TRY(check_storable(child, columns));
      }
      return {};
    case TypeId::List: return check_list_storable(field, arrays, false);
    case TypeId::LargeList: return check_list_storable(field, arrays, true);
    default: return {};
  }
}

// For binary values the two cases are opposites: a nullable field accepts {"a", null} and refuses
// {"a", ""}, while a non-null field accepts {"a", ""} and refuses {"a", null}.
Status check_storable_dictionary(const Field& field, const arrow::Array& values) {
  if (is_plain_dictionary_value(*values.data_type()) && values.null_count() > 0) {
    return std::unexpected(not_storable(field, "null dictionary values, which a version-1 file cannot store"));
  }
  // Binary values keep no validity: a nullable field's empty values read back as nulls, a
  // non-null field's nulls as empty values.
  if (is_binary_kind(values.type_id()) && field.nullable && has_valid_empty(values)) {
    return std::unexpected(not_storable(field, "an empty dictionary value, which a version-1 file reads back as null"));
  }
  if (is_binary_kind(values.type_id()) && !field.nullable && values.null_count() > 0) {
    return std::unexpected(not_storable(field, "null dictionary values, which a version-1 file cannot store"));
  }
  return {};
}

Result<uint64_t> write_dictionary_values(io::Writer& writer, const arrow::ArrayRef& values) {
  const arrow::DataType& type = *values->data_type();
  // The encoders take a list of arrays and write them as one page; the dictionary is a list of
  // one.
  std::array<arrow::ArrayRef, 1> one{values};
  if (is_plain_dictionary_value(type)) return PlainEncoder(writer, type).encode(one);
  if (is_binary_kind(type.id())) return V1BinaryEncoder(writer).encode(one);
  return std::unexpected(
      VimraError::io_from_message(fmt::format("Does not support {} as dictionary value type", type.to_string())));
}

// Recurses in the order parent, then children, so the pages of one batch follow the order of the
// fields. It does no null checks itself: callers writing data run `check_storable` beforehand, as
// `FileWriter::write` does through `check_batches`.
Status write_array(io::Writer& writer, const Field& field, std::span<const arrow::ArrayRef> arrays, int32_t batch,
                   PageTable& table) {
  if (arrays.empty()) {
    return std::unexpected(VimraError::invalid_input(fmt::format("no arrays to write for the field `{}`", field.name)));
  }
  const arrow::DataTypeRef& type = arrays.front()->data_type();
  int64_t rows = 0;
  for (const auto& a : arrays) {
    // All arrays go into one page through an encoder built from the first array's type, so an
    // array of another kind cannot be let through.
    if (a->type_id() != type->id()) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "the arrays of the field `{}` are of {} and {}", field.name, type->to_string(), a->data_type()->to_string())));
    }
    rows += a->length();
  }
  // Lists recurse with their items as the arrays, so this limit holds for the number of items in a
  // batch as well as for its rows.
  if (rows > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("a batch of {} rows is more than a version-1 file holds", rows)));
  }
  // The recorded length counts values, not bytes.
  auto entry = [&](uint64_t position, int64_t length) {
    table.set(field.id, batch, PageTableEntry{position, static_cast<uint64_t>(length)});
  };
  if (type->id() == TypeId::Null) {
    // A Null column has no bytes to store. Its entry still carries the row count, at the position
    // where the next page will start.
    entry(writer.tell(), rows);
    return {};
  }
  if (is_fixed_stride(*type)) {
    VIMRA_TRY(require_encoding(field, Encoding::Plain, *type));
    VIMRA_ASSIGN_OR_RETURN(uint64_t p, PlainEncoder(writer, *type).encode(arrays));
    entry(p, rows);
    return {};
  }
  if (is_binary_kind(type->id())) {
    VIMRA_TRY(require_encoding(field, Encoding::VarBinary, *type));
    VIMRA_ASSIGN_OR_RETURN(uint64_t p, V1BinaryEncoder(writer).encode(arrays));
    entry(p, rows);
    return {};
  }
  switch (type->id()) {
    case TypeId::Dictionary: {
      VIMRA_TRY(require_encoding(field, Encoding::Dictionary, *type));
      VIMRA_ASSIGN_OR_RETURN(uint64_t p, V1DictionaryEncoder(writer, *type->dictionary_key()).encode(arrays));
      entry(p, rows);
      return {};
    }
    case TypeId::Struct: {
      for (const auto& a : arrays) {
        // The loop below visits the field's children only, so a surplus column would be dropped
        // without an error if the counts were not compared first.
        if (arrow::as<arrow::StructArray>(*a).num_columns() != field.children.size()) {
          return std::unexpected(VimraError::invalid_input(fmt::format(
              "the struct arrays of the field `{}` do not have its {} children", field.name, field.children.size())));
        }
      }
      // A struct writes no page and gets no page table entry of its own; only its children do.
      for (const Field& child : field.children) {
        VIMRA_ASSIGN_OR_RETURN(auto columns, struct_columns(child, arrays));
        VIMRA_TRY(write_array(writer, child, columns, batch, table));
      }
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList: {
      // The encoding of a list field describes its offsets page. The items are checked against the
      // item field's encoding in the recursive call.
      VIMRA_TRY(require_encoding(field, Encoding::Plain, *type));
      if (field.children.empty()) {
        return std::unexpected(VimraError::invalid_input(fmt::format("The list field `{}` has no item field", field.name)));
      }
      bool large = type->id() == TypeId::LargeList;
      auto offsets = large ? list_offsets<arrow::LargeListArray>(arrays) : list_offsets<arrow::ListArray>(arrays);
      std::array<arrow::ArrayRef, 1> one{offsets};
      VIMRA_ASSIGN_OR_RETURN(uint64_t p, PlainEncoder(writer, *offsets->data_type()).encode(one));
      // Offsets bound each list on both sides, so 3 rows need 4 entries, and the entry's length is
      // one more than the row count.
      entry(p, rows + 1);
      auto items = large ? list_items<arrow::LargeListArray>(arrays) : list_items<arrow::ListArray>(arrays);
      return write_array(writer, field.children.front(), items, batch, table);
    }
    default:
      return std::unexpected(
          VimraError::schema(fmt::format("FileWriter::write: unsupported data type: {}", type->to_string())));
  }
}

FileWriter::FileWriter(std::unique_ptr<io::ObjectWriter> object_writer, Schema schema, FileWriterOptions options,
                       StoreSchemaFn store_schema)
    : object_writer_(std::move(object_writer)),
      schema_(std::move(schema)),
      options_(std::move(options)),
      store_schema_(std::move(store_schema)) {
  // An absent option means all field ids of the schema, while a present but empty list yields no
  // collector at all. The collector is built from the schema as it is now, so fields changed later
  // through `schema_mut` do not reach it.
  std::vector<int32_t> ids = options_.collect_stats_for_fields.value_or(schema_.field_ids());
  if (!ids.empty()) stats_collector_ = StatisticsCollector::try_new(schema_.project_by_ids(ids, true).fields);
}

// Changes no state, so a refusal from here leaves the writer ready for another call.
Status FileWriter::check_batches(std::span<const arrow::RecordBatch> batches) const {
  SchemaMatchOptions match;
  // Declared nullability is ignored because `check_field_nulls` looks at the actual values: a
  // column declared nullable but without nulls may go into a non-null field.
  match.nullability = NullabilityRule::Ignore;
  int64_t rows = 0;
  for (const auto& b : batches) {
    VIMRA_ASSIGN_OR_RETURN(Schema s, Schema::try_from_arrow(*b.schema()));
    VIMRA_TRY(s.check_compatible(schema_, match));
    size_t n = std::min(schema_.fields.size(), b.num_columns());
    for (size_t i = 0; i < n; ++i) VIMRA_TRY(check_field_nulls(b.column(i)->data(), schema_.fields[i]));
    rows += b.num_rows();
  }
  // The arrays of a field are gathered across all record batches, as `write` does later, so the
  // check sees exactly what will form one page.
  for (const Field& f : schema_.fields) {
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& b : batches) {
      auto column = b.column_by_name(f.name);
      if (column == nullptr) {
        return std::unexpected(VimraError::io_from_message(fmt::format("FileWriter::write: Field '{}' not found", f.name)));
      }
      arrays.push_back(std::move(column));
    }
    VIMRA_TRY(check_storable(f, arrays));
  }
  int64_t before = metadata_.batch_offsets.empty() ? 0 : metadata_.batch_offsets.back();
  // Subtracting from the limit, in 64 bits, leaves the room that remains. With 2147483640 rows
  // already in the file, 7 more are accepted and 8 are refused, which keeps the 32-bit batch
  // offsets from overflowing.
  if (rows > std::numeric_limits<int32_t>::max() - before) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "{} more rows would take the file past the {} rows a version-1 file holds", rows,
        std::numeric_limits<int32_t>::max())));
  }
  return {};
}

Status FileWriter::write(std::span<const arrow::RecordBatch> batches) {
  // An empty list succeeds in any state, since this comes before the flags are tested, and it uses
  // up no batch number.
  if (batches.empty()) return {};
  if (poisoned_ || finished_) {
    return std::unexpected(VimraError::invalid_input(
        poisoned_ ? "the version-1 file writer failed before and accepts no more writes" : "the version-1 file is finished"));
  }
  VIMRA_TRY(check_batches(batches));

  // Rows are held here instead of going straight to their builders. If collecting fails for one
  // field, no builder has grown, and the statistics still have one row per batch written.
  std::vector<std::pair<StatisticsBuilder*, StatisticsRow>> stats;
  if (stats_collector_) {
    std::vector<std::pair<const Field*, std::vector<arrow::ArrayRef>>> stack;
    size_t n = std::min(batches.front().num_columns(), schema_.fields.size());
    for (size_t i = 0; i < n; ++i) {
      std::vector<arrow::ArrayRef> columns;
      for (const auto& b : batches) columns.push_back(b.column(i));
      stack.emplace_back(&schema_.fields[i], std::move(columns));
    }
    while (!stack.empty()) {
      // The entry is moved out before the pop, because the pushes below may reallocate the stack.
      // The order of visits does not matter, as each builder is found by field id.
      auto [field, arrays] = std::move(stack.back());
      stack.pop_back();
      auto type = field->data_type();
      if (type->id() == TypeId::Struct) {
        for (size_t j = 0; j < field->children.size(); ++j) {
          std::vector<arrow::ArrayRef> columns;
          for (const auto& a : arrays) columns.push_back(arrow::as<arrow::StructArray>(*a).column(j));
          stack.emplace_back(&field->children[j], std::move(columns));
        }
        continue;
      }
      // Struct fields were entered above; other nested fields get no statistics.
      if (is_nested_type(*type)) continue;
      // A field that was not selected, or whose type has no statistics, has no builder and is
      // passed over.
      if (StatisticsBuilder* builder = stats_collector_->get_builder(field->id)) {
        VIMRA_ASSIGN_OR_RETURN(StatisticsRow row, collect_statistics(arrays));
        stats.emplace_back(builder, std::move(row));
      }
    }
  }

  // From here on a failure leaves pages, statistics and offsets that disagree.
  poisoned_ = true;
  for (auto& [builder, row] : stats) builder->append(std::move(row));
  int64_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows();
  // Fields go in schema order and are fetched by name; `check_batches` has already established
  // that each name is present, so the result is not tested again.
  for (const Field& f : schema_.fields) {
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& b : batches) arrays.push_back(b.column_by_name(f.name));
    VIMRA_TRY(write_array(*object_writer_, f, arrays, batch_id_, page_table_));
  }
  // Offsets are cumulative with a leading 0: batches of 100 and 50 rows give {0, 100, 150}. The
  // narrowing cast is covered by the row limit in `check_batches`.
  if (metadata_.batch_offsets.empty()) metadata_.batch_offsets.push_back(0);
  metadata_.batch_offsets.push_back(metadata_.batch_offsets.back() + static_cast<int32_t>(rows));
  VIMRA_TRY(object_writer_->flush());
  // The number moves on only after the flush has succeeded, so page table entries and batch
  // offsets count the same batches.
  ++batch_id_;
  poisoned_ = false;
  return {};
}

Status check_schema_dictionaries(const Schema& schema) {
  // In ascending field id, as the values are written, so that of several faulty fields the
  // lowest id's fault is the one reported.
  std::vector<const Field*> fields = schema.fields_pre_order();
  std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) { return a->id < b->id; });
  for (const Field* f : fields) {
    // The tests that follow run from the outermost requirement inwards, so the type and null
    // checks can dereference the values.
    if (f->data_type()->id() != TypeId::Dictionary) continue;
    if (!f->dictionary) {
      return std::unexpected(VimraError::io_from_message(fmt::format("Vimra field {} misses dictionary info", f->name)));
    }
    if (!f->dictionary->values) {
      return std::unexpected(VimraError::io_from_message(
          fmt::format("Vimra field {} is dictionary type, but misses the dictionary value array", f->name)));
    }
    const arrow::DataType& t = *f->dictionary->values->data_type();
    if (!is_plain_dictionary_value(t) && !is_binary_kind(t.id())) {
      return std::unexpected(
          VimraError::io_from_message(fmt::format("Does not support {} as dictionary value type", t.to_string())));
    }
    VIMRA_TRY(check_storable_dictionary(*f, *f->dictionary->values));
  }
  return {};
}

Status FileWriter::write_statistics() {
  metadata_.statistics.reset();
  if (!stats_collector_) return {};
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, stats_collector_->finish());
  if (batch.num_rows() == 0) return {};
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*batch.schema()));
  // A separate table is needed because the field ids here belong to the schema converted from the
  // statistics batch, not to the file's own schema, and could collide with those of data pages.
  PageTable table;
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    std::array<arrow::ArrayRef, 1> one{batch.column(i)};
    // All statistics rows form a single batch numbered 0, whose row k describes batch k of the
    // file.
    VIMRA_TRY(write_array(*object_writer_, schema.fields[i], one, 0, table));
  }
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, table.write(*object_writer_, 0));
  // The ids are taken before the schema is moved into the metadata.
  auto fields = schema.field_ids();
  metadata_.statistics = StatisticsMetadata{std::move(schema), std::move(fields), position};
  return {};
}

Status write_schema_dictionaries(io::Writer& writer, Schema& schema) {
  VIMRA_TRY(check_schema_dictionaries(schema));
  // Ascending field id, so the values of a file always lie in the same order.
  std::vector<Field*> dictionaries;
  std::vector<Field*> stack;
  // Pushing in reverse makes the stack yield fields in schema order, parents before children,
  // which the stable sort keeps for equal ids. The pointers stay valid because no field list is
  // resized during the walk.
  for (auto it = schema.fields.rbegin(); it != schema.fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    Field* f = stack.back();
    stack.pop_back();
    if (f->data_type()->id() == TypeId::Dictionary) dictionaries.push_back(f);
    for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
  }
  std::stable_sort(dictionaries.begin(), dictionaries.end(), [](Field* a, Field* b) { return a->id < b->id; });
  for (Field* f : dictionaries) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t position, write_dictionary_values(writer, f->dictionary->values));
    // Position and count go into the schema itself, so this has to run before the schema is
    // stored, or the stored copy would lack them.
    f->dictionary->offset = position;
    f->dictionary->length = static_cast<uint64_t>(f->dictionary->values->length());
  }
  return {};
}

Result<uint64_t> FileWriter::finish_steps() {
  auto ids = schema_.field_ids();
  if (ids.empty()) return std::unexpected(VimraError::invalid_input("a version-1 file needs a schema with fields"));
  // The tail's first refusal is the page table's; the dictionaries are checked before any
  // byte of the tail is written, so a finish that fails on them leaves no half-written tail.
  if (page_table_.empty()) return std::unexpected(VimraError::invalid_input("empty page table"));
  VIMRA_TRY(check_schema_dictionaries(schema_));
  // The smallest field id is passed as the base of the page table, so ids need not start at 0. The
  // empty check above guarantees there is one.
  int32_t field_id_offset = *std::min_element(ids.begin(), ids.end());
  VIMRA_ASSIGN_OR_RETURN(metadata_.page_table_position, page_table_.write(*object_writer_, field_id_offset));
  VIMRA_TRY(write_statistics());
  VIMRA_TRY(write_schema_dictionaries(*object_writer_, schema_));
  if (store_schema_) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t position, store_schema_(*object_writer_, schema_));
    metadata_.manifest_position = position;
  }
  // Written after the page table, statistics and schema, since it carries their positions. Its own
  // position then goes into the footer, which is how a reader starting at the end finds everything
  // else.
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::write_struct(*object_writer_, metadata_));
  VIMRA_TRY(io::write_magics(*object_writer_, static_cast<int64_t>(position), kMajorVersion, kMinorVersion, kMagic));
  VIMRA_TRY(object_writer_->shutdown());
  return metadata_.num_rows();
}

Result<uint64_t> FileWriter::finish() {
  if (poisoned_) {
    return std::unexpected(
        VimraError::invalid_input("the version-1 file writer failed before; its file cannot be completed"));
  }
  if (finished_) return std::unexpected(VimraError::invalid_input("the version-1 file is finished"));
  // Raised before any step runs, so every failure in `finish_steps` is final, including a refusal
  // for an empty page table.
  poisoned_ = true;
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, finish_steps());
  poisoned_ = false;
  finished_ = true;
  return rows;
}

}  // namespace vimra::datafile::v1
