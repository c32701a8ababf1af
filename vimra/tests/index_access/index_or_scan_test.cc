#include "vimra/index_access/index_or_scan.h"

#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/plan.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

constexpr int64_t kRows = 300'000;  // 74 btree pages

// One fragment: `id` is the row number, `spread` a permutation of it over the table.
struct SpreadTable {
  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;

  SpreadTable() {
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("spread", arrow::int64(), false)});
    std::vector<arrow::RecordBatch> batches;
    for (int64_t at = 0; at < kRows; at += 50'000) {
      std::vector<int64_t> ids, spread;
      for (int64_t r = at; r < at + 50'000; ++r) {
        ids.push_back(r);
        spread.push_back(r * 7919 % kRows);
      }
      batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids),
                                                            arrow::Int64Array::from_vector(spread)})
                            .value());
    }
    auto d = InsertBuilder(dir.path() + "/t.vimra")
                 .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)),
                          Schema::try_from_arrow(*schema).value());
    EXPECT_TRUE(d) << d.error().to_string();
    for (const char* column : {"id", "spread"}) {
      EXPECT_TRUE(create_index(*d, {column}, index::IndexType::BTree, std::nullopt,
                               std::make_shared<ScalarIndexParams>(), false));
    }
    dataset = std::make_shared<const Dataset>(std::move(*d));
  }
};

struct Answer {
  uint64_t rows = 0;
  bool indexed = false;
};

Answer run(const std::shared_ptr<const Dataset>& d, const std::string& filter, bool use_index) {
  Scanner s(d);
  s.filter(filter);
  s.use_scalar_index(use_index);
  EXPECT_TRUE(s.project({"id"}));
  Answer a;
  auto plan = s.build_plan();
  EXPECT_TRUE(plan) << plan.error().to_string();
  if (!plan) return a;
  a.indexed = sql::displayable(**plan).find("ScalarIndexQuery") != std::string::npos;
  auto stream = s.into_stream();
  EXPECT_TRUE(stream) << stream.error().to_string();
  if (!stream) return a;
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches) << batches.error().to_string();
  for (const auto& b : batches.value_or(std::vector<arrow::RecordBatch>{})) a.rows += static_cast<uint64_t>(b.num_rows());
  return a;
}

// A filter a btree answers takes the index unless its own estimate shows a scan costs less:
// a large share of the rows, or a smaller one spread over the table. The rows are the same
// either way, and the same as without the index.
TEST(IndexOrScan, TheBtreesEstimateChoosesAndTheRowsStay) {
  SpreadTable t;
  struct Case {
    std::string filter;
    uint64_t rows;
    bool indexed;
  };
  const Case cases[] = {
      {"spread < 150000", 150'000, false},                    // half the table
      {"spread >= 1000 AND spread < 4000", 3'000, false},     // 1%, spread: no whole page
      {"spread < 500", 500, true},                            // below 1/256
      {"spread = 5", 1, true},
      {"id >= 1000 AND id < 31000", 30'000, true},            // 10%, side by side
      {"id < 100000", 100'000, false},                        // a third, side by side
      {"id = 7 OR spread = 7", 2, true},                      // no single search: no estimate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Answer with = run(t.dataset, c.filter, true);
    EXPECT_EQ(with.indexed, c.indexed);
    EXPECT_EQ(with.rows, c.rows);
    EXPECT_EQ(run(t.dataset, c.filter, false).rows, c.rows);
  }
}

}  // namespace
}  // namespace vimra
