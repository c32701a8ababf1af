#pragma once
// Which fields a read of a data file produces and which file columns hold them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-file/file_version.h"

namespace vimra::datafile {

struct ReaderProjection {
  std::shared_ptr<const Schema> schema;
  // One per field that owns a column, in the fields' pre-order.
  std::vector<uint32_t> column_indices;
  // `schema` as Arrow, made with the projection (a projection kept for many reads converts
  // once); it serves only while `schema` is the object it was made from.
  arrow::SchemaRef arrow_schema = nullptr;
  const Schema* arrow_of = nullptr;

  // `schema` as Arrow: the one made with the projection, else converted now.
  arrow::SchemaRef to_arrow_schema() const;

  // In format 2.0 every field owns a column; in 2.1 only fields without children. In both a
  // packed struct owns one column and its children none. Given the file's columns, a format
  // 2.0 binary field stored as a list of bytes is counted with its bytes column after it.
  static ReaderProjection from_whole_schema(const Schema& schema, VimraFileVersion version,
                                            const std::vector<encoding::ColumnInfoRef>& columns = {});
  // Fields missing from the map get no column and no report; nothing is sorted or checked.
  static Result<ReaderProjection> by_field_ids(VimraFileVersion version, const Schema& schema,
                                               const std::map<uint32_t, uint32_t>& field_id_to_column_idx);

  std::string debug_string() const;
};

// InvalidInput when the schema has no field, an index repeats or an index is not below
// `num_columns` (the first offending entry decides).
Status validate_projection(const ReaderProjection& projection, uint32_t num_columns);

}  // namespace vimra::datafile
