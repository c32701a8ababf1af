#pragma once
// How the query paths find indices: every index entry of a name, and the kind of a scalar
// index (from its details, or for older entries from the files in its directory, then kept
// in the session's index cache so the directory is probed once per index).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/index_type.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

using index::ScalarIndexType;
using table_format::IndexMetadata;

// The index-type cache entry: "type/{uuid}".
struct ScalarIndexTypeKey {
  using ValueType = ScalarIndexType;
  std::string text;
  explicit ScalarIndexTypeKey(const Uuid& uuid);
  std::string_view key() const { return text; }
};

// Copies of every index entry named exactly `name`, in list order; none is no error.
Result<std::vector<IndexMetadata>> load_indices_by_name(const Dataset& dataset, std::string_view name);

// The version's fragments, in manifest order, that no index entry named `name` covers. An
// entry without a fragment bitmap covers none.
Result<std::vector<table_format::Fragment>> unindexed_fragments(const Dataset& dataset, std::string_view name);

// The kind of the scalar index `index` built on `column` (a dotted path). Entries without
// details are judged by the column type and marker files in the index directory.
Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column);

}  // namespace vimra
