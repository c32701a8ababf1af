#pragma once
// Building a vector index over one column of a dataset: the stage list picks one of the
// build paths, whose builder trains the IVF model and the quantizer, shuffles the column's
// vectors into partitions, builds every partition and writes the two index files into
// "_indices/<uuid>" under the dataset's base. Scratch files live in a private temporary
// directory that is removed on every way out.

#include <memory>
#include <string>

#include "vimra-core/error.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/vector/build_params.h"
#include "vimra/vector_build/ivf_training.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The build paths a stage list can select.
enum class VectorBuildPath : uint8_t {
  IvfFlat,
  IvfFlatBin,
  IvfPq,
  IvfPqLegacy,
  IvfSq,
  IvfHnswFlat,
  IvfHnswSq,
  IvfHnswPq,
};

// The path of `params` over a column of `element_type`, after the stage checks:
//   no stage: Index "Build Vector Index: must have at least 1 stage";
//   a stage list no path takes: Index "Build Vector Index: invalid stages: [..]";
//   IVF_FLAT over an element type other than floats and UInt8:
//     Index "Build Vector Index: invalid data type: <type>".
Result<VectorBuildPath> select_vector_build_path(const VectorIndexParams& params, const arrow::DataType& element_type);

// Builds the index files of a new vector index `uuid` over `column`. The checks (stages,
// column type, multivector distance, then the path and the stage settings) come before
// anything is created. Recording the index in the manifest is the caller's work.
Status build_vector_index(const Dataset& dataset, const std::string& column, const std::string& index_name,
                          const std::string& uuid, const VectorIndexParams& params,
                          std::shared_ptr<const index::FragReuseIndex> frag_reuse_index = nullptr);

// A vector index without training cannot be made: always NotSupported.
Status build_empty_vector_index(const std::string& index_name, const std::string& column);

}  // namespace vimra
