#include "vimra-index/vector/v1/hnsw_writer.h"

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-io/records.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {

namespace {

// The storage holds its codes column-major; the file keeps them row-major ("transposed":
// false), as every version-1 reader expects.
Result<arrow::RecordBatch> row_major(const arrow::RecordBatch& batch) {
  auto at = batch.schema()->try_index_of("__pq_code");
  if (!at) return batch.with_schema_metadata({});
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*batch.column(*at));
  const size_t b = static_cast<size_t>(list.value_length());
  const size_t n = static_cast<size_t>(list.length());
  auto codes = arrow::as<arrow::UInt8Array>(*list.values()).values().subspan(
      static_cast<size_t>(list.value_offset(0)), n * b);
  auto rows = arrow::FixedSizeListArray::try_new_from_values(
      arrow::UInt8Array::from_vector(transpose_pq_codes(codes, b, n)), static_cast<int32_t>(b));
  if (!rows) return std::unexpected(VimraError::from_arrow_error(rows.error()));
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns[*at] = *std::move(rows);
  auto out = arrow::RecordBatch::try_new(batch.schema()->with_metadata({}), std::move(columns));
  if (!out) return std::unexpected(VimraError::from_arrow_error(out.error()));
  return *std::move(out);
}

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace

template <typename Q>
Status write_hnsw_partitions_v1(const io::ObjectStore& store, const objstore::Path& index_dir, const IvfModel& centroids,
                                const Q& quantizer, DistanceType distance_type,
                                const std::vector<typename LegacyStorageTraits<Q>::Storage>& partitions,
                                const HnswBuildParams& params) {
  constexpr bool kPq = std::is_same_v<Q, ProductQuantizer>;
  const std::string dt(linalg::to_string(distance_type));
  const std::string qname = kPq ? "PQ" : "SQ";
  if (partitions.size() != centroids.num_partitions()) {
    return std::unexpected(VimraError::invalid_input(fmt::format("{} partitions of rows for a model of {}",
                                                                 partitions.size(), centroids.num_partitions())));
  }
  VIMRA_ASSIGN_OR_RETURN(Schema index_schema, Schema::try_from_arrow(*HNSW::schema()));
  arrow::FieldRef code_field;
  if constexpr (kPq) {
    code_field = ProductQuantizer::field(quantizer.num_sub_vectors, quantizer.num_bits);
  } else {
    code_field = ScalarQuantizer::field(quantizer.dim());
  }
  VIMRA_ASSIGN_OR_RETURN(Schema aux_schema, Schema::try_from_arrow(arrow::Schema({row_id_field(), code_field})));
  VIMRA_ASSIGN_OR_RETURN(auto index_w, table_format::v1_file_writer(store, index_dir.child("index.idx"), index_schema));
  VIMRA_ASSIGN_OR_RETURN(auto aux_w, table_format::v1_file_writer(store, index_dir.child("auxiliary.idx"), aux_schema));
  index_w.add_metadata("vimra:index", fmt::format(R"({{"distance_type":"{}","type":"IVF_HNSW_{}"}})", dt, qname));
  aux_w.add_metadata("vimra:index", fmt::format(R"({{"distance_type":"{}","type":"{}"}})", dt, qname));
  if constexpr (kPq) {
    VIMRA_ASSIGN_OR_RETURN(Tensor book, fixed_size_list_to_tensor(*quantizer.codebook));
    VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::write_protobuf(aux_w.object_writer(), book));
    ProductQuantizationMetadata md = quantizer.metadata();
    md.codebook_position = position;
    md.codebook_tensor.clear();
    md.transposed = false;
    aux_w.add_metadata("vimra:pq", md.to_json_sorted());
  } else {
    aux_w.add_metadata("vimra:sq", quantizer.metadata.to_json_sorted());
  }
  IvfModel index_ivf = IvfModel::create(centroids.centroids, centroids.loss);
  IvfModel aux_ivf = IvfModel::create(centroids.centroids, centroids.loss);
  std::vector<std::string> graphs;
  for (size_t p = 0; p < partitions.size(); ++p) {
    const auto& storage = partitions[p];
    if (storage.len() > UINT32_MAX) {
      return std::unexpected(VimraError::invalid_input(fmt::format("a partition of {} rows passes 2^32 - 1", storage.len())));
    }
    if (storage.is_empty()) {
      graphs.push_back(HnswMetadata{0, params, {0}}.to_json_sorted());
      index_ivf.add_partition(0);
      aux_ivf.add_partition(0);
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(HNSW graph, HNSW::index_vectors(storage, params, storage.len()));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, graph.to_batch());
    VIMRA_ASSIGN_OR_RETURN(HnswMetadata md, [&]() -> Result<HnswMetadata> {
      const auto& m = batch.schema()->metadata();
      auto it = m.find("vimra:hnsw");
      if (it == m.end()) return std::unexpected(VimraError::index("an HNSW batch without its record"));
      auto parsed = HnswMetadata::from_json(it->second);
      if (!parsed) return std::unexpected(VimraError::index(parsed.error().to_string()));
      return *parsed;
    }());
    graphs.push_back(md.to_json_sorted());
    const uint64_t graph_rows = static_cast<uint64_t>(batch.num_rows());
    VIMRA_TRY(index_w.write(std::vector<arrow::RecordBatch>{batch.with_schema_metadata({})}));
    std::vector<arrow::RecordBatch> rows;
    for (const auto& b : storage.to_batches()) {
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch r, row_major(b));
      rows.push_back(std::move(r));
    }
    VIMRA_TRY(aux_w.write(rows));
    index_ivf.add_partition(static_cast<uint32_t>(graph_rows));
    aux_ivf.add_partition(static_cast<uint32_t>(storage.len()));
  }
  index_w.add_metadata("vimra:ivf:partition", json_array(graphs));
  VIMRA_TRY(index_ivf.write(index_w));
  VIMRA_TRY(aux_ivf.write(aux_w));
  VIMRA_TRY(index_w.finish());
  VIMRA_TRY(aux_w.finish());
  return {};
}

template Status write_hnsw_partitions_v1<ProductQuantizer>(const io::ObjectStore&, const objstore::Path&, const IvfModel&,
                                                          const ProductQuantizer&, DistanceType,
                                                          const std::vector<ProductQuantizationStorage>&,
                                                          const HnswBuildParams&);
template Status write_hnsw_partitions_v1<ScalarQuantizer>(const io::ObjectStore&, const objstore::Path&, const IvfModel&,
                                                         const ScalarQuantizer&, DistanceType,
                                                         const std::vector<ScalarQuantizationStorage>&,
                                                         const HnswBuildParams&);

}  // namespace vimra::index
