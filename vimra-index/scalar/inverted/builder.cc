#include "vimra-index/scalar/inverted/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <span>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/debug_format.h"
#include "vimra-index/common/compute_arena.h"
#include "vimra-core/field.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-core/tasks.h"
#include "vimra-index/scalar/inverted/encoding.h"
#include "vimra-index/scalar/inverted/partition.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

constexpr float kLowestScore = std::numeric_limits<float>::lowest();

class IndexWorker {
 public:
  IndexWorker(IndexStoreRef store, TextTokenizer tokenizer, bool with_position,
              std::shared_ptr<std::atomic<uint64_t>> id_alloc, FtsBuildLimits limits)
      : store_(std::move(store)),
        tokenizer_(std::move(tokenizer)),
        id_alloc_(std::move(id_alloc)),
        with_position_(with_position),
        limits_(limits),
        builder_(next_id(), with_position) {}

  Status add_batch(const arrow::RecordBatch& batch) {
    if (batch.num_columns() == 0) return std::unexpected(VimraError::index("a document batch without columns"));
    auto texts = as_string_iter(*batch.column(0));
    if (!texts) {
      return std::unexpected(VimraError::index(
          fmt::format("expect data type String or LargeString but got {}", batch.column(0)->data_type()->to_string())));
    }
    auto row_ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
    if (row_ids == nullptr) return std::unexpected(VimraError::index("a document batch needs a _rowid column of UInt64"));
    const int64_t n = std::min(texts->len(), row_ids->length());
    for (int64_t i = 0; i < n; ++i) {
      auto text = *texts->next();
      if (!text) continue;
      add_document(*text, row_ids->value(i));
      if (builder_.docs.len() == kMaxPartitionDocs || estimated_size_ >= limits_.partition_size) VIMRA_TRY(flush());
    }
    return {};
  }

  Status flush() {
    if (builder_.tokens.len() == 0) return {};
    estimated_size_ = 0;
    PartitionBuilder old(next_id(), with_position_);
    std::swap(old, builder_);
    VIMRA_TRY(old.write(*store_, limits_.flush_size));
    partitions_.push_back(old.id);
    return {};
  }

  Result<std::vector<uint64_t>> finish() {
    VIMRA_TRY(flush());
    return std::move(partitions_);
  }

 private:
  uint64_t next_id() { return id_alloc_->fetch_add(1, std::memory_order_seq_cst); }

  void add_document(std::string_view text, uint64_t row_id) {
    const uint32_t doc = static_cast<uint32_t>(builder_.docs.len());
    // Documents are counted across partitions, so a token id met in an earlier partition
    // never looks seen in this document.
    const uint64_t serial = ++doc_serial_;
    uint32_t num_tokens = 0;
    // Occurrence records are reused from document to document, their position lists with
    // the room they already have.
    used_ = 0;
    tokenizer_.tokenize(text, [&](Token& token) {
      const uint32_t id = builder_.tokens.add(std::move(token.text));
      if (id >= seen_in_doc_.size()) {
        seen_in_doc_.resize(static_cast<size_t>(id) + 1, 0);
        slot_.resize(static_cast<size_t>(id) + 1, 0);
      }
      // seen_in_doc_ holds the serial of the last document that met the token.
      if (seen_in_doc_[id] != serial) {
        seen_in_doc_[id] = serial;
        slot_[id] = static_cast<uint32_t>(used_);
        if (used_ == occurrences_.size()) occurrences_.emplace_back();
        Occurrence& fresh = occurrences_[used_++];
        fresh.token = id;
        fresh.count = 0;
        fresh.positions.clear();
      }
      Occurrence& o = occurrences_[slot_[id]];
      ++o.count;
      if (with_position_) o.positions.push_back(static_cast<uint32_t>(token.position));
      ++num_tokens;
    });
    while (builder_.posting_lists.size() < builder_.tokens.len()) builder_.posting_lists.emplace_back(with_position_);
    builder_.docs.append(row_id, num_tokens);
    for (size_t k = 0; k < used_; ++k) {
      Occurrence& o = occurrences_[k];
      PostingListBuilder& list = builder_.posting_lists[o.token];
      if (with_position_) {
        estimated_size_ += 8 + 4 * (o.positions.size() + 1);
        list.add_positions(doc, o.positions);
      } else {
        estimated_size_ += 8;
        list.add(doc, PositionRecorder::count(o.count));
      }
    }
  }

  struct Occurrence {
    uint32_t token;
    uint32_t count;
    std::vector<uint32_t> positions;
  };

  IndexStoreRef store_;
  TextTokenizer tokenizer_;
  std::shared_ptr<std::atomic<uint64_t>> id_alloc_;
  bool with_position_;
  FtsBuildLimits limits_;
  PartitionBuilder builder_;
  std::vector<uint64_t> partitions_;
  uint64_t estimated_size_ = 0;
  std::vector<Occurrence> occurrences_;
  size_t used_ = 0;
  uint64_t doc_serial_ = 0;
  std::vector<uint64_t> seen_in_doc_;
  std::vector<uint32_t> slot_;
};

Result<arrow::RecordBatch> flatten_document_lists(const arrow::RecordBatch& batch) {
  auto row_ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  if (row_ids == nullptr) return std::unexpected(VimraError::index("a list of documents needs a _rowid column of UInt64"));
  const arrow::ArrayRef& column = batch.column(0);
  arrow::ArrayRef values;
  std::vector<uint64_t> repeated;
  auto flatten = [&](const auto& lists) {
    values = lists.values();
    const int64_t n = std::min(lists.length(), row_ids->length());
    for (int64_t i = 0; i < n; ++i) {
      if (lists.is_null(i)) continue;
      for (int64_t k = 0; k < lists.value_length(i); ++k) repeated.push_back(row_ids->value(i));
    }
  };
  if (auto l = arrow::downcast<arrow::ListArray>(column)) {
    flatten(*l);
  } else {
    flatten(*arrow::downcast<arrow::LargeListArray>(column));
  }
  const auto id = values->data_type()->id();
  if (id != arrow::TypeId::Utf8 && id != arrow::TypeId::LargeUtf8) {
    return std::unexpected(VimraError::index(
        fmt::format("expect data type String or LargeString but got {}", values->data_type()->to_string())));
  }
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field(batch.schema()->field(0)->name(), values->data_type(), true), row_id_field()});
  return VIMRA_TRY(arrow::RecordBatch::try_new(schema, {values, arrow::UInt64Array::from_vector(std::move(repeated))}));
}

}  // namespace

Result<FtsBuildLimits> FtsBuildLimits::from_settings(const IndexBuildSettings& settings) {
  FtsBuildLimits l;
  VIMRA_ASSIGN_OR_RETURN(l.num_shards, settings.fts_num_shards());
  VIMRA_ASSIGN_OR_RETURN(uint64_t partition_mib, settings.fts_partition_size());
  VIMRA_ASSIGN_OR_RETURN(uint64_t flush_mib, settings.fts_flush_size());
  VIMRA_ASSIGN_OR_RETURN(uint64_t target_mib, settings.fts_target_size());
  l.partition_size = partition_mib << 20;
  l.flush_size = flush_mib << 20;
  l.target_size = target_mib << 20;
  return l;
}

std::string partition_file(uint64_t id, std::string_view base) { return fmt::format("part_{}_{}", id, base); }

std::vector<float> compute_block_max_scores(const DocSet& docs, const PostingListBuilder& list) {
  const float n_docs = static_cast<float>(docs.len());
  const float avgdl = docs.average_length();
  const float nq = static_cast<float>(list.len());
  const float idf = std::log((n_docs - nq + 0.5f) / (nq + 0.5f) + 1.0f);
  std::vector<float> out;
  out.reserve((list.len() + 127) / 128);
  float best = kLowestScore;
  size_t i = 0;
  auto score = [&](std::span<const uint32_t> doc_ids, std::span<const uint32_t> freqs) {
    VIMRA_CHECK(doc_ids.size() == freqs.size(), "document and frequency chunks pair up");
    for (size_t k = 0; k < doc_ids.size(); ++k, ++i) {
      const float tf = static_cast<float>(freqs[k]);
      const float dl = static_cast<float>(docs.num_tokens(doc_ids[k]));
      const float s = tf / (tf + ((dl * 0.75f) / avgdl + 0.25f) * 1.2f);
      if (!std::isnan(s) && s > best) best = s;
      if (i % 128 == 127) {
        out.push_back(idf * best);
        best = kLowestScore;
      }
    }
  };
  if (list.doc_ids().num_chunks() == 1 && list.frequencies().num_chunks() == 1) {
    list.doc_ids().for_each_chunk([&](std::span<const uint32_t> d) {
      list.frequencies().for_each_chunk([&](std::span<const uint32_t> f) { score(d, f); });
    });
  } else {
    std::vector<std::span<const uint32_t>> doc_chunks, freq_chunks;
    list.doc_ids().for_each_chunk([&](std::span<const uint32_t> c) { doc_chunks.push_back(c); });
    list.frequencies().for_each_chunk([&](std::span<const uint32_t> c) { freq_chunks.push_back(c); });
    VIMRA_CHECK(doc_chunks.size() == freq_chunks.size(), "document and frequency chunks pair up");
    for (size_t c = 0; c < doc_chunks.size(); ++c) score(doc_chunks[c], freq_chunks[c]);
  }
  if (list.len() % 128 != 0) out.push_back(idf * best);
  return out;
}

Status PartitionBuilder::write(const IndexStore& store, uint64_t flush_size) {
  DocSet shared = std::move(this->docs);
  this->docs = DocSet();
  VIMRA_TRY(write_posting_lists(store, shared, flush_size));
  VIMRA_TRY(write_tokens(store));
  return write_docs(store, shared);
}

namespace {

// Encoded posting lists, a row each, and the batch's Arrow memory size, measured where it
// was encoded.
struct EncodedLists {
  arrow::RecordBatch batch;
  uint64_t memory_size = 0;
};

// The lists of one encoding task, in order: one batch of them all, or, when a list's
// positions do not match the file's, a one-row batch for each list; when an encoding
// fails, the ones before it and its error, which the writer meets in that list's place.
struct EncodedRun {
  std::vector<EncodedLists> batches;
  std::optional<VimraError> error;
};

// The posting lists one encoding task takes at most: this many entries, or lists.
constexpr uint64_t kEncodeGroupEntries = 1 << 16;
constexpr size_t kEncodeGroupLists = 1024;

// Waits for an encoding. The writer is rarely far behind the pool, so it first looks for
// the result for a moment: a sleep and a wake-up cost more than encoding a few short lists.
Result<EncodedRun> take_encoded(SpawnCpuFuture<EncodedRun> f) {
  constexpr int kLooks = 200;
  for (int i = 0; i < kLooks && !f.is_ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return join(std::move(f));
}

EncodedRun encode_run(std::span<PostingListBuilder> lists, const DocSet& doc_set, bool with_position) {
  EncodedRun out;
  std::vector<std::vector<float>> scores;
  scores.reserve(lists.size());
  bool uniform = true;
  for (const PostingListBuilder& list : lists) {
    scores.push_back(compute_block_max_scores(doc_set, list));
    uniform = uniform && list.has_positions() == with_position;
  }
  if (uniform) {
    auto batch = build_posting_list_batch(lists, scores, with_position);
    if (!batch) {
      out.error = std::move(batch).error();
    } else {
      const auto size = static_cast<uint64_t>(batch->memory_size());
      out.batches.push_back(EncodedLists{*std::move(batch), size});
    }
    return out;
  }
  // A list that does not fit the file is its own batch, which the file's concatenation
  // refuses in its place.
  for (size_t i = 0; i < lists.size(); ++i) {
    auto batch = build_posting_list_blocks(std::move(lists[i]), std::move(scores[i]));
    if (!batch) {
      out.error = std::move(batch).error();
      break;
    }
    const auto size = static_cast<uint64_t>(batch->memory_size());
    out.batches.push_back(EncodedLists{*std::move(batch), size});
  }
  return out;
}

}  // namespace

Status PartitionBuilder::write_posting_lists(const IndexStore& store, const DocSet& doc_set, uint64_t flush_size) {
  const arrow::SchemaRef& schema = inverted_list_schema(with_position);
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.new_index_file(partition_file(id, "invert.vimra"), schema));
  auto lists = std::make_shared<std::vector<PostingListBuilder>>(std::move(posting_lists));
  posting_lists.clear();
  // A compute-thread count of 0 still encodes, one run at a time.
  const size_t limit = std::max<size_t>(1, get_num_compute_intensive_cpus());
  // Runs of consecutive lists (up to kEncodeGroupEntries entries or kEncodeGroupLists
  // lists) are encoded by one task each, block maxima included, into one batch; the writer
  // collects the rows in token-id order, each row an equal share of its batch's memory, and
  // cuts the write at the row whose share reaches the flush size, so below one list's share
  // every list is a batch of its own. Handing every list to the CPU pool by itself, its
  // maxima computed on the writing task, gives the same rows in the same order, but made
  // the 30-shard build of fulltext_bench 1.47-1.72 s without positions and 2.62-3.82 s with
  // them (0.97-1.09 and 1.73-2.33 of SQLite FTS5's time), against 0.46-0.61 s and
  // 1.17-1.61 s (0.32-0.38 and 0.82-0.98) with the runs. At most `limit` runs are in flight:
  // being encoded, or encoded and waiting for their turn.
  std::deque<SpawnCpuFuture<EncodedRun>> in_flight;
  size_t next = 0;
  const bool with_positions = with_position;
  auto hand_out = [&] {
    while (in_flight.size() < limit && next < lists->size()) {
      const size_t first = next;
      uint64_t entries = 0;
      while (next < lists->size() && (next == first || (entries < kEncodeGroupEntries && next - first < kEncodeGroupLists))) {
        entries += (*lists)[next++].len();
      }
      in_flight.push_back(spawn_cpu([lists, &doc_set, first, last = next, with_positions]() -> Result<EncodedRun> {
        return encode_run(std::span<PostingListBuilder>(*lists).subspan(first, last - first), doc_set, with_positions);
      }));
    }
  };
  // Encodings still under way when the write fails are called off or awaited, so none of
  // them outlives the write.
  auto abandon = [&](VimraError e) -> Status {
    rt::cancel_and_wait(in_flight);
    return std::unexpected(std::move(e));
  };
  std::vector<arrow::RecordBatch> pending;
  double pending_size = 0;
  auto write_pending = [&]() -> Status {
    auto batch = VIMRA_TRY(arrow::compute::concat_batches(schema, pending));
    pending.clear();
    pending_size = 0;
    VIMRA_TRY(writer->write_record_batch(std::move(batch)));
    return {};
  };
  hand_out();
  while (!in_flight.empty()) {
    auto encoded = take_encoded(std::move(in_flight.front()));
    in_flight.pop_front();
    if (!encoded) return abandon(std::move(encoded).error());
    hand_out();  // keep the pool busy while these rows are collected and written
    for (EncodedLists& e : encoded->batches) {
      const int64_t rows = e.batch.num_rows();
      const double share = static_cast<double>(e.memory_size) / static_cast<double>(std::max<int64_t>(1, rows));
      int64_t from = 0;
      for (int64_t r = 0; r < rows; ++r) {
        pending_size += share;
        if (pending_size < static_cast<double>(flush_size)) continue;
        pending.push_back(from == 0 && r + 1 == rows ? std::move(e.batch) : e.batch.slice(from, r + 1 - from));
        from = r + 1;
        if (Status written = write_pending(); !written) return abandon(std::move(written).error());
      }
      if (from < rows) pending.push_back(from == 0 ? std::move(e.batch) : e.batch.slice(from, rows - from));
    }
    if (encoded->error) return abandon(std::move(*encoded->error));
  }
  if (!pending.empty()) VIMRA_TRY(write_pending());
  return writer->finish();
}

Status PartitionBuilder::write_tokens(const IndexStore& store) {
  TokenSet set = std::move(tokens);
  tokens = TokenSet();
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, std::move(set).to_batch());
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.new_index_file(partition_file(id, "tokens.vimra"), batch.schema()));
  VIMRA_TRY(writer->write_record_batch(std::move(batch)));
  return writer->finish();
}

Status PartitionBuilder::write_docs(const IndexStore& store, const DocSet& doc_set) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, doc_set.to_batch());
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.new_index_file(partition_file(id, "docs.vimra"), batch.schema()));
  VIMRA_TRY(writer->write_record_batch(std::move(batch)));
  return writer->finish();
}

void PartitionBuilder::remap(const RowIdMap& mapping) {
  const std::vector<uint32_t> removed_docs = docs.remap(mapping);
  std::vector<uint32_t> removed_tokens;
  std::vector<PostingListBuilder> kept;
  kept.reserve(posting_lists.size());
  for (size_t t = 0; t < posting_lists.size(); ++t) {
    posting_lists[t].remap(removed_docs);
    if (posting_lists[t].len() == 0) {
      removed_tokens.push_back(static_cast<uint32_t>(t));
    } else {
      kept.push_back(std::move(posting_lists[t]));
    }
  }
  posting_lists = std::move(kept);
  if (!removed_tokens.empty()) {
    tokens.to_building_form();
    tokens.remove_ids(removed_tokens);
  }
}

Result<std::vector<uint64_t>> inverted_worker_add_batch(IndexStoreRef store, TextTokenizer tokenizer,
                                                        rt::MpmcReceiver<arrow::RecordBatch> batches,
                                                        std::shared_ptr<std::atomic<uint64_t>> id_alloc,
                                                        bool with_position, FtsBuildLimits limits) {
  IndexWorker worker(std::move(store), std::move(tokenizer), with_position, std::move(id_alloc), limits);
  while (auto batch = batches.recv()) VIMRA_TRY(worker.add_batch(*batch));
  return worker.finish();
}

Result<arrow::RecordBatch> prepare_document_batch(const arrow::RecordBatch& batch) {
  if (batch.num_columns() == 0) return std::unexpected(VimraError::index("a document batch without columns"));
  const auto& type = batch.column(0)->data_type();
  switch (type->id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8:
      return batch;
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList:
      return flatten_document_lists(batch);
    default:
      return std::unexpected(VimraError::index(fmt::format(
          "expect data type String, LargeString or List of String/LargeString, but got {}", type->to_string())));
  }
}

Result<InvertedIndexBuilder> InvertedIndexBuilder::create(InvertedIndexParams params, IndexStoreRef source_store,
                                                          std::vector<uint64_t> existing_partition_ids,
                                                          FtsBuildLimits limits) {
  InvertedIndexBuilder b;
  VIMRA_ASSIGN_OR_RETURN(b.temp_store_, scratch_index_store());
  b.params_ = std::move(params);
  b.existing_partition_ids_ = std::move(existing_partition_ids);
  b.source_store_ = source_store ? std::move(source_store) : IndexStoreRef(b.temp_store_);
  b.limits_ = limits;
  return b;
}

Status InvertedIndexBuilder::update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) {
  VIMRA_TRY(build_inverted_index(std::move(new_data)));
  return merge_inverted_partitions(destination);
}

Status InvertedIndexBuilder::build_inverted_index(sql::SendableRecordBatchStream new_data) {
  const uint64_t n = limits_.num_shards;
  VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, build_tokenizer(params_));
  if (n == 0) {
    return std::unexpected(VimraError::invalid_input("configuration error: VIMRA_FTS_NUM_SHARDS must be at least 1"));
  }
  uint64_t first_id = 0;
  if (!existing_partition_ids_.empty()) {
    first_id = *std::max_element(existing_partition_ids_.begin(), existing_partition_ids_.end()) + 1;
  }
  auto id_alloc = std::make_shared<std::atomic<uint64_t>>(first_id);
  std::vector<rt::Future<Result<std::vector<uint64_t>>>> workers;
  workers.reserve(n);
  std::optional<VimraError> dispatch_error;
  {
    auto [tx, rx] = rt::mpmc_bounded<arrow::RecordBatch>(n);
    for (uint64_t w = 0; w < n; ++w) {
      workers.push_back(rt::spawn([store = IndexStoreRef(temp_store_), tokenizer, rx, id_alloc,
                                   with_position = params_.with_position, limits = limits_]() mutable {
        return inverted_worker_add_batch(std::move(store), std::move(tokenizer), std::move(rx), std::move(id_alloc),
                                         with_position, limits);
      }));
    }
    // The driver keeps no receiving end: once every worker has stopped, a send fails
    // instead of waiting for room that never comes.
    { auto gone = std::move(rx); }
    for (;;) {
      auto item = new_data->next();
      if (!item.has_value()) {
        dispatch_error = VimraError::from_sql_engine_error(std::move(item).error());
        break;
      }
      if (!item->has_value()) break;
      auto prepared = prepare_document_batch(**item);
      if (!prepared) {
        dispatch_error = std::move(prepared).error();
        break;
      }
      if (!tx.send(std::move(*prepared)).has_value()) break;  // every worker has stopped: their errors tell why
    }
    // Leaving the scope drops the sending end: workers drain the channel and end.
  }
  // Every worker is joined, also after a failure, so none is still writing into the
  // scratch store when the caller lets the builder (and its folder) go. In start order, the
  // ids of the workers before the first failing one are recorded.
  std::optional<VimraError> worker_error;
  for (auto& w : workers) {
    auto outcome = join(std::move(w));
    if (worker_error || dispatch_error) continue;
    if (!outcome) {
      worker_error = std::move(outcome).error();
      continue;
    }
    new_partition_ids_.insert(new_partition_ids_.end(), outcome->begin(), outcome->end());
  }
  if (dispatch_error) return std::unexpected(std::move(*dispatch_error));
  if (worker_error) return std::unexpected(std::move(*worker_error));
  return {};
}

namespace {

// Loads partitions in the order given, at most `parallelism` at once.
Result<std::vector<InvertedPartition>> load_partitions(std::vector<std::pair<IndexStoreRef, uint64_t>> wanted,
                                                       size_t parallelism,
                                                       std::shared_ptr<const FragReuseIndex> frag_reuse,
                                                       VimraCache cache) {
  size_t next = 0;
  auto works = rt::stream_from_fn<Work<InvertedPartition>, VimraError>(
      [&, frag_reuse, cache]() -> Result<std::optional<Work<InvertedPartition>>> {
        if (next == wanted.size()) return std::nullopt;
        auto [store, id] = wanted[next++];
        return std::optional<Work<InvertedPartition>>(
            [store = std::move(store), id, frag_reuse, cache]() -> Result<InvertedPartition> {
              return InvertedPartition::load(store, id, frag_reuse, cache);
            });
      });
  auto loads = ordered_window<InvertedPartition>(std::move(works), std::max<size_t>(1, parallelism));
  std::vector<InvertedPartition> out;
  out.reserve(wanted.size());
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(auto p, loads->next());
    if (!p) return out;
    out.push_back(std::move(*p));
  }
}

class PartitionMerger {
 public:
  PartitionMerger(const IndexStore& destination, std::vector<InvertedPartition> inputs, uint64_t target_size,
                  uint64_t flush_size)
      : destination_(destination), inputs_(std::move(inputs)), target_size_(target_size), flush_size_(flush_size) {
    uint64_t first = 1;
    for (const auto& p : inputs_) first = std::max(first, p.id + 1);
    with_position_ = !inputs_.empty() && inputs_.front().inverted_list->has_position();
    builder_.emplace(first, with_position_);
  }

  Result<std::vector<uint64_t>> merge() {
    if (inputs_.size() <= 1) {
      std::vector<uint64_t> ids;
      for (const auto& p : inputs_) {
        for (std::string_view base : {"tokens.vimra", "invert.vimra", "docs.vimra"}) {
          VIMRA_TRY(p.store->copy_index_file(partition_file(p.id, base), destination_));
        }
        ids.push_back(p.id);
      }
      return ids;
    }
    uint64_t estimated = 0;
    std::vector<InvertedPartition> inputs = std::move(inputs_);
    for (InvertedPartition& p : inputs) {
      VIMRA_TRY(check_dense_tokens(p));
      // Older lists name rows, not document numbers: merged as they are they would point at
      // the wrong documents.
      if (p.inverted_list->is_legacy()) {
        return std::unexpected(VimraError::index(fmt::format("partition {} holds posting lists of the older form", p.id)));
      }
      if (builder_->docs.len() + p.docs.len() > kMaxPartitionDocs || estimated >= target_size_) {
        VIMRA_TRY(flush());
        estimated = 0;
      }
      // Two keys that are not UTF-8 can read as one text: their lists, decoded side by side
      // below, would be appended to one merged list at once.
      std::vector<uint32_t> new_id(p.tokens.len());
      std::vector<bool> taken;
      std::optional<std::string> read_twice;
      p.tokens.iter([&](std::string_view text, uint32_t id) {
        const uint32_t merged = builder_->tokens.add(std::string(text));
        if (merged >= taken.size()) taken.resize(merged + 1, false);
        if (taken[merged] && !read_twice) read_twice.emplace(text);
        taken[merged] = true;
        new_id[id] = merged;
      });
      if (read_twice) {
        return std::unexpected(corrupt_index_file(*p.store, partition_file(p.id, "tokens.vimra"),
                                                  "two of its tokens read as the one text " + debug::of(*read_twice)));
      }
      const uint32_t offset = static_cast<uint32_t>(builder_->docs.len());
      for (size_t d = 0; d < p.docs.len(); ++d) builder_->docs.append(p.docs.row_ids()[d], p.docs.num_tokens()[d]);
      const bool has_position = p.inverted_list->has_position();
      while (builder_->posting_lists.size() < builder_->tokens.len()) builder_->posting_lists.emplace_back(has_position);
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, p.inverted_list->read_batch(has_position));
      VIMRA_ASSIGN_OR_RETURN(PostingColumns columns, PostingColumns::from_batch(*p.inverted_list, batch));
      // The partition's tokens map to distinct merged lists, so its lists are decoded and
      // appended side by side; partitions still follow one another, in order. (One list after
      // another gives the same lists: fulltext_bench's merge of 30 shards took 0.38-0.40 s
      // without positions and 0.98-1.11 s with them that way, 0.25-0.42 s and 0.91-1.37 s this
      // way, on a machine loaded to 37-41.)
      const uint32_t num_tokens = static_cast<uint32_t>(p.tokens.len());
      std::atomic<uint64_t> grown{0};
      // The lowest failing token's error is the answer, as when the lists are merged one
      // after another: every chunk runs to its own first failure, so the lowest is always met.
      std::mutex failure_mu;
      std::optional<VimraError> failure;
      uint32_t failed_token = UINT32_MAX;
      parallel_for(num_tokens, [&](size_t begin, size_t end) {
        uint64_t local = 0;
        for (size_t i = begin; i < end; ++i) {
          const auto t = static_cast<uint32_t>(i);
          Status done = [&]() -> Status {
            auto it = VIMRA_TRY(columns.iter(t, p.docs.len()));
            return append_list(it, offset, builder_->posting_lists[new_id[t]], local);
          }();
          if (!done) {
            std::lock_guard lock(failure_mu);
            if (!failure || t < failed_token) {
              failure = std::move(done).error();
              failed_token = t;
            }
            return;
          }
        }
        grown += local;
      }, 64);
      if (failure) {
        // The decoders refuse damaged lists as Index errors: the damage of this input's
        // posting-list file, named, as a search or a whole decode reports it.
        if (failure->kind() != VimraError::Kind::Index) return std::unexpected(std::move(*failure));
        return std::unexpected(corrupt_index_file(*p.store, partition_file(p.id, "invert.vimra"), std::move(*failure)));
      }
      estimated += grown.load();
      p = InvertedPartition();  // released before the next one is read
    }
    VIMRA_TRY(flush());
    return written_;
  }

 private:
  // Appends a decoded list to `target` with its documents shifted by `offset`; adds the
  // target's growth to `grown`.
  static Status append_list(PostingBlockIterator& it, uint32_t offset, PostingListBuilder& target, uint64_t& grown) {
    const uint64_t before = target.size_bytes();
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(auto entry, it.next());
      if (!entry) break;
      if (entry->positions) {
        target.add_positions(offset + entry->doc_id, *entry->positions);
      } else {
        target.add(offset + entry->doc_id, PositionRecorder::count(entry->frequency));
      }
    }
    grown += target.size_bytes() - before;
    return {};
  }

  Status flush() {
    if (builder_->tokens.len() == 0) return {};
    VIMRA_TRY(builder_->write(destination_, flush_size_));
    const uint64_t id = builder_->id;
    written_.push_back(id);
    builder_.emplace(id + 1, with_position_);
    return {};
  }

  const IndexStore& destination_;
  std::vector<InvertedPartition> inputs_;
  uint64_t target_size_;
  uint64_t flush_size_;
  bool with_position_ = false;
  std::optional<PartitionBuilder> builder_;
  std::vector<uint64_t> written_;
};

}  // namespace

Status InvertedIndexBuilder::merge_inverted_partitions(const IndexStore& destination) const {
  std::vector<std::pair<IndexStoreRef, uint64_t>> wanted;
  for (uint64_t id : existing_partition_ids_) wanted.emplace_back(source_store_, id);
  for (uint64_t id : new_partition_ids_) wanted.emplace_back(temp_store_, id);
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, temp_store_->io_parallelism());
  VIMRA_ASSIGN_OR_RETURN(auto partitions,
                         load_partitions(std::move(wanted), parallelism, nullptr, VimraCache::no_cache()));
  PartitionMerger merger(destination, std::move(partitions), limits_.target_size, limits_.flush_size);
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, merger.merge());
  return write_inverted_metadata(destination, ids, params_);
}

Status InvertedIndexBuilder::adopt_partition(PartitionBuilder partition) {
  const uint64_t id = partition.id;
  VIMRA_TRY(partition.write(*temp_store_, limits_.flush_size));
  existing_partition_ids_ = {id};
  source_store_ = temp_store_;
  return {};
}

Status InvertedIndexBuilder::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  for (uint64_t id : existing_partition_ids_) {
    VIMRA_ASSIGN_OR_RETURN(InvertedPartition p, InvertedPartition::load(source_store_, id, nullptr, VimraCache::no_cache()));
    VIMRA_ASSIGN_OR_RETURN(PartitionBuilder b, std::move(p).into_partition_builder());
    b.remap(mapping);
    VIMRA_TRY(b.write(destination, limits_.flush_size));
  }
  return write_inverted_metadata(destination, existing_partition_ids_, params_);
}

Status write_inverted_metadata(const IndexStore& store, const std::vector<uint64_t>& partitions,
                               const InvertedIndexParams& params) {
  std::string ids = "[";
  for (size_t i = 0; i < partitions.size(); ++i) {
    if (i > 0) ids += ",";
    ids += std::to_string(partitions[i]);
  }
  ids += "]";
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.new_index_file("metadata.vimra", arrow::Schema::empty()));
  return writer->finish_with_metadata({{"partitions", ids}, {"params", params.to_json()}});
}

}  // namespace vimra::index
