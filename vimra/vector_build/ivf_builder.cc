/*
 * Turns vectors into per-partition shuffled data. shuffle_source supplies batches from a scan of
 * the column or from precomputed buffers, and from_sql_stream adapts either scan to the index
 * stream type. shuffle_transformed runs each batch through the optional precomputed partitions and
 * then the IVF transformer, in a window of parallel tasks, and passes the results to the shuffler.
 * The streams are lazy, so their closures share ownership of the source they pull from.
 */
#include "vimra/vector_build/ivf_builder.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra/exec/knn.h"
#include "vimra/vector_build/ivf_builder_impl.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace ivf_build_detail {

// The schema is taken before the stream is moved away. Each item goes through scan_stream_item,
// which turns the SQL result into one with a VimraError.
index::PartitionStream from_sql_stream(sql::SendableRecordBatchStream stream) {
  arrow::SchemaRef schema = stream->schema();
  auto source = std::shared_ptr<sql::RecordBatchStream>(std::move(stream));
  return index::batch_stream(
      std::move(schema), rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                             [source]() -> Result<std::optional<arrow::RecordBatch>> {
                               return scan_stream_item(source->next());
                             }));
}

// Renames the column "row_id" to kRowIdColumn, keeping its position, type, nullability and data. A
// stream without that column comes back untouched.
index::PartitionStream relabel_row_id(index::PartitionStream stream) {
  arrow::SchemaRef schema = stream->schema();
  auto at = schema->try_index_of("row_id");
  if (!at) return stream;
  arrow::Fields fields = schema->fields();
  const arrow::FieldRef& old = fields[*at];
  // `old` refers to the very slot assigned here, so its type and nullability must be read before
  // the assignment and not after it.
  fields[*at] = arrow::field(std::string(kRowIdColumn), old->data_type(), old->is_nullable());
  auto renamed = std::make_shared<const arrow::Schema>(std::move(fields));
  auto source = std::shared_ptr<arrow::BatchStream<VimraError>>(std::move(stream));
  return index::batch_stream(
      renamed, rt::stream_from_fn<arrow::RecordBatch, VimraError>(
                   [source, renamed]() -> Result<std::optional<arrow::RecordBatch>> {
                     VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> next, source->next());
                     if (!next) return std::nullopt;
                     auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(renamed, next->columns()));
                     return std::optional<arrow::RecordBatch>(std::move(batch));
                   }));
}

Result<index::PartitionStream> shuffle_source(const Dataset& dataset, const std::string& column,
                                              const std::optional<IvfBuildParams>& ivf_params) {
  // Precomputed buffers replace the scan altogether: they are read with all their columns, and
  // `column` plays no part.
  if (ivf_params && ivf_params->precomputed_shuffle_buffers) {
    const objstore::Path dir = shuffle_buffer_dir(ivf_params->precomputed_shuffle_buffers->first);
    VIMRA_ASSIGN_OR_RETURN(Dataset buffers, Dataset::open("/" + dir.as_str()));
    VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, buffers.scan().into_stream());
    return from_sql_stream(std::move(stream));
  }
  Scanner scanner = dataset.scan();
  // Read ahead by as many batches as shuffle_transformed has tasks in its window.
  scanner.batch_readahead(get_num_compute_intensive_cpus());
  VIMRA_TRY(scanner.project({column}));
  scanner.with_row_id();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType type, check_vector_column_type(*dataset.manifest->schema.to_arrow(), column));
  // Lists of vectors are read a few rows at a time (VIMRA_DEFAULT_BATCH_SIZE, when set, still
  // wins: the scanner's batch-size rule puts it first).
  if (type.column_type->id() == arrow::TypeId::List) scanner.batch_size(64);
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, scanner.into_stream());
  return from_sql_stream(std::move(stream));
}

}  // namespace ivf_build_detail

Result<std::shared_ptr<index::ShuffleReader>> shuffle_transformed(
    index::PartitionStream input, const index::IvfModel& ivf, const index::Quantizer& quantizer,
    linalg::DistanceType distance_type, const std::string& column, const std::optional<IvfBuildParams>& ivf_params,
    const index::Shuffler& shuffler, io::ObjectStoreRef store, const objstore::Path& output_dir) {
  // Tested before the centroids, so a null input succeeds even for a model that has none.
  if (!input) return std::make_shared<index::EmptyShuffleReader>();
  if (!ivf.centroids) return std::unexpected(VimraError::invalid_input("IVF not set before shuffle data"));
  VIMRA_ASSIGN_OR_RETURN(index::IvfTransformer chain,
                         index::IvfTransformer::create(ivf.centroids, distance_type, column, quantizer));
  // Shared and const because several tasks use the one transformer at the same time.
  auto shared_chain = std::make_shared<const index::IvfTransformer>(std::move(chain));
  std::shared_ptr<const PrecomputedPartitions> precomputed;
  if (ivf_params) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<PartitionMap> map,
                           read_partition_file(*ivf_params, ivf.num_partitions()));
    // An empty map counts as no map, and the batches then go through the transformer alone.
    if (map && !map->empty()) {
      VIMRA_ASSIGN_OR_RETURN(precomputed,
                             PrecomputedPartitions::create(std::make_shared<const PartitionMap>(std::move(*map)),
                                                           ivf.centroids, distance_type, column));
    }
  }
  // One task per input item, the item's error included, so that errors keep their place.
  auto source = std::shared_ptr<index::PartitionStream::element_type>(std::move(input));
  auto works = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [source, shared_chain, precomputed]() -> Result<std::optional<Work<arrow::RecordBatch>>> {
        auto item = source->next();
        // A good result holding no batch is the end of the input. An error is not the end: it
        // becomes a task that returns it.
        if (item && !*item) return std::nullopt;
        return std::optional<Work<arrow::RecordBatch>>(
            [item = std::move(item), shared_chain, precomputed]() mutable -> Result<arrow::RecordBatch> {
              // Returns the item's error, if it has one. Past this line the item holds a batch,
              // since the end of the input never becomes a task, so both dereferences below are
              // valid.
              if (!item) VIMRA_TRY(std::move(item));
              arrow::RecordBatch batch = std::move(**item);
              if (precomputed) {
                VIMRA_ASSIGN_OR_RETURN(batch, precomputed->transform(batch));
              }
              return shared_chain->transform(batch);
            });
      });
  BoxStream<arrow::RecordBatch> transformed =
      ordered_window<arrow::RecordBatch>(std::move(works), get_num_compute_intensive_cpus());
  // One batch is pulled early because the output stream needs its schema up front, and that schema
  // is read from a transformed batch.
  auto peeked = transformed->next();
  if (!peeked) {
    // Nothing reaches the shuffler when the first batch fails; the error is told whole, its
    // variant and fields, behind the stage's own words.
    return std::unexpected(
        VimraError::index("do this better: error reading first batch: " + peeked.error().debug_string()));
  }
  auto first = std::move(*peeked);
  // No batches at all: the shuffler is not called, and the reader is made with zero rows for each
  // partition, {0, 0, 0, 0} for four. Only this case uses store and output_dir.
  if (!first) {
    VIMRA_ASSIGN_OR_RETURN(auto empty, index::IvfShuffleReader::create(std::move(store), output_dir,
                                                                       std::vector<uint64_t>(ivf.num_partitions(), 0)));
    return std::shared_ptr<index::ShuffleReader>(std::move(empty));
  }
  arrow::SchemaRef schema = first->schema();
  // The peeked batch first, then the rest of the window.
  auto rest = std::shared_ptr<BoxStream<arrow::RecordBatch>::element_type>(std::move(transformed));
  auto stream = index::batch_stream(
      std::move(schema),
      rt::stream_from_fn<arrow::RecordBatch, VimraError>(
          [first = std::move(first), rest]() mutable -> Result<std::optional<arrow::RecordBatch>> {
            if (first) {
              std::optional<arrow::RecordBatch> out = std::move(first);
              // Moving from an optional leaves it engaged, so without the reset every later call
              // would return the moved-from batch again and never reach the rest.
              first.reset();
              return out;
            }
            return rest->next();
          }));
  // The shuffler pulls the remaining batches through this stream, so an error in a later batch
  // reaches it as a stream item, without the wording added for the first one.
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<index::ShuffleReader> reader, shuffler.shuffle(std::move(stream)));
  return std::shared_ptr<index::ShuffleReader>(std::move(reader));
}

}  // namespace vimra
