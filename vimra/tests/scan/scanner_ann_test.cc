// Nearest-neighbour scans of a column with an IVF index: the plans (index search, exact
// re-ranking, the union with fragments the index misses, index results only, the flat
// branch), and their answers beside the flat search over the same table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "vimra/dataset/dataset_builder.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/ann_fixtures.h"
#include "vimra/tests/scan_fixtures.h"
#include "vimra/vector_build/vector_build.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::FlatIndex;
using index::FlatQuantizer;

std::string plan_text(const Scanner& s) {
  auto plan = s.build_plan();
  if (!plan) return "error: " + plan.error().to_string();
  return sql::displayable(**plan);
}

// The node names from the root down the first child.
std::vector<std::string> chain(const Scanner& s) {
  auto plan = s.build_plan();
  EXPECT_TRUE(plan) << plan.error().to_string();
  std::vector<std::string> out;
  for (sql::ExecutionPlanRef node = plan ? *plan : nullptr; node;
       node = node->children().empty() ? nullptr : node->children()[0]) {
    out.push_back(node->name());
  }
  return out;
}

std::vector<uint64_t> result_ids(const Scanner& s) {
  std::vector<uint64_t> out;
  for (const auto& b : scanned_batches(s)) {
    const auto& ids = arrow::as<arrow::UInt64Array>(*b.column_by_name("_rowid"));
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  }
  return out;
}

class ScannerAnn : public ::testing::Test {
 protected:
  void SetUp() override {
    t.create(2000, 8, 1000);
    uuid = t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 16);
  }
  arrow::ArrayRef key(size_t r = 11) const {
    auto v = t.row(r);
    std::vector<float> q(v.begin(), v.end());
    q[0] += 0.01f;
    return arrow::Float32Array::from_vector(q);
  }
  Scanner scanner(uint64_t k = 10) const {
    Scanner s(t.dataset);
    EXPECT_TRUE(s.project({"id"}));
    s.with_row_id();
    EXPECT_TRUE(s.nearest("vec", key(), k));
    return s;
  }
  AnnTable t;
  Uuid uuid;
};

TEST_F(ScannerAnn, PlansOfTheIndexBranch) {
  Scanner single = scanner();
  const std::string text = plan_text(single);
  EXPECT_NE(text.find("SortExec: TopK(fetch=10)"), std::string::npos) << text;
  EXPECT_NE(text.find("ANNSubIndex: name=vec_idx, k=10, deltas=1"), std::string::npos) << text;
  EXPECT_NE(text.find("ANNIvfPartition: uuid=" + uuid_to_string(uuid) + ", minimum_nprobes=20, maximum_nprobes=None, deltas=1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("KNNVectorDistance"), std::string::npos) << text;

  // Refine 4: the index fetches 40, the vectors are taken and re-ranked exactly to 10.
  Scanner refined = scanner();
  refined.refine_factor(4);
  const std::string r = plan_text(refined);
  EXPECT_NE(r.find("SortExec: TopK(fetch=40)"), std::string::npos) << r;
  EXPECT_NE(r.find("ANNSubIndex: name=vec_idx, k=40, deltas=1"), std::string::npos) << r;
  EXPECT_NE(r.find("KNNVectorDistance: metric=l2"), std::string::npos) << r;
  EXPECT_NE(r.find("SortExec: TopK(fetch=10)"), std::string::npos) << r;

  // A refine factor of 0 is refused with an index, and planned flat without one.
  Scanner zero = scanner();
  zero.refine_factor(0);
  EXPECT_NE(plan_text(zero).find("Refine factor cannot be zero"), std::string::npos);
  Scanner flat = scanner();
  flat.refine_factor(0);
  flat.use_index(false);
  const auto flat_chain = chain(flat);
  EXPECT_NE(std::find(flat_chain.begin(), flat_chain.end(), "KNNVectorDistanceExec"), flat_chain.end());
  EXPECT_EQ(std::find(flat_chain.begin(), flat_chain.end(), "ANNSubIndexExec"), flat_chain.end());

  // A k that saturated (limit + offset) does not wrap the over-fetch to a few rows.
  Scanner huge = scanner(UINT64_MAX);
  huge.refine_factor(4);
  EXPECT_NE(plan_text(huge).find("ANNSubIndex: name=vec_idx, k=18446744073709551615"), std::string::npos)
      << plan_text(huge);
}

TEST_F(ScannerAnn, UnindexedFragmentsAreSearchedUnlessOnlyIndexedRowsAreAsked) {
  t.append(300, 9);
  Scanner both = scanner();
  const std::string text = plan_text(both);
  EXPECT_NE(text.find("UnionExec"), std::string::npos) << text;
  EXPECT_NE(text.find("RepartitionExec"), std::string::npos) << text;
  EXPECT_NE(text.find("VimraScan"), std::string::npos) << text;
  Scanner only = scanner();
  only.indexed_only(true);
  const std::string o = plan_text(only);
  EXPECT_EQ(o.find("UnionExec"), std::string::npos) << o;

  // Every appended row is a candidate: its own vector finds it first, except with the
  // index's rows only.
  const size_t appended = 2000 + 17;
  auto v = t.row(appended);
  Scanner find(t.dataset);
  ASSERT_TRUE(find.project({"id"}));
  find.with_row_id();
  ASSERT_TRUE(find.nearest("vec", arrow::Float32Array::from_vector(std::vector<float>(v.begin(), v.end())), 5));
  const uint64_t address = (static_cast<uint64_t>(t.dataset->manifest->fragments->back().id) << 32) | 17;
  auto got = result_ids(find);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), address);
  find.indexed_only(true);
  got = result_ids(find);
  EXPECT_EQ(std::count(got.begin(), got.end(), address), 0);
}

// With the index in two segments, only the fragments neither covers are searched beside it:
// none after a segment covers the appended fragment, the next appended one once more comes.
// A row of either appended fragment is found first, and once.
TEST(ScannerAnnSegments, FragmentsOutsideEverySegmentAreSearchedBesideTheIndex) {
  AnnTable u;
  u.create(2000, 8, 1000);
  u.append(300, 9);
  (void)u.add_index<FlatIndex, FlatQuantizer>("vec_idx", 8, DistanceType::L2, std::vector<uint32_t>{0, 1}, false);
  (void)u.add_index<FlatIndex, FlatQuantizer>("vec_idx", 4, DistanceType::L2, std::vector<uint32_t>{2});
  auto nearest = [&](size_t row) {
    auto v = u.row(row);
    Scanner s(u.dataset);
    EXPECT_TRUE(s.project({"id"}));
    s.with_row_id();
    EXPECT_TRUE(s.nearest("vec", arrow::Float32Array::from_vector(std::vector<float>(v.begin(), v.end())), 5));
    return s;
  };
  std::string text = plan_text(nearest(0));
  EXPECT_NE(text.find("deltas=2"), std::string::npos) << text;
  EXPECT_EQ(text.find("UnionExec"), std::string::npos) << text;
  u.append(200, 13);
  text = plan_text(nearest(0));
  EXPECT_NE(text.find("UnionExec"), std::string::npos) << text;
  const auto& fragments = *u.dataset->manifest->fragments;
  ASSERT_EQ(fragments.size(), 4u);
  for (const auto& [row, fragment] : {std::pair<size_t, size_t>{2000 + 17, 2}, {2300 + 5, 3}}) {
    SCOPED_TRACE(row);
    const uint64_t address = (static_cast<uint64_t>(fragments[fragment].id) << 32) | (row - (fragment == 2 ? 2000 : 2300));
    auto got = result_ids(nearest(row));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), address);
    EXPECT_EQ(std::count(got.begin(), got.end(), address), 1);
  }
}

// A prefiltered search asked of some fragments answers with rows of those fragments only,
// on the index's side and on the side of the fragments appended after it, with a filter or
// none: the query vector lies in another fragment, whose rows would otherwise come first.
TEST_F(ScannerAnn, ASearchOfListedFragmentsAnswersWithTheirRowsOnly) {
  t.append(300, 9);
  const auto& fragments = *t.dataset->manifest->fragments;
  ASSERT_EQ(fragments.size(), 3u);
  struct Case {
    const char* name;
    std::vector<size_t> listed;
    size_t query_row;
    const char* filter;
  };
  for (const Case& c : {Case{"indexed fragment, no filter", {0}, 1500, nullptr},
                        Case{"indexed fragment, a filter", {0}, 1500, "id >= 0"},
                        Case{"indexed fragment, query among the appended rows", {0}, 2017, nullptr},
                        Case{"indexed fragment, a filter, query among the appended rows", {0}, 2017, "id >= 0"},
                        Case{"appended fragment alone", {2}, 11, nullptr},
                        Case{"appended fragment alone, a filter", {2}, 11, "id >= 0"},
                        Case{"both kinds", {1, 2}, 11, nullptr}}) {
    SCOPED_TRACE(c.name);
    std::set<uint64_t> allowed;
    std::vector<table_format::Fragment> listed;
    for (size_t i : c.listed) {
      listed.push_back(fragments[i]);
      allowed.insert(fragments[i].id);
    }
    Scanner s(t.dataset);
    ASSERT_TRUE(s.project({"id"}));
    s.with_row_id();
    s.with_fragments(listed);
    s.prefilter(true);
    if (c.filter) s.filter(c.filter);
    ASSERT_TRUE(s.nearest("vec", key(c.query_row), 10));
    s.minimum_nprobes(16);
    const auto got = result_ids(s);
    EXPECT_EQ(got.size(), 10u);
    for (uint64_t id : got) EXPECT_TRUE(allowed.count(id >> 32)) << "row " << id << " of fragment " << (id >> 32);
  }
}

TEST_F(ScannerAnn, AllPartitionsGiveTheFlatAnswerAndDeletedRowsNeverReturn) {
  for (size_t q : {3u, 500u, 1500u}) {
    SCOPED_TRACE(q);
    Scanner indexed = scanner(10);
    ASSERT_TRUE(indexed.nearest("vec", key(q), 10));
    indexed.minimum_nprobes(16);
    Scanner flat = scanner(10);
    ASSERT_TRUE(flat.nearest("vec", key(q), 10));
    flat.use_index(false);
    EXPECT_EQ(result_ids(indexed), result_ids(flat));
  }
  // Rows deleted after the index was built are never returned.
  Dataset d = *t.dataset;
  ASSERT_TRUE(delete_rows(d, "id < 100"));
  t.dataset = std::make_shared<const Dataset>(std::move(d));
  Scanner after = scanner(50);
  ASSERT_TRUE(after.nearest("vec", key(11), 50));
  after.minimum_nprobes(16);
  const auto kept = result_ids(after);
  EXPECT_EQ(kept.size(), 50u);
  for (uint64_t id : kept) {
    if ((id >> 32) == 0) {
      EXPECT_GE(id, 100u) << id;
    }
  }
}

// A query vector with a NaN or an infinite value is refused by `nearest`, before any read and
// whichever road the search would take; a Float32 value too large for a Float16 column
// becomes infinite in the conversion and is refused too.
TEST_F(ScannerAnn, NonFiniteQueryVectorsAreRefusedOnBothRoads) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (auto [at, value] : {std::pair{0, nan}, std::pair{7, inf}, std::pair{3, -inf}}) {
    SCOPED_TRACE(at);
    auto v = t.row(11);
    std::vector<float> q(v.begin(), v.end());
    q[static_cast<size_t>(at)] = value;
    Scanner s(t.dataset);
    auto refused = s.nearest("vec", arrow::Float32Array::from_vector(q), 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(refused.error().to_string().find(fmt::format("position {} is NaN or infinite", at)), std::string::npos)
        << refused.error().to_string();
  }
  AnnTable half;
  half.create(50, 8, 50, 3, arrow::float16());
  std::vector<float> big(8, 1.0f);
  big[2] = 1e6f;
  Scanner s(half.dataset);
  auto refused = s.nearest("vec", arrow::Float32Array::from_vector(big), 5);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("position 2"), std::string::npos) << refused.error().to_string();
}

// With the prefilter on, a search takes the filter as the planner split it: a scalar index
// answers its part, on the index road and on the flat road, and the rows are those of the
// same filter evaluated on every row before ranking.
TEST_F(ScannerAnn, APrefilterTakesTheScalarIndexAnswerOnBothRoads) {
  Dataset d = *t.dataset;
  ASSERT_TRUE(create_index(d, {"id"}, index::IndexType::BTree, std::nullopt,
                           std::make_shared<ScalarIndexParams>(std::nullopt), false));
  t.dataset = std::make_shared<const Dataset>(d);
  auto ids_of = [](const Scanner& s) {
    std::vector<int32_t> out;
    for (const auto& b : scanned_batches(s)) {
      const auto& ids = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
      for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
    }
    return out;
  };
  for (const char* filter : {"id >= 1500", "id >= 1500 AND id % 2 = 0"}) {
    for (bool use_index : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, vector index {}", filter, use_index));
      Scanner indexed = scanner(10);
      indexed.use_index(use_index);
      indexed.filter(filter).prefilter(true);
      const std::string plan = plan_text(indexed);
      EXPECT_NE(plan.find("ScalarIndexQuery"), std::string::npos) << plan;
      Scanner on_rows = scanner(10);
      on_rows.use_index(use_index);
      on_rows.filter(filter).prefilter(true).use_scalar_index(false);
      EXPECT_EQ(plan_text(on_rows).find("ScalarIndexQuery"), std::string::npos);
      const std::vector<int32_t> got = ids_of(indexed);
      EXPECT_EQ(got, ids_of(on_rows));
      ASSERT_EQ(got.size(), 10u);
      for (int32_t id : got) EXPECT_GE(id, 1500);
    }
  }
}

// The index answer a prefiltered index search takes as its filter may come from a damaged
// btree (index files carry no checksum): every row the search returns is still checked
// against the filter on its own values, so damage loses rows at most, never adds one.
TEST_F(ScannerAnn, ADamagedScalarIndexNeverWidensAPrefilteredSearch) {
  namespace fs = std::filesystem;
  struct Kind {
    const char* name;
    index::IndexType type;
    const char* file;
  };
  Dataset d = *t.dataset;
  for (const Kind& kind : {Kind{"btree", index::IndexType::BTree, "page_data.vimra"},
                           Kind{"bitmap", index::IndexType::Bitmap, "bitmap_page_lookup.vimra"}}) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(create_index(d, {"id"}, kind.type, "id_idx", std::make_shared<ScalarIndexParams>(std::nullopt), true));
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(t.uri()) / "_indices")) {
      if (e.path().filename() == kind.file) file = e.path();
    }
    ASSERT_FALSE(file.empty());
    std::stringstream read;
    read << std::ifstream(file, std::ios::binary).rdbuf();
    const std::string pristine = read.str();
    int errors = 0, answered = 0, outside = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE(seed);
      std::string bytes = pristine;
      std::mt19937 rng(seed);
      const size_t body = bytes.size() > 200 ? bytes.size() - 200 : bytes.size();
      for (uint32_t i = 0; i < 1 + seed % 4; ++i) bytes[rng() % body] ^= static_cast<char>(1 + rng() % 255);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      Scanner s(std::make_shared<const Dataset>(DatasetBuilder::from_uri(t.uri()).load().value()));
      ASSERT_TRUE(s.project({"id"}));
      // Every row: whatever the damaged answer lets through comes back.
      ASSERT_TRUE(s.nearest("vec", key(), 2000));
      s.filter("id >= 1500").prefilter(true);
      if (seed == 1) {
        const std::string plan = plan_text(s);
        ASSERT_NE(plan.find("ScalarIndexQuery"), std::string::npos) << plan;
      }
      auto stream = s.into_stream();
      auto batches = stream ? sql::collect(**stream) : std::unexpected(sql::SqlError::execution(stream.error().to_string()));
      if (!batches) {
        ++errors;
        continue;
      }
      ++answered;
      for (const auto& b : *batches) {
        const auto& ids = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
        for (int64_t i = 0; i < ids.length(); ++i) outside += ids.value(i) < 1500;
      }
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pristine;
    std::printf("%s: %d errors, %d answered\n", kind.name, errors, answered);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(outside, 0) << "rows outside the filter";
  }
}

// Index search settings are carried to the search as they are: a maximum of 0 ranks no
// partition and finds nothing, a maximum below the minimum searches the maximum's
// partitions, and ef is read only by graph sub-indices (none here). A flat search ignores them.
TEST_F(ScannerAnn, IndexSearchSettingsAreCarriedUnchecked) {
  struct Case {
    const char* what;
    std::function<void(Scanner&)> set;
    size_t rows;
  };
  const std::vector<Case> cases{
      {"maximum 0", [](Scanner& s) { s.maximum_nprobes(0); }, 0},
      {"maximum below minimum", [](Scanner& s) { s.minimum_nprobes(8).maximum_nprobes(4); }, 10},
      {"ef 0", [](Scanner& s) { s.ef(0); }, 10},
      {"maximum equal to minimum", [](Scanner& s) { s.minimum_nprobes(4).maximum_nprobes(4); }, 10},
      {"minimum 0, the late phase searches", [](Scanner& s) { s.minimum_nprobes(0); }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner indexed = scanner(10);
    c.set(indexed);
    auto plan = indexed.build_plan();
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(result_ids(indexed).size(), c.rows);
    Scanner flat = scanner(10);
    c.set(flat);
    flat.use_index(false);
    EXPECT_EQ(result_ids(flat).size(), 10u);
  }
}

// The plan of a query of three vectors over a multivector column with a Cosine IVF index:
// each vector searched on its own with the over-fetch, their candidates scored together,
// the best 10 kept. The whole text, as explain shows it.
TEST(ScannerMultivectorAnn, ExplainOfAQueryOfThreeVectors) {
  objstore::testing::TempDir tmp;
  constexpr int32_t kDim = 4;
  std::vector<int32_t> offsets{0}, ids;
  std::vector<float> values;
  for (int32_t r = 0; r < 60; ++r) {
    const int32_t vectors = 1 + r % 3;
    for (int32_t v = 0; v < vectors; ++v) {
      for (int32_t j = 0; j < kDim; ++j) values.push_back(static_cast<float>((r * 7 + v * 3 + j * 5) % 11) + 0.5f);
    }
    offsets.push_back(offsets.back() + vectors);
    ids.push_back(r);
  }
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), kDim).value();
  auto item = arrow::field("item", vectors->data_type(), true);
  auto lists = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)), vectors, std::nullopt).value();
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("mv", arrow::list(item), true)});
  auto table = InsertBuilder(tmp.path() + "/mv").execute(
      stream_of({arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), lists}).value()}),
      Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(table) << table.error().to_string();
  const std::string uuid = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
  ASSERT_TRUE(build_vector_index(*table, "mv", "mv_idx", uuid, VectorIndexParams::ivf_flat(2, linalg::DistanceType::Cosine)));
  IndexMetadata m;
  m.uuid = *parse_canonical_uuid(uuid);
  m.name = "mv_idx";
  m.fields = {table->manifest->schema.field("mv")->id};
  m.dataset_version = table->version();
  RoaringBitmap bitmap;
  for (const auto& f : *table->manifest->fragments) bitmap.add(static_cast<uint32_t>(f.id));
  m.fragment_bitmap = bitmap;
  m.index_details = table_format::IndexDetails{"/vimra.index.pb.VectorIndexDetails", ""};
  ASSERT_TRUE(table->apply_commit(Transaction::create(table->version(), op::CreateIndex{{m}, {}})));

  Scanner s(std::make_shared<const Dataset>(*table));
  ASSERT_TRUE(s.project({"id"}));
  s.with_row_id();
  auto key = arrow::FixedSizeListArray::try_new_from_values(
                 arrow::Float32Array::from_vector({1, 2, 3, 4, 4, 3, 2, 1, 0.5f, 0.5f, 9, 9}), kDim)
                 .value();
  ASSERT_TRUE(s.nearest("mv", key, 10));
  // The over-fetch (10 unless VIMRA_XTR_OVERFETCH says otherwise) makes each search's k 100.
  const std::string search =
      "          SortExec: TopK(fetch=100), expr=[_distance@0 ASC NULLS LAST, _rowid@1 ASC NULLS LAST], "
      "preserve_partitioning=[false]\n"
      "            ANNSubIndex: name=mv_idx, k=100, deltas=1\n"
      "              ANNIvfPartition: uuid=" +
      uuid + ", minimum_nprobes=20, maximum_nprobes=None, deltas=1\n";
  EXPECT_EQ(plan_text(s),
            "ProjectionExec: expr=[id@2 as id, _distance@0 as _distance, _rowid@1 as _rowid]\n"
            "  Take: columns=_distance, _rowid, (id)\n"
            "    CoalesceBatchesExec: target_batch_size=8192\n"
            "      SortExec: TopK(fetch=10), expr=[_distance@0 ASC NULLS LAST, _rowid@1 ASC NULLS LAST], "
            "preserve_partitioning=[false]\n"
            "        MultivectorScoring: k=10\n" +
                search + search + search);
  // Each row comes back once, scored over the three vectors.
  auto got = result_ids(s);
  EXPECT_FALSE(got.empty());
  EXPECT_LE(got.size(), 10u);
  EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()).size(), got.size());
}

// A Cosine index answers on the flat search's scale, 1 - cosine similarity: the plan merges
// its answers with a flat search of the rows added after it, and re-ranks them by exact
// distance. Each kind, with and without fast_search (index rows only) and re-ranking: one
// ascending ranking, index distances within the quantization's error of the exact ones
// (summed over 200 rows, which the product codes put at twice the scale before), and after
// re-ranking the exact ones themselves.
TEST(ScannerCosineAnn, IndexAnswersAreOnTheFlatSearchsScale) {
  using index::VectorIndexParams;
  constexpr auto kCos = linalg::DistanceType::Cosine;
  auto stages = [](std::vector<index::StageParams> list) {
    VectorIndexParams p;
    p.stages = std::move(list);
    p.distance_type = kCos;
    return p;
  };
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  VectorIndexParams legacy_pq = VectorIndexParams::ivf_pq(4, 8, 4, kCos, 50);
  legacy_pq.version = index::IndexFileVersion::Legacy;
  const struct {
    const char* name;
    VectorIndexParams params;
  } kinds[] = {
      {"IVF_FLAT", VectorIndexParams::ivf_flat(4, kCos)},
      {"IVF_PQ", VectorIndexParams::ivf_pq(4, 8, 4, kCos, 50)},
      {"IVF_PQ version 1", legacy_pq},
      {"IVF_SQ", stages({index::IvfBuildParams(4), index::SQBuildParams{}})},
      {"IVF_HNSW_PQ", VectorIndexParams::ivf_hnsw_pq(kCos, index::IvfBuildParams(4), index::HnswBuildParams{}, pq)},
      {"IVF_HNSW_SQ", VectorIndexParams::ivf_hnsw_sq(kCos, index::IvfBuildParams(4), index::HnswBuildParams{}, 256)},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    AnnTable t;
    t.create(1000, 16, 1000);
    Dataset d = *t.dataset;
    ASSERT_TRUE(create_index(d, {"vec"}, index::IndexType::Vector, std::string("vec_idx"),
                             std::make_shared<VectorIndexParams>(kind.params), false));
    t.dataset = std::make_shared<const Dataset>(std::move(d));
    t.append(200, 9);
    auto v = t.row(7);
    std::vector<float> q(v.begin(), v.end());
    q[0] += 0.05f;
    const arrow::ArrayRef key = arrow::Float32Array::from_vector(q);
    auto answer = [&](uint64_t k, bool use_index, bool fast, std::optional<uint32_t> refine,
                      std::optional<float> upper = std::nullopt) {
      Scanner s(t.dataset);
      EXPECT_TRUE(s.project({"id"}));
      s.with_row_id();
      EXPECT_TRUE(s.nearest("vec", key, k));
      s.use_index(use_index).minimum_nprobes(4).indexed_only(fast).metric_type(kCos);
      if (refine) s.refine_factor(*refine);
      if (upper) s.distance_bounds(std::nullopt, upper);
      std::vector<std::pair<uint64_t, float>> rows;
      for (const auto& b : scanned_batches(s)) {
        const auto& ids = arrow::as<arrow::UInt64Array>(*b.column_by_name("_rowid"));
        const auto& dist = arrow::as<arrow::Float32Array>(*b.column_by_name("_distance"));
        for (int64_t i = 0; i < ids.length(); ++i) rows.emplace_back(ids.value(i), dist.value(i));
      }
      return rows;
    };
    std::map<uint64_t, float> exact;
    for (const auto& [id, dist] : answer(1200, false, false, std::nullopt)) exact[id] = dist;
    ASSERT_EQ(exact.size(), 1200u);
    for (bool fast : {true, false}) {
      for (std::optional<uint32_t> refine : {std::optional<uint32_t>(), std::optional<uint32_t>(2)}) {
        SCOPED_TRACE(fmt::format("fast_search {}, refine {}", fast, refine.value_or(0)));
        const auto rows = answer(200, true, fast, refine);
        ASSERT_EQ(rows.size(), 200u);
        double found = 0, want = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
          if (i > 0) {
            EXPECT_LE(rows[i - 1].second, rows[i].second) << i;
          }
          ASSERT_TRUE(exact.count(rows[i].first));
          found += rows[i].second;
          want += exact[rows[i].first];
          if (refine) {
            EXPECT_NEAR(rows[i].second, exact[rows[i].first], 1e-5) << rows[i].first;
          }
        }
        EXPECT_GT(found / want, 0.8);
        EXPECT_LT(found / want, 1.25);
        if (fast && !refine) {
          // A bound is on the same scale: the rows below it, out of the same search.
          const float upper = rows[100].second;
          std::set<uint64_t> below, bounded;
          for (const auto& [id, dist] : rows) {
            if (dist < upper) below.insert(id);
          }
          for (const auto& [id, dist] : answer(200, true, true, std::nullopt, upper)) bounded.insert(id);
          EXPECT_EQ(bounded, below);
        }
      }
    }
  }
}

// Int8 vectors are a vector column (an index may be built over them), but no flat distance
// reads them: the flat search refuses them rather than read their bytes as another type.
TEST(ScannerInt8, FlatSearchRefusesInt8Vectors) {
  AnnTable t;
  t.create(50, 8, 50, 3, arrow::int8());
  Scanner s(t.dataset);
  ASSERT_TRUE(s.nearest("vec", arrow::Int8Array::from_vector(std::vector<int8_t>(8, 1)), 5));
  auto plan = s.build_plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), VimraError::Kind::InvalidInput) << plan.error();
  EXPECT_NE(plan.error().to_string().find("of Int8 vectors is not supported"), std::string::npos) << plan.error();
}

}  // namespace
}  // namespace vimra
