/*
 * Checks a vector index request and maps its list of stages to a build path.
 * select_vector_build_path decides from the stage kinds, the file version and, for a lone IVF
 * stage, the element type. build_vector_index runs the stage, column and distance checks first, so
 * that a malformed request gets its own error, and a request that passes them ends in
 * NotSupported.
 */
#include "vimra/vector_build.h"

#include <fmt/format.h>

#include "vimra-core/temp_dir.h"
#include "vimra-index/vector/ivf/shuffler.h"
#include "vimra/exec/knn.h"

namespace vimra {

namespace {

using index::StageKind;

VimraError invalid_stages(const VectorIndexParams& params) {
  return VimraError::index("Build Vector Index: invalid stages: " + index::stages_debug_string(params.stages));
}

// Decides which element types a lone IVF stage stores as IvfFlat; UInt8 goes to IvfFlatBin, and
// another type such as Int8 is refused.
bool is_float(arrow::TypeId id) {
  return id == arrow::TypeId::Float16 || id == arrow::TypeId::Float32 || id == arrow::TypeId::Float64;
}

}  // namespace

Result<VectorBuildPath> select_vector_build_path(const VectorIndexParams& params, const arrow::DataType& element_type) {
  const auto& stages = params.stages;
  if (stages.empty()) return std::unexpected(VimraError::index("Build Vector Index: must have at least 1 stage"));
  if (stages[0].kind() != StageKind::Ivf) return std::unexpected(invalid_stages(params));
  const size_t n = stages.size();
  if (n == 1) {
    if (is_float(element_type.id())) return VectorBuildPath::IvfFlat;
    if (element_type.id() == arrow::TypeId::UInt8) return VectorBuildPath::IvfFlatBin;
    return std::unexpected(VimraError::index("Build Vector Index: invalid data type: " + element_type.debug_string()));
  }
  // PQ is matched from the end of the list, together with the stage before it. {IVF, PQ} stops
  // here, while {IVF, HNSW, PQ} has HNSW before PQ and falls through to the HNSW cases. The file
  // version matters only for this pair.
  if (stages[n - 1].kind() == StageKind::PQ && stages[n - 2].kind() == StageKind::Ivf) {
    return params.version == IndexFileVersion::V3 ? VectorBuildPath::IvfPq : VectorBuildPath::IvfPqLegacy;
  }
  if (stages[1].kind() == StageKind::SQ) return VectorBuildPath::IvfSq;
  // HNSW alone keeps the vectors flat; otherwise the last stage names the quantizer, and a last
  // stage of another kind is an invalid list.
  if (stages[1].kind() == StageKind::Hnsw) {
    if (n == 2) return VectorBuildPath::IvfHnswFlat;
    if (stages[n - 1].kind() == StageKind::SQ) return VectorBuildPath::IvfHnswSq;
    if (stages[n - 1].kind() == StageKind::PQ) return VectorBuildPath::IvfHnswPq;
  }
  return std::unexpected(invalid_stages(params));
}

Status build_vector_index(const Dataset& dataset, const std::string& column, const std::string& index_name,
                          const std::string& uuid, const VectorIndexParams& params,
                          std::shared_ptr<const index::FragReuseIndex> frag_reuse_index) {
  (void)index_name;
  (void)uuid;
  (void)frag_reuse_index;
  const auto& stages = params.stages;
  // These two checks also stand in select_vector_build_path, but that runs later, and the shuffler
  // below already reads the partition count from stages[0].ivf().
  if (stages.empty()) return std::unexpected(VimraError::index("Build Vector Index: must have at least 1 stage"));
  if (stages[0].kind() != StageKind::Ivf) return std::unexpected(invalid_stages(params));
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  // A List column holds several vectors per row, the multivector case of the message.
  if (column_type.column_type->id() == arrow::TypeId::List && params.distance_type != linalg::DistanceType::Cosine) {
    return std::unexpected(VimraError::index("Build Vector Index: multivector type supports only cosine distance"));
  }

  // Scratch files of the shuffle; the folder goes with the last handle, on every way out.
  VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
  VIMRA_ASSIGN_OR_RETURN(index::IvfShuffler shuffler,
                         index::IvfShuffler::create(objstore::Path::from(scratch.path().string()),
                                                    stages[0].ivf()->num_partitions));
  VIMRA_ASSIGN_OR_RETURN(VectorBuildPath path, select_vector_build_path(params, *column_type.element_type));
  // Reached by {IVF, PQ} with a file version other than V3.
  if (path == VectorBuildPath::IvfPqLegacy) {
    return std::unexpected(VimraError::not_supported("version-1 IVF_PQ indices cannot be built yet"));
  }
  (void)shuffler;
  return std::unexpected(VimraError::not_supported("IVF index builds are not available yet"));
}

Status build_empty_vector_index(const std::string& index_name, const std::string& column) {
  return std::unexpected(VimraError::not_supported(fmt::format(
      "Creating empty vector indices with train=False is not yet implemented. Index '{}' for column '{}' cannot be "
      "created without training.",
      index_name, column)));
}

}  // namespace vimra
