/*
 * Checks the request for a vector index, maps its stage list to one build path and starts the
 * builder for that path. Selection and dispatch are two switches over the same enum: the first
 * proves which kind of stage sits where, and the second dereferences the stage settings on the
 * strength of that proof. The builders are templates over a sub-index and a quantizer, so the
 * runtime choice becomes a compile-time pair here. The older IVF_PQ layout leaves before the
 * dispatch and goes to a separate function.
 */
#include "vimra/vector_build/vector_build.h"
#include "vimra/vector_build/legacy_ivf_pq_build.h"

#include <fmt/format.h>

#include "vimra-core/cpu_runtime.h"
#include "vimra-core/uuid.h"
#include "vimra/exec/knn.h"
#include "vimra/vector_build/ivf_builder.h"

namespace vimra {

namespace {

using index::StageKind;

VimraError invalid_stages(const VectorIndexParams& params) {
  return VimraError::index("Build Vector Index: invalid stages: " + index::stages_debug_string(params.stages));
}

// Decides between the float and the binary flat index when IVF is the sole stage. Longer stage
// lists are matched on their kinds alone, without a look at the element type.
bool is_float(arrow::TypeId id) {
  return id == arrow::TypeId::Float16 || id == arrow::TypeId::Float32 || id == arrow::TypeId::Float64;
}

template <typename S, typename Q>
Status run_builder(const Dataset& dataset, const std::string& column, const objstore::Path& index_dir,
                   const VectorIndexParams& params, std::optional<typename QuantizerTraining<Q>::Params> quantizer,
                   std::optional<typename SubIndexBuild<S>::Params> sub_index,
                   std::shared_ptr<const index::FragReuseIndex> frag_reuse_index) {
  using Builder = IvfIndexBuilder<S, Q>;
  // The builder gets a copy of the dataset behind a shared pointer, so it does not depend on the
  // caller's reference. The first stage is dereferenced without a check: build_vector_index has
  // already refused a list that does not start with IVF.
  VIMRA_ASSIGN_OR_RETURN(Builder builder,
                         Builder::create(std::make_shared<const Dataset>(dataset), column, index_dir,
                                                       params.distance_type, *params.stages[0].ivf(), std::move(quantizer),
                                                       std::move(sub_index), std::move(frag_reuse_index)));
  return builder.build();
}

Status run_path(VectorBuildPath path, const Dataset& dataset, const std::string& column, const objstore::Path& index_dir,
                const VectorIndexParams& params, std::shared_ptr<const index::FragReuseIndex> fri) {
  using index::FlatIndex;
  using index::HNSW;
  const auto& stages = params.stages;
  const StageParams& last = stages.back();
  // The accessors give a null pointer for a stage of another kind, so each case must read the
  // stage whose kind select_vector_build_path tested: the last one for PQ and for SQ after HNSW,
  // the second for HNSW and for plain SQ. A new path has to keep the two functions in step. As
  // each case returns, fri is moved from at most once.
  switch (path) {
    case VectorBuildPath::IvfFlat:
      // The flat quantizer and the flat sub-index have nothing to tune, so both get default
      // parameters. Passing them still marks the optionals as set.
      return run_builder<FlatIndex, index::FlatQuantizer>(dataset, column, index_dir, params, FlatBuildParams{},
                                                          FlatBuildParams{}, std::move(fri));
    case VectorBuildPath::IvfFlatBin:
      return run_builder<FlatIndex, index::FlatBinQuantizer>(dataset, column, index_dir, params, FlatBuildParams{},
                                                             FlatBuildParams{}, std::move(fri));
    case VectorBuildPath::IvfPq:
      return run_builder<FlatIndex, index::ProductQuantizer>(dataset, column, index_dir, params, *last.pq(),
                                                             FlatBuildParams{}, std::move(fri));
    case VectorBuildPath::IvfSq:
      return run_builder<FlatIndex, index::ScalarQuantizer>(dataset, column, index_dir, params, *stages[1].sq(),
                                                            FlatBuildParams{}, std::move(fri));
    case VectorBuildPath::IvfHnswFlat:
      return run_builder<HNSW, index::FlatQuantizer>(dataset, column, index_dir, params, FlatBuildParams{},
                                                     *stages[1].hnsw(), std::move(fri));
    case VectorBuildPath::IvfHnswSq:
      return run_builder<HNSW, index::ScalarQuantizer>(dataset, column, index_dir, params, *last.sq(),
                                                       *stages[1].hnsw(), std::move(fri));
    case VectorBuildPath::IvfHnswPq:
      return run_builder<HNSW, index::ProductQuantizer>(dataset, column, index_dir, params, *last.pq(),
                                                        *stages[1].hnsw(), std::move(fri));
    case VectorBuildPath::IvfPqLegacy:
      break;
  }
  // The version-1 IVF_PQ build has a road of its own, taken before this one.
  VIMRA_CHECK(false, "a vector build path without a builder");
  return {};
}

}  // namespace

// Works from the most specific reading of the list to the least, and the order of the tests
// matters. Example: [IVF, HNSW, PQ] ends in PQ, but the stage before it is HNSW, so the IVF_PQ
// test fails and the list falls through to IvfHnswPq. [IVF, HNSW] stops at the test for two stages
// and becomes IvfHnswFlat.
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
  // At least two stages are left from here on, so n - 2 and index 1 are both in range.
  if (stages[n - 1].kind() == StageKind::PQ && stages[n - 2].kind() == StageKind::Ivf) {
    // The file version matters to this path alone: any version other than V3 takes the older
    // build. The same settings with HNSW in between give IvfHnswPq whatever the version.
    return params.version == IndexFileVersion::V3 ? VectorBuildPath::IvfPq : VectorBuildPath::IvfPqLegacy;
  }
  if (stages[1].kind() == StageKind::SQ) return VectorBuildPath::IvfSq;
  if (stages[1].kind() == StageKind::Hnsw) {
    if (n == 2) return VectorBuildPath::IvfHnswFlat;
    if (stages[n - 1].kind() == StageKind::SQ) return VectorBuildPath::IvfHnswSq;
    if (stages[n - 1].kind() == StageKind::PQ) return VectorBuildPath::IvfHnswPq;
  }
  return std::unexpected(invalid_stages(params));
}

namespace {

// Stage settings no build can use: each is refused, naming it, before anything is read or
// written. Settings that are merely unusual (an iteration count of 0 keeps the first
// centroids) are left to the build.
Status check_stage_settings(const VectorIndexParams& params) {
  // Puts the stage in front of the complaint, as in "IVF: sample_rate must be at least 1", since
  // several stages have settings of the same name.
  auto refuse = [](std::string_view stage, std::string_view what) {
    return std::unexpected(VimraError::invalid_input(fmt::format("{}: {}", stage, what)));
  };
  for (const StageParams& stage : params.stages) {
    if (const auto* ivf = stage.ivf()) {
      // A count of 0 passes when centroids are supplied, because there is then a model to take the
      // partitions from.
      if (ivf->num_partitions == 0 && !ivf->centroids) return refuse("IVF", "num_partitions must be at least 1");
      if (ivf->sample_rate == 0) return refuse("IVF", "sample_rate must be at least 1");
      if (ivf->shuffle_partition_batches == 0) return refuse("IVF", "shuffle_partition_batches must be at least 1");
      if (ivf->shuffle_partition_concurrency == 0) return refuse("IVF", "shuffle_partition_concurrency must be at least 1");
    } else if (const auto* hnsw = stage.hnsw()) {
      if (hnsw->max_level == 0) return refuse("HNSW", "max_level must be at least 1");
      if (hnsw->m == 0) return refuse("HNSW", "m must be at least 1");
      // Level 0 keeps 2 x m neighbours of a node; a partition holds fewer than 2^32 rows.
      if (hnsw->m > (uint64_t{1} << 31)) return refuse("HNSW", fmt::format("m {} is above 2147483648", hnsw->m));
      if (hnsw->ef_construction == 0) return refuse("HNSW", "ef_construction must be at least 1");
    } else if (const auto* pq = stage.pq()) {
      if (pq->num_sub_vectors == 0) return refuse("PQ", "num_sub_vectors must be at least 1");
      // Two code widths are accepted, 4 and 8 bits, and the message repeats the refused number.
      if (pq->num_bits != 4 && pq->num_bits != 8) return refuse("PQ", fmt::format("num_bits {} not supported", pq->num_bits));
      if (pq->kmeans_redos == 0) return refuse("PQ", "kmeans_redos must be at least 1");
      // A supplied codebook needs no training sample, so a rate of 0 is harmless beside one.
      // kmeans_redos gets no such exception.
      if (pq->sample_rate == 0 && !pq->codebook) return refuse("PQ", "sample_rate must be at least 1");
    } else if (const auto* sq = stage.sq()) {
      if (sq->sample_rate == 0) return refuse("SQ", "sample_rate must be at least 1");
    }
  }
  return {};
}

}  // namespace

Status build_vector_index(const Dataset& dataset, const std::string& column, const std::string& index_name,
                          const std::string& uuid, const VectorIndexParams& params,
                          std::shared_ptr<const index::FragReuseIndex> frag_reuse_index) {
  const auto& stages = params.stages;
  // select_vector_build_path makes the same two checks, but it needs the element type, which is
  // known only after the column lookup. Making them here first means that a bad stage list is
  // reported as such even when the column is wrong too.
  if (stages.empty()) return std::unexpected(VimraError::index("Build Vector Index: must have at least 1 stage"));
  if (stages[0].kind() != StageKind::Ivf) return std::unexpected(invalid_stages(params));
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  // A list column holds several vectors per row. The test looks at the column's own type, while
  // the path is chosen by the type of the vector elements.
  if (column_type.column_type->id() == arrow::TypeId::List && params.distance_type != linalg::DistanceType::Cosine) {
    return std::unexpected(VimraError::index("Build Vector Index: multivector type supports only cosine distance"));
  }

  // The path comes before the settings, so a list with an impossible order of stages is reported
  // as invalid stages rather than by a detail of one of them.
  VIMRA_ASSIGN_OR_RETURN(VectorBuildPath path, select_vector_build_path(params, *column_type.element_type));
  VIMRA_TRY(check_stage_settings(params));
  // A raw text such as "../x" would name a folder outside the index directory: only a
  // canonical uuid is taken.
  auto parsed = parse_canonical_uuid(uuid);
  // Parsing alone is not enough: the text becomes a folder name, so it must equal the printed form
  // of the parsed value exactly. Any other spelling of the same uuid that the parser might take is
  // refused, and one index cannot end up under two names.
  if (!parsed || uuid_to_string(*parsed) != uuid) {
    return std::unexpected(VimraError::index(fmt::format("invalid index uuid {}", uuid)));
  }
  // A concurrency setting of no threads would leave the partition work with nothing to run on.
  VIMRA_TRY(compute_intensive_cpus_setting());

  // What a failed build leaves in the index folder is the builder's; no manifest names it.
  if (path == VectorBuildPath::IvfPqLegacy) {
    // Taking the first and last stage is sound here, as this path was chosen for a list that
    // starts with IVF and ends in PQ. index_name is handed to this build alone; the other paths
    // work from the uuid folder.
    return build_ivf_pq_index_v1(dataset, column, index_name, uuid, params.distance_type,
                                 *params.stages.front().ivf(), *params.stages.back().pq());
  }
  // The folder is named by the uuid, not by the index name, so a rebuild under the same name with
  // a new uuid does not write over the files of the earlier one.
  return run_path(path, dataset, column, dataset.base.child("_indices").child(uuid), params,
                  std::move(frag_reuse_index));
}

Status build_empty_vector_index(const std::string& index_name, const std::string& column) {
  return std::unexpected(VimraError::not_supported(fmt::format(
      "Creating empty vector indices with train=False is not yet implemented. Index '{}' for column '{}' cannot be "
      "created without training.",
      index_name, column)));
}

}  // namespace vimra
