/*
 * Serves one HNSW graph per partition as a vector index, over a quantized storage of the same
 * partition. try_new makes an instance that knows the partitions but holds neither graph nor
 * storage; load_partition reads both and returns a new instance with them set. Searching and
 * reading row ids need that loaded instance and give an Index error on the other. Calls that
 * choose among partitions or read one by number are refused here, as they belong to an IVF index.
 */
#include "vimra-index/vector/v1/hnsw_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {

template <typename Q>
Result<std::shared_ptr<HnswIndex<Q>>> HnswIndex<Q>::try_new(LegacyIvfQuantizationStorage<Q> partition_storage,
                                                            std::optional<std::vector<HnswMetadata>> partition_metadata,
                                                            bool use_residual) {
  // load_partition looks records up by partition id, so each storage partition needs one. Extra
  // records are accepted, and no list at all is accepted here but refused when a partition is
  // loaded.
  if (partition_metadata && partition_metadata->size() < partition_storage.ivf().offsets.size()) {
    return std::unexpected(VimraError::index(fmt::format("{} HNSW partition records for {} storage partitions",
                                                         partition_metadata->size(),
                                                         partition_storage.ivf().offsets.size())));
  }
  return std::make_shared<HnswIndex>(std::move(partition_storage), std::move(partition_metadata), use_residual);
}

template <typename Q>
std::string HnswIndex<Q>::debug_string() const {
  if (!graph_) return "None";
  return fmt::format("Some(HNSW(max_layers: {}))", graph_->params().max_level);
}

template <typename Q>
size_t HnswIndex<Q>::deep_size_of() const {
  return index_deep_size(*this);
}

// An estimate, not an exact size. The graph and the storage sit behind shared pointers, so the
// context's first_visit keeps one that is reachable by several paths from being counted twice. An
// instance without a loaded partition adds only its partition tables.
template <typename Q>
size_t HnswIndex<Q>::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = partition_storage_.ivf().deep_size_of_children(ctx);
  if (graph_ && ctx.first_visit(graph_.get())) n += graph_->len() * (sizeof(GraphBuilderNode) + 64);
  if (storage_ && ctx.first_visit(storage_.get())) {
    for (const auto& b : storage_->to_batches()) n += static_cast<size_t>(b.memory_size());
  }
  if (partition_metadata_) {
    for (const auto& m : *partition_metadata_) n += sizeof(HnswMetadata) + m.level_offsets.capacity() * 8;
  }
  return n;
}

template <typename Q>
Result<nlohmann::json> HnswIndex<Q>::statistics() const {
  nlohmann::json j = nlohmann::json::object();
  j["distance_type"] = std::string(linalg::to_string(metric_type()));
  j["index_type"] = "HNSW";
  return j;
}

template <typename Q>
IndexType HnswIndex<Q>::index_type() const {
  return IndexType::Vector;
}

// The fragment is the upper 32 bits of a row id: id 4294967301 (2^32 + 5) is in fragment 1.
// Sorting comes before unique, which drops only neighbouring duplicates. Needs a loaded storage,
// since row_ids fails without one.
template <typename Q>
Result<RoaringBitmap> HnswIndex<Q>::calculate_included_frags() const {
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, row_ids());
  std::vector<uint32_t> frags;
  for (uint64_t id : ids) frags.push_back(static_cast<uint32_t>(id >> 32));
  std::sort(frags.begin(), frags.end());
  frags.erase(std::unique(frags.begin(), frags.end()), frags.end());
  return RoaringBitmap::from_values(frags);
}

template <typename Q>
Result<arrow::RecordBatch> HnswIndex<Q>::search(const VectorQuery& query, const PreFilterRef& prefilter,
                                                MetricsCollector&) const {
  if (!graph_) return std::unexpected(VimraError::index("HNSW index not loaded"));
  if (!storage_) return std::unexpected(VimraError::index("vector storage not loaded"));
  if (query.key == nullptr) return std::unexpected(VimraError::invalid_input("a vector query without a key"));
  // A refine factor asks the graph for more candidates than the query wants. The division tests
  // for overflow before multiplying, and a product too large becomes UINT64_MAX; the zero test
  // comes first to keep that division valid. With k = 10 and a factor of 2, k becomes 20, and ef,
  // when the query sets none, becomes 30.
  const uint64_t refine = query.refine_factor.value_or(1);
  const uint64_t k = refine != 0 && query.k > UINT64_MAX / refine ? UINT64_MAX : query.k * refine;
  HnswSearchParams params;
  params.ef = static_cast<size_t>(query.ef ? *query.ef : k + k / 2);
  params.lower_bound = query.lower_bound;
  params.upper_bound = query.upper_bound;
  // No caller awaits the masks before a partition search, and the graph search reads them:
  // unready, that read would stop the process or filter by a mask still being built.
  if (prefilter != nullptr) VIMRA_TRY(prefilter->wait_for_ready());
  // An empty prefilter is passed as null, so the graph search gets no filter at all. The raw
  // pointer is good for this call because the caller's reference outlives it.
  return graph_->search(*query.key, static_cast<size_t>(k), params, *storage_,
                        prefilter != nullptr && !prefilter->is_empty() ? prefilter.get() : nullptr);
}

template <typename Q>
Result<NearestPartitions> HnswIndex<Q>::find_partitions(const VectorQuery&) const {
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

template <typename Q>
Result<arrow::RecordBatch> HnswIndex<Q>::search_in_partition(size_t, const VectorQuery&, const PreFilterRef&,
                                                             MetricsCollector&) const {
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

// Refused because a graph is tied to its partition: without the partition id neither its metadata
// record nor its storage can be found. load_partition takes that id.
template <typename Q>
Result<std::shared_ptr<const VectorSearchIndex>> HnswIndex<Q>::load(io::ReaderRef, uint64_t, uint64_t) const {
  return std::unexpected(VimraError::not_supported("an HNSW sub-index is loaded one partition at a time"));
}

// Reads the graph from rows [offset, offset + length) of the reader's file and the vectors from
// partition_storage_, pairing them by partition_id. This instance is left unchanged, and a failure
// at any step returns an error with nothing half loaded.
template <typename Q>
Result<std::shared_ptr<const VectorSearchIndex>> HnswIndex<Q>::load_partition(io::ReaderRef reader, uint64_t offset,
                                                                              uint64_t length,
                                                                              uint64_t partition_id) const {
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::LegacyFileReader file,
                         table_format::open_self_describing_reader(reader, nullptr));
  if (!partition_metadata_) return std::unexpected(VimraError::index("No partition metadata found"));
  if (partition_id >= partition_metadata_->size()) {
    return std::unexpected(VimraError::index(fmt::format("partition id {} is out of range of {} partitions",
                                                         partition_id, partition_metadata_->size())));
  }
  const HnswMetadata& md = (*partition_metadata_)[partition_id];
  VIMRA_ASSIGN_OR_RETURN(Storage storage, partition_storage_.load_partition(partition_id));
  // Compared by subtraction, as offset + length could wrap. Of 100 rows, offset 90 with length 20
  // is refused because 20 > 10. The first test must stay first, or the subtraction itself would
  // wrap.
  if (offset > file.num_rows() || length > file.num_rows() - offset) {
    return std::unexpected(VimraError::index(fmt::format("graph rows [{}, {}) of an index file of {} rows", offset,
                                                         offset + length, file.num_rows())));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, file.read_range(offset, offset + length, file.schema()));
  // The graph's own record replaces whatever the file's schema holds under this key, since the
  // file's metadata covers all partitions while HNSW::load is given the rows of just one.
  arrow::Metadata meta = rows.schema()->metadata();
  meta["vimra:hnsw"] = md.to_json();
  VIMRA_ASSIGN_OR_RETURN(HNSW graph, HNSW::load(rows.with_schema_metadata(std::move(meta))));
  // The graph is searched over this storage, so a differing count means that the two do not belong
  // together, and it is caught here instead of during a search.
  if (graph.len() != storage.len()) {
    return std::unexpected(VimraError::index(fmt::format("partition {} has a graph of {} nodes over {} rows",
                                                         partition_id, graph.len(), storage.len())));
  }
  // The new instance gets the partition tables as well, so it can load further partitions itself.
  // Graph and storage are set before it is returned, and callers see it only as const.
  auto loaded = std::make_shared<HnswIndex>(partition_storage_, partition_metadata_, use_residual_);
  loaded->graph_ = std::make_shared<const HNSW>(std::move(graph));
  loaded->storage_ = std::make_shared<const Storage>(std::move(storage));
  return loaded;
}

template <typename Q>
Result<sql::SendableRecordBatchStream> HnswIndex<Q>::partition_reader(size_t, bool, MetricsCollector&) const {
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

template <typename Q>
Result<sql::SendableRecordBatchStream> HnswIndex<Q>::to_batch_stream(bool with_vector) const {
  if (!storage_) return std::unexpected(VimraError::index("vector storage not loaded"));
  std::vector<arrow::RecordBatch> batches = storage_->to_batches();
  if (batches.empty()) return std::unexpected(VimraError::internal("a partition storage of no batch"));
  arrow::SchemaRef schema = batches.front().schema();
  // Without the vectors the schema shrinks to the row id column, keeping the schema's metadata. A
  // missing row id column fails the call here, before any stream exists.
  if (!with_vector) {
    auto at = VIMRA_TRY(schema->try_index_of(kRowIdColumn));
    schema = std::make_shared<const arrow::Schema>(arrow::Fields{schema->field(at)}, schema->metadata());
  }
  // A batch that does not project is an error item of the stream in its place.
  std::vector<sql::BatchResult> items;
  // All batches are projected up front, so the stream holds its own results and does not refer
  // back to this index.
  for (const auto& b : batches) {
    auto projected = RecordBatchExt::project_by_schema(b, *schema);
    if (projected) {
      items.emplace_back(std::move(*projected));
    } else {
      items.emplace_back(std::unexpected(VimraError::from_arrow_error(projected.error()).into_sql_engine_error()));
    }
  }
  // The lambda is mutable because it moves each item out and advances next, so the stream can be
  // read once. At the end next stays put, and further calls keep returning the empty optional that
  // marks the end.
  return sql::stream_from_fn(schema, [items = std::move(items), next = size_t{0}]() mutable -> sql::BatchResult {
    if (next == items.size()) return std::optional<arrow::RecordBatch>();
    return std::move(items[next++]);
  });
}

template <typename Q>
Result<std::vector<uint64_t>> HnswIndex<Q>::row_ids() const {
  if (!storage_) return std::unexpected(VimraError::index("vector storage not loaded"));
  auto ids = storage_->row_ids();
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

// Gives the first partition's record, also on an instance loaded for another partition, since that
// one carries the whole list. An empty list is treated like an absent one, as front() needs an
// element.
template <typename Q>
Result<HnswMetadata> HnswIndex<Q>::metadata() const {
  if (!partition_metadata_ || partition_metadata_->empty()) {
    return std::unexpected(VimraError::index("No partition metadata found"));
  }
  return partition_metadata_->front();
}

// The member definitions live in this source file, so other sources can link only the quantizers
// instantiated here; a new one needs its own line.
template class HnswIndex<ProductQuantizer>;
template class HnswIndex<ScalarQuantizer>;

}  // namespace vimra::index
