// The ANN nodes: the per-index search of two phases over a scripted index whose partitions
// return given rows (the early count, the target that stops the late phase, the prefilter
// shortcut, the cross-index wait with indices that never arrive), the multivector scoring,
// and the ranking and sub-index nodes over real IVF indices of a committed table.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "platform/rt/pool.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra/exec/ann_partition.h"
#include "vimra/exec/ann_search.h"
#include "vimra/exec/ann_sub_index.h"
#include "vimra/exec/knn.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/exec/multivector.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/tests/ann_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::VectorQuery;

// Partition p returns rows[p] rows (ids p * 1000 + i, distances i); listed partitions fail.
class ScriptedIndex final : public index::VectorSearchIndex {
 public:
  ScriptedIndex(std::vector<size_t> rows, linalg::DistanceType dt = linalg::DistanceType::L2, std::set<size_t> failing = {})
      : rows_(std::move(rows)), dt_(dt), failing_(std::move(failing)) {}
  mutable std::mutex mu;
  mutable std::vector<size_t> searched;
  mutable std::vector<std::vector<float>> keys;

  // Held partitions' searches do not complete until released: the test decides which
  // searches have finished when the stream is next asked.
  mutable std::condition_variable cv;
  mutable std::set<size_t> held;
  void hold(std::set<size_t> ps) {
    std::lock_guard lock(mu);
    held = std::move(ps);
  }
  void release(std::initializer_list<size_t> ps) {
    std::lock_guard lock(mu);
    for (size_t p : ps) held.erase(p);
    cv.notify_all();
  }
  // Waits (20 s at most, a failure then, never a timing figure) until `n` searches started.
  bool started(size_t n) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return searched.size() >= n; });
  }
  size_t started_count() const {
    std::lock_guard lock(mu);
    return searched.size();
  }

  Result<arrow::RecordBatch> search_in_partition(size_t p, const VectorQuery& q, const index::PreFilterRef&,
                                                 index::MetricsCollector&) const override {
    {
      std::unique_lock lock(mu);
      searched.push_back(p);
      auto v = arrow::as<arrow::Float32Array>(*q.key).values();
      keys.emplace_back(v.begin(), v.end());
      cv.notify_all();
      cv.wait(lock, [&] { return !held.count(p); });
    }
    if (failing_.count(p)) return std::unexpected(VimraError::io_from_message(fmt::format("partition {} broke", p)));
    std::vector<float> d;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < rows_[p]; ++i) d.push_back(static_cast<float>(i)), ids.push_back(p * 1000 + i);
    return arrow::RecordBatch::try_new(index::ann_result_schema(), {arrow::Float32Array::from_vector(d),
                                                                    arrow::UInt64Array::from_vector(ids)})
        .value();
  }
  linalg::DistanceType metric_type() const override { return dt_; }
  size_t total_partitions() const override { return rows_.size(); }

  // With `cold`, no partition is in memory until it is read ahead; each read takes a while
  // and the most reads at once are counted.
  bool cold = false;
  mutable std::set<size_t> loaded;
  mutable size_t loading = 0, most_loading = 0;
  bool partition_in_memory(size_t p) const override {
    std::lock_guard lock(mu);
    return !cold || loaded.count(p) > 0;
  }
  void preload_partition(size_t p, index::MetricsCollector&) const override {
    {
      std::lock_guard lock(mu);
      most_loading = std::max(most_loading, ++loading);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    --loading;
    loaded.insert(p);
  }

  // ---- not used by the searches ----
  std::string debug_string() const override { return "ScriptedIndex"; }
  size_t deep_size_of() const override { return 64; }
  size_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  Status prewarm() const override { return {}; }
  index::IndexType index_type() const override { return index::IndexType::IvfFlat; }
  Result<RoaringBitmap> calculate_included_frags() const override { return RoaringBitmap{}; }
  Result<arrow::RecordBatch> search(const VectorQuery&, const index::PreFilterRef&, index::MetricsCollector&) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  Result<index::NearestPartitions> find_partitions(const VectorQuery&) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  Result<std::shared_ptr<const VectorSearchIndex>> load(io::ReaderRef, uint64_t, uint64_t) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  Result<std::shared_ptr<const VectorSearchIndex>> load_partition(io::ReaderRef, uint64_t, uint64_t, uint64_t) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  Result<sql::SendableRecordBatchStream> partition_reader(size_t, bool, index::MetricsCollector&) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  Result<sql::SendableRecordBatchStream> to_batch_stream(bool) const override {
    return std::unexpected(VimraError::not_supported("scripted"));
  }
  uint64_t num_rows() const override { return 0; }
  Result<std::vector<uint64_t>> row_ids() const override { return std::vector<uint64_t>{}; }
  Status remap(const index::RowIdMap&) const override { return {}; }
  Status remap_to(io::ObjectStoreRef, const index::RowIdMap&, const std::string&, const objstore::Path&) const override {
    return {};
  }
  const index::IvfModel& ivf_model() const override { return model_; }
  // The rows each partition stores, where the model (empty here) says nothing.
  uint64_t partition_rows(size_t) const override { return stored_rows; }
  uint64_t stored_rows = 0;
  Result<index::Quantizer> quantizer() const override { return std::unexpected(VimraError::not_supported("scripted")); }
  std::pair<index::SubIndexType, index::QuantizationType> sub_index_type() const override {
    return {index::SubIndexType::Flat, index::QuantizationType::Flat};
  }

 private:
  std::vector<size_t> rows_;
  linalg::DistanceType dt_;
  std::set<size_t> failing_;
  index::IvfModel model_ = index::IvfModel::empty();
};

std::shared_ptr<AnnSearchMetrics> fresh_metrics(sql::ExecutionPlanMetricsSet& set) {
  auto m = std::make_shared<AnnSearchMetrics>();
  m->collector = std::make_shared<index::NoOpMetricsCollector>();
  sql::MetricBuilder b(set, 0);
  m->partitions_searched = b.counter("partitions_searched");
  m->elapsed_compute = b.elapsed_compute();
  m->output_rows = b.output_rows();
  m->end_timestamp = b.end_timestamp();
  return m;
}

std::shared_ptr<const arrow::UInt32Array> ranked(size_t n) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(static_cast<uint32_t>(i));
  return arrow::UInt32Array::from_vector(ids);
}

VectorQuery query_of(uint64_t k, uint64_t minimum, std::optional<uint64_t> maximum) {
  VectorQuery q;
  q.column = "vec";
  q.key = arrow::Float32Array::from_vector({3.0f, 4.0f});
  q.k = k;
  q.minimum_nprobes = minimum;
  q.maximum_nprobes = maximum;
  return q;
}

struct Drained {
  std::vector<arrow::RecordBatch> batches;
  std::string error;
  size_t rows() const {
    size_t n = 0;
    for (const auto& b : batches) n += static_cast<size_t>(b.num_rows());
    return n;
  }
};

Drained drain(Stream<arrow::RecordBatch>& s) {
  Drained out;
  for (;;) {
    auto item = s.next();
    if (!item) {
      out.error = item.error().to_string();
      return out;
    }
    if (!*item) return out;
    out.batches.push_back(std::move(**item));
  }
}

// Every item of a stream polled on past its errors: a batch's row count, or the error's SQL
// form as the nodes hand it to the SQL layer.
std::vector<std::string> items_past_errors(Stream<arrow::RecordBatch>& s) {
  std::vector<std::string> out;
  for (int pulls = 0; pulls < 1000; ++pulls) {
    auto item = s.next();
    if (!item) {
      out.push_back(ann_detail::to_sql_error(item.error()).to_string());
      continue;
    }
    if (!*item) break;
    out.push_back(std::to_string((*item)->num_rows()));
  }
  return out;
}

// The rows of one index's answer, each once, across its batches: a row named again (in the
// same batch or a later one) is dropped with its distance, a null row id is always kept, the
// id that marks a free slot of the table is a row like any other, a batch that drops nothing
// comes back as it was, thousands of ids whose low bits agree are all told apart, and a later
// answer sees none of an earlier one's rows. An inactive filter (a multivector column) keeps
// every row.
TEST(AnnRowsOnce, FirstSightOfEachRowIsKept) {
  constexpr uint64_t kMax = ~uint64_t{0};
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("_distance", arrow::float32(), true), arrow::field("_rowid", arrow::uint64(), true)});
  auto batch_of = [&](const std::vector<std::optional<uint64_t>>& ids) {
    std::vector<float> d(ids.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<float>(i);
    return *arrow::RecordBatch::try_new(schema, {arrow::Float32Array::from_vector(d), arrow::UInt64Array::from_optional(ids)});
  };
  // The kept rows as "id@distance" ("null@distance" for a null id).
  auto rows_of = [](const arrow::RecordBatch& b) {
    std::vector<std::string> out;
    const auto& d = arrow::as<arrow::Float32Array>(*b.column(0));
    const auto& ids = arrow::as<arrow::UInt64Array>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out.push_back((ids.is_null(i) ? std::string("null") : std::to_string(ids.value(i))) + "@" +
                    std::to_string(static_cast<int>(d.value(i))));
    }
    return out;
  };
  struct Step {
    std::vector<std::optional<uint64_t>> ids;
    std::vector<std::string> kept;
  };
  const std::vector<Step> steps = {
      {{5, 0, 5, kMax, std::nullopt, kMax}, {"5@0", "0@1", std::to_string(kMax) + "@3", "null@4"}},
      {{0, 7, std::nullopt, 7}, {"7@1", "null@2"}},
      {{kMax, 5}, {}},
  };
  ann_detail::RowsOnce once(true);
  for (const Step& step : steps) {
    auto got = once.keep_new(batch_of(step.ids));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(rows_of(*got), step.kept);
  }
  const arrow::RecordBatch fresh = batch_of({8, 9});
  auto same = once.keep_new(fresh);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->column(1).get(), fresh.column(1).get());

  // 5,000 ids apart by 2^20, then the same ids again between new ones.
  std::vector<std::optional<uint64_t>> many, again;
  for (uint64_t i = 0; i < 5000; ++i) many.push_back((i + 100) << 20);
  for (uint64_t i = 0; i < 5000; ++i) again.push_back(i % 2 == 0 ? many[i] : std::optional<uint64_t>((i + 100) << 21 | 1));
  auto first = once.keep_new(batch_of(many));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->num_rows(), 5000);
  auto second = once.keep_new(batch_of(again));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->num_rows(), 2500);
  const auto& kept = arrow::as<arrow::UInt64Array>(*second->column(1));
  for (int64_t i = 0; i < kept.length(); ++i) ASSERT_EQ(kept.value(i), *again[static_cast<size_t>(2 * i + 1)]) << i;

  // A later answer on this thread (its table's memory the earlier one's) has seen nothing,
  // whatever room it starts with.
  for (uint64_t expected : {uint64_t{0}, uint64_t{4}, uint64_t{5000}, ~uint64_t{0}}) {
    ann_detail::RowsOnce later(true, expected);
    auto got = later.keep_new(batch_of(many));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->num_rows(), 5000) << expected;
  }

  ann_detail::RowsOnce all(false);
  for (int round = 0; round < 2; ++round) {
    auto got = all.keep_new(batch_of({3, 3, std::nullopt}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(rows_of(*got), (std::vector<std::string>{"3@0", "3@1", "null@2"}));
  }
}

TEST(AnnIndexSearch, EarlyCountLateTargetAndNprobeBounds) {
  struct Case {
    std::string name;
    size_t partitions, rows_each;
    uint64_t k, minimum;
    std::optional<uint64_t> maximum;
    uint64_t searched;  // partitions_searched
  };
  for (const Case& c : std::vector<Case>{
           // 2 early partitions give 6 rows; the late phase takes positions while found < 10.
           {"late until the target", 10, 3, 10, 2, std::nullopt, 4},
           // Early phases that find k rows leave nothing for a late phase.
           {"early reaches k", 10, 5, 10, 2, std::nullopt, 2},
           // maximum = minimum: no late phase and no wait.
           {"maximum equals minimum", 10, 1, 10, 2, 2, 2},
           // A ranked list shorter than minimum: all of it early, the late range is empty.
           {"short list", 8, 1, 100, 20, std::nullopt, 8},
           // A maximum past the list stops at its end.
           {"maximum past the list", 25, 0, 10, 20, 30, 25},
           // k = 0 searches the early partitions and nothing more.
           {"k zero", 10, 3, 0, 3, std::nullopt, 3},
       }) {
    SCOPED_TRACE(c.name);
    auto index = std::make_shared<const ScriptedIndex>(std::vector<size_t>(c.partitions, c.rows_each));
    sql::ExecutionPlanMetricsSet set;
    auto metrics = fresh_metrics(set);
    auto state = std::make_shared<EarlySearchState>(c.k, 1);
    // One search at a time: every target check sees every earlier result.
    auto search = index_partition_search(index, ranked(c.partitions), query_of(c.k, c.minimum, c.maximum), nullptr,
                                         metrics, state, 1);
    Drained got = drain(*search);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(metrics->partitions_searched->value(), c.searched);
    EXPECT_EQ(got.batches.size(), c.searched);
    EXPECT_EQ(metrics->output_rows->value(), c.searched * c.rows_each);
    // Results come in rank order.
    for (size_t i = 0; i < index->searched.size(); ++i) EXPECT_EQ(index->searched[i], i);
  }
}

// An early phase searched inline reads its partitions not in memory ahead, at most as many
// at once as the window would search; with a window of one, none is read ahead.
TEST(AnnIndexSearch, PartitionsReadAheadAtMostTheWindowAtOnce) {
  for (size_t window : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(window);
    auto scripted = std::make_shared<ScriptedIndex>(std::vector<size_t>(8, 2));
    scripted->cold = true;
    std::shared_ptr<const ScriptedIndex> index = scripted;
    sql::ExecutionPlanMetricsSet set;
    auto state = std::make_shared<EarlySearchState>(100, 1);
    auto search = index_partition_search(index, ranked(8), query_of(100, 8, 8), nullptr, fresh_metrics(set), state, window);
    Drained got = drain(*search);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.batches.size(), 8u);
    for (size_t i = 0; i < index->searched.size(); ++i) EXPECT_EQ(index->searched[i], i);
    EXPECT_EQ(index->loaded.size(), window == 1 ? 0u : 8u);
    EXPECT_LE(index->most_loading, window == 1 ? 0u : window);
  }
}

TEST(AnnIndexSearch, ErrorsCosineKeysAndTheEmptyEarlyPhaseWaitsForThePrefilter) {
  sql::ExecutionPlanMetricsSet set;
  {
    auto index = std::make_shared<const ScriptedIndex>(std::vector<size_t>{2, 2, 2}, linalg::DistanceType::L2,
                                                       std::set<size_t>{1});
    auto state = std::make_shared<EarlySearchState>(10, 1);
    // A failing partition gives its error in its place; the partitions after it still come.
    for (size_t window : {1, 2}) {
      SCOPED_TRACE(window);
      auto state = std::make_shared<EarlySearchState>(10, 1);
      auto search =
          index_partition_search(index, ranked(3), query_of(10, 3, 3), nullptr, fresh_metrics(set), state, window);
      auto got = items_past_errors(*search);
      ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
      EXPECT_EQ(got[0], "2");
      EXPECT_EQ(got[1].rfind("Execution error: Failed to calculate KNN: VimraError(IO): partition 1 broke, ", 0), 0u)
          << got[1];
      EXPECT_EQ(got[2], "2");
    }
    // The index's error travels whole inside the SQL error: a caller still finds its kind.
    auto search = index_partition_search(index, ranked(3), query_of(10, 3, 3), nullptr, fresh_metrics(set),
                                         std::make_shared<EarlySearchState>(10, 1), 1);
    ASSERT_TRUE(search->next().has_value());
    auto failed = search->next();
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().find(VimraError::Kind::IO), nullptr) << failed.error();
    EXPECT_EQ(failed.error().find(VimraError::Kind::IO)->detail().rfind("partition 1 broke", 0), 0u);
    const VimraError* carried = ann_detail::to_sql_error(failed.error()).external_as<VimraError>();
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->kind(), VimraError::Kind::IO);
  }
  {
    // A Cosine index whose key cannot be normalized: every partition's search fails alike,
    // each as its own item, the SQL layer's Arrow error.
    auto index = std::make_shared<const ScriptedIndex>(std::vector<size_t>{1, 1}, linalg::DistanceType::Cosine);
    VectorQuery q = query_of(10, 2, 2);
    q.key = arrow::Int32Array::from_vector({3, 4});
    auto state = std::make_shared<EarlySearchState>(10, 1);
    auto search = index_partition_search(index, ranked(2), q, nullptr, fresh_metrics(set), state, 1);
    auto got = items_past_errors(*search);
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    for (const auto& e : got) {
      EXPECT_EQ(e, "Arrow error: Schema error: Normalize only supports float array, got: Int32");
    }
    EXPECT_TRUE(index->searched.empty());
  }
  {
    // A Cosine index searches with a unit-length copy; the caller's key stays as it was.
    auto index = std::make_shared<const ScriptedIndex>(std::vector<size_t>{1, 1}, linalg::DistanceType::Cosine);
    VectorQuery q = query_of(10, 2, 2);
    auto state = std::make_shared<EarlySearchState>(10, 1);
    auto search = index_partition_search(index, ranked(2), q, nullptr, fresh_metrics(set), state, 2);
    EXPECT_EQ(drain(*search).error, "");
    ASSERT_EQ(index->keys.size(), 2u);
    for (const auto& k : index->keys) {
      EXPECT_FLOAT_EQ(k[0], 0.6f);
      EXPECT_FLOAT_EQ(k[1], 0.8f);
    }
    EXPECT_FLOAT_EQ(arrow::as<arrow::Float32Array>(*q.key).value(0), 3.0f);
  }
  {
    // No early search ran (minimum 0), so nobody awaited the prefilter before its mask.
    auto prefilter = std::make_shared<index::testing::RowSetPrefilter>(std::set<uint64_t>{0, 1, 2, 1000, 1001});
    auto index = std::make_shared<const ScriptedIndex>(std::vector<size_t>{2, 2});
    auto state = std::make_shared<EarlySearchState>(3, 1);
    auto search = index_partition_search(index, ranked(2), query_of(3, 0, std::nullopt), prefilter,
                                         fresh_metrics(set), state, 1);
    Drained got = drain(*search);
    EXPECT_TRUE(prefilter->waited.load());
    EXPECT_EQ(got.error, "");
  }
}

// The late phase with four searches in flight, every partition returning 3 rows, target 10
// and nothing found yet: the first request starts four searches. Whether a fifth position is
// taken depends only on the rows found when the next position is handed out, which the test
// controls by which searches it lets finish.
TEST(AnnIndexSearch, LateWindowOfFourTakesAFifthPositionOnlyWhileTheTargetIsUnmet) {
  // Waits (20 s at most) until the found counter reaches `n`.
  auto found_reaches = [](const EarlySearchState& state, uint64_t n) {
    for (int i = 0; i < 20000 && state.found() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state.found() >= n;
  };
  enum class Finish { AllFourFirst, OneThenNextRequest, OneThenRestBeforeNextRequest };
  struct Case {
    std::string name;
    Finish finish;
    size_t searched;  // partitions searched in all
  };
  for (const Case& c : std::vector<Case>{
           // 12 rows found when the next position is due: no fifth search.
           {"all four finished", Finish::AllFourFirst, 4},
           // Only position 0 finished and was delivered: 3 rows at the next request, so a fifth starts.
           {"one finished", Finish::OneThenNextRequest, 5},
           // Position 0 delivered, then 1 to 3 finish before the next request: 12 rows by then.
           {"the rest finished before the next request", Finish::OneThenRestBeforeNextRequest, 4},
       }) {
    SCOPED_TRACE(c.name);
    auto index = std::make_shared<ScriptedIndex>(std::vector<size_t>(8, 3));
    index->hold({0, 1, 2, 3, 4, 5, 6, 7});
    sql::ExecutionPlanMetricsSet set;
    auto metrics = fresh_metrics(set);
    auto state = std::make_shared<EarlySearchState>(10, 1);
    auto late = late_partition_search(index, ranked(8), 0, 8, 10, state, query_of(10, 0, std::nullopt), nullptr, metrics, 4);
    auto first = std::async(std::launch::async, [&] { return late->next(); });
    ASSERT_TRUE(index->started(4));
    EXPECT_EQ(index->started_count(), 4u);  // no more than the window
    if (c.finish == Finish::AllFourFirst) {
      // Later positions finish first; their batches wait for position 0.
      index->release({3, 2, 1});
      ASSERT_TRUE(found_reaches(*state, 9));
      index->release({0});
      ASSERT_TRUE(found_reaches(*state, 12));
    } else {
      index->release({0});
    }
    auto got = first.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(index::testing::row_ids_of(**got), (std::vector<uint64_t>{0, 1, 2}));
    // Handing a result over takes no position: the next request does.
    EXPECT_EQ(index->started_count(), 4u);
    if (c.finish == Finish::OneThenRestBeforeNextRequest) {
      index->release({1, 2, 3});
      ASSERT_TRUE(found_reaches(*state, 12));
    }
    size_t taken = 1;
    if (c.finish == Finish::OneThenNextRequest) {
      // The next request takes position 4 at 3 rows found.
      auto second = std::async(std::launch::async, [&] { return late->next(); });
      ASSERT_TRUE(index->started(5));
      // Position 1 finishes last: 15 rows once it is delivered, so no later position is taken.
      index->release({2, 3, 4});
      ASSERT_TRUE(found_reaches(*state, 12));
      index->release({1});
      ASSERT_TRUE(found_reaches(*state, 15));
      auto item = second.get();
      ASSERT_TRUE(item && *item);
      EXPECT_EQ(index::testing::row_ids_of(**item)[0], 1000u);
      taken = 2;
    }
    index->release({0, 1, 2, 3, 4, 5, 6, 7});
    Drained rest = drain(*late);
    EXPECT_EQ(rest.error, "");
    EXPECT_EQ(index->started_count(), c.searched);
    EXPECT_EQ(metrics->partitions_searched->value(), c.searched);
    EXPECT_EQ(state->found(), 3 * c.searched);
    // Every batch in position order: the first one or two taken above, the rest here.
    ASSERT_EQ(rest.batches.size() + taken, c.searched);
    for (size_t i = 0; i < rest.batches.size(); ++i) {
      EXPECT_EQ(index::testing::row_ids_of(rest.batches[i])[0], (taken + i) * 1000);
    }
  }
}

// An early phase is sized by the rows its partitions store (a flat sub-index keeps none in
// index.idx, so its model's counts are 0): large partitions are searched side by side.
TEST(AnnIndexSearch, AnEarlyPhaseOfLargePartitionsRunsInItsWindow) {
  auto index = std::make_shared<ScriptedIndex>(std::vector<size_t>(2, 3));
  index->stored_rows = uint64_t{1} << 23;
  index->hold({0, 1});
  sql::ExecutionPlanMetricsSet set;
  auto state = std::make_shared<EarlySearchState>(6, 1);
  auto search = index_partition_search(index, ranked(2), query_of(6, 2, 2), nullptr, fresh_metrics(set), state, 2);
  auto first = std::async(std::launch::async, [&] { return search->next(); });
  // Inline, the first search would hold the second back until it was released.
  EXPECT_TRUE(index->started(2));
  index->release({0, 1});
  auto got = first.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(index::testing::row_ids_of(**got), (std::vector<uint64_t>{0, 1, 2}));
  Drained rest = drain(*search);
  EXPECT_EQ(rest.error, "");
  EXPECT_EQ(rest.rows(), 3u);
}

TEST(AnnIndexSearch, PrefilterShortcutIsOneBatchByOneIndex) {
  // Three admitted rows, k 10; the early phases find one of them (row 0).
  auto prefilter = std::make_shared<index::testing::RowSetPrefilter>(std::set<uint64_t>{0, 5000, 6000});
  ASSERT_TRUE(prefilter->wait_for_ready());
  sql::ExecutionPlanMetricsSet set;
  auto metrics = fresh_metrics(set);
  auto state = std::make_shared<EarlySearchState>(10, 2);
  auto a = std::make_shared<const ScriptedIndex>(std::vector<size_t>{1, 0, 0});
  auto b = std::make_shared<const ScriptedIndex>(std::vector<size_t>{0, 0, 0});
  auto sa = index_partition_search(a, ranked(3), query_of(10, 1, std::nullopt), prefilter, metrics, state, 1);
  auto sb = index_partition_search(b, ranked(3), query_of(10, 1, std::nullopt), prefilter, metrics, state, 1);
  auto fa = std::async(std::launch::async, [&] { return drain(*sa); });
  auto fb = std::async(std::launch::async, [&] { return drain(*sb); });
  Drained da = fa.get(), db = fb.get();
  std::vector<uint64_t> shortcut;
  size_t shortcut_batches = 0;
  for (const Drained* d : {&da, &db}) {
    EXPECT_EQ(d->error, "");
    for (const auto& batch : d->batches) {
      auto dist = index::testing::distances_of(batch);
      if (!dist.empty() && std::isinf(dist[0])) {
        ++shortcut_batches;
        for (uint64_t id : index::testing::row_ids_of(batch)) shortcut.push_back(id);
      }
    }
  }
  std::sort(shortcut.begin(), shortcut.end());
  EXPECT_EQ(shortcut_batches, 1u);
  EXPECT_EQ(shortcut, (std::vector<uint64_t>{5000, 6000}));
  // Only the early partitions were searched.
  EXPECT_EQ(metrics->partitions_searched->value(), 2u);
}

TEST(AnnIndexSearch, CrossIndexWaitCompletesWhenIndicesNeverArrive) {
  // Three indices: one that failed to open, one without a late phase, one with a long list.
  sql::ExecutionPlanMetricsSet set;
  auto metrics = fresh_metrics(set);
  auto state = std::make_shared<EarlySearchState>(10, 3);
  state->leave();  // its opening failed
  auto shorter = std::make_shared<const ScriptedIndex>(std::vector<size_t>{1, 1});
  auto longer = std::make_shared<const ScriptedIndex>(std::vector<size_t>(12, 1));
  auto s1 = index_partition_search(shorter, ranked(2), query_of(10, 2, std::nullopt), nullptr, metrics, state, 1);
  auto s2 = index_partition_search(longer, ranked(12), query_of(10, 2, std::nullopt), nullptr, metrics, state, 1);
  auto f1 = std::async(std::launch::async, [&] { return drain(*s1); });
  auto f2 = std::async(std::launch::async, [&] { return drain(*s2); });
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Drained d1 = f1.get(), d2 = f2.get();
  EXPECT_EQ(d1.rows(), 2u);
  // found 4 after the early phases, then the late phase takes positions until 10.
  EXPECT_EQ(d2.rows(), 8u);
  // A stream dropped before its wait counts itself out as well.
  auto state2 = std::make_shared<EarlySearchState>(10, 2);
  { auto dropped = index_partition_search(longer, ranked(12), query_of(10, 2, std::nullopt), nullptr, metrics, state2, 1); }
  auto s3 = index_partition_search(longer, ranked(12), query_of(10, 2, std::nullopt), nullptr, metrics, state2, 1);
  EXPECT_EQ(drain(*s3).rows(), 10u);
}

TEST(AnnIndexSearch, CrossIndexWaitOfMoreIndicesThanWorkersCompletes) {
  // Four indices' searches on a pool of two workers: the two that arrive first wait, and the
  // pool, told of their waits, starts workers for the other two.
  rt::TaskPool pool(rt::TaskPool::Options{.parallelism = 2});
  auto state = std::make_shared<EarlySearchState>(10, 4);
  std::vector<rt::Future<bool>> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(rt::spawn_on(pool, [state] { return state->arrive_and_wait(); }));
  for (auto& w : waits) {
    if (!w.wait_for(std::chrono::seconds(20))) {
      state->cancel();  // lets the pool's workers go
      FAIL() << "the cross-index wait never completed";
    }
    auto arrived = w.get();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_TRUE(*arrived);
  }
}

TEST(MultivectorScoring, SimilaritiesAndMissedMatches) {
  auto batch = [](std::vector<std::pair<uint64_t, float>> rows) {
    std::vector<float> d;
    std::vector<uint64_t> ids;
    for (auto [id, dist] : rows) ids.push_back(id), d.push_back(dist);
    return arrow::RecordBatch::try_new(index::ann_result_schema(),
                                       {arrow::Float32Array::from_vector(d), arrow::UInt64Array::from_vector(ids)})
        .value();
  };
  auto input = [](std::vector<arrow::RecordBatch> batches) -> sql::ExecutionPlanRef {
    return std::make_shared<sql::MemoryExec>(index::ann_result_schema(),
                                             std::vector<std::vector<arrow::RecordBatch>>{std::move(batches)});
  };
  auto score = [](std::vector<sql::ExecutionPlanRef> inputs) {
    MultivectorScoringExec node(std::move(inputs), query_of(10, 1, std::nullopt));
    auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                  *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
    auto stream = node.execute(0, ctx).value();
    auto batches = sql::collect(*stream).value();
    EXPECT_EQ(batches.size(), 1u);
    std::map<uint64_t, float> out;
    for (int64_t i = 0; i < batches[0].num_rows(); ++i) {
      out[index::testing::row_ids_of(batches[0])[i]] = index::testing::distances_of(batches[0])[i];
    }
    return out;
  };
  // Found by both: d1 + d2; by the first only: d1 + the second's farthest distance.
  auto two = score({input({batch({{1, 0.1f}, {2, 0.3f}})}), input({batch({{1, 0.2f}, {3, 0.4f}})})});
  EXPECT_NEAR(two[1], 0.3f, 1e-6);
  EXPECT_NEAR(two[2], 0.3f + 0.4f, 1e-6);
  EXPECT_NEAR(two[3], 0.4f + 0.3f, 1e-6);
  // A duplicate counts once with its first similarity; a row first seen in the third batch
  // starts with the missed similarities of the first two.
  auto dup = score({input({batch({{7, 0.1f}, {7, 0.5f}}), batch({{8, 0.2f}}), batch({{9, 0.3f}})})});
  EXPECT_NEAR(dup[7], 1.0f - ((1 - 0.1f) + (1 - 0.2f) + (1 - 0.3f)), 1e-5);
  EXPECT_NEAR(dup[9], 1.0f - ((1 - 0.3f) + (1 - 0.5f) + (1 - 0.2f)), 1e-5);
  // An empty batch adds nothing; an input with no batch still counts in n; all empty: no rows.
  auto quiet = score({input({batch({{4, 0.5f}}), batch({})}), input({})});
  EXPECT_NEAR(quiet[4], 2.0f - 0.5f, 1e-6);
  EXPECT_TRUE(score({input({}), input({batch({})})}).empty());
  MultivectorScoringExec node({input({})}, query_of(10, 1, std::nullopt));
  EXPECT_EQ(node.display(sql::DisplayFormatType::Default), "MultivectorScoring: k=10");
  EXPECT_NE(node.debug_string().find(", query: Query { column: \"vec\", key: [2 values], k: 10, "), std::string::npos)
      << node.debug_string();
  // Each input as its own debug text, and the node's properties.
  MultivectorScoringExec two_inputs({input({}), input({})}, query_of(10, 1, std::nullopt));
  const std::string inputs = input({})->debug_string();
  EXPECT_EQ(two_inputs.debug_string().rfind("MultivectorScoringExec { inputs: [" + inputs + ", " + inputs + "], query: ", 0), 0u)
      << two_inputs.debug_string();
  EXPECT_NE(two_inputs.debug_string().find("}, properties: RoundRobinBatch(1) }"), std::string::npos)
      << two_inputs.debug_string();
  EXPECT_EQ(node.statistics()->num_rows.get(), 10u);
}

// A stream of `batches` that runs `before` ahead of its first pull and `at_end` when it
// gives its end.
sql::SendableRecordBatchStream scripted_input(std::vector<arrow::RecordBatch> batches,
                                              std::function<sql::Result<void>()> before = nullptr,
                                              std::function<void()> at_end = nullptr) {
  return sql::stream_from_fn(index::ann_result_schema(),
                             [batches = std::move(batches), before = std::move(before), at_end = std::move(at_end),
                              at = size_t{0}]() mutable -> sql::BatchResult {
                               if (before) {
                                 VIMRA_TRY(before());
                                 before = nullptr;
                               }
                               if (at < batches.size()) return std::optional<arrow::RecordBatch>(batches[at++]);
                               if (at_end) at_end();
                               return std::optional<arrow::RecordBatch>();
                             });
}

// The inputs are read together: one that waits for another's end (or error) holds nothing
// back, where reading them one after another would wait for ever (here: until the
// wait's 20 s run out, a failure then).
TEST(MultivectorScoring, InputsAreReadTogetherAndAnyInputsErrorIsTheAnswer) {
  auto batch = [](uint64_t id, float dist) {
    return arrow::RecordBatch::try_new(index::ann_result_schema(), {arrow::Float32Array::from_vector({dist}),
                                                                    arrow::UInt64Array::from_vector({id})})
        .value();
  };
  struct Signal {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    std::function<sql::Result<void>()> awaited() const {
      return [f = f]() -> sql::Result<void> {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          return std::unexpected(sql::SqlError::execution("the other input was never read"));
        }
        return {};
      };
    }
  };
  const VectorQuery query = query_of(10, 1, std::nullopt);
  {
    // The first input waits until the second has ended.
    auto second_ended = std::make_shared<Signal>();
    std::vector<sql::SendableRecordBatchStream> inputs;
    inputs.push_back(scripted_input({batch(1, 0.2f)}, second_ended->awaited()));
    inputs.push_back(
        scripted_input({batch(2, 0.4f), batch(2, 0.5f)}, nullptr, [second_ended] { second_ended->p.set_value(); }));
    auto scored = score_multivector_results(std::move(inputs), query);
    ASSERT_TRUE(scored) << scored.error().to_string();
    std::map<uint64_t, float> got;
    for (int64_t i = 0; i < scored->num_rows(); ++i) {
      got[index::testing::row_ids_of(*scored)[i]] = index::testing::distances_of(*scored)[i];
    }
    ASSERT_EQ(got.size(), 2u);
    // Each row: its own similarity in the batches that hold it, each other batch's farthest.
    EXPECT_NEAR(got[1], 2.0f - ((1 - 0.2f) + (1 - 0.4f) + (1 - 0.5f)), 1e-5);
    EXPECT_NEAR(got[2], 2.0f - ((1 - 0.4f) + (1 - 0.5f) + (1 - 0.2f)), 1e-5);
  }
  {
    // The second input fails while the first waits for that failure: its error, unchanged,
    // and the waiting input is let go.
    auto failed = std::make_shared<Signal>();
    std::vector<sql::SendableRecordBatchStream> inputs;
    inputs.push_back(scripted_input({batch(1, 0.2f)}, failed->awaited()));
    inputs.push_back(scripted_input({}, [failed]() -> sql::Result<void> {
      failed->p.set_value();
      return std::unexpected(sql::SqlError::execution("the second input broke"));
    }));
    auto scored = score_multivector_results(std::move(inputs), query);
    ASSERT_FALSE(scored);
    EXPECT_NE(scored.error().to_string().find("the second input broke"), std::string::npos)
        << scored.error().to_string();
  }
}

// Two indices (deltas) of one name over a table of two fragments.
class AnnNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    t.create(400, 8, 200);
    a = t.add_index<index::FlatIndex, index::FlatQuantizer>("vec_idx", 16, DistanceType::L2, std::vector<uint32_t>{0},
                                                            false);
    b = t.add_index<index::FlatIndex, index::FlatQuantizer>("vec_idx", 8, DistanceType::L2, std::vector<uint32_t>{1});
  }
  VectorQuery query(uint64_t k, std::optional<uint64_t> maximum) {
    VectorQuery q;
    q.column = "vec";
    auto v = t.row(7);
    q.key = arrow::Float32Array::from_vector(std::vector<float>(v.begin(), v.end()));
    q.k = k;
    q.minimum_nprobes = 2;
    q.maximum_nprobes = maximum;
    return q;
  }
  static sql::TaskContextRef context() {
    return std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                              *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  }
  static uint64_t metric(const sql::ExecutionPlan& plan, const std::string& name) {
    auto set = plan.metrics();
    return set ? set->sum(sql::MetricKind::Count, name).value_or(0) : 0;
  }
  static uint64_t end_time(const sql::ExecutionPlan& plan) {
    auto set = plan.metrics();
    return set ? set->sum(sql::MetricKind::EndTimestamp).value_or(0) : 0;
  }
  AnnTable t;
  Uuid a, b;
};

TEST_F(AnnNodes, RankingNodeCountsDisplaysAndStatistics) {
  auto node = ANNIvfPartitionExec::try_new(t.dataset, {uuid_to_string(a), uuid_to_string(b)}, query(10, 4)).value();
  auto batches = sql::collect(*node->execute(0, context()).value()).value();
  ASSERT_EQ(batches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(batches[i].num_rows(), 1);
    const auto& lists = arrow::as<arrow::ListArray>(*batches[i].column(0));
    EXPECT_EQ(lists.value_length(0), 4);
    EXPECT_EQ(arrow::as<arrow::StringArray>(*batches[i].column(1)).value(0), uuid_to_string(i == 0 ? a : b));
  }
  EXPECT_EQ(metric(*node, "partitions_ranked"), 24u);
  EXPECT_EQ(metric(*node, "deltas_searched"), 2u);
  EXPECT_EQ(metric(*node, "indices_loaded"), 2u);
  EXPECT_EQ(node->display(sql::DisplayFormatType::Default),
            fmt::format("ANNIvfPartition: uuid={}, minimum_nprobes=2, maximum_nprobes=Some(4), deltas=2", uuid_to_string(a)));
  // The properties and the metrics of the execution in their own debug forms.
  const std::string debug = node->debug_string();
  EXPECT_EQ(debug.rfind("ANNIvfPartitionExec { dataset: Dataset { uri: ", 0), 0u) << debug;
  EXPECT_NE(debug.find(fmt::format("index_uuids: [{}, {}], properties: RoundRobinBatch(1), metrics: [",
                                   uuid_to_string(a), uuid_to_string(b))),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("deltas_searched=2"), std::string::npos) << debug;
  EXPECT_NE(debug.find("partitions_ranked=24"), std::string::npos) << debug;
  EXPECT_EQ(node->statistics()->num_rows.get(), 2u);
  EXPECT_FALSE(node->partition_statistics(1));
  EXPECT_EQ(node->partition_statistics(1).error().message(), "Invalid partition index: 1, the partition count is 1");
  EXPECT_EQ(node->with_new_children({}).value().get(), node.get());
  EXPECT_FALSE(node->with_new_children({node}));
  auto empty = ANNIvfPartitionExec::try_new(t.dataset, {}, query(10, 4));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ANNIVFPartitionExec node: no index found for query");
  // No index is told first, whatever the column.
  VectorQuery bad_column = query(10, 4);
  bad_column.column = "id";
  auto neither = ANNIvfPartitionExec::try_new(t.dataset, {}, bad_column);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "ANNIVFPartitionExec node: no index found for query");
  // The query column is refused as the check over the whole dataset schema refuses it.
  for (const char* column : {"vec", "id", "nope", "vec.item"}) {
    SCOPED_TRACE(column);
    VectorQuery q = query(10, 4);
    q.column = column;
    auto made = ANNIvfPartitionExec::try_new(t.dataset, {uuid_to_string(a)}, q);
    auto want = check_vector_column_type(*t.dataset->manifest->schema.to_arrow(), column);
    ASSERT_EQ(made.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(made.error().to_string(), want.error().to_string());
    }
  }
  // One index failing to open is an error item in its place; the next index's batch follows.
  auto broken = ANNIvfPartitionExec::try_new(t.dataset, {"00000000-0000-4000-8000-000000000000", uuid_to_string(b)},
                                             query(10, std::nullopt))
                    .value();
  auto stream = broken->execute(0, context()).value();
  auto first = stream->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), sql::SqlErrorKind::Execution);
  auto second = stream->next();
  ASSERT_TRUE(second && second->has_value()) << (second ? "end" : second.error().to_string());
  EXPECT_EQ(arrow::as<arrow::StringArray>(*(*second)->column(1)).value(0), uuid_to_string(b));
  EXPECT_FALSE(stream->next()->has_value());
  EXPECT_EQ(metric(*broken, "deltas_searched"), 2u);
  EXPECT_EQ(metric(*broken, "partitions_ranked"), 8u);
  EXPECT_NE(end_time(*broken), 0u);
  // A stream dropped before its end has its end time once it is let go.
  auto dropped = ANNIvfPartitionExec::try_new(t.dataset, {uuid_to_string(a), uuid_to_string(b)}, query(10, 4)).value();
  auto half = dropped->execute(0, context()).value();
  ASSERT_TRUE(half->next());
  EXPECT_EQ(end_time(*dropped), 0u);
  half.reset();
  EXPECT_NE(end_time(*dropped), 0u);
  // A node of one index, ranked on the pulling task: the same batch, error item, counts and
  // end times as a node of many.
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "opens" : "fails to open");
    const std::string uuid = opens ? uuid_to_string(b) : "00000000-0000-4000-8000-000000000000";
    auto one = ANNIvfPartitionExec::try_new(t.dataset, {uuid}, query(10, 4)).value();
    auto out = one->execute(0, context()).value();
    EXPECT_EQ(out->schema().get(), ivf_partition_schema().get());
    auto item = out->next();
    EXPECT_EQ(end_time(*one), 0u);
    if (opens) {
      ASSERT_TRUE(item && item->has_value()) << (item ? "end" : item.error().to_string());
      EXPECT_EQ(arrow::as<arrow::ListArray>(*(*item)->column(0)).value_length(0), 4);
      EXPECT_EQ(arrow::as<arrow::StringArray>(*(*item)->column(1)).value(0), uuid);
    } else {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().kind(), sql::SqlErrorKind::Execution);
    }
    EXPECT_FALSE(out->next()->has_value());
    EXPECT_NE(end_time(*one), 0u);
    EXPECT_EQ(metric(*one, "deltas_searched"), 1u);
    EXPECT_EQ(metric(*one, "partitions_ranked"), opens ? 8u : 0u);
    // Dropped before its end, and outliving its node.
    auto node = ANNIvfPartitionExec::try_new(t.dataset, {uuid}, query(10, 4)).value();
    auto early = node->execute(0, context()).value();
    std::weak_ptr<const ANNIvfPartitionExec> seen = node;
    const auto* raw = node.get();
    node.reset();
    EXPECT_EQ(early->next().has_value(), opens);
    EXPECT_EQ(end_time(*raw), 0u);
    early.reset();
    EXPECT_TRUE(seen.expired());
  }
}

TEST_F(AnnNodes, SubIndexNodeSearchesEveryDeltaAndCompletes) {
  std::vector<table_format::IndexMetadata> segments = *load_indices_by_name(*t.dataset, "vec_idx");
  ASSERT_EQ(segments.size(), 2u);
  for (std::optional<uint64_t> maximum : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
    auto partitions = ANNIvfPartitionExec::try_new(t.dataset, {uuid_to_string(a), uuid_to_string(b)}, query(10, maximum)).value();
    auto node = ANNIvfSubIndexExec::try_new(partitions, t.dataset, segments, query(10, maximum), PrefilterSource{}).value();
    auto batches = sql::collect(*node->execute(0, context()).value());
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::set<uint64_t> ids;
    for (const auto& batch : *batches) {
      for (uint64_t id : index::testing::row_ids_of(batch)) ids.insert(id);
    }
    // Row 7 itself is found at distance 0.
    EXPECT_TRUE(ids.count(7)) << ids.size();
    EXPECT_GE(metric(*node, "partitions_searched"), 4u);
    // Ended, with a late phase or (maximum 2 = minimum) without one.
    EXPECT_NE(end_time(*node), 0u);
    EXPECT_EQ(node->display(sql::DisplayFormatType::Default), "ANNSubIndex: name=vec_idx, k=10, deltas=2");
    const std::string debug = node->debug_string();
    EXPECT_NE(debug.find("Index { uuid: " + uuid_to_string(segments[0].uuid) + ", fields: ["), std::string::npos) << debug;
    EXPECT_NE(debug.find(", name: \"vec_idx\", dataset_version: "), std::string::npos) << debug;
    EXPECT_NE(debug.find(", index_version: "), std::string::npos) << debug;
    // The input as its own debug text; the metrics of the executions so far.
    EXPECT_EQ(debug.rfind("ANNIvfSubIndexExec { input: " + partitions->debug_string() + ", dataset: Dataset { uri: ", 0), 0u)
        << debug;
    EXPECT_NE(debug.find("properties: RoundRobinBatch(1), metrics: ["), std::string::npos) << debug;
    EXPECT_NE(debug.find("partitions_searched="), std::string::npos) << debug;
  }
  // One of two indices failing to open gives one error item; the other's batches come before
  // or after it.
  {
    auto partitions = ANNIvfPartitionExec::try_new(
                          t.dataset, {"00000000-0000-4000-8000-000000000000", uuid_to_string(b)}, query(10, 2))
                          .value();
    auto node = ANNIvfSubIndexExec::try_new(partitions, t.dataset, segments, query(10, 2), PrefilterSource{}).value();
    auto stream = node->execute(0, context()).value();
    size_t errors = 0, rows = 0;
    for (int pulls = 0; pulls < 1000; ++pulls) {
      auto item = stream->next();
      if (!item) {
        ++errors;
        continue;
      }
      if (!*item) break;
      rows += static_cast<size_t>((*item)->num_rows());
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_GT(rows, 0u);
  }
  auto bad = ANNIvfSubIndexExec::try_new(std::make_shared<sql::EmptyExec>(index::ann_result_schema()), t.dataset, segments,
                                         query(10, 2), PrefilterSource{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ANNSubIndexExec node: input schema does not have \"__ivf_part_id\" column");
  EXPECT_EQ(ann_fetch(UINT64_MAX, 4), UINT64_MAX);
  EXPECT_EQ(ann_fetch(10, 4), 40u);
}

// A prefilter source whose scan gives one `_rowid` batch a millisecond for some three
// seconds; it counts its streams still alive.
class SlowRowIdsExec final : public sql::ExecutionPlan {
 public:
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);
  static arrow::SchemaRef schema_of() {
    return arrow::schema({arrow::field(std::string(kRowIdColumn), arrow::uint64(), false)});
  }
  std::string name() const override { return "SlowRowIdsExec"; }
  const sql::PlanProperties& properties() const override { return props_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  sql::Result<sql::SendableRecordBatchStream> execute(size_t, const sql::TaskContextRef&) const override {
    ++*streams;
    auto alive = std::shared_ptr<void>(nullptr, [streams = streams](void*) { --*streams; });
    return sql::stream_from_fn(schema_of(), [alive, pulls = 0]() mutable -> sql::BatchResult {
      if (++pulls > 3000) return std::optional<arrow::RecordBatch>();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::optional<arrow::RecordBatch>(
          arrow::RecordBatch::try_new(schema_of(), {arrow::UInt64Array::from_vector({7})}).value());
    });
  }
  std::string display(sql::DisplayFormatType) const override { return "SlowRowIdsExec"; }

 private:
  sql::PlanProperties props_{sql::EquivalenceProperties(schema_of()), sql::Partitioning::unknown(1),
                             sql::EmissionType::Incremental, sql::Boundedness::Bounded()};
};

// One index of the search fails to open while the prefilter's scan and the other delta's
// search are under way. The error is an item and the other delta's batches may still come
// after it; a caller that stops at the error drops the stream, and once the drop returns
// the scan has been stopped and let go, over one index and over two.
TEST_F(AnnNodes, ASearchDroppedAtItsErrorStopsItsOtherWork) {
  std::vector<table_format::IndexMetadata> segments = *load_indices_by_name(*t.dataset, "vec_idx");
  const std::string broken = "00000000-0000-4000-8000-000000000000";
  for (size_t deltas : {1u, 2u}) {
    SCOPED_TRACE(deltas);
    auto slow = std::make_shared<SlowRowIdsExec>();
    std::vector<std::string> uuids{uuid_to_string(a), broken};
    if (deltas == 1) uuids.erase(uuids.begin());
    auto partitions = ANNIvfPartitionExec::try_new(t.dataset, uuids, query(10, std::nullopt)).value();
    auto node = ANNIvfSubIndexExec::try_new(partitions, t.dataset,
                                            {segments.begin(), segments.begin() + static_cast<long>(deltas)},
                                            query(10, std::nullopt),
                                            PrefilterSource{PrefilterSource::Kind::FilteredRowIds, slow, nullptr})
                    .value();
    auto stream = node->execute(0, context()).value();
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
      auto item = stream->next();
      failed = !item;
      if (item && !*item) break;
    }
    EXPECT_TRUE(failed);
    stream.reset();
    EXPECT_EQ(slow->streams->load(), 0);
  }
}

// A prefilter plan that cannot be executed: its error comes back from the search node as
// it is, kind and text.
class UnrunnableRowIdsExec final : public sql::ExecutionPlan {
 public:
  std::string name() const override { return "UnrunnableRowIdsExec"; }
  const sql::PlanProperties& properties() const override { return props_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  sql::Result<sql::SendableRecordBatchStream> execute(size_t, const sql::TaskContextRef&) const override {
    return std::unexpected(sql::SqlError::resources_exhausted("the prefilter's memory is spent"));
  }
  std::string display(sql::DisplayFormatType) const override { return name(); }

 private:
  sql::PlanProperties props_{sql::EquivalenceProperties(SlowRowIdsExec::schema_of()), sql::Partitioning::unknown(1),
                             sql::EmissionType::Incremental, sql::Boundedness::Bounded()};
};

TEST_F(AnnNodes, APrefilterThatCannotStartGivesItsOwnError) {
  std::vector<table_format::IndexMetadata> segments = *load_indices_by_name(*t.dataset, "vec_idx");
  auto partitions = ANNIvfPartitionExec::try_new(t.dataset, {uuid_to_string(a)}, query(10, std::nullopt)).value();
  auto node = ANNIvfSubIndexExec::try_new(
                  partitions, t.dataset, {segments.front()}, query(10, std::nullopt),
                  PrefilterSource{PrefilterSource::Kind::FilteredRowIds, std::make_shared<UnrunnableRowIdsExec>(), nullptr})
                  .value();
  auto stream = node->execute(0, context());
  ASSERT_FALSE(stream);
  const sql::SqlError want = sql::SqlError::resources_exhausted("the prefilter's memory is spent");
  EXPECT_EQ(stream.error().kind(), want.kind());
  EXPECT_EQ(stream.error().to_string(), want.to_string());
}

// A table opened afresh has no partition in memory: the early phase reads its partitions
// side by side ahead of the searches, each once, and the answer is the one the same search
// gives once everything is in memory.
TEST_F(AnnNodes, PartitionsReadAheadOnceGiveTheWarmAnswer) {
  auto loaded = DatasetBuilder::from_uri(t.uri()).load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto fresh = std::make_shared<const Dataset>(std::move(*loaded));
  std::vector<table_format::IndexMetadata> segments = *load_indices_by_name(*fresh, "vec_idx");
  VectorQuery q = query(10, std::nullopt);
  q.minimum_nprobes = 16;
  auto run = [&](uint64_t& parts_loaded) {
    auto partitions = ANNIvfPartitionExec::try_new(fresh, {uuid_to_string(a), uuid_to_string(b)}, q).value();
    auto node = ANNIvfSubIndexExec::try_new(partitions, fresh, segments, q, PrefilterSource{}).value();
    auto batches = sql::collect(*node->execute(0, context()).value());
    EXPECT_TRUE(batches) << batches.error().to_string();
    std::multiset<std::pair<float, uint64_t>> found;
    for (const auto& batch : batches ? *batches : std::vector<arrow::RecordBatch>{}) {
      const auto& d = arrow::as<arrow::Float32Array>(*batch.column(0));
      const auto ids = index::testing::row_ids_of(batch);
      for (size_t i = 0; i < ids.size(); ++i) found.insert({d.value(static_cast<int64_t>(i)), ids[i]});
    }
    parts_loaded = metric(*node, "parts_loaded");
    return found;
  };
  uint64_t cold_loads = 0, warm_loads = 0;
  const auto cold = run(cold_loads);
  const auto warm = run(warm_loads);
  EXPECT_EQ(cold_loads, 16u + 8u);
  EXPECT_EQ(warm_loads, 0u);
  EXPECT_EQ(cold, warm);
  EXPECT_FALSE(cold.empty());
  index::NoOpMetricsCollector none;
  auto opened = fresh->open_vector_index("vec", uuid_to_string(a), none);
  ASSERT_TRUE(opened);
  for (size_t p = 0; p < 16; ++p) EXPECT_TRUE((*opened)->partition_in_memory(p)) << p;
}

// Run in a process of its own by AnnDeltas.ASearchOverManyDeltasEndsOnTwoProcessors: on two
// processors (the process's task pool keeps two workers busy), one search over every delta
// of the index "three" and one of the index "eight", each delta waiting for the others after
// its early phase. The searches run once to bring every index and partition into memory,
// then again once the workers started for the first round's reads have retired, so that the
// second round runs on the two workers the pool keeps.
TEST(AnnDeltasChild, Run) {
  const char* uri = std::getenv("ANN_DELTAS_URI");
  const char* out = std::getenv("ANN_DELTAS_OUT");
  if (uri == nullptr || out == nullptr) GTEST_SKIP() << "run by AnnDeltas.ASearchOverManyDeltasEndsOnTwoProcessors";
  cpu_set_t mine, two;
  CPU_ZERO(&two);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c) {
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &two), ++kept;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  ASSERT_EQ(rt::processor_count(), 2u);
  auto loaded = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto dataset = std::make_shared<const Dataset>(std::move(*loaded));
  auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  auto search = [&](const std::string& name) -> std::string {
    std::vector<table_format::IndexMetadata> segments = *load_indices_by_name(*dataset, name);
    std::vector<std::string> uuids;
    for (const auto& s : segments) uuids.push_back(uuid_to_string(s.uuid));
    VectorQuery q;
    q.column = "vec";
    q.key = arrow::Float32Array::from_vector(std::vector<float>(8, 0.5f));
    q.k = 10;
    q.minimum_nprobes = 1;
    auto partitions = ANNIvfPartitionExec::try_new(dataset, uuids, q).value();
    auto node = ANNIvfSubIndexExec::try_new(partitions, dataset, segments, q, PrefilterSource{}).value();
    auto batches = sql::collect(*node->execute(0, ctx).value());
    if (!batches) return batches.error().to_string();
    size_t rows = 0;
    for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());
    return fmt::format("{} deltas, {}", segments.size(), rows >= 10 ? "enough rows" : "too few rows");
  };
  std::string found;
  for (int round = 0; round < 2; ++round) {
    // The process's pool lets an idle worker beyond the kept ones go after two seconds.
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    found.clear();
    for (const char* name : {"three", "eight"}) found += search(name) + "\n";
  }
  std::ofstream(out) << found;
}

// Each delta's search waits at the cross-index step for the others. A wait the task pool did
// not know of held its worker: with as many deltas as busy workers, every worker waited there
// and the deltas still queued never ran. The child has a deadline; a hang is killed.
TEST(AnnDeltas, ASearchOverManyDeltasEndsOnTwoProcessors) {
  AnnTable t;
  t.create(800, 8, 100);
  for (uint32_t f = 0; f < 3; ++f) {
    t.add_index<index::FlatIndex, index::FlatQuantizer>("three", 4, DistanceType::L2, std::vector<uint32_t>{f}, f == 2);
  }
  for (uint32_t f = 0; f < 8; ++f) {
    t.add_index<index::FlatIndex, index::FlatQuantizer>("eight", 4, DistanceType::L2, std::vector<uint32_t>{f}, f == 7);
  }
  if (HasFatalFailure()) return;
  const std::string out = t.tmp.path() + "/outcome";
  const pid_t pid = test_support::spawn_self("AnnDeltasChild.Run",
                                             {"ANN_DELTAS_URI=" + t.uri(), "ANN_DELTAS_OUT=" + out, "VIMRA_CPU_THREADS=2"});
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the searches did not end within a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(test_support::exited_cleanly(status)) << "wait status " << status;
  EXPECT_EQ(test_support::read_file(out), "3 deltas, enough rows\n8 deltas, enough rows\n");
}

}  // namespace
}  // namespace vimra
