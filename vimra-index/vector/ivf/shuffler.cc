#include "vimra-index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-file/writer.h"
#include "vimra-index/vector/ivf/transformer.h"

namespace vimra::index {

Result<IvfShuffler> IvfShuffler::create(objstore::Path output_dir, uint64_t num_partitions) {
  IvfShuffler s;
  // Partition files are scratch: read back once, never after a crash.
  VIMRA_ASSIGN_OR_RETURN(s.object_store_, io::ObjectStore::local_scratch());
  s.output_dir_ = std::move(output_dir);
  s.num_partitions_ = num_partitions;
  return s;
}

namespace {

double parse_loss(const arrow::Metadata& meta) {
  auto it = meta.find(std::string(kLossKey));
  if (it == meta.end()) return 0.0;
  return parse_loss_text(it->second).value_or(0.0);
}

}  // namespace

arrow::RecordBatch ShuffledBatch::partition(uint64_t p) const {
  uint64_t start = 0;
  for (uint64_t q = 0; q < p; ++q) start += counts[q];
  return rows.slice(static_cast<int64_t>(start), counts[p]);
}

Result<ShuffledBatch> IvfShuffler::process_batch(const arrow::RecordBatch& batch, uint64_t num_partitions) {
  arrow::ArrayRef col = batch.column_by_name(kPartitionIdColumn);
  if (col == nullptr || col->type_id() != arrow::TypeId::UInt32) {
    return std::unexpected(VimraError::invalid_input("a shuffled batch needs a UInt32 column __ivf_part_id"));
  }
  if (col->null_count() > 0) return std::unexpected(VimraError::invalid_input("__ivf_part_id holds nulls"));
  auto ids = arrow::as<arrow::UInt32Array>(*col).values();
  const size_t n = ids.size();
  // Rows by partition, in their order within the batch: one counting pass, one placing pass.
  std::vector<uint32_t> counts(num_partitions, 0);
  for (uint32_t id : ids) {
    if (id >= num_partitions) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("partition id {} of a shuffle of {} partitions", id, num_partitions)));
    }
    ++counts[id];
  }
  ShuffledBatch out;
  out.loss = parse_loss(batch.schema()->metadata());
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch without, RecordBatchExt::drop_column(batch, kPartitionIdColumn));
  if (n == 0) {
    out.rows = std::move(without);
    out.counts = std::move(counts);
    return out;
  }
  std::vector<uint32_t> order(n);
  {
    std::vector<uint32_t> next(num_partitions, 0);
    uint32_t at = 0;
    for (uint64_t p = 0; p < num_partitions; ++p) {
      next[p] = at;
      at += counts[p];
    }
    for (size_t i = 0; i < n; ++i) order[next[ids[i]]++] = static_cast<uint32_t>(i);
  }
  VIMRA_ASSIGN_OR_RETURN(out.rows,
                         arrow::compute::take_record_batch(without, *arrow::UInt32Array::from_vector(std::move(order))));
  out.counts = std::move(counts);
  return out;
}

namespace {

// The partition writers of one shuffle, opened at their first rows.
class PartitionWriters {
 public:
  PartitionWriters(const io::ObjectStore& store, const objstore::Path& dir, Schema schema, uint64_t n)
      : store_(store), dir_(dir), schema_(std::move(schema)), writers_(n) {}

  Result<datafile::V2FileWriter*> get(uint64_t p) {
    if (writers_[p] == nullptr) {
      VIMRA_ASSIGN_OR_RETURN(auto object, store_.create(partition_file_path(dir_, p)));
      // The writer keeps the batches it is given rather than copying them: flush() hands it
      // slices of a reordered batch of its own, released once their pages are written.
      datafile::V2FileWriterOptions options;
      options.share_input_arrays = true;
      VIMRA_ASSIGN_OR_RETURN(writers_[p], datafile::V2FileWriter::try_new(std::move(object), schema_, options));
    }
    return writers_[p].get();
  }

  // Every file; a partition never written becomes a file of no rows. The files are
  // finished side by side in `groups` tasks, each writer by one of them: the same files as
  // finishing them one after the other, and the last flush written the same way, where the
  // shuffle of 1M rows into 1,024 partitions (vector_index_bench's ivf_shuffle) took
  // 0.48-0.51 s against 0.05-0.07 s.
  Status finish(size_t groups) {
    for (uint64_t p = 0; p < writers_.size(); ++p) VIMRA_TRY(get(p));
    std::vector<rt::Future<Status>> done;
    const size_t n = writers_.size();
    for (size_t g = 0; g < groups && g < n; ++g) {
      done.push_back(rt::spawn([this, g, groups, n]() -> Status {
        for (size_t p = g; p < n; p += groups) {
          VIMRA_TRY(writers_[p]->finish());
          writers_[p].reset();
        }
        return {};
      }));
    }
    return join_all(std::move(done));
  }

  // Waits for every task, then gives the first failure.
  static Status join_all(std::vector<rt::Future<Status>> tasks) {
    std::optional<VimraError> first;
    for (auto& f : tasks) {
      Status s = join(std::move(f));
      if (!s && !first) first = std::move(s).error();
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
  }

 private:
  const io::ObjectStore& store_;
  const objstore::Path& dir_;
  Schema schema_;
  std::vector<std::unique_ptr<datafile::V2FileWriter>> writers_;
};

}  // namespace

Result<std::unique_ptr<ShuffleReader>> IvfShuffler::shuffle(PartitionStream data) const {
  if (num_partitions_ == 1) return std::unique_ptr<ShuffleReader>(std::make_unique<SinglePartitionReader>(std::move(data)));
  // The files' schema: the stream's without the partition column, and without the loss of
  // whichever batch came first (the shuffle's total is the one figure).
  arrow::SchemaRef arrow_schema = data->schema()->without_column(kPartitionIdColumn);
  arrow::Metadata meta = arrow_schema->metadata();
  meta.erase(std::string(kLossKey));
  arrow_schema = std::make_shared<const arrow::Schema>(arrow_schema->fields(), std::move(meta));
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  PartitionWriters writers(*object_store_, output_dir_, std::move(schema), num_partitions_);

  const uint64_t n = num_partitions_;
  auto works = rt::stream_from_fn<Work<ShuffledBatch>, VimraError>(
      [data = std::move(data), n]() mutable -> Result<std::optional<Work<ShuffledBatch>>> {
        auto item = data->next();
        // An input error is handed on as the result of its place, after the batches before it.
        if (!item.has_value()) {
          return std::optional<Work<ShuffledBatch>>(
              [e = std::move(item).error()]() -> Result<ShuffledBatch> { return std::unexpected(e); });
        }
        if (!item->has_value()) return std::nullopt;
        return std::optional<Work<ShuffledBatch>>(
            [batch = std::move(**item), n]() -> Result<ShuffledBatch> { return process_batch(batch, n); });
      });
  VIMRA_ASSIGN_OR_RETURN(rt::TaskPool * pool, cpu_pool());
  auto results = ordered_window<ShuffledBatch>(std::move(works), get_num_compute_intensive_cpus(), *pool);

  std::vector<uint64_t> sizes(n, 0);
  std::vector<ShuffledBatch> buffered;
  uint64_t batches = 0, buffered_bytes = 0;
  double loss = 0.0;
  const size_t groups = std::max<size_t>(1, get_num_compute_intensive_cpus());
  // Writes the buffered rows, each partition's as one batch (its rows of every buffered batch
  // in input order), and empties the buffer. The partitions are split into contiguous runs of
  // about equal rows, one task each; a run's rows are a contiguous slice of every buffered
  // batch (each is sorted by partition), so a task joins its slices, puts them in partition
  // order and writes each partition (the same rows as a write of each slice by itself,
  // which took 1.5-1.9x the shuffle's time). Every write is awaited before any writer is touched again.
  auto flush = [&]() -> Status {
    if (buffered.empty()) return {};
    auto held = std::make_shared<const std::vector<ShuffledBatch>>(std::move(buffered));
    buffered.clear();
    buffered_bytes = 0;
    std::vector<uint64_t> rows_of(n, 0);
    for (const auto& b : *held) {
      for (uint64_t p = 0; p < n; ++p) rows_of[p] += b.counts[p];
    }
    uint64_t total = 0;
    for (uint64_t r : rows_of) total += r;
    const uint64_t per_group = std::max<uint64_t>(1, (total + groups - 1) / groups);
    std::vector<rt::Future<Status>> writes;
    uint64_t p0 = 0;
    while (p0 < n) {
      uint64_t p1 = p0, rows = 0;
      while (p1 < n && (p1 == p0 || rows < per_group)) rows += rows_of[p1++];
      uint64_t run_rows = 0;
      for (uint64_t p = p0; p < p1; ++p) {
        sizes[p] += rows_of[p];
        run_rows += rows_of[p];
      }
      if (run_rows > 0) {
        // The task opens its partitions' writers: no other task touches them.
        writes.push_back(rt::spawn([held, p0, p1, &writers, &rows_of]() -> Status {
          // This run's slice of every batch, and where each slice starts in their join.
          std::vector<arrow::RecordBatch> slices;
          std::vector<uint64_t> at;
          uint64_t joined = 0;
          for (const auto& b : *held) {
            uint64_t first = 0, len = 0;
            for (uint64_t p = 0; p < p0; ++p) first += b.counts[p];
            for (uint64_t p = p0; p < p1; ++p) len += b.counts[p];
            at.push_back(joined);
            if (len > 0) slices.push_back(b.rows.slice(static_cast<int64_t>(first), static_cast<int64_t>(len)));
            joined += len;
          }
          // The join's rows by partition, each partition's in batch order.
          std::vector<uint32_t> order;
          order.reserve(joined);
          for (uint64_t p = p0; p < p1; ++p) {
            for (size_t i = 0; i < held->size(); ++i) {
              for (uint32_t r = 0; r < (*held)[i].counts[p]; ++r) order.push_back(static_cast<uint32_t>(at[i]++));
            }
          }
          VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch all, arrow::compute::concat_batches(slices.front().schema(), slices));
          slices.clear();
          VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch mine,
                                 arrow::compute::take_record_batch(all, *arrow::UInt32Array::from_vector(std::move(order))));
          int64_t from = 0;
          for (uint64_t p = p0; p < p1; ++p) {
            if (rows_of[p] == 0) continue;
            VIMRA_ASSIGN_OR_RETURN(datafile::V2FileWriter * w, writers.get(p));
            VIMRA_TRY(w->write_batch(mine.slice(from, static_cast<int64_t>(rows_of[p]))));
            from += static_cast<int64_t>(rows_of[p]);
          }
          return {};
        }));
      }
      p0 = p1;
    }
    return PartitionWriters::join_all(std::move(writes));
  };
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<ShuffledBatch> next, results->next());
    if (!next) break;
    loss += next->loss;
    buffered_bytes += static_cast<uint64_t>(next->rows.memory_size());
    if (next->rows.num_rows() > 0) buffered.push_back(*std::move(next));
    ++batches;
    // Also at kBufferBytes: 4096 wide batches held between two flushes can exhaust memory.
    if (batches % kBufferBatches == 0 || buffered_bytes >= kBufferBytes) VIMRA_TRY(flush());
  }
  VIMRA_TRY(flush());
  VIMRA_TRY(writers.finish(groups));
  VIMRA_ASSIGN_OR_RETURN(auto reader, IvfShuffleReader::create(object_store_, output_dir_, std::move(sizes), loss));
  return std::unique_ptr<ShuffleReader>(std::move(reader));
}

}  // namespace vimra::index
