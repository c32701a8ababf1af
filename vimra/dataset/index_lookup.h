#pragma once
// Finding indices in a version's index list: the one index that answers a query under
// given criteria, every entry of a name, the one entry of a name or a uuid, the
// fragment-reuse index, and the kind of a scalar index (from its details, or for older
// entries from the files in its directory, then kept in the index cache so the directory
// is probed once per index).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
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

// What `find_index` looks for; an absent field tests nothing.
struct IndexCriteria {
  std::optional<std::string> column;  // a single-column index of the field with this name
  std::optional<std::string> name;
  std::optional<ScalarIndexType> kind;
  // Only indices that answer equality: n-gram and full-text indices never match.
  bool equality_only = false;
};

// The first index, a copy, that passes every test: entries by ascending first field id (a
// stable order, so list order among equal ids), those whose first field the schema no longer
// has and those without fields passed over; the name, the kind (an entry whose details tell
// no kind is taken to be of the asked one), the column, and coverage (some current fragment
// in its bitmap, or a full-text index). Asking for a BTree, Bitmap or LabelList index on a
// column that holds more than one index is InvalidInput: such indices were written by an
// older version and need retraining. None when nothing passes.
Result<std::optional<IndexMetadata>> find_index(const Dataset& dataset, const IndexCriteria& criteria);

// Copies of every index entry named exactly `name`, in list order; none is no error.
Result<std::vector<IndexMetadata>> load_indices_by_name(const Dataset& dataset, std::string_view name);
// The one entry of that name; none without one, `Index` "Found multiple indices of the same
// name: [...], please use load_indices_by_name" with several.
Result<std::optional<IndexMetadata>> load_index_by_name(const Dataset& dataset, std::string_view name);
// The entry whose uuid text is exactly `uuid`, none without one.
Result<std::optional<IndexMetadata>> load_index_by_uuid(const Dataset& dataset, std::string_view uuid);

// The version's fragments, in manifest order, that no index entry named `name` covers. An
// entry without a fragment bitmap cannot say which those are: Index "Please upgrade vimra to
// 0.8+ to use this function".
Result<std::vector<table_format::Fragment>> unindexed_fragments(const Dataset& dataset, std::string_view name);

// The uuid of the version's fragment-reuse index (the first entry of its name); none without
// one. An index list that cannot be read is the error.
Result<std::optional<Uuid>> frag_reuse_index_uuid(const Dataset& dataset);
// The version's fragment-reuse index, opened once per uuid through the index cache (one
// loaded index counted on `metrics` per load); none without one.
Result<std::shared_ptr<const index::FragReuseIndex>> open_frag_reuse_index(const Dataset& dataset,
                                                                            index::MetricsCollector& metrics);

// The kind of the scalar index `index` built on `column` (a dotted path). Entries without
// details are judged by the column type and marker files in the index directory.
Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column);

}  // namespace vimra
