// Sorting and top-k: a top-k must give exactly the first rows of the full sort, ties in
// input order and nulls where the options put them.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

arrow::SchemaRef kvs_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("s", arrow::utf8()),
                        arrow::field("id", arrow::int64(), false)});
}

// 3 partitions of small batches; k has few distinct values and nulls, s breaks some ties,
// id is the input position, so any reordering of ties shows.
struct Input {
  ExecutionPlanRef plan;
  std::vector<Row> rows;  // in input order (partition by partition)
};

Input make_input() {
  auto s = kvs_schema();
  std::mt19937 rng(7);
  std::vector<std::vector<arrow::RecordBatch>> parts(3);
  std::vector<Row> rows;
  int64_t id = 0;
  const std::vector<std::string> words = {"a", "b", "c"};
  for (size_t p = 0; p < parts.size(); ++p) {
    for (int b = 0; b < 5; ++b) {
      std::vector<std::optional<int64_t>> k;
      std::vector<std::optional<std::string_view>> sv;
      std::vector<int64_t> ids;
      int n = 1 + static_cast<int>(rng() % 9);
      for (int i = 0; i < n; ++i) {
        std::optional<int64_t> kv;
        if (rng() % 5 != 0) kv = static_cast<int64_t>(rng() % 6) - 2;
        std::optional<std::string_view> w;
        if (rng() % 4 != 0) w = words[rng() % words.size()];
        k.push_back(kv);
        sv.push_back(w);
        ids.push_back(id);
        rows.push_back({kv ? Cell(*kv) : Cell(), w ? Cell(std::string(*w)) : Cell(), Cell(id)});
        ++id;
      }
      parts[p].push_back(batch(s, {arrow::Int64Array::from_optional(k), arrow::StringArray::from_optional(sv),
                                   arrow::Int64Array::from_vector(ids)}));
    }
  }
  return {source(s, std::move(parts)), std::move(rows)};
}

int compare_cells(const Cell& a, const Cell& b, const SortOptions& o) {
  bool an = std::holds_alternative<std::monostate>(a), bn = std::holds_alternative<std::monostate>(b);
  if (an || bn) {
    if (an && bn) return 0;
    return (an ? -1 : 1) * (o.nulls_first ? 1 : -1);
  }
  int c = a < b ? -1 : (b < a ? 1 : 0);
  return o.descending ? -c : c;
}

std::vector<Row> reference_sort(std::vector<Row> rows, const std::vector<std::pair<size_t, SortOptions>>& keys) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    for (const auto& [i, o] : keys) {
      int c = compare_cells(x[i], y[i], o);
      if (c != 0) return c < 0;
    }
    return false;
  });
  return rows;
}

TEST(SortExec, TopKEqualsFullSortThenLimit) {
  Input in = make_input();
  const auto& s = *in.plan->schema();
  const size_t n = in.rows.size();
  const std::vector<SortOptions> opts = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const auto& o : opts) {
    std::vector<std::pair<size_t, SortOptions>> keys = {{0, o}, {1, SortOptions{false, false}}};
    LexOrdering ord = {PhysicalSortExpr{column("k", s), o}, PhysicalSortExpr{column("s", s), SortOptions{false, false}}};
    std::vector<Row> want = reference_sort(in.rows, keys);

    auto full = SortExec::try_new(ord, in.plan);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    SCOPED_TRACE((*full)->display(DisplayFormatType::Default));
    EXPECT_EQ((*full)->properties().partitioning.partition_count(), 1u);
    EXPECT_EQ(rows_of(run(*full, task_ctx(4))), want);

    for (size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{10}, n - 1, n, n + 5}) {
      SCOPED_TRACE("fetch " + std::to_string(k));
      auto topk = SortExec::try_new(ord, in.plan, k);
      ASSERT_TRUE(topk.has_value());
      // Small batches make the top-k fold its buffer many times while reading.
      for (size_t bs : {size_t{2}, size_t{8192}}) {
        auto got = rows_of(run(*topk, task_ctx(bs)));
        std::vector<Row> prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
        ASSERT_EQ(got, prefix) << "batch size " << bs;
      }
    }
  }
}

TEST(SortExec, FloatKeysWithNaNAndPreservedPartitions) {
  auto s = arrow::schema({arrow::field("d", arrow::float32())});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto p0 = batch(s, {arrow::Float32Array::from_optional({2.5f, std::nullopt, nan, -1.0f})});
  auto p1 = batch(s, {arrow::Float32Array::from_optional({0.5f, std::nullopt, 7.0f})});
  auto in = source(s, {{p0}, {p1}});
  LexOrdering ord = {PhysicalSortExpr{column("d", s.operator*()), SortOptions{false, false}}};

  // Ascending, nulls last: NaN sorts above every number, as a distance ranking needs.
  auto one = SortExec::try_new(ord, in, 3);
  ASSERT_TRUE(one.has_value());
  auto rows = rows_of(run(*one));
  EXPECT_EQ(rows, (std::vector<Row>{{-1.0}, {0.5}, {2.5}}));

  auto all = SortExec::try_new(ord, in);
  ASSERT_TRUE(all.has_value());
  rows = rows_of(run(*all));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_TRUE(std::isnan(std::get<double>(rows[4][0])));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[5][0]) && std::holds_alternative<std::monostate>(rows[6][0]));

  // Preserving partitions sorts each one on its own.
  auto per = (*one)->with_preserve_partitioning(true);
  EXPECT_EQ(per->properties().partitioning.partition_count(), 2u);
  rows = rows_of(run(per));
  EXPECT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], Row{-1.0});
  EXPECT_EQ(rows[3], Row{0.5});
}

TEST(SortExec, DisplayFetchAndErrors) {
  Input in = make_input();
  const auto& s = *in.plan->schema();
  LexOrdering ord = {PhysicalSortExpr{column("k", s), SortOptions{true, false}},
                     PhysicalSortExpr{column("id", s), SortOptions{false, true}}};
  auto topk = SortExec::try_new(ord, in.plan, 10);
  ASSERT_TRUE(topk.has_value());
  EXPECT_EQ((*topk)->display(DisplayFormatType::Default),
            "SortExec: TopK(fetch=10), expr=[k@0 DESC NULLS LAST, id@2 ASC], preserve_partitioning=[false]");
  auto full = (*topk)->with_fetch(std::nullopt);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)->display(DisplayFormatType::Default),
            "SortExec: expr=[k@0 DESC NULLS LAST, id@2 ASC], preserve_partitioning=[false]");
  EXPECT_EQ((*topk)->fetch(), std::optional<size_t>(10));

  auto stats = (*topk)->statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->num_rows.get(), std::optional<size_t>(10));
  EXPECT_TRUE(stats->num_rows.is_exact());

  auto empty = SortExec::try_new({}, in.plan);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), SqlErrorKind::Plan);
}

}  // namespace
}  // namespace sql
