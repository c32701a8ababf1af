/*
 * Opens a stored full-text index and hands every write to an InvertedIndexBuilder. Loading reads
 * the parameters and partition list from the metadata file, loads the partitions in a bounded
 * window and builds the analyzer from the same parameters. Update and remap go through
 * `new_builder`, which starts from the existing partitions, while a fresh build starts the same
 * builder empty. Results are written to a destination store, and the opened index stays unchanged
 * because these methods are const. The first error ends any of these operations and is returned to
 * the caller.
 */
#include "vimra-index/scalar/inverted/index.h"

#include <fmt/format.h>

#include "platform/json/value.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/json_error.h"
#include "vimra-core/tasks.h"

namespace vimra::index {

namespace {

// Parses a JSON array of unsigned integers, so "[0,2,5]" gives {0, 2, 5}. Order and repeats are
// kept, and the caller rejects repeats. One entry that does not convert fails the whole read. An
// empty array gives no ids, which loads as an index without partitions.
Result<std::vector<uint64_t>> read_partition_ids(const std::string& text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto items = VIMRA_TRY(json::to_array(doc.root()));
  std::vector<uint64_t> ids;
  for (const json::Value& v : *items) {
    auto id = VIMRA_TRY(json::to_u64(v));
    ids.push_back(id);
  }
  VIMRA_TRY(doc.finish());
  return ids;
}

}  // namespace

Result<std::shared_ptr<const InvertedIndex>> InvertedIndex::load(IndexStoreRef store,
                                                                 std::shared_ptr<const FragReuseIndex> frag_reuse,
                                                                 const VimraCache& index_cache) {
  auto metadata_file = store->open_index_file("metadata.vimra");
  // A metadata file that cannot be opened, for whatever reason, means the single-partition
  // layout: its files' own errors are the ones reported.
  if (!metadata_file) {
    VIMRA_ASSIGN_OR_RETURN(auto legacy, InvertedPartition::load_legacy(store, frag_reuse, index_cache));
    // `legacy` pairs the parameters with the partition. The analyzer has to be built here, before
    // the parameters are moved into the index below.
    VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, build_tokenizer(legacy.first));
    std::vector<std::shared_ptr<const InvertedPartition>> parts{
        std::make_shared<const InvertedPartition>(std::move(legacy.second))};
    return std::shared_ptr<const InvertedIndex>(
        new InvertedIndex(std::move(legacy.first), std::move(tokenizer), std::move(parts), std::move(store)));
  }
  auto file = VIMRA_TRY(std::move(metadata_file));
  const arrow::Metadata& metadata = file->schema().metadata;
  auto params_text = metadata.find("params");
  if (params_text == metadata.end()) return std::unexpected(VimraError::index("params not found in metadata"));
  auto params = VIMRA_TRY(InvertedIndexParams::from_json(params_text->second));
  auto ids_text = metadata.find("partitions");
  if (ids_text == metadata.end()) return std::unexpected(VimraError::index("partitions not found in metadata"));
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, read_partition_ids(ids_text->second));
  // A partition listed twice would be searched twice: its documents counted and found twice.
  std::vector<uint64_t> sorted = ids;
  // Sorting brings equal ids together, so {3, 1, 3} becomes {1, 3, 3} and the search stops at 3.
  // It is done on a copy because `ids` must keep the listed order, which is the order the
  // partitions are loaded in.
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
    return std::unexpected(VimraError::index(fmt::format("partition {} is listed twice in the metadata", *dup)));
  }
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, store->io_parallelism());
  size_t next = 0;
  // The generator holds `next` and `ids` by reference, so the stream must not outlive this call.
  // Each work item instead captures by value, so it depends on no local of this function when it
  // runs.
  auto works = rt::stream_from_fn<Work<InvertedPartition>, VimraError>(
      [&]() -> Result<std::optional<Work<InvertedPartition>>> {
        if (next == ids.size()) return std::nullopt;
        const uint64_t id = ids[next++];
        return std::optional<Work<InvertedPartition>>(
            [store, id, frag_reuse, index_cache]() -> Result<InvertedPartition> {
              return InvertedPartition::load(store, id, frag_reuse, index_cache);
            });
      });
  // The lower bound of 1 keeps the window from having no room for work when the store reports a
  // parallelism of 0.
  auto loads = ordered_window<InvertedPartition>(std::move(works), std::max<uint64_t>(1, parallelism));
  std::vector<std::shared_ptr<const InvertedPartition>> parts;
  parts.reserve(ids.size());
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(auto p, loads->next());
    // An empty optional marks the end of the stream. A failed load returns from the function
    // instead, and the partitions collected so far are released.
    if (!p) break;
    parts.push_back(std::make_shared<const InvertedPartition>(std::move(*p)));
  }
  VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, build_tokenizer(params));
  return std::shared_ptr<const InvertedIndex>(
      new InvertedIndex(std::move(params), std::move(tokenizer), std::move(parts), std::move(store)));
}

bool InvertedIndex::is_legacy() const {
  // The size is tested first so that an index without partitions never reads element 0. Such an
  // index counts as partitioned, and `new_builder` then passes an empty id list.
  return partitions_.size() == 1 && partitions_[0]->inverted_list->is_legacy();
}

Result<InvertedIndexBuilder> InvertedIndex::new_builder(FtsBuildLimits limits) const {
  if (!is_legacy()) {
    std::vector<uint64_t> ids;
    for (const auto& p : partitions_) ids.push_back(p->id);
    return InvertedIndexBuilder::create(params_, store_, std::move(ids), limits);
  }
  // The older layout's lists name rows, not documents: carried over into the partitioned
  // layout first, so that an update or a remap keeps what the index holds.
  VIMRA_ASSIGN_OR_RETURN(InvertedIndexBuilder builder, InvertedIndexBuilder::create(params_, nullptr, {}, limits));
  // The partition is loaded a second time because the conversion consumes it, while the one in
  // `partitions_` is const and may be shared with running searches. The load bypasses the cache.
  VIMRA_ASSIGN_OR_RETURN(auto legacy, InvertedPartition::load_legacy(store_, nullptr, VimraCache::no_cache()));
  VIMRA_ASSIGN_OR_RETURN(PartitionBuilder converted, std::move(legacy.second).into_partition_builder());
  VIMRA_TRY(builder.adopt_partition(std::move(converted)));
  return builder;
}

Status InvertedIndex::update_with(sql::SendableRecordBatchStream new_data, const IndexStore& destination,
                                  FtsBuildLimits limits) const {
  VIMRA_ASSIGN_OR_RETURN(InvertedIndexBuilder builder, new_builder(limits));
  return builder.update(std::move(new_data), destination);
}

Status InvertedIndex::remap_with(const RowIdMap& mapping, const IndexStore& destination, FtsBuildLimits limits) const {
  VIMRA_ASSIGN_OR_RETURN(InvertedIndexBuilder builder, new_builder(limits));
  return builder.remap(mapping, destination);
}

Status InvertedIndex::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  // The limits are read first, so bad settings fail before a builder is created or a partition is
  // converted.
  VIMRA_ASSIGN_OR_RETURN(FtsBuildLimits limits, FtsBuildLimits::from_settings());
  return remap_with(mapping, destination, limits);
}

Status InvertedIndex::update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const {
  VIMRA_ASSIGN_OR_RETURN(FtsBuildLimits limits, FtsBuildLimits::from_settings());
  return update_with(std::move(new_data), destination, limits);
}

std::string InvertedIndex::debug_string() const {
  return debug::Struct("InvertedIndex")
      .field("params", params_)
      .field_text("partitions", debug::list(partitions_, [](const auto& p) { return p->debug_string(); }))
      .finish();
}

size_t InvertedIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = 0;
  for (const auto& p : partitions_) {
    // A partition or store reachable by several paths is counted once per context, on its first
    // visit.
    if (ctx.first_visit(p.get())) n += p->memory_size();
  }
  if (store_ && ctx.first_visit(store_.get())) n += store_->deep_size_of_children(ctx);
  return n;
}

Result<nlohmann::json> InvertedIndex::statistics() const {
  uint64_t tokens = 0, docs = 0;
  for (const auto& p : partitions_) {
    // This sums dictionary sizes, so a token present in several partitions counts once in each:
    // dictionaries of 100 and 80 tokens give 180 even if they overlap.
    tokens += p->tokens.len();
    docs += p->docs.len();
  }
  nlohmann::json j;
  j["params"] = params_.to_json_value();
  j["num_tokens"] = tokens;
  j["num_docs"] = docs;
  return j;
}

Status InvertedIndex::prewarm() const {
  for (const auto& p : partitions_) {
    const InvertedListReader& reader = *p->inverted_list;
    // The partition's lists are read in one batch and then cut up by token, which avoids a
    // separate read per list. A failure stops the warming, but lists already inserted stay cached.
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader.read_batch(false));
    for (uint64_t t = 0; t < reader.len(); ++t) {
      auto [start, end] = reader.posting_list_range(static_cast<uint32_t>(t));
      // The range is half open: a list at start 5 and end 8 becomes a slice at offset 5 with
      // length 3.
      VIMRA_ASSIGN_OR_RETURN(PostingList list,
                             PostingList::from_batch(reader, batch.slice(static_cast<int64_t>(start),
                                                                         static_cast<int64_t>(end - start)),
                                                     static_cast<uint32_t>(t)));
      // The key holds only the token number, which starts at 0 in every partition, so keeping
      // partitions apart depends on the cache handle the reader returns.
      reader.index_cache().insert<PostingList>(fmt::format("postings-{}", t),
                                               std::make_shared<const PostingList>(std::move(list)));
    }
  }
  return {};
}

Result<RoaringBitmap> InvertedIndex::calculate_included_frags() const {
  // Always an error, so callers cannot get fragment coverage from this index type.
  return std::unexpected(VimraError::not_supported("not implemented"));
}

Result<ScalarIndexRef> load_inverted_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse,
                                           const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto index, InvertedIndex::load(std::move(store), std::move(frag_reuse), index_cache));
  return ScalarIndexRef(std::move(index));
}

Status train_inverted_index(TrainingSource&& source, const IndexStore& destination, InvertedIndexParams params,
                            const IndexBuildSettings& settings) {
  // The settings are checked before the source is read.
  VIMRA_ASSIGN_OR_RETURN(FtsBuildLimits limits, FtsBuildLimits::from_settings(settings));
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream scan, std::move(source).scan_unordered_chunks(4096));
  return build_index_from_stream(std::move(scan), destination, std::move(params), limits);
}

Status build_index_from_stream(sql::SendableRecordBatchStream data, const IndexStore& destination,
                               InvertedIndexParams params, FtsBuildLimits limits) {
  // With no source store and no partition ids the builder begins empty, so the update that extends
  // an existing index here builds a whole one from `data`.
  VIMRA_ASSIGN_OR_RETURN(InvertedIndexBuilder builder,
                         InvertedIndexBuilder::create(std::move(params), nullptr, {}, limits));
  return builder.update(std::move(data), destination);
}

}  // namespace vimra::index
