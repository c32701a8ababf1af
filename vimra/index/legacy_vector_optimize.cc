#include "vimra/index/legacy_vector_optimize.h"

#include <fmt/format.h>

#include "platform/rt/stream.h"
#include "vimra-core/field.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra/ivf_builder.h"
#include "vimra-core/uuid.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra/exec/knn.h"

namespace vimra {

namespace {

using index::LegacyIvfIndex;

// The new rows through the first delta's chain: partition, residual and codes.
Result<std::vector<arrow::RecordBatch>> transform_rows(sql::SendableRecordBatchStream unindexed,
                                                       const LegacyIvfIndex& first, const std::string& column,
                                                       const index::ProductQuantizer& pq) {
  std::vector<arrow::RecordBatch> out;
  if (unindexed == nullptr) return out;
  if (first.ivf_model().centroids == nullptr) {
    return std::unexpected(VimraError::index("optimizing vector index: the first index has no centroids"));
  }
  VIMRA_ASSIGN_OR_RETURN(index::IvfTransformer chain,
                         index::IvfTransformer::create_with_residual(first.ivf_model().centroids, first.metric_type(),
                                                                     column, pq));
  for (;;) {
    auto next = unindexed->next();
    if (!next) return std::unexpected(VimraError::from_sql_engine_error(std::move(next).error()));
    if (!*next) break;
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch b, chain.transform(**next));
    out.push_back(std::move(b));
  }
  return out;
}

// Partition p of each delta then the new rows of p, as one storage per partition.
Result<std::vector<index::ProductQuantizationStorage>> hnsw_pq_partitions(
    const std::vector<const LegacyIvfIndex*>& deltas, const std::vector<arrow::RecordBatch>& rows,
    const index::ProductQuantizer& pq, index::DistanceType dt, size_t parts) {
  const size_t m = pq.num_sub_vectors;
  std::vector<std::vector<uint8_t>> codes(parts);
  std::vector<std::vector<uint64_t>> ids(parts);
  index::NoOpMetricsCollector none;
  for (size_t p = 0; p < parts; ++p) {
    for (const LegacyIvfIndex* d : deltas) {
      VIMRA_ASSIGN_OR_RETURN(index::VectorSearchIndexRef loaded, d->load_cached_partition(p, true, none));
      const auto* part = dynamic_cast<const index::HnswPqIndex*>(loaded.get());
      if (part == nullptr || !part->storage()) {
        return std::unexpected(VimraError::index("optimizing vector index: it is not a IVF index"));
      }
      // The loaded storage keeps its codes column-major: row-major again, beside their ids.
      for (const arrow::RecordBatch& b : part->storage()->to_batches()) {
        auto c_at = b.schema()->try_index_of(std::string(index::kPqCodeColumn));
        auto r_at = b.schema()->try_index_of("_rowid");
        if (!c_at || !r_at) return std::unexpected(VimraError::index("a PQ partition without codes or row ids"));
        const auto& list = arrow::as<arrow::FixedSizeListArray>(*b.column(*c_at));
        const size_t n = static_cast<size_t>(b.num_rows());
        auto values = arrow::as<arrow::UInt8Array>(*list.values()).values().subspan(
            static_cast<size_t>(list.value_offset(0)), n * m);
        auto row_major = index::transpose_pq_codes(values, m, n);
        codes[p].insert(codes[p].end(), row_major.begin(), row_major.end());
        auto r = arrow::as<arrow::UInt64Array>(*b.column(*r_at)).values();
        ids[p].insert(ids[p].end(), r.begin(), r.end());
      }
    }
  }
  for (const arrow::RecordBatch& b : rows) {
    VIMRA_ASSIGN_OR_RETURN(size_t pid_at, [&]() -> Result<size_t> {
      auto at = b.schema()->try_index_of(std::string(index::kPartitionIdColumn));
      if (!at) return std::unexpected(VimraError::from_arrow_error(at.error()));
      return *at;
    }());
    auto code_at = b.schema()->try_index_of(std::string(index::kPqCodeColumn));
    auto id_at = b.schema()->try_index_of("_rowid");
    if (!code_at || !id_at) return std::unexpected(VimraError::invalid_input("transformed rows without codes or ids"));
    const auto& pids = arrow::as<arrow::UInt32Array>(*b.column(pid_at));
    const auto& list = arrow::as<arrow::FixedSizeListArray>(*b.column(*code_at));
    auto values = arrow::as<arrow::UInt8Array>(*list.values()).values();
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      const uint32_t p = pids.value(r);
      if (pids.is_null(r) || p >= parts) return std::unexpected(VimraError::invalid_input("a row past the partitions"));
      const size_t at = static_cast<size_t>(list.value_offset(r));
      codes[p].insert(codes[p].end(), values.begin() + at, values.begin() + at + m);
      ids[p].push_back(arrow::as<arrow::UInt64Array>(*b.column(*id_at)).value(r));
    }
  }
  std::vector<index::ProductQuantizationStorage> out;
  auto schema = arrow::schema({row_id_field(), index::ProductQuantizer::field(m, pq.num_bits)});
  for (size_t p = 0; p < parts; ++p) {
    auto list = arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(codes[p])),
                                                               static_cast<int32_t>(m));
    if (!list) return std::unexpected(VimraError::from_arrow_error(list.error()));
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids[p])), *list});
    if (!batch) return std::unexpected(VimraError::from_arrow_error(batch.error()));
    VIMRA_ASSIGN_OR_RETURN(auto s, index::ProductQuantizationStorage::create(pq.codebook, *batch, pq.num_bits, m,
                                                                             pq.dimension, dt, false));
    out.push_back(std::move(s));
  }
  return out;
}

// Removes what a failed run left in the new directory; best effort.
void remove_dir(const Dataset& dataset, const objstore::Path& dir) {
  std::vector<objstore::Path> paths;
  auto listed = dataset.object_store->list(dir);
  while (auto m = listed.next()) {
    if (!*m) break;
    paths.push_back((**m).location);
  }
  size_t i = 0;
  auto deleted = dataset.object_store->delete_paths(io::EngineStream<objstore::Path>(
      [&]() -> Result<std::optional<objstore::Path>> {
        if (i == paths.size()) return std::optional<objstore::Path>();
        return std::optional<objstore::Path>(paths[i++]);
      }));
  while (auto d = deleted.next()) {
    if (!*d) break;
  }
}

template <typename S, typename Q, typename SubParams>
Status run_ivf_builder(const Dataset& dataset, index::PartitionStream rows, const std::string& column,
                       const objstore::Path& dir, const index::VectorSearchIndex& first,
                       std::vector<index::VectorSearchIndexRef> deltas, bool retrain, std::optional<SubParams> sub) {
  VIMRA_ASSIGN_OR_RETURN(index::Quantizer q, first.quantizer());
  const Q* typed = std::get_if<Q>(&q);
  if (typed == nullptr) {
    if constexpr (std::is_same_v<Q, index::ProductQuantizer>) {
      return std::unexpected(VimraError::index("Expect to be a ProductQuantizer"));
    } else if constexpr (std::is_same_v<Q, index::ScalarQuantizer>) {
      return std::unexpected(VimraError::index("Expect to be a ScalarQuantizer"));
    } else if constexpr (std::is_same_v<Q, index::FlatBinQuantizer>) {
      return std::unexpected(VimraError::invalid_input("quantizer is not FlatBinQuantizer"));
    } else {
      return std::unexpected(VimraError::invalid_input("quantizer is not FlatQuantizer"));
    }
  }
  VIMRA_ASSIGN_OR_RETURN(auto builder, (IvfIndexBuilder<S, Q>::create(std::make_shared<const Dataset>(dataset), column,
                                                                     dir, first.metric_type(), std::nullopt,
                                                                     std::nullopt, std::move(sub))));
  builder.with_ivf(first.ivf_model()).with_quantizer(*typed).with_existing_indices(std::move(deltas)).with_retrain(retrain);
  VIMRA_TRY(builder.shuffle_data(std::move(rows)));
  return builder.build();
}

}  // namespace

Result<std::pair<std::string, size_t>> optimize_ivf_index(const Dataset& dataset, sql::SendableRecordBatchStream unindexed,
                                                          const std::string& column,
                                                          const std::vector<index::VectorSearchIndexRef>& existing,
                                                          size_t merge_count, bool retrain) {
  if (existing.empty()) return std::unexpected(VimraError::index("optimizing vector index: no existing index found"));
  const index::VectorSearchIndex& first = *existing.front();
  const size_t n = retrain ? existing.size() : merge_count;
  const size_t start = n >= existing.size() ? 0 : existing.size() - n;
  std::vector<index::VectorSearchIndexRef> deltas(existing.begin() + static_cast<std::ptrdiff_t>(start), existing.end());
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  index::PartitionStream rows;
  if (unindexed != nullptr) {
    arrow::SchemaRef s = unindexed->schema();
    std::vector<arrow::RecordBatch> batches;
    for (;;) {
      auto next = unindexed->next();
      if (!next) return std::unexpected(VimraError::from_sql_engine_error(std::move(next).error()));
      if (!*next) break;
      batches.push_back(std::move(**next));
    }
    rows = index::batch_stream(s, rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)));
  }
  const std::string uuid = random_uuid_v4();
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  using index::FlatIndex;
  using index::HNSW;
  const auto [sub, quant] = first.sub_index_type();
  const index::HnswBuildParams hnsw_defaults{};
  Status built = std::unexpected(VimraError::index("optimizing vector index: the sub index isn't PQ or HNSW"));
  if (sub == index::SubIndexType::Hnsw) {
    if (quant == index::QuantizationType::Product) {
      built = run_ivf_builder<HNSW, index::ProductQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                            std::optional(hnsw_defaults));
    } else if (quant == index::QuantizationType::Scalar) {
      built = run_ivf_builder<HNSW, index::ScalarQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                           std::optional(hnsw_defaults));
    } else {
      built = run_ivf_builder<HNSW, index::FlatQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                         std::optional(hnsw_defaults));
    }
  } else {
    const std::optional<index::FlatBuildParams> none = index::FlatBuildParams{};
    if (quant == index::QuantizationType::Product) {
      built = run_ivf_builder<FlatIndex, index::ProductQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                 retrain, none);
    } else if (quant == index::QuantizationType::Scalar) {
      built = run_ivf_builder<FlatIndex, index::ScalarQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                retrain, none);
    } else if (column_type.element_type->id() == arrow::TypeId::UInt8) {
      built = run_ivf_builder<FlatIndex, index::FlatBinQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                 retrain, none);
    } else {
      built = run_ivf_builder<FlatIndex, index::FlatQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                              retrain, none);
    }
  }
  if (!built) return std::unexpected(std::move(built).error());
  return std::pair{uuid, deltas.size()};
}

Result<std::pair<std::string, size_t>> optimize_legacy_ivf_index(const Dataset& dataset,
                                                                 sql::SendableRecordBatchStream unindexed,
                                                                 const std::string& column,
                                                                 const std::vector<index::VectorSearchIndexRef>& existing,
                                                                 size_t merge_count, bool retrain) {
  if (existing.empty()) return std::unexpected(VimraError::index("optimizing vector index: no existing index found"));
  const auto* first = dynamic_cast<const LegacyIvfIndex*>(existing.front().get());
  if (first == nullptr) return optimize_ivf_index(dataset, std::move(unindexed), column, existing, merge_count, retrain);
  const auto* pq_index = dynamic_cast<const index::PQIndex*>(first->sub_index().get());
  const auto* hnsw_pq = dynamic_cast<const index::HnswPqIndex*>(first->sub_index().get());
  if (dynamic_cast<const index::HnswSqIndex*>(first->sub_index().get()) != nullptr) {
    return std::unexpected(VimraError::index(
        "optimizing vector index: an IVF_HNSW_SQ index cannot take new rows; rebuild the index"));
  }
  if (pq_index == nullptr && hnsw_pq == nullptr) {
    return std::unexpected(VimraError::index("optimizing vector index: the sub index isn't PQ or HNSW"));
  }
  const size_t start = merge_count <= existing.size() ? existing.size() - merge_count : 0;
  std::vector<const LegacyIvfIndex*> deltas;
  for (size_t i = start; i < existing.size(); ++i) {
    const auto* d = dynamic_cast<const LegacyIvfIndex*>(existing[i].get());
    if (d == nullptr) return std::unexpected(VimraError::index("optimizing vector index: it is not a IVF index"));
    if (d->total_partitions() != first->total_partitions()) {
      return std::unexpected(VimraError::index("optimizing vector index: deltas of different partition counts"));
    }
    deltas.push_back(d);
  }
  index::ProductQuantizer pq;
  if (pq_index != nullptr) {
    pq = pq_index->pq();
  } else {
    VIMRA_ASSIGN_OR_RETURN(index::Quantizer q, hnsw_pq->quantizer());
    pq = std::get<index::ProductQuantizer>(q);
  }
  // New rows of a PQ index go through the disk shuffle; the HNSW path keeps them in memory.
  std::vector<arrow::RecordBatch> rows;
  index::LegacyShuffleOutput shuffled;
  if (pq_index == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(rows, transform_rows(std::move(unindexed), *first, column, pq));
  } else if (unindexed != nullptr) {
    if (first->ivf_model().centroids == nullptr) {
      return std::unexpected(VimraError::index("optimizing vector index: the first index has no centroids"));
    }
    VIMRA_ASSIGN_OR_RETURN(index::IvfTransformer chain,
                           index::IvfTransformer::create_with_residual(first->ivf_model().centroids,
                                                                       first->metric_type(), column, pq));
    arrow::SchemaRef stream_schema = unindexed->schema();
    index::PartitionStream data = index::batch_stream(
        stream_schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                           [stream = std::move(unindexed)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                             auto next = stream->next();
                             if (!next) return std::unexpected(VimraError::from_sql_engine_error(std::move(next).error()));
                             return *std::move(next);
                           }));
    index::LegacyShuffleOptions options;
    options.num_partitions = static_cast<uint32_t>(first->ivf_model().centroids->length());
    VIMRA_ASSIGN_OR_RETURN(shuffled, index::shuffle_dataset(std::move(data),
                                                            std::make_shared<const index::IvfTransformer>(std::move(chain)),
                                                            nullptr, options));
  }

  const std::string uuid = random_uuid_v4();
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  auto written = [&]() -> Status {
    if (pq_index != nullptr) {
      VIMRA_ASSIGN_OR_RETURN(auto writer, dataset.object_store->create(dir.child("index.idx")));
      index::IvfModel model = index::IvfModel::create(first->ivf_model().centroids, first->ivf_model().loss);
      VIMRA_TRY(index::write_pq_partitions_v1(*writer, model, std::move(shuffled.streams), deltas,
                                                static_cast<size_t>(pq.num_sub_vectors)));
      index::IvfPqIndexMetadata md{fmt::format("_{}_idx", column),
                                   column,
                                   static_cast<uint32_t>(first->ivf_model().dimension()),
                                   dataset.version(),
                                   first->metric_type(),
                                   std::move(model),
                                   pq,
                                   {}};
      VIMRA_ASSIGN_OR_RETURN(index::IndexProto record, md.to_proto());
      VIMRA_TRY(index::write_legacy_index_tail(*writer, record));
      VIMRA_TRY(writer->shutdown());
      return {};
    }
    const size_t parts = first->total_partitions();
    VIMRA_ASSIGN_OR_RETURN(auto storages, hnsw_pq_partitions(deltas, rows, pq, first->metric_type(), parts));
    VIMRA_ASSIGN_OR_RETURN(index::HnswMetadata md, hnsw_pq->metadata());
    index::IvfModel centroids = index::IvfModel::create(first->ivf_model().centroids, first->ivf_model().loss);
    for (size_t p = 0; p < parts; ++p) centroids.add_partition(0);
    return index::write_hnsw_partitions_v1<index::ProductQuantizer>(*dataset.object_store, dir, centroids, pq,
                                                                    first->metric_type(), storages, md.params);
  }();
  if (!written) {
    remove_dir(dataset, dir);
    return std::unexpected(std::move(written).error());
  }
  return std::pair{uuid, existing.size() - start};
}

}  // namespace vimra
