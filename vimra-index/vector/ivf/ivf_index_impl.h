// Templates of ivf_index.h and ivf_files.h; each pair's .cc instantiates them once.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/concat.h"
#include "platform/json/value.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/field.h"
#include "vimra-core/tasks.h"
#include "vimra-core/uuid.h"
#include "vimra-file/writer.h"
#include "vimra-index/vector/ivf/ivf_files.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-index/vector/ivf/partition_reclaim.h"

namespace vimra::index {

namespace ivf_detail {

// The value of a schema-metadata key, or Index "{} not found".
Result<const std::string*> metadata_value(const arrow::Metadata& meta, std::string_view key);
// A JSON array of texts, with the reader's error (line and column) when it is none.
json::Result<std::vector<std::string>> string_array(std::string_view text);
// Rows [first, end) of the file as one batch of `schema` (the file's, with its metadata):
// no read for an empty range, one range read otherwise.
Result<arrow::RecordBatch> read_rows(const datafile::FileReader& reader, uint64_t first, uint64_t end);
uint64_t saturating_mul(uint64_t a, uint64_t b);
// Partitions of at most this many values (rows x dimension) are searched on the calling
// task rather than on the CPU pool.
inline constexpr uint64_t kInlinePartitionValues = uint64_t{1} << 20;
std::string distance_name(DistanceType t);
// The centroids as lists of 32-bit floats for the statistics.
Result<nlohmann::json> centroid_lists(const arrow::FixedSizeListArray& centroids);
// A text that must hold one JSON object, as nlohmann's value; the platform reader's error.
Result<nlohmann::json> json_object(std::string_view text);
// A text that must hold one JSON value of any kind; the platform reader's error.
Result<nlohmann::json> json_value(std::string_view text);
// The items of a partition's reader in order, a failed batch an item in its place and the
// items after it still given; it knows how many are left.
sql::SendableRecordBatchStream partition_items_stream(arrow::SchemaRef schema, std::vector<sql::BatchResult> items);

// The decimal digits of a partition id, the rest of its key "ivf-{id}", without formatting.
class PartitionDigits {
 public:
  explicit PartitionDigits(uint64_t id) { end_ = std::to_chars(text_, text_ + sizeof(text_), id).ptr; }
  std::string_view view() const { return std::string_view(text_, static_cast<size_t>(end_ - text_)); }

 private:
  char text_[20];
  char* end_;
};

struct WorkCounts {
  uint64_t parts_loaded = 0;
  uint64_t indices_loaded = 0;
  uint64_t comparisons = 0;
};

}  // namespace ivf_detail

// ---- the quantization storage ----

template <typename Q>
Result<IvfQuantizationStorage<Q>> IvfQuantizationStorage<Q>::open(std::shared_ptr<datafile::FileReader> reader,
                                                                  FragReuseIndexRef frag_reuse_index) {
  using Traits = QuantizerTraits<Q>;
  const arrow::Metadata& meta = reader->metadata()->file_schema->metadata;
  IvfQuantizationStorage s;
  VIMRA_ASSIGN_OR_RETURN(const std::string* dt, ivf_detail::metadata_value(meta, "distance_type"));
  VIMRA_ASSIGN_OR_RETURN(s.distance_type_, linalg::parse_distance_type(*dt));
  VIMRA_ASSIGN_OR_RETURN(s.ivf_, read_ivf_model(*reader, IvfFile::Auxiliary));
  VIMRA_ASSIGN_OR_RETURN(const std::string* stored, ivf_detail::metadata_value(meta, "storage_metadata"));
  VIMRA_ASSIGN_OR_RETURN(std::vector<std::string> entries, ivf_detail::string_array(*stored));
  if (entries.empty()) return std::unexpected(VimraError::index("metadata is empty"));
  // Every partition shares the record; older writers left one per partition, the last wins.
  VIMRA_ASSIGN_OR_RETURN(s.metadata_, Traits::parse_metadata(entries.back()));
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    if (s.metadata_.codebook_position != 0) {
      if (s.metadata_.codebook_position > UINT32_MAX) {
        return std::unexpected(VimraError::index(
            fmt::format("PQ codebook at global buffer {}, past any buffer number", s.metadata_.codebook_position)));
      }
      VIMRA_ASSIGN_OR_RETURN(objstore::Bytes bytes,
                             reader->read_global_buffer(static_cast<uint32_t>(s.metadata_.codebook_position)));
      VIMRA_TRY(s.metadata_.parse_buffer(std::span<const uint8_t>(bytes.data(), bytes.size())));
    }
    // Turned once here, shared by the storage of every partition loaded from this file.
    if (s.metadata_.codebook != nullptr) {
      const auto& book = *s.metadata_.codebook;
      s.metadata_.codebook_by_dimension =
          turn_codebook(*book.values()->slice(book.value_offset(0), book.length() * book.value_length()),
                        s.metadata_.nbits, s.metadata_.num_sub_vectors, s.metadata_.dimension);
    }
  }
  s.reader_ = std::move(reader);
  s.frag_reuse_index_ = std::move(frag_reuse_index);
  return s;
}

template <typename Q>
Result<typename IvfQuantizationStorage<Q>::Storage> IvfQuantizationStorage<Q>::load_partition(
    uint64_t partition_id) const {
  if (partition_id >= ivf_.offsets.size() || partition_id >= ivf_.lengths.size()) {
    return std::unexpected(VimraError::index(fmt::format("partition id {} is out of range of {} partitions",
                                                         partition_id, ivf_.offsets.size())));
  }
  auto [first, end] = ivf_.row_range(partition_id);
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, ivf_detail::read_rows(*reader_, first, end));
  return QuantizerTraits<Q>::storage(batch, metadata_, distance_type_, frag_reuse_index_);
}

template <typename Q>
std::string IvfQuantizationStorage<Q>::debug_string() const {
  // A record with a printer of its own prints under its name; the product quantizer's record
  // has none and shows its stored form.
  std::string metadata;
  if constexpr (requires { metadata_.debug_string(); }) {
    metadata = metadata_.debug_string();
  } else {
    metadata = metadata_.to_json();
  }
  return fmt::format("IvfQuantizationStorage {{ reader: {}, distance_type: {}, metadata: {}, ivf: {}, frag_reuse_index: {} }}",
                     reader_->debug_string(), ivf_detail::distance_name(distance_type_), metadata,
                     ivf_.debug_string(), frag_reuse_index_ ? "Some(..)" : "None");
}

// ---- partition entries ----

template <typename S, typename Q>
std::string PartitionEntry<S, Q>::debug_string() const {
  return fmt::format("PartitionEntry {{ index: {}, storage: {} }}", SubIndexTraits<S>::debug_string(index),
                     storage.debug_string());
}

template <typename S, typename Q>
size_t PartitionEntry<S, Q>::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = SubIndexTraits<S>::deep_size(index, ctx);
  // What the storage holds itself: once its rows are served from the node blocks, only its
  // row ids (the blocks are counted below, once).
  if constexpr (requires { storage.held_batches(); }) {
    for (const auto& b : storage.held_batches()) n += batch_memory(b);
  } else {
    for (const auto& b : storage.to_batches()) n += batch_memory(b);
  }
  if (blocks != nullptr && ctx.first_visit(blocks.get())) n += sizeof(NodeBlocks) + blocks->bytes();
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    const auto& book = storage.metadata().codebook;
    if (book != nullptr && ctx.first_visit(book.get())) n += QuantizerTraits<Q>::extra_memory(storage.metadata());
  }
  return n;
}

template <typename S, typename Q>
size_t PartitionEntry<S, Q>::deep_size_of() const {
  DeepSizeContext ctx;
  ctx.first_visit(this);
  return sizeof(*this) + deep_size_of_children(ctx);
}

// ---- the index ----

template <typename S, typename Q>
IVFIndex<S, Q>::IVFIndex(IvfIndexParts<Q> parts)
    : uri_(std::move(parts.uri)),
      uuid_(std::move(parts.uuid)),
      ivf_(std::move(parts.ivf)),
      reader_(std::move(parts.reader)),
      sub_index_metadata_(std::move(parts.sub_index_metadata)),
      storage_(std::move(parts.storage)),
      partition_locks_(make_partition_load_lock(ivf_.num_partitions())),
      distance_type_(parts.distance_type),
      index_cache_(std::move(parts.index_cache)),
      partition_keys_(index_cache_.key_family<Entry>("ivf-")),
      slots_(std::make_shared<SlotTable>(ivf_.num_partitions())),
      removals_(index_cache_.removal_count()),
      lookups_(index_cache_.lookup_tally()) {}

template <typename S, typename Q>
Result<std::shared_ptr<IVFIndex<S, Q>>> IVFIndex<S, Q>::create(IvfIndexParts<Q> parts) {
  auto corrupt = [&](std::string what) {
    return std::unexpected(VimraError::index(fmt::format("corrupt IVF index {}: {}", parts.uuid, what)));
  };
  const IvfModel& m = parts.ivf;
  const IvfModel& sm = parts.storage.ivf();
  const size_t n = m.num_partitions();
  if (m.offsets.size() != n || m.lengths.size() != n) {
    return corrupt(fmt::format("{} partitions but {} offsets and {} lengths in index.idx", n, m.offsets.size(),
                               m.lengths.size()));
  }
  if (parts.sub_index_metadata.size() != n) {
    return corrupt(fmt::format("{} partitions but {} sub-index metadata texts", n, parts.sub_index_metadata.size()));
  }
  if (sm.offsets.size() != n || sm.lengths.size() != n) {
    return corrupt(fmt::format("{} partitions in index.idx but {} in auxiliary.idx", n, sm.offsets.size()));
  }
  auto inside = [&](const IvfModel& model, uint64_t rows, std::string_view file) -> Status {
    for (size_t p = 0; p < n; ++p) {
      const uint64_t first = model.offsets[p];
      if (first > rows || rows - first < model.lengths[p]) {
        return std::unexpected(VimraError::index(fmt::format(
            "corrupt IVF index {}: partition {} at rows [{}, +{}) of {} with {} rows", parts.uuid, p, first,
            model.lengths[p], file, rows)));
      }
    }
    return {};
  };
  VIMRA_TRY(inside(m, parts.reader->num_rows(), kIndexFileName));
  VIMRA_TRY(inside(sm, parts.storage.reader()->num_rows(), kAuxiliaryFileName));
  return std::shared_ptr<IVFIndex>(new IVFIndex(std::move(parts)));
}

template <typename S, typename Q>
Result<std::shared_ptr<IVFIndex<S, Q>>> IVFIndex<S, Q>::try_new(io::ObjectStoreRef store,
                                                               const objstore::Path& indices_dir,
                                                               std::string_view uuid,
                                                               FragReuseIndexRef frag_reuse_index,
                                                               const VimraCache& metadata_cache,
                                                               VimraCache index_cache) {
  auto parsed = parse_canonical_uuid(uuid);
  if (!parsed || uuid_to_string(*parsed) != uuid) {
    return std::unexpected(VimraError::index(fmt::format("invalid index uuid {}", uuid)));
  }
  const objstore::Path dir = indices_dir.child(uuid);
  const objstore::Path index_path = dir.child(kIndexFileName);
  VIMRA_ASSIGN_OR_RETURN(auto config, io::SchedulerConfig::for_store(*store));
  VIMRA_ASSIGN_OR_RETURN(auto scheduler, io::ScanScheduler::make(store, config));
  VIMRA_ASSIGN_OR_RETURN(auto index_file, scheduler->open_file(index_path, 0));
  VIMRA_ASSIGN_OR_RETURN(auto reader, datafile::FileReader::open_cached(std::move(index_file), metadata_cache, {}));
  const arrow::Metadata& meta = reader->metadata()->file_schema->metadata;
  IvfIndexParts<Q> parts;
  VIMRA_ASSIGN_OR_RETURN(const std::string* record, ivf_detail::metadata_value(meta, "vimra:index"));
  VIMRA_ASSIGN_OR_RETURN(VectorIndexMetadata described, VectorIndexMetadata::from_json(*record));
  VIMRA_ASSIGN_OR_RETURN(parts.distance_type, linalg::parse_distance_type(described.distance_type));
  VIMRA_ASSIGN_OR_RETURN(parts.ivf, read_ivf_model(*reader, IvfFile::Index));
  VIMRA_ASSIGN_OR_RETURN(const std::string* subs, ivf_detail::metadata_value(meta, SubIndexTraits<S>::kMetadataKey));
  VIMRA_ASSIGN_OR_RETURN(parts.sub_index_metadata, ivf_detail::string_array(*subs));
  VIMRA_ASSIGN_OR_RETURN(auto aux_file, scheduler->open_file(dir.child(kAuxiliaryFileName), 0));
  VIMRA_ASSIGN_OR_RETURN(auto aux_reader, datafile::FileReader::open_cached(std::move(aux_file), metadata_cache, {}));
  VIMRA_ASSIGN_OR_RETURN(parts.storage, IvfQuantizationStorage<Q>::open(std::move(aux_reader), std::move(frag_reuse_index)));
  parts.uri = index_path.as_str();
  parts.uuid = std::string(uuid);
  parts.reader = std::move(reader);
  parts.index_cache = std::move(index_cache);
  return create(std::move(parts));
}

template <typename S, typename Q>
std::string IVFIndex<S, Q>::debug_string() const {
  // A lock held at this moment, by a load on another thread, shows as such; the text never waits.
  const std::string locks = debug::list(partition_locks_, [](const std::shared_ptr<std::mutex>& m) {
    std::unique_lock held(*m, std::try_to_lock);
    return std::string(held.owns_lock() ? "Mutex { data: () }" : "Mutex { data: <locked> }");
  });
  return fmt::format(
      "IVFIndex {{ uri: {}, uuid: {}, ivf: {}, reader: {}, sub_index_metadata: {}, storage: {}, "
      "partition_locks: PartitionLoadLock {{ partition_locks: {} }}, distance_type: {}, index_cache: {}, "
      "_marker: ({}, {}) }}",
      uri_, uuid_, ivf_.debug_string(), reader_->debug_string(), debug::list(sub_index_metadata_),
      storage_.debug_string(), locks, ivf_detail::distance_name(distance_type_), index_cache_.prefix(), kTypeName<S>,
      kTypeName<Q>);
}

template <typename S, typename Q>
size_t IVFIndex<S, Q>::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = vimra::deep_size_of_children(uri_, ctx) + vimra::deep_size_of_children(uuid_, ctx);
  n += ivf_.deep_size_of_children(ctx) + storage_.ivf().deep_size_of_children(ctx);
  n += QuantizerTraits<Q>::extra_memory(storage_.metadata());
  n += vimra::deep_size_of_children(sub_index_metadata_, ctx);
  return n;
}

template <typename S, typename Q>
size_t IVFIndex<S, Q>::deep_size_of() const {
  return index_deep_size(*this);
}

template <typename S, typename Q>
Result<nlohmann::json> IVFIndex<S, Q>::statistics() const {
  nlohmann::json partitions = nlohmann::json::array();
  for (size_t p = 0; p < total_partitions(); ++p) partitions.push_back({{"size", ivf_.lengths[p]}});
  if (ivf_.centroids == nullptr) return std::unexpected(VimraError::index("IVF centroids are missing"));
  VIMRA_ASSIGN_OR_RETURN(nlohmann::json centroids, ivf_detail::centroid_lists(*ivf_.centroids));
  nlohmann::json sub_index = nlohmann::json::object();
  for (const std::string& text : sub_index_metadata_) {
    if (text.empty()) continue;
    VIMRA_ASSIGN_OR_RETURN(sub_index, ivf_detail::json_object(text));
    break;
  }
  // Text that does not parse keeps the reader's error; only a value that is not a map is
  // this record's own failure.
  VIMRA_ASSIGN_OR_RETURN(nlohmann::json storage, ivf_detail::json_value(storage_.metadata().to_json()));
  if (!storage.is_object()) return std::unexpected(VimraError::internal("failed to get storage metadata"));
  for (auto& [key, value] : storage.items()) sub_index[key] = value;
  constexpr bool hnsw = SubIndexTraits<S>::kType == SubIndexType::Hnsw;
  sub_index["index_type"] = hnsw ? std::string("HNSW") : std::string(to_string(QuantizerTraits<Q>::kType));
  const bool product = QuantizerTraits<Q>::kType == QuantizationType::Product;
  sub_index["metric_type"] = product && distance_type_ == DistanceType::Cosine ? std::string("l2")
                                                                                : ivf_detail::distance_name(distance_type_);
  for (const char* key : {"codebook_position", "codebook", "codebook_tensor"}) sub_index.erase(key);
  nlohmann::json out = nlohmann::json::object();
  out["index_type"] = index_type_name(SubIndexTraits<S>::kType, QuantizerTraits<Q>::kType);
  out["uuid"] = uuid_;
  out["uri"] = uri_;
  out["metric_type"] = ivf_detail::distance_name(distance_type_);
  out["num_partitions"] = static_cast<uint64_t>(ivf_.centroids->length());
  out["sub_index"] = std::move(sub_index);
  out["partitions"] = std::move(partitions);
  out["centroids"] = std::move(centroids);
  out["loss"] = ivf_.loss && std::isfinite(*ivf_.loss) ? nlohmann::json(*ivf_.loss) : nlohmann::json(nullptr);
  out["index_file_version"] = "V3";
  return out;
}

template <typename S, typename Q>
Result<RoaringBitmap> IVFIndex<S, Q>::calculate_included_frags() const {
  // Nothing calls these on this index; a call is refused, not a stop of the whole process.
  return std::unexpected(VimraError::not_supported(
      "not implemented: this method is only needed for migrating older manifests, not for this new index"));
}

template <typename S, typename Q>
Result<arrow::RecordBatch> IVFIndex<S, Q>::search(const VectorQuery&, const PreFilterRef&, MetricsCollector&) const {
  // A call is refused, not a stop of the process: queries search partition by partition.
  return std::unexpected(VimraError::not_supported(
      "not implemented: IVFIndex not currently used as sub-index and top-level indices do partition-aware search"));
}

template <typename S, typename Q>
Result<NearestPartitions> IVFIndex<S, Q>::find_partitions(const VectorQuery& query) const {
  if (query.key == nullptr) return std::unexpected(VimraError::invalid_input("a vector query without a key"));
  const uint64_t nprobes = query.maximum_nprobes.value_or(total_partitions());
  const DistanceType dt = distance_type_ == DistanceType::Cosine ? DistanceType::L2 : distance_type_;
  return ivf_.find_partitions(*query.key, nprobes, dt);
}

template <typename S, typename Q>
Result<std::shared_ptr<const typename IVFIndex<S, Q>::Entry>> IVFIndex<S, Q>::load_entry(
    uint64_t partition_id, bool write_cache, MetricsCollector& metrics) const {
  const ivf_detail::PartitionDigits key(partition_id);
  if (auto hit = cached_entry(partition_id, key.view())) return hit;
  metrics.record_part_load();
  if (partition_id >= total_partitions()) {
    return std::unexpected(VimraError::index(
        fmt::format("partition id {} is out of range of {} partitions", partition_id, total_partitions())));
  }
  std::lock_guard lock(*partition_locks_[partition_id]);
  if (auto hit = partition_keys_.get(key.view())) return hit;
  auto [first, end] = ivf_.row_range(partition_id);
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, ivf_detail::read_rows(*reader_, first, end));
  // The partition's own sub-index metadata in place of the file-wide array.
  arrow::Metadata meta = rows.schema()->metadata();
  meta[std::string(SubIndexTraits<S>::kMetadataKey)] = sub_index_metadata_[partition_id];
  VIMRA_ASSIGN_OR_RETURN(auto sub, SubIndexTraits<S>::load(rows.with_schema_metadata(std::move(meta))));
  VIMRA_ASSIGN_OR_RETURN(Storage storage, storage_.load_partition(partition_id));
  if (auto nodes = SubIndexTraits<S>::nodes(sub); nodes && *nodes != QuantizerTraits<Q>::rows(storage)) {
    return std::unexpected(VimraError::index(fmt::format("corrupt IVF index {}: partition {} has a graph of {} nodes over {} rows",
                                                         uuid_, partition_id, *nodes, QuantizerTraits<Q>::rows(storage))));
  }
  std::shared_ptr<const NodeBlocks> blocks;
  if constexpr (SubIndexTraits<S>::kType == SubIndexType::Hnsw) {
    if (sub != nullptr) blocks = NodeBlocks::pack(sub->graph(), storage);
    // The blocks hold a copy of every vector (or row of codes) beside its list, in graph
    // order, where a search reads them; the storage then serves its rows from that copy and
    // lets go of its own, so that a loaded partition holds and weighs them once. A row-order
    // column is built again only where a caller asks for the storage's batches (the
    // partition reader, a remap). With only the bottom slots dropped, ann_search_bench's
    // 200,000 x 128 vectors in 64 partitions weigh 284.8 MB in the index cache as
    // IVF_HNSW_FLAT (448.2 MB with both copies) and 203.5 MB as IVF_HNSW_SQ (274.2 MB), at
    // the same search speed. Serving the blocks' lists and the storage's vectors apart
    // instead held the vectors once too, but its one-thread HNSW searches ran 10-15% slower.
    if constexpr (requires(PlacedRows rows) { storage.place_rows(rows); }) {
      if (blocks != nullptr) storage.place_rows(NodeBlocks::placed_rows(blocks));
    }
    // A search with the blocks reads every list from them (the upper levels' too): the
    // graph's nodes, with their ranked lists, their id lists and the bottom slots, would be
    // held and weighed for nothing, and the entry's searches always pass its blocks. An
    // IVF_HNSW index is never remapped, so nothing writes a loaded graph out again. Letting
    // them go takes ann_search_bench's index cache from 285.2 MB to 138.2 MB for 102.4 MB of
    // vectors as IVF_HNSW_FLAT, and from 204.5 MB to 57.4 MB as IVF_HNSW_SQ.
    if (blocks != nullptr) release_lists(sub->graph());
  }
  // The count of a partition many queries probe at once moves between their cores: it lives
  // in a block of its own, not on the cache line of the entry's fields every search reads.
  auto entry = std::shared_ptr<const Entry>(new Entry(std::move(sub), std::move(storage), std::move(blocks)),
                                            EntryRetirement{slots_, partition_id});
  if (write_cache) partition_keys_.insert(key.view(), entry);
  return entry;
}

template <typename S, typename Q>
Result<std::shared_ptr<const PartitionCacheEntry>> IVFIndex<S, Q>::load_partition(uint64_t partition_id,
                                                                                  bool write_cache,
                                                                                  MetricsCollector& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(auto entry, load_entry(partition_id, write_cache, metrics));
  return std::shared_ptr<const PartitionCacheEntry>(std::move(entry));
}

template <typename S, typename Q>
void IVFIndex<S, Q>::EntryRetirement::operator()(const Entry* entry) const {
  auto clear = [&](SlotTable& t) {
    if (partition_id >= t.size) return;
    const Entry* published = entry;
    t.slots[partition_id].entry.compare_exchange_strong(published, nullptr, std::memory_order_seq_cst);
  };
  clear(*table);
  {
    std::lock_guard lock(adopters->mu);
    for (const auto& other : adopters->tables) clear(*other);
  }
  retire_partition(entry, [](const void* object) { delete static_cast<const Entry*>(object); });
}

template <typename S, typename Q>
const typename IVFIndex<S, Q>::Entry* IVFIndex<S, Q>::slotted_entry(uint64_t partition_id) const {
  if (partition_id >= slots_->size) return nullptr;
  const PartitionSlot& slot = slots_->slots[partition_id];
  const Entry* entry = slot.entry.load(std::memory_order_acquire);
  // No removal since the slot was filled: the cache still holds the entry.
  if (entry == nullptr || slot.removals.load(std::memory_order_relaxed) != removals_->load(std::memory_order_acquire)) {
    return nullptr;
  }
  return entry;
}

template <typename S, typename Q>
std::shared_ptr<const typename IVFIndex<S, Q>::Entry> IVFIndex<S, Q>::fill_slot(uint64_t partition_id,
                                                                                std::string_view key) const {
  uint64_t removals = 0;
  std::shared_ptr<const Entry> hit = partition_keys_.get(key, removals);
  // The count held here keeps the entry from being freed, and so its slot from being
  // cleared, until the entry is published. An entry another opening of the index loaded into
  // the shared cache learns of this table first, so that its freeing clears this slot too.
  const EntryRetirement* retirement = hit != nullptr ? std::get_deleter<EntryRetirement>(hit) : nullptr;
  if (retirement != nullptr && retirement->table != slots_) {
    std::lock_guard lock(retirement->adopters->mu);
    auto& tables = retirement->adopters->tables;
    if (std::find(tables.begin(), tables.end(), slots_) == tables.end()) tables.push_back(slots_);
  }
  if (retirement != nullptr && partition_id < slots_->size) {
    PartitionSlot& slot = slots_->slots[partition_id];
    slot.removals.store(removals, std::memory_order_relaxed);
    slot.entry.store(hit.get(), std::memory_order_release);
  }
  return hit;
}

template <typename S, typename Q>
std::shared_ptr<const typename IVFIndex<S, Q>::Entry> IVFIndex<S, Q>::cached_entry(uint64_t partition_id,
                                                                                   std::string_view key) const {
  {
    ReadPin pin;
    if (const Entry* entry = slotted_entry(partition_id)) {
      // A count from the entry itself; none when its last count is already gone. The cache
      // counts the hit it would have counted for the lookup.
      if (auto held = entry->weak_from_this().lock()) {
        lookups_->hit();
        return std::static_pointer_cast<const Entry>(std::move(held));
      }
    }
  }
  return fill_slot(partition_id, key);
}

template <typename S, typename Q>
bool IVFIndex<S, Q>::partition_in_memory(size_t partition_id) const {
  {
    ReadPin pin;
    if (slotted_entry(partition_id) != nullptr) {
      lookups_->hit();
      return true;
    }
  }
  return fill_slot(partition_id, ivf_detail::PartitionDigits(partition_id).view()) != nullptr;
}

template <typename S, typename Q>
void IVFIndex<S, Q>::preload_partition(size_t partition_id, MetricsCollector& metrics) const {
  (void)load_entry(partition_id, true, metrics);
}

template <typename S, typename Q>
void IVFIndex<S, Q>::prefetch_partition(size_t partition_id, bool table_only) const {
  if (partition_id >= slots_->size) return;
  const PartitionSlot& slot = slots_->slots[partition_id];
  if (table_only) {
    __builtin_prefetch(&slot);
    return;
  }
  // The entry's address only, never what it holds: a prefetch of memory since freed asks
  // for lines no one reads, and faults on nothing.
  const char* entry = reinterpret_cast<const char*>(slot.entry.load(std::memory_order_relaxed));
  if (entry == nullptr) return;
  for (size_t at = 0; at < sizeof(Entry); at += 64) __builtin_prefetch(entry + at);
}

template <typename S, typename Q>
Result<arrow::RecordBatch> IVFIndex<S, Q>::search_in_partition(size_t partition_id, const VectorQuery& asked,
                                                               const PreFilterRef& prefilter,
                                                               MetricsCollector& metrics) const {
  // The product and scalar codes of a Cosine index hold unit vectors under L2, whose squared
  // distance is twice 1 - cosine similarity: searched on that scale (its bounds too) and
  // reported halved, as the flat search reports Cosine (the answer was on twice its scale).
  constexpr bool kCodesUnderL2 = std::is_same_v<Q, ProductQuantizer> || std::is_same_v<Q, ScalarQuantizer>;
  const bool halve = kCodesUnderL2 && distance_type_ == DistanceType::Cosine;
  std::optional<VectorQuery> doubled;
  if (halve && (asked.lower_bound || asked.upper_bound)) {
    doubled = asked;
    if (doubled->lower_bound) *doubled->lower_bound *= 2;
    if (doubled->upper_bound) *doubled->upper_bound *= 2;
  }
  const VectorQuery& query = doubled ? *doubled : asked;
  // A partition in its slot is read under a pin, without a count: many queries at once probe
  // the same partitions, and every count taken and dropped on the entry's shared count moves
  // its cache line between their cores. A search that may wait (for a read, a prefilter or
  // the CPU pool) holds a count instead, so that no pin lasts through a wait.
  std::optional<ReadPin> pin;
  pin.emplace();
  const Entry* entry = slotted_entry(partition_id);
  std::shared_ptr<const Entry> loaded_here;
  // The entry from the slot counts the cache hit of this load once, when it is relied on.
  bool counted = false;
  auto hold = [&]() -> Status {
    if (entry != nullptr) {
      if (auto held = entry->weak_from_this().lock()) {
        loaded_here = std::static_pointer_cast<const Entry>(std::move(held));
        if (!counted) lookups_->hit();
        counted = true;
      }
    }
    pin.reset();
    if (loaded_here == nullptr) {
      VIMRA_ASSIGN_OR_RETURN(loaded_here, load_entry(partition_id, true, metrics));
    }
    entry = loaded_here.get();
    return {};
  };
  if (entry == nullptr || prefilter != nullptr) {
    VIMRA_TRY(hold());
  } else {
    lookups_->hit();
    counted = true;
  }
  if (prefilter != nullptr) VIMRA_TRY(prefilter->wait_for_ready());
  if (query.key == nullptr) return std::unexpected(VimraError::invalid_input("a vector query without a key"));
  // The rows the search measures: every row of a flat scan; for a graph no more than a beam
  // of ef reaches through level 0's lists of 2m, however large the partition.
  uint64_t measured = partition_rows(partition_id);
  if constexpr (SubIndexTraits<S>::kType == SubIndexType::Hnsw) {
    const Entry* graph_entry = entry;
    if (graph_entry->index != nullptr) {
      const uint64_t k = ivf_detail::saturating_mul(query.k, query.refine_factor.value_or(1));
      const uint64_t ef = query.ef ? *query.ef : k + std::min(k / 2, std::numeric_limits<uint64_t>::max() - k);
      const uint64_t degree = ivf_detail::saturating_mul(2, graph_entry->index->params().m);
      measured = std::min(measured, ivf_detail::saturating_mul(ef, degree));
    }
  }
  // The key searched: the query's, or for codes of residuals the key's residual. A residual
  // of 32-bit floats a flat partition search takes as its values is made in this thread's
  // room, not as an array of its own (four allocations of every probed partition).
  arrow::ArrayRef key = query.key;
  thread_local std::vector<float> residual_of_thread;
  std::vector<float> residual;
  bool in_place = false;
  struct GiveBack {
    std::vector<float>& residual;
    ~GiveBack() {
      if (residual.capacity() != 0 && residual.capacity() <= kKeptSearchRoom) residual_of_thread = std::move(residual);
    }
  } give_back{residual};
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    // The codes are of residuals under L2 (and Cosine, searched as L2): so is the key.
    if (distance_type_ == DistanceType::L2 || distance_type_ == DistanceType::Cosine) {
      if (ivf_.centroids == nullptr) {
        return std::unexpected(VimraError::index(fmt::format("partition centroid {} does not exist", partition_id)));
      }
      const arrow::FixedSizeListArray& centroids = *ivf_.centroids;
      const arrow::Array& values = *centroids.values();
      const int64_t dim = centroids.value_length();
      if (values.type_id() == arrow::TypeId::Float32 && query.key->type_id() == arrow::TypeId::Float32 &&
          query.key->length() == dim && query.key->null_count() == 0 && values.null_count() == 0 &&
          static_cast<int64_t>(partition_id) < centroids.length() &&
          centroids.value_offset(static_cast<int64_t>(partition_id)) + dim <= values.length()) {
        // 32-bit floats without nulls: the element-wise difference, as the subtraction kernel
        // gives it, without its dispatch and the centroid's slice.
        std::span<const float> given = arrow::as<arrow::Float32Array>(*query.key).values();
        const float* c = arrow::as<arrow::Float32Array>(values).values().data() +
                         centroids.value_offset(static_cast<int64_t>(partition_id));
        if constexpr (SubIndexTraits<S>::kType == SubIndexType::Hnsw) {
          std::vector<float> r(static_cast<size_t>(dim));
          for (size_t i = 0; i < r.size(); ++i) r[i] = given[i] - c[i];
          key = arrow::Float32Array::from_vector(std::move(r));
        } else {
          residual = std::move(residual_of_thread);
          residual.resize(static_cast<size_t>(dim));
          for (size_t i = 0; i < residual.size(); ++i) residual[i] = given[i] - c[i];
          in_place = true;
        }
      } else {
        auto centroid = ivf_.centroids->value(static_cast<int64_t>(partition_id));
        VIMRA_ASSIGN_OR_RETURN(key, arrow::compute::sub(query.key, centroid));
      }
    }
  }
  // The search over an entry and a query that outlive it: on the calling task they are this
  // call's own, on the CPU pool the spawned work's copies.
  auto search = [](const VectorQuery& q, const auto& key, const Entry* entry,
                   const PreFilter* prefilter) -> Result<std::pair<arrow::RecordBatch, ivf_detail::WorkCounts>> {
    const uint64_t k = ivf_detail::saturating_mul(q.k, q.refine_factor.value_or(1));
    SearchWorkCounters counters;
    auto done = [&](arrow::RecordBatch found) {
      return std::pair{std::move(found),
                       ivf_detail::WorkCounts{counters.parts_loaded, counters.indices_loaded, counters.comparisons}};
    };
    if constexpr (SubIndexTraits<S>::kType == SubIndexType::Hnsw) {
      HnswSearchParams params;
      params.ef = q.ef ? *q.ef : static_cast<size_t>(k + std::min(k / 2, std::numeric_limits<uint64_t>::max() - k));
      params.lower_bound = q.lower_bound;
      params.upper_bound = q.upper_bound;
      return done(VIMRA_TRY(
          entry->index->search(key, static_cast<size_t>(k), params, entry->storage, prefilter, entry->blocks.get())));
    } else {
      return done(VIMRA_TRY(FlatIndex::search(key, static_cast<size_t>(k), q.lower_bound, q.upper_bound,
                                              entry->storage, prefilter, counters)));
    }
  };
  // A small search is run on the calling task: handing it to the CPU pool and waiting for
  // it would cost more than the search. (Every search on a CPU task gives the same rows; run
  // here, ann_search_bench's partitions of ~200 rows answer IVF_FLAT at 12,699 and IVF_PQ at
  // 17,061 queries/s on one thread with nprobe 8, beside FAISS's 7,772 and 10,411.)
  const uint64_t values = ivf_detail::saturating_mul(measured, std::max<uint64_t>(ivf_.dimension(), 1));
  using Done = std::pair<arrow::RecordBatch, ivf_detail::WorkCounts>;
  VIMRA_ASSIGN_OR_RETURN(Done done, ([&]() -> Result<Done> {
                           if (values <= ivf_detail::kInlinePartitionValues) {
                             auto here = [&] {
                               if constexpr (std::is_same_v<Q, ProductQuantizer> &&
                                             SubIndexTraits<S>::kType != SubIndexType::Hnsw) {
                                 if (in_place) {
                                   return search(query, std::span<const float>(residual), entry, prefilter.get());
                                 }
                               }
                               return search(query, *key, entry, prefilter.get());
                             };
                             return vimra::detail::run_cpu_work<Done>(here, std::source_location::current());
                           }
                           VIMRA_TRY(hold());
                           if (in_place) key = arrow::Float32Array::from_vector(residual);
                           return join(spawn_cpu([search, q = query, key, loaded = loaded_here, prefilter] {
                             return search(q, *key, loaded.get(), prefilter.get());
                           }));
                         }()));
  metrics.record_parts_loaded(done.second.parts_loaded);
  metrics.record_index_loads(done.second.indices_loaded);
  metrics.record_comparisons(done.second.comparisons);
  if (halve && done.first.num_columns() == 2) {
    const auto& found = arrow::as<arrow::Float32Array>(*done.first.column(0));
    std::vector<float> half(found.values().begin(), found.values().end());
    for (float& d : half) d *= 0.5f;
    return VIMRA_TRY(arrow::RecordBatch::try_new(done.first.schema(), {arrow::Float32Array::from_vector(std::move(half)),
                                                                        done.first.column(1)}));
  }
  return std::move(done.first);
}

template <typename S, typename Q>
Result<std::shared_ptr<const VectorSearchIndex>> IVFIndex<S, Q>::load(io::ReaderRef, uint64_t, uint64_t) const {
  return std::unexpected(VimraError::index("Flat index does not support load"));
}

template <typename S, typename Q>
Result<std::shared_ptr<const VectorSearchIndex>> IVFIndex<S, Q>::load_partition(io::ReaderRef reader, uint64_t offset,
                                                                                uint64_t length, uint64_t) const {
  return load(std::move(reader), offset, length);
}

template <typename S, typename Q>
Result<sql::SendableRecordBatchStream> IVFIndex<S, Q>::partition_reader(size_t partition_id, bool with_vector,
                                                                        MetricsCollector& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const PartitionCacheEntry> loaded, load_partition(partition_id, false, metrics));
  auto entry = std::dynamic_pointer_cast<const Entry>(loaded);
  if (entry == nullptr) return std::unexpected(VimraError::internal("failed to downcast partition entry"));
  std::vector<arrow::RecordBatch> batches = entry->storage.to_batches();
  if (batches.empty()) return std::unexpected(VimraError::internal("a partition storage of no batch"));
  arrow::SchemaRef schema = batches.front().schema();
  if (!with_vector) {
    VIMRA_ASSIGN_OR_RETURN(size_t at, schema->try_index_of(kRowIdColumn));
    schema = std::make_shared<const arrow::Schema>(arrow::Fields{schema->field(at)}, schema->metadata());
  }
  // A batch that cannot be projected is an item carrying the Arrow error, in its place.
  std::vector<sql::BatchResult> items;
  for (const auto& b : batches) {
    auto projected = RecordBatchExt::project_by_schema(b, *schema);
    if (projected) {
      items.emplace_back(std::optional(std::move(*projected)));
    } else {
      items.emplace_back(std::unexpected(sql::SqlError::from_arrow(projected.error())));
    }
  }
  return ivf_detail::partition_items_stream(std::move(schema), std::move(items));
}

template <typename S, typename Q>
Result<sql::SendableRecordBatchStream> IVFIndex<S, Q>::to_batch_stream(bool) const {
  // Refused rather than stopping the process, as are row_ids below.
  return std::unexpected(VimraError::not_supported("not implemented: this method is for only sub index"));
}

template <typename S, typename Q>
Result<std::vector<uint64_t>> IVFIndex<S, Q>::row_ids() const {
  return std::unexpected(VimraError::not_supported("not yet implemented: this method is for only IVF_HNSW_* index"));
}

template <typename S, typename Q>
Status IVFIndex<S, Q>::remap(const RowIdMap&) const {
  return std::unexpected(VimraError::index("Remapping IVF in this way not supported"));
}

template <typename S, typename Q>
Result<Quantizer> IVFIndex<S, Q>::quantizer() const {
  auto q = QuantizerTraits<Q>::quantizer_of(storage_.metadata(), storage_.distance_type());
  // Metadata that yields no quantizer is an error of this call, not a stop of the process.
  if (!q) return std::unexpected(std::move(q).error().with_context("the index's quantizer cannot be rebuilt"));
  return Quantizer(*std::move(q));
}

template <typename S, typename Q>
Status IVFIndex<S, Q>::remap_to(io::ObjectStoreRef store, const RowIdMap& mapping, const std::string&,
                                const objstore::Path& index_dir) const {
  if constexpr (SubIndexTraits<S>::kType == SubIndexType::Hnsw) {
    return std::unexpected(VimraError::index(fmt::format(
        "Remapping is not supported for index type {}", index_type_name(SubIndexTraits<S>::kType, QuantizerTraits<Q>::kType))));
  } else {
    // The index's own quantizer (what quantizer() gives, taken in its concrete kind).
    auto rebuilt = QuantizerTraits<Q>::quantizer_of(storage_.metadata(), storage_.distance_type());
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error().with_context("the index's quantizer cannot be rebuilt"));
    std::optional<Q> q(*std::move(rebuilt));
    // One copy of the mapping, shared by every partition's task; the tasks hold the index.
    auto map = std::make_shared<const RowIdMap>(mapping);
    auto self = this->shared_from_this();
    const size_t n = total_partitions();
    using Item = PartitionBuildResult<S, Q>;
    auto works = rt::stream_from_fn<Work<Item>, VimraError>(
        [self, map, n, p = size_t{0}]() mutable -> Result<std::optional<Work<Item>>> {
          if (p == n) return std::nullopt;
          return std::optional<Work<Item>>([self, map, id = p++]() -> Result<Item> {
            NoOpMetricsCollector none;
            VIMRA_ASSIGN_OR_RETURN(auto entry, self->load_entry(id, false, none));
            VIMRA_ASSIGN_OR_RETURN(Storage storage, entry->storage.remap(*map));
            return Item(BuiltPartition<S, Q>{std::move(storage), entry->index, 0.0});
          });
        });
    auto stream = ordered_window<Item>(std::move(works), get_num_compute_intensive_cpus());
    return merge_partitions<S, Q>(*store, index_dir, std::optional<IvfModel>(ivf_), q, distance_type_, nullptr,
                                  std::move(stream));
  }
}

// ---- the merge ----

template <typename S, typename Q>
Status merge_partitions(const io::ObjectStore& store, const objstore::Path& index_dir,
                        const std::optional<IvfModel>& ivf, const std::optional<Q>& quantizer,
                        DistanceType distance_type, const ShuffleReader* shuffle_reader,
                        PartitionResultStream<S, Q> partitions) {
  using QT = QuantizerTraits<Q>;
  using ST = SubIndexTraits<S>;
  if (!ivf) return std::unexpected(VimraError::invalid_input("IVF not set before merge partitions"));
  if (!quantizer) return std::unexpected(VimraError::invalid_input("quantizer not set before merge partitions"));
  if (ivf->centroids == nullptr) {
    return std::unexpected(VimraError::invalid_input("the IVF model has no centroids to merge partitions under"));
  }
  VIMRA_TRY(QT::check_storable(*quantizer));
  const Q q = *quantizer;
  const size_t n = ivf->num_partitions();

  auto open = [&](std::string_view name, const arrow::Schema& schema) -> Result<std::unique_ptr<datafile::V2FileWriter>> {
    VIMRA_ASSIGN_OR_RETURN(Schema engine, Schema::try_from_arrow(schema));
    VIMRA_ASSIGN_OR_RETURN(auto object, store.create(index_dir.child(name)));
    return datafile::V2FileWriter::try_new(std::move(object), std::move(engine), {});
  };
  const arrow::Schema aux_schema(arrow::Fields{row_id_field(), QT::code_field(q)});
  VIMRA_ASSIGN_OR_RETURN(auto aux, open(kAuxiliaryFileName, aux_schema));
  VIMRA_ASSIGN_OR_RETURN(auto idx, open(kIndexFileName, *ST::schema()));

  IvfModel storage_ivf = IvfModel::empty();
  IvfModel index_ivf = IvfModel::create(ivf->centroids, ivf->loss);
  std::vector<std::string> texts;
  texts.reserve(n);
  double loss = 0.0;
  size_t items = 0;
  for (;;) {
    using Item = std::optional<PartitionBuildResult<S, Q>>;
    VIMRA_ASSIGN_OR_RETURN(Item item, partitions->next());
    if (!item) break;
    if (++items > n) {
      return std::unexpected(VimraError::internal(fmt::format("more partition results than the {} partitions", n)));
    }
    if (!*item) {
      loss += (*item).empty_loss;
      storage_ivf.add_partition(0);
      index_ivf.add_partition(0);
      texts.emplace_back();
      continue;
    }
    BuiltPartition<S, Q>& built = **item;
    loss += built.loss;
    if (QT::rows(built.storage) == 0) {
      storage_ivf.add_partition(0);
    } else {
      std::vector<arrow::RecordBatch> batches = built.storage.to_batches();
      arrow::RecordBatch one = batches.front();
      if (batches.size() > 1) {
        VIMRA_ASSIGN_OR_RETURN(one, arrow::compute::concat_batches(batches.front().schema(), batches));
      }
      VIMRA_TRY(aux->write_batch(one));
      storage_ivf.add_partition(static_cast<uint32_t>(one.num_rows()));
    }
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sub, ST::to_batch(built.index));
    if (sub.num_rows() == 0) {
      index_ivf.add_partition(0);
      texts.emplace_back();
    } else {
      VIMRA_TRY(idx->write_batch(sub));
      index_ivf.add_partition(static_cast<uint32_t>(sub.num_rows()));
      const auto& meta = sub.schema()->metadata();
      auto it = meta.find(std::string(ST::kMetadataKey));
      texts.push_back(it == meta.end() ? std::string() : it->second);
    }
  }
  // Fewer results than centroids (an empty stream included) would write a model whose
  // partitions its files lack, an index no open accepts: nothing is finished then.
  if (items != n) {
    return std::unexpected(
        VimraError::internal(fmt::format("the partition stream gave {} results for {} partitions", items, n)));
  }
  if (shuffle_reader != nullptr) {
    if (auto total = shuffle_reader->total_loss()) loss += *total;
    index_ivf.loss = loss;
  }

  auto add_buffer = [](datafile::V2FileWriter& w, const std::vector<uint8_t>& bytes) -> Result<uint32_t> {
    return w.append_global_buffer(std::span<const uint8_t>(bytes.data(), bytes.size()));
  };
  auto encode = [](const Ivf& proto) {
    std::vector<uint8_t> out(proto.ByteSizeLong());
    if (!out.empty()) proto.SerializeWithCachedSizesToArray(out.data());
    return out;
  };
  VIMRA_ASSIGN_OR_RETURN(Ivf storage_proto, storage_ivf.to_proto());
  aux->put_schema_metadata("distance_type", std::string(linalg::to_string(distance_type)));
  VIMRA_ASSIGN_OR_RETURN(uint32_t storage_buffer, add_buffer(*aux, encode(storage_proto)));
  aux->put_schema_metadata("vimra:ivf", std::to_string(storage_buffer));
  typename QT::Metadata record = QT::metadata_of(q);
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> codebook, record.extra_metadata());
    if (codebook) {
      VIMRA_ASSIGN_OR_RETURN(uint32_t at, add_buffer(*aux, *codebook));
      record.set_buffer_index(at);
    }
  }
  aux->put_schema_metadata("storage_metadata", nlohmann::json::array({record.to_json()}).dump());

  VIMRA_ASSIGN_OR_RETURN(Ivf index_proto, index_ivf.to_proto());
  const VectorIndexMetadata described{index_type_name(ST::kType, QT::kType), std::string(linalg::to_string(distance_type))};
  idx->put_schema_metadata("vimra:index", described.to_json());
  VIMRA_ASSIGN_OR_RETURN(uint32_t index_buffer, add_buffer(*idx, encode(index_proto)));
  idx->put_schema_metadata("vimra:ivf", std::to_string(index_buffer));
  idx->put_schema_metadata(std::string(ST::kMetadataKey), nlohmann::json(texts).dump());
  VIMRA_TRY(aux->finish());
  VIMRA_TRY(idx->finish());
  return {};
}

}  // namespace vimra::index
