#pragma once
// The parameter records of a vector index build, one per build stage, and the record that
// lists the stages of one index. `PQBuildParams` (pq.h) and `HnswBuildParams` (hnsw.h) live
// beside their builders; their debug texts are here with the others.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/list_array.h"
#include "platform/objstore/path.h"
#include "vimra-index/common/index_params.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-io/storage_options.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::index {

// `HnswBuildParams { max_level: 7, m: 20, ef_construction: 150, prefetch_distance: Some(2) }`
std::string debug_string(const HnswBuildParams& p);
// `PQBuildParams { num_sub_vectors: 16, num_bits: 8, max_iters: 50, kmeans_redos: 1,
// codebook: None, sample_rate: 256 }`
std::string debug_string(const PQBuildParams& p);

struct IvfBuildParams {
  uint64_t num_partitions = 32;
  uint64_t max_iters = 50;
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  bool retrain = false;
  // Training rows per partition: the sample holds num_partitions x sample_rate rows.
  uint64_t sample_rate = 256;
  // A dataset assigning each row id its partition id.
  std::optional<std::string> precomputed_partitions_file;
  // A directory and the files in it that already hold shuffled rows.
  std::optional<std::pair<objstore::Path, std::vector<std::string>>> precomputed_shuffle_buffers;
  uint64_t shuffle_partition_batches = 10240;
  uint64_t shuffle_partition_concurrency = 2;
  // Object-store options of the precomputed inputs. They may carry credentials: the debug
  // text shows their keys only.
  std::optional<io::StorageOptions> storage_options;

  IvfBuildParams() = default;
  explicit IvfBuildParams(uint64_t partitions) : num_partitions(partitions) {}
  // The record that retrains a present model of `partitions` centroids.
  static IvfBuildParams for_retrain(uint64_t partitions);

  std::string debug_string() const;
};

struct SQBuildParams {
  uint16_t num_bits = 8;
  uint64_t sample_rate = 256;
  std::string debug_string() const;
};

// The flat quantizers take no parameters.
struct FlatBuildParams {
  std::string debug_string() const { return "FlatBuildParams"; }
};

enum class StageKind : uint8_t { Ivf, Hnsw, PQ, SQ };

struct StageParams {
  std::variant<IvfBuildParams, HnswBuildParams, PQBuildParams, SQBuildParams> value;

  StageParams(IvfBuildParams p) : value(std::move(p)) {}    // NOLINT: a stage is its record
  StageParams(HnswBuildParams p) : value(std::move(p)) {}   // NOLINT
  StageParams(PQBuildParams p) : value(std::move(p)) {}     // NOLINT
  StageParams(SQBuildParams p) : value(std::move(p)) {}     // NOLINT

  StageKind kind() const { return static_cast<StageKind>(value.index()); }
  const IvfBuildParams* ivf() const { return std::get_if<IvfBuildParams>(&value); }
  const HnswBuildParams* hnsw() const { return std::get_if<HnswBuildParams>(&value); }
  const PQBuildParams* pq() const { return std::get_if<PQBuildParams>(&value); }
  const SQBuildParams* sq() const { return std::get_if<SQBuildParams>(&value); }

  // `Ivf(IvfBuildParams { .. })`
  std::string debug_string() const;
};

// The layout of the index files: 1 the current IVF index files, anything else the
// version-1 index file.
enum class IndexFileVersion : uint8_t { Legacy = 0, V3 = 1 };

// The parameters index creation takes for a vector index (type Vector, marker
// "__vimra_vector_index").
struct VectorIndexParams : IndexParams {
  std::vector<StageParams> stages;
  IndexFileVersion version = IndexFileVersion::V3;
  linalg::DistanceType distance_type = linalg::DistanceType::L2;

  IndexType index_type() const override { return IndexType::Vector; }
  std::string_view index_name() const override { return kVectorIndexMarker; }

  static VectorIndexParams ivf_flat(uint64_t num_partitions, linalg::DistanceType distance_type);
  // IVF of `num_partitions` (50 iterations, sample rate 256), then PQ of `num_sub_vectors`
  // codes of `num_bits` trained for `max_iterations` (one k-means run, sample rate 256).
  static VectorIndexParams ivf_pq(uint64_t num_partitions, uint8_t num_bits, uint64_t num_sub_vectors,
                                  linalg::DistanceType distance_type, uint64_t max_iterations);
  static VectorIndexParams ivf_hnsw_pq(linalg::DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                       PQBuildParams pq);
  static VectorIndexParams ivf_hnsw_sq(linalg::DistanceType distance_type, IvfBuildParams ivf, HnswBuildParams hnsw,
                                       uint64_t sample_rate);
};

// `[Ivf(..), Hnsw(..)]`, the form "Build Vector Index: invalid stages: {}" is filled with.
std::string stages_debug_string(const std::vector<StageParams>& stages);

}  // namespace vimra::index
