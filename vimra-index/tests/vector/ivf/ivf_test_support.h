/*
 * Turns plain float vectors into the parts an IVF index is made of, and reads the finished index
 * back. A test trains a quantizer with QuantKit, passes that same quantizer to `store` with one
 * partition's ids and vectors, lets SubKit build the partition's search structure over the
 * resulting storage, and wraps the results with stream_of. IndexDir owns the folder the index
 * lives in, opens it either as an index or as raw data files, and can write a file again with
 * altered contents. Training must come before storing, because the storage takes its dimension and
 * codes from the quantizer.
 */
#pragma once
// Test support for the IVF index: the seven pairs' quantizers and partition storages built
// from plain vectors, a stream of hand-made partitions merged into a real index directory,
// a prefilter over a set of row ids, and metrics that count.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-file/writer.h"
#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/ivf/ivf_files.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-core/field.h"

namespace vimra::index::testing {

using arrow::Float32Type;

// The rows whose id is in the set; waiting can be made to fail.
class RowSetPrefilter final : public PreFilter {
 public:
  // The loop reads the member `ids_`, not the parameter, which has already been moved from. The
  // mask and selected_positions thus answer from the same set.
  explicit RowSetPrefilter(std::set<uint64_t> ids, bool fail = false) : ids_(std::move(ids)), fail_(fail) {
    RowIdTreeMap allowed;
    for (uint64_t id : ids_) allowed.insert(id);
    mask_ = std::make_shared<const RowIdMask>(RowIdMask::from_allowed(std::move(allowed)));
  }
  // Sets `waited` before it looks at `fail_`, so a test can tell that the filter was awaited even
  // when the wait fails. The flag is mutable because this method is const, and atomic so that
  // another thread may make the call.
  Status wait_for_ready() const override {
    waited = true;
    if (fail_) return std::unexpected(VimraError::prerequisite_failed("the filter failed"));
    return {};
  }
  bool is_empty() const override { return false; }
  std::shared_ptr<const RowIdMask> mask() const override { return mask_; }
  // Returns indexes into `values`, not row ids, in ascending order. With the ids {5, 9} and the
  // values 9, 3, 5 it gives 0 and 2; an id that occurs twice in `values` gives both its positions.
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const override {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (ids_.count(values[i])) out.push_back(i);
    }
    return out;
  }
  mutable std::atomic<bool> waited{false};

 private:
  std::set<uint64_t> ids_;
  bool fail_;
  std::shared_ptr<const RowIdMask> mask_;
};

// Row ids come first and the named column second. The schema is finished before `column` is moved
// into the batch, as it needs the column's type.
inline arrow::RecordBatch two_columns(std::string_view second, std::vector<uint64_t> ids, arrow::ArrayRef column) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field(std::string(second), column->data_type(), true)});
  return arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids)), std::move(column)})
      .value();
}

// How each quantizer is trained on vectors, stores rows and makes a query. Vectors are float
// rows of `dim` values; the binary quantizer takes their bytes (each value cast to a byte).
template <typename Q>
struct QuantKit;

template <>
struct QuantKit<FlatQuantizer> {
  // Nothing is learned from the vectors: a flat quantizer is just the dimension and the metric.
  static FlatQuantizer train(const std::vector<float>&, size_t dim, DistanceType dt) { return {dim, dt}; }
  static FlatFloatStorage store(const FlatQuantizer& q, std::vector<uint64_t> ids, const std::vector<float>& v) {
    return FlatFloatStorage::try_from_batch(two_columns("flat", std::move(ids), fsl<Float32Type>(v, q.dim)),
                                            FlatMetadata{q.dim}, q.distance_type)
        .value();
  }
  static arrow::ArrayRef query(const std::vector<float>& v) { return arrow::Float32Array::from_vector(v); }
};

template <>
struct QuantKit<FlatBinQuantizer> {
  // The scaling by 97 keeps fractions apart, as a bare cast would turn all values below 1 into 0.
  // The sign is lost and large products wrap: 0.5 and -0.5 both give 48, and 3.0 gives 291, which
  // is kept as 35. The product must fit an int before the mask is applied.
  static std::vector<uint8_t> bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out;
    for (float f : v) out.push_back(static_cast<uint8_t>(static_cast<int>(std::abs(f) * 97) & 0xFF));
    return out;
  }
  // The metric asked for is ignored, so a test that runs over several metrics still gets Hamming
  // here.
  static FlatBinQuantizer train(const std::vector<float>&, size_t dim, DistanceType) {
    return {dim, DistanceType::Hamming};
  }
  static FlatBinStorage store(const FlatBinQuantizer& q, std::vector<uint64_t> ids, const std::vector<float>& v) {
    return FlatBinStorage::try_from_batch(
               two_columns("flat", std::move(ids), fsl<arrow::UInt8Type>(bytes(v), static_cast<int32_t>(q.dim))),
               FlatMetadata{q.dim}, DistanceType::Hamming)
        .value();
  }
  // The query has to go through the same byte mapping as the stored rows, or equal vectors would
  // no longer be at distance 0.
  static arrow::ArrayRef query(const std::vector<float>& v) { return arrow::UInt8Array::from_vector(bytes(v)); }
};

template <>
struct QuantKit<ProductQuantizer> {
  // Four sub-vectors mean that `dim` must be a multiple of 4, and 4 bits give 16 centroids for
  // each of them. A metric other than Dot is trained as L2, so the quantizer's `distance_type` can
  // differ from the one passed in.
  static ProductQuantizer train(const std::vector<float>& rows, size_t dim, DistanceType dt) {
    PQBuildParams p;
    p.num_sub_vectors = 4;
    p.num_bits = 4;
    p.max_iters = 10;
    p.generators = seeded(5);
    auto pq = ProductQuantizer::build(p, fsl<Float32Type>(rows, static_cast<int32_t>(dim)),
                                      dt == DistanceType::Dot ? DistanceType::Dot : DistanceType::L2);
    EXPECT_TRUE(pq) << pq.error();
    return *pq;
  }
  // `v` must hold one vector of `q.dimension` floats per id, since the codes made from it stand
  // beside the ids in one batch. The metric is the quantizer's own, as train chose it.
  static ProductQuantizationStorage store(const ProductQuantizer& q, std::vector<uint64_t> ids,
                                          const std::vector<float>& v) {
    auto codes = q.transform(*fsl<Float32Type>(v, static_cast<int32_t>(q.dimension))).value();
    return ProductQuantizationStorage::create(q.codebook, two_columns("__pq_code", std::move(ids), codes), q.num_bits,
                                              q.num_sub_vectors, q.dimension, q.distance_type, false)
        .value();
  }
  static arrow::ArrayRef query(const std::vector<float>& v) { return arrow::Float32Array::from_vector(v); }
};

template <>
struct QuantKit<ScalarQuantizer> {
  static ScalarQuantizer train(const std::vector<float>& rows, size_t dim, DistanceType) {
    return ScalarQuantizer::build(*fsl<Float32Type>(rows, static_cast<int32_t>(dim)), 8).value();
  }
  // The scalar quantizer is trained without a metric, so the storage has to be told one. A caller
  // that leaves `dt` out gets L2 whatever it passed to train.
  static ScalarQuantizationStorage store(const ScalarQuantizer& q, std::vector<uint64_t> ids,
                                         const std::vector<float>& v, DistanceType dt = DistanceType::L2) {
    auto codes = q.transform(*fsl<Float32Type>(v, static_cast<int32_t>(q.dim()))).value();
    return ScalarQuantizationStorage::try_new(q.num_bits(), dt, q.bounds(),
                                              {two_columns("__sq_code", std::move(ids), codes)})
        .value();
  }
  static arrow::ArrayRef query(const std::vector<float>& v) { return arrow::Float32Array::from_vector(v); }
};

template <typename S>
struct SubKit;

template <>
struct SubKit<FlatIndex> {
  template <typename Storage>
  static FlatIndex build(const Storage&) {
    return FlatIndex{};
  }
};

template <>
struct SubKit<HNSW> {
  // The graph refers to rows by their place in `storage`, so it has to be used with that same
  // storage and row order.
  template <typename Storage>
  static std::shared_ptr<const HNSW> build(const Storage& storage) {
    HnswBuildParams p;
    p.m = 8;
    p.ef_construction = 40;
    p.max_level = 3;
    auto g = HNSW::index_vectors(storage, p, 4);
    EXPECT_TRUE(g) << g.error();
    return std::make_shared<const HNSW>(*std::move(g));
  }
};

template <typename S, typename Q>
PartitionResultStream<S, Q> stream_of(std::vector<PartitionBuildResult<S, Q>> items) {
  return rt::stream_from_vector<PartitionBuildResult<S, Q>, VimraError>(std::move(items));
}

// Every row of a data file as one batch.
inline arrow::RecordBatch read_all(const datafile::FileReader& reader) {
  auto read = reader.read_stream_projected(io::ReadBatchParams::full(), UINT32_MAX, 1).value();
  auto batches = rt::collect(*read.stream).value();
  // A file without rows may yield no batch at all, and `front()` needs one, so the empty result is
  // made from the reader's schema instead.
  if (batches.empty()) return arrow::RecordBatch::new_empty(read.schema);
  return arrow::compute::concat_batches(batches.front().schema(), batches).value();
}

// An index directory in a temporary folder over the local file system.
struct IndexDir {
  // Declared before `store` so that it is destroyed after it: the folder outlives the store that
  // works in it.
  objstore::testing::TempDir tmp;
  // Test files need no durability: the scratch store spares the syncs.
  io::ObjectStoreRef store = io::ObjectStore::local_scratch().value();
  std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  objstore::Path indices() const { return objstore::Path::from(tmp.path()); }
  objstore::Path dir(const std::string& id) const { return indices().child(id); }
  objstore::Path dir() const { return dir(uuid); }

  // The default cache is made anew for each call, so two opens share cached entries only if the
  // test passes in a cache itself. S and Q appear in no parameter and must be spelled out by the
  // caller.
  template <typename S, typename Q>
  Result<std::shared_ptr<IVFIndex<S, Q>>> open(const std::string& id, VimraCache cache = VimraCache::with_capacity(64 << 20)) {
    return IVFIndex<S, Q>::try_new(store, indices(), id, nullptr, VimraCache::no_cache(), std::move(cache));
  }
  template <typename S, typename Q>
  Result<std::shared_ptr<IVFIndex<S, Q>>> open(VimraCache cache = VimraCache::with_capacity(64 << 20)) {
    return open<S, Q>(uuid, std::move(cache));
  }
  // A data file of the directory opened through its own reader.
  std::shared_ptr<datafile::FileReader> file(std::string_view name, const std::string& id) const {
    // A new scheduler and no cache for every call, so a file that rewrite has just replaced is
    // read from the store and not from an earlier reader's state.
    auto scan = io::ScanScheduler::make(store, io::SchedulerConfig{1 << 26}).value();
    auto f = scan->open_file(dir(id).child(name), 0).value();
    return datafile::FileReader::open_cached(f, VimraCache::no_cache(), {}).value();
  }
  std::shared_ptr<datafile::FileReader> file(std::string_view name) const { return file(name, uuid); }

  // Writes the file again with its rows, its global buffers (from 1) and its schema metadata
  // as `edit` leaves them.
  void rewrite(std::string_view name, const std::function<void(arrow::Metadata&, std::vector<std::string>&)>& edit,
               const std::function<void(arrow::RecordBatch&)>& edit_rows = nullptr) {
    // All that is kept from the old file is read into memory first, because the writer below is
    // created on the same path.
    auto reader = file(name);
    const auto& md = *reader->metadata();
    arrow::Metadata meta = md.file_schema->metadata;
    std::vector<std::string> buffers;
    // Buffer 0 is not handed to `edit`, which shifts the numbering by one: `buffers[0]` is global
    // buffer 1, and a file with three buffers gives `edit` two.
    for (uint32_t i = 1; i < md.file_buffers.size(); ++i) {
      auto b = reader->read_global_buffer(i).value();
      buffers.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    }
    arrow::RecordBatch rows = read_all(*reader);
    edit(meta, buffers);
    if (edit_rows) edit_rows(rows);
    Schema schema = *md.file_schema;
    // The schema would otherwise carry the old metadata into the new file, and a key that `edit`
    // removed would come back. What `edit` left is put in key by key before the finish.
    schema.metadata.clear();
    auto w = datafile::V2FileWriter::try_new(store->create(dir().child(name)).value(), schema, {}).value();
    // A failed assertion leaves only this function, so the caller goes on with a file that was not
    // finished. The rows must still fit the old file's schema after `edit_rows`.
    ASSERT_TRUE(w->write_batch(rows));
    for (const auto& b : buffers) {
      ASSERT_TRUE(w->append_global_buffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
    }
    for (auto& [k, v] : meta) w->put_schema_metadata(k, v);
    ASSERT_TRUE(w->finish());
  }
};

// The row ids of a result batch, in order.
inline std::vector<uint64_t> row_ids_of(const arrow::RecordBatch& b) {
  // Result batches have the distance in column 0 and the row id in column 1, unlike the storage
  // batches of two_columns, where the ids come first. The values are copied, so they outlive the
  // batch.
  auto v = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
  return {v.begin(), v.end()};
}
inline std::vector<float> distances_of(const arrow::RecordBatch& b) {
  auto v = arrow::as<arrow::Float32Array>(*b.column(0)).values();
  return {v.begin(), v.end()};
}

}  // namespace vimra::index::testing
