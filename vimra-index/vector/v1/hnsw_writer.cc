/*
 * Builds one HNSW graph per IVF partition and writes the graph rows to one file and the quantized
 * rows to another, partitions in the same order in both, so that a partition number finds its rows
 * in either. `create_ivf_hnsw_files_v1` opens the pair, one of two routes adds the partitions, and
 * `finish_ivf_hnsw_files_v1` closes the pair once the partition lengths are known.
 * `write_hnsw_partitions_v1` gathers row ids and codes from earlier indices and shuffled streams,
 * builds through scratch files several at a time, then copies the results in order.
 * `write_hnsw_pair_from_storages` takes finished storages and builds one after another. The two
 * files count different things: graph rows in one, stored vectors in the other.
 */
#include "vimra-index/vector/v1/hnsw_writer.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/concat.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-core/json_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/temp_dir.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"
#include "vimra-io/records.h"
#include "vimra-linalg/normalize.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {

namespace {

// The storage holds its codes column-major; the file keeps them row-major ("transposed":
// false), as every version-1 reader expects: a reader transposes codes stored under that
// flag, so column-major bytes there would be transposed twice and each row searched with
// other rows' codes.
Result<arrow::RecordBatch> row_major(const arrow::RecordBatch& batch) {
  auto at = batch.schema()->try_index_of(std::string(kPqCodeColumn));
  // A batch without PQ codes, such as a scalar-quantized one, keeps its columns as they are and
  // loses only its schema metadata.
  if (!at) return batch.with_schema_metadata({});
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*batch.column(*at));
  const size_t b = static_cast<size_t>(list.value_length());
  const size_t n = static_cast<size_t>(list.length());
  auto codes = arrow::as<arrow::UInt8Array>(*list.values()).values();
  // The first row's codes may start past the beginning of the child values, so reading begins at
  // the list's own offset. With no rows there is no offset to ask for, hence the 0.
  const size_t from = n == 0 ? 0 : static_cast<size_t>(list.value_offset(0));
  // Checked before `subspan`, which has undefined behaviour past the end. Three rows of two codes
  // need six bytes after `from`.
  if (from + n * b > codes.size()) return std::unexpected(VimraError::index("PQ codes shorter than their rows"));
  // The input counts as `b` rows of `n` bytes, which is why `b` is passed before `n`. With n = 3
  // and b = 2, the bytes a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2, so each list of two holds one
  // row's codes.
  auto rows = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(
      arrow::UInt8Array::from_vector(transpose_pq_codes(codes.subspan(from, n * b), b, n)), static_cast<int32_t>(b)));
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns[*at] = std::move(rows);
  return VIMRA_TRY(arrow::RecordBatch::try_new(batch.schema()->with_metadata({}), std::move(columns)));
}

// Joins the records with commas in the order given, which is partition order for the callers here.
// No items give `[]`.
std::string json_array(const std::vector<HnswMetadata>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].to_json_sorted();
  return out + "]";
}

// Parses the JSON that a graph batch carries under "vimra:hnsw". It serves both routes: the
// metadata comes straight from a batch in memory, or from the schema of a scratch file where
// `write_partition_graph` put it. A missing record is an error because the final list needs one
// entry per partition.
Result<HnswMetadata> graph_metadata(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find("vimra:hnsw");
  if (it == metadata.end()) return std::unexpected(VimraError::index("an HNSW partition graph without its record"));
  return VIMRA_TRY(HnswMetadata::from_json(it->second));
}

objstore::Path store_path(const std::filesystem::path& p) { return objstore::Path::from(p.string()); }

// The graph half: the graph over the vectors into the graph file, finished with the graph
// batch's metadata. The file's row count.
Result<uint64_t> write_partition_graph(std::shared_ptr<const arrow::FixedSizeListArray> vectors,
                                       const HnswBuildParams& params, DistanceType distance_type,
                                       datafile::v1::FileWriter writer) {
  // This graph is built over the full float vectors, not over the codes, unlike the graphs of
  // `write_hnsw_pair_from_storages`.
  VIMRA_ASSIGN_OR_RETURN(FlatFloatStorage storage, FlatFloatStorage::create(std::move(vectors), distance_type));
  VIMRA_ASSIGN_OR_RETURN(HNSW graph, partition_graph_v1(storage, params));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, graph.to_batch());
  // Taken before the batch is stripped for writing. The entries move to the file's own metadata,
  // and must be added before `finish`, so that `graph_metadata` can find them when the scratch
  // file is opened again.
  const auto metadata = batch.schema()->metadata();
  VIMRA_TRY(writer.write(std::vector<arrow::RecordBatch>{batch.with_schema_metadata({})}));
  for (const auto& [k, v] : metadata) writer.add_metadata(k, v);
  return writer.finish();
}

// The storage half: the assembled storage's rows (row-major codes) into the auxiliary file.
Status write_partition_pq_storage(DistanceType distance_type, arrow::ArrayRef row_ids, std::vector<arrow::ArrayRef> codes,
                                  ProductQuantizer quantizer, datafile::v1::FileWriter writer) {
  // The codes arrive row-major, are held column-major by the storage, and are turned back by
  // `row_major` below. Assembly runs on the CPU pool with the arrays moved in, and `join` waits
  // for it and passes on its error.
  VIMRA_ASSIGN_OR_RETURN(
      ProductQuantizationStorage storage,
      join(spawn_cpu([distance_type, row_ids = std::move(row_ids), codes = std::move(codes),
                      quantizer = std::move(quantizer)]() mutable -> Result<ProductQuantizationStorage> {
        return assemble_partition_pq_storage(distance_type, std::move(row_ids), std::move(codes), std::move(quantizer));
      })));
  std::vector<arrow::RecordBatch> rows;
  for (const arrow::RecordBatch& b : storage.to_batches()) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch r, row_major(b));
    rows.push_back(std::move(r));
  }
  VIMRA_TRY(writer.write(rows));
  VIMRA_TRY(writer.finish());
  return {};
}

// Float32 vectors for the flat storage the graph is built over.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> float32_vectors(const arrow::ArrayRef& column) {
  if (column == nullptr || column->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index("the taken vectors are not fixed-size lists"));
  }
  auto list = std::static_pointer_cast<const arrow::FixedSizeListArray>(column);
  // Float32 lists are returned as they are, sharing the column's memory.
  if (list->values()->type_id() == arrow::TypeId::Float32) return list;
  const auto t = list->values()->type_id();
  // Only Float16 and Float64 are converted; lists of other item types, such as UInt8, are refused.
  if (t != arrow::TypeId::Float16 && t != arrow::TypeId::Float64) {
    return std::unexpected(VimraError::index(
        fmt::format("an HNSW graph over {} vectors is not supported", list->values()->data_type()->to_string())));
  }
  // The cast works on the flat child values, and the result is cut into lists of the same length
  // again: 10 vectors of 128 dimensions are cast as 1280 numbers.
  auto values = VIMRA_TRY(arrow::compute::cast(*list->values(), arrow::float32()));
  auto out = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(values, list->value_length()));
  return std::shared_ptr<const arrow::FixedSizeListArray>(std::move(out));
}

// One loaded partition of an earlier index: its row ids and row-major codes. The codes are
// taken with the row ids: a partition's rows from earlier indices without their codes would
// leave the storage with fewer codes than row ids, and every optimise that folds in an
// earlier index would fail.
Status existing_partition_rows(const LegacyIvfIndex& index, size_t p, bool with_codes,
                               std::vector<arrow::ArrayRef>& row_ids, std::vector<arrow::ArrayRef>& codes) {
  NoOpMetricsCollector none;
  VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef loaded, index.load_cached_partition(p, true, none));
  if (!with_codes) {
    VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, loaded->row_ids());
    // An empty id array is not added, because the caller reads an empty `row_ids` as a partition
    // without rows and then builds nothing for it.
    if (!ids.empty()) row_ids.push_back(arrow::UInt64Array::from_vector(std::move(ids)));
    return {};
  }
  // Only a product-quantized HNSW partition has a storage to read the codes from, so an index of
  // another kind ends the merge with an error.
  const auto* part = dynamic_cast<const HnswPqIndex*>(loaded.get());
  if (part == nullptr) return std::unexpected(VimraError::index("optimizing vector index: it is not a IVF index"));
  if (!part->storage()) return {};
  for (const arrow::RecordBatch& b : part->storage()->to_batches()) {
    if (b.num_rows() == 0) continue;
    // The loaded storage keeps its codes column-major, while `assemble_partition_pq_storage` takes
    // row-major input, so they are turned here, before being joined with codes from elsewhere.
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch rows, row_major(b));
    arrow::ArrayRef ids = rows.column_by_name("_rowid");
    arrow::ArrayRef c = rows.column_by_name(std::string(kPqCodeColumn));
    if (ids == nullptr || c == nullptr) return std::unexpected(VimraError::index("a PQ partition without codes or row ids"));
    // Ids and codes are pushed in pairs: the arrays are later concatenated separately, and row i
    // of one must still belong to row i of the other.
    row_ids.push_back(std::move(ids));
    codes.push_back(std::move(c));
  }
  return {};
}

}  // namespace

// The record that stands in for the graph of a partition without rows, so that the list of records
// still lines up with partition numbers. Its parameters are fixed here and do not follow the
// caller's, and its vector of zeros is as long as the first parameter, 7.
HnswMetadata empty_partition_hnsw_metadata() { return HnswMetadata{0, HnswBuildParams{7, 20, 150, 2}, std::vector<uint64_t>(7, 0)}; }

// The overloads differ only in what distances are computed over: plain floats here, PQ or scalar
// codes in the two below. The storage's type picks one, which lets the template at the end of the
// file call them by one name.
Result<HNSW> partition_graph_v1(const FlatFloatStorage& storage, const HnswBuildParams& params) {
  return HNSW::index_vectors(storage, params, get_num_compute_intensive_cpus());
}
Result<HNSW> partition_graph_v1(const ProductQuantizationStorage& storage, const HnswBuildParams& params) {
  return HNSW::index_vectors(storage, params, get_num_compute_intensive_cpus());
}
Result<HNSW> partition_graph_v1(const ScalarQuantizationStorage& storage, const HnswBuildParams& params) {
  return HNSW::index_vectors(storage, params, get_num_compute_intensive_cpus());
}

Result<IvfHnswFilesV1> create_ivf_hnsw_files_v1(const io::ObjectStore& store, const objstore::Path& index_dir,
                                                const Quantizer& quantizer, DistanceType distance_type) {
  const auto* pq = std::get_if<ProductQuantizer>(&quantizer);
  const auto* sq = std::get_if<ScalarQuantizer>(&quantizer);
  // Refused before either writer is opened, so an unsupported quantizer creates no files. Past
  // this point, a null `pq` means `sq` is set.
  if (pq == nullptr && sq == nullptr) {
    return std::unexpected(VimraError::index("Flat quantizer is not supported for IVF_HNSW"));
  }
  const std::string dt(linalg::to_string(distance_type));
  const std::string qname = pq != nullptr ? "PQ" : "SQ";
  VIMRA_ASSIGN_OR_RETURN(Schema index_schema, Schema::try_from_arrow(*HNSW::schema()));
  // Every stored row has its codes: this file's code column is not nullable (its items are).
  arrow::FieldRef code_field =
      (pq != nullptr ? ProductQuantizer::field(pq->num_sub_vectors, pq->num_bits) : ScalarQuantizer::field(sq->dim()))
          ->with_nullable(false);
  VIMRA_ASSIGN_OR_RETURN(Schema aux_schema, Schema::try_from_arrow(arrow::Schema({row_id_field(), code_field})));
  VIMRA_ASSIGN_OR_RETURN(auto index_w, table_format::v1_file_writer(store, index_dir.child("index.idx"), index_schema));
  VIMRA_ASSIGN_OR_RETURN(auto aux_w, table_format::v1_file_writer(store, index_dir.child("auxiliary.idx"), aux_schema));
  // The doubled braces are format escapes. An L2 index with product quantization gets
  // `{"distance_type":"l2","type":"IVF_HNSW_PQ"}` here, while the auxiliary file names just the
  // quantizer, `PQ`.
  index_w.add_metadata("vimra:index", fmt::format(R"({{"distance_type":"{}","type":"IVF_HNSW_{}"}})", dt, qname));
  aux_w.add_metadata("vimra:index", fmt::format(R"({{"distance_type":"{}","type":"{}"}})", dt, qname));
  if (pq != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(Tensor book, fixed_size_list_to_tensor(*pq->codebook));
    // The codebook goes into the auxiliary file's body ahead of any rows, and the returned
    // position is the way back to it, so it must be written before the metadata that records that
    // position.
    VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::write_protobuf(aux_w.object_writer(), book));
    ProductQuantizationMetadata md = pq->metadata();
    md.codebook_position = position;
    // The JSON holds the codebook's position in place of its bytes. `transposed` is set to false
    // to agree with the layout `row_major` gives the rows; changing one without the other would
    // make readers mix up codes.
    md.codebook_tensor.clear();
    md.transposed = false;
    aux_w.add_metadata("vimra:pq", md.to_json_sorted());
  } else {
    aux_w.add_metadata("vimra:sq", sq->metadata.to_json_sorted());
  }
  // Both writers are handed over open. The caller adds the rows and then calls
  // `finish_ivf_hnsw_files_v1`.
  return IvfHnswFilesV1{std::move(index_w), std::move(aux_w)};
}

// Comes last, after the rows of every partition are written, because the models hold the partition
// lengths. `graphs` must be in partition order, with entries for empty partitions too. Each model
// is written before its file's `finish`, which closes that file.
Status finish_ivf_hnsw_files_v1(IvfHnswFilesV1& files, const std::vector<HnswMetadata>& graphs,
                                const IvfModel& index_ivf, const IvfModel& aux_ivf) {
  files.index.add_metadata("vimra:ivf:partition", json_array(graphs));
  VIMRA_TRY(index_ivf.write(files.index));
  VIMRA_TRY(files.index.finish());
  VIMRA_TRY(aux_ivf.write(files.auxiliary));
  VIMRA_TRY(files.auxiliary.finish());
  return {};
}

Result<ProductQuantizationStorage> assemble_partition_pq_storage(DistanceType distance_type, arrow::ArrayRef row_ids,
                                                                 std::vector<arrow::ArrayRef> codes,
                                                                 ProductQuantizer quantizer) {
  if (codes.empty()) return std::unexpected(VimraError::arrow("Invalid argument error: concat requires input of at least one array"));
  arrow::ArrayRef joined;
  // A single array is moved through without a copy; only two or more are concatenated.
  if (codes.size() == 1) {
    joined = std::move(codes.front());
  } else {
    joined = VIMRA_TRY(arrow::compute::concat(codes));
  }
  // Drops the separate pieces before the storage is created, so that they and the joined copy are
  // not both held during that step.
  codes.clear();
  codes.shrink_to_fit();
  // Checked before the schema below asks the array for its type.
  if (row_ids == nullptr) return std::unexpected(VimraError::index("Row ID column is not of type UInt64"));
  auto schema = arrow::schema({arrow::field("_rowid", row_ids->data_type(), true),
                               arrow::field(std::string(kPqCodeColumn), joined->data_type(), false)});
  auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, {std::move(row_ids), std::move(joined)}));
  // The last argument says that the codes come in row-major, not yet transposed.
  return ProductQuantizationStorage::create(quantizer.codebook, batch, quantizer.num_bits, quantizer.num_sub_vectors,
                                            quantizer.dimension, distance_type, false);
}

// Builds one partition into its own files and uses up `build`: the arrays, quantizer and writers
// are moved out. The result is the number of vectors, not of graph rows; the caller reads the
// latter from the graph file.
Result<uint64_t> build_hnsw_partition_v1(HnswPartitionBuild build) {
  arrow::ArrayRef ids;
  if (build.row_ids.size() == 1) {
    ids = std::move(build.row_ids.front());
  } else {
    ids = VIMRA_TRY(arrow::compute::concat(build.row_ids));
  }
  build.row_ids.clear();
  // Nulls are refused because the ids are read below as raw values, where a null slot would pass
  // for a real row id.
  if (ids == nullptr || ids->type_id() != arrow::TypeId::UInt64 || ids->null_count() > 0) {
    return std::unexpected(VimraError::index("the partition's row ids are not unsigned 64-bit integers"));
  }
  const auto& id_values = arrow::as<arrow::UInt64Array>(*ids);
  const uint64_t n = static_cast<uint64_t>(id_values.length());
  VIMRA_ASSIGN_OR_RETURN(Schema projection, build.dataset->schema().project({build.column}));
  const std::vector<uint64_t> wanted(id_values.values().begin(), id_values.values().end());
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch taken, build.dataset->take_rows(wanted, projection)());
  // The codes still cover all `n` ids, so a graph over fewer vectors would no longer match them
  // node for row.
  if (static_cast<uint64_t>(taken.num_rows()) != n) {
    return std::unexpected(VimraError::index(fmt::format(
        "took {} rows for the {} row ids of an index partition: rows were deleted since the index was built; "
        "rebuild the index",
        taken.num_rows(), n)));
  }
  arrow::ArrayRef column = taken.column_by_name(build.column);
  if (column == nullptr || column->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index("the taken vectors are not fixed-size lists"));
  }
  auto taken_vectors = std::static_pointer_cast<const arrow::FixedSizeListArray>(std::move(column));
  DistanceType dt = build.distance_type;
  // On unit vectors, squared L2 distance equals 2 - 2cos, so it ranks neighbours as cosine does:
  // similarities 0.8 and 0.5 give 0.4 and 1.0. Both halves below therefore work with normalized
  // vectors or L2, never with cosine.
  if (dt == DistanceType::Cosine) {
    VIMRA_ASSIGN_OR_RETURN(taken_vectors,
                           join(spawn_cpu([taken_vectors]() -> Result<std::shared_ptr<const arrow::FixedSizeListArray>> {
                             return VIMRA_TRY(linalg::normalize_vectors(*taken_vectors));
                           })));
    dt = DistanceType::L2;
  }
  if (std::holds_alternative<FlatQuantizer>(build.quantizer)) {
    return std::unexpected(VimraError::index("Flat quantizer is not supported for IVF_HNSW"));
  }
  // After this check only a product quantizer is left, which the `std::get` below relies on.
  if (!std::holds_alternative<ProductQuantizer>(build.quantizer)) {
    return std::unexpected(VimraError::index("IVF_HNSW_SQ has been moved to v2 index builder"));
  }
  if (!build.aux_writer) return std::unexpected(VimraError::index("a product quantizer without an auxiliary writer"));
  // The graph's storage reads its vectors as 32-bit floats: over Float16 or Float64 values
  // the graph build would stop the process at its first distance, so such vectors are cast.
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const arrow::FixedSizeListArray> vectors, float32_vectors(taken_vectors));
  // The storage half runs beside the graph half; both run to their end.
  auto storage_half = rt::spawn([dt, ids, codes = std::move(build.codes),
                                 pq = std::get<ProductQuantizer>(std::move(build.quantizer)),
                                 writer = std::move(*build.aux_writer)]() mutable -> Status {
    return write_partition_pq_storage(dt, std::move(ids), std::move(codes), std::move(pq), std::move(writer));
  });
  build.aux_writer.reset();
  // The result is kept rather than unwrapped at once: an early return here would skip the `join`
  // and leave the storage half still writing.
  Result<uint64_t> graph_rows = write_partition_graph(std::move(vectors), build.params, dt, std::move(build.graph_writer));
  Status stored = join(std::move(storage_half));
  // If both halves failed, the graph's error is the one reported.
  const uint64_t rows = VIMRA_TRY(std::move(graph_rows));
  VIMRA_TRY(std::move(stored));
  // The graph may have more rows than there are vectors but not fewer: for 100 vectors, 103 graph
  // rows pass and 99 do not.
  if (rows < n) {
    return std::unexpected(
        VimraError::index(fmt::format("index rows {} must be greater than or equal to num rows {}", rows, n)));
  }
  return n;
}

Result<std::pair<std::vector<HnswMetadata>, IvfModel>> write_hnsw_partitions_v1(
    DatasetRowTakerRef dataset, const std::string& column, DistanceType distance_type, const HnswBuildParams& params,
    datafile::v1::FileWriter& index_writer, datafile::v1::FileWriter* aux_writer, IvfModel& ivf, Quantizer quantizer,
    std::optional<std::vector<PartitionStream>> streams, const std::vector<const LegacyIvfIndex*>& existing) {
  const size_t parts = ivf.num_partitions();
  const bool pq = std::holds_alternative<ProductQuantizer>(quantizer);
  const std::optional<std::string> code_column = pq ? std::optional<std::string>(kPqCodeColumn) : std::nullopt;
  MergeHeap heap;
  std::vector<PeekableStream> opened;
  // Without streams the heap stays empty, and the rows come from `existing` alone.
  if (streams) VIMRA_TRY(open_partition_streams(std::move(*streams), heap, opened));
  VIMRA_ASSIGN_OR_RETURN(io::ObjectStoreRef local, io::ObjectStore::local_scratch());
  VIMRA_ASSIGN_OR_RETURN(TempDir scratch, TempDir::make(".tmp"));
  // The scratch files take the schemas of the final files, so their batches can be copied over
  // unchanged.
  const Schema index_schema = index_writer.schema();
  const std::optional<Schema> aux_schema = aux_writer ? std::optional<Schema>(aux_writer->schema()) : std::nullopt;
  auto graph_path = [&](size_t p) { return store_path(scratch.path() / fmt::format("hnsw_part_{}", p)); };
  auto aux_path = [&](size_t p) { return store_path(scratch.path() / fmt::format("hnsw_part_aux_{}", p)); };

  // One work per partition, gathered as the window has room; empty partitions give 0.
  auto works = rt::stream_from_fn<Work<uint64_t>, VimraError>(
      [&, next = size_t{0}]() mutable -> Result<std::optional<Work<uint64_t>>> {
        if (next == parts) return std::nullopt;
        const size_t p = next++;
        std::vector<arrow::ArrayRef> row_ids, codes;
        // Earlier indices come first, shuffled rows after them. Gathering happens here and not
        // inside the work, because `heap` and `opened` are shared by all partitions and are
        // consumed in ascending partition order; the works themselves run side by side.
        for (const LegacyIvfIndex* index : existing) VIMRA_TRY(existing_partition_rows(*index, p, pq, row_ids, codes));
        VIMRA_TRY(collect_partition_batches(static_cast<uint32_t>(p), heap, opened, row_ids, codes, code_column));
        // No scratch files are made for an empty partition, so the loop below must not try to open
        // any when it sees 0.
        if (row_ids.empty()) return std::optional<Work<uint64_t>>([]() -> Result<uint64_t> { return 0; });
        VIMRA_ASSIGN_OR_RETURN(auto graph_w, table_format::v1_file_writer(*local, graph_path(p), index_schema));
        std::optional<datafile::v1::FileWriter> aux_w;
        if (aux_schema) {
          VIMRA_ASSIGN_OR_RETURN(auto w, table_format::v1_file_writer(*local, aux_path(p), *aux_schema));
          aux_w.emplace(std::move(w));
        }
        // The closure holds just a pointer, so copying it does not copy writers or arrays. The
        // work moves the contents out and can therefore run only once. The quantizer is copied for
        // each partition, since every build takes its own away.
        auto build = std::make_shared<HnswPartitionBuild>(HnswPartitionBuild{
            std::move(graph_w), std::move(aux_w), column, std::move(row_ids), std::move(codes), quantizer, dataset,
            params, distance_type});
        return std::optional<Work<uint64_t>>(
            [build]() -> Result<uint64_t> { return build_hnsw_partition_v1(std::move(*build)); });
      });
  // Builds may overlap, but their results come out in partition order, which the copy loop needs.
  // `built` is declared after `heap`, `opened` and `scratch`, so on an early return it is
  // destroyed before the things its generator refers to.
  BoxStream<uint64_t> built = ordered_window<uint64_t>(std::move(works), get_num_compute_intensive_cpus());

  // The auxiliary model has no centroids; it records only how many vectors each partition holds.
  IvfModel aux_ivf = IvfModel::create(nullptr, std::nullopt);
  std::vector<HnswMetadata> graphs;
  graphs.reserve(parts);
  // Reads a whole scratch file into memory and strips the batch metadata, so that the file can be
  // deleted afterwards.
  auto read_all = [&](const objstore::Path& path) -> Result<std::vector<arrow::RecordBatch>> {
    VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(*local, path, nullptr));
    std::vector<arrow::RecordBatch> out;
    for (uint32_t b = 0; b < reader.num_batches(); ++b) {
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                             reader.read_batch(static_cast<int32_t>(b), io::ReadBatchParams::full(), reader.schema()));
      out.push_back(batch.with_schema_metadata({}));
    }
    return out;
  };
  for (size_t p = 0; p < parts; ++p) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<uint64_t> count, built->next());
    if (!count) return std::unexpected(VimraError::internal(fmt::format("no build result for partition {}", p)));
    // An empty partition still gets a zero length in both models and a record in `graphs`.
    // Skipping any of them would shift all later partitions by one.
    if (*count == 0) {
      ivf.add_partition(0);
      aux_ivf.add_partition(0);
      graphs.push_back(empty_partition_hnsw_metadata());
      continue;
    }
    // `add_partition` is given a 32-bit length, and the cast would wrap: 4294967296 rows would be
    // recorded as 0.
    if (*count > UINT32_MAX) {
      return std::unexpected(VimraError::invalid_input(fmt::format("a partition of {} rows passes 2^32 - 1", *count)));
    }
    {
      // The inner block ends this reader's life before the file is read again and deleted.
      VIMRA_ASSIGN_OR_RETURN(auto reader, table_format::open_self_describing_file(*local, graph_path(p), nullptr));
      VIMRA_ASSIGN_OR_RETURN(HnswMetadata md, graph_metadata(reader.schema().metadata));
      graphs.push_back(std::move(md));
    }
    VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> graph_rows, read_all(graph_path(p)));
    // The graph's rows are counted separately from `*count`, because the two can differ. `ivf`
    // gets this number, the length of the partition in the index file, and `aux_ivf` gets the
    // vector count.
    uint64_t grew = 0;
    for (const auto& b : graph_rows) grew += static_cast<uint64_t>(b.num_rows());
    if (grew > UINT32_MAX) {
      return std::unexpected(VimraError::invalid_input(fmt::format("a partition graph of {} rows passes 2^32 - 1", grew)));
    }
    VIMRA_TRY(index_writer.write(graph_rows));
    ivf.add_partition(static_cast<uint32_t>(grew));
    // A delete that fails is the store's IO error, not an exception out of the build.
    VIMRA_TRY(local->inner->delete_object(graph_path(p)));
    if (aux_writer != nullptr) {
      VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> aux_rows, read_all(aux_path(p)));
      VIMRA_TRY(local->inner->delete_object(aux_path(p)));
      VIMRA_TRY(aux_writer->write(aux_rows));
      aux_ivf.add_partition(static_cast<uint32_t>(*count));
    }
  }
  // Rows left for partitions past the model would be left out of the index without a word.
  if (!heap.empty()) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("shuffled rows of partition {} for a model of {} partitions", heap.top().first, parts)));
  }
  // `ivf` has been extended in place; the records and the auxiliary model are returned for
  // `finish_ivf_hnsw_files_v1`.
  return std::pair{std::move(graphs), std::move(aux_ivf)};
}

// Writes the complete pair from storages already in memory, without scratch files. Entry i of
// `partitions` belongs to centroid i, and an empty storage marks a partition without rows. Here
// the graph is built over the quantized codes, so no original vectors are needed.
template <typename Q>
Status write_hnsw_pair_from_storages(const io::ObjectStore& store, const objstore::Path& index_dir,
                                     const IvfModel& centroids, const Q& quantizer, DistanceType distance_type,
                                     const std::vector<typename LegacyStorageTraits<Q>::Storage>& partitions,
                                     const HnswBuildParams& params) {
  if (partitions.size() != centroids.num_partitions()) {
    return std::unexpected(VimraError::invalid_input(fmt::format("{} partitions of rows for a model of {}",
                                                                 partitions.size(), centroids.num_partitions())));
  }
  VIMRA_ASSIGN_OR_RETURN(IvfHnswFilesV1 files, create_ivf_hnsw_files_v1(store, index_dir, Quantizer(quantizer), distance_type));
  // A new model takes over the centroids and loss but starts without partitions, so lengths
  // already present in `centroids` do not mix with those added below.
  IvfModel index_ivf = IvfModel::create(centroids.centroids, centroids.loss);
  IvfModel aux_ivf = IvfModel::create(nullptr, std::nullopt);
  std::vector<HnswMetadata> graphs;
  for (const auto& storage : partitions) {
    if (storage.len() > UINT32_MAX) {
      return std::unexpected(VimraError::invalid_input(fmt::format("a partition of {} rows passes 2^32 - 1", storage.len())));
    }
    if (storage.is_empty()) {
      graphs.push_back(empty_partition_hnsw_metadata());
      index_ivf.add_partition(0);
      aux_ivf.add_partition(0);
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(HNSW graph, partition_graph_v1(storage, params));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, graph.to_batch());
    // Read while the batch still has its metadata; the copy written to the file is stripped of it.
    VIMRA_ASSIGN_OR_RETURN(HnswMetadata md, graph_metadata(batch.schema()->metadata()));
    graphs.push_back(std::move(md));
    const uint64_t graph_rows = static_cast<uint64_t>(batch.num_rows());
    VIMRA_TRY(files.index.write(std::vector<arrow::RecordBatch>{batch.with_schema_metadata({})}));
    std::vector<arrow::RecordBatch> rows;
    for (const auto& b : storage.to_batches()) {
      // PQ codes are turned row-major here, while scalar codes pass through unchanged.
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch r, row_major(b));
      rows.push_back(std::move(r));
    }
    VIMRA_TRY(files.auxiliary.write(rows));
    index_ivf.add_partition(static_cast<uint32_t>(graph_rows));
    aux_ivf.add_partition(static_cast<uint32_t>(storage.len()));
  }
  return finish_ivf_hnsw_files_v1(files, graphs, index_ivf, aux_ivf);
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A further quantizer type needs its own line.
template Status write_hnsw_pair_from_storages<ProductQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                                                const IvfModel&, const ProductQuantizer&, DistanceType,
                                                                const std::vector<ProductQuantizationStorage>&,
                                                                const HnswBuildParams&);
template Status write_hnsw_pair_from_storages<ScalarQuantizer>(const io::ObjectStore&, const objstore::Path&,
                                                               const IvfModel&, const ScalarQuantizer&, DistanceType,
                                                               const std::vector<ScalarQuantizationStorage>&,
                                                               const HnswBuildParams&);

}  // namespace vimra::index
