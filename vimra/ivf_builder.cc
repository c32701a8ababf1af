/*
 * Turns a stream of column batches into a shuffle reader over IVF partitions. Input is pulled one
 * item at a time, each batch is transformed in a task of its own, and an ordered window puts the
 * results back in input order. The first result is awaited before the shuffler is called, because
 * it decides between an error, a reader of empty partitions and a real shuffle.
 */
#include "vimra/ivf_builder.h"

#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"

namespace vimra {

Result<std::shared_ptr<index::ShuffleReader>> shuffle_transformed(
    index::PartitionStream input, const index::IvfModel& ivf, const index::Quantizer& quantizer,
    linalg::DistanceType distance_type, const std::string& column, const std::optional<IvfBuildParams>& ivf_params,
    const index::Shuffler& shuffler, io::ObjectStoreRef store, const objstore::Path& output_dir) {
  // A null stream returns before the centroids are looked at, so it succeeds on a model that has
  // none; a stream that turns out to hold no batches still needs them.
  if (!input) return std::make_shared<index::EmptyShuffleReader>();
  if (!ivf.centroids) return std::unexpected(VimraError::invalid_input("IVF not set before shuffle data"));
  VIMRA_ASSIGN_OR_RETURN(index::IvfTransformer chain,
                         index::IvfTransformer::create(ivf.centroids, distance_type, column, quantizer));
  auto shared_chain = std::make_shared<const index::IvfTransformer>(std::move(chain));
  std::shared_ptr<const PrecomputedPartitions> precomputed;
  if (ivf_params) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<PartitionMap> map,
                           read_partition_file(*ivf_params, ivf.num_partitions()));
    // An absent or empty map leaves `precomputed` null, and the tasks then go straight to the
    // chain.
    if (map && !map->empty()) {
      VIMRA_ASSIGN_OR_RETURN(auto nearest, index::PartitionTransformer::create(ivf.centroids, distance_type, column));
      precomputed = std::make_shared<const PrecomputedPartitions>(
          std::make_shared<const PartitionMap>(std::move(*map)), std::move(nearest));
    }
  }
  // One task per input item, the item's error included, so that errors keep their place.
  auto source = std::shared_ptr<index::PartitionStream::element_type>(std::move(input));
  auto works = rt::stream_from_fn<Work<arrow::RecordBatch>, VimraError>(
      [source, shared_chain, precomputed]() -> Result<std::optional<Work<arrow::RecordBatch>>> {
        // The input is read here, outside the task, so reads stay sequential and only the
        // transforms run side by side. A good but empty item ends the stream; a failed item is
        // wrapped as work and fails inside its task.
        auto item = source->next();
        if (item && !*item) return std::nullopt;
        return std::optional<Work<arrow::RecordBatch>>(
            [item = std::move(item), shared_chain, precomputed]() mutable -> Result<arrow::RecordBatch> {
              if (!item) return std::unexpected(std::move(item).error());
              arrow::RecordBatch batch = std::move(**item);
              if (precomputed) {
                VIMRA_ASSIGN_OR_RETURN(batch, precomputed->transform(batch));
              }
              return shared_chain->transform(batch);
            });
      });
  BoxStream<arrow::RecordBatch> transformed =
      ordered_window<arrow::RecordBatch>(std::move(works), get_num_compute_intensive_cpus());
  // The output schema is known only once a batch has passed the chain, and `batch_stream` needs it
  // up front.
  auto first = transformed->next();
  if (!first) return std::unexpected(std::move(first).error());
  // With 4 partitions the reader gets the sizes {0, 0, 0, 0}, and the shuffler is not called.
  if (!*first) {
    VIMRA_ASSIGN_OR_RETURN(auto empty, index::IvfShuffleReader::create(std::move(store), output_dir,
                                                                       std::vector<uint64_t>(ivf.num_partitions(), 0)));
    return std::shared_ptr<index::ShuffleReader>(std::move(empty));
  }
  // Taken before the batch is moved into the closure below.
  arrow::SchemaRef schema = (*first)->schema();
  // The peeked batch first, then the rest of the window.
  auto rest = std::shared_ptr<BoxStream<arrow::RecordBatch>::element_type>(std::move(transformed));
  auto stream = index::batch_stream(
      std::move(schema),
      rt::stream_from_fn<arrow::RecordBatch, VimraError>(
          [first = std::optional<arrow::RecordBatch>(std::move(**first)), rest]() mutable -> Result<std::optional<arrow::RecordBatch>> {
            // A moved-from optional still holds a value, so without the reset this branch would be
            // taken on every pull and the rest of the window would not be read.
            if (first) {
              std::optional<arrow::RecordBatch> out = std::move(first);
              first.reset();
              return out;
            }
            return rest->next();
          }));
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<index::ShuffleReader> reader, shuffler.shuffle(std::move(stream)));
  return std::shared_ptr<index::ShuffleReader>(std::move(reader));
}

}  // namespace vimra
