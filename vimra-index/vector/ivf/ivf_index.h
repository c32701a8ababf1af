#pragma once
// The opened IVF index of the current layout, generic over its (sub-index, quantizer) pair:
// two data files in the index's directory, `index.idx` (the sub-index rows of every
// partition) and `auxiliary.idx` (the row ids and codes or vectors of every partition), each
// with its own IVF model of where a partition's rows lie. Opening reads metadata only; a
// partition is loaded on its first search, under its own lock, into the index cache.
//
// The seven pairs: IVF_FLAT (FlatIndex over FlatQuantizer or FlatBinQuantizer), IVF_PQ,
// IVF_SQ, IVF_HNSW_FLAT, IVF_HNSW_SQ and IVF_HNSW_PQ.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimra-core/cache.h"
#include "vimra-file/reader.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/ivf_pair.h"
#include "vimra-index/vector/vector_index.h"

namespace vimra::index {

// The quantized rows of an index over its `auxiliary.idx`.
template <typename Q>
class IvfQuantizationStorage {
 public:
  using Storage = typename QuantizerTraits<Q>::Storage;
  using Metadata = typename QuantizerTraits<Q>::Metadata;

  // Reads, in this order, "distance_type", the IVF model that "vimra:ivf" names, the last
  // entry of "storage_metadata" as the quantizer's record (none: "metadata is empty") and,
  // for a product quantizer whose record names one, the codebook's global buffer. Missing
  // keys are Index "{} not found"; JSON errors come with their line and column (Arrow).
  static Result<IvfQuantizationStorage> open(std::shared_ptr<datafile::FileReader> reader,
                                             FragReuseIndexRef frag_reuse_index);

  // The storage of partition p, read afresh from the file (never cached), its row ids
  // rewritten by the fragment-reuse index when there is one. A partition past the model is
  // an Index error.
  Result<Storage> load_partition(uint64_t partition_id) const;

  const std::shared_ptr<datafile::FileReader>& reader() const { return reader_; }
  DistanceType distance_type() const { return distance_type_; }
  const Metadata& metadata() const { return metadata_; }
  const IvfModel& ivf() const { return ivf_; }
  const FragReuseIndexRef& frag_reuse_index() const { return frag_reuse_index_; }
  std::string debug_string() const;

 private:
  std::shared_ptr<datafile::FileReader> reader_;
  DistanceType distance_type_ = DistanceType::L2;
  Metadata metadata_;
  IvfModel ivf_;
  FragReuseIndexRef frag_reuse_index_;
};

// One loaded partition as the cache holds it; callers recover their pair's entry with a
// checked downcast (dynamic_pointer_cast).
class PartitionCacheEntry : public std::enable_shared_from_this<PartitionCacheEntry> {
 public:
  virtual ~PartitionCacheEntry() = default;
  virtual std::string debug_string() const = 0;
  virtual size_t deep_size_of() const = 0;
  virtual size_t deep_size_of_children(DeepSizeContext& ctx) const = 0;
};

template <typename S, typename Q>
struct PartitionEntry final : PartitionCacheEntry {
  typename SubIndexTraits<S>::Loaded index;
  typename QuantizerTraits<Q>::Storage storage;
  // A graph's bottom level with the storage's vectors beside each list (NodeBlocks::pack),
  // when the pair has one.
  std::shared_ptr<const NodeBlocks> blocks;

  PartitionEntry(typename SubIndexTraits<S>::Loaded i, typename QuantizerTraits<Q>::Storage s,
                 std::shared_ptr<const NodeBlocks> b = nullptr)
      : index(std::move(i)), storage(std::move(s)), blocks(std::move(b)) {}
  std::string debug_string() const override;
  size_t deep_size_of() const override;
  // The graph once per measurement, the storage's batches, and a decoded codebook.
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
};

// One mutex per partition, held while that partition is loaded.
using PartitionLoadLock = std::vector<std::shared_ptr<std::mutex>>;
PartitionLoadLock make_partition_load_lock(size_t partitions);

// What an opener hands the index.
template <typename Q>
struct IvfIndexParts {
  std::string uri;
  std::string uuid;
  IvfModel ivf;
  std::shared_ptr<datafile::FileReader> reader;
  std::vector<std::string> sub_index_metadata;
  IvfQuantizationStorage<Q> storage;
  DistanceType distance_type = DistanceType::L2;
  VimraCache index_cache = VimraCache::no_cache();
};

template <typename S, typename Q>
class IVFIndex final : public VectorSearchIndex, public std::enable_shared_from_this<IVFIndex<S, Q>> {
 public:
  using Entry = PartitionEntry<S, Q>;
  using Storage = typename QuantizerTraits<Q>::Storage;

  // Checks what the files said before anything trusts it: the partition count of both
  // models and of the sub-index texts agree, every partition's rows lie inside its file,
  // and both files name one distance. Index errors otherwise.
  static Result<std::shared_ptr<IVFIndex>> create(IvfIndexParts<Q> parts);

  // Opens `<indices_dir>/<uuid>/index.idx` and `auxiliary.idx` through one scheduler (the
  // store's I/O parallelism times 32 MiB), their metadata through `metadata_cache`. The uuid
  // must be the hyphenated form ("invalid index uuid {}" otherwise), so that it names one
  // directory and no other.
  static Result<std::shared_ptr<IVFIndex>> try_new(io::ObjectStoreRef store, const objstore::Path& indices_dir,
                                                   std::string_view uuid, FragReuseIndexRef frag_reuse_index,
                                                   const VimraCache& metadata_cache, VimraCache index_cache);

  // ---- Index ----
  std::string debug_string() const override;
  size_t deep_size_of() const override;
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  // Sorted keys; the sub-index, quantizer and partition summary, "V3".
  Result<nlohmann::json> statistics() const override;
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return pair_index_type<S, Q>(); }
  Result<RoaringBitmap> calculate_included_frags() const override;

  // ---- VectorSearchIndex ----
  Result<arrow::RecordBatch> search(const VectorQuery& query, const PreFilterRef& prefilter,
                                    MetricsCollector& metrics) const override;
  Result<NearestPartitions> find_partitions(const VectorQuery& query) const override;
  size_t total_partitions() const override { return ivf_.num_partitions(); }
  Result<arrow::RecordBatch> search_in_partition(size_t partition_id, const VectorQuery& query,
                                                 const PreFilterRef& prefilter,
                                                 MetricsCollector& metrics) const override;
  bool partition_in_memory(size_t partition_id) const override;
  void preload_partition(size_t partition_id, MetricsCollector& metrics) const override;
  void prefetch_partition(size_t partition_id, bool table_only) const override;
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef reader, uint64_t offset,
                                                        uint64_t length) const override;
  Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef reader, uint64_t offset,
                                                                  uint64_t length,
                                                                  uint64_t partition_id) const override;
  Result<sql::SendableRecordBatchStream> partition_reader(size_t partition_id, bool with_vector,
                                                          MetricsCollector& metrics) const override;
  Result<sql::SendableRecordBatchStream> to_batch_stream(bool with_vector) const override;
  uint64_t num_rows() const override { return storage_.reader()->num_rows(); }
  Result<std::vector<uint64_t>> row_ids() const override;
  Status remap(const RowIdMap& mapping) const override;
  Status remap_to(io::ObjectStoreRef store, const RowIdMap& mapping, const std::string& column,
                  const objstore::Path& index_dir) const override;
  DistanceType metric_type() const override { return distance_type_; }
  const IvfModel& ivf_model() const override { return ivf_; }
  // The storage's count: index.idx holds no rows of a flat sub-index.
  uint64_t partition_rows(size_t partition_id) const override {
    const IvfModel& stored = storage_.ivf();
    return partition_id < stored.lengths.size() ? stored.lengths[partition_id] : 0;
  }
  Result<Quantizer> quantizer() const override;
  std::pair<SubIndexType, QuantizationType> sub_index_type() const override {
    return {SubIndexTraits<S>::kType, QuantizerTraits<Q>::kType};
  }

  // The partition from the index cache, or loaded under its lock (one read of each file,
  // counted as a part load in `metrics`) and cached when `write_cache` is set.
  Result<std::shared_ptr<const PartitionCacheEntry>> load_partition(uint64_t partition_id, bool write_cache,
                                                                    MetricsCollector& metrics) const;
  const IvfQuantizationStorage<Q>& storage() const { return storage_; }
  const std::vector<std::string>& sub_index_metadata() const { return sub_index_metadata_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& uri() const { return uri_; }
  const VimraCache& index_cache() const { return index_cache_; }

 private:
  explicit IVFIndex(IvfIndexParts<Q> parts);
  Result<std::shared_ptr<const Entry>> load_entry(uint64_t partition_id, bool write_cache,
                                                  MetricsCollector& metrics) const;
  // The partition's entry when the index cache holds it, else null: from its slot when the
  // cache has removed nothing since the slot was filled, else from the cache (and the slot
  // filled again). Takes a count on the entry. The same entries, and the same hits and
  // misses counted by the cache, as a cache lookup on every load, which made the one-thread
  // IVF_PQ search up to 20% slower (ann_search_bench, nprobe 8: 12,900-13,600 QPS, 1.23-1.32
  // of FAISS's speed, against 14,300-15,800, 1.37-1.43, from the slots; the cold loads of
  // vector_index_bench ivf_load the same, 0.57-0.60 s).
  std::shared_ptr<const Entry> cached_entry(uint64_t partition_id, std::string_view key) const;
  // The entry in the partition's slot while the cache has removed nothing since the slot was
  // filled, else null; usable only while the caller's ReadPin lasts, and takes no count.
  const Entry* slotted_entry(uint64_t partition_id) const;
  // The entry the cache holds, from the cache, with the slot filled from it.
  std::shared_ptr<const Entry> fill_slot(uint64_t partition_id, std::string_view key) const;

  // What a slot publishes of a partition the cache held: the entry, without a count on it
  // (the cache alone keeps it alive and may evict it), and the cache's removal count when it
  // was found there. Readers only read a slot; it is written when it is filled and when its
  // entry is freed, which clears it before the entry's memory is retired.
  struct PartitionSlot {
    std::atomic<const Entry*> entry{nullptr};
    std::atomic<uint64_t> removals{0};
  };
  // The slots of every partition, shared with the entries, which may outlive the index.
  struct SlotTable {
    explicit SlotTable(size_t n) : slots(std::make_unique<PartitionSlot[]>(n)), size(n) {}
    std::unique_ptr<PartitionSlot[]> slots;
    size_t size;
  };
  // The tables of other openings of the index (sharing its cache) that published an entry.
  struct Adopters {
    std::mutex mu;
    std::vector<std::shared_ptr<SlotTable>> tables;
  };
  // How an entry is freed: its slot cleared in every table that published it, then its memory
  // retired (partition_reclaim.h), so that a search that found it in a slot and is still
  // pinned goes on reading it.
  struct EntryRetirement {
    std::shared_ptr<SlotTable> table;
    uint64_t partition_id;
    std::shared_ptr<Adopters> adopters = std::make_shared<Adopters>();
    void operator()(const Entry* entry) const;
  };
  std::string uri_;
  std::string uuid_;
  IvfModel ivf_;
  std::shared_ptr<datafile::FileReader> reader_;
  std::vector<std::string> sub_index_metadata_;
  IvfQuantizationStorage<Q> storage_;
  PartitionLoadLock partition_locks_;
  DistanceType distance_type_;
  VimraCache index_cache_;
  // The index cache's keys "ivf-{id}" of this index's partitions.
  CacheKeyFamily<Entry> partition_keys_;
  // One slot per partition, so that a probe of a partition in memory is an array index and
  // not a keyed lookup in the shared cache, and writes nothing other probes read. The cache
  // still owns the memory and chooses what to evict; the recency it keeps is refreshed only
  // when a slot is filled again (after any removal), which for a warm cache leaves its order
  // of eviction as it was.
  std::shared_ptr<SlotTable> slots_;
  // The cache's removal count, read without a hold on the store.
  std::shared_ptr<const std::atomic<uint64_t>> removals_;
  // The cache's lookup counts, which a load served from a slot adds its hit to.
  std::shared_ptr<cache_detail::LookupTally> lookups_;
};

// The record under "vimra:index": the index kind's name and its distance, as texts.
struct VectorIndexMetadata {
  std::string type;
  std::string distance_type;
  // An object (any key order, other keys skipped) or an array of the two; strict otherwise.
  static json::Result<VectorIndexMetadata> from_json(std::string_view text);
  std::string to_json() const;  // {"type":"IVF_SQ","distance_type":"dot"}
};

// The seven pairs, so that a caller holding an opened index can name its concrete type.
using IvfFlatIndex = IVFIndex<FlatIndex, FlatQuantizer>;
using IvfFlatBinIndex = IVFIndex<FlatIndex, FlatBinQuantizer>;
using IvfPqIndex = IVFIndex<FlatIndex, ProductQuantizer>;
using IvfSqIndex = IVFIndex<FlatIndex, ScalarQuantizer>;
using IvfHnswFlatIndex = IVFIndex<HNSW, FlatQuantizer>;
using IvfHnswSqIndex = IVFIndex<HNSW, ScalarQuantizer>;
using IvfHnswPqIndex = IVFIndex<HNSW, ProductQuantizer>;

}  // namespace vimra::index
