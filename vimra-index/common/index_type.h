#pragma once
// The kinds of index: `IndexType` as index records and opened indices name them, and
// `ScalarIndexType`, the five kinds of scalar index a loader or a trainer is chosen by. They
// are different numberings: BTree is IndexType 1 but ScalarIndexType 0.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-table/index_metadata.h"

namespace vimra::index {

enum class IndexType : uint8_t {
  Scalar = 0,
  BTree = 1,
  Bitmap = 2,
  LabelList = 3,
  Inverted = 4,
  NGram = 5,
  FragmentReuse = 6,
  MemWal = 7,
  Vector = 100,
  IvfFlat = 101,
  IvfSq = 102,
  IvfPq = 103,
  IvfHnswSq = 104,
  IvfHnswPq = 105,
  IvfHnswFlat = 106,
};

// The text index statistics and messages show: "BTree" for Scalar and BTree, "IVF_PQ" for
// Vector and IvfPq, "IVF_HNSW_SQ", ...
std::string_view to_string(IndexType type);
// The member's own name: "Scalar", "Vector", "IvfHnswFlat", ...
std::string_view debug_name(IndexType type);
// Codes 100 to 106.
bool is_vector(IndexType type);

enum class ScalarIndexType : uint8_t { BTree = 0, Bitmap = 1, LabelList = 2, NGram = 3, Inverted = 4 };

// "BTree", "Bitmap", "LabelList", "NGram", "Inverted".
std::string_view to_string(ScalarIndexType type);

// Scalar and BTree give BTree, the other four scalar kinds their namesake; any other type
// is InvalidInput "Index type {} is not a scalar index" with the type's debug name.
Result<ScalarIndexType> from_index_type(IndexType type);

// The scalar kind an index's details name (matched by the ending of the type URL), none for
// details of no scalar kind. Details that end in a scalar record's name but do not unpack as
// that record (another package before the name, bytes that do not decode) are IO.
Result<std::optional<ScalarIndexType>> decode_index_details(const table_format::IndexDetails& details);

// The kind of an index record as far as its details tell it: the five scalar kinds, Vector
// for vector details, none without details or for details of any other kind (an unpack
// failure counts as none). Never fails.
std::optional<IndexType> scalar_kind_from_details(const table_format::IndexMetadata& index);

}  // namespace vimra::index
