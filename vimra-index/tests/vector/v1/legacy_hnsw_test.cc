// Version-1 IVF_HNSW indices: pairs of index.idx and auxiliary.idx written here over product-
// and scalar-quantized rows, opened, and searched partition by partition.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/arrow/compute/cast.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {
namespace {

using testing::fsl;
constexpr size_t kDim = 16, kRows = 1500, kParts = 4;

// One set of rows, split into four partitions, from which a test writes any number of index pairs.
// Each name given to write is a directory of its own under `tmp`, and writing a name again
// replaces its pair. The row ids are the positions in `rows`, which is what lets recall compare
// results with an exact scan.
struct Pair {
  objstore::testing::TempDir tmp;
  io::ObjectStoreRef store = io::ObjectStore::local_scratch().value();
  std::vector<float> rows = testing::clustered(kRows, kDim, 8, 21);
  std::vector<float> cents;
  std::vector<uint32_t> part;
  bool half_centroids = false;  // the model's centroids written as Float16

  Pair() {
    // The first four rows serve as the centroids, so no clustering is run. `part[i]` is then the
    // partition of row i, and write and the tests' residuals both go by it.
    cents.assign(rows.begin(), rows.begin() + kParts * kDim);
    part = testing::assign(rows, cents, kDim);
  }
  objstore::Path dir(const std::string& name) const { return objstore::Path::from(tmp.path()).child(name); }

  // Rows of partition p, PQ codes of their residuals or SQ codes of the vectors.
  // `stored`, when given, is the quantizer the files record in place of `q`.
  template <typename Q>
  void write(const std::string& name, const Q& q, DistanceType dt, bool residual, const Q* stored = nullptr) {
    // Storage p has to belong to centroid p, so the partitions are built in order, and a partition
    // without rows would still add its empty storage. The codes are made with `q` even when
    // `stored` is given, so the two must agree in everything that gives a code its meaning.
    std::vector<typename LegacyStorageTraits<Q>::Storage> parts;
    for (size_t p = 0; p < kParts; ++p) {
      std::vector<uint64_t> ids;
      std::vector<float> v;
      for (size_t i = 0; i < kRows; ++i) {
        if (part[i] != p) continue;
        ids.push_back(i);
        // The centroid subtracted is that of the partition being written. For scalar quantization
        // 0 is subtracted and the vector is stored as it is.
        for (size_t j = 0; j < kDim; ++j) v.push_back(rows[i * kDim + j] - (residual ? cents[p * kDim + j] : 0.0f));
      }
      parts.push_back(testing::QuantKit<Q>::store(q, ids, v));
    }
    IvfModel ivf = IvfModel::create(fsl<arrow::Float32Type>(cents, kDim), std::nullopt);
    // Only the recorded model changes. The assignment and the residuals above were computed with
    // the Float32 centroids, so they match the Float16 ones up to rounding.
    if (half_centroids) {
      auto halves = arrow::compute::cast(*ivf.centroids->values(), arrow::float16()).value();
      ivf = IvfModel::create(arrow::FixedSizeListArray::try_new_from_values(halves, kDim).value(), std::nullopt);
    }
    HnswBuildParams params;
    params.ef_construction = 100;
    auto w = write_hnsw_pair_from_storages<Q>(*store, dir(name), ivf, stored != nullptr ? *stored : q, dt, parts, params);
    ASSERT_TRUE(w) << w.error();
  }
  // A missing index.idx comes back as an error rather than ending the test. Each call brings its
  // own cache, so a test may swap files on disk between two opens although the id stays the same.
  Result<VectorSearchIndexRef> open(const std::string& name) const {
    VIMRA_ASSIGN_OR_RETURN(io::ReaderRef r, store->open(dir(name).child("index.idx")));
    return open_ivf_hnsw_index(*store, dir(name), "00000000-0000-0000-0000-000000000002", r,
                               VimraCache::with_capacity(64 << 20));
  }
  // The share of the 10 true nearest rows that the index finds, averaged over the queries. Every
  // 75th row is a query, which makes 20 queries and 200 possible hits; a recall of 0.7 means 140
  // of them.
  double recall(const VectorSearchIndex& idx) const {
    NoOpMetricsCollector none;
    double hits = 0;
    size_t n = 0;
    for (size_t qi = 0; qi < kRows; qi += 75, ++n) {
      const float* q = &rows[qi * kDim];
      VectorQuery vq;
      vq.key = arrow::Float32Array::from_vector(std::vector<float>(q, q + kDim));
      vq.k = 10;
      // Only two of the four partitions are searched, so a true neighbour in another one counts as
      // a miss. That loss comes on top of the quantizer's and the graph's.
      vq.maximum_nprobes = 2;
      std::vector<std::pair<float, uint64_t>> got;
      auto probes = idx.find_partitions(vq).value();
      for (uint32_t p : probes.ids->values()) {
        auto b = idx.search_in_partition(p, vq, nullptr, none);
        EXPECT_TRUE(b) << b.error();
        // A failed search gives recall 0, which also fails the caller's threshold, and keeps the
        // lines below from reading a batch that is not there.
        if (!b) return 0;
        auto d = arrow::as<arrow::Float32Array>(*b->column(0)).values();
        auto r = arrow::as<arrow::UInt64Array>(*b->column(1)).values();
        for (size_t i = 0; i < d.size(); ++i) got.emplace_back(d[i], r[i]);
      }
      std::sort(got.begin(), got.end());
      std::vector<std::pair<float, uint64_t>> exact;
      for (size_t i = 0; i < kRows; ++i) {
        float s = 0;
        // Squared distances over the unquantized rows. The root is not needed, as only the order
        // is used.
        for (size_t j = 0; j < kDim; ++j) s += (rows[i * kDim + j] - q[j]) * (rows[i * kDim + j] - q[j]);
        exact.emplace_back(s, i);
      }
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
      // The index may return fewer than 10 rows. The divisor stays 10 per query, so the missing
      // ones lower the recall.
      for (size_t i = 0; i < std::min<size_t>(10, got.size()); ++i) {
        for (size_t e = 0; e < 10; ++e) hits += exact[e].second == got[i].second;
      }
    }
    return hits / (10.0 * static_cast<double>(n));
  }
};

TEST(LegacyHnsw, PqAndSqPairsOpenAndSearch) {
  Pair f;
  PQBuildParams pp;
  pp.num_sub_vectors = 8;
  pp.num_bits = 8;
  pp.max_iters = 10;
  pp.generators = testing::seeded(3);
  // The codebook is trained on what write will encode: each row minus the centroid of its own
  // partition. Training on the rows themselves would fit it to other values than it has to
  // represent.
  std::vector<float> residuals(f.rows);
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t j = 0; j < kDim; ++j) residuals[i * kDim + j] -= f.cents[f.part[i] * kDim + j];
  }
  auto pq = ProductQuantizer::build(pp, fsl<arrow::Float32Type>(residuals, kDim), DistanceType::L2).value();
  f.write("pq", pq, DistanceType::L2, true);
  auto sq = testing::QuantKit<ScalarQuantizer>::train(f.rows, kDim, DistanceType::L2);
  f.write("sq", sq, DistanceType::L2, false);
  for (const char* name : {"pq", "sq"}) {
    SCOPED_TRACE(name);
    auto idx = f.open(name);
    ASSERT_TRUE(idx) << idx.error();
    auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(*idx);
    ASSERT_NE(ivf, nullptr);
    const bool is_pq = std::string(name) == "pq";
    EXPECT_EQ(ivf->index_type(), is_pq ? IndexType::IvfHnswPq : IndexType::IvfHnswSq);
    EXPECT_EQ(ivf->sub_index()->use_residual(), is_pq);
    // The index's own sub-index is an empty template without a graph and prints as None. A
    // partition loaded below prints as Some, which is how the two are told apart.
    EXPECT_EQ(ivf->sub_index()->debug_string(), "None");
    EXPECT_EQ(ivf->statistics().value()["index_type"], is_pq ? "IVF_HNSW_PQ" : "IVF_HNSW_SQ");
    EXPECT_GE(f.recall(**idx), 0.7);
    // A loaded partition: its graph, its rows, its streams.
    NoOpMetricsCollector none;
    auto part = ivf->load_cached_partition(1, false, none).value();
    EXPECT_TRUE(part->debug_string().starts_with("Some(HNSW(max_layers: ")) << part->debug_string();
    EXPECT_EQ(part->row_ids().value().size(), static_cast<size_t>(std::count(f.part.begin(), f.part.end(), 1u)));
    // Passing false leaves the vectors out, so the schema and every batch have a single column.
    auto only_ids = part->to_batch_stream(false).value();
    EXPECT_EQ(only_ids->schema()->fields().size(), 1u);
    while (auto b = only_ids->next().value()) EXPECT_EQ(b->num_columns(), 1);
    EXPECT_EQ(part->remap({}).error().message(), "Remapping HNSW in this way not supported");
    VectorQuery q;
    q.key = arrow::Float32Array::from_vector(std::vector<float>(f.rows.begin(), f.rows.begin() + kDim));
    q.k = 10;
    // A search that keeps only 5 candidates cannot return 10 rows, so it is refused rather than
    // cut short. The same query goes to the unloaded sub-index next and gets the other message,
    // which shows that the missing graph is noticed before `ef` is looked at.
    q.ef = 5;
    EXPECT_EQ(part->search(q, nullptr, none).error().message(), "ef must be greater than or equal to k");
    EXPECT_EQ(ivf->sub_index()->search(q, nullptr, none).error().message(), "HNSW index not loaded");
    // The row ids run from 0 to 1499 and count as one fragment.
    EXPECT_EQ(ivf->calculate_included_frags().value().cardinality(), 1u);
  }
}

// The writer records the quantizer's own codebook type: a Float16 codebook is read back and
// searched with, as a Float32 one is.
TEST(LegacyHnsw, AHalfPrecisionCodebookIsServed) {
  Pair f;
  PQBuildParams pp;
  pp.num_sub_vectors = 8;
  pp.num_bits = 8;
  pp.max_iters = 10;
  pp.generators = testing::seeded(3);
  std::vector<float> residuals(f.rows);
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t j = 0; j < kDim; ++j) residuals[i * kDim + j] -= f.cents[f.part[i] * kDim + j];
  }
  auto pq = ProductQuantizer::build(pp, fsl<arrow::Float32Type>(residuals, kDim), DistanceType::L2).value();
  // A copy whose codebook is replaced, not changed in place, so `pq` keeps its Float32 values for
  // encoding. The cast runs over the flat values, and the list length is put back to restore the
  // codebook's shape.
  ProductQuantizer half = pq;
  auto values = arrow::compute::cast(*pq.codebook->values(), arrow::float16()).value();
  half.codebook = arrow::FixedSizeListArray::try_new_from_values(values, pq.codebook->value_length()).value();
  // Has to be set before write, which reads it when it builds the model. Centroids and codebook
  // are then both Float16 in the files.
  f.half_centroids = true;
  f.write("pq16", pq, DistanceType::L2, true, &half);
  auto idx = f.open("pq16");
  ASSERT_TRUE(idx) << idx.error();
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(*idx);
  ASSERT_NE(ivf, nullptr);
  NoOpMetricsCollector none;
  // Loading is asserted apart from searching, so a failure shows which of the two could not handle
  // the half-precision values.
  ASSERT_TRUE(ivf->load_cached_partition(1, false, none));
  // A query of the codebook's element type finds the row it was taken from.
  size_t row = 0;
  while (f.part[row] != 1) ++row;
  VectorQuery q;
  auto key = arrow::Float32Array::from_vector(
      std::vector<float>(f.rows.begin() + row * kDim, f.rows.begin() + (row + 1) * kDim));
  q.key = arrow::compute::cast(*key, arrow::float16()).value();
  q.k = 10;
  // The partition is named directly, without find_partitions, so the result depends on the
  // codebook and graph alone. The row has to be among the 10 but not first, since its distance is
  // computed from a lossy code.
  auto found = ivf->search_in_partition(1, q, nullptr, none);
  ASSERT_TRUE(found) << found.error();
  auto ids = arrow::as<arrow::UInt64Array>(*found->column(1)).values();
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), row), ids.end());
}

// A partition's graph keeps a visited generator per thread, however many rows it has: one
// per row would make every hand-back scan them all.
TEST(LegacyHnsw, PartitionGraphPoolIsSizedByTheThreads) {
  Pair f;
  const size_t n = 1200;
  auto flat = FlatFloatStorage::create(fsl<arrow::Float32Type>({f.rows.begin(), f.rows.begin() + n * kDim}, kDim),
                                       DistanceType::L2);
  ASSERT_TRUE(flat) << flat.error();
  auto sq = testing::QuantKit<ScalarQuantizer>::train(f.rows, kDim, DistanceType::L2);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  auto sq_rows = testing::QuantKit<ScalarQuantizer>::store(sq, ids, {f.rows.begin(), f.rows.begin() + n * kDim});
  HnswBuildParams params;
  params.ef_construction = 40;
  const size_t threads = get_num_compute_intensive_cpus();
  // The test can only tell a pool sized by threads from one sized by rows if the two numbers
  // differ, so a machine with 1200 or more such CPUs fails here and not with a misleading result
  // below.
  ASSERT_LT(threads, n);
  // Both graphs are built before the loop body runs, one over plain floats and one over scalar
  // codes, so the pool size is checked for either kind of storage.
  for (auto graph : {partition_graph_v1(*flat, params), partition_graph_v1(sq_rows, params)}) {
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ(graph->visited_pool().capacity(), threads);
  }
}

TEST(LegacyHnsw, DistancesOfTheTwoFilesMustAgree) {
  Pair f;
  auto sq = testing::QuantKit<ScalarQuantizer>::train(f.rows, kDim, DistanceType::L2);
  f.write("l2", sq, DistanceType::L2, false);
  f.write("dot", sq, DistanceType::Dot, false);
  f.write("cos", sq, DistanceType::Cosine, false);
  namespace fs = std::filesystem;
  auto path = [&](const char* d, const char* file) { return fs::path(f.tmp.path()) / d / file; };
  // index.idx of L2 beside auxiliary.idx of Dot: refused; Cosine beside L2 quantizers: opens.
  fs::copy_file(path("dot", "auxiliary.idx"), path("l2", "auxiliary.idx"), fs::copy_options::overwrite_existing);
  auto mixed = f.open("l2");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), VimraError::Kind::Index);
  // Here the auxiliary file is replaced by an index.idx, a file of the other kind. The write that
  // follows restores both halves before the next case.
  fs::copy_file(path("dot", "index.idx"), path("cos", "auxiliary.idx"), fs::copy_options::overwrite_existing);
  EXPECT_FALSE(f.open("cos"));
  f.write("cos", sq, DistanceType::Cosine, false);
  f.write("l2b", sq, DistanceType::L2, false);
  // Cosine is the one mixed pair that opens, and the opened index reports the metric of index.idx,
  // not the L2 of the auxiliary file.
  fs::copy_file(path("l2b", "auxiliary.idx"), path("cos", "auxiliary.idx"), fs::copy_options::overwrite_existing);
  auto cos = f.open("cos");
  ASSERT_TRUE(cos) << cos.error();
  EXPECT_EQ((*cos)->metric_type(), DistanceType::Cosine);
  // Missing records of the index file.
  fs::remove(path("l2b", "auxiliary.idx"));
  // index.idx is still in place, so the refusal is due to the absent auxiliary.idx.
  EXPECT_FALSE(f.open("l2b"));
}

// A `vimra:index` record that is no JSON of an index's type and distance is refused as the
// JSON reader reports it: its message and where in the text it stopped.
TEST(LegacyHnsw, UnreadableIndexRecordsGiveTheReadersMessageAndPosition) {
  Pair f;
  const objstore::Path dir = f.dir("bad");
  auto schema = Schema::try_from_arrow(arrow::Schema({arrow::field("x", arrow::int32(), false)})).value();
  auto w = table_format::v1_file_writer(*f.store, dir.child("index.idx"), schema);
  ASSERT_TRUE(w) << w.error();
  // The text is valid JSON, but its type is a number where a name is expected, so the refusal is
  // about the value's type and not the syntax. No auxiliary.idx is written, so this error has to
  // be raised before that file is needed.
  w->add_metadata("vimra:index", R"({"type": 3, "distance_type": "l2"})");
  ASSERT_TRUE(w->write(std::vector<arrow::RecordBatch>{arrow::RecordBatch::try_new(
      schema.to_arrow(), {arrow::Int32Array::from_vector({1, 2})}).value()}));
  ASSERT_TRUE(w->finish());
  auto opened = f.open("bad");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), VimraError::Kind::Arrow);
  EXPECT_TRUE(opened.error().message().starts_with("invalid type: integer `3`")) << opened.error().message();
  EXPECT_NE(opened.error().message().find(" at line 1 column "), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace vimra::index

namespace vimra::index {
namespace {

// One partition's PQ storage from the row ids and the code arrays as they arrived.
TEST(LegacyHnsw, PartitionPqStorageAssembly) {
  const std::vector<float> rows = testing::clustered(300, 8, 4, 9);
  PQBuildParams pp;
  pp.num_sub_vectors = 2;
  pp.max_iters = 5;
  pp.generators = testing::seeded(4);
  // The quantizer only supplies the shape and the codebook. The codes below are made up by hand
  // and do not come from it, which makes every byte predictable.
  auto pq = ProductQuantizer::build(pp, fsl<arrow::Float32Type>(rows, 8), DistanceType::L2).value();
  // Codes of k rows: row r's two bytes are (r, 100 + r).
  auto codes = [](int k, int from) {
    std::vector<uint8_t> v;
    for (int r = 0; r < k; ++r) {
      v.push_back(static_cast<uint8_t>(from + r));
      v.push_back(static_cast<uint8_t>(100 + from + r));
    }
    return arrow::ArrayRef(arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(v), 2).value());
  };
  auto ids = [](int n) {
    std::vector<uint64_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 1000 + static_cast<uint64_t>(i);
    return arrow::ArrayRef(arrow::UInt64Array::from_vector(v));
  };
  // 2, 0 and 5 codes beside 7 ids: 7 rows in order, each code beside its id.
  auto s = assemble_partition_pq_storage(DistanceType::Cosine, ids(7), {codes(2, 0), codes(0, 2), codes(5, 2)}, pq);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->len(), 7u);
  // Cosine was asked for and L2 is reported. On vectors of unit length the squared L2 distance is
  // twice the cosine distance, so both rank alike.
  EXPECT_EQ(s->distance_type(), DistanceType::L2);
  auto b = s->to_batches().front();
  auto r = arrow::as<arrow::UInt64Array>(*b.column_by_name("_rowid")).values();
  EXPECT_EQ(std::vector<uint64_t>(r.begin(), r.end()), (std::vector<uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006}));
  // Stored column-major: sub-vector 0 of every row, then sub-vector 1.
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*b.column_by_name("__pq_code"));
  auto bytes = arrow::as<arrow::UInt8Array>(*list.values()).values();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}));
  // Byte 7 is the first row's second code, 100. Stored row by row, the bytes would begin 0, 100,
  // 1, 101 and the check above would fail at its second value.
  EXPECT_EQ(bytes[7], 100);

  struct Case {
    const char* what;
    arrow::ArrayRef ids;
    std::vector<arrow::ArrayRef> codes;
    VimraError::Kind kind;
  };
  static constexpr bool kValid[2] = {true, false};
  // The null sits on the second list and not on its bytes: all four values are present, so the
  // refusal must come from looking at the list's own validity.
  auto with_null = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::uint8(), true), 2,
                                                      arrow::UInt8Array::from_vector(std::vector<uint8_t>{1, 2, 3, 4}),
                                                      arrow::NullBuffer(arrow::BooleanBuffer::from_bools(
                                                          std::span<const bool>(kValid, 2))))
                       .value();
  // The first three cases break the code arrays or their count and give an Arrow error. The last
  // has matching counts and fails on the id column's type alone, so it is the one whose message is
  // compared.
  for (const Case& c : std::vector<Case>{
           {"no code arrays", ids(3), {}, VimraError::Kind::Arrow},
           {"six ids, five codes", ids(6), {codes(5, 0)}, VimraError::Kind::Arrow},
           {"a null code", ids(2), {with_null}, VimraError::Kind::Arrow},
           {"signed row ids", arrow::Int64Array::from_vector(std::vector<int64_t>{1, 2}), {codes(2, 0)},
            VimraError::Kind::Index}}) {
    SCOPED_TRACE(c.what);
    auto bad = assemble_partition_pq_storage(DistanceType::L2, c.ids, c.codes, pq);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), c.kind) << bad.error();
    if (c.kind == VimraError::Kind::Index) {
      EXPECT_EQ(bad.error().message(), "Row ID column is not of type UInt64");
    }
  }
}

}  // namespace
}  // namespace vimra::index
