#pragma once
// The n-gram index builder. Training tokenises (text, row id) batches on up to T tasks at
// once, splits each batch's (code, row id) pairs into P partition lists by code, and hands
// list k to partition worker k + 1 through a bounded mailbox of two lists (the workers are
// strands on the task pool, not P threads). A worker gathers its codes' rows in a token
// map and spills it, every `tokens_per_spill` pairs and at the end, into its one spill file
// "spill-{id}.vimra" (merged with what the file holds). Writing merges the spill files
// pairwise, pass after pass, and with the postings of an existing index on an update, into
// "ngram_postings.vimra".
//
// Spill files live in a private temporary folder (mkdtemp, 0700) that goes with its
// contents when the builder and its workers are gone, after a failure too.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sql/exec/stream.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/scalar/build_settings.h"
#include "vimra-index/scalar/ngram/ngram_analysis.h"
#include "vimra-index/scalar/ngram/posting_list.h"

namespace vimra::index {

// The (code, row id) pairs of one partition of one batch.
using PartitionList = std::vector<std::pair<uint32_t, uint64_t>>;

// Exactly two fields: text (Utf8 or LargeUtf8), then UInt64 row ids; InvalidInput otherwise.
Status validate_ngram_input_schema(const arrow::Fields& fields);

// The `num_partitions` (1 to 1,406) lists of a batch: a null text gives (0, row id) in list
// 0; every kept trigram code c of a text gives (c, row id) in list (c / (1406 / P)) mod P.
Result<std::vector<PartitionList>> tokenize_into_partitions(const arrow::RecordBatch& batch, NGramAnalyzer& analyzer,
                                                            uint64_t num_partitions);

class NGramIndexBuilder {
 public:
  // A builder with a new private spill folder. A folder that cannot be made is IO.
  static Result<NGramIndexBuilder> try_new(uint64_t tokens_per_spill);
  // A builder whose spill files go to `spill_store`, a folder the caller keeps private.
  static NGramIndexBuilder over_store(IndexStoreRef spill_store, uint64_t tokens_per_spill) {
    return NGramIndexBuilder(std::move(spill_store), tokens_per_spill);
  }

  // Trains on `input`: the ids of the workers that hold a spill file, ascending. Every
  // worker has ended when it returns, whatever the outcome.
  Result<std::vector<uint64_t>> train(sql::SendableRecordBatchStream input,
                                      const IndexBuildSettings& settings = IndexBuildSettings::from_process()) const;

  // Writes "ngram_postings.vimra" into `destination` from the spill files `ids` (and the
  // postings of `old_store`'s index when given).
  Status write_index(std::vector<uint64_t> ids, const IndexStore& destination, IndexStoreRef old_store = nullptr) &&;

  // A worker's copy: the same spill store, nothing gathered yet.
  NGramIndexBuilder worker(uint64_t id) const;
  // Adds a list's pairs; spills once `tokens_per_spill` pairs have come since the last one.
  Status add_partition_list(PartitionList list);
  // Writes (or merges) the token map into this builder's spill file; whether it holds one.
  Result<bool> spill();

  const IndexStoreRef& spill_store() const { return spill_store_; }
  // The private folder of the spill files.
  std::string spill_dir() const;
  uint64_t id() const { return id_; }
  uint64_t pending_tokens() const { return pending_tokens_; }
  bool has_spilled() const { return has_spilled_; }
  const NGramTokensMap& tokens_map() const { return tokens_map_; }

 private:
  NGramIndexBuilder(IndexStoreRef spill_store, uint64_t tokens_per_spill)
      : spill_store_(std::move(spill_store)), tokens_per_spill_(tokens_per_spill) {}

  NGramAnalyzer tokenizer_;
  // Over the private folder, which it keeps while any copy holds it.
  IndexStoreRef spill_store_;
  uint64_t tokens_per_spill_;
  uint64_t pending_tokens_ = 0;
  uint64_t id_ = 0;
  NGramTokensMap tokens_map_;
  bool has_spilled_ = false;
};

// Merges the spill files `ids` of `store` two at a time, the pairs of a pass at once, until
// one is left; its id. Inputs go once merged.
Result<uint64_t> merge_spill_files(IndexStoreRef store, std::vector<uint64_t> ids);

}  // namespace vimra::index
