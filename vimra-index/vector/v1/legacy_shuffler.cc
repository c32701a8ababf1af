#include "vimra-index/vector/v1/legacy_shuffler.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {

namespace {

Result<const arrow::UInt32Array*> part_ids(const arrow::RecordBatch& b) {
  arrow::ArrayRef col = b.column_by_name(kPartitionIdColumn);
  if (col == nullptr || col->type_id() != arrow::TypeId::UInt32 || col->null_count() > 0) {
    return std::unexpected(VimraError::invalid_input("a shuffled batch needs a UInt32 column __ivf_part_id"));
  }
  return &arrow::as<arrow::UInt32Array>(*col);
}

bool safe_buffer_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

objstore::Path store_path(const std::filesystem::path& p) { return objstore::Path::from(p.string()); }

}  // namespace

Status PartitionListBuilder::append_batch(const arrow::RecordBatch& batch) {
  if (batch.num_rows() == 0) return {};
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(batch));
  const uint32_t p = ids->value(0);
  if (p >= sizes_.size() || sizes_[p] == 0) {
    return std::unexpected(VimraError::invalid_input("partition size was zero but received data for partition"));
  }
  parts_[p].push_back(batch);
  return {};
}

Result<std::vector<std::pair<uint32_t, arrow::RecordBatch>>> PartitionListBuilder::finish() {
  std::vector<std::pair<uint32_t, arrow::RecordBatch>> out;
  for (size_t p = 0; p < parts_.size(); ++p) {
    if (parts_[p].empty()) continue;
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch joined,
                           arrow::compute::concat_batches(parts_[p].front().schema(), parts_[p]));
    if (static_cast<uint64_t>(joined.num_rows()) > uint64_t{INT32_MAX}) {
      return std::unexpected(VimraError::invalid_input("a partition of more than 2^31 - 1 rows in one sort task"));
    }
    parts_[p].clear();
    out.emplace_back(static_cast<uint32_t>(p), std::move(joined));
  }
  return out;
}

Result<arrow::RecordBatch> add_partition_id_column(const arrow::RecordBatch& batch, const PrecomputedPartitions& map,
                                                   uint32_t num_partitions) {
  arrow::ArrayRef col = batch.column_by_name("_rowid");
  if (col == nullptr || col->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("column does not exist"));
  }
  const auto& row_ids = arrow::as<arrow::UInt64Array>(*col);
  std::vector<uint32_t> keep, ids;
  for (int64_t r = 0; r < row_ids.length(); ++r) {
    auto it = map.find(row_ids.value(r));
    if (it == map.end()) continue;
    // An id past the partitions would count and sort rows past the shuffle's partitions.
    if (it->second >= num_partitions) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("precomputed partition {} of row {} for {} partitions", it->second, it->first, num_partitions)));
    }
    keep.push_back(static_cast<uint32_t>(r));
    ids.push_back(it->second);
  }
  arrow::RecordBatch rows = batch;
  if (keep.size() != static_cast<size_t>(batch.num_rows())) {
    VIMRA_ASSIGN_OR_RETURN(rows, RecordBatchExt::take_by_indices(
                                     batch, *arrow::UInt32Array::from_vector(std::move(keep))));
  }
  arrow::ArrayRef id_col = arrow::UInt32Array::from_vector(std::move(ids));
  return VIMRA_TRY(RecordBatchExt::try_with_column(
      rows, arrow::field(std::string(kPartitionIdColumn), arrow::uint32(), true), id_col));
}

namespace {

// Rows a sorted file batch gathers, in whole partitions, before the next one starts.
constexpr uint64_t kSortedBatchRows = uint64_t{1} << 16;

struct Shuffle {
  std::shared_ptr<io::ObjectStore> store;
  std::filesystem::path dir;          // the sorted files
  std::filesystem::path buffer_dir;   // the buffer files
  std::vector<std::string> buffers;
  uint32_t num_partitions = 0;
};

// The buffer file of the transformed stream; IO "empty stream" when it had no batches.
Status write_unsorted_buffer(Shuffle& s, PartitionStream data, std::shared_ptr<const IvfTransformer> chain,
                                   std::shared_ptr<const PrecomputedPartitions> map) {
  if (map == nullptr) map = std::make_shared<const PrecomputedPartitions>();
  const uint32_t parts = s.num_partitions;
  auto works = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [data = std::move(data), chain, map, parts]() mutable -> Result<std::optional<Work<arrow::RecordBatch>>> {
        auto item = data->next();
        if (!item.has_value()) {
          return std::optional<Work<arrow::RecordBatch>>(
              [e = std::move(item).error()]() -> Result<arrow::RecordBatch> {
                return std::unexpected(VimraError::io_from_message(e.to_string()));
              });
        }
        if (!item->has_value()) return std::nullopt;
        return std::optional<Work<arrow::RecordBatch>>(
            [batch = std::move(**item), chain, map, parts]() -> Result<arrow::RecordBatch> {
              // A unit's error comes out as IO carrying its display text.
              Result<arrow::RecordBatch> b = batch;
              if (!map->empty()) b = add_partition_id_column(batch, *map, parts);
              if (b) b = chain->transform(*b);
              if (!b) return std::unexpected(VimraError::io_from_message(b.error().to_string()));
              return b;
            });
      });
  VIMRA_ASSIGN_OR_RETURN(rt::TaskPool * pool, cpu_pool());
  const size_t limit = std::max<size_t>(1, get_num_compute_intensive_cpus());
  auto transformed = unordered_window<arrow::RecordBatch>(std::move(works), limit, *pool);

  Result<std::optional<arrow::RecordBatch>> looked = transformed->next();
  if (!looked) return std::unexpected(VimraError::io_from_message(looked.error().to_string()));
  std::optional<arrow::RecordBatch> first = std::move(*looked);
  if (!first) return std::unexpected(VimraError::io_from_message("empty stream"));
  if (first->column_by_name("_rowid") == nullptr) return std::unexpected(VimraError::io_from_message("row ID column not found"));
  if (first->column_by_name(kPartitionIdColumn) == nullptr) {
    return std::unexpected(VimraError::io_from_message("partition ID column not found"));
  }
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*first->schema()));
  const std::string name = "unsorted.vimra";
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::FileWriter writer,
                         table_format::v1_file_writer(*s.store, store_path(s.buffer_dir / name), std::move(schema)));
  std::optional<arrow::RecordBatch> next = std::move(first);
  while (next) {
    VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(*next));
    for (uint32_t id : ids->values()) {
      if (id >= parts) {
        return std::unexpected(
            VimraError::invalid_input(fmt::format("partition id {} of a shuffle of {} partitions", id, parts)));
      }
    }
    VIMRA_TRY(writer.write(std::span<const arrow::RecordBatch>(&*next, 1)));
    VIMRA_ASSIGN_OR_RETURN(next, transformed->next());
  }
  VIMRA_TRY(writer.finish());
  s.buffers = {name};
  return {};
}

// Buffers of older writers name the row-id column "row_id": it is read as `_rowid` (same
// type and nullability, without the old field's metadata).
Result<arrow::RecordBatch> with_row_id_name(arrow::RecordBatch batch) {
  auto at = batch.schema()->index_of("row_id");
  if (!at) return batch;
  arrow::Fields fields = batch.schema()->fields();
  fields[*at] = arrow::field("_rowid", fields[*at]->data_type(), fields[*at]->is_nullable());
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), batch.schema()->metadata());
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < batch.num_columns(); ++i) columns.push_back(batch.column(i));
  return VIMRA_TRY(arrow::RecordBatch::try_new(std::move(schema), std::move(columns)));
}

struct BufferBatchRange {
  uint64_t file_index, first_batch, end_batch;
};

std::vector<BufferBatchRange> ranges_of(const std::vector<uint64_t>& counts, uint64_t start, uint64_t end) {
  std::vector<BufferBatchRange> out;
  uint64_t c = 0;
  for (size_t f = 0; f < counts.size(); ++f) {
    const uint64_t n = counts[f];
    if (c < end && start < c + n) out.push_back({f, start > c ? start - c : 0, std::min(n, end - c)});
    c += n;
  }
  return out;
}

// One sort task: the range's rows by partition, one file batch each; the file's name.
Result<std::string> split_by_partition(const Shuffle& s, const std::vector<uint64_t>& counts, uint64_t start,
                                       uint64_t end) {
  const auto ranges = ranges_of(counts, start, end);
  std::vector<uint64_t> sizes(s.num_partitions, 0);
  std::vector<datafile::v1::LegacyFileReader> readers;
  for (const auto& r : ranges) {
    VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(
                                            *s.store, store_path(s.buffer_dir / s.buffers[r.file_index]), nullptr));
    VIMRA_ASSIGN_OR_RETURN(Schema ids_only, reader.schema().project({std::string(kPartitionIdColumn)}));
    for (uint64_t b = r.first_batch; b < r.end_batch; ++b) {
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                             reader.read_batch(static_cast<int32_t>(b), io::ReadBatchParams::full(), ids_only));
      VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(batch));
      for (uint32_t id : ids->values()) {
        if (id >= s.num_partitions) return std::unexpected(VimraError::invalid_input("partition id past the shuffle"));
        ++sizes[id];
      }
    }
    readers.push_back(std::move(reader));
  }
  // The range's rows joined, then put in partition order by one stable counting sort and
  // one take, so each partition is a single slice of the sorted rows.
  std::vector<arrow::RecordBatch> batches;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& reader = readers[i];
    for (uint64_t b = ranges[i].first_batch; b < ranges[i].end_batch; ++b) {
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                             reader.read_batch(static_cast<int32_t>(b), io::ReadBatchParams::full(), reader.schema()));
      if (batch.num_rows() == 0) continue;
      VIMRA_ASSIGN_OR_RETURN(batch, with_row_id_name(std::move(batch)));
      batches.push_back(std::move(batch));
    }
  }
  readers.clear();
  const std::string name = fmt::format("sorted_{}.vimra", start);
  if (batches.empty()) return name;  // nothing to write: read back as a stream of no batches
  std::optional<arrow::RecordBatch> joined = batches.front();
  if (batches.size() > 1) {
    VIMRA_ASSIGN_OR_RETURN(joined, arrow::compute::concat_batches(batches.front().schema(), batches));
  }
  batches.clear();
  if (static_cast<uint64_t>(joined->num_rows()) > uint64_t{INT32_MAX}) {
    return std::unexpected(VimraError::invalid_input("more than 2^31 - 1 rows in one sort task"));
  }
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(*joined));
  std::vector<uint64_t> start_of(s.num_partitions + 1, 0);
  for (uint32_t id : ids->values()) {
    if (id >= s.num_partitions) return std::unexpected(VimraError::invalid_input("partition id past the shuffle"));
    ++start_of[id + 1];
  }
  for (size_t p = 0; p < s.num_partitions; ++p) start_of[p + 1] += start_of[p];
  std::vector<uint32_t> order(static_cast<size_t>(joined->num_rows()));
  {
    std::vector<uint64_t> at(start_of.begin(), start_of.end() - 1);
    uint32_t r = 0;
    for (uint32_t id : ids->values()) order[at[id]++] = r++;
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sorted,
                         RecordBatchExt::take_by_indices(*joined, *arrow::UInt32Array::from_vector(std::move(order))));
  joined.reset();
  PartitionListBuilder builder(sizes);
  for (size_t p = 0; p < s.num_partitions; ++p) {
    const uint64_t n = start_of[p + 1] - start_of[p];
    if (n > 0) VIMRA_TRY(builder.append_batch(sorted.slice(static_cast<int64_t>(start_of[p]), static_cast<int64_t>(n))));
  }
  VIMRA_ASSIGN_OR_RETURN(auto lists, builder.finish());
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*lists.front().second.schema()));
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::FileWriter writer,
                         table_format::v1_file_writer(*s.store, store_path(s.dir / name), std::move(schema)));
  // Whole partitions, ascending, gathered into file batches of about kSortedBatchRows rows;
  // the stream that reads the file back gives one partition at a time.
  std::vector<arrow::RecordBatch> group;
  uint64_t group_rows = 0;
  for (auto& [p, rows] : lists) {
    group_rows += static_cast<uint64_t>(rows.num_rows());
    group.push_back(std::move(rows));
    if (group_rows >= kSortedBatchRows) {
      VIMRA_TRY(writer.write(group));
      group.clear();
      group_rows = 0;
    }
  }
  if (!group.empty()) VIMRA_TRY(writer.write(group));
  VIMRA_TRY(writer.finish());
  return name;
}

// A sorted file's partitions, one batch each; the scratch folder lives as long as the stream.
class SortedFileStream final : public arrow::BatchStream<VimraError> {
 public:
  SortedFileStream(std::optional<datafile::v1::LegacyFileReader> reader, arrow::SchemaRef schema,
                   std::optional<TempDir> keep)
      : reader_(std::move(reader)), schema_(std::move(schema)), keep_(std::move(keep)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  Result<std::optional<arrow::RecordBatch>> pull() override {
    while (!current_ || at_ >= current_->num_rows()) {
      current_.reset();
      if (!reader_ || next_ >= reader_->num_batches()) {
        reader_.reset();
        return std::optional<arrow::RecordBatch>();
      }
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch b,
                             reader_->read_batch(static_cast<int32_t>(next_++), io::ReadBatchParams::full(),
                                                 reader_->schema()));
      current_ = std::move(b);
      at_ = 0;
    }
    // The run of rows of one partition from `at_` on.
    VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(*current_));
    const int64_t first = at_;
    const uint32_t p = ids->value(first);
    int64_t end = first + 1;
    while (end < current_->num_rows() && ids->value(end) == p) ++end;
    at_ = end;
    if (first == 0 && end == current_->num_rows()) return std::optional<arrow::RecordBatch>(*current_);
    return std::optional<arrow::RecordBatch>(current_->slice(first, end - first));
  }
  std::optional<arrow::RecordBatch> current_;
  int64_t at_ = 0;
  std::optional<datafile::v1::LegacyFileReader> reader_;
  arrow::SchemaRef schema_;
  std::optional<TempDir> keep_;
  uint32_t next_ = 0;
};

}  // namespace

Result<LegacyShuffleOutput> shuffle_dataset(PartitionStream data, std::shared_ptr<const IvfTransformer> transformer,
                                            std::shared_ptr<const PrecomputedPartitions> precomputed,
                                            const LegacyShuffleOptions& options) {
  const uint64_t per_task = std::max<uint64_t>(1, options.shuffle_partition_batches);
  const uint64_t concurrency = std::max<uint64_t>(1, options.shuffle_partition_concurrency);
  Shuffle s;
  s.num_partitions = options.num_partitions;
  VIMRA_ASSIGN_OR_RETURN(s.store, io::ObjectStore::local_scratch());
  LegacyShuffleOutput out;
  if (options.precomputed_shuffle_buffers) {
    const auto& [dir, names] = *options.precomputed_shuffle_buffers;
    for (const std::string& n : names) {
      if (!safe_buffer_name(n)) {
        return std::unexpected(VimraError::invalid_input(fmt::format("shuffle buffer name {:?} is not a plain file name", n)));
      }
    }
    // The sorted files go to a scratch folder of their own; the buffers are only read, and
    // only from files that resolve inside their folder.
    VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
    out.scratch = scratch;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(VimraError::io_from_message(fmt::format("shuffle buffer folder: {}", ec.message())));
    for (const std::string& n : names) {
      const std::filesystem::path real = std::filesystem::canonical(base / n, ec);
      if (ec) return std::unexpected(VimraError::io_from_message(fmt::format("shuffle buffer {}: {}", n, ec.message())));
      if (real.parent_path() != base) {
        return std::unexpected(VimraError::invalid_input(fmt::format("shuffle buffer {} lies outside its folder", n)));
      }
    }
    s.dir = scratch.path();
    s.buffer_dir = base;
    s.buffers = names;
  } else {
    VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
    out.scratch = scratch;
    s.dir = scratch.path();
    s.buffer_dir = scratch.path();
    VIMRA_TRY(write_unsorted_buffer(s, std::move(data), std::move(transformer), std::move(precomputed)));
  }
  std::vector<uint64_t> counts;
  for (const std::string& n : s.buffers) {
    VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(*s.store, store_path(s.buffer_dir / n), nullptr));
    counts.push_back(reader.num_batches());
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  std::vector<Work<std::string>> tasks;
  auto shared = std::make_shared<const Shuffle>(s);
  auto shared_counts = std::make_shared<const std::vector<uint64_t>>(counts);
  for (uint64_t start = 0; start < total; start += per_task) {
    const uint64_t end = std::min(total, start + per_task);
    tasks.push_back([shared, shared_counts, start, end]() { return split_by_partition(*shared, *shared_counts, start, end); });
  }
  auto names = ordered_window<std::string>(rt::stream_from_vector<Work<std::string>, VimraError>(std::move(tasks)),
                                           static_cast<size_t>(concurrency));
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<std::string> name, names->next());
    if (!name) break;
    // A sort task whose batches held no rows wrote no file and gives no stream.
    if (!std::filesystem::exists(s.dir / *name)) continue;
    VIMRA_ASSIGN_OR_RETURN(auto r, table_format::open_self_describing_file(*s.store, store_path(s.dir / *name), nullptr));
    arrow::SchemaRef schema = r.schema().to_arrow();
    out.streams.push_back(std::make_unique<SortedFileStream>(std::move(r), schema, out.scratch));
  }
  return out;
}

Status PeekableStream::advance() {
  head.reset();
  while (stream != nullptr) {
    auto next = VIMRA_TRY(stream->next());
    if (!next) {
      stream.reset();
      break;
    }
    if (next->num_rows() > 0) {
      head = std::move(*next);
      break;
    }
  }
  return {};
}

namespace {

Result<uint32_t> first_part_id(const arrow::RecordBatch& b) {
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(b));
  return ids->value(0);
}

}  // namespace

Status open_partition_streams(std::vector<PartitionStream> streams, MergeHeap& heap, std::vector<PeekableStream>& opened) {
  for (PartitionStream& s : streams) {
    PeekableStream w{std::move(s), std::nullopt};
    if (auto st = w.advance(); !st) {
      return std::unexpected(
          VimraError::io_from_message(fmt::format("failed to read batch: {}", st.error().to_string())));
    }
    if (!w.head) return std::unexpected(VimraError::io_from_message("failed to read batch: end of stream"));
    VIMRA_ASSIGN_OR_RETURN(uint32_t first, first_part_id(*w.head));
    heap.emplace(first, opened.size());
    opened.push_back(std::move(w));
  }
  return {};
}

Status collect_partition_batches(uint32_t p, MergeHeap& heap, std::vector<PeekableStream>& streams,
                                 std::vector<arrow::ArrayRef>& row_ids, std::vector<arrow::ArrayRef>& codes,
                                 const std::optional<std::string>& code_column) {
  while (!heap.empty()) {
    auto [q, s] = heap.top();
    if (q != p) return {};
    heap.pop();
    PeekableStream& stream = streams[s];
    if (!stream.head) return std::unexpected(VimraError::io_from_message("failed to read batch: unexpected end of stream"));
    arrow::RecordBatch batch = std::move(*stream.head);
    arrow::ArrayRef ids = batch.column_by_name("_rowid");
    if (ids == nullptr || ids->type_id() != arrow::TypeId::UInt64 || ids->null_count() > 0) {
      return std::unexpected(VimraError::index("row id column not found"));
    }
    row_ids.push_back(ids);
    if (code_column) {
      arrow::ArrayRef c = batch.column_by_name(*code_column);
      if (c == nullptr) return std::unexpected(VimraError::index(fmt::format("code column {} not found", *code_column)));
      codes.push_back(c);
    }
    if (auto st = stream.advance(); !st) {
      return std::unexpected(
          VimraError::io_from_message(fmt::format("IVF Shuffler::failed to read batch: {}", st.error().to_string())));
    }
    if (stream.head) {
      VIMRA_ASSIGN_OR_RETURN(uint32_t next, first_part_id(*stream.head));
      heap.emplace(next, s);
    }
  }
  return {};
}

Status write_pq_partitions_v1(io::Writer& writer, IvfModel& ivf, std::vector<PartitionStream> streams,
                              const std::vector<const LegacyIvfIndex*>& existing, size_t num_sub_vectors) {
  const size_t parts = ivf.num_partitions();
  const size_t m = num_sub_vectors;
  MergeHeap heap;
  std::vector<PeekableStream> wrapped;
  VIMRA_TRY(open_partition_streams(std::move(streams), heap, wrapped));
  NoOpMetricsCollector none;
  for (size_t p = 0; p < parts; ++p) {
    std::vector<uint8_t> codes;
    std::vector<uint64_t> ids;
    for (const LegacyIvfIndex* delta : existing) {
      VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef loaded, delta->load_cached_partition(p, true, none));
      const auto* part = dynamic_cast<const PQIndex*>(loaded.get());
      if (part == nullptr) return std::unexpected(VimraError::index("Invalid sub index"));
      if (part->pq().num_sub_vectors != m) {
        return std::unexpected(VimraError::index("optimizing vector index: deltas of different quantizers"));
      }
      auto c = part->code();
      auto r = part->row_id_array();
      if (r == nullptr || c == nullptr) continue;
      const size_t n = static_cast<size_t>(r->length());
      std::vector<uint8_t> rows = transpose_pq_codes(c->values(), m, n);
      codes.insert(codes.end(), rows.begin(), rows.end());
      ids.insert(ids.end(), r->values().begin(), r->values().end());
    }
    std::vector<arrow::ArrayRef> row_arrays, code_arrays;
    VIMRA_TRY(collect_partition_batches(static_cast<uint32_t>(p), heap, wrapped, row_arrays, code_arrays,
                                        std::string(kPqCodeColumn)));
    for (size_t i = 0; i < row_arrays.size(); ++i) {
      if (code_arrays[i]->type_id() != arrow::TypeId::FixedSizeList) {
        return std::unexpected(VimraError::invalid_input("shuffled codes are not fixed-size lists"));
      }
      const auto& list = arrow::as<arrow::FixedSizeListArray>(*code_arrays[i]);
      if (static_cast<size_t>(list.value_length()) != m || list.values()->type_id() != arrow::TypeId::UInt8) {
        return std::unexpected(VimraError::invalid_input("shuffled codes of another width than the quantizer's"));
      }
      auto values = arrow::as<arrow::UInt8Array>(*list.values()).values();
      const size_t at = static_cast<size_t>(list.value_offset(0));
      const size_t len = static_cast<size_t>(list.length()) * m;
      if (at + len > values.size()) return std::unexpected(VimraError::invalid_input("shuffled codes out of range"));
      codes.insert(codes.end(), values.begin() + at, values.begin() + at + len);
      auto r = arrow::as<arrow::UInt64Array>(*row_arrays[i]).values();
      ids.insert(ids.end(), r.begin(), r.end());
    }
    VIMRA_TRY(write_pq_partition_v1(writer, ivf, codes, ids, m));
  }
  // Rows left for partitions past the model would be left out of the index without a word.
  if (!heap.empty()) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("shuffled rows of partition {} for a model of {} partitions", heap.top().first, parts)));
  }
  return {};
}

Status build_pq_partitions_v1(PartitionStream data, const std::string& column, IvfModel& ivf,
                              const ProductQuantizer& pq, DistanceType distance_type,
                              std::optional<std::pair<uint32_t, uint32_t>> range,
                              std::shared_ptr<const PrecomputedPartitions> precomputed,
                              LegacyShuffleOptions options, io::Writer& writer) {
  arrow::SchemaRef schema = data->schema();
  if (!schema->index_of(column)) {
    return std::unexpected(VimraError::schema(fmt::format("column {} does not exist in data stream", column)));
  }
  if (!schema->index_of("_rowid")) {
    return std::unexpected(VimraError::schema("ROW ID is not set when building index partitions"));
  }
  if (ivf.centroids == nullptr) return std::unexpected(VimraError::index("the IVF model has no centroids"));
  VIMRA_ASSIGN_OR_RETURN(IvfTransformer chain,
                         IvfTransformer::create_with_residual(ivf.centroids, distance_type, column, pq, range));
  options.num_partitions = static_cast<uint32_t>(ivf.centroids->length());
  VIMRA_ASSIGN_OR_RETURN(LegacyShuffleOutput shuffled,
                         shuffle_dataset(std::move(data), std::make_shared<const IvfTransformer>(std::move(chain)),
                                         std::move(precomputed), options));
  return write_pq_partitions_v1(writer, ivf, std::move(shuffled.streams), {}, static_cast<size_t>(pq.num_sub_vectors));
}

}  // namespace vimra::index
