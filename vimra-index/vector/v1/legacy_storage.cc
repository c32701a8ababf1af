/*
 * Turns a version-1 storage file into partitions that a search can use. `open` parses the index
 * record, loads the IVF model, checks its row ranges against the file and builds the quantizer;
 * `load_partition` then maps a partition number to a row range and reads it on demand. The
 * quantizer type picks the PQ or SQ pair of loaders at compile time. The metadata loaded once in
 * `open` is passed to each partition load, so the PQ codebook is read from the file a single time
 * per opened storage.
 */
#include "vimra-index/vector/v1/legacy_storage.h"

#include <fmt/format.h>

#include "vimra-core/arrow_error.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-io/frames.h"

namespace vimra::index {

namespace {

// Points into the reader's own metadata map instead of copying, so the result must not outlive
// that map. A missing key gives null, which lets each caller report it in its own words.
const std::string* metadata_value(const datafile::v1::LegacyFileReader& reader, const std::string& key) {
  const auto& meta = reader.schema().metadata;
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &it->second;
}

// The range is half-open and may be empty: rows [5, 5) of a 5-row file pass, [5, 6) do not.
// Passing the file's own schema asks for all of its columns.
Result<arrow::RecordBatch> read_rows(const datafile::v1::LegacyFileReader& reader, uint64_t first, uint64_t end) {
  if (first > end || end > reader.num_rows()) {
    return std::unexpected(VimraError::index(fmt::format(
        "rows [{}, {}) of a storage file of {} rows", first, end, reader.num_rows())));
  }
  return reader.read_range(first, end, reader.schema());
}

}  // namespace

Result<ProductQuantizationMetadata> load_pq_metadata_v1(const datafile::v1::LegacyFileReader& reader) {
  const std::string* text = metadata_value(reader, "vimra:pq");
  if (text == nullptr) return std::unexpected(VimraError::index("Reading PQ storage: metadata key vimra:pq not found"));
  VIMRA_ASSIGN_OR_RETURN(ProductQuantizationMetadata md, ProductQuantizationMetadata::from_json(*text));
  // The JSON has to be parsed first, since it holds the position of the codebook message.
  VIMRA_ASSIGN_OR_RETURN(Tensor tensor, io::read_message<Tensor>(*reader.object_reader(), md.codebook_position));
  // Float16 and Float64 codebooks are served as Float32 ones are: the version-1 IVF_HNSW writer
  // stores the quantizer's own codebook type, and refusing them would make those files unreadable.
  VIMRA_ASSIGN_OR_RETURN(md.codebook, tensor_to_fixed_size_list(tensor));
  // 2^nbits centroids of the whole dimension, as the codes index them.
  const uint64_t values = static_cast<uint64_t>(md.codebook->length()) * static_cast<uint64_t>(md.codebook->value_length());
  // The test on `nbits` comes first so that the shift is only reached with a width of 8 or less.
  // With 8 bits and dimension 128 the codebook must hold 256 x 128 = 32768 values; any other count
  // would let codes index the wrong centroids.
  if (md.nbits > 8 || md.dimension == 0 || values != (uint64_t{1} << md.nbits) * md.dimension) {
    return std::unexpected(VimraError::index(fmt::format(
        "a PQ codebook of {} values for {} bits and dimension {}", values, md.nbits, md.dimension)));
  }
  return md;
}

// Unlike PQ there is no second read: the JSON text alone yields the whole record.
Result<ScalarQuantizationMetadata> load_sq_metadata_v1(const datafile::v1::LegacyFileReader& reader) {
  const std::string* text = metadata_value(reader, "vimra:sq");
  if (text == nullptr) return std::unexpected(VimraError::index("Reading SQ metadata: metadata key vimra:sq not found"));
  return ScalarQuantizationMetadata::from_json(*text);
}

Result<ProductQuantizationStorage> load_pq_partition_v1(const datafile::v1::LegacyFileReader& reader, uint64_t first,
                                                        uint64_t end, DistanceType distance_type,
                                                        const ProductQuantizationMetadata& metadata,
                                                        FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, read_rows(reader, first, end));
  return ProductQuantizationStorage::try_from_batch(batch, metadata, distance_type, std::move(frag_reuse_index));
}

Result<ScalarQuantizationStorage> load_sq_partition_v1(const datafile::v1::LegacyFileReader& reader, uint64_t first,
                                                       uint64_t end, DistanceType distance_type,
                                                       const ScalarQuantizationMetadata& metadata,
                                                       FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, read_rows(reader, first, end));
  return ScalarQuantizationStorage::try_from_batch(batch, metadata, distance_type, std::move(frag_reuse_index));
}

template <typename Q>
Result<LegacyIvfQuantizationStorage<Q>> LegacyIvfQuantizationStorage<Q>::open(
    std::shared_ptr<const datafile::v1::LegacyFileReader> reader, FragReuseIndexRef frag_reuse_index) {
  const std::string* text = metadata_value(*reader, "vimra:index");
  if (text == nullptr) {
    return std::unexpected(VimraError::index("Reading quantization storage: index key vimra:index not found"));
  }
  auto described = VectorIndexMetadata::from_json(*text);
  if (!described) return std::unexpected(VimraError::index("Failed to parse index metadata: " + *text));
  // Parsed ahead of the quantizer because `ProductQuantizer::from_metadata` takes the distance as
  // an argument.
  auto dt = VIMRA_TRY(linalg::parse_distance_type(described->distance_type));
  LegacyIvfQuantizationStorage s;
  s.distance_type_ = dt;
  VIMRA_ASSIGN_OR_RETURN(s.ivf_, IvfModel::load(*reader));
  const uint64_t rows = reader->num_rows();
  // The two arrays are read in parallel by partition number, here and in `load_partition`, so they
  // must be equally long.
  if (s.ivf_.offsets.size() != s.ivf_.lengths.size()) {
    return std::unexpected(VimraError::index("a storage IVF model of unequal offsets and lengths"));
  }
  for (size_t p = 0; p < s.ivf_.offsets.size(); ++p) {
    // Written as a subtraction so that nothing can wrap: the first test ensures `rows - offset` is
    // not negative. In a file of 100 rows, offset 90 with length 10 passes and length 11 fails.
    if (s.ivf_.offsets[p] > rows || s.ivf_.lengths[p] > rows - s.ivf_.offsets[p]) {
      return std::unexpected(VimraError::index(fmt::format(
          "storage partition {} of {} rows at row {} passes the file's {} rows", p, s.ivf_.lengths[p],
          s.ivf_.offsets[p], rows)));
    }
  }
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    VIMRA_ASSIGN_OR_RETURN(s.metadata_, load_pq_metadata_v1(*reader));
    VIMRA_ASSIGN_OR_RETURN(s.quantizer_, ProductQuantizer::from_metadata(s.metadata_, s.distance_type_));
  } else {
    VIMRA_ASSIGN_OR_RETURN(s.metadata_, load_sq_metadata_v1(*reader));
    s.quantizer_ = ScalarQuantizer{s.metadata_};
  }
  // Moved last, as the loads above still dereference `reader`.
  s.reader_ = std::move(reader);
  s.frag_reuse_index_ = std::move(frag_reuse_index);
  return s;
}

template <typename Q>
Result<typename LegacyIvfQuantizationStorage<Q>::Storage> LegacyIvfQuantizationStorage<Q>::load_partition(
    uint64_t partition_id) const {
  if (partition_id >= ivf_.offsets.size()) {
    return std::unexpected(VimraError::index(fmt::format("storage partition {} of {} partitions", partition_id,
                                                         ivf_.offsets.size())));
  }
  const uint64_t first = ivf_.offsets[partition_id];
  // Cannot overflow, because `open` refused any partition that ends past the file's row count.
  const uint64_t end = first + ivf_.lengths[partition_id];
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    return load_pq_partition_v1(*reader_, first, end, distance_type_, metadata_, frag_reuse_index_);
  } else {
    return load_sq_partition_v1(*reader_, first, end, distance_type_, metadata_, frag_reuse_index_);
  }
}

// The member templates are defined in this file, so other translation units link against these two
// instantiations. Another quantizer type would need its own line here, a traits specialization and
// its own branch, since the `else` branches above assume the scalar one.
template class LegacyIvfQuantizationStorage<ProductQuantizer>;
template class LegacyIvfQuantizationStorage<ScalarQuantizer>;

}  // namespace vimra::index
