/*
 * Merges new rows and the newest deltas of an IVF index into a single index in a directory named
 * by a fresh uuid. optimize_legacy_ivf_index looks at the runtime type of the first index: one
 * that isn't a LegacyIvfIndex goes on to optimize_ivf_index, which picks a sub index and quantizer
 * pair and builds through run_ivf_builder. For a legacy one, shuffle_new_rows assigns and encodes
 * the new rows, and the partitions are then written either as a PQ file or through
 * write_ivf_hnsw_v1. Both roads take centroids, metric and quantizer from existing.front(),
 * whether or not that index is itself among the deltas absorbed.
 */
#include "vimra/index_ops/legacy_vector_optimize.h"

#include <fmt/format.h>

#include "platform/rt/stream.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra/vector_build/ivf_builder.h"
#include "vimra/vector_build/ivf_builder_impl.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra-core/uuid.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra/fragment/dataset_row_taker.h"
#include "vimra/exec/knn.h"

namespace vimra {

namespace {

using index::LegacyIvfIndex;

// The new rows through the first delta's chain (partition, residual, codes) and the disk
// shuffle; no streams without new rows.
Result<index::LegacyShuffleOutput> shuffle_new_rows(sql::SendableRecordBatchStream unindexed, const LegacyIvfIndex& first,
                                                    const std::string& column, const index::ProductQuantizer& pq) {
  // A null stream means a merge of deltas alone. It is tested before the centroids, so such a
  // merge isn't refused here for want of them.
  if (unindexed == nullptr) return index::LegacyShuffleOutput{};
  if (first.ivf_model().centroids == nullptr) {
    return std::unexpected(VimraError::index("optimizing vector index: the first index has no centroids"));
  }
  // The new rows have to land in the same partitions and carry codes of the same quantizer as the
  // rows they are merged with, hence the first index's centroids, metric and pq.
  VIMRA_ASSIGN_OR_RETURN(index::IvfTransformer chain,
                         index::IvfTransformer::create_with_residual(first.ivf_model().centroids, first.metric_type(),
                                                                     column, pq));
  // The schema is taken before the lambda below moves the stream away; afterwards unindexed is
  // null.
  arrow::SchemaRef stream_schema = unindexed->schema();
  // The lambda owns the scan from here on and pulls one item per call, so the rows needn't be
  // gathered in memory at this point.
  index::PartitionStream data = index::batch_stream(
      stream_schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                         [stream = std::move(unindexed)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
                           return scan_stream_item(stream->next());
                         }));
  index::LegacyShuffleOptions options;
  // One partition for each centroid: 256 centroids give partitions 0 to 255.
  options.num_partitions = static_cast<uint32_t>(first.ivf_model().centroids->length());
  options.shuffle_partition_batches = 10000;
  options.shuffle_partition_concurrency = 2;
  return index::shuffle_dataset(std::move(data), std::make_shared<const index::IvfTransformer>(std::move(chain)), nullptr,
                                options);
}

// Removes what a failed run left in the new directory; best effort.
void remove_dir(const Dataset& dataset, const objstore::Path& dir) {
  // The listing is finished before any delete begins. A listing error ends the loop, and the paths
  // found up to then are still deleted.
  std::vector<objstore::Path> paths;
  auto listed = dataset.object_store->list(dir);
  while (auto m = listed.next()) {
    if (!*m) break;
    paths.push_back((**m).location);
  }
  size_t i = 0;
  // The generator refers to paths and i on this stack frame, so the delete stream must be used up
  // before the function returns. An empty optional marks its end.
  auto deleted = dataset.object_store->delete_paths(io::EngineStream<objstore::Path>(
      [&]() -> Result<std::optional<objstore::Path>> {
        if (i == paths.size()) return std::optional<objstore::Path>();
        return std::optional<objstore::Path>(paths[i++]);
      }));
  // Pulls the results until the stream ends or a delete fails. No error is passed on, which lets
  // the caller report the failure that led here.
  while (auto d = deleted.next()) {
    if (!*d) break;
  }
}

// Runs one build for a sub index S and quantizer Q that the caller chose from the first index's
// type pair. SubParams is deduced from the `sub` argument, so callers name only the first two.
template <typename S, typename Q, typename SubParams>
Status run_ivf_builder(const Dataset& dataset, index::PartitionStream rows, const std::string& column,
                       const objstore::Path& dir, const index::VectorSearchIndex& first,
                       std::vector<index::VectorSearchIndexRef> deltas, bool retrain, std::optional<SubParams> sub,
                       index::FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(index::Quantizer q, first.quantizer());
  const Q* typed = std::get_if<Q>(&q);
  // The quantizer read from the index must be the alternative Q that the caller picked. A mismatch
  // ends here, before typed is dereferenced.
  if (typed == nullptr) {
    // The message is chosen at compile time from Q. The error kind differs too: Index for product
    // and scalar quantizers, invalid input for the two flat ones.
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
                                                                     std::nullopt, std::move(sub),
                                                                     std::move(frag_reuse_index))));
  // Model, quantizer and old deltas are set before shuffle_data and build use the builder. typed
  // points into q, which lives until this function returns and so outlasts the build.
  builder.with_ivf(first.ivf_model()).with_quantizer(*typed).with_existing_indices(std::move(deltas)).with_retrain(retrain);
  VIMRA_TRY(builder.shuffle_data(std::move(rows)));
  return builder.build();
}

}  // namespace

Status write_ivf_hnsw_v1(index::DatasetRowTakerRef dataset, const io::ObjectStore& store, const objstore::Path& dir,
                         const index::LegacyIvfIndex& first, const index::HnswPqIndex& sub_index, const std::string& column,
                         std::optional<std::vector<index::PartitionStream>> shuffled,
                         const std::vector<const index::LegacyIvfIndex*>& merged) {
  // Quantizer and graph metadata are read before the files are created, so a failure to read
  // either makes no file.
  VIMRA_ASSIGN_OR_RETURN(index::Quantizer quantizer, sub_index.quantizer());
  VIMRA_ASSIGN_OR_RETURN(index::HnswMetadata md, sub_index.metadata());
  VIMRA_ASSIGN_OR_RETURN(index::IvfHnswFilesV1 files,
                         index::create_ivf_hnsw_files_v1(store, dir, quantizer, first.metric_type()));
  // A fresh model starts from the first index's centroids and loss. The same object goes through
  // the partition writing and then to the finishing step, which also needs the two results in
  // `written`, so the order of these calls is fixed.
  index::IvfModel model = index::IvfModel::create(first.ivf_model().centroids, first.ivf_model().loss);
  VIMRA_ASSIGN_OR_RETURN(auto written, index::write_hnsw_partitions_v1(std::move(dataset), column, first.metric_type(),
                                                                       md.params, files.index, &files.auxiliary, model,
                                                                       std::move(quantizer), std::move(shuffled), merged));
  return index::finish_ivf_hnsw_files_v1(files, written.first, model, written.second);
}

Result<std::pair<std::string, size_t>> optimize_ivf_index(const Dataset& dataset, sql::SendableRecordBatchStream unindexed,
                                                          const std::string& column,
                                                          const std::vector<index::VectorSearchIndexRef>& existing,
                                                          size_t merge_count, bool retrain) {
  // existing.front() is dereferenced on the next line, so an empty list has to be refused first.
  if (existing.empty()) return std::unexpected(VimraError::index("optimizing vector index: no existing index found"));
  const index::VectorSearchIndex& first = *existing.front();
  const std::string uuid = random_uuid_v4();
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  index::NoOpMetricsCollector no_metrics;
  VIMRA_ASSIGN_OR_RETURN(index::FragReuseIndexRef frag_reuse, open_frag_reuse_index(dataset, no_metrics));
  const size_t n = retrain ? existing.size() : merge_count;
  // With 5 indices and a merge_count of 2, start is 3 and the last two are absorbed; a count of 9
  // gives 0 and takes all five. The comparison comes first because the subtraction is unsigned. A
  // count of 0 without retrain gives start 5, hence no deltas and an index of the new rows alone.
  const size_t start = n >= existing.size() ? 0 : existing.size() - n;
  std::vector<index::VectorSearchIndexRef> deltas(existing.begin() + static_cast<std::ptrdiff_t>(start), existing.end());
  const arrow::SchemaRef schema = dataset.manifest->schema.to_arrow();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  // The unindexed rows stream through the builder's shuffle, a few batches at a time.
  index::PartitionStream rows;
  // Without new rows this stays a default PartitionStream, and it is still handed to the builder's
  // shuffle.
  if (unindexed != nullptr) rows = ivf_build_detail::from_sql_stream(std::move(unindexed));
  using index::FlatIndex;
  using index::HNSW;
  const auto [sub, quant] = first.sub_index_type();
  // The graph branches build with default parameters; what the first index supplies is its model,
  // metric and quantizer.
  const index::HnswBuildParams hnsw_defaults{};
  Status built = std::unexpected(VimraError::index("optimizing vector index: the sub index isn't PQ or HNSW"));
  // Exactly one branch below runs, so rows is moved once even though each call moves it.
  if (sub == index::SubIndexType::Hnsw) {
    if (quant == index::QuantizationType::Product) {
      built = run_ivf_builder<HNSW, index::ProductQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                            std::optional(hnsw_defaults), frag_reuse);
    } else if (quant == index::QuantizationType::Scalar) {
      built = run_ivf_builder<HNSW, index::ScalarQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                           std::optional(hnsw_defaults), frag_reuse);
    } else {
      built = run_ivf_builder<HNSW, index::FlatQuantizer>(dataset, std::move(rows), column, dir, first, deltas, retrain,
                                                         std::optional(hnsw_defaults), frag_reuse);
    }
  } else {
    // Despite its name this holds a value, a default FlatBuildParams. Its type is also what fixes
    // SubParams in the four calls below.
    const std::optional<index::FlatBuildParams> none = index::FlatBuildParams{};
    if (quant == index::QuantizationType::Product) {
      built = run_ivf_builder<FlatIndex, index::ProductQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                 retrain, none, frag_reuse);
    } else if (quant == index::QuantizationType::Scalar) {
      built = run_ivf_builder<FlatIndex, index::ScalarQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                retrain, none, frag_reuse);
    } else if (column_type.element_type->id() == arrow::TypeId::UInt8) {
      // With neither product nor scalar quantization, the column's element type decides: UInt8
      // vectors take the FlatBinQuantizer, others the FlatQuantizer.
      built = run_ivf_builder<FlatIndex, index::FlatBinQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                                 retrain, none, frag_reuse);
    } else {
      built = run_ivf_builder<FlatIndex, index::FlatQuantizer>(dataset, std::move(rows), column, dir, first, deltas,
                                                              retrain, none, frag_reuse);
    }
  }
  VIMRA_TRY(std::move(built));
  // The calls above received a copy of deltas, so its size is still the number absorbed.
  return std::pair{uuid, deltas.size()};
}

Result<std::pair<std::string, size_t>> optimize_legacy_ivf_index(const Dataset& dataset,
                                                                 sql::SendableRecordBatchStream unindexed,
                                                                 const std::string& column,
                                                                 const std::vector<index::VectorSearchIndexRef>& existing,
                                                                 size_t merge_count, bool retrain) {
  if (existing.empty()) return std::unexpected(VimraError::index("optimizing vector index: no existing index found"));
  const auto* first = dynamic_cast<const LegacyIvfIndex*>(existing.front().get());
  // Nothing has been read from unindexed yet, so the stream can be handed over whole. The retrain
  // flag has an effect only on that road.
  if (first == nullptr) return optimize_ivf_index(dataset, std::move(unindexed), column, existing, merge_count, retrain);
  // Once the checks below have passed, at least one of these two pointers is set. Later code tests
  // pq_index first and dereferences hnsw_pq only when pq_index is null.
  const auto* pq_index = dynamic_cast<const index::PQIndex*>(first->sub_index().get());
  const auto* hnsw_pq = dynamic_cast<const index::HnswPqIndex*>(first->sub_index().get());
  // The rewrite takes graphs over product-quantized storage, the only kind its partition step
  // can build; a graph over scalar-quantized storage is refused here, before any file is
  // made, rather than handed to a rewrite that fails once its first partition is to be
  // built (and refusing the product-quantized graph as "neither PQ nor HNSW" would be false).
  if (dynamic_cast<const index::HnswSqIndex*>(first->sub_index().get()) != nullptr) {
    return std::unexpected(VimraError::index(
        "optimizing vector index: an IVF_HNSW_SQ index cannot take new rows; rebuild the index"));
  }
  if (pq_index == nullptr && hnsw_pq == nullptr) {
    return std::unexpected(VimraError::index("optimizing vector index: the sub index isn't PQ or HNSW"));
  }
  // 4 indices with a merge_count of 1 give start 3; a count above 4 gives 0. With a count of 0,
  // start is 4, the loop doesn't run and only new rows are written.
  const size_t start = merge_count <= existing.size() ? existing.size() - merge_count : 0;
  // These are borrowed pointers: `existing` keeps the indices alive for the length of the call.
  std::vector<const LegacyIvfIndex*> deltas;
  for (size_t i = start; i < existing.size(); ++i) {
    const auto* d = dynamic_cast<const LegacyIvfIndex*>(existing[i].get());
    if (d == nullptr) return std::unexpected(VimraError::index("optimizing vector index: it is not a IVF index"));
    if (d->total_partitions() != first->total_partitions()) {
      // Merged partition by partition against the first delta's model, the rows of a delta's
      // partitions past that model would be left out of the new index.
      return std::unexpected(VimraError::index("optimizing vector index: deltas of different partition counts"));
    }
    deltas.push_back(d);
  }
  index::ProductQuantizer pq;
  if (pq_index != nullptr) {
    pq = pq_index->pq();
  } else {
    // The graph index hands out its quantizer as a variant, and std::get relies on that holding
    // the product quantizer that HnswPqIndex stands for.
    VIMRA_ASSIGN_OR_RETURN(index::Quantizer q, hnsw_pq->quantizer());
    pq = std::get<index::ProductQuantizer>(q);
  }
  // The shuffle runs before the new directory is named, so a failure in it returns at once with
  // nothing there to remove.
  VIMRA_ASSIGN_OR_RETURN(index::LegacyShuffleOutput shuffled, shuffle_new_rows(std::move(unindexed), *first, column, pq));
  const std::string uuid = random_uuid_v4();
  const objstore::Path dir = dataset.base.child("_indices").child(uuid);
  // VIMRA_TRY and VIMRA_ASSIGN_OR_RETURN return from the function around them. Inside this lambda
  // that ends only the write, so each failure passes through the cleanup below before it reaches
  // the caller.
  auto written = [&]() -> Status {
    if (pq_index != nullptr) {
      VIMRA_ASSIGN_OR_RETURN(auto writer, dataset.object_store->create(dir.child("index.idx")));
      index::IvfModel model = index::IvfModel::create(first->ivf_model().centroids, first->ivf_model().loss);
      VIMRA_TRY(index::write_pq_partitions_v1(*writer, model, std::move(shuffled.streams), deltas,
                                                static_cast<size_t>(pq.num_sub_vectors)));
      // The model is moved into the metadata, so this has to come after write_pq_partitions_v1 has
      // used it. The name is formed from the column: "vec" gives "_vec_idx".
      index::IvfPqIndexMetadata md{fmt::format("_{}_idx", column),
                                   column,
                                   static_cast<uint32_t>(first->ivf_model().dimension()),
                                   dataset.version(),
                                   first->metric_type(),
                                   std::move(model),
                                   pq,
                                   {}};
      VIMRA_ASSIGN_OR_RETURN(index::IndexProto record, md.to_proto());
      // The record follows the partition data in the file, and shutdown comes last. An error from
      // shutdown counts as a failed write too, so the directory is then removed.
      VIMRA_TRY(index::write_legacy_index_tail(*writer, record));
      VIMRA_TRY(writer->shutdown());
      return {};
    }
    std::optional<std::vector<index::PartitionStream>> streams;
    // No new rows is passed on as an empty optional, not as an empty vector of streams.
    if (!shuffled.streams.empty()) streams = std::move(shuffled.streams);
    VIMRA_TRY(write_ivf_hnsw_v1(dataset_row_taker(std::make_shared<const Dataset>(dataset)), *dataset.object_store, dir,
                                *first, *hnsw_pq, column, std::move(streams), deltas));
    return {};
  }();
  // A failed write leaves nothing of the new index behind.
  if (!written) remove_dir(dataset, dir);
  VIMRA_TRY(std::move(written));
  // This equals deltas.size(), since the loop above either pushed an entry for each index from
  // start on or returned.
  return std::pair{uuid, existing.size() - start};
}

}  // namespace vimra
