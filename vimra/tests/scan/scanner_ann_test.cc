// Nearest-neighbour scans of a column with an IVF index: the plans (index search, exact
// re-ranking, the union with fragments the index misses, index results only, the flat
// branch), and their answers beside the flat search over the same table.

#include <gtest/gtest.h>

#include <set>

#include "vimra/scan/scanner.h"
#include "vimra/tests/ann_fixtures.h"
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
  auto stream = s.into_stream();
  EXPECT_TRUE(stream) << stream.error().to_string();
  std::vector<uint64_t> out;
  if (!stream) return out;
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches) << batches.error().to_string();
  if (!batches) return out;
  for (const auto& b : *batches) {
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
