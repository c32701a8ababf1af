// Sorting and top-k: a top-k must give exactly the first rows of the full sort, ties in
// input order and nulls where the options put them.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/ops_common.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/exec/sort_spill.h"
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

// Partitions sorted on their own and then merged give the full sort, ties in partition
// order, whatever the batch size.
TEST(SortPreservingMergeExec, MergesSortedPartitionsIntoTheFullSort) {
  Input in = make_input();
  const auto& s = *in.plan->schema();
  for (const SortOptions& o : {SortOptions{false, true}, SortOptions{true, false}}) {
    LexOrdering ord = {PhysicalSortExpr{column("k", s), o}};
    auto sorted = SortExec::try_new(ord, in.plan, std::nullopt, /*preserve_partitioning=*/true);
    ASSERT_TRUE(sorted.has_value());
    auto merge = std::make_shared<const SortPreservingMergeExec>(ord, *sorted);
    EXPECT_EQ(merge->properties().partitioning.partition_count(), 1u);
    EXPECT_EQ(merge->display(DisplayFormatType::Default), "SortPreservingMergeExec: [" + ord[0].to_string() + "]");
    const std::vector<Row> want = reference_sort(in.rows, {{0, o}});
    for (size_t bs : {size_t{3}, size_t{8192}}) EXPECT_EQ(rows_of(run(merge, task_ctx(bs))), want) << bs;
  }
}

// A top-k cuts every input batch to its own best rows before holding it: it needs room for
// about k rows per batch, never for the input (which for wide rows, vectors, would also be
// copied together once).
TEST(SortExec, TopKHoldsOnlyTheBestRowsOfEachBatch) {
  auto s = arrow::schema({arrow::field("v", arrow::int64(), false)});
  std::vector<arrow::RecordBatch> batches;
  int64_t next = 50'000;  // falling, so the best rows come last
  for (int b = 0; b < 50; ++b) {
    std::vector<int64_t> v;
    for (int i = 0; i < 1000; ++i) v.push_back(next--);
    batches.push_back(batch(s, {arrow::Int64Array::from_vector(v)}));
  }
  const size_t batch_bytes = static_cast<size_t>(batches[0].memory_size());
  auto plan = source(s, {batches});
  auto rt = RuntimeEnvBuilder().with_memory_pool(fair_spill_pool(3 * batch_bytes)).build();
  ASSERT_TRUE(rt.has_value());
  auto ctx = std::make_shared<TaskContext>("test", SessionConfig::default_config(), *rt, FunctionRegistry{});
  auto topk = SortExec::try_new({PhysicalSortExpr{column("v", *s), SortOptions{false, false}}}, plan, 5);
  ASSERT_TRUE(topk.has_value());
  auto got = collect_plan(*topk, ctx);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(rows_of(*got), (std::vector<Row>{{Cell(int64_t{1})}, {Cell(int64_t{2})}, {Cell(int64_t{3})},
                                            {Cell(int64_t{4})}, {Cell(int64_t{5})}}));
}

// Rows like a flat search's: a nullable float key with ties, NaNs of both signs and both
// zeros, a nullable tie-breaker, the row's position and a vector that must travel with its
// row. Batches of 1 to 60 rows over 3 partitions, then a stretch of falling keys that makes
// every row of a batch a candidate; `dim` values per vector, each its row's position.
constexpr int32_t kWideDim = 8;

arrow::SchemaRef wide_schema() {
  return arrow::schema({arrow::field("d", arrow::float32()), arrow::field("t", arrow::int64()),
                        arrow::field("id", arrow::int64(), false),
                        arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), kWideDim),
                                     false)});
}

arrow::RecordBatch wide_batch(const std::vector<std::optional<float>>& d, const std::vector<std::optional<int64_t>>& t,
                              int64_t first_id) {
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (size_t i = 0; i < d.size(); ++i) {
    ids.push_back(first_id + static_cast<int64_t>(i));
    for (int32_t j = 0; j < kWideDim; ++j) values.push_back(static_cast<float>(ids.back()));
  }
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), kWideDim,
                                                arrow::Float32Array::from_vector(std::move(values)), std::nullopt);
  EXPECT_TRUE(vec.has_value());
  return batch(wide_schema(), {arrow::Float32Array::from_optional(d), arrow::Int64Array::from_optional(t),
                               arrow::Int64Array::from_vector(std::move(ids)), *vec});
}

// A batch of `n` rows whose `d` comes from `pool` and whose `t` is null one time in four,
// else one of `t_values`; ids go on from `id`, which is moved past them.
arrow::RecordBatch random_wide_batch(std::mt19937& rng, int n, const std::vector<std::optional<float>>& pool,
                                     int64_t t_values, int64_t& id) {
  std::vector<std::optional<float>> d;
  std::vector<std::optional<int64_t>> t;
  for (int i = 0; i < n; ++i) {
    d.push_back(pool[rng() % pool.size()]);
    t.push_back(rng() % 4 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % t_values)));
  }
  arrow::RecordBatch out = wide_batch(d, t, id);
  id += n;
  return out;
}

ExecutionPlanRef wide_input() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::optional<float>> pool = {0.5f, 1.0f, 1.0f, 2.0f, -0.0f, 0.0f, nan, std::copysign(nan, -1.0f),
                                                  std::numeric_limits<float>::infinity(), std::nullopt};
  std::mt19937 rng(11);
  std::vector<std::vector<arrow::RecordBatch>> parts(3);
  int64_t id = 0;
  for (auto& part : parts) {
    for (int b = 0; b < 40; ++b) {
      const int n = 1 + static_cast<int>(rng() % 60);
      part.push_back(random_wide_batch(rng, n, pool, 3, id));
    }
  }
  for (int b = 0; b < 20; ++b) {
    std::vector<std::optional<float>> d;
    std::vector<std::optional<int64_t>> t;
    for (int i = 0; i < 30; ++i) {
      d.push_back(-static_cast<float>(b * 30 + i));
      t.push_back(int64_t{0});
    }
    parts[1].push_back(wide_batch(d, t, id));
    id += 30;
  }
  return source(wide_schema(), std::move(parts));
}

// The ids of the rows in output order; each row's vector must still be its own.
std::vector<int64_t> ids_checking_vectors(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    const auto& id = arrow::as<arrow::Int64Array>(*b.column(2));
    const auto& vec = arrow::as<arrow::FixedSizeListArray>(*b.column(3));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      ids.push_back(id.value(i));
      auto v = vec.value(i);
      const auto& f = arrow::as<arrow::Float32Array>(*v);
      for (int64_t j = 0; j < f.length(); ++j) {
        if (f.value(j) != static_cast<float>(id.value(i))) {
          ADD_FAILURE() << "row " << id.value(i) << " carries another row's vector";
          return ids;
        }
      }
    }
  }
  return ids;
}

// A top-k passes on only the rows that can still enter it; whichever rows of a batch it
// copies, the result is the full sort's first rows, ties in input order.
TEST(SortExec, TopKOverWideRowsEqualsTheFullSort) {
  auto in = wide_input();
  const auto& s = *in->schema();
  const std::vector<SortOptions> opts = {{false, false}, {false, true}, {true, true}, {true, false}};
  for (const auto& o : opts) {
    for (const SortOptions& to : {SortOptions{false, false}, SortOptions{true, true}}) {
      LexOrdering ord = {PhysicalSortExpr{column("d", s), o}, PhysicalSortExpr{column("t", s), to}};
      auto full = SortExec::try_new(ord, in);
      ASSERT_TRUE(full.has_value());
      const std::vector<int64_t> want = ids_checking_vectors(run(*full));
      for (size_t k : {size_t{1}, size_t{4}, size_t{15}, size_t{100}, want.size()}) {
        auto topk = SortExec::try_new(ord, in, k);
        ASSERT_TRUE(topk.has_value());
        SCOPED_TRACE((*topk)->display(DisplayFormatType::Default));
        const std::vector<int64_t> got = ids_checking_vectors(run(*topk));
        ASSERT_EQ(got, std::vector<int64_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(k, want.size()))));
      }
    }
  }
}

// Batches that arrive already in the sort's order (as a partition's nearest rows do), beside
// some that do not: the top-k takes only their heads, and the rows, their order among ties
// within and across batches (equal on every key, nulls, NaNs of both signs, both zeros) and
// each row's vector are the full sort's.
TEST(SortExec, TopKOfBatchesInOrderEqualsTheFullSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::optional<float>> pool = {0.5f, 1.0f, 2.0f, -0.0f, 0.0f, nan, std::copysign(nan, -1.0f),
                                                  std::nullopt};
  auto s = wide_schema();
  const std::vector<SortOptions> opts = {{false, false}, {false, true}, {true, true}, {true, false}};
  for (const auto& o : opts) {
    for (bool two_keys : {true, false}) {
      LexOrdering ord = {PhysicalSortExpr{column("d", *s), o}};
      if (two_keys) ord.push_back(PhysicalSortExpr{column("t", *s), SortOptions{false, false}});
      std::mt19937 rng(3);
      std::vector<std::vector<arrow::RecordBatch>> parts(2);
      int64_t id = 0;
      for (auto& part : parts) {
        for (int b = 0; b < 30; ++b) {
          const int n = 1 + static_cast<int>(rng() % 12);
          arrow::RecordBatch raw = random_wide_batch(rng, n, pool, 2, id);
          // Most batches in the sort's order, made by the sort itself; every fifth as it came.
          if (b % 5 == 4) {
            part.push_back(raw);
            continue;
          }
          auto sorted = SortExec::try_new(ord, source(s, {{raw}}));
          ASSERT_TRUE(sorted.has_value());
          for (auto& out : run(*sorted)) part.push_back(std::move(out));
        }
      }
      auto in = source(s, std::move(parts));
      auto full = SortExec::try_new(ord, in);
      ASSERT_TRUE(full.has_value());
      const std::vector<int64_t> want = ids_checking_vectors(run(*full));
      for (size_t k : {size_t{1}, size_t{3}, size_t{7}, size_t{40}, want.size()}) {
        auto topk = SortExec::try_new(ord, in, k);
        ASSERT_TRUE(topk.has_value());
        SCOPED_TRACE((*topk)->display(DisplayFormatType::Default));
        ASSERT_EQ(ids_checking_vectors(run(*topk)),
                  std::vector<int64_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(k, want.size()))));
      }
    }
  }
}

// Of a batch out of order, the rows that can still enter the top-k may lie in order though
// not at its head: the first of them are kept, not the batch's first rows.
TEST(SortExec, TopKKeepsTheFirstOfTheRowsInOrderThatCanEnter) {
  auto s = arrow::schema({arrow::field("d", arrow::float32(), false), arrow::field("id", arrow::int64(), false)});
  // The first two batches fill and fold the top-k (its bound then 5); of the third, the
  // rows below 5 are its 2nd, 4th and 5th, in order.
  auto first = batch(s, {arrow::Float32Array::from_vector({5.0f, 5.0f}), arrow::Int64Array::from_vector({0, 1})});
  auto again = batch(s, {arrow::Float32Array::from_vector({5.0f, 5.0f}), arrow::Int64Array::from_vector({2, 3})});
  auto second = batch(s, {arrow::Float32Array::from_vector({9.0f, 1.0f, 9.0f, 2.0f, 3.0f}),
                          arrow::Int64Array::from_vector({4, 5, 6, 7, 8})});
  auto topk = SortExec::try_new({PhysicalSortExpr{column("d", *s), SortOptions{false, false}}},
                                source(s, {{first, again, second}}), 2);
  ASSERT_TRUE(topk.has_value());
  EXPECT_EQ(rows_of(run(*topk)), (std::vector<Row>{{Cell(1.0), Cell(int64_t{5})}, {Cell(2.0), Cell(int64_t{7})}}));
}

// Batches smaller than the fetch are held only until the top-k folds back to k rows: what
// it holds stays near k rows, never a batch size's worth of them.
TEST(SortExec, TopKOfSmallBatchesHoldsAboutKRows) {
  std::vector<arrow::RecordBatch> batches;
  std::mt19937 rng(5);
  int64_t id = 0;
  for (int b = 0; b < 3000; ++b) {
    std::vector<std::optional<float>> d;
    std::vector<std::optional<int64_t>> t;
    for (int i = 0; i < 3; ++i) {
      d.push_back(static_cast<float>(rng() % 100000));
      t.push_back(int64_t{0});
    }
    batches.push_back(wide_batch(d, t, id));
    id += 3;
  }
  const size_t batch_bytes = static_cast<size_t>(batches[0].memory_size());
  auto s = wide_schema();
  auto plan = source(s, {batches});
  LexOrdering ord = {PhysicalSortExpr{column("d", *s), SortOptions{false, false}},
                     PhysicalSortExpr{column("id", *s), SortOptions{false, false}}};
  auto full = SortExec::try_new(ord, plan);
  ASSERT_TRUE(full.has_value());
  const std::vector<int64_t> all = ids_checking_vectors(run(*full));
  auto rt = RuntimeEnvBuilder().with_memory_pool(fair_spill_pool(40 * batch_bytes)).build();
  ASSERT_TRUE(rt.has_value());
  auto ctx = std::make_shared<TaskContext>("test", SessionConfig::default_config(), *rt, FunctionRegistry{});
  auto topk = SortExec::try_new(ord, plan, 5);
  ASSERT_TRUE(topk.has_value());
  auto got = collect_plan(*topk, ctx);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(ids_checking_vectors(*got), std::vector<int64_t>(all.begin(), all.begin() + 5));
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

// Every road of a sort of number keys gives the radix sort's order, position for position:
// ties in input order, nulls where the options put them, NaN above every number, -0
// before +0: the sort of a batch, a top-k folding batches and cutting them, and the merge
// of batches each in order.
TEST(SortBatch, EveryRoadGivesTheRadixSortsOrder) {
  auto s = arrow::schema({arrow::field("d", arrow::float32()), arrow::field("u", arrow::uint64()),
                          arrow::field("i", arrow::int8()), arrow::field("pos", arrow::uint32(), false)});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::optional<float>> floats = {1.5f, -0.0f, 0.0f, nan, std::nullopt, -2.0f, 1.5f, -nan};
  std::mt19937 rng(11);
  const std::vector<SortOptions> opts = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (int64_t n : {0, 1, 2, 7, 20, 63, 64, 65, 90}) {
    std::vector<std::optional<float>> d;
    std::vector<std::optional<uint64_t>> u;
    std::vector<std::optional<int8_t>> i8;
    std::vector<uint32_t> pos;
    for (int64_t r = 0; r < n; ++r) {
      d.push_back(floats[rng() % floats.size()]);
      u.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<uint64_t>(rng() % 4 + (rng() % 2 ? UINT64_MAX - 3 : 0)));
      i8.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<int8_t>(static_cast<int8_t>(rng() % 5) - 2));
      pos.push_back(static_cast<uint32_t>(r));
    }
    auto b = batch(s, {arrow::Float32Array::from_optional(d), arrow::UInt64Array::from_optional(u),
                       arrow::Int8Array::from_optional(i8), arrow::UInt32Array::from_vector(pos)});
    for (const auto& o1 : opts) {
      for (const auto& o2 : opts) {
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{"d"}, {"d", "u"}, {"i", "d", "u"}, {"u", "i"}}) {
          LexOrdering ord;
          std::vector<arrow::compute::SortColumn> cols;
          for (size_t k = 0; k < names.size(); ++k) {
            const SortOptions& o = k == 0 ? o1 : o2;
            ord.push_back(PhysicalSortExpr{column(names[k], *s), o});
            cols.push_back(arrow::compute::SortColumn{b.column(static_cast<int>(*s->index_of(names[k]))),
                                                    arrow::compute::SortOptions{o.descending, o.nulls_first}});
          }
          for (std::optional<size_t> limit : {std::optional<size_t>(), std::optional<size_t>(0), std::optional<size_t>(5)}) {
            SCOPED_TRACE(fmt::format("n {} keys {} limit {}", n, fmt::join(names, ","), limit ? *limit : 999));
            auto want = arrow::compute::lexsort_to_indices(cols, limit);
            ASSERT_TRUE(want.has_value());
            auto got = sort_batch(b, ord, limit);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            const auto& got_pos = arrow::as<arrow::UInt32Array>(*got->column(3));
            ASSERT_EQ(got_pos.length(), (*want)->length());
            for (int64_t r = 0; r < got_pos.length(); ++r) ASSERT_EQ(got_pos.value(r), (*want)->value(r)) << "row " << r;
          }
          // A top-k over the rows in batches of 7 folds and picks from each batch by the
          // same order.
          std::vector<arrow::RecordBatch> pieces;
          for (int64_t at = 0; at < n; at += 7) pieces.push_back(b.slice(at, std::min<int64_t>(7, n - at)));
          for (size_t fetch : {size_t{3}, size_t{20}}) {
            SCOPED_TRACE(fmt::format("n {} keys {} top {}", n, fmt::join(names, ","), fetch));
            auto want = arrow::compute::lexsort_to_indices(cols, fetch);
            ASSERT_TRUE(want.has_value());
            auto topk = SortExec::try_new(ord, source(s, {pieces}), fetch);
            ASSERT_TRUE(topk.has_value());
            std::vector<uint32_t> got;
            for (const auto& out : run(*topk)) {
              const auto& p = arrow::as<arrow::UInt32Array>(*out.column(3));
              for (int64_t r = 0; r < p.length(); ++r) got.push_back(p.value(r));
            }
            std::vector<uint32_t> expected;
            for (int64_t r = 0; r < (*want)->length(); ++r) expected.push_back((*want)->value(r));
            ASSERT_EQ(got, expected);
          }
          // Batches each in the sort's order (as a partition's nearest rows arrive) are merged
          // by a sort of them together, a top-k or a full one: the same rows as the stable
          // sort of them all.
          if (n == 0) continue;
          std::vector<arrow::RecordBatch> in_order;
          for (const auto& piece : pieces) in_order.push_back(*sort_batch(piece, ord));
          auto together = arrow::compute::concat_batches(s, in_order);
          ASSERT_TRUE(together.has_value());
          std::vector<arrow::compute::SortColumn> all_cols;
          for (size_t k = 0; k < names.size(); ++k) {
            all_cols.push_back(arrow::compute::SortColumn{together->column(static_cast<int>(*s->index_of(names[k]))),
                                                          cols[k].options});
          }
          const auto& together_pos = arrow::as<arrow::UInt32Array>(*together->column(3));
          for (std::optional<size_t> fetch : {std::optional<size_t>(3), std::optional<size_t>(20), std::optional<size_t>()}) {
            SCOPED_TRACE(fmt::format("n {} keys {} merged, fetch {}", n, fmt::join(names, ","), fetch ? *fetch : 999));
            auto want = arrow::compute::lexsort_to_indices(all_cols, fetch);
            ASSERT_TRUE(want.has_value());
            auto plan = SortExec::try_new(ord, source(s, {in_order}), fetch);
            ASSERT_TRUE(plan.has_value());
            std::vector<uint32_t> got, expected;
            for (const auto& out : run(*plan)) {
              const auto& p = arrow::as<arrow::UInt32Array>(*out.column(3));
              for (int64_t r = 0; r < p.length(); ++r) got.push_back(p.value(r));
            }
            for (int64_t r = 0; r < (*want)->length(); ++r) expected.push_back(together_pos.value((*want)->value(r)));
            ASSERT_EQ(got, expected);
          }
        }
      }
    }
  }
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


// The external sort: a pool too small for the input makes the sort write sorted runs to
// disk and merge them at the end; the result must be exactly the in-memory sort's.

// 3 partitions of `batches` batches of 64 rows; k repeats a lot and has nulls, s has
// nulls, id is the input position.
Input make_large_input(int batches) {
  auto s = kvs_schema();
  std::mt19937 rng(11);
  std::vector<std::vector<arrow::RecordBatch>> parts(3);
  std::vector<Row> rows;
  int64_t id = 0;
  const std::vector<std::string> words = {"pear", "apple", "fig", "plum"};
  for (auto& part : parts) {
    for (int b = 0; b < batches; ++b) {
      std::vector<std::optional<int64_t>> k;
      std::vector<std::optional<std::string_view>> sv;
      std::vector<int64_t> ids;
      for (int i = 0; i < 64; ++i) {
        std::optional<int64_t> kv;
        if (rng() % 7 != 0) kv = static_cast<int64_t>(rng() % 9) - 4;
        std::optional<std::string_view> w;
        if (rng() % 5 != 0) w = words[rng() % words.size()];
        k.push_back(kv);
        sv.push_back(w);
        ids.push_back(id);
        rows.push_back({kv ? Cell(*kv) : Cell(), w ? Cell(std::string(*w)) : Cell(), Cell(id)});
        ++id;
      }
      part.push_back(batch(s, {arrow::Int64Array::from_optional(k), arrow::StringArray::from_optional(sv),
                               arrow::Int64Array::from_vector(ids)}));
    }
  }
  return {source(s, std::move(parts)), std::move(rows)};
}

TaskContextRef spill_ctx(size_t pool_bytes, DiskManagerRef disk, size_t batch_size) {
  auto rt = RuntimeEnvBuilder().with_memory_pool(fair_spill_pool(pool_bytes)).with_disk_manager(std::move(disk)).build();
  EXPECT_TRUE(rt.has_value());
  return std::make_shared<TaskContext>("test", SessionConfig::default_config().with_batch_size(batch_size), *rt,
                                       FunctionRegistry{});
}

// Room for a handful of the input's batches, so the sort spills many times.
size_t small_pool(const Input& in) {
  auto first = run(in.plan, task_ctx());
  EXPECT_FALSE(first.empty());
  return first.empty() ? 0 : 5 * static_cast<size_t>(first[0].memory_size());
}

// Points the system's temporary directory at a fresh folder while it lives, so a test can
// see the files a disk manager makes.
class ScratchTmpDir {
 public:
  ScratchTmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sort-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScratchTmpDir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  size_t files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

TEST(SortExec, ExternalSortEqualsInMemorySort) {
  Input in = make_large_input(25);
  const auto& s = *in.plan->schema();
  const size_t pool = small_pool(in);
  const SortOptions asc_first{false, true}, asc_last{false, false}, desc_first{true, true}, desc_last{true, false};
  struct Case {
    std::vector<std::pair<size_t, SortOptions>> keys;
    size_t batch_size;
    size_t pool;
    size_t min_spills;
  };
  const std::vector<Case> cases = {
      {{{0, asc_first}}, 100, pool, 3},
      {{{0, desc_last}}, 64, pool, 3},
      {{{0, asc_last}, {1, desc_first}}, 37, pool, 3},
      {{{1, asc_first}, {0, desc_first}}, 8192, pool, 3},
      {{{2, desc_last}}, 100, pool, 3},
      // Room for about one batch: a run per batch, more than one merge reads at once.
      {{{0, asc_last}, {1, desc_first}}, 50, pool * 3 / 10, 65},
  };
  for (const auto& c : cases) {
    LexOrdering ord;
    for (const auto& [i, o] : c.keys) ord.push_back(PhysicalSortExpr{column(s.field(i)->name(), s), o});
    auto plan = SortExec::try_new(ord, in.plan);
    ASSERT_TRUE(plan.has_value());
    SCOPED_TRACE((*plan)->display(DisplayFormatType::Default) + " batch size " + std::to_string(c.batch_size));

    auto disk = DiskManager::create();
    auto ctx = spill_ctx(c.pool, disk, c.batch_size);
    auto got = run(*plan, ctx);
    ASSERT_EQ(rows_of(got), reference_sort(in.rows, c.keys));
    for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(got[i].num_rows(), static_cast<int64_t>(c.batch_size));

    auto m = (*plan)->metrics();
    ASSERT_TRUE(m.has_value());
    EXPECT_GE(m->sum(MetricKind::SpillCount).value_or(0), c.min_spills);
    EXPECT_GT(m->sum(MetricKind::SpilledBytes).value_or(0), 0u);
    EXPECT_GT(m->sum(MetricKind::SpilledRows).value_or(0), 0u);
    EXPECT_LT(m->sum(MetricKind::SpilledRows).value_or(0), in.rows.size());
    EXPECT_EQ(m->output_rows(), std::optional<uint64_t>(in.rows.size()));
    // Everything is given back: memory, disk space and the run files.
    EXPECT_EQ(ctx->memory_pool()->reserved(), 0u);
    EXPECT_EQ(disk->used_disk_space(), 0u);
  }
}

TEST(SortExec, ExternalSortRefusals) {
  Input in = make_large_input(4);
  const auto& s = *in.plan->schema();
  const size_t pool = small_pool(in);
  auto plan = SortExec::try_new({PhysicalSortExpr{column("k", s), SortOptions{}}}, in.plan);
  ASSERT_TRUE(plan.has_value());
  struct Case {
    std::string name;
    size_t pool;
    DiskManagerRef disk;
    std::string message;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"disk manager disabled", pool, DiskManager::create(DiskManager::Mode::Disabled), "ExternalSorter[0]"},
      {"one batch larger than the pool", 64, DiskManager::create(), "ExternalSorter[0]"},
      {"disk cap passed", pool, DiskManager::create(DiskManager::Mode::OsTmpDirectory, 256), "disk space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = (*plan)->execute(0, spill_ctx(c.pool, c.disk, 64));
    ASSERT_TRUE(stream.has_value());
    auto r = collect(**stream);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SqlErrorKind::ResourcesExhausted);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    if (c.disk) {
      EXPECT_EQ(c.disk->used_disk_space(), 0u);
    }
  }
}

// Many runs are first merged into fewer on disk; the final merge of those must still give
// the stable sort of everything.
TEST(SortExec, ReducedRunsMergeToTheFullSort) {
  Input in = make_large_input(7);
  const auto& s = *in.plan->schema();
  auto input = run(in.plan);
  ASSERT_EQ(input.size(), 21u);
  const std::vector<std::pair<size_t, SortOptions>> keys = {{0, SortOptions{true, true}}, {1, SortOptions{false, false}}};
  LexOrdering ord = {PhysicalSortExpr{column("k", s), keys[0].second}, PhysicalSortExpr{column("s", s), keys[1].second}};
  const auto want = reference_sort(rows_of(input), keys);
  for (size_t max_runs : {size_t{2}, size_t{3}, size_t{5}, size_t{20}}) {
    SCOPED_TRACE("at most " + std::to_string(max_runs) + " runs");
    auto disk = DiskManager::create();
    std::vector<SpilledRun> runs;
    for (const auto& b : input) {
      auto sorted = sort_batch(b, ord);
      ASSERT_TRUE(sorted.has_value());
      auto r = write_sorted_run(*disk, in.plan->schema(), ops::chunk_batch(*sorted, 10), "test_run");
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      runs.push_back(std::move(*r));
    }
    auto reduced = reduce_runs(*disk, in.plan->schema(), ord, runs, max_runs, 16);
    ASSERT_TRUE(reduced.has_value()) << reduced.error().to_string();
    EXPECT_LE(runs.size(), max_runs);
    uint64_t bytes = 0, rows = 0;
    for (const auto& r : runs) bytes += r.bytes, rows += r.rows;
    EXPECT_EQ(rows, want.size());
    EXPECT_EQ(disk->used_disk_space(), bytes);  // the merged-away files are gone

    std::vector<std::unique_ptr<SortedSource>> sources;
    for (auto& r : runs) {
      auto src = open_run(std::move(r));
      ASSERT_TRUE(src.has_value());
      sources.push_back(std::move(*src));
    }
    SortedMerge merge(in.plan->schema(), ord, std::move(sources), 16);
    std::vector<arrow::RecordBatch> got;
    for (;;) {
      auto b = merge.next();
      ASSERT_TRUE(b.has_value()) << b.error().to_string();
      if (!*b) break;
      got.push_back(std::move(**b));
    }
    EXPECT_EQ(rows_of(got), want);
  }
}

// A run file cut short reads as an error, never as a shorter result; the error ends the
// merge and its run files go at once.
TEST(SortExec, DamagedRunIsAnError) {
  Input in = make_large_input(2);
  const auto& s = *in.plan->schema();
  auto input = run(in.plan);
  LexOrdering ord = {PhysicalSortExpr{column("id", s), SortOptions{}}};
  auto disk = DiskManager::create();
  std::vector<std::unique_ptr<SortedSource>> sources;
  for (size_t i = 0; i < input.size(); ++i) {
    auto r = write_sorted_run(*disk, in.plan->schema(), ops::chunk_batch(input[i], 8), "test_run");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (i == 1) std::filesystem::resize_file(r->file->path(), r->bytes / 2);
    auto src = open_run(std::move(*r));
    ASSERT_TRUE(src.has_value()) << src.error().to_string();
    sources.push_back(std::move(*src));
  }
  SortedMerge merge(in.plan->schema(), ord, std::move(sources), 16);
  size_t rows = 0;
  for (;;) {
    auto b = merge.next();
    if (!b) break;
    ASSERT_TRUE(b->has_value()) << "the merge ended without reporting the damage";
    rows += static_cast<size_t>((*b)->num_rows());
  }
  EXPECT_LT(rows, in.rows.size());
  auto again = merge.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(disk->used_disk_space(), 0u);
}

TEST(SortExec, RunFilesGoWithTheStream) {
  ScratchTmpDir tmp;
  Input in = make_large_input(10);
  const auto& s = *in.plan->schema();
  auto plan = SortExec::try_new({PhysicalSortExpr{column("s", s), SortOptions{true, false}}}, in.plan);
  ASSERT_TRUE(plan.has_value());
  auto disk = DiskManager::create();
  auto ctx = spill_ctx(small_pool(in), disk, 50);

  // Dropped after the first batch, in the middle of the merge.
  auto stream = (*plan)->execute(0, ctx);
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_GE(tmp.files(), 3u);
  EXPECT_GT(disk->used_disk_space(), 0u);
  stream->reset();
  EXPECT_EQ(tmp.files(), 0u);
  EXPECT_EQ(disk->used_disk_space(), 0u);
  EXPECT_EQ(ctx->memory_pool()->reserved(), 0u);

  // Read to the end: the files go with the last batch, while the stream still lives.
  stream = (*plan)->execute(0, ctx);
  ASSERT_TRUE(stream.has_value());
  size_t rows = 0;
  for (;;) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item.has_value()) << item.error().to_string();
    if (!item->has_value()) break;
    rows += static_cast<size_t>((*item)->num_rows());
  }
  EXPECT_EQ(rows, in.rows.size());
  EXPECT_EQ(tmp.files(), 0u);
}

}  // namespace
}  // namespace sql
