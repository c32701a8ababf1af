#pragma once
// The two version-1 roads of opening a vector index: versions 0.0 and 0.1 keep an `IndexProto`
// record at the end of `index.idx` whose stages are opened; version 0.2 is an IVF_HNSW pair
// of version-1 data files, `index.idx` beside `auxiliary.idx`.

#include "vimra/index_access/vector_index_open.h"

namespace vimra {

Result<index::VectorSearchIndexRef> open_legacy_vector_index_roads(const LegacyVectorIndexRequest& request);

}  // namespace vimra
