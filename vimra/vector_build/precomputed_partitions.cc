/*
 * Turns a caller's table of row ids and partitions into a map, then uses that map to label batches
 * during a shuffle. The reader checks column types, nulls and the partition range before a row
 * enters the map, so the later lookups can use its values as they are. The labelling step looks
 * rows up by row id and sends those it cannot find through a nearest-centroid transformer it owns.
 * The stream wrapper applies that step lazily, one batch per pull, and announces the widened
 * schema up front.
 */
#include "vimra/vector_build/precomputed_partitions.h"

#include <fmt/format.h>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/index_fields.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

VimraError malformed(std::string_view what) {
  return VimraError::invalid_input(fmt::format("malformed partition file: {}", what));
}

}  // namespace

Result<std::optional<PartitionMap>> read_partition_file(const index::IvfBuildParams& params, uint64_t num_partitions) {
  // No file gives an empty optional, while a file without rows gives an engaged but empty map.
  // Callers can therefore tell "nothing precomputed" from "nothing listed".
  if (!params.precomputed_partitions_file) return std::nullopt;
  DatasetBuilder builder = DatasetBuilder::from_uri(*params.precomputed_partitions_file);
  if (params.storage_options) {
    io::ObjectStoreParams store;
    store.storage_options = *params.storage_options;
    builder.with_store_params(std::move(store));
  }
  VIMRA_ASSIGN_OR_RETURN(Dataset dataset, builder.load());
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, dataset.scan().into_stream());
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, dataset.count_rows());
  PartitionMap map;
  // The row count is just a capacity hint that spares rehashing. Repeated row ids leave the map
  // smaller than this.
  map.reserve(rows);
  for (;;) {
    auto next = VIMRA_TRY(scan_stream_item(stream->next()));
    if (!next) break;
    const arrow::RecordBatch& batch = *next;
    // Columns are found by name, so their order in the table is free and further columns are
    // ignored. The checks run again for each batch, before the unchecked casts below rely on them.
    arrow::ArrayRef row_ids = batch.column_by_name("row_id");
    if (!row_ids) return std::unexpected(malformed("missing row_id column"));
    arrow::ArrayRef partitions = batch.column_by_name("partition");
    if (!partitions) return std::unexpected(malformed("missing partition column"));
    if (row_ids->data_type()->id() != arrow::TypeId::UInt64) return std::unexpected(malformed("row_id is not UInt64"));
    if (partitions->data_type()->id() != arrow::TypeId::UInt32) {
      return std::unexpected(malformed("partition is not UInt32"));
    }
    // Null slots hold whatever value lies under them: using it would misfile the row.
    if (row_ids->null_count() > 0 || partitions->null_count() > 0) {
      return std::unexpected(malformed("null row_id or partition"));
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*row_ids);
    const auto& parts = static_cast<const arrow::UInt32Array&>(*partitions);
    const int64_t n = std::min(ids.length(), parts.length());
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t p = parts.value(i);
      // Partition ids count from 0: with num_partitions = 4, ids 0 to 3 pass and 4 is refused. One
      // bad row fails the whole read, and the partly filled map is dropped.
      if (p >= num_partitions) {
        return std::unexpected(
            malformed(fmt::format("partition {} of row {} is not below {}", p, ids.value(i), num_partitions)));
      }
      map.insert_or_assign(ids.value(i), p);
    }
  }
  return map;
}

objstore::Path shuffle_buffer_dir(const objstore::Path& location) {
  std::vector<objstore::PathPart> parts = location.parts();
  // Whole segments only: cutting the text "data" off the end would open another dataset
  // for a location such as "/x/metadata" ("/x/meta").
  while (!parts.empty() && parts.back().as_str() == "data") parts.pop_back();
  return objstore::Path::from_parts(parts);
}

Result<std::shared_ptr<const PrecomputedPartitions>> PrecomputedPartitions::create(
    std::shared_ptr<const PartitionMap> map, std::shared_ptr<const arrow::FixedSizeListArray> centroids,
    linalg::DistanceType distance_type, const std::string& column) {
  // The constructor is private, which rules out std::make_shared here. The object stays mutable
  // while its fields are filled and leaves as a pointer to const, so transform can be shared
  // without changing it.
  std::shared_ptr<PrecomputedPartitions> step(new PrecomputedPartitions());
  step->map_ = std::move(map);
  step->column_ = column;
  // The chain's own assignment: the centroids of a Cosine index need not be unit length, so
  // the cosine of a raw vector can name another centroid than L2 over its unit vector does.
  linalg::DistanceType assign = distance_type;
  if (distance_type == linalg::DistanceType::Cosine) {
    step->normalize_ = std::make_shared<const index::NormalizeTransformer>(column);
    // Example: for the unit vector (1, 0) and centroids (3, 0) and (0.8, 0.6), cosine picks the
    // first (similarity 1 against 0.8), but squared L2 picks the second (0.4 against 4). Using
    // cosine here would put fallback rows in other partitions than the chain does.
    assign = linalg::DistanceType::L2;
  }
  VIMRA_ASSIGN_OR_RETURN(step->nearest_, index::PartitionTransformer::create(std::move(centroids), assign, column));
  return std::shared_ptr<const PrecomputedPartitions>(std::move(step));
}

Result<arrow::RecordBatch> PrecomputedPartitions::transform(const arrow::RecordBatch& batch) const {
  // Checked first, since appending a second column of the same name would make later lookups by
  // name ambiguous.
  if (batch.column_by_name(index::kPartitionIdColumn)) {
    return std::unexpected(VimraError::index("failed to add part id column"));
  }
  arrow::ArrayRef row_ids = batch.column_by_name(kRowIdColumn);
  if (!row_ids || row_ids->data_type()->id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("precomputed partitions need a UInt64 _rowid column"));
  }
  const auto& ids = static_cast<const arrow::UInt64Array&>(*row_ids);
  std::vector<std::optional<uint32_t>> parts(static_cast<size_t>(batch.num_rows()));
  std::vector<uint64_t> missing;
  for (int64_t i = 0; i < ids.length(); ++i) {
    // A null row id is treated like an id the map lacks, because the value under a null slot means
    // nothing.
    auto it = ids.is_valid(i) ? map_->find(ids.value(i)) : map_->end();
    if (it != map_->end()) {
      parts[i] = it->second;
    } else {
      // Positions within the batch are kept, not row ids, as they serve both to take the rows and
      // to write the answers back. For ids 5, 9, 7 and a map {5: 2, 7: 0}, missing is [1] and
      // parts is [2, null, 0].
      missing.push_back(static_cast<uint64_t>(i));
    }
  }
  // A multivector row has no one centroid: the chain flattens it into one row per vector,
  // without this column, and gives each vector its nearest centroid, so its entry stays null.
  arrow::ArrayRef vectors = batch.column_by_name(column_);
  const bool multivector = vectors && vectors->type_id() == arrow::TypeId::List;
  if (!missing.empty() && !multivector) {
    // Rows the map leaves out still belong to the covered fragments: they take their nearest
    // centroid, computed on just those rows.
    auto rows = VIMRA_TRY(arrow::compute::take_record_batch(batch, *arrow::UInt64Array::from_vector(missing)));
    // Normalising touches just the taken rows. The batch returned at the end is the input with one
    // more column, its vectors unchanged.
    if (normalize_) rows = VIMRA_TRY(normalize_->transform(rows));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch assigned, nearest_->transform(rows));
    arrow::ArrayRef nearest = assigned.column_by_name(index::kPartitionIdColumn);
    if (!nearest) return std::unexpected(VimraError::internal("nearest-centroid assignment gave no partitions"));
    const auto& np = static_cast<const arrow::UInt32Array&>(*nearest);
    for (size_t k = 0; k < missing.size(); ++k) {
      // Row k of the taken batch came from position missing[k], so the order of the rows must
      // survive both transforms. In the example above, a nearest centroid of 3 completes parts as
      // [2, 3, 0]. A row that got no centroid keeps its null.
      if (np.is_valid(static_cast<int64_t>(k))) parts[missing[k]] = np.value(static_cast<int64_t>(k));
    }
  }
  auto column = arrow::UInt32Array::from_optional(parts);
  // The column goes last, which is the place label_partitions gives it in the schema it announces.
  return VIMRA_TRY(batch.add_column(static_cast<size_t>(batch.num_columns()), index::ivf_partition_id_field(), column));
}

index::PartitionStream label_partitions(index::PartitionStream rows, std::shared_ptr<const PrecomputedPartitions> label) {
  // The schema has to be taken before rows is moved from below.
  const arrow::SchemaRef input = rows->schema();
  arrow::Fields fields = input->fields();
  fields.push_back(index::ivf_partition_id_field());
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), input->metadata());
  // Shared ownership keeps the closure copyable, which a captured unique_ptr would prevent. Copies
  // of the closure would advance the same source.
  auto source = std::shared_ptr<index::PartitionStream::element_type>(std::move(rows));
  return index::batch_stream(
      std::move(schema), rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                             [source, label = std::move(label)]() -> Result<std::optional<arrow::RecordBatch>> {
                               VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> next, source->next());
                               if (!next) return std::nullopt;
                               VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch labelled, label->transform(*next));
                               return std::optional<arrow::RecordBatch>(std::move(labelled));
                             }));
}

}  // namespace vimra
