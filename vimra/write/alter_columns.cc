/*
 * Turns a list of column changes into the next schema and commits it against the handle's version.
 * Each change finds its source in the current schema by path and its target in a copy of that
 * schema by field id, and edits only the copy. A type change swaps in a replacement field with new
 * ids and queues a cast. With no cast queued, the copy is committed as a Project. Otherwise every
 * queued cast runs in one rewrite of the fragments, committed as a Merge. An error before the
 * commit leaves the handle as it was.
 */
#include "vimra/write/alter_columns.h"

#include <fmt/format.h>

#include <set>

#include "platform/arrow/compute/cast.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/stored_text.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/insert.h"
#include "vimra/write/new_columns.h"

namespace vimra {

namespace {

using arrow::TypeId;

bool is_list_kind(TypeId id) { return id == TypeId::List || id == TypeId::FixedSizeList || id == TypeId::LargeList; }

bool same_type_family(const arrow::DataType& s, const arrow::DataType& t) {
  const TypeId a = s.id(), b = t.id();
  if (a == TypeId::Boolean) return b == TypeId::Boolean;
  if (s.is_integer()) return t.is_integer();
  if (s.is_floating()) return t.is_floating();
  if (s.is_temporal()) return t.is_temporal();
  if (a == TypeId::Binary || a == TypeId::LargeBinary) return b == TypeId::Binary || b == TypeId::LargeBinary;
  if (a == TypeId::Utf8 || a == TypeId::LargeUtf8) return b == TypeId::Utf8 || b == TypeId::LargeUtf8;
  if (a == TypeId::Decimal128 || a == TypeId::Decimal256) return b == TypeId::Decimal128 || b == TypeId::Decimal256;
  // Lists match when their elements do, at each level: List of Int32 to LargeList of Int64 passes,
  // List of Int32 to List of Utf8 does not. `t.field()` is read only once `b` is known to be a
  // list.
  if (is_list_kind(a)) return is_list_kind(b) && same_type_family(*s.field()->data_type(), *t.field()->data_type());
  // A type outside these families, such as a struct, ends here, so it may not even be changed to
  // itself.
  return false;
}

// Arrow's rule, with fixed-size lists kept to their size level by level.
bool castable(const arrow::DataType& s, const arrow::DataType& t) {
  // A list of size 4 to one of size 8 is refused here, before Arrow is asked. A fixed-size list
  // paired with another list kind goes straight to Arrow's rule.
  if (s.id() == TypeId::FixedSizeList && t.id() == TypeId::FixedSizeList) {
    return s.fixed_size() == t.fixed_size() && castable(*s.field()->data_type(), *t.field()->data_type());
  }
  return arrow::compute::can_cast(s, t);
}

// Depth-first search. The pointer points into the vector it was found in, so it holds only until
// that vector or the field's parent is replaced.
Field* find_by_id_mut(std::vector<Field>& fields, int32_t id) {
  for (Field& f : fields) {
    if (f.id == id) return &f;
    if (Field* c = find_by_id_mut(f.children, id)) return c;
  }
  return nullptr;
}

// Numbers the parent before its children: with `next` at 10, a list gets 10, its element 11, and
// `next` ends at 12. The counter is shared by reference, so two type changes in one call never get
// the same id.
void give_ids(Field& f, int32_t parent, int32_t& next) {
  f.parent_id = parent;
  f.id = next++;
  for (Field& c : f.children) give_ids(c, f.id, next);
}

// The column as the current schema has it, used for reading, and as the next schema will have it,
// used for writing.
struct CastPair {
  Field source;
  Field replacement;
};

// The mapper of a type change: each changed column converted, a value that does not fit
// failing the rewrite rather than turning null.
BatchMapper cast_columns(std::vector<CastPair> casts) {
  return [casts = std::move(casts)](const arrow::RecordBatch& batch) -> Result<arrow::RecordBatch> {
    arrow::Fields fields;
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& c : casts) {
      // The batch comes from the existing files, so the column is looked up by its old name even
      // when the same change renames it.
      auto column = batch.column_by_name(c.source.name);
      if (!column) return std::unexpected(VimraError::internal(fmt::format("column {} was not read", c.source.name)));
      arrow::compute::CastOptions options;
      // `safe` would turn a failed conversion into null; with it off, 300 cast to Int8 is an
      // error.
      options.safe = false;
      auto cast = VIMRA_TRY(arrow::compute::cast(*column, c.replacement.data_type(), options));
      fields.push_back(c.replacement.to_arrow_field());
      arrays.push_back(std::move(cast));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(std::move(fields)), std::move(arrays)));
  };
}

// The dotted path of a field, built from the names along its chain; an id the schema lacks gives
// an empty string.
std::string path_of(const Schema& schema, int32_t id) {
  auto chain = schema.field_path_by_id(id);
  std::string out;
  for (const Field* f : chain.value_or(std::vector<const Field*>{})) out += (out.empty() ? "" : ".") + f->name;
  return out;
}

}  // namespace

// Castability alone is too wide: Arrow can cast Int32 to Utf8, and the family test is what stops
// it.
bool can_change_type(const arrow::DataType& from, const arrow::DataType& to) {
  return castable(from, to) && same_type_family(from, to);
}

Status alter_columns(Dataset& dataset, const std::vector<ColumnChange>& changes) {
  const Schema& current = dataset.manifest->schema;
  Schema next = current;
  // Starts above every id the manifest knows, so values in older files are not taken for those of
  // a retyped column.
  int32_t next_id = dataset.manifest->max_field_id() + 1;
  std::vector<CastPair> casts;
  for (const ColumnChange& change : changes) {
    // Paths mean the names before this call: after a change renaming "a" to "b", a later change of
    // the same column must still say "a".
    const Field* source = current.field(change.path);
    if (source == nullptr) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Column \"{}\" does not exist in the dataset", change.path)));
    }
    if (source->storage_class != StorageClass::Default) {
      return std::unexpected(VimraError::not_supported(
          fmt::format("Column \"{}\" is not a default storage column and cannot yet be altered", change.path)));
    }
    // An unset `nullable` does not equal false, so it passes; false on a column that is already
    // non-nullable passes too and changes nothing.
    if (change.nullable == false && source->nullable) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Column \"{}\" is already nullable and thus cannot be made non-nullable", change.path)));
    }
    Field* dest = find_by_id_mut(next.fields, source->id);
    if (dest == nullptr) {
      // An earlier change of this list gave the column a new type, and with it a new id.
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "Column \"{}\" was given a new type earlier in the same list and cannot be changed again", change.path)));
    }
    if (change.new_name) {
      // A name the manifest's reader would refuse would lose the table at its next open.
      VIMRA_TRY(check_stored_text("Field name", *change.new_name));
      // Only a top-level name can shadow a row column.
      if (source->parent_id == -1) VIMRA_TRY(check_column_name_not_reserved(*change.new_name));
      dest->name = *change.new_name;
    }
    if (change.nullable) dest->nullable = *change.nullable;
    if (change.new_type) {
      arrow::DataTypeRef from = source->data_type();
      if (!can_change_type(*from, **change.new_type)) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "Cannot cast column \"{}\" from {} to {}", change.path, from->to_string(), (*change.new_type)->to_string())));
      }
      // The rewrite reads and writes top-level columns; a field inside a struct would come
      // back as a top-level column of its own.
      if (source->parent_id != -1) {
        return std::unexpected(VimraError::not_supported(
            fmt::format("Changing the type of nested field \"{}\" is not supported", change.path)));
      }
      // Built from `dest`, not `source`, so the new name and nullability applied just above carry
      // over to the replacement.
      VIMRA_ASSIGN_OR_RETURN(Field replacement,
                             Field::try_from_arrow(*arrow::field(dest->name, *change.new_type, dest->nullable)));
      give_ids(replacement, source->parent_id, next_id);
      *dest = replacement;
      casts.push_back({*source, std::move(replacement)});
    }
  }
  // Checked once, after the whole list, so the changes are judged by their end result and not by
  // the states in between.
  VIMRA_TRY(next.validate());
  // An empty change list also ends here and still commits a new version.
  if (casts.empty()) {
    return dataset.apply_commit(Transaction::create(dataset.version(), op::Project{std::move(next)}));
  }
  // Both lists are filled before `casts` is moved into the mapper below.
  std::vector<std::string> read_columns;
  std::vector<int32_t> new_ids;
  for (const auto& c : casts) {
    read_columns.push_back(path_of(current, c.source.id));
    new_ids.push_back(c.replacement.id);
  }
  Schema write_schema = next.project_by_ids(new_ids, true);
  VIMRA_ASSIGN_OR_RETURN(std::vector<Fragment> fragments,
                         write_new_columns(dataset.get_fragments(), std::move(read_columns), cast_columns(std::move(casts)),
                                           nullptr, UpdaterSchemas{std::move(write_schema), next}, std::nullopt));
  // A data file stays while at least one of its fields is still in the next schema. If column 3
  // was retyped to id 8, a file holding only field 3 leaves the fragment record, while one holding
  // 2 and 3 stays for the sake of 2.
  const std::vector<int32_t> kept_ids = next.field_ids();
  const std::set<int32_t> kept(kept_ids.begin(), kept_ids.end());
  for (Fragment& f : fragments) {
    erase_if(f.files, [&](const DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(), [&](int32_t id) { return kept.contains(id); });
    });
  }
  return dataset.apply_commit(Transaction::create(dataset.version(), op::Merge{std::move(fragments), std::move(next)}));
}

}  // namespace vimra
