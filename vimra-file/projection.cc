#include <algorithm>
#include "vimra-file/projection.h"

#include <set>

#include <fmt/format.h>

#include "vimra-core/debug_format.h"
#include "vimra-encoding/field_encoder.h"

namespace vimra::datafile {
namespace {

// A struct stored as one packed column, by the rule of the encoders that wrote the file:
// format 2.0 and format 2.1 files mark packed structs differently (a "packed" value of
// "TRUE", or vimra-encoding:packed alone, packs in one and not in the other).
bool packed(const Field& f, VimraFileVersion version) {
  if (f.data_type()->id() != arrow::TypeId::Struct) return false;
  return encoding::is_v2_1_or_later(version) ? f.is_packed_struct() : encoding::is_v2_0_packed_struct(f);
}

bool binary_like(const Field& f) {
  const auto id = f.data_type()->id();
  return id == arrow::TypeId::Binary || id == arrow::TypeId::LargeBinary || id == arrow::TypeId::Utf8 ||
         id == arrow::TypeId::LargeUtf8;
}

// A format 2.0 binary field stored as a list of bytes (other writers' files; ours writes one
// column) has its bytes in the column after its own, which the decoder takes without an
// entry: counted as one column, every field after it would read its neighbour's column.
bool bytes_follow(const Field& f, VimraFileVersion version, uint32_t column,
                  const std::vector<encoding::ColumnInfoRef>& columns) {
  return !encoding::is_v2_1_or_later(version) && binary_like(f) && column < columns.size() && columns[column] &&
         columns[column]->is_v2_0_binary_list();
}

void whole(const std::vector<Field>& fields, VimraFileVersion version, const std::vector<encoding::ColumnInfoRef>& columns,
           uint32_t& next, std::vector<uint32_t>& out) {
  for (const auto& f : fields) {
    if (packed(f, version)) {
      out.push_back(next++);
      continue;  // its children own no column
    }
    if (!(encoding::is_v2_1_or_later(version) && !f.children.empty())) {
      out.push_back(next);
      next += bytes_follow(f, version, next, columns) ? 2 : 1;
    }
    whole(f.children, version, columns, next, out);
  }
}

void by_ids(const std::vector<Field>& fields, VimraFileVersion version, const std::map<uint32_t, uint32_t>& map,
            std::vector<uint32_t>& out) {
  for (const auto& f : fields) {
    // A packed struct is one column under the struct's own id, in format 2.1 as in 2.0; its
    // children have none.
    if (packed(f, version)) {
      auto it = map.find(static_cast<uint32_t>(f.id));
      if (it != map.end()) out.push_back(it->second);
      continue;
    }
    if (!encoding::is_v2_1_or_later(version) || f.children.empty()) {
      auto it = map.find(static_cast<uint32_t>(f.id));
      if (it != map.end()) out.push_back(it->second);
    }
    by_ids(f.children, version, map, out);
  }
}

}  // namespace

ReaderProjection ReaderProjection::from_whole_schema(const Schema& schema, VimraFileVersion version,
                                                     const std::vector<encoding::ColumnInfoRef>& columns) {
  ReaderProjection p;
  p.schema = std::make_shared<const Schema>(schema);
  uint32_t next = 0;
  whole(p.schema->fields, version, columns, next, p.column_indices);
  p.arrow_schema = p.schema->to_arrow();
  p.arrow_of = p.schema.get();
  return p;
}

Result<ReaderProjection> ReaderProjection::by_field_ids(VimraFileVersion version, const Schema& schema,
                                                        const std::map<uint32_t, uint32_t>& field_id_to_column_idx) {
  ReaderProjection p;
  p.schema = std::make_shared<const Schema>(schema);
  by_ids(p.schema->fields, version, field_id_to_column_idx, p.column_indices);
  p.arrow_schema = p.schema->to_arrow();
  p.arrow_of = p.schema.get();
  return p;
}

arrow::SchemaRef ReaderProjection::to_arrow_schema() const {
  if (arrow_schema != nullptr && schema != nullptr && arrow_of == schema.get()) return arrow_schema;
  return schema->to_arrow();
}

std::string ReaderProjection::debug_string() const {
  return debug::Struct("ReaderProjection")
      .field_text("schema", schema ? schema->debug_string() : "None")
      .field("column_indices", column_indices)
      .finish();
}

Status validate_projection(const ReaderProjection& projection, uint32_t num_columns) {
  if (!projection.schema || projection.schema->fields.empty()) {
    return std::unexpected(VimraError::invalid_input(
        "Attempt to read zero columns from the file, at least one column must be specified"));
  }
  // A projection of a few columns (every read's) is checked for repeats against the indices
  // before it, in place of a set of them: a heap node per column of every read, about 3.6 of
  // peer_queries_bench's point lookup's allocations.
  const auto& indices = projection.column_indices;
  constexpr size_t kScanned = 32;
  std::set<uint32_t> seen;
  for (size_t i = 0; i < indices.size(); ++i) {
    const uint32_t index = indices[i];
    const bool repeat = indices.size() <= kScanned
                            ? std::find(indices.begin(), indices.begin() + static_cast<ptrdiff_t>(i), index) !=
                                  indices.begin() + static_cast<ptrdiff_t>(i)
                            : !seen.insert(index).second;
    if (repeat) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("The projection specified the column index {} more than once", index)));
    }
    if (index >= num_columns) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "The projection specified the column index {} but there are only {} columns in the file", index,
          num_columns)));
    }
  }
  return {};
}

}  // namespace vimra::datafile
