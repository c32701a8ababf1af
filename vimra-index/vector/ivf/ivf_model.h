#pragma once
// The IVF model of a vector index: the partitions' centroids and where each partition's rows
// lie in a partition-ordered file, as the `Ivf` record of the index files carries it, and the
// ranking of partitions for a query.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-file/ivf.pb.h"
#include "platform/json/value.h"
#include "vimra-linalg/distance_type.h"

namespace vimra::datafile {
class FileReader;
}
namespace vimra::datafile::v1 {
class LegacyFileReader;
class FileWriter;
}

namespace vimra::index {

using linalg::DistanceType;

// The partitions nearest to a query, nearest first, with their distances.
struct NearestPartitions {
  std::shared_ptr<const arrow::UInt32Array> ids;
  std::shared_ptr<const arrow::Float32Array> distances;
};

struct IvfModel {
  // One list per partition; the list size is the vector dimension.
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
  // Partition p is rows [offsets[p], offsets[p] + lengths[p]) of its file.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  std::optional<double> loss;

  // No centroids, no partitions, no loss.
  static IvfModel empty();
  // The centroids and loss of a build, before any partition is added.
  static IvfModel create(std::shared_ptr<const arrow::FixedSizeListArray> centroids, std::optional<double> loss);

  // Centroids from the tensor, else from the legacy float list (dimension = floats / the
  // number of lengths); offsets as stored, else the running sums of the lengths. Refused
  // (Index): unequal numbers of offsets and lengths, and legacy floats that do not split
  // into one whole non-empty centroid per length.
  static Result<IvfModel> try_from_proto(Ivf proto);
  // The legacy list left empty, the centroids as a tensor.
  Result<Ivf> to_proto() const;

  // The centroid rows when there are centroids, else the number of offsets.
  size_t num_partitions() const;
  // The centroids' list size; 0 without centroids.
  uint32_t dimension() const;
  // Appends a partition of `len` rows right after the last one.
  void add_partition(uint32_t len);
  // Rows [first, end) of partition p (which the caller has checked is below the counts).
  std::pair<uint64_t, uint64_t> row_range(size_t p) const { return {offsets[p], offsets[p] + lengths[p]}; }

  // The `nprobes` partitions whose centroids are nearest to `query` (its values are one
  // vector), all of them when there are fewer. Float centroids take L2 or Dot, byte
  // centroids Hamming; Cosine is the caller's to turn into L2. Query and centroids must
  // share dimension and element type (Arrow invalid-argument errors "Centroids and vectors
  // have different dimensions: {} != {}" / "... types: {} != {}").
  Result<NearestPartitions> find_partitions(const arrow::Array& query, uint64_t nprobes,
                                            DistanceType distance_type) const;

  // The model of a version-1 data-file index: the `IvfMetadata` under "vimra:ivf" (Index
  // "vimra:ivf not found during search", "Failed to parse IVF metadata: {}") and the framed
  // `Ivf` record at its `pb_position` (IO errors of the read and the decoder).
  static Result<IvfModel> load(const datafile::v1::LegacyFileReader& reader);
  // The record framed at the writer's position, and "vimra:ivf" naming that position.
  Status write(datafile::v1::FileWriter& writer) const;

  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  // IvfModel { centroids: ..., offsets: [..], lengths: [..], loss: Some(..) }
  std::string debug_string() const;
};

// Where a version-1 data-file index keeps its framed `Ivf` record.
struct IvfMetadata {
  uint64_t pb_position = 0;
  // {"pb_position":52480}
  std::string to_json() const;
  // An object (other members skipped, `pb_position` exactly once) or the one-element array.
  static json::Result<IvfMetadata> from_json(std::string_view text);
};

// Which index file a model is read from: the messages differ.
enum class IvfFile { Index, Auxiliary };

// The model of an index file: the "vimra:ivf" key ("vimra:ivf not found"), its number ("Failed
// to decode IVF position: {}" for index.idx, "Failed to decode IVF metadata: {}" for
// auxiliary.idx, Index errors), that global buffer (the reader's errors), the `Ivf` record
// (IO when it does not decode) and its conversion.
Result<IvfModel> read_ivf_model(const datafile::FileReader& reader, IvfFile file);

}  // namespace vimra::index
