// Read projections over a schema source.

#include "vimra-core/projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "vimra-core/debug_format.h"
#include "vimra-core/recent_values.h"

namespace vimra {

namespace {
void add_pre_order(const Field& f, Projection& p) {
  if (f.id >= 0) {
    p.field_ids.insert(f.id);
  } else if (f.name == kRowIdColumn) {
    p.with_row_id = true;
  } else if (f.name == kRowAddrColumn) {
    p.with_row_addr = true;
  }
  for (const auto& c : f.children) add_pre_order(c, p);
}

const Field* named_in(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The field a dotted `path` names, as Schema::field_path finds it (each dot steps into the
// children by name), with `visit` called on each field of the chain from the top; null when a
// step finds nothing.
template <class Visit>
const Field* walk_path(const Schema& schema, std::string_view path, Visit&& visit) {
  const std::vector<Field>* level = &schema.fields;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const Field* f = named_in(*level, path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (f == nullptr) return nullptr;
    visit(*f);
    if (dot == std::string_view::npos) return f;
    level = &f->children;
    start = dot + 1;
  }
}
}  // namespace

Projection Projection::empty_of(std::shared_ptr<const SchemaSource> source) {
  Projection p;
  p.schema_source = std::move(source);
  return p;
}

Projection Projection::full(std::shared_ptr<const SchemaSource> source) {
  // The projection holds the source, so its schema outlives the walk over its fields.
  const SchemaSource& held = *source;
  return empty_of(std::move(source)).union_field_list(held.schema().fields);
}

Projection Projection::union_field_list(const std::vector<Field>& fields) && {
  for (const auto& f : fields) add_pre_order(f, *this);
  return std::move(*this);
}

Result<Projection> Projection::union_arrow_fields(const arrow::Schema& schema) && {
  for (const auto& f : schema.fields()) {
    if (f->name() == kRowIdColumn) with_row_id = true;
    if (f->name() == kRowAddrColumn) with_row_addr = true;
  }
  VIMRA_ASSIGN_OR_RETURN(Schema projected,
                         schema_source->schema().project_by_schema(schema, MissingMode::Fail, false));
  return std::move(*this).union_field_list(projected.fields);
}

Result<Projection> Projection::union_columns(const std::vector<std::string>& columns, MissingMode missing) && {
  const Schema& schema = schema_source->schema();
  for (const auto& name : columns) {
    if (name == kRowIdColumn) {
      with_row_id = true;
      continue;
    }
    if (name == kRowAddrColumn) {
      with_row_addr = true;
      continue;
    }
    // The path is walked in place, as Schema::field_path reads it, instead of through that
    // call's two vectors (with the unused filter-column list the scan no longer makes, the
    // bench's point lookup plan made 57 allocations, now 52).
    const Field* named = walk_path(schema, name, [](const Field&) {});
    if (named == nullptr) {
      if (missing == MissingMode::Fail) {
        return std::unexpected(VimraError::invalid_input(fmt::format("Column {} does not exist", name)));
      }
      continue;
    }
    walk_path(schema, name, [&](const Field& f) { field_ids.insert(f.id); });
    named->collect_ids(field_ids);
  }
  return std::move(*this);
}

Schema Projection::to_schema() const {
  const Schema& source = schema_source->schema();
  Schema out;
  out.metadata = source.metadata;
  for (const auto& f : source.fields) {
    if (auto p = f.project_by_projection(field_ids, blob_handling)) out.fields.push_back(*std::move(p));
  }
  return out;
}

Result<Schema> Projection::to_schema_with_row_columns() const {
  Schema out = to_schema();
  arrow::Fields extra;
  if (with_row_id) extra.push_back(row_id_field());
  if (with_row_addr) extra.push_back(row_addr_field());
  if (!extra.empty()) VIMRA_TRY(out.append_arrow_fields(extra));
  return out;
}

Result<arrow::SchemaRef> Projection::to_arrow_schema() const {
  // A query asks for the same few schemas many times while it is planned (the dataset's
  // whole schema alone is asked for by several checks), and the next query asks again. The
  // result is a pure function of the source schema and the projection, so each thread keeps
  // its last few, compared by value: a handle moved to another version never meets another
  // schema's result.
  struct Kept {
    Schema source;
    FieldIdSet field_ids;
    bool with_row_id = false;
    bool with_row_addr = false;
    BlobProjectionMode blob_handling;
    arrow::SchemaRef schema;
  };
  thread_local RecentValues<Kept, 8> kept;
  const Schema& source = schema_source->schema();
  const Kept* found = kept.find([&](const Kept& k) {
    return k.with_row_id == with_row_id && k.with_row_addr == with_row_addr && k.blob_handling == blob_handling &&
           k.field_ids == field_ids && k.source == source;
  });
  if (found != nullptr) return found->schema;
  // A projection that cannot be made (a column named like a row column) is not kept.
  VIMRA_ASSIGN_OR_RETURN(Schema with_rows, to_schema_with_row_columns());
  arrow::SchemaRef made = with_rows.to_arrow();
  kept.put(Kept{source, field_ids, with_row_id, with_row_addr, blob_handling, made});
  return made;
}

std::string Projection::debug_string() const {
  std::string ids = "{";
  bool first = true;
  for (int32_t id : field_ids) {
    if (!first) ids += ", ";
    first = false;
    ids += std::to_string(id);
  }
  ids += "}";
  return debug::Struct("Projection")
      .field_text("field_ids", ids)
      .field("with_row_id", with_row_id)
      .field("with_row_addr", with_row_addr)
      .field_text("blob_handling", blob_handling.debug_string())
      .finish();
}

}  // namespace vimra
