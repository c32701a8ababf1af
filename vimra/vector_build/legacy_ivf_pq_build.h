#pragma once
// The version-1 IVF_PQ build: one `index.idx` in `_indices/<uuid>/` holding every partition's
// PQ codes and row ids, the `IndexProto` record and the 0.1 footer. The IVF model is trained
// (or taken) as for every build; the quantizer is trained on residuals of sampled rows.

#include <string>

#include "vimra-index/vector/build_params.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// Index refusals before anything is read: precomputed partitions or shuffle buffers without
// centroids, both at once, shuffle buffers without a codebook, and a quantizer of other than
// 8 bits (the file keeps one byte per code). Precomputed partitions come from the partition
// file (rows it lacks take their nearest centroid); precomputed shuffle buffers are version-1 files of an
// earlier shuffle in a local folder, read in place of the dataset's rows (names holding "/",
// ".." or NUL, or leading out of the folder, are InvalidInput). "Not enough rows to train PQ. Requires {} rows
// but only {} available" when the sample is short.
Status build_ivf_pq_index_v1(const Dataset& dataset, const std::string& column, const std::string& index_name,
                             const std::string& uuid, linalg::DistanceType distance_type,
                             const index::IvfBuildParams& ivf_params, const index::PQBuildParams& pq_params);

}  // namespace vimra
