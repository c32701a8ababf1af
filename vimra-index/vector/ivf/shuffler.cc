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
  return rows.slice(static_cast<int64_t>(starts[p]), counts[p]);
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
  out.starts.resize(num_partitions);
  for (uint64_t p = 0, at = 0; p < num_partitions; ++p) {
    out.starts[p] = static_cast<uint32_t>(at);
    at += counts[p];
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch without, RecordBatchExt::drop_column(batch, kPartitionIdColumn));
  if (n == 0) {
    out.rows = std::move(without);
    out.counts = std::move(counts);
    return out;
  }
  std::vector<uint32_t> order(n);
  {
    std::vector<uint32_t> next = out.starts;
    for (size_t i = 0; i < n; ++i) order[next[ids[i]]++] = static_cast<uint32_t>(i);
  }
  VIMRA_ASSIGN_OR_RETURN(out.rows,
                         arrow::compute::take_record_batch(without, *arrow::UInt32Array::from_vector(std::move(order))));
  out.counts = std::move(counts);
  return out;
}

namespace {

// Waits for every task, then gives the first failure.
Status join_all(std::vector<rt::Future<Status>> tasks) {
  std::optional<VimraError> first;
  for (auto& f : tasks) {
    Status s = join(std::move(f));
    if (!s && !first) first = std::move(s).error();
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Partitions [p0, p1) of the batches (each sorted by partition, so the run's rows are one
// slice of every batch), each partition's rows of every batch in input order, as one write
// per partition: the run's slices joined, put in partition order, and cut by partition.
Status write_run(std::vector<std::unique_ptr<datafile::V2FileWriter>>& writers, const std::vector<ShuffledBatch>& batches,
                 uint64_t p0, uint64_t p1, const std::vector<uint64_t>& rows_of) {
  std::vector<arrow::RecordBatch> slices;
  // Where each batch's slice starts in their join.
  std::vector<uint64_t> at;
  uint64_t joined = 0;
  for (const auto& b : batches) {
    uint64_t len = 0;
    for (uint64_t p = p0; p < p1; ++p) len += b.counts[p];
    at.push_back(joined);
    if (len > 0) slices.push_back(b.rows.slice(static_cast<int64_t>(b.starts[p0]), static_cast<int64_t>(len)));
    joined += len;
  }
  if (joined == 0) return {};
  std::vector<uint32_t> order;
  order.reserve(joined);
  for (uint64_t p = p0; p < p1; ++p) {
    for (size_t i = 0; i < batches.size(); ++i) {
      for (uint32_t r = 0; r < batches[i].counts[p]; ++r) order.push_back(static_cast<uint32_t>(at[i]++));
    }
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch all, arrow::compute::concat_batches(slices.front().schema(), slices));
  slices.clear();
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch mine,
                         arrow::compute::take_record_batch(all, *arrow::UInt32Array::from_vector(std::move(order))));
  all = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  int64_t from = 0;
  for (uint64_t p = p0; p < p1; ++p) {
    if (rows_of[p] == 0) continue;
    VIMRA_TRY(writers[p]->write_batch(mine.slice(from, static_cast<int64_t>(rows_of[p]))));
    from += static_cast<int64_t>(rows_of[p]);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<ShuffleReader>> IvfShuffler::shuffle(PartitionStream data) const {
  if (num_partitions_ == 1) return std::unique_ptr<ShuffleReader>(std::make_unique<SinglePartitionReader>(std::move(data)));
  // The files' schema: the stream's without the partition column, and without the loss of
  // whichever batch came first (the shuffle's total is the one figure): kept, every batch
  // read back would repeat that one batch's loss, and the build would add it again per batch.
  arrow::SchemaRef arrow_schema = data->schema()->without_column(kPartitionIdColumn);
  arrow::Metadata meta = arrow_schema->metadata();
  meta.erase(std::string(kLossKey));
  arrow_schema = std::make_shared<const arrow::Schema>(arrow_schema->fields(), std::move(meta));
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  const uint64_t n = num_partitions_;

  // One writer per partition, in partition order, up to the store's I/O parallelism made at once.
  auto puts = std::make_shared<io::DeferredPuts>();
  std::vector<std::unique_ptr<datafile::V2FileWriter>> writers;
  writers.reserve(n);
  {
    VIMRA_ASSIGN_OR_RETURN(uint64_t io_width, io::get_io_parallelism(*object_store_));
    auto creations = rt::stream_from_fn<Work<std::unique_ptr<datafile::V2FileWriter>>, VimraError>(
        [this, &schema, &puts, p = uint64_t{0}, n]() mutable -> Result<std::optional<Work<std::unique_ptr<datafile::V2FileWriter>>>> {
          if (p == n) return std::nullopt;
          return std::optional<Work<std::unique_ptr<datafile::V2FileWriter>>>(
              [store = object_store_, path = partition_file_path(output_dir_, p++), schema,
               puts]() -> Result<std::unique_ptr<datafile::V2FileWriter>> {
                // A small file is stored while the next one is finished: nothing reads the
                // files before every put has been waited for.
                io::ObjectWriterOptions object_options;
                object_options.deferred = puts;
                VIMRA_ASSIGN_OR_RETURN(auto object, store->create(path, object_options));
                // Every option unset: a slice that stays in a column's cache is copied, so
                // a cached slice never holds its whole reordered batch alive.
                return datafile::V2FileWriter::try_new(std::move(object), schema, datafile::V2FileWriterOptions{});
              });
        });
    auto created = ordered_window<std::unique_ptr<datafile::V2FileWriter>>(std::move(creations),
                                                                           std::max<uint64_t>(1, io_width));
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(auto writer, created->next());
      if (!writer) break;
      writers.push_back(std::move(*writer));
    }
  }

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
  // The buffered rows: the partitions split into contiguous runs of about equal rows, a task
  // each, every partition's rows of the buffer one write (write_run); every write is awaited
  // before the buffers are emptied. The plain form writes every partition's slices by a task
  // of its own, each slice one write, and the last buffer one partition after the other;
  // the files are the same rows in the same order. The shuffle of 1M rows into 1,024
  // partitions (vector_index_bench ivf_shuffle) took 0.19 s that way (peak 206 MiB)
  // against 0.035-0.036 s (peak 170 MiB) with the runs, the last buffer written the same way
  // and the files finished side by side.
  auto flush = [&]() -> Status {
    if (buffered.empty()) return {};
    std::vector<uint64_t> rows_of(n, 0);
    uint64_t total = 0;
    for (const auto& b : buffered) {
      for (uint64_t p = 0; p < n; ++p) rows_of[p] += b.counts[p];
    }
    for (uint64_t p = 0; p < n; ++p) {
      sizes[p] += rows_of[p];
      total += rows_of[p];
    }
    const uint64_t per_run = std::max<uint64_t>(1, (total + groups - 1) / groups);
    std::vector<rt::Future<Status>> writes;
    for (uint64_t p0 = 0; p0 < n;) {
      uint64_t p1 = p0, rows = 0;
      while (p1 < n && (p1 == p0 || rows < per_run)) rows += rows_of[p1++];
      // The task alone touches its partitions' writers.
      if (rows > 0) {
        writes.push_back(rt::spawn([&writers, &buffered, &rows_of, p0, p1]() -> Status {
          return write_run(writers, buffered, p0, p1, rows_of);
        }));
      }
      p0 = p1;
    }
    VIMRA_TRY(join_all(std::move(writes)));
    buffered.clear();
    buffered_bytes = 0;
    return {};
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
  // Every file finished, side by side in `groups` tasks, each writer by one of them; a task
  // stops at its first failure, and the failure of the first partition in order is the
  // shuffle's, as when the files are finished one after the other.
  {
    std::vector<std::optional<VimraError>> failed(n);
    std::vector<rt::Future<Status>> done;
    for (size_t g = 0; g < groups && g < n; ++g) {
      done.push_back(rt::spawn([&writers, &failed, g, groups, n]() -> Status {
        for (size_t p = g; p < n; p += groups) {
          if (auto s = writers[p]->finish(); !s) {
            failed[p] = std::move(s).error();
            break;
          }
          writers[p].reset();
        }
        return {};
      }));
    }
    VIMRA_TRY(join_all(std::move(done)));
    for (auto& f : failed) {
      if (f) return std::unexpected(std::move(*f));
    }
  }
  VIMRA_TRY(puts->wait());
  VIMRA_ASSIGN_OR_RETURN(auto reader, IvfShuffleReader::create(object_store_, output_dir_, std::move(sizes), loss));
  return std::unique_ptr<ShuffleReader>(std::move(reader));
}

}  // namespace vimra::index
