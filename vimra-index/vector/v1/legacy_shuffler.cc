/*
 * Rows are put in partition order by an external sort on `__ivf_part_id`, then written as the
 * partitions of a version-1 PQ index. The transformed input goes to a buffer file (or ready-made
 * buffers are taken), and its batches are cut into ranges. A sort task counts the rows per
 * partition in its range, copies them into builders of those sizes and writes a sorted file with
 * one row per non-empty partition. The sorted files come back as streams in ascending partition
 * order, which a heap merges while the partitions are written from 0 upward. The sorted files live
 * in a scratch folder whose handle the streams carry, so the streams can be read after the shuffle
 * has returned.
 */
#include "vimra-index/vector/v1/legacy_shuffler.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/cache.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-file/reader.h"
#include "vimra-file/writer.h"
#include "vimra-io/object_store.h"
#include "vimra-io/scheduler.h"
#include "vimra-index/scalar/index_fields.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {

namespace {

// The pointer is into the batch's own column, so it may be used only while that batch lives; loops
// that reassign their batch must fetch it again. Nulls are refused because callers read the raw
// values without looking at validity.
Result<const arrow::UInt32Array*> part_ids(const arrow::RecordBatch& b) {
  arrow::ArrayRef col = b.column_by_name(kPartitionIdColumn);
  if (col == nullptr || col->type_id() != arrow::TypeId::UInt32 || col->null_count() > 0) {
    return std::unexpected(VimraError::invalid_input("a shuffled batch needs a UInt32 column __ivf_part_id"));
  }
  return &arrow::as<arrow::UInt32Array>(*col);
}

// This looks at the text of the name alone, before a path is built from it; links are dealt with
// later, in shuffle_dataset. The test for ".." matches anywhere in the name, so "a..b" is refused
// as well as "..".
bool safe_buffer_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

objstore::Path store_path(const std::filesystem::path& p) { return objstore::Path::from(p.string()); }

}  // namespace

// The columns are classified and checked first, and the members are assigned at the very end. A
// schema that is refused therefore leaves `builders_` empty, which is what append_rows takes as
// "not set up yet".
Status PartitionListBuilder::make_builders(const arrow::Schema& schema) {
  const arrow::Fields& fields = schema.fields();
  std::vector<Column> kinds;
  std::optional<size_t> part_ids_at;
  for (size_t i = 0; i < fields.size(); ++i) {
    const arrow::DataType& t = *fields[i]->data_type();
    if (t.id() == arrow::TypeId::FixedSizeList) {
      if (t.field()->data_type()->id() != arrow::TypeId::UInt8) {
        return std::unexpected(VimraError::index("Unexpected fixed size list item type in shuffled file"));
      }
      kinds.push_back(Column::Codes);
    } else if (t.id() == arrow::TypeId::UInt32) {
      kinds.push_back(Column::UInt32);
      // If several UInt32 columns carry this name, the first one decides the partition.
      if (fields[i]->name() == kPartitionIdColumn && !part_ids_at) part_ids_at = i;
    } else if (t.id() == arrow::TypeId::UInt64) {
      kinds.push_back(Column::UInt64);
    } else {
      return std::unexpected(VimraError::index("Unexpected column type in shuffled file"));
    }
  }
  if (!part_ids_at) return std::unexpected(VimraError::invalid_input("a shuffled batch needs a UInt32 column __ivf_part_id"));
  std::vector<std::optional<arrow::StructBuilder>> builders(sizes_.size());
  for (size_t p = 0; p < sizes_.size(); ++p) {
    // A partition counted as empty gets no builder. append_rows reports rows that arrive for it as
    // an error, and finish leaves it out of its result.
    if (sizes_[p] == 0) continue;
    // The counted size is the capacity, so the copies should not have to regrow the buffers: 1000
    // rows of 16-byte codes reserve 16,000 bytes for the code values.
    const auto cap = static_cast<int64_t>(sizes_[p]);
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> children;
    for (size_t i = 0; i < fields.size(); ++i) {
      const arrow::DataType& t = *fields[i]->data_type();
      switch (kinds[i]) {
        case Column::UInt32: children.push_back(std::make_unique<arrow::UInt32Builder>(cap)); break;
        case Column::UInt64: children.push_back(std::make_unique<arrow::UInt64Builder>(cap)); break;
        case Column::Codes:
          // The list keeps the field's own item field, so the struct finishes whatever the
          // buffer named its items.
          children.push_back(std::make_unique<arrow::FixedSizeListBuilder<arrow::UInt8Builder>>(
              arrow::UInt8Builder(cap * t.fixed_size()), t.fixed_size(), t.field()));
          break;
      }
    }
    builders[p].emplace(fields, std::move(children));
  }
  fields_ = fields;
  kinds_ = std::move(kinds);
  part_id_column_ = *part_ids_at;
  builders_ = std::move(builders);
  return {};
}

// This gathers, per column, a pointer to the first row's bytes and the width of a row, so that
// append_rows can copy a run with plain arithmetic. append_by_partition hands in the same sorted
// batch once per run; comparing the columns makes the second and later runs reuse the view.
Status PartitionListBuilder::view(const arrow::RecordBatch& batch) {
  if (view_.columns == batch.columns()) return {};
  View v;
  v.columns = batch.columns();
  const auto rows = static_cast<size_t>(batch.num_rows());
  for (size_t i = 0; i < kinds_.size(); ++i) {
    const arrow::Array& col = *batch.column(i);
    switch (kinds_[i]) {
      case Column::UInt32:
        v.rows.push_back(reinterpret_cast<const uint8_t*>(arrow::as<arrow::UInt32Array>(col).values().data()));
        v.row_bytes.push_back(sizeof(uint32_t));
        break;
      case Column::UInt64:
        v.rows.push_back(reinterpret_cast<const uint8_t*>(arrow::as<arrow::UInt64Array>(col).values().data()));
        v.row_bytes.push_back(sizeof(uint64_t));
        break;
      case Column::Codes: {
        const auto& list = arrow::as<arrow::FixedSizeListArray>(col);
        const auto bytes = arrow::as<arrow::UInt8Array>(*list.values()).values();
        const auto width = static_cast<size_t>(list.value_length());
        // The first list of a sliced array need not start at the beginning of its values. The
        // items are single bytes, so this offset is also a byte offset.
        const auto at = static_cast<size_t>(list.value_offset(0));
        // Testing `at` first keeps the subtraction from wrapping. With 10 rows of 16 bytes
        // starting at 32, 160 bytes must be left after the first 32, so the values need at least
        // 192.
        if (at > bytes.size() || rows * width > bytes.size() - at) {
          return std::unexpected(VimraError::invalid_input("shuffled codes out of range"));
        }
        v.rows.push_back(bytes.data() + at);
        v.row_bytes.push_back(width);
        break;
      }
    }
  }
  v.part_ids = arrow::as<arrow::UInt32Array>(*batch.column(part_id_column_)).values().data();
  // The view is replaced once all columns have passed, so a refused batch leaves the previous view
  // and its columns together.
  view_ = std::move(v);
  return {};
}

// The rows [offset, offset + len) must all belong to one partition: the id of the first row picks
// the builder and the ids of the others are not compared with it. append_by_partition meets this
// by sorting and passing whole runs. The first non-empty call fixes the column layout for the life
// of the builder.
Status PartitionListBuilder::append_rows(const arrow::RecordBatch& batch, int64_t offset, int64_t len) {
  // With `len` known to be non-negative, subtracting it from the row count cannot overflow,
  // whereas `offset + len` could.
  if (offset < 0 || len < 0 || offset > batch.num_rows() - len) {
    return std::unexpected(VimraError::invalid_input("rows past the end of a shuffled batch"));
  }
  // This has to come before the partition id is read, since an empty range may start at the end of
  // the batch, where there is no row.
  if (len == 0) return {};
  if (builders_.empty()) {
    VIMRA_TRY(make_builders(*batch.schema()));
    checked_ = batch.schema();
  } else if (batch.schema() != checked_) {
    // Buffers of another layout would be copied into builders of the wrong kind.
    const arrow::Fields& got = batch.schema()->fields();
    bool same = got.size() == fields_.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = got[i]->equals(*fields_[i]);
    if (!same) return std::unexpected(VimraError::invalid_input("a shuffled batch whose columns differ from the first batch's"));
    // Remembering the schema that passed lets later calls with the same schema object skip the
    // comparison field by field.
    checked_ = batch.schema();
  }
  VIMRA_TRY(view(batch));
  const uint32_t p = view_.part_ids[offset];
  if (p >= builders_.size() || !builders_[p]) {
    return std::unexpected(VimraError::index("partition size was zero but received data for partition"));
  }
  arrow::StructBuilder& builder = *builders_[p];
  // A list entry's end is a signed 32-bit offset.
  if (builder.len() > int64_t{INT32_MAX} - len) {
    return std::unexpected(VimraError::invalid_input("a partition of more than 2^31 - 1 rows in one sort task"));
  }
  // Positions are turned into bytes with the row width of the view: a run starting at row 5 of a
  // column of 16-byte codes begins 80 bytes in, and 3 rows of it copy 48 bytes.
  const auto from = static_cast<size_t>(offset), n = static_cast<size_t>(len);
  for (size_t i = 0; i < kinds_.size(); ++i) {
    const uint8_t* rows = view_.rows[i] + from * view_.row_bytes[i];
    switch (kinds_[i]) {
      case Column::UInt32:
        static_cast<arrow::UInt32Builder&>(builder.child(i))
            .append_values(std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(rows), n));
        break;
      case Column::UInt64:
        static_cast<arrow::UInt64Builder&>(builder.child(i))
            .append_values(std::span<const uint64_t>(reinterpret_cast<const uint64_t*>(rows), n));
        break;
      case Column::Codes: {
        auto& codes = static_cast<arrow::FixedSizeListBuilder<arrow::UInt8Builder>&>(builder.child(i));
        // The list builder counts rows while its child holds the bytes, so both must grow
        // together: `len` lists here and `len` times the width in bytes on the next line.
        codes.append_n(len);
        codes.values().append_values(std::span<const uint8_t>(rows, n * view_.row_bytes[i]));
        break;
      }
    }
  }
  // The struct's own length is raised after its children have received the same number of rows.
  // Leaving this out would make the struct disagree with its columns when it is finished.
  builder.append_n(len);
  return {};
}

// The lists come out in ascending partition but without gaps, so a position in the result is not a
// partition number. With sizes {2, 0, 5} there are two lists, and the second holds partition 2;
// its `__ivf_part_id` values are what still tell. The builders are used up, hence the call on an
// rvalue.
Result<std::vector<std::shared_ptr<const arrow::ListArray>>> PartitionListBuilder::finish() && {
  view_ = View{};
  std::vector<std::shared_ptr<const arrow::ListArray>> out;
  for (std::optional<arrow::StructBuilder>& builder : builders_) {
    if (!builder) continue;
    VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const arrow::StructArray> rows, builder->finish());
    // The builder is dropped as soon as its array exists, before the next partition is finished.
    builder.reset();
    // The narrowing loses nothing, because append_rows refuses to let a builder grow past
    // INT32_MAX rows.
    const auto n = static_cast<int32_t>(rows->length());
    auto item = arrow::field("item", rows->data_type(), true);
    // Offsets {0, n} make an array of one entry that spans all n rows, which is what becomes a
    // single row of the sorted file.
    VIMRA_ASSIGN_OR_RETURN(auto list, arrow::ListArray::try_new(std::move(item),
                                                                arrow::Buffer::from_vector(std::vector<int32_t>{0, n}),
                                                                std::move(rows), std::nullopt));
    out.push_back(std::move(list));
  }
  return out;
}

// Rows whose id is not in the map are dropped. Row ids {7, 8, 9} with the map {7: 2, 9: 0} keep
// positions {0, 2} and give the ids {2, 0}, so the new column lines up with the rows that were
// kept.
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
  // When all rows were found the batch is used as it is, and the copy that taking rows by index
  // would make is avoided.
  if (keep.size() != static_cast<size_t>(batch.num_rows())) {
    VIMRA_ASSIGN_OR_RETURN(rows, RecordBatchExt::take_by_indices(
                                     batch, *arrow::UInt32Array::from_vector(std::move(keep))));
  }
  arrow::ArrayRef id_col = arrow::UInt32Array::from_vector(std::move(ids));
  return VIMRA_TRY(RecordBatchExt::try_with_column(rows, ivf_partition_id_field(), id_col));
}

namespace {

// Buffer batch reads a sort task keeps in flight, in each of its passes.
constexpr size_t kBufferReadsInFlight = 16;
// File rows (one partition each) the read-back of a sorted file decodes ahead.
constexpr uint32_t kSortedReadAhead = 32;

// What the sort tasks of one shuffle share. The order of `buffers` matters: batches are numbered
// across the files in that order, and the task ranges are cut from those numbers. The two folders
// are the same when the buffer was written here and differ when ready-made buffers were given.
struct Shuffle {
  std::shared_ptr<io::ObjectStore> store;
  std::filesystem::path dir;          // the sorted files
  std::filesystem::path buffer_dir;   // the buffer files
  std::vector<std::string> buffers;
  std::string sorted_file_prefix = "sorted";
  uint32_t num_partitions = 0;
};

// The buffer file of the transformed stream; IO "empty stream" when it had no batches.
Status write_unsorted_buffer(Shuffle& s, PartitionStream data, std::shared_ptr<const IvfTransformer> chain,
                                   std::shared_ptr<const PrecomputedPartitions> map) {
  // An absent map becomes an empty one, so the work units have a single test to make. With an
  // empty map the partition ids have to come from the input or the chain.
  if (map == nullptr) map = std::make_shared<const PrecomputedPartitions>();
  const uint32_t parts = s.num_partitions;
  // The input is pulled one batch at a time by this source, while the costly part, adding ids and
  // transforming, is wrapped in a work unit that the pool can run beside others.
  auto works = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [data = std::move(data), chain, map, parts]() mutable -> Result<std::optional<Work<arrow::RecordBatch>>> {
        auto item = data->next();
        if (!item.has_value()) {
          // A read error is turned into a unit that fails, so it reaches the loop below the same
          // way as an error from the transform.
          return std::optional<Work<arrow::RecordBatch>>(
              [e = std::move(item).error()]() -> Result<arrow::RecordBatch> {
                return std::unexpected(VimraError::io(box_error(e)));
              });
        }
        if (!item->has_value()) return std::nullopt;
        return std::optional<Work<arrow::RecordBatch>>(
            [batch = std::move(**item), chain, map, parts]() -> Result<arrow::RecordBatch> {
              // A unit's error comes out as IO carrying it (its display text shown).
              Result<arrow::RecordBatch> b = batch;
              if (!map->empty()) b = add_partition_id_column(batch, *map, parts);
              if (b) b = chain->transform(*b);
              if (!b) return std::unexpected(VimraError::io(box_error(std::move(b).error())));
              return b;
            });
      });
  VIMRA_ASSIGN_OR_RETURN(rt::TaskPool * pool, cpu_pool());
  const size_t limit = std::max<size_t>(1, get_num_compute_intensive_cpus());
  // Units are handed over as they finish, so the order of batches in the buffer file can differ
  // from run to run. That does no harm to the sort, since a row's id and codes stay in the same
  // batch row.
  auto transformed = unordered_window<arrow::RecordBatch>(std::move(works), limit, *pool);

  // The first batch is taken before the file is created because the file's schema comes from the
  // transformed columns. This is also where an empty input shows, and where a missing row id or
  // partition id is reported before anything is written.
  Result<std::optional<arrow::RecordBatch>> looked = transformed->next();
  if (!looked) return std::unexpected(VimraError::io(box_error(std::move(looked).error())));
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
    // The ids are checked before the batch is written, so an id outside the shuffle stops here and
    // not in a sort task. `ids` points into `*next` and is not used after `next` is replaced at
    // the end of the loop.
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
  // The file is listed once it has been finished, as the batch counts are read from it next.
  s.buffers = {name};
  return {};
}

// Buffers of older writers name the row-id column "row_id": it is read as `_rowid` (same
// type and nullability, without the old field's metadata).
Result<arrow::RecordBatch> with_row_id_name(arrow::RecordBatch batch) {
  // The row-id field is rebuilt under the new name and the arrays are passed on as they are. A
  // batch without a "row_id" column comes back unchanged.
  auto at = batch.schema()->index_of("row_id");
  if (!at) return batch;
  arrow::Fields fields = batch.schema()->fields();
  fields[*at] = arrow::field("_rowid", fields[*at]->data_type(), fields[*at]->is_nullable());
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), batch.schema()->metadata());
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < batch.num_columns(); ++i) columns.push_back(batch.column(i));
  return VIMRA_TRY(arrow::RecordBatch::try_new(std::move(schema), std::move(columns)));
}

// A half-open range of batches of one file. The batch numbers count from the start of that file,
// not across the buffers.
struct BufferBatchRange {
  uint64_t file_index, first_batch, end_batch;
};

// Maps the batches [start, end), numbered across all buffer files, to ranges within the files.
// With counts {3, 4}, start 2 and end 6 the result is batch 2 of file 0 and batches 0 to 2 of file
// 1. `c` is the number of batches in the files before `f`.
std::vector<BufferBatchRange> ranges_of(const std::vector<uint64_t>& counts, uint64_t start, uint64_t end) {
  std::vector<BufferBatchRange> out;
  uint64_t c = 0;
  for (size_t f = 0; f < counts.size(); ++f) {
    const uint64_t n = counts[f];
    // `c < end` is tested first, which keeps `end - c` from wrapping. A file of no batches inside
    // the range can give an empty range, for which no reads are made.
    if (c < end && start < c + n) out.push_back({f, start > c ? start - c : 0, std::min(n, end - c)});
    c += n;
  }
  return out;
}

// Batches [first_batch, end_batch) of one buffer file, all rows, `__ivf_part_id` alone when
// `ids_only`; up to kBufferReadsInFlight reads at once, given in batch order when `ordered`,
// else as they finish.
Result<BoxStream<arrow::RecordBatch>> read_buffer_batches(const Shuffle& s, const BufferBatchRange& r, bool ids_only,
                                                          bool ordered) {
  VIMRA_ASSIGN_OR_RETURN(auto opened, table_format::open_self_describing_file(
                                          *s.store, store_path(s.buffer_dir / s.buffers[r.file_index]), nullptr));
  // The work units share the reader and the projection, because they run while the returned stream
  // is being read, after this function has ended.
  auto reader = std::make_shared<const datafile::v1::LegacyFileReader>(std::move(opened));
  Schema projection = reader->schema();
  if (ids_only) {
    VIMRA_ASSIGN_OR_RETURN(projection, reader->schema().project({std::string(kPartitionIdColumn)}));
  }
  auto shared_projection = std::make_shared<const Schema>(std::move(projection));
  auto arrow_schema = shared_projection->to_arrow();
  std::vector<Work<arrow::RecordBatch>> reads;
  reads.reserve(r.end_batch - r.first_batch);
  for (uint64_t b = r.first_batch; b < r.end_batch; ++b) {
    // `b` is captured by value, so a unit keeps its own batch number although it runs after the
    // loop is over.
    reads.emplace_back([reader, shared_projection, arrow_schema, b]() {
      return reader->read_batch_as(static_cast<int32_t>(b), io::ReadBatchParams::full(), *shared_projection,
                                   arrow_schema);
    });
  }
  auto source = rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(reads));
  if (ordered) return ordered_window<arrow::RecordBatch>(std::move(source), kBufferReadsInFlight);
  return unordered_window<arrow::RecordBatch>(std::move(source), kBufferReadsInFlight);
}

// Rows of each partition in the task's ranges, from their `__ivf_part_id` alone.
Result<std::vector<uint64_t>> count_partition_sizes(const Shuffle& s, const std::vector<BufferBatchRange>& ranges) {
  // This is the first of a task's two passes over its batches. It reads the id column alone, in
  // whatever order the reads finish, since sums do not depend on order. The vector has one entry
  // per partition of the shuffle, including those with no rows.
  std::vector<uint64_t> sizes(s.num_partitions, 0);
  for (const BufferBatchRange& r : ranges) {
    VIMRA_ASSIGN_OR_RETURN(auto batches, read_buffer_batches(s, r, true, false));
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, batches->next());
      if (!batch) break;
      VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(*batch));
      for (uint32_t id : ids->values()) {
        // An id past the partitions would count past the sizes.
        if (id >= s.num_partitions) return std::unexpected(VimraError::invalid_input("partition id past the shuffle"));
        ++sizes[id];
      }
    }
  }
  return sizes;
}

// One buffer batch ordered by partition and handed over one partition's run at a time, the
// runs in ascending partition.
Status append_by_partition(PartitionListBuilder& builder, const arrow::RecordBatch& batch) {
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(batch));
  VIMRA_ASSIGN_OR_RETURN(auto order, arrow::compute::sort_to_indices(*ids));
  // All columns are taken by the same order, so a row's codes stay with its row id.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sorted, RecordBatchExt::take_by_indices(batch, *order));
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* sorted_ids, part_ids(sorted));
  const auto v = sorted_ids->values();
  size_t run = 0;
  // The loop goes one step past the last row so that the final run is closed too. Ids {1, 1, 4}
  // give rows [0, 2) at i = 2 and rows [2, 3) at i = 3. An empty batch never enters the loop.
  for (size_t i = 1; i <= v.size(); ++i) {
    if (i < v.size() && v[i] == v[run]) continue;
    VIMRA_TRY(builder.append_rows(sorted, static_cast<int64_t>(run), static_cast<int64_t>(i - run)));
    run = i;
  }
  return {};
}

// The task's rows, batch by batch in range order, into one list array per non-empty
// partition.
Result<std::vector<std::shared_ptr<const arrow::ListArray>>> collect_partition_lists(
    const Shuffle& s, const std::vector<BufferBatchRange>& ranges, std::vector<uint64_t> sizes) {
  // This second pass holds all rows of the task in memory until they are written. Batches per task
  // and tasks at once therefore set together how much memory the sort needs.
  PartitionListBuilder builder(std::move(sizes));
  for (const BufferBatchRange& r : ranges) {
    // The reads are ordered here, so rows are appended in batch order no matter which read
    // finishes first.
    VIMRA_ASSIGN_OR_RETURN(auto batches, read_buffer_batches(s, r, false, true));
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, batches->next());
      if (!batch) break;
      if (batch->num_rows() == 0) continue;
      // Renaming comes before the builder sees the batch, because the merge looks the column up as
      // `_rowid` and the builder keeps the fields of its first batch.
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch renamed, with_row_id_name(std::move(*batch)));
      VIMRA_TRY(append_by_partition(builder, renamed));
    }
  }
  return std::move(builder).finish();
}

// One sort task: the range's rows by partition into `{prefix}_{start}.vimra`, one file row
// per partition; the file's name, or none when the range held no rows (nothing gives the
// file its layout then: the task writes no file and the shuffle gives no stream for it).
Result<std::optional<std::string>> split_by_partition(const Shuffle& s, const std::vector<uint64_t>& counts,
                                                      uint64_t start, uint64_t end) {
  // Both passes use the same ranges, which is what makes the counted sizes fit the rows that the
  // second pass brings.
  const std::vector<BufferBatchRange> ranges = ranges_of(counts, start, end);
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> sizes, count_partition_sizes(s, ranges));
  VIMRA_ASSIGN_OR_RETURN(auto lists, collect_partition_lists(s, ranges, std::move(sizes)));
  if (lists.empty()) return std::optional<std::string>();
  // Tasks have different start batches, so their file names cannot clash: ranges starting at 0 and
  // 4 write "sorted_0.vimra" and "sorted_4.vimra".
  const std::string name = fmt::format("{}_{}.vimra", s.sorted_file_prefix, start);
  // The type of the first list serves for the whole file, since the lists of one builder are made
  // from the same fields.
  auto arrow_schema = arrow::schema({arrow::field("partitions", lists.front()->data_type(), true)});
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*arrow_schema));
  VIMRA_ASSIGN_OR_RETURN(auto object, s.store->create(store_path(s.dir / name)));
  VIMRA_ASSIGN_OR_RETURN(auto writer, datafile::V2FileWriter::try_new(std::move(object), std::move(schema), {}));
  for (auto& list : lists) {
    // The list is moved out, so this function does not hold on to a partition after its row has
    // been written.
    std::vector<arrow::ArrayRef> column{std::move(list)};
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch row, arrow::RecordBatch::try_new(arrow_schema, std::move(column)));
    VIMRA_TRY(writer->write_batch(row));
  }
  VIMRA_TRY(writer->finish());
  return std::optional<std::string>(name);
}

// The buffer columns of a sorted file: the fields of the struct items of its first column.
Result<arrow::SchemaRef> partition_schema(const arrow::Schema& file) {
  // The columns are taken from the file's schema, so a stream can state its schema before a row
  // has been read.
  if (file.fields().empty() || file.field(0)->data_type()->id() != arrow::TypeId::List) {
    return std::unexpected(VimraError::io_from_message("ListArray expected"));
  }
  const arrow::DataType& items = *file.field(0)->data_type()->field()->data_type();
  if (items.id() != arrow::TypeId::Struct) return std::unexpected(VimraError::io_from_message("StructArray expected"));
  return arrow::schema(items.fields());
}

// One row of a sorted file: the struct rows of its list entry as a batch of the buffer's
// columns.
Result<arrow::RecordBatch> unpack_partition_list(const arrow::RecordBatch& row) {
  if (row.num_columns() == 0 || row.column(0)->type_id() != arrow::TypeId::List) {
    return std::unexpected(VimraError::io_from_message("ListArray expected"));
  }
  const auto& list = arrow::as<arrow::ListArray>(*row.column(0));
  if (list.values()->type_id() != arrow::TypeId::Struct) {
    return std::unexpected(VimraError::io_from_message("StructArray expected"));
  }
  // The span is taken from the offsets and not assumed to start at 0, as the items may sit further
  // inside a longer child array. Offsets {300, 450} select 150 rows from row 300. They are checked
  // against the child before slicing.
  const int64_t from = list.value_offset(0), to = list.value_offset(list.length());
  if (from < 0 || to < from || to > list.values()->length()) {
    return std::unexpected(VimraError::io_from_message("a sorted partition row's offsets lie outside its items"));
  }
  arrow::ArrayRef items = list.values()->slice(from, to - from);
  return VIMRA_TRY(arrow::RecordBatch::from_struct_array(arrow::as<arrow::StructArray>(*items)));
}

// A sorted file's partitions, one batch each; the scratch folder lives as long as the stream.
class SortedFileStream final : public arrow::BatchStream<VimraError> {
 public:
  SortedFileStream(std::optional<TempDir> keep, BoxStream<arrow::RecordBatch> rows, arrow::SchemaRef schema)
      : keep_(std::move(keep)), rows_(std::move(rows)), schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  Result<std::optional<arrow::RecordBatch>> pull() override {
    // Once the end has been seen, later pulls land here and report the end again instead of asking
    // a finished reader.
    if (rows_ == nullptr) return std::optional<arrow::RecordBatch>();
    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> row, rows_->next());
    if (!row) {
      rows_.reset();
      return std::optional<arrow::RecordBatch>();
    }
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, unpack_partition_list(*row));
    return std::optional<arrow::RecordBatch>(std::move(rows));
  }
  // Declared first, so that the folder goes after the reads of its file.
  std::optional<TempDir> keep_;
  BoxStream<arrow::RecordBatch> rows_;
  arrow::SchemaRef schema_;
};

}  // namespace

// Returns one stream per sorted file, each in ascending partition. With ready-made buffers neither
// `data` nor `transformer` nor `precomputed` is used; otherwise the input is transformed and
// buffered first. From the batch counts onward both ways are the same.
Result<LegacyShuffleOutput> shuffle_dataset(PartitionStream data, std::shared_ptr<const IvfTransformer> transformer,
                                            std::shared_ptr<const PrecomputedPartitions> precomputed,
                                            const LegacyShuffleOptions& options) {
  // 0 batches per task cannot cut the buffers into ranges, and 0 tasks at once never sorts.
  if (options.shuffle_partition_batches == 0) {
    return std::unexpected(VimraError::invalid_input("shuffle_partition_batches must be at least 1"));
  }
  if (options.shuffle_partition_concurrency == 0) {
    return std::unexpected(VimraError::invalid_input("shuffle_partition_concurrency must be at least 1"));
  }
  const uint64_t per_task = options.shuffle_partition_batches;
  const uint64_t concurrency = options.shuffle_partition_concurrency;
  Shuffle s;
  s.num_partitions = options.num_partitions;
  VIMRA_ASSIGN_OR_RETURN(s.store, io::ObjectStore::local_scratch());
  LegacyShuffleOutput out;
  if (options.precomputed_shuffle_buffers) {
    const auto& [dir, names] = *options.precomputed_shuffle_buffers;
    // All names are checked before the folder is touched, so a bad name fails without leaving a
    // scratch folder behind.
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
    // The folder is resolved too, since the comparison below is between resolved paths; a folder
    // reached through a link would otherwise never equal the parent of its own files.
    const std::filesystem::path base = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(VimraError::from_io_error(ec).with_context("shuffle buffer folder"));
    for (const std::string& n : names) {
      const std::filesystem::path real = std::filesystem::canonical(base / n, ec);
      if (ec) return std::unexpected(VimraError::from_io_error(ec).with_context(fmt::format("shuffle buffer {}", n)));
      // Resolving follows links, so an entry that links to a file in another folder has another
      // parent and is refused, although its name is plain.
      if (real.parent_path() != base) {
        return std::unexpected(VimraError::invalid_input(fmt::format("shuffle buffer {} lies outside its folder", n)));
      }
    }
    s.dir = scratch.path();
    s.buffer_dir = base;
    s.buffers = names;
  } else {
    VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
    // The output takes the handle here because the local one ends with this block, while the files
    // in the folder are needed until the streams have been read.
    out.scratch = scratch;
    s.dir = scratch.path();
    s.buffer_dir = scratch.path();
    VIMRA_TRY(write_unsorted_buffer(s, std::move(data), std::move(transformer), std::move(precomputed)));
  }
  // One count per buffer, in the order of `s.buffers`; ranges_of relies on the two lists matching.
  std::vector<uint64_t> counts;
  for (const std::string& n : s.buffers) {
    VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(*s.store, store_path(s.buffer_dir / n), nullptr));
    counts.push_back(reader.num_batches());
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  std::vector<Work<std::optional<std::string>>> tasks;
  auto shared = std::make_shared<const Shuffle>(s);
  auto shared_counts = std::make_shared<const std::vector<uint64_t>>(counts);
  // With 10 batches and 4 per task the ranges are [0, 4), [4, 8) and [8, 10). Buffers without
  // batches make no task, and the output then has no streams.
  for (uint64_t start = 0; start < total; start += per_task) {
    const uint64_t end = std::min(total, start + per_task);
    tasks.push_back([shared, shared_counts, start, end]() { return split_by_partition(*shared, *shared_counts, start, end); });
  }
  // Up to `concurrency` tasks run at once, but their names arrive in task order, so the order of
  // the streams does not depend on which task finishes first.
  auto names = ordered_window<std::optional<std::string>>(
      rt::stream_from_vector<Work<std::optional<std::string>>, VimraError>(std::move(tasks)),
      static_cast<size_t>(concurrency));
  std::vector<std::string> sorted;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<std::optional<std::string>> name, names->next());
    if (!name) break;
    if (*name) sorted.push_back(std::move(**name));
  }
  if (sorted.empty()) return out;
  // One scheduler serves the reads of every sorted file of the shuffle.
  VIMRA_ASSIGN_OR_RETURN(io::SchedulerConfig config, io::SchedulerConfig::for_store(*s.store));
  VIMRA_ASSIGN_OR_RETURN(auto scheduler, io::ScanScheduler::make(s.store, config));
  for (const std::string& name : sorted) {
    VIMRA_ASSIGN_OR_RETURN(auto file, scheduler->open_file(store_path(s.dir / name), 0));
    // The reader is opened without a cache, as these files are scratch data that is read through
    // once.
    VIMRA_ASSIGN_OR_RETURN(auto reader, datafile::FileReader::open_cached(std::move(file), VimraCache::no_cache(), {}));
    // A batch of one row is one partition.
    VIMRA_ASSIGN_OR_RETURN(auto read, reader->read_stream_projected(io::ReadBatchParams::full(), 1, kSortedReadAhead));
    VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, partition_schema(*read.schema));
    out.streams.push_back(std::make_unique<SortedFileStream>(out.scratch, std::move(read.stream), std::move(schema)));
  }
  return out;
}

// After success either `head` holds a batch with at least one row, or the stream has ended and
// both are empty. Batches without rows are skipped because first_part_id reads row 0. `head` is
// cleared first, so a failed read does not leave the old batch in place.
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

// The batch must have at least one row. Its first id stands for the whole batch, as a batch of a
// sorted stream holds a single partition.
Result<uint32_t> first_part_id(const arrow::RecordBatch& b) {
  VIMRA_ASSIGN_OR_RETURN(const arrow::UInt32Array* ids, part_ids(b));
  return ids->value(0);
}

}  // namespace

// Puts one entry per stream into the heap: the partition of its waiting batch and the stream's
// index in `opened`. A stream without rows is an error here; shuffle_dataset makes no stream for a
// task that had none.
Status open_partition_streams(std::vector<PartitionStream> streams, MergeHeap& heap, std::vector<PeekableStream>& opened) {
  for (PartitionStream& s : streams) {
    PeekableStream w{std::move(s), std::nullopt};
    if (auto st = w.advance(); !st) {
      return std::unexpected(VimraError::io(box_error(std::move(st).error())).with_context("failed to read batch"));
    }
    if (!w.head) return std::unexpected(VimraError::io_from_message("failed to read batch: end of stream"));
    VIMRA_ASSIGN_OR_RETURN(uint32_t first, first_part_id(*w.head));
    // The size before the push is the index the stream is about to get, so this line has to stay
    // ahead of the push.
    heap.emplace(first, opened.size());
    opened.push_back(std::move(w));
  }
  return {};
}

// Takes the batches of partition `p` from all streams and leaves the heap at the next partition.
// It must be called with ascending `p`: with waiting partitions 0 and 2, the call for 1 adds
// nothing and the call for 2 takes the rest. An entry below `p` would stay on top and block the
// entries behind it. When a code column is named, `row_ids` and `codes` grow in step.
Status collect_partition_batches(uint32_t p, MergeHeap& heap, std::vector<PeekableStream>& streams,
                                 std::vector<arrow::ArrayRef>& row_ids, std::vector<arrow::ArrayRef>& codes,
                                 const std::optional<std::string>& code_column) {
  while (!heap.empty()) {
    auto [q, s] = heap.top();
    if (q != p) return {};
    heap.pop();
    PeekableStream& stream = streams[s];
    if (!stream.head) return std::unexpected(VimraError::io_from_message("failed to read batch: unexpected end of stream"));
    // The batch is moved out before the stream advances, because advancing clears `head`.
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
          VimraError::io(box_error(std::move(st).error())).with_context("IVF Shuffler::failed to read batch"));
    }
    if (stream.head) {
      VIMRA_ASSIGN_OR_RETURN(uint32_t next, first_part_id(*stream.head));
      // The stream goes back with the partition of its next batch. If that is `p` again, this same
      // loop picks it up. A stream that has ended gets no new entry.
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
  // A partition without rows is still written, as `ivf` needs an offset and a length for each one;
  // skipping it would shift the entries of all later partitions. Within a partition the rows of
  // the existing deltas come first, in the order of `existing`, then the shuffled ones.
  for (size_t p = 0; p < parts; ++p) {
    std::vector<uint8_t> codes;
    std::vector<uint64_t> ids;
    for (const LegacyIvfIndex* delta : existing) {
      VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef loaded, delta->load_cached_partition(p, true, none));
      const auto* part = dynamic_cast<const PQIndex*>(loaded.get());
      if (part == nullptr) return std::unexpected(VimraError::index("Invalid sub index"));
      // Codes of several deltas are joined into one array of `m` bytes per row, so a delta of
      // another width would shift the rows that follow it.
      if (part->pq().num_sub_vectors != m) {
        return std::unexpected(VimraError::index("optimizing vector index: deltas of different quantizers"));
      }
      auto c = part->code();
      auto r = part->row_id_array();
      if (r == nullptr || c == nullptr) continue;
      const size_t n = static_cast<size_t>(r->length());
      // The loaded codes are turned back to row-major, the order in which the shuffled codes
      // arrive and the partition is written. For m = 2 and three rows, a0 a1 a2 b0 b1 b2 becomes
      // a0 b0 a1 b1 a2 b2.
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
      // The width is checked against the quantizer because the copy below works in plain bytes:
      // `len` is rows times `m`, so 3 rows of 16-byte codes copy 48 bytes from `at`.
      if (static_cast<size_t>(list.value_length()) != m || list.values()->type_id() != arrow::TypeId::UInt8) {
        return std::unexpected(VimraError::invalid_input("shuffled codes of another width than the quantizer's"));
      }
      auto values = arrow::as<arrow::UInt8Array>(*list.values()).values();
      const size_t at = static_cast<size_t>(list.value_offset(0));
      const size_t len = static_cast<size_t>(list.length()) * m;
      if (at + len > values.size()) return std::unexpected(VimraError::invalid_input("shuffled codes out of range"));
      codes.insert(codes.end(), values.begin() + at, values.begin() + at + len);
      auto r = arrow::as<arrow::UInt64Array>(*row_arrays[i]).values();
      // The ids follow in the same batch order as the codes, so the id at position i belongs to
      // the codes starting at i * m.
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

// Checks the input's columns from its schema, before a batch is pulled, then shuffles it and
// writes the partitions without any existing delta. The checks apply to `data` even when
// ready-made buffers are used and its rows are not read.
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
  // The count in the options is replaced by the number of centroids, so the shuffle refuses
  // partition ids that the model does not have.
  options.num_partitions = static_cast<uint32_t>(ivf.centroids->length());
  VIMRA_ASSIGN_OR_RETURN(LegacyShuffleOutput shuffled,
                         shuffle_dataset(std::move(data), std::make_shared<const IvfTransformer>(std::move(chain)),
                                         std::move(precomputed), options));
  // `shuffled` stays in scope during the write, so its handle on the scratch folder is held until
  // the streams have been merged.
  return write_pq_partitions_v1(writer, ivf, std::move(shuffled.streams), {}, static_cast<size_t>(pq.num_sub_vectors));
}

}  // namespace vimra::index
