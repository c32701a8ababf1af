#pragma once
// A fragment of a dataset version in memory: its data files, its deletion file and where
// its stable row ids are stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-encoding/version.h"
#include "vimra-table/boxed_optional.h"
#include "vimra-table/small_string.h"
#include "vimra-table/small_vector.h"
#include "vimra-table/table.pb.h"

namespace vimra::table_format {

using encoding::VimraFileVersion;

// The field ids or column indices of a data file: the few of a usual table kept inline.
using FieldIds = SmallVector<int32_t, 8>;

struct DataFile {
  SmallString path;
  FieldIds fields;
  FieldIds column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  // 0 when the size was not recorded.
  uint64_t file_size_bytes = 0;

  static DataFile from_protobuf(vimra::table::DataFile&& message);
  vimra::table::DataFile to_protobuf() const;
  std::string debug_string() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const DataFile&) const = default;
};

enum class DeletionFileType : uint8_t { Array, Bitmap };
std::string_view deletion_file_type_name(DeletionFileType t);  // "Array", "Bitmap"
// The stored `file_type` value: 0 Array, 1 Bitmap, anything else `NotSupported` "Unknown
// deletion file type".
Result<DeletionFileType> deletion_file_type_of(int32_t wire_value);

struct DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::Array;
  std::optional<uint64_t> num_deleted_rows;

  std::string debug_string() const;
  bool operator==(const DeletionFile&) const = default;
};

struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;

  static ExternalFile from_protobuf(vimra::table::ExternalFile&& message);
  vimra::table::ExternalFile to_protobuf() const;
  std::string debug_string() const;
  bool operator==(const ExternalFile&) const = default;
};

// The serialized row-id sequence, held inline (its bytes) or in another file.
struct RowIdMeta {
  std::variant<std::string, ExternalFile> value;

  static RowIdMeta inline_bytes(std::string bytes) { return {std::move(bytes)}; }
  static RowIdMeta external(ExternalFile file) { return {std::move(file)}; }
  bool is_inline() const { return value.index() == 0; }
  std::string debug_string() const;
  bool operator==(const RowIdMeta&) const = default;
};

// A fragment's data files: nearly always one, kept inline.
using DataFiles = SmallVector<DataFile, 1>;

struct Fragment {
  // Made without first clearing its every byte (the members' initializers do the rest): a
  // version's list is larger than the cache, and a decode makes its records one by one.
  Fragment() noexcept {}

  uint64_t id = 0;
  DataFiles files;
  std::optional<DeletionFile> deletion_file;
  // Out of the record: most tables keep no stable row ids, and the slot was a fifth of it.
  BoxedOptional<RowIdMeta> row_id_meta;
  std::optional<uint64_t> physical_rows;

  // `NotSupported` "Unknown deletion file type" for a deletion type other than 0 or 1.
  static Result<Fragment> from_protobuf(vimra::table::DataFragment&& message);
  vimra::table::DataFragment to_protobuf() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;

  // Physical rows less the recorded deleted rows; unknown when either is unknown. A
  // fragment that records more deleted rows than rows is refused by `check_row_counts`
  // before this is asked.
  std::optional<uint64_t> num_rows() const;
  // A recorded count of deleted rows above the recorded physical rows would wrap into a
  // huge row count: `IO` "Invalid format: ...", so the manifest holding it is refused.
  Status check_row_counts() const;

  // Whether the record holds no heap block of its own (data files, paths and id lists all
  // inline, no row-id record): its destructor then gives nothing back.
  bool owns_no_heap() const noexcept {
    if (!files.is_inline() || row_id_meta) return false;
    for (const DataFile& d : files) {
      if (!d.path.is_inline() || !d.fields.is_inline() || !d.column_indices.is_inline()) return false;
    }
    return true;
  }

  std::string debug_string() const;
  bool operator==(const Fragment&) const = default;
};

// The version of every data file of the fragments, when there is one: the first data
// file's pair gives the reference, and any file whose pair maps to another version is an
// `InvalidInput` error. No data file at all gives none.
Result<std::optional<VimraFileVersion>> infer_storage_version(std::span<const Fragment> fragments);

}  // namespace vimra::table_format
