#include "vimra-index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/arrow/compute/take.h"
#include "vimra-arrow/record_batch_ext.h"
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
  const char* begin = it->second.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // The whole text must be the number.
  if (end == begin || *end != '\0') return 0.0;
  return v;
}

}  // namespace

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
  out.partitions.resize(num_partitions);
  if (n == 0) return out;
  std::vector<uint32_t> start(num_partitions, 0);
  uint32_t at = 0;
  for (uint64_t p = 0; p < num_partitions; ++p) {
    start[p] = at;
    at += counts[p];
  }
  std::vector<uint32_t> order(n);
  {
    std::vector<uint32_t> next = start;
    for (size_t i = 0; i < n; ++i) order[next[ids[i]]++] = static_cast<uint32_t>(i);
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch without, RecordBatchExt::drop_column(batch, kPartitionIdColumn));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sorted,
                         arrow::compute::take_record_batch(without, *arrow::UInt32Array::from_vector(std::move(order))));
  out.bytes = static_cast<uint64_t>(sorted.memory_size());
  for (uint64_t p = 0; p < num_partitions; ++p) {
    if (counts[p] > 0) out.partitions[p].push_back(sorted.slice(start[p], counts[p]));
  }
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
      VIMRA_ASSIGN_OR_RETURN(writers_[p], datafile::V2FileWriter::try_new(std::move(object), schema_, {}));
    }
    return writers_[p].get();
  }

  // Every file, in partition order; a partition never written becomes a file of no rows.
  Status finish() {
    for (uint64_t p = 0; p < writers_.size(); ++p) {
      VIMRA_ASSIGN_OR_RETURN(datafile::V2FileWriter * w, get(p));
      VIMRA_TRY(w->finish());
      writers_[p].reset();
    }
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
  std::vector<std::vector<arrow::RecordBatch>> buffers(n);
  uint64_t batches = 0, buffered = 0;
  double loss = 0.0;
  // Writes every buffer to its writer and empties it. The partitions are written side by
  // side in a few groups, and every write is awaited before any writer is touched again.
  const size_t groups = std::max<size_t>(1, get_num_compute_intensive_cpus());
  auto flush = [&]() -> Status {
    std::vector<std::vector<std::pair<datafile::V2FileWriter*, std::vector<arrow::RecordBatch>>>> work(groups);
    size_t g = 0;
    for (uint64_t p = 0; p < n; ++p) {
      if (buffers[p].empty()) continue;
      for (const auto& b : buffers[p]) sizes[p] += static_cast<uint64_t>(b.num_rows());
      VIMRA_ASSIGN_OR_RETURN(datafile::V2FileWriter * w, writers.get(p));
      work[g++ % groups].emplace_back(w, std::move(buffers[p]));
      buffers[p].clear();
    }
    std::vector<rt::Future<Status>> writes;
    for (auto& group : work) {
      if (group.empty()) continue;
      writes.push_back(rt::spawn([group = std::move(group)]() -> Status {
        for (const auto& [w, pieces] : group) {
          for (const auto& b : pieces) VIMRA_TRY(w->write_batch(b));
        }
        return {};
      }));
    }
    std::optional<VimraError> first;
    for (auto& f : writes) {
      Status s = join(std::move(f));
      if (!s && !first) first = std::move(s).error();
    }
    buffered = 0;
    if (first) return std::unexpected(std::move(*first));
    return {};
  };
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<ShuffledBatch> next, results->next());
    if (!next) break;
    loss += next->loss;
    for (uint64_t p = 0; p < n; ++p) {
      for (auto& b : next->partitions[p]) buffers[p].push_back(std::move(b));
    }
    buffered += next->bytes;
    ++batches;
    if (batches % kBufferBatches == 0 || buffered >= kBufferBytes) VIMRA_TRY(flush());
  }
  VIMRA_TRY(flush());
  VIMRA_TRY(writers.finish());
  VIMRA_ASSIGN_OR_RETURN(auto reader, IvfShuffleReader::create(object_store_, output_dir_, std::move(sizes), loss));
  return std::unique_ptr<ShuffleReader>(std::move(reader));
}

}  // namespace vimra::index
