/*
 * Renders the build parameter records as one-line nested debug texts and assembles the stage lists
 * of the index kinds. A list's text comes from the outside in: each stage dispatches on its
 * variant and wraps the text of the record it holds. The factories share one helper for version
 * and metric, and put IVF first, then the graph if there is one, then the quantizer. No parameter
 * value is checked here.
 */
#include "vimra-index/vector/build_params.h"

#include "vimra-core/debug_format.h"

namespace vimra::index {

namespace {

// A null pointer gives the none text. The result is already rendered, so callers pass it to
// field_text, not field.
template <typename T>
std::string optional_array(const std::shared_ptr<T>& array) {
  return array ? debug::some_text(array->debug_string()) : debug::none();
}

}  // namespace

std::string debug_string(const HnswBuildParams& p) {
  return debug::Struct("HnswBuildParams")
      .field("max_level", p.max_level)
      .field("m", p.m)
      .field("ef_construction", p.ef_construction)
      .field("prefetch_distance", p.prefetch_distance)
      .finish();
}

std::string debug_string(const PQBuildParams& p) {
  return debug::Struct("PQBuildParams")
      .field("num_sub_vectors", p.num_sub_vectors)
      .field("num_bits", p.num_bits)
      .field("max_iters", p.max_iters)
      .field("kmeans_redos", p.kmeans_redos)
      .field_text("codebook", optional_array(p.codebook))
      .field("sample_rate", p.sample_rate)
      .finish();
}

// Differs from the plain constructor only in the flag: centroids stays null, so the record carries
// the model's size but not the model.
IvfBuildParams IvfBuildParams::for_retrain(uint64_t partitions) {
  IvfBuildParams p(partitions);
  p.retrain = true;
  return p;
}

std::string IvfBuildParams::debug_string() const {
  // Stays none only while the optional is unset; a directory with an empty file list still prints
  // as Some.
  std::string buffers = debug::none();
  if (precomputed_shuffle_buffers) {
    const auto& [dir, files] = *precomputed_shuffle_buffers;
    std::string path = debug::Struct("Path").field("raw", dir.as_str()).finish();
    buffers = debug::some_text("(" + path + ", " + debug::of(files) + ")");
  }
  return debug::Struct("IvfBuildParams")
      .field("num_partitions", num_partitions)
      .field("max_iters", max_iters)
      .field_text("centroids", optional_array(centroids))
      .field("retrain", retrain)
      .field("sample_rate", sample_rate)
      .field("precomputed_partitions_file", precomputed_partitions_file)
      .field_text("precomputed_shuffle_buffers", buffers)
      .field("shuffle_partition_batches", shuffle_partition_batches)
      .field("shuffle_partition_concurrency", shuffle_partition_concurrency)
      .field_text("storage_options",
                  storage_options ? debug::some_text(io::redacted_debug_text(*storage_options)) : debug::none())
      .finish();
}

std::string SQBuildParams::debug_string() const {
  return debug::Struct("SQBuildParams").field("num_bits", num_bits).field("sample_rate", sample_rate).finish();
}

std::string StageParams::debug_string() const {
  // std::visit needs an overload for each alternative, so a record added to the variant fails to
  // compile until it is handled here. StageKind has no such guard: kind() casts the variant's
  // index, so both orders must match.
  struct Visitor {
    std::string operator()(const IvfBuildParams& p) const { return "Ivf(" + p.debug_string() + ")"; }
    // The index:: qualifier is needed because the member debug_string() would otherwise hide the
    // free function.
    std::string operator()(const HnswBuildParams& p) const { return "Hnsw(" + index::debug_string(p) + ")"; }
    std::string operator()(const PQBuildParams& p) const { return "PQ(" + index::debug_string(p) + ")"; }
    std::string operator()(const SQBuildParams& p) const { return "SQ(" + p.debug_string() + ")"; }
  };
  return std::visit(Visitor{}, value);
}

std::string stages_debug_string(const std::vector<StageParams>& stages) {
  return debug::list(stages, [](const StageParams& s) { return s.debug_string(); });
}

namespace {

VectorIndexParams current_layout(linalg::DistanceType distance_type, std::vector<StageParams> stages) {
  VectorIndexParams p;
  p.stages = std::move(stages);
  p.version = IndexFileVersion::V3;
  p.distance_type = distance_type;
  return p;
}

}  // namespace

// Flat storage adds no stage: a list holding IVF alone is the flat index.
VectorIndexParams VectorIndexParams::ivf_flat(uint64_t num_partitions, linalg::DistanceType distance_type) {
  return current_layout(distance_type, {IvfBuildParams(num_partitions)});
}

// Swapped integers still compile: 8, 16 means 8 bits and 16 sub-vectors, while 16, 8 reverses
// them. max_iterations reaches PQ only.
VectorIndexParams VectorIndexParams::ivf_pq(uint64_t num_partitions, uint8_t num_bits, uint64_t num_sub_vectors,
                                            linalg::DistanceType distance_type, uint64_t max_iterations) {
  PQBuildParams pq;
  pq.num_sub_vectors = num_sub_vectors;
  pq.num_bits = num_bits;
  pq.max_iters = max_iterations;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  return current_layout(distance_type, {IvfBuildParams(num_partitions), std::move(pq)});
}

VectorIndexParams VectorIndexParams::ivf_hnsw_pq(linalg::DistanceType distance_type, IvfBuildParams ivf,
                                                 HnswBuildParams hnsw, PQBuildParams pq) {
  // Elements of a braced list are copied into the vector, but centroids is a shared pointer, so
  // its array is not duplicated.
  return current_layout(distance_type, {std::move(ivf), std::move(hnsw), std::move(pq)});
}

VectorIndexParams VectorIndexParams::ivf_hnsw_sq(linalg::DistanceType distance_type, IvfBuildParams ivf,
                                                 HnswBuildParams hnsw, uint64_t sample_rate) {
  // sample_rate applies to SQ alone; the IVF stage keeps the rate its caller set.
  return current_layout(distance_type,
                        {std::move(ivf), std::move(hnsw), SQBuildParams{.num_bits = 8, .sample_rate = sample_rate}});
}

}  // namespace vimra::index
