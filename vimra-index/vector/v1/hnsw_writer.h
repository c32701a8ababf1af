#pragma once
// Writing a version-1 IVF_HNSW pair: per partition an HNSW graph into `index.idx` and the
// partition's quantized rows into `auxiliary.idx`, partition after partition, then each
// file's IVF model as a framed record named by "vimra:ivf".
//
// Two roads fill the pair. The rewrite of an existing index (optimize) gathers each
// partition's row ids and PQ codes from the earlier indices and the shuffled new rows,
// takes the partition's raw vectors from the dataset through a `DatasetRowTaker` and
// builds the graph over them in a task of its own (`build_hnsw_partition_v1`), writing the
// graph and the storage to scratch files that are copied into the pair in partition order.
// `write_hnsw_pair_from_storages` builds the graphs over given quantized storages.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimra-file/v1/writer.h"
#include "vimra-index/common/dataset_row_taker.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/v1/legacy_storage.h"
#include "vimra-io/object_store.h"

namespace vimra::index {

class LegacyIvfIndex;

// The two open files of a pair, their schemas and descriptive metadata set: "vimra:index"
// in both, the quantizer's record ("vimra:pq" with the codebook framed at position 0 of
// `auxiliary.idx`, or "vimra:sq"). Flat quantizers are refused (Index).
struct IvfHnswFilesV1 {
  datafile::v1::FileWriter index;
  datafile::v1::FileWriter auxiliary;
};
Result<IvfHnswFilesV1> create_ivf_hnsw_files_v1(const io::ObjectStore& store, const objstore::Path& index_dir,
                                                const Quantizer& quantizer, DistanceType distance_type);
// "vimra:ivf:partition" (one graph record per partition), each file's IVF model, then both
// files finished.
Status finish_ivf_hnsw_files_v1(IvfHnswFilesV1& files, const std::vector<HnswMetadata>& graphs,
                                const IvfModel& index_ivf, const IvfModel& aux_ivf);

// The record of a partition without rows: entry point 0, the default parameters, seven
// zero level offsets.
HnswMetadata empty_partition_hnsw_metadata();

// The graph over one partition's rows. Its visited pool holds a generator per thread that
// builds or searches it at once, not one per row: a pool of n places makes every hand-back
// scan them, about n^2/2 checks for a partition of n rows.
Result<HNSW> partition_graph_v1(const FlatFloatStorage& storage, const HnswBuildParams& params);
Result<HNSW> partition_graph_v1(const ProductQuantizationStorage& storage, const HnswBuildParams& params);
Result<HNSW> partition_graph_v1(const ScalarQuantizationStorage& storage, const HnswBuildParams& params);

// One partition's quantized storage from its row ids and its PQ codes (one fixed-size list
// of bytes per row, the arrays joined in order). Arrow errors for no code arrays, arrays of
// different types, ids and codes of different counts or a null code; Index "Row ID column
// is not of type UInt64".
Result<ProductQuantizationStorage> assemble_partition_pq_storage(DistanceType distance_type, arrow::ArrayRef row_ids,
                                                                 std::vector<arrow::ArrayRef> codes,
                                                                 ProductQuantizer quantizer);

// Everything one partition's build owns.
struct HnswPartitionBuild {
  datafile::v1::FileWriter graph_writer;
  std::optional<datafile::v1::FileWriter> aux_writer;
  std::string column;
  std::vector<arrow::ArrayRef> row_ids;
  std::vector<arrow::ArrayRef> codes;
  Quantizer quantizer;
  DatasetRowTakerRef dataset;
  HnswBuildParams params;
  DistanceType distance_type = DistanceType::L2;
};

// Takes the partition's vectors by row id (one take of the vector column alone), builds the
// graph over them (L2 over unit vectors for Cosine) into the graph file while the PQ
// storage of the same rows, in the same order, goes to the auxiliary file; both files are
// finished. The partition's row count. Node i of the graph is the i-th row id. Index
// errors: fewer (or more) rows taken than ids asked for (rows deleted since the ids were
// gathered would otherwise pair vectors with other rows' ids), a flat quantizer ("Flat
// quantizer is not supported for IVF_HNSW"), a scalar or flat-binary one ("IVF_HNSW_SQ has
// been moved to v2 index builder"), a product quantizer without an auxiliary writer;
// Schema "Column {} does not exist" before any take. When both halves fail the graph's
// error is returned.
Result<uint64_t> build_hnsw_partition_v1(HnswPartitionBuild build);

// Fills the two files with every partition of `ivf` (its centroids give the count): for
// partition p the row ids and codes of partition p of each earlier index, in list order,
// then those of the shuffled streams (the larger stream number first among equals); a
// non-empty partition is built by `build_hnsw_partition_v1` as a task, at most
// get_num_compute_intensive_cpus at once, into scratch files of a private folder (mkdtemp,
// removed on every exit), and copied into the two files in partition order. `ivf` gains
// one partition per partition (its graph rows); the result is one graph record per
// partition and the auxiliary file's model (no centroids, the row counts). A stream without
// a batch is IO "failed to read batch: end of stream"; a stream's error is IO "failed to read
// batch: {}"; shuffled rows of a partition past the model are InvalidInput.
Result<std::pair<std::vector<HnswMetadata>, IvfModel>> write_hnsw_partitions_v1(
    DatasetRowTakerRef dataset, const std::string& column, DistanceType distance_type, const HnswBuildParams& params,
    datafile::v1::FileWriter& index_writer, datafile::v1::FileWriter* aux_writer, IvfModel& ivf, Quantizer quantizer,
    std::optional<std::vector<PartitionStream>> streams, const std::vector<const LegacyIvfIndex*>& existing);

// A whole pair in `index_dir` with graphs built over the given quantized storages:
// partitions[p] holds partition p's rows (empty ones allowed: no graph, no rows); an HNSW
// over a storage of another row count is Index.
template <typename Q>
Status write_hnsw_pair_from_storages(const io::ObjectStore& store, const objstore::Path& index_dir,
                                     const IvfModel& centroids, const Q& quantizer, DistanceType distance_type,
                                     const std::vector<typename LegacyStorageTraits<Q>::Storage>& partitions,
                                     const HnswBuildParams& params);

}  // namespace vimra::index
