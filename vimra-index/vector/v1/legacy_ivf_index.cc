/*
 * Joins a centroid model with a sub-index template and turns partition ids into searchable
 * partitions. A query ranks centroids in find_partitions, then search_in_partition takes one
 * chosen id, gets the partition through load_cached_partition and hands it the key, less the
 * centroid when the sub-index works on residuals. Searches, the fragment sweep and
 * partition_reader share that loading path, the index cache and the per-partition locks, and
 * differ in whether they leave the partition cached. Operations meant for a sub-index or another
 * index version return errors.
 */
#include "vimra-index/vector/v1/legacy_ivf_index.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/arrow/compute/arithmetic.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/pq_index.h"

namespace vimra::index {

namespace {

std::string distance_text(DistanceType d) { return std::string(linalg::to_string(d)); }

// Cosine ranks and scores with L2, which is right only for unit keys.
// The plan hands a Cosine index a key it has normalised already: normalising it again here
// would move its last bits, and with them the distances.
Result<arrow::ArrayRef> query_key(const VectorQuery& query) {
  // Both users of the key go through this check, so a query without one ends as InvalidInput
  // before `*key` is dereferenced or a centroid is subtracted from it.
  if (query.key == nullptr) return std::unexpected(VimraError::invalid_input("a vector query without a key"));
  return query.key;
}

}  // namespace

// The lock count is taken from the member `ivf_`, not from the parameter, which has been moved
// from by then. This relies on `ivf_` being declared before `partition_locks_`, since members are
// initialised in declaration order.
LegacyIvfIndex::LegacyIvfIndex(std::string uuid, IvfModel ivf, io::ReaderRef reader, VectorSearchIndexRef sub_index,
                               DistanceType metric_type, VimraCache index_cache)
    : uuid_(std::move(uuid)),
      ivf_(std::move(ivf)),
      reader_(std::move(reader)),
      sub_index_(std::move(sub_index)),
      metric_type_(metric_type),
      partition_locks_(make_partition_load_lock(ivf_.num_partitions())),
      index_cache_(std::move(index_cache)) {}

Result<std::shared_ptr<LegacyIvfIndex>> LegacyIvfIndex::try_new(std::string uuid, IvfModel ivf, io::ReaderRef reader,
                                                                VectorSearchIndexRef sub_index,
                                                                DistanceType metric_type, VimraCache index_cache) {
  if (sub_index == nullptr || !sub_index->is_loadable()) {
    return std::unexpected(VimraError::index(fmt::format("IVF sub index must be loadable, got: {}",
                                                         sub_index ? sub_index->debug_string() : "none")));
  }
  // Every partition needs its offset and its length; a centroid without them would never be
  // searched, and a rewrite of the index would drop its rows.
  const size_t parts = ivf.num_partitions();
  // Later code indexes `offsets` and `lengths` with any id below the partition count and checks
  // nothing more. A model of 256 partitions with 256 offsets and 255 lengths is refused here
  // instead of being read past its end at id 255.
  if (ivf.offsets.size() != parts || ivf.lengths.size() != parts) {
    return std::unexpected(VimraError::index(fmt::format(
        "corrupt IVF index {}: {} partitions with {} offsets and {} lengths", uuid, parts, ivf.offsets.size(),
        ivf.lengths.size())));
  }
  // The constructor is private, so std::make_shared could not reach it. `uuid` is moved only here
  // because the error text above still needs it.
  return std::shared_ptr<LegacyIvfIndex>(new LegacyIvfIndex(std::move(uuid), std::move(ivf), std::move(reader),
                                                            std::move(sub_index), metric_type,
                                                            std::move(index_cache)));
}

std::string LegacyIvfIndex::debug_string() const {
  return fmt::format("Ivf({}) -> {}", distance_text(metric_type_), sub_index_->debug_string());
}

size_t LegacyIvfIndex::deep_size_of() const { return index_deep_size(*this); }

size_t LegacyIvfIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = uuid_.capacity();
  // A reader's own size already holds what it keeps (a small file's bytes).
  if (reader_ && ctx.first_visit(reader_.get())) n += reader_->deep_size_of();
  // A sub-index already visited in this context adds nothing, so one shared by several owners is
  // counted once.
  if (sub_index_ && ctx.first_visit(sub_index_.get())) {
    // The sub-index's own record (its whole size less what it owns), then what it owns in
    // this measurement, so that parts it shares with the reader count once.
    DeepSizeContext alone;
    alone.first_visit(sub_index_.get());
    const size_t whole = sub_index_->deep_size_of();
    const size_t owned = sub_index_->deep_size_of_children(alone);
    // With a whole size of 1,000 bytes, 900 of them owned, and 600 of those already visited
    // through the reader, this adds 100 + 300. The comparison keeps the unsigned subtraction from
    // wrapping if the two measurements disagree.
    n += (whole > owned ? whole - owned : 0) + sub_index_->deep_size_of_children(ctx);
  }
  return n;
}

// The kind is found from the concrete class of the sub-index, so a new sub-index class reports the
// general Vector type until it gets a line here.
IndexType LegacyIvfIndex::index_type() const {
  if (dynamic_cast<const PQIndex*>(sub_index_.get()) != nullptr) return IndexType::IvfPq;
  if (dynamic_cast<const HnswSqIndex*>(sub_index_.get()) != nullptr) return IndexType::IvfHnswSq;
  if (dynamic_cast<const HnswPqIndex*>(sub_index_.get()) != nullptr) return IndexType::IvfHnswPq;
  return IndexType::Vector;
}

Result<nlohmann::json> LegacyIvfIndex::statistics() const {
  nlohmann::ordered_json partitions = nlohmann::ordered_json::array();
  // Empty partitions are listed too, so the position in the array is the partition id: lengths 10,
  // 0, 7 give sizes 10, 0, 7.
  for (uint32_t len : ivf_.lengths) partitions.push_back({{"size", len}});
  // The centroids' element type comes from the file's tensor record: the one conversion of
  // the IVF family takes every type a tensor holds and refuses the rest.
  nlohmann::json centroids = nlohmann::json::array();
  if (ivf_.centroids != nullptr) {
    // An element type the conversion refuses fails the whole statistics call, not just this field.
    VIMRA_ASSIGN_OR_RETURN(centroids, ivf_detail::centroid_lists(*ivf_.centroids));
  }
  const IndexType t = index_type();
  const char* type_text = t == IndexType::IvfHnswSq ? "IVF_HNSW_SQ" : t == IndexType::IvfHnswPq ? "IVF_HNSW_PQ" : "IVF_PQ";
  VIMRA_ASSIGN_OR_RETURN(nlohmann::json sub, sub_index_->statistics());
  nlohmann::ordered_json j;
  j["index_type"] = type_text;
  j["uuid"] = uuid_;
  j["uri"] = reader_ ? reader_->path().as_str() : std::string();
  j["metric_type"] = distance_text(metric_type_);
  j["num_partitions"] = ivf_.centroids ? static_cast<uint64_t>(ivf_.centroids->length()) : 0;
  j["sub_index"] = nlohmann::ordered_json::parse(sub.dump());
  j["partitions"] = std::move(partitions);
  j["centroids"] = std::move(centroids);
  // JSON has no form for NaN or infinity, so a loss that is absent or not finite is written as
  // null.
  if (ivf_.loss && std::isfinite(*ivf_.loss)) {
    j["loss"] = *ivf_.loss;
  } else {
    j["loss"] = nullptr;
  }
  j["index_file_version"] = "Legacy";
  // The round trip through text yields a plain json object, which sorts its keys; the order of the
  // assignments above does not reach the caller.
  return nlohmann::json::parse(j.dump());
}

// Visits each partition with `write_cache` off, so a sweep over the whole index does not fill the
// cache with partitions no search asked for. Partitions already cached are still reused, and the
// first failing load ends the sweep.
Result<RoaringBitmap> LegacyIvfIndex::calculate_included_frags() const {
  RoaringBitmap frags;
  NoOpMetricsCollector none;
  for (size_t p = 0; p < total_partitions(); ++p) {
    VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef part, load_cached_partition(p, false, none));
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap f, part->calculate_included_frags());
    frags.union_with(f);
  }
  return frags;
}

Result<arrow::RecordBatch> LegacyIvfIndex::search(const VectorQuery&, const PreFilterRef&, MetricsCollector&) const {
  return std::unexpected(VimraError::not_supported(
      "not implemented: IVFIndex not currently used as sub-index and top-level indices do partition-aware search"));
}

Result<NearestPartitions> LegacyIvfIndex::find_partitions(const VectorQuery& query) const {
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef key, query_key(query));
  // Without a maximum the query may probe every partition, so the ranking covers all of them.
  const uint64_t nprobes = query.maximum_nprobes.value_or(total_partitions());
  // For two unit vectors the squared L2 distance is 2 - 2cos, twice the cosine distance: a cosine
  // of 0.8 gives 0.4 against 0.2. The order is therefore the same.
  const DistanceType dt = metric_type_ == DistanceType::Cosine ? DistanceType::L2 : metric_type_;
  return ivf_.find_partitions(*key, nprobes, dt);
}

Result<VectorSearchIndexRef> LegacyIvfIndex::load_cached_partition(uint64_t partition_id, bool write_cache,
                                                                   MetricsCollector& metrics) const {
  const std::string key = fmt::format("ivf-{}", partition_id);
  // The first lookup takes no lock, so searches of a cached partition do not wait for each other,
  // and a hit is not reported as a load.
  if (auto hit = index_cache_.get<VectorSearchIndex>(key)) return hit;
  metrics.record_part_load();
  // This must come before the next step, which indexes the lock list with the id, and before
  // `offsets` and `lengths` are read.
  if (partition_id >= total_partitions()) {
    return std::unexpected(VimraError::index(
        fmt::format("partition id {} is out of range of {} partitions", partition_id, total_partitions())));
  }
  std::lock_guard lock(*partition_locks_[partition_id]);
  // A caller that waited while another loaded the partition finds it here. If the other ran with
  // `write_cache` off there is nothing to find, and the partition is read again.
  if (auto hit = index_cache_.get<VectorSearchIndex>(key)) return hit;
  VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef part,
                         sub_index_->load_partition(reader_, ivf_.offsets[partition_id], ivf_.lengths[partition_id],
                                                    partition_id));
  // The insert happens while the lock is still held; after the unlock a waiting caller could miss
  // the entry and load a second time. A failed load returns earlier and caches nothing, so the
  // next call tries again.
  if (write_cache) index_cache_.insert<VectorSearchIndex>(key, part);
  return part;
}

Result<arrow::RecordBatch> LegacyIvfIndex::search_in_partition(size_t partition_id, const VectorQuery& query,
                                                               const PreFilterRef& prefilter,
                                                               MetricsCollector& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef part, load_cached_partition(partition_id, true, metrics));
  // The query is copied because each probed partition subtracts its own centroid, and must start
  // from the caller's key, not from the residual of the partition before.
  VectorQuery q = query;
  VIMRA_ASSIGN_OR_RETURN(q.key, query_key(query));
  if (sub_index_->use_residual()) {
    // A model can lack centroids, and the subtraction below would then dereference null.
    if (ivf_.centroids == nullptr) {
      return std::unexpected(VimraError::index(fmt::format("partition centroid {} does not exist", partition_id)));
    }
    auto centroid = ivf_.centroids->value(static_cast<int64_t>(partition_id));
    // Residual codes describe a row's difference from its centroid, so the key has to move the
    // same way: key (3, 5) with centroid (1, 4) is searched as (2, 1).
    q.key = VIMRA_TRY(arrow::compute::sub(q.key, centroid));
  }
  return part->search(q, prefilter, metrics);
}

// Matches `is_loadable()` being false: try_new refuses this class as a sub-index, so IVF indices
// do not nest.
Result<std::shared_ptr<const VectorSearchIndex>> LegacyIvfIndex::load(io::ReaderRef, uint64_t, uint64_t) const {
  return std::unexpected(VimraError::index("a legacy IVF index is not a sub-index and cannot be loaded as one"));
}

Result<sql::SendableRecordBatchStream> LegacyIvfIndex::partition_reader(size_t partition_id, bool with_vector,
                                                                        MetricsCollector& metrics) const {
  // Reading a partition out leaves the cache as it was, unlike a search of it.
  VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef part, load_cached_partition(partition_id, false, metrics));
  return part->to_batch_stream(with_vector);
}

Result<sql::SendableRecordBatchStream> LegacyIvfIndex::to_batch_stream(bool) const {
  return std::unexpected(VimraError::not_supported("not implemented: this method is for only sub index"));
}

// Sums in 64 bits, since the lengths are 32-bit and their total may not fit: two partitions of
// 3,000,000,000 rows already pass 2^32. No partition is loaded for it.
uint64_t LegacyIvfIndex::num_rows() const {
  uint64_t n = 0;
  for (uint32_t len : ivf_.lengths) n += len;
  return n;
}

Result<std::vector<uint64_t>> LegacyIvfIndex::row_ids() const {
  return std::unexpected(
      VimraError::not_supported("not yet implemented: this method is for only IVF_HNSW_* index"));
}

// Row ids are not changed inside an open index; `rewrite_legacy_ivf_pq` writes a new file under
// the mapping instead.
Status LegacyIvfIndex::remap(const RowIdMap&) const {
  return std::unexpected(VimraError::index("Remapping IVF in this way not supported"));
}

Status LegacyIvfIndex::remap_to(io::ObjectStoreRef, const RowIdMap&, const std::string&, const objstore::Path&) const {
  return std::unexpected(VimraError::not_supported("not implemented: only for v3 index"));
}

Result<Quantizer> LegacyIvfIndex::quantizer() const {
  return std::unexpected(VimraError::not_supported("not implemented: only for v2 IVFIndex"));
}

std::pair<SubIndexType, QuantizationType> LegacyIvfIndex::sub_index_type() const {
  // Answered from the sub-index rather than stopping the process, which no stored data calls for.
  return sub_index_->sub_index_type();
}

}  // namespace vimra::index
