#pragma once
// Building a full-text index: parallel workers tokenize batches of documents into
// in-memory partitions and write each one (posting lists, tokens, documents) into the
// builder's scratch store; the merger then combines existing and new partitions into the
// destination and writes "metadata.vimra" last. Updating an index and rewriting it for new
// row ids run on the same builder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/mpmc.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-index/scalar/build_settings.h"
#include "vimra-index/scalar/inverted/doc_set.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-index/scalar/inverted/posting_builder.h"
#include "vimra-index/scalar/inverted/token_set.h"
#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

// The build's tuning values as one build uses them: workers (and channel capacity), and
// in bytes the size at which a worker writes its partition, the posting data a writer
// holds back and the size merged partitions aim at.
struct FtsBuildLimits {
  uint64_t num_shards = 1;
  uint64_t partition_size = uint64_t{256} << 20;
  uint64_t flush_size = uint64_t{16} << 20;
  uint64_t target_size = uint64_t{4096} << 20;
  // From the index build settings (the process's by default); a setting that does not
  // parse, or 0 workers, is refused before any work.
  static Result<FtsBuildLimits> from_settings(const IndexBuildSettings& settings = IndexBuildSettings::from_process());
};

// "part_{id}_{base}": the name of a partition's file.
std::string partition_file(uint64_t id, std::string_view base);

inline constexpr uint64_t kMaxPartitionDocs = 4294967295ull;

// One partition in memory. Token ids and document numbers are dense from 0; posting list t
// belongs to token t.
struct PartitionBuilder {
  PartitionBuilder(uint64_t id, bool with_position) : id(id), with_position(with_position) {}

  uint64_t id;
  bool with_position;
  TokenSet tokens;
  std::vector<PostingListBuilder> posting_lists;
  DocSet docs;

  // The posting-list file, then the token file, then the documents file; the first failure
  // ends the write (files written before stay).
  Status write(const IndexStore& store, uint64_t flush_size);
  Status write_posting_lists(const IndexStore& store, const DocSet& docs, uint64_t flush_size);
  Status write_tokens(const IndexStore& store);
  Status write_docs(const IndexStore& store, const DocSet& docs);
  // Applies a row-id mapping: removed documents and the tokens left without documents go,
  // numbers close up.
  void remap(const RowIdMap& mapping);
};

// The block maximum scores of a posting list against its partition's documents: one per
// 128 entries, the BM25 weight without the factor k1 + 1, times the list's idf.
std::vector<float> compute_block_max_scores(const DocSet& docs, const PostingListBuilder& list);

// One worker of a build: takes batches (documents in the first column, `_rowid`) from the
// channel until it ends, writing a partition whenever its posting data reaches the limit.
Result<std::vector<uint64_t>> inverted_worker_add_batch(IndexStoreRef store, TextTokenizer tokenizer,
                                                        rt::MpmcReceiver<arrow::RecordBatch> batches,
                                                        std::shared_ptr<std::atomic<uint64_t>> id_alloc,
                                                        bool with_position, FtsBuildLimits limits);

// The batch a worker gets: Utf8 and LargeUtf8 documents as they are, lists of them
// flattened to one document per element (with `_rowid` repeated), other types refused.
Result<arrow::RecordBatch> prepare_document_batch(const arrow::RecordBatch& batch);

class InvertedIndexBuilder {
 public:
  // A builder with a new scratch store; without a source store the scratch store serves.
  static Result<InvertedIndexBuilder> create(InvertedIndexParams params, IndexStoreRef source_store,
                                             std::vector<uint64_t> existing_partition_ids, FtsBuildLimits limits);

  // Builds partitions from `new_data`, then merges everything into `destination`.
  Status update(sql::SendableRecordBatchStream new_data, const IndexStore& destination);
  // The driver: N workers fed over a channel of capacity N; their partition ids, in
  // worker start order, join `new_partition_ids`.
  Status build_inverted_index(sql::SendableRecordBatchStream new_data);
  // Loads existing and new partitions, merges them into `destination`, metadata last.
  Status merge_inverted_partitions(const IndexStore& destination) const;
  // Every existing partition, read from the source store, rewritten for `mapping` into
  // `destination` under its own id, then the metadata.
  Status remap(const RowIdMap& mapping, const IndexStore& destination) const;
  // Makes `partition` (already in memory) the builder's one existing partition, written
  // into the scratch store: how an index of the single-partition layout is carried into
  // the partitioned one.
  Status adopt_partition(PartitionBuilder partition);

  const InvertedIndexParams& params() const { return params_; }
  const std::vector<uint64_t>& existing_partition_ids() const { return existing_partition_ids_; }
  const std::vector<uint64_t>& new_partition_ids() const { return new_partition_ids_; }
  const VimraIndexStoreRef& temp_store() const { return temp_store_; }
  const IndexStoreRef& source_store() const { return source_store_; }
  const FtsBuildLimits& limits() const { return limits_; }

 private:
  InvertedIndexBuilder() = default;
  InvertedIndexParams params_;
  std::vector<uint64_t> existing_partition_ids_;
  std::vector<uint64_t> new_partition_ids_;
  // Its directory goes when the last handle does: the builder's, and the workers' once
  // every worker has been joined.
  VimraIndexStoreRef temp_store_;
  IndexStoreRef source_store_;
  FtsBuildLimits limits_;
};

// "metadata.vimra": no rows; "partitions" and "params" in its schema metadata.
Status write_inverted_metadata(const IndexStore& store, const std::vector<uint64_t>& partitions,
                               const InvertedIndexParams& params);

}  // namespace vimra::index
