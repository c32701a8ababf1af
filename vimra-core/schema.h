#pragma once
// The engine's schema: ordered top-level fields with ids at every level, and a metadata
// map. Data files, manifests, indices and projections refer to columns by these ids.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"

namespace vimra {

// The parts of a dotted field path ("a.b.c" -> a, b, c); no quoting, empty parts kept.
std::vector<std::string_view> split_dots(std::string_view path);

enum class MissingMode : uint8_t { Fail, Skip };

class Schema {
 public:
  std::vector<Field> fields;
  arrow::Metadata metadata;

  // ---- conversion ----
  // Ids assigned in pre-order; unenforced primary-key columns checked.
  static Result<Schema> try_from_arrow(const arrow::Schema& s);
  arrow::SchemaRef to_arrow() const;

  // ---- lookup and walks ----
  // By dotted path ("s.x"); every "." separates two names.
  const Field* field(std::string_view path) const;
  // Every field from the top-level one down to the one `path` names, none when a component
  // is missing.
  std::optional<std::vector<const Field*>> field_path(std::string_view path) const;
  std::vector<const Field*> fields_pre_order() const;
  std::vector<int32_t> field_ids() const;
  int32_t highest_field_id() const;
  void assign_field_ids(std::optional<int32_t> external_max = std::nullopt);
  std::optional<std::vector<const Field*>> field_path_by_id(int32_t id) const;

  Status validate() const;
  // Every field's type can be built: a `Schema` error for a logical type text that does not
  // parse or a list without its item field. Readers of stored schemas call it on load.
  Status check_types() const;
  Schema retain_storage_class(StorageClass c) const;
  bool is_all_nullable() const;
  // Appended without ids; `Internal` error (fields kept) when top-level names repeat.
  Status append_arrow_fields(const arrow::Fields& fields);

  // ---- comparison ----
  Status check_compatible(const Schema& expected, const SchemaMatchOptions& options) const;

  // ---- projection ----
  Result<Schema> project(const std::vector<std::string>& columns) const;
  Schema project_by_ids(const std::vector<int32_t>& ids, bool whole_children) const;
  Result<Schema> project_by_schema(const Schema& other, MissingMode missing, bool fail_on_mismatch) const;
  Result<Schema> project_by_schema(const arrow::Schema& other, MissingMode missing, bool fail_on_mismatch) const;
  Result<Schema> intersect_with(const std::vector<Field>& other, bool ignore_types) const;
  Schema without(const Schema& other) const;
  // This schema's fields in place (ids kept, same-named fields merged with the incoming
  // one), then the incoming fields it lacks, without ids; the incoming metadata wins.
  Result<Schema> merge(const arrow::Schema& incoming) const;

  // Schema { fields: [...], metadata: {...} }
  std::string debug_string() const;
  // Display form: each field's display text followed by a line break.
  std::string to_string() const;

  bool operator==(const Schema&) const = default;
};

bool fields_match(const std::vector<Field>& actual, const std::vector<Field>& expected,
                  const SchemaMatchOptions& options);
std::vector<std::string> describe_field_differences(const std::vector<Field>& actual,
                                                    const std::vector<Field>& expected,
                                                    const SchemaMatchOptions& options,
                                                    std::optional<std::string_view> prefix = std::nullopt);

}  // namespace vimra
