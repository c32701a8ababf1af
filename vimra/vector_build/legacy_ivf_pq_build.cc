/*
 * Writes one index object in sequence: refuse bad parameter combinations, obtain the centroids,
 * obtain the product quantizer, then stream the column with its row ids through partitioning and
 * coding into the writer. The order follows the data: the quantizer may train on residuals against
 * the centroids, and the partition build needs both. A failing step returns its error at once, so
 * the object is created only after training and the partition file have succeeded. Partition data
 * goes out first, then the metadata record and the tail, then the writer is shut down.
 */
#include "vimra/vector_build/legacy_ivf_pq_build.h"

#include <fmt/format.h>

#include <filesystem>

#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/residual.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"
#include "vimra-linalg/normalize.h"
#include "vimra/exec/knn.h"
#include "vimra/vector_build/ivf_training.h"
#include "vimra/vector_build/precomputed_partitions.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// The first failing check decides the message: a partition file and shuffle buffers given together
// without centroids report the missing centroids, not the conflict. Centroids are required because
// a precomputed partition number means something only against the centroids it was assigned with.
Status check_precomputed_inputs(const index::IvfBuildParams& ivf, const index::PQBuildParams& pq) {
  if (ivf.precomputed_partitions_file && !ivf.centroids) {
    return std::unexpected(VimraError::index("precomputed_partitions_file requires centroids to be set"));
  }
  if (ivf.precomputed_shuffle_buffers && !ivf.centroids) {
    return std::unexpected(VimraError::index("precomputed_shuffle_buffers requires centroids to be set"));
  }
  if (ivf.precomputed_partitions_file && ivf.precomputed_shuffle_buffers) {
    return std::unexpected(
        VimraError::index("precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"));
  }
  // Codes are positions in a codebook, so buffers that already hold codes cannot be read with a
  // freshly trained one.
  if (ivf.precomputed_shuffle_buffers && pq.codebook == nullptr) {
    return std::unexpected(VimraError::index("precomputed_shuffle_buffers requires codebooks to be set"));
  }
  // A version-1 file keeps one byte per code while a 4-bit search reads two codes a byte:
  // such an index would be written and then searched with wrong codes.
  if (pq.num_bits != 8) {
    return std::unexpected(VimraError::index(fmt::format(
        "a version-1 PQ index stores one byte per code: {} bits per code are not supported", pq.num_bits)));
  }
  return {};
}

// A given codebook is wrapped as it is and no row is sampled; otherwise one is trained from
// sampled rows. The IVF model must be final by now, since the residuals are taken against its
// centroids.
Result<index::ProductQuantizer> train_pq_for_index(const Dataset& dataset, const std::string& column, uint64_t dim,
                                                   linalg::DistanceType dt, const index::IvfModel& ivf,
                                                   const index::PQBuildParams& params) {
  // For unit vectors the squared L2 distance is 2 - 2cos, so it ranks as Cosine does: cos 0.5
  // gives 1 and cos 0 gives 2. The value is used only with a given codebook.
  const linalg::DistanceType pq_distance = dt == linalg::DistanceType::Cosine ? linalg::DistanceType::L2 : dt;
  if (params.codebook != nullptr) {
    const auto t = params.codebook->type_id();
    if (t != arrow::TypeId::Float16 && t != arrow::TypeId::Float32 && t != arrow::TypeId::Float64) {
      return std::unexpected(
          VimraError::index(fmt::format("Wrong codebook data type: {}", params.codebook->data_type()->to_string())));
    }
    // The flat values are cut into rows of dim: 32768 values at dim 128 become 256 rows.
    auto book = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(params.codebook, static_cast<int32_t>(dim)));
    return index::ProductQuantizer{params.num_sub_vectors, static_cast<uint32_t>(params.num_bits), dim, book,
                                   pq_distance};
  }
  // With 8 bits this is 256 codes, and a sample_rate of 256 asks for 65536 rows. The caller has
  // already refused other bit widths, which keeps the shift in range.
  const uint64_t num_codes = uint64_t{1} << params.num_bits;
  VIMRA_ASSIGN_OR_RETURN(auto sample, sample_training_vectors(dataset, column, num_codes * params.sample_rate));
  // Normalising must precede the residuals, because Cosine centroids are trained on normalised
  // vectors.
  if (dt == linalg::DistanceType::Cosine) {
    sample = VIMRA_TRY(linalg::normalize_vectors(*sample));
  }
  // Other distance types skip this step and train on the sampled vectors themselves.
  if ((dt == linalg::DistanceType::L2 || dt == linalg::DistanceType::Cosine) && ivf.centroids != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(sample, index::compute_residual(*ivf.centroids, sample, linalg::DistanceType::L2, nullptr));
  }
  // Sampling may return fewer rows than asked for when the column is small. One row per code is
  // the minimum here: 256 rows pass and 255 are refused.
  if (static_cast<uint64_t>(sample->length()) < num_codes) {
    return std::unexpected(VimraError::index(fmt::format(
        "Not enough rows to train PQ. Requires {} rows but only {} available", num_codes, sample->length())));
  }
  // Trained under L2 whatever the index's distance, as every new product quantizer is; the
  // index's own distance is stored beside it and used by the search.
  VIMRA_ASSIGN_OR_RETURN(index::ProductQuantizer pq,
                         index::ProductQuantizer::build(params, sample, linalg::DistanceType::L2));
  return pq;
}

}  // namespace

Status build_ivf_pq_index_v1(const Dataset& dataset, const std::string& column, const std::string& index_name,
                             const std::string& uuid, linalg::DistanceType distance_type,
                             const index::IvfBuildParams& ivf_params, const index::PQBuildParams& pq_params) {
  VIMRA_TRY(check_precomputed_inputs(ivf_params, pq_params));
  // Column type and dimension come from the manifest's schema alone, so an unfit column is refused
  // before training reads vectors.
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_TRY(check_vector_column_type(*schema, column));
  VIMRA_ASSIGN_OR_RETURN(uint64_t dim, vector_column_dim(*schema, column));
  VIMRA_ASSIGN_OR_RETURN(index::IvfModel ivf, train_ivf_model(dataset, column, dim, distance_type, ivf_params));
  // The centroids are dereferenced below for the partition count, so a null must stop here.
  if (ivf.centroids == nullptr) return std::unexpected(VimraError::index("IVF training gave no centroids"));
  VIMRA_ASSIGN_OR_RETURN(index::ProductQuantizer pq,
                         train_pq_for_index(dataset, column, dim, distance_type, ivf, pq_params));

  // Every row through the chain (partition, residual, codes), the disk shuffle and the merge.
  Scanner scanner = dataset.scan();
  VIMRA_TRY(scanner.project({column}));
  scanner.with_row_id();
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, scanner.into_stream());
  // Taken in its own statement because the next one moves the stream into the closure; argument
  // evaluation order is unspecified, so reading the schema inside that call could touch an emptied
  // pointer.
  arrow::SchemaRef stream_schema = stream->schema();
  index::PartitionStream rows = index::batch_stream(
      stream_schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                         [stream = std::move(stream)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                           return scan_stream_item(stream->next());
                         }));

  // No map, or an empty one, leaves the rows unlabelled, and their partitions are then found from
  // the centroids.
  VIMRA_ASSIGN_OR_RETURN(std::optional<PartitionMap> map,
                         read_partition_file(ivf_params, static_cast<uint64_t>(ivf.centroids->length())));
  if (map && !map->empty()) {
    // Rows the file leaves out still belong to the fragments the index covers: they take
    // their nearest centroid instead of dropping out of the index.
    VIMRA_ASSIGN_OR_RETURN(auto label,
                           PrecomputedPartitions::create(std::make_shared<const PartitionMap>(std::move(*map)),
                                                         ivf.centroids, distance_type, column));
    rows = label_partitions(std::move(rows), std::move(label));
  }

  const objstore::Path path = dataset.base.child("_indices").child(uuid).child("index.idx");
  VIMRA_ASSIGN_OR_RETURN(auto writer, dataset.object_store->create(path));
  index::IvfModel model = index::IvfModel::create(ivf.centroids, ivf.loss);
  index::LegacyShuffleOptions shuffle;
  shuffle.shuffle_partition_batches = ivf_params.shuffle_partition_batches;
  shuffle.shuffle_partition_concurrency = ivf_params.shuffle_partition_concurrency;
  // Buffers of an earlier shuffle on the local disk: their names are checked, and each is
  // read only from inside its folder, by the shuffle.
  if (ivf_params.precomputed_shuffle_buffers) {
    const auto& [dir, names] = *ivf_params.precomputed_shuffle_buffers;
    // The leading slash makes the folder absolute: tmp/shuf becomes /tmp/shuf.
    shuffle.precomputed_shuffle_buffers = std::pair{std::filesystem::path("/" + dir.as_str()), names};
  }
  // The upper end is exclusive: 256 centroids give {0, 256}, covering partitions 0 to 255.
  const std::pair<uint32_t, uint32_t> every_partition{0, static_cast<uint32_t>(model.centroids->length())};
  VIMRA_TRY(index::build_pq_partitions_v1(std::move(rows), column, model, pq, distance_type, every_partition, nullptr,
                                          shuffle, *writer));
  // The model is moved into the record, so this must follow the partition build that still uses
  // it. The distance recorded is the index's own, not the L2 the quantizer was trained under.
  index::IvfPqIndexMetadata md{index_name, column,          static_cast<uint32_t>(pq.dimension), dataset.version(),
                               distance_type, std::move(model), pq, {}};
  VIMRA_ASSIGN_OR_RETURN(index::IndexProto record, md.to_proto());
  VIMRA_TRY(index::write_legacy_index_tail(*writer, record));
  // The status is checked so that a failure to finish the object fails the build.
  VIMRA_TRY(writer->shutdown());
  return {};
}

}  // namespace vimra
