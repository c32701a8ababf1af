#pragma once
// Version-1 vector index files of the protobuf layout (versions 0.0 and 0.1): partition
// data from byte 0, then the framed `Index` record at P, then the 16-byte footer (P as u64,
// major 0, minor 1, "VIMR"). Reading the record, opening an index from its stages, and
// writing such a file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vimra-core/cache.h"
#include "vimra-file/ivf.pb.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/reader.h"

namespace vimra::index {

// The footer of a version-1 index file: where its record starts and its version.
struct LegacyIndexFooter {
  uint64_t position = 0;
  uint16_t major = 0;
  uint16_t minor = 0;
};
// IO when the object is shorter than the footer.
Result<LegacyIndexFooter> read_legacy_index_footer(io::Reader& reader);

// The `Index` record of a version 0.0 or 0.1 file: Index for another version, IO when the
// record does not decode, Internal "Index proto was missing implementation field".
Result<IndexProto> read_legacy_index_proto(io::Reader& reader);
// The record at `position` (the footer's, read by the caller), which must describe a vector
// index: Internal "Index proto was missing implementation field" otherwise.
Result<IndexProto> read_legacy_index_proto_at(io::Reader& reader, uint64_t position);

// The searchable index the stages describe, walked from the last: [Ivf, Pq] an IVF index over
// a PQ index, [Pq] a PQ index alone. IO "unknown enumeration value {}" for a metric outside
// 0..3; Index "Invalid vector index stages: {}", "Invalid index stages: {}", "DiskANN support
// is removed from Vimra."; Arrow for a flat codebook that is not whole vectors. The cache
// handle is the index's own (its prefix already names the index).
Result<VectorSearchIndexRef> open_legacy_vector_index(const VectorIndex& description, const std::string& uuid,
                                                      io::ReaderRef reader, const VimraCache& index_cache,
                                                      FragReuseIndexRef frag_reuse_index = nullptr);

// A version 0.2 IVF_HNSW index: `index.idx` (graphs, "vimra:index", "vimra:ivf",
// "vimra:ivf:partition") beside `auxiliary.idx` (quantized rows) in `index_dir`. The kind
// must be "IVF_HNSW_PQ" or "IVF_HNSW_SQ"; any other type goes to `other_type` when given (its
// answer returned as it is), else it is Index "Unsupported index type: {}". The two files
// must name one distance (or Cosine beside the L2 of its quantizers), and every partition's
// rows must lie inside both files. The cache handle is used as given.
// Opens an index whose version 0.2 `index.idx` names a type of its own (the type name).
using OtherIndexType = std::function<Result<VectorSearchIndexRef>(const std::string&)>;

Result<VectorSearchIndexRef> open_ivf_hnsw_index(const io::ObjectStore& store, const objstore::Path& index_dir,
                                                 const std::string& uuid, io::ReaderRef index_reader,
                                                 const VimraCache& index_cache,
                                                 FragReuseIndexRef frag_reuse_index = nullptr,
                                                 const OtherIndexType& other_type = nullptr);

// The description a version-1 IVF_PQ file ends with.
struct IvfPqIndexMetadata {
  std::string name;
  std::string column;
  uint32_t dimension = 0;
  uint64_t dataset_version = 0;
  DistanceType metric_type = DistanceType::L2;
  IvfModel ivf;
  ProductQuantizer pq;
  std::vector<Transform> transforms;

  // Stages: the transforms, the Ivf, then the Pq with its codebook as a tensor.
  Result<IndexProto> to_proto() const;
};

class LegacyIvfIndex;

// The version-1 IVF_PQ file of `old` with its row ids moved by `mapping` (none: the row is
// dropped with its codes; absent: kept), partition by partition in the old order, written
// to `new_file` with the old model's centroids and quantizer. NotSupported "Generic index
// writing not supported yet" / "Remapping a non-pq sub-index" for other sub-indices.
Status rewrite_legacy_ivf_pq(const LegacyIvfIndex& old, const io::ObjectStore& store, const objstore::Path& new_file,
                             const RowIdMap& mapping, const std::string& name, const std::string& column,
                             uint64_t dataset_version);

// Every partition of `ivf`'s centroids in order: the rows of partition p of each delta in
// `existing` (codes with their row ids), then the new rows whose `__ivf_part_id` is p
// (`_rowid`, `__pq_code` row-major lists, as the residual product chain makes them). One
// offset and one length per partition are appended to `ivf`. A part id past the centroids
// is InvalidInput; a partition of more than u32::MAX rows is refused.
Status write_pq_partitions_v1(io::Writer& writer, IvfModel& ivf, const std::vector<arrow::RecordBatch>& new_rows,
                              const std::vector<const LegacyIvfIndex*>& existing, size_t num_sub_vectors);

// Appends one partition at the writer's position: its codes (row-major, m bytes a row) then
// its row ids, and the partition's offset and row count to `ivf`. InvalidInput when the
// codes are not m per row or the rows pass u32::MAX.
Status write_pq_partition_v1(io::Writer& writer, IvfModel& ivf, std::span<const uint8_t> codes,
                             std::span<const uint64_t> row_ids, size_t num_sub_vectors);

// The record framed at the writer's position, then the footer (0.1, "VIMR"); its position.
Result<uint64_t> write_legacy_index_tail(io::Writer& writer, const IndexProto& record);

}  // namespace vimra::index
