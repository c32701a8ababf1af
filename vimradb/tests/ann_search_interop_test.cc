// Indexed nearest-neighbour queries of a table end to end: 20k clustered rows with IVF_FLAT,
// IVF_PQ and IVF_HNSW_SQ indices built by the engine's builder, queried through the table
// beside the flat search of the same table and FAISS's IndexIVFFlat over our centroids.

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <gtest/gtest.h>

#include <set>

#include "vimra-core/uuid.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra/transaction/transaction.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/vector_build/vector_build.h"
#include "vimra/write/delete.h"
#include "vimradb/connection.h"
#include "vimradb/native_table.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using vimra::index::VectorIndexParams;

// Rows are numbered 0 to 19999 and a row's number is also its id, which lets the tests compare
// FAISS labels with ids; appended rows go on from kRows.
constexpr int32_t kRows = 20000;
constexpr int32_t kDim = 16;

class AnnSearch : public ::testing::Test {
 protected:
  void SetUp() override { create_table("t"); }
  // Repoints uri and values at the new table, so later add_index, query and row calls work on that
  // one. The vectors are generated with the same arguments whatever the name.
  void create_table(const std::string& name) {
    uri = dir.str() + "/" + name + ".vimra";
    values = vimra::index::testing::clustered(kRows, kDim, 40, 17, 0.1f);
    auto made = vimra::testing_fixtures::vector_table(
        uri, arrow::float32(), kDim, kRows,
        [&](int32_t r) { return std::optional<std::vector<float>>(std::vector<float>(&values[r * kDim], &values[(r + 1) * kDim])); },
        false);
    ASSERT_TRUE(made) << made.error();
  }

  // Builds and commits an index of `params` named `name`; its uuid.
  std::string add_index(const std::string& name, const VectorIndexParams& params) {
    auto d = testing_tables::open_dataset(uri);
    // One uuid serves the whole index: the builder gets it as text and the commit records it as
    // bytes. If the two differed, the metadata would name an index that was not built.
    const vimra::Uuid id = vimra::random_uuid_v4_bytes();
    auto built = vimra::build_vector_index(d, "vec", name, vimra::uuid_to_string(id), params);
    EXPECT_TRUE(built) << built.error();
    vimra::table_format::IndexMetadata m;
    m.uuid = id;
    m.name = name;
    m.fields = {d.manifest->schema.field("vec")->id};
    m.dataset_version = d.version();
    // The bitmap records which fragments the index covers, here those present at build time. Rows
    // appended later lie in fragments outside it, which is how a query can tell that they still
    // need a flat scan.
    vimra::RoaringBitmap bitmap;
    for (const auto& f : *d.manifest->fragments) bitmap.add(static_cast<uint32_t>(f.id));
    m.fragment_bitmap = bitmap;
    m.index_details = vimra::table_format::IndexDetails{"/vimra.index.pb.VectorIndexDetails", ""};
    EXPECT_TRUE(d.apply_commit(vimra::Transaction::create(d.version(), vimra::op::CreateIndex{{m}, {}})));
    return vimra::uuid_to_string(id);
  }

  // The ids of the k nearest rows to `q` through the table.
  std::vector<int32_t> query(const std::vector<float>& q, size_t k, std::function<void(TableVectorQueryRequest&)> set = {}) {
    // The table is opened anew for every query, so it sees what was committed through separate
    // dataset handles since the last one.
    auto table = testing_tables::open_table(uri);
    TableVectorQueryRequest r;
    r.query_vectors = {to_query_vector(q)};
    r.base.limit = k;
    r.base.select.kind = Selection::Columns{{"id"}};
    // The caller's changes come after the defaults and can override them.
    if (set) set(r);
    auto stream = table->query(PlanRequest{r}, {});
    EXPECT_TRUE(stream) << stream.error().to_string();
    std::vector<int32_t> out;
    if (!stream) return out;
    // An item is an error, an empty value at the end, or a batch. An error is recorded as a test
    // failure and ends the loop, leaving the rows read so far as the answer.
    for (;;) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item) << item.error().to_string();
      if (!item || !*item) break;
      auto ids = arrow::downcast<arrow::Int32Array>((*item)->column_by_name("id"));
      for (int64_t i = 0; i < ids->length(); ++i) out.push_back(ids->value(i));
    }
    return out;
  }
  std::vector<float> row(int32_t r) const { return {&values[r * kDim], &values[(r + 1) * kDim]}; }
  // The share of a that is also in b, so the reference answer goes first: {1, 2, 3, 4} against {2,
  // 4, 9} gives 2 / 4 = 0.5. An empty a gives 0 rather than a division by zero, and so fails a
  // recall floor.
  static double overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    std::set<int32_t> sa(a.begin(), a.end());
    size_t n = 0;
    for (int32_t x : b) n += sa.count(x);
    return a.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(a.size());
  }

  testing_tables::TempDir dir;
  std::string uri;
  // Row after row in one flat array: row r takes the kDim floats from r * kDim, so row 2 is floats
  // 32 to 47.
  std::vector<float> values;
};

TEST_F(AnnSearch, IvfFlatMatchesTheFlatSearchAndFaiss) {
  const std::string uuid = add_index("vec_idx", VectorIndexParams::ivf_flat(32, vimra::linalg::DistanceType::L2));
  // Equal minimum and maximum pin the number of probed partitions. With all 32 probed and vectors
  // stored unquantized, the index must give exactly the flat answer, order included.
  auto all = [](TableVectorQueryRequest& r) { r.minimum_nprobes = 32, r.maximum_nprobes = 32; };
  auto flat = [](TableVectorQueryRequest& r) { r.use_index = false; };
  for (int32_t q : {5, 777, 12345, 19999}) {
    EXPECT_EQ(query(row(q), 10, all), query(row(q), 10, flat)) << q;
  }
  // FAISS over our centroids, every row in the list of its nearest centroid, nprobe 8.
  auto d = testing_tables::open_dataset(uri);
  vimra::index::NoOpMetricsCollector none;
  auto opened = d.open_vector_index("vec", uuid, none);
  ASSERT_TRUE(opened) << opened.error();
  // A reference into the opened index, which therefore has to stay alive while the centroids are
  // used.
  const auto& centroids = *(*opened)->ivf_model().centroids;
  const auto& cv = arrow::as<arrow::Float32Array>(*centroids.values());
  // The IVF index below keeps a pointer to this quantizer, so it must be declared first and
  // outlive it.
  faiss::IndexFlatL2 coarse(kDim);
  coarse.add(centroids.length(), cv.values().data());
  faiss::IndexIVFFlat ivf(&coarse, kDim, centroids.length());
  // The centroids come from our index, so FAISS runs no training of its own; adding rows requires
  // this flag to be set.
  ivf.is_trained = true;
  // FAISS numbers added vectors from 0 in order, so its labels equal the row ids.
  ivf.add(kRows, values.data());
  ivf.nprobe = 8;
  double agree = 0;
  int n = 0;
  // Steps through 21 queries, 3 to 19943. At ten rows apiece that is 210 neighbours, and the 0.98
  // floor lets at most 4 of them differ.
  for (int32_t q = 3; q < kRows; q += 997, ++n) {
    std::vector<float> dist(10);
    std::vector<faiss::Index::idx_t> labels(10);
    ivf.search(1, row(q).data(), 10, dist.data(), labels.data());
    std::vector<int32_t> peer(labels.begin(), labels.end());
    agree += overlap(peer, query(row(q), 10, [](TableVectorQueryRequest& r) { r.minimum_nprobes = 8, r.maximum_nprobes = 8; }));
  }
  // Ties aside the two give the same rows.
  EXPECT_GE(agree / n, 0.98);
}

TEST_F(AnnSearch, AppendedRowsDeletedRowsAndTheFlatBypass) {
  add_index("vec_idx", VectorIndexParams::ivf_flat(16, vimra::linalg::DistanceType::L2));
  // 1k appended rows, far from the others so that each is its own nearest row.
  auto d = testing_tables::open_dataset(uri);
  auto schema = d.manifest->schema.to_arrow();
  std::vector<float> more(1000 * kDim);
  std::vector<int32_t> ids;
  for (int32_t r = 0; r < 1000; ++r) {
    ids.push_back(kRows + r);
    // Neighbouring rows differ by 0.5 in all 16 dimensions, a squared distance of 4, so a row's
    // own vector finds it at distance 0 with no tie. Row 500 starts at 50 + 250 = 300.
    for (int32_t j = 0; j < kDim; ++j) more[r * kDim + j] = 50.0f + static_cast<float>(r) * 0.5f + static_cast<float>(j);
  }
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids),
                                                    vimra::index::testing::fsl<arrow::Float32Type>(more, kDim)})
                   .value();
  vimra::WriteParams append;
  append.mode = vimra::WriteMode::Append;
  ASSERT_TRUE(vimra::InsertBuilder(std::make_shared<const vimra::Dataset>(d))
                  .with_params(append)
                  .execute(vimra::testing_fixtures::stream_of({batch}), d.manifest->schema));
  const std::vector<float> appended(&more[500 * kDim], &more[501 * kDim]);
  // The default query also scans rows the index does not cover, so the appended row is found
  // although the index was built before it.
  auto found = query(appended, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], kRows + 500);
  // Fast search answers from the index alone, which never saw the row.
  auto fast = query(appended, 1, [](TableVectorQueryRequest& r) { r.base.fast_search = true; });
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_LT(fast[0], kRows);
  // Deleted rows never come back; the flat bypass gives the same answer.
  auto now = testing_tables::open_dataset(uri);
  ASSERT_TRUE(vimra::delete_rows(now, "id < 5000"));
  auto all = [](TableVectorQueryRequest& r) { r.minimum_nprobes = 16, r.maximum_nprobes = 16; };
  // Row 10 is itself deleted by now; its vector still serves as the query point, and its closest
  // neighbours may be gone too. The full 20 rows must come back all the same.
  const auto kept = query(row(10), 20, all);
  ASSERT_EQ(kept.size(), 20u);
  for (int32_t id : kept) EXPECT_GE(id, 5000);
  EXPECT_EQ(kept, query(row(10), 20, [](TableVectorQueryRequest& r) { r.use_index = false; }));
  auto table = testing_tables::open_table(uri);
  TableVectorQueryRequest bypass;
  bypass.query_vectors = {to_query_vector(row(10))};
  bypass.use_index = false;
  auto text = table->explain_plan(PlanRequest{bypass}, false);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->find("ANNSubIndex"), std::string::npos) << *text;
  // The same request with the index on must show the node. Without this contrast the check above
  // would also pass if the plan text simply used another name for it.
  TableVectorQueryRequest indexed = bypass;
  indexed.use_index = true;
  EXPECT_NE(table->explain_plan(PlanRequest{indexed}, false)->find("ANNSubIndex"), std::string::npos);
}

TEST_F(AnnSearch, QuantizedKindsFindMostOfTheFlatAnswer) {
  using namespace vimra::index;
  VectorIndexParams pq;
  // The stages run in order: partitioning first, then quantization. Eight sub-vectors over 16
  // dimensions cover two floats each, and 8 bits make one byte per code, so a vector shrinks from
  // 64 bytes to 8.
  pq.stages = {StageParams{IvfBuildParams(16)}, StageParams{[] {
                 PQBuildParams p;
                 p.num_sub_vectors = 8;
                 p.num_bits = 8;
                 return p;
               }()}};
  HnswBuildParams hnsw;
  hnsw.m = 16;
  hnsw.ef_construction = 100;
  struct Kind {
    std::string name;
    VectorIndexParams params;
    double recall;
  };
  // The last value is the lowest accepted average recall, set per kind because the two lose
  // different amounts of precision.
  for (const Kind& k : std::vector<Kind>{
           {"pq", pq, 0.5},
           {"hnsw_sq", VectorIndexParams::ivf_hnsw_sq(vimra::linalg::DistanceType::L2, IvfBuildParams(16), hnsw, 256), 0.8},
       }) {
    SCOPED_TRACE(k.name);
    // A table per kind keeps a single index on the column, so a query cannot be answered by the
    // other kind's.
    create_table(k.name);
    add_index("idx_" + k.name, k.params);
    double recall = 0;
    int n = 0;
    // Ten queries, 11 to 18002, with ten rows each: pq must find at least 50 of the 100 true
    // neighbours and hnsw_sq at least 80.
    for (int32_t q = 11; q < kRows; q += 1999, ++n) {
      auto set = [](TableVectorQueryRequest& r) {
        // All 16 partitions are probed, so a missed row comes from quantization or the graph
        // search, not from a skipped partition.
        r.minimum_nprobes = 16, r.maximum_nprobes = 16;
        r.ef = 100;
      };
      recall += overlap(query(row(q), 10, [](TableVectorQueryRequest& r) { r.use_index = false; }), query(row(q), 10, set));
    }
    EXPECT_GE(recall / n, k.recall);
  }
}

}  // namespace
}  // namespace vimradb
