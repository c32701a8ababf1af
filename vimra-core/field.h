#pragma once
// The engine's own schema field: an Arrow field whose type is kept as a persisted text
// (the logical type), with a field id, a parent id, an optional stored dictionary, a
// storage class and the unenforced-primary-key flag. Manifests and data files store these
// texts, so every text written here must read back.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array_base.h"
#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-core/field_id_set.h"

namespace vimra {

enum class StorageClass : uint8_t { Default, Blob };
enum class Encoding : uint8_t { Plain, VarBinary, Dictionary, RLE };

std::string_view storage_class_name(StorageClass c);  // "Default", "Blob"
std::string_view encoding_name(Encoding e);           // "Plain", ...

// Metadata keys the engine reads and writes on Arrow fields.
inline constexpr std::string_view kStorageClassKey = "vimra-schema:storage-class";
inline constexpr std::string_view kUnenforcedPrimaryKeyKey = "vimra-schema:unenforced-primary-key";
inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kExtensionMetadataKey = "ARROW:extension:metadata";
inline constexpr std::string_view kBFloat16ExtensionName = "vimra.bfloat16";
inline constexpr std::string_view kBlobKey = "vimra-encoding:blob";
inline constexpr std::string_view kPackedKey = "packed";

// Arrow time unit of "s", "ms", "us", "ns"; anything else is an `Arrow` error.
Result<arrow::TimeUnit> parse_time_unit(std::string_view text);

// The persisted text form of a field's type ("int32", "timestamp:us:-", "fixed_size_list:float:768").
class LogicalType {
 public:
  LogicalType() = default;
  explicit LogicalType(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool operator==(const LogicalType& o) const { return text_ == o.text_; }

  bool is_list() const { return text_ == "list" || text_ == "list.struct"; }
  bool is_large_list() const { return text_ == "large_list" || text_ == "large_list.struct"; }
  bool is_struct() const { return text_ == "struct"; }

  // A type whose text could not be read back (a fixed-size list or dictionary of lists or
  // structs) is refused here, so no such text is ever stored.
  static Result<LogicalType> from_arrow(const arrow::DataType& type);
  // For texts of types without children (not the list and struct texts).
  Result<arrow::DataTypeRef> to_arrow() const;

 private:
  std::string text_;
};

struct FieldDictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  arrow::ArrayRef values;  // the loaded values, if any

  // Dictionary { offset: 0, length: 0, values: None }
  std::string debug_string() const;
  bool operator==(const FieldDictionary& o) const {
    return offset == o.offset && length == o.length && arrow::array_equals(values, o.values);
  }
};

// How a read delivers blob columns: as their bytes or as a description (position, size).
struct BlobProjectionMode {
  enum class Kind : uint8_t { AllBinary, BlobsDescriptions, AllDescriptions, SomeBlobsBinary, SomeBinary };
  Kind kind = Kind::BlobsDescriptions;
  std::set<uint32_t> ids;  // SomeBlobsBinary and SomeBinary only

  static BlobProjectionMode all_binary() { return {Kind::AllBinary, {}}; }
  static BlobProjectionMode blobs_descriptions() { return {Kind::BlobsDescriptions, {}}; }
  static BlobProjectionMode all_descriptions() { return {Kind::AllDescriptions, {}}; }
  static BlobProjectionMode some_blobs_binary(std::set<uint32_t> ids) { return {Kind::SomeBlobsBinary, std::move(ids)}; }
  static BlobProjectionMode some_binary(std::set<uint32_t> ids) { return {Kind::SomeBinary, std::move(ids)}; }

  // "BlobsDescriptions", "SomeBlobsBinary({7, 8})"
  std::string debug_string() const;
  bool operator==(const BlobProjectionMode&) const = default;
};

enum class NullabilityRule : uint8_t { Exact, NoNewNulls, Ignore };

struct SchemaMatchOptions {
  bool check_metadata = false;
  bool check_dictionary = false;
  bool check_field_ids = false;
  bool missing_nullable_ok = false;
  bool any_field_order = false;
  NullabilityRule nullability = NullabilityRule::Exact;
};

class Field {
 public:
  std::string name;
  int32_t id = -1;
  int32_t parent_id = -1;
  LogicalType logical_type;
  arrow::Metadata metadata;
  std::optional<Encoding> encoding;
  bool nullable = true;
  std::vector<Field> children;
  std::optional<FieldDictionary> dictionary;
  StorageClass storage_class = StorageClass::Default;
  bool unenforced_primary_key = false;

  // ---- conversion from and to Arrow ----
  static Result<Field> try_from_arrow(const arrow::Field& f);
  static Result<Field> try_from_arrow_owned(arrow::FieldRef f) { return try_from_arrow(*f); }
  // The field of an Arrow field named "" of that type, not nullable, without metadata.
  static Result<Field> from_data_type(arrow::DataTypeRef type);

  // The Arrow type, children included. The field must be valid (as conversion from Arrow
  // makes it); a field read from storage is checked first with `check_data_type`.
  arrow::DataTypeRef data_type() const;
  // `Schema` error when the field's type cannot be built: a text that does not parse or a
  // list without its item child, at any depth.
  Result<arrow::DataTypeRef> check_data_type() const;
  arrow::FieldRef to_arrow_field() const;

  // ---- tree operations ----
  Result<Field> intersection(const Field& other, bool ignore_types) const;
  Result<Field> project_by_field(const Field& other, bool fail_on_mismatch) const;
  std::optional<Field> project_by_projection(const FieldIdSet& field_ids,
                                             const BlobProjectionMode& blob_handling) const;
  Field project_path(std::span<const std::string> path) const;
  Status merge(const Field& other);
  const Field* child_by_name(std::string_view name) const;
  Field* child_by_name_mut(std::string_view name);
  const Field* find_by_id(int32_t id) const;
  void collect_ids(std::set<int32_t>& ids) const;
  void collect_ids(FieldIdSet& ids) const;
  int32_t max_id() const;
  bool is_blob() const;
  bool is_packed_struct() const;
  Field as_blob_description() &&;
  // Gives every dictionary field at or under this one the dictionary values of the column
  // `values`, walked as this field's type says. The column must be of exactly that type
  // (callers check it): anything else stops the process.
  void set_dictionary(const arrow::Array& values);
  void set_dictionary_values(arrow::ArrayRef values);
  size_t deep_size() const;
  // Id -1 on this field and every descendant; parent ids untouched.
  void clear_ids();
  // The Arrow type, or any descendant's, is a dictionary.
  bool uses_dictionary() const;

  // ---- comparison and projections used by the schema ----
  bool matches_expected(const Field& expected, const SchemaMatchOptions& options) const;
  std::optional<Field> project_by_ids(const std::vector<int32_t>& ids, bool whole_children) const;
  // What is left of this field once `other`'s parts are taken away; nothing when nothing is.
  std::optional<Field> without(const Field& other) const;
  Field merge_ordered_by(const Field& other, const Field& reference) const;

  // Display form: "Field(id=0, name=a, type=int32)".
  std::string to_string() const;
  // Diagnostic form: "Field { name: \"a\", id: 0, ... }".
  std::string debug_string() const;

  bool operator==(const Field& o) const = default;
};

inline Field clone_field(const Field& f) { return f; }
inline std::vector<Field> clone_fields(const std::vector<Field>& fs) { return fs; }

// The list kinds, Struct, Union and Map; a dictionary or run-end type when its values are.
bool is_nested_type(const arrow::DataType& t);

// The Arrow fields of `fields`, in order.
arrow::Fields fields_to_arrow(const std::vector<Field>& fields);

// The engine form of the blob-description field: nullable struct "description" of the
// nullable UInt64 children "position" and "size". Built once, shared read-only.
const Field& blob_description_field();
const arrow::FieldRef& blob_description_arrow_field();

// The shared Arrow fields of the system columns `_rowid` and `_rowaddr` (UInt64, nullable).
inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kRowAddrColumn = "_rowaddr";
const arrow::FieldRef& row_id_field();
const arrow::FieldRef& row_addr_field();
// `_rowid` alone: the schema of the nodes that give row ids only. Built once, shared.
const arrow::SchemaRef& row_id_schema();

}  // namespace vimra
