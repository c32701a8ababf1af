#include "vimra-index/scalar/ngram/ngram_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/rt/strand.h"
#include "platform/rt/task_set.h"
#include "platform/rt/stream.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/common/vimra_index_store.h"

namespace vimra::index {

namespace {

// A partition's lists wait two at a time for their worker.
constexpr size_t kWorkerMailbox = 2;

template <typename Strings>
void tokenize_texts(const Strings& texts, const arrow::UInt64Array& ids, NGramAnalyzer& analyzer, uint64_t partitions,
                    std::vector<PartitionList>& lists) {
  const uint64_t width = kMaxNGramPartitions / partitions;
  std::vector<uint32_t> codes;
  for (int64_t i = 0; i < texts.length(); ++i) {
    const uint64_t id = ids.value(i);
    if (texts.is_null(i)) {
      lists[0].emplace_back(0, id);
      continue;
    }
    codes.clear();
    analyzer.codes(texts.value(i), codes);
    for (uint32_t c : codes) lists[(c / width) % partitions].emplace_back(c, id);
  }
}

Result<std::vector<PartitionList>> tokenize(const arrow::RecordBatch& batch, NGramAnalyzer& analyzer, uint64_t partitions) {
  return tokenize_into_partitions(batch, analyzer, partitions);
}

// Adds sorted ids to a posting list, one fragment's run at a time.
void add_ids(RoaringBitmap64& rows, std::span<const uint64_t> ids) {
  size_t i = 0;
  std::vector<uint32_t> offsets;
  while (i < ids.size()) {
    const uint32_t f = fragment_of(ids[i]);
    offsets.clear();
    while (i < ids.size() && fragment_of(ids[i]) == f) offsets.push_back(offset_of(ids[i++]));
    rows.bitmaps()[f].add_many(offsets);
  }
}

}  // namespace

Status validate_ngram_input_schema(const arrow::Fields& fields) {
  if (fields.size() != 2) return std::unexpected(VimraError::invalid_input("Ngram index schema must have exactly two fields"));
  if (!fields[0]->data_type()->is_utf8()) {
    return std::unexpected(VimraError::invalid_input("First field in ngram index schema must be of type Utf8/LargeUtf8"));
  }
  if (fields[1]->data_type()->id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::invalid_input("Second field in ngram index schema must be of type UInt64"));
  }
  return {};
}

Result<std::vector<PartitionList>> tokenize_into_partitions(const arrow::RecordBatch& batch, NGramAnalyzer& analyzer,
                                                            uint64_t num_partitions) {
  if (num_partitions == 0 || num_partitions > kMaxNGramPartitions) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("an n-gram index has 1 to {} partitions, not {}", kMaxNGramPartitions, num_partitions)));
  }
  VIMRA_TRY(validate_ngram_input_schema(batch.schema()->fields()));
  const auto* ids = dynamic_cast<const arrow::UInt64Array*>(batch.column(1).get());
  if (ids == nullptr) return std::unexpected(VimraError::invalid_input("n-gram row ids must be UInt64"));
  std::vector<PartitionList> lists(num_partitions);
  if (const auto* t = dynamic_cast<const arrow::StringArray*>(batch.column(0).get())) {
    tokenize_texts(*t, *ids, analyzer, num_partitions, lists);
  } else if (const auto* lt = dynamic_cast<const arrow::LargeStringArray*>(batch.column(0).get())) {
    tokenize_texts(*lt, *ids, analyzer, num_partitions, lists);
  } else {
    return std::unexpected(VimraError::invalid_input("n-gram texts must be Utf8 or LargeUtf8"));
  }
  return lists;
}

Result<NGramIndexBuilder> NGramIndexBuilder::try_new(uint64_t tokens_per_spill) {
  VIMRA_ASSIGN_OR_RETURN(VimraIndexStoreRef store, scratch_index_store());
  return NGramIndexBuilder(std::move(store), tokens_per_spill);
}

std::string NGramIndexBuilder::spill_dir() const {
  const auto* store = dynamic_cast<const VimraIndexStore*>(spill_store_.get());
  return store == nullptr ? std::string() : "/" + store->index_dir().as_str();
}

NGramIndexBuilder NGramIndexBuilder::worker(uint64_t id) const {
  NGramIndexBuilder w(spill_store_, tokens_per_spill_);
  w.id_ = id;
  return w;
}

Status NGramIndexBuilder::add_partition_list(PartitionList list) {
  const uint64_t pairs = list.size();
  // Sorted, each trigram's rows are added as one run rather than pair by pair: the same
  // bitmaps. scalar_kinds_bench ngram built 457,000-654,000 rows/s this way and
  // 446,000-649,000 pair by pair (loaded to 12-24): no difference beyond the noise.
  std::sort(list.begin(), list.end());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < list.size();) {
    const uint32_t token = list[i].first;
    ids.clear();
    for (; i < list.size() && list[i].first == token; ++i) ids.push_back(list[i].second);
    add_ids(tokens_map_[token], ids);
  }
  list = PartitionList();
  pending_tokens_ += pairs;
  if (pending_tokens_ >= tokens_per_spill_) VIMRA_TRY(spill());
  return {};
}

Result<bool> NGramIndexBuilder::spill() {
  if (pending_tokens_ == 0) {
    VIMRA_CHECK(tokens_map_.empty(), "assertion failed: state.tokens_map.is_empty()");
    return has_spilled_;
  }
  pending_tokens_ = 0;
  NGramPostingChunk chunk = NGramPostingChunk::from_tokens_map(std::exchange(tokens_map_, NGramTokensMap()));
  const std::string name = spill_file_name(id_);
  if (!has_spilled_) {
    has_spilled_ = true;
    VIMRA_ASSIGN_OR_RETURN(auto writer, spill_store_->new_index_file(name, ngram_postings_schema()));
    // One batch, unless its lists would pass what one batch's Binary offsets can hold.
    VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, std::move(chunk).into_batches());
    for (auto& b : batches) VIMRA_TRY(writer->write_record_batch(std::move(b)));
    VIMRA_TRY(writer->finish());
    return true;
  }
  const std::string tmp = name + ".tmp";
  VIMRA_ASSIGN_OR_RETURN(auto writer, spill_store_->new_index_file(tmp, ngram_postings_schema()));
  VIMRA_ASSIGN_OR_RETURN(PostingChunkStream old, open_posting_stream(spill_store_, name));
  std::vector<NGramPostingChunk> fresh;
  fresh.push_back(std::move(chunk));
  VIMRA_TRY(merge_posting_streams(rt::stream_from_vector<NGramPostingChunk, VimraError>(std::move(fresh)), std::move(old),
                                  std::move(writer)));
  VIMRA_TRY(spill_store_->rename_index_file(tmp, name));
  return true;
}

Result<std::vector<uint64_t>> NGramIndexBuilder::train(sql::SendableRecordBatchStream input,
                                                       const IndexBuildSettings& settings) const {
  VIMRA_TRY(validate_ngram_input_schema(input->schema()->fields()));
  // Settings the pipeline cannot run with are refused before anything starts.
  VIMRA_ASSIGN_OR_RETURN(const uint64_t partitions, settings.ngram_num_partitions());
  VIMRA_ASSIGN_OR_RETURN(const uint64_t parallelism, settings.ngram_tokenize_parallelism());

  struct Worker {
    explicit Worker(NGramIndexBuilder b) : builder(std::move(b)) {}
    NGramIndexBuilder builder;
    std::optional<VimraError> error;
    // What a handler that threw (an allocation that failed in a posting list) died of.
    std::optional<VimraError> died;
  };
  std::vector<std::shared_ptr<Worker>> workers;
  std::vector<rt::Strand<PartitionList>> strands;
  workers.reserve(partitions);
  strands.reserve(partitions);
  for (uint64_t k = 1; k <= partitions; ++k) {
    auto w = std::make_shared<Worker>(worker(k));
    strands.emplace_back(kWorkerMailbox, [w](PartitionList&& list) {
      // A throw is caught here: the worker dies and the training fails with IO, where an
      // uncaught one would stop the process.
      auto added = rt::run_caught([&] { return w->builder.add_partition_list(std::move(list)); });
      if (!added) {
        w->died = VimraError::from_join_error(std::move(added).error());
        return false;
      }
      if (*added) return true;
      w->error = std::move(*added).error();
      return false;
    });
    workers.push_back(std::move(w));
  }

  // Batches are tokenised on their own tasks, each owning its batch and its copy of the
  // analyzer, and routed in the order they finish. The input is read only while fewer than
  // `parallelism` tasks are running or wait, finished, to be routed, and only when the
  // driver asks for its next batch: with the one it routes, at most `parallelism` batches
  // are held in all. An error of the input ends the feeding at once, ahead of any results.
  using Lists = std::vector<PartitionList>;
  auto feed = [&]() -> Status {
    const auto join_failure = join_error_map();
    rt::TaskSet<Result<Lists>> tokenizing;
    // On a failure the tasks not begun are dropped and the running ones awaited: none
    // outlives the training.
    struct Drain {
      rt::TaskSet<Result<Lists>>& set;
      ~Drain() {
        set.abort_all();
        while (set.join_next()) {
        }
      }
    } drain{tokenizing};
    bool input_done = false;
    for (bool open = true; open;) {
      while (!input_done && tokenizing.len() < parallelism) {
        VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, input->next());
        if (!batch) {
          input_done = true;
          break;
        }
        tokenizing.spawn([batch = std::move(*batch), analyzer = tokenizer_, partitions]() mutable {
          return tokenize(batch, analyzer, partitions);
        });
      }
      auto joined = tokenizing.join_next();
      if (!joined) break;
      if (!joined->has_value()) return std::unexpected(join_failure(std::move(*joined).error()));
      VIMRA_ASSIGN_OR_RETURN(Lists lists, std::move(**joined));
      for (uint64_t k = 0; k < partitions && open; ++k) open = strands[k].send(std::move(lists[k]));
    }
    return {};
  };
  Status fed = feed();
  // Every worker ends before anything is reported, so nothing writes into the spill folder
  // once the training has given up.
  for (auto& s : strands) s.close();
  VIMRA_TRY(std::move(fed));
  // A worker that died fails the training whatever the others returned.
  for (const auto& w : workers) {
    if (w->died) return std::unexpected(*w->died);
  }
  // In id order: a worker's own error, else its final spill; the workers after the first
  // failure get none.
  std::vector<uint64_t> ids;
  ids.reserve(partitions);
  for (const auto& w : workers) {
    if (w->error) return std::unexpected(*w->error);
    VIMRA_ASSIGN_OR_RETURN(bool spilled, w->builder.spill());
    if (spilled) ids.push_back(w->builder.id());
  }
  return ids;
}

namespace {

// Merges spill files a and b into spill file c, then deletes both inputs.
Status merge_spill_pair(const IndexStoreRef& store, uint64_t a, uint64_t b, uint64_t c) {
  VIMRA_ASSIGN_OR_RETURN(auto writer, store->new_index_file(spill_file_name(c), ngram_postings_schema()));
  // Both inputs open at once; the first error (in input order) ends the task.
  auto opening = rt::spawn([store, a]() { return open_posting_stream(store, spill_file_name(a)); });
  Result<PostingChunkStream> opened_b = open_posting_stream(store, spill_file_name(b));
  VIMRA_ASSIGN_OR_RETURN(PostingChunkStream first, join(std::move(opening)));
  VIMRA_ASSIGN_OR_RETURN(PostingChunkStream second, std::move(opened_b));
  VIMRA_TRY(merge_posting_streams(std::move(first), std::move(second), std::move(writer)));
  VIMRA_TRY(store->delete_index_file(spill_file_name(a)));
  return store->delete_index_file(spill_file_name(b));
}

// The pairwise merge of merge_spill_files, stopped once at most `keep` files are left.
Result<std::vector<uint64_t>> merge_spill_files_down_to(const IndexStoreRef& store, std::vector<uint64_t> ids,
                                                        size_t keep) {
  if (ids.empty()) return std::unexpected(VimraError::internal("Expected option to have value"));
  uint64_t next = *std::max_element(ids.begin(), ids.end()) + 1;
  while (ids.size() > keep) {
    // The pass's tasks, joined as they end; each reports its place in start order.
    rt::TaskSet<std::pair<size_t, Status>> pass;
    std::vector<uint64_t> outputs;
    while (ids.size() > 1) {
      const uint64_t a = ids.back();
      ids.pop_back();
      const uint64_t b = ids.back();
      ids.pop_back();
      const size_t k = outputs.size();
      const uint64_t c = next + k;
      outputs.push_back(c);
      pass.spawn([store, a, b, c, k]() { return std::pair<size_t, Status>(k, merge_spill_pair(store, a, b, c)); });
    }
    ids.insert(ids.end(), outputs.begin(), outputs.end());
    next += outputs.size();
    // A task that did not complete (a throw, or cancelled) fails the merge as soon as it is
    // joined: the tasks still running go on detached, each holding the spill store, and with
    // it the spill folder, until it ends. Otherwise every task ends before the pass is
    // judged, and the first error in start order is the merge's.
    std::vector<std::optional<VimraError>> errors(outputs.size());
    while (auto joined = pass.join_next()) {
      if (!joined->has_value()) return std::unexpected(VimraError::from_join_error(std::move(*joined).error()));
      auto& [k, status] = **joined;
      if (!status) errors[k] = std::move(status).error();
    }
    for (auto& e : errors) {
      if (e) return std::unexpected(std::move(*e));
    }
  }
  return ids;
}

}  // namespace

Result<uint64_t> merge_spill_files(IndexStoreRef store, std::vector<uint64_t> ids) {
  VIMRA_ASSIGN_OR_RETURN(auto left, merge_spill_files_down_to(store, std::move(ids), 1));
  return left.front();
}

Status NGramIndexBuilder::write_index(std::vector<uint64_t> ids, const IndexStore& destination, IndexStoreRef old_store) && {
  if (ids.empty()) {
    if (old_store != nullptr) return old_store->copy_index_file(kNGramPostingsFile, destination);
    VIMRA_ASSIGN_OR_RETURN(auto empty, destination.new_index_file(kNGramPostingsFile, ngram_postings_schema()));
    return empty->finish();
  }
  VIMRA_ASSIGN_OR_RETURN(auto writer, destination.new_index_file(kNGramPostingsFile, ngram_postings_schema()));
  // The last merge (of the last two spill files, or of the one left with the existing index's
  // postings) is written straight into the destination. Merging down to one more spill file
  // and then copying it over, 64 rows at a time, writes the same file, but scalar_kinds_bench
  // ngram built at 607,000-651,000 rows/s that way, 656,000-755,000 this way.
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> left,
                         merge_spill_files_down_to(spill_store_, std::move(ids), old_store != nullptr ? 1 : 2));
  VIMRA_ASSIGN_OR_RETURN(PostingChunkStream first, open_posting_stream(spill_store_, spill_file_name(left.back())));
  PostingChunkStream second = rt::stream_from_vector<NGramPostingChunk, VimraError>({});
  if (old_store != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(second, open_posting_stream(old_store, kNGramPostingsFile));
  } else if (left.size() == 2) {
    VIMRA_ASSIGN_OR_RETURN(second, open_posting_stream(spill_store_, spill_file_name(left.front())));
  }
  return merge_posting_streams(std::move(first), std::move(second), std::move(writer));
}

}  // namespace vimra::index
