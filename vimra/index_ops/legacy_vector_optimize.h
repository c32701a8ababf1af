#pragma once
// Folding new rows and the newest deltas of a version-1 IVF index into one new index under a
// fresh uuid, with the first delta's model and quantizer: nothing is retrained, nothing is
// committed. IVF_PQ deltas give a new version-1 IVF_PQ file; IVF_HNSW over product
// quantization a new IVF_HNSW pair.

#include <string>
#include <utility>
#include <vector>

#include "platform/sql/exec/stream.h"
#include "vimra-index/common/dataset_row_taker.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// A new version-1 IVF_HNSW pair over product quantization in `dir`: the first index's model,
// quantizer, distance and graph parameters; per partition the rows of the merged indices,
// then the shuffled new rows, each partition's graph built over its raw vectors taken from
// `dataset` by row id. Index when a row of a partition is gone from the dataset (rebuild).
Status write_ivf_hnsw_v1(index::DatasetRowTakerRef dataset, const io::ObjectStore& store, const objstore::Path& dir,
                         const index::LegacyIvfIndex& first, const index::HnswPqIndex& sub_index, const std::string& column,
                         std::optional<std::vector<index::PartitionStream>> shuffled,
                         const std::vector<const index::LegacyIvfIndex*>& merged);

// `unindexed` (may be null) holds the vector column and `_rowid` of the rows no delta covers;
// the last `merge_count` deltas of `existing` (all of them when it is larger) are absorbed.
// The new uuid and the number of deltas absorbed. Refusals before any file is made: Index
// "optimizing vector index: no existing index found", "...: it is not a IVF index", "...: the
// sub index isn't PQ or HNSW", and IVF_HNSW over scalar quantization, which cannot take
// new rows (rebuild it). After the directory was made, a failure removes it.
// The current-format road: one new IVF index of the first delta's pair, model and quantizer,
// holding the new rows and the absorbed deltas (all of them with `retrain`).
Result<std::pair<std::string, size_t>> optimize_ivf_index(const Dataset& dataset, sql::SendableRecordBatchStream unindexed,
                                                          const std::string& column,
                                                          const std::vector<index::VectorSearchIndexRef>& existing,
                                                          size_t merge_count, bool retrain = false);

Result<std::pair<std::string, size_t>> optimize_legacy_ivf_index(const Dataset& dataset,
                                                                 sql::SendableRecordBatchStream unindexed,
                                                                 const std::string& column,
                                                                 const std::vector<index::VectorSearchIndexRef>& existing,
                                                                 size_t merge_count, bool retrain = false);

}  // namespace vimra
