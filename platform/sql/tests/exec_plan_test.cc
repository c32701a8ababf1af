/*
 * Checks what query operators are built on: record-batch streams, metrics, plan trees, and session
 * and task contexts. Test rows are consecutive integers, so comparing the collected values with a
 * range shows a lost, repeated or reordered row at once. Plans are assembled by hand from small
 * nodes, then printed, walked, rewritten or run through collect_plan. Metrics belong to a node and
 * add up over its runs, so a test that checks exact counts must mind how often it runs each node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/tests/exec_test_util.h"

namespace sql {
namespace {

using namespace sql::exec_testing;

// Batches of 2 and 3 rows hold 0..1 and 2..4, so collecting them in order gives 0..4.
TEST(ExecStream, AdaptersAndCollect) {
  auto batches = int_batches({2, 3});
  auto s = memory_stream(int_schema(), batches);
  EXPECT_TRUE(s->schema()->equals(*int_schema()));
  auto all = collect(*s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(values_of(*all), range(0, 5));
  // Pulling past the end keeps reporting the end.
  auto again = s->next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  auto e = empty_stream(int_schema());
  EXPECT_TRUE(collect(*e)->empty());

  // collect stops at the first error and reports it.
  int calls = 0;
  // The first pull yields a row and the second fails. The result is then only the error, without
  // the row already read, and a count of 2 proves that collect did not pull again after the
  // failure.
  auto failing = stream_from_fn(int_schema(), [&]() -> BatchResult {
    if (++calls == 2) return std::unexpected(SqlError::execution("boom"));
    return std::optional<arrow::RecordBatch>(int_batch(0, 1));
  });
  auto r = collect(*failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Execution error: boom");
  EXPECT_EQ(calls, 2);

  // Wraps a plain runtime stream, which knows nothing of a schema, as a record-batch stream by
  // supplying the schema beside it.
  auto adapted = stream_adapter(int_schema(), rt::stream_from_vector<arrow::RecordBatch, SqlError>(int_batches({1, 1})));
  EXPECT_EQ(values_of(*collect(*adapted)), range(0, 2));
}

// A metric and its value share one block: either one kept alone keeps the other readable,
// after the set that registered them is gone.
TEST(ExecMetrics, AMetricAndItsValueEachOutliveTheOther) {
  std::shared_ptr<Count> value;
  MetricRef metric;
  {
    ExecutionPlanMetricsSet set;
    // Registered before the timer, which is why at(0) below finds this counter.
    value = MetricBuilder(set, 0).counter("rows_kept");
    auto timer = MetricBuilder(set, 0).subset_time("kept_time");
    metric = set.clone_inner().metrics().at(0);
    // The timer is updated after its registration and before the snapshot; the sum reads it back
    // in nanoseconds, hence 5.
    timer->add_duration(std::chrono::nanoseconds(5));
    MetricsSet snap = set.clone_inner();
    EXPECT_EQ(snap.sum(MetricKind::Time, "kept_time"), 5u);
  }
  // The set is gone by now. The addition goes through the counter handle and is read through the
  // metric handle, so both must still refer to one live value.
  value->add(3);
  EXPECT_EQ(metric->value(), 3u);
  EXPECT_EQ(metric->to_string(), "rows_kept=3");
  // With the counter handle dropped too, the metric alone has to keep the value alive.
  value.reset();
  EXPECT_EQ(metric->value(), 3u);
  EXPECT_EQ(metric->count->value(), 3u);
}

// A partition's baseline metrics are registered in their order and outlive the set and
// each other as separately made metrics do.
TEST(ExecMetrics, BaselineMetricsInTheirOrderOutliveTheirSet) {
  std::vector<MetricRef> kept;
  std::shared_ptr<Count> rows;
  {
    ExecutionPlanMetricsSet set;
    // Partition 2 rather than 0, so that a partition number left at zero would fail the check on
    // each metric below.
    BaselineMetrics baseline(set, 2);
    baseline.record_output(4);
    baseline.elapsed_compute()->add_duration(std::chrono::nanoseconds(7));
    baseline.done();
    rows = baseline.output_rows();
    // These handles are copied out while the set lives; the set and the baseline are both
    // destroyed at the closing brace.
    kept = set.clone_inner().metrics();
  }
  ASSERT_EQ(kept.size(), 4u);
  const std::pair<MetricKind, const char*> expected[] = {{MetricKind::StartTimestamp, "start_timestamp"},
                                                         {MetricKind::EndTimestamp, "end_timestamp"},
                                                         {MetricKind::ElapsedCompute, "elapsed_compute"},
                                                         {MetricKind::OutputRows, "output_rows"}};
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->kind, expected[i].first);
    EXPECT_EQ(kept[i]->name, expected[i].second);
    EXPECT_EQ(kept[i]->partition, std::optional<size_t>(2));
    EXPECT_TRUE(kept[i]->labels.empty());
  }
  // The end time is compared with >= because both stamps may fall on the same clock reading.
  EXPECT_NE(kept[0]->value(), 0u);
  EXPECT_GE(kept[1]->value(), kept[0]->value());
  EXPECT_EQ(kept[2]->value(), 7u);
  rows->add(1);
  rows.reset();
  // Cutting to three drops output_rows, and erasing the first two drops both timestamps. Only
  // elapsed_compute is left, and its 7 ns must survive the release of its neighbours.
  kept.resize(3);
  kept.erase(kept.begin(), kept.begin() + 2);
  EXPECT_EQ(kept[0]->value(), 7u);
}

// A set holds any number of metrics registered from many threads at once, in the order each
// thread registered them, past what it holds in itself and past one chunk of its blocks'
// memory; each stays readable while a handle to it lives, after the set and the rest go.
TEST(ExecMetrics, ManyMetricsFromManyThreadsAllOutliveTheirSet) {
  constexpr size_t kThreads = 6;
  constexpr size_t kEach = 12;
  // Sized up front to 6 * 12 = 72 slots. Each thread writes only its own twelve, from t * 12 on,
  // so the vector needs no lock; growing it from the threads would be a data race.
  std::vector<std::shared_ptr<Count>> counts(kThreads * kEach);
  MetricRef last_baseline;
  std::vector<MetricRef> all;
  {
    ExecutionPlanMetricsSet set;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kEach; ++i) {
          counts[t * kEach + i] =
              MetricBuilder(set, t).with_label({"thread", std::to_string(t)}).counter("count_of_the_rows_" + std::to_string(i));
          // Adds four baseline metrics after each counter, so one pass registers five. The row
          // counts recorded across all threads are 0..71, each once.
          BaselineMetrics(set, t).record_output(t * kEach + i);
        }
      });
    }
    // The threads hold references to the set and to counts, so they must be joined before either
    // is read and before the set goes out of scope.
    for (auto& th : threads) th.join();
    // A block larger than a chunk gets one of its own; the next ones go on after it.
    auto big = set.make_block<std::array<uint64_t, 1024>>();
    // The block's memory arrives zeroed. The 9 written next is read again after further
    // registrations, to show that they do not overlap it.
    EXPECT_EQ((*big)[1023], 0u);
    (*big)[1023] = 9;
    // Registered last and from this thread alone, so it must be the final entry. It is taken off
    // both lists again, to leave just the threads' metrics for the counts that follow.
    counts.push_back(MetricBuilder(set, kThreads).counter("after_the_big_block"));
    all = set.clone_inner().metrics();
    EXPECT_EQ((*big)[1023], 9u);
    ASSERT_EQ(all.back()->name, "after_the_big_block");
    all.pop_back();
    // 72 passes with one counter and four baseline metrics each make 360.
    ASSERT_EQ(all.size(), kThreads * kEach * 5);
    for (size_t t = 0; t < kThreads; ++t) {
      std::vector<std::string> names;
      for (const auto& m : all) {
        // How the threads interleave is open, so the order is checked within one partition at a
        // time; the partition number equals the thread number.
        if (m->partition == t && m->kind == MetricKind::Count) names.push_back(m->name);
      }
      ASSERT_EQ(names.size(), kEach);
      for (size_t i = 0; i < kEach; ++i) EXPECT_EQ(names[i], "count_of_the_rows_" + std::to_string(i));
    }
    // The sum of 0..71 is 72 * 71 / 2 = 2556.
    EXPECT_EQ(set.clone_inner().output_rows(), kThreads * kEach * (kThreads * kEach - 1) / 2);
    // Whichever thread finished last, its final registration was a baseline, and output_rows is
    // the fourth and last metric of one.
    last_baseline = all.back();
    counts.pop_back();
  }
  // Writes through the counters after the set is destroyed. Counter i gets i, so the total read
  // through the metric handles must again be 2556.
  for (size_t i = 0; i < counts.size(); ++i) counts[i]->add(i);
  uint64_t counted = 0;
  for (const auto& m : all) {
    if (m->kind != MetricKind::Count) continue;
    ASSERT_EQ(m->labels.size(), 1u);
    EXPECT_EQ(m->labels[0].value, std::to_string(*m->partition));
    counted += m->value();
  }
  EXPECT_EQ(counted, counts.size() * (counts.size() - 1) / 2);
  // Releases every other handle, leaving last_baseline as the only one that keeps its metric
  // readable.
  counts.clear();
  all.clear();
  EXPECT_EQ(last_baseline->kind, MetricKind::OutputRows);
  // Which pass came last is open, but each recorded a row count below 72.
  EXPECT_LT(last_baseline->value(), kThreads * kEach);
}

// Two partitions register metrics under the same names; sums go by kind and name across
// partitions, while the aggregated set merges them into entries without a partition.
TEST(ExecMetrics, SharedValuesAggregationAndText) {
  ExecutionPlanMetricsSet set;
  BaselineMetrics p0(set, 0);
  BaselineMetrics p1(set, 1);
  p0.record_output(3);
  p1.record_output(4);
  auto iops0 = MetricBuilder(set, 0).counter("iops");
  auto iops1 = MetricBuilder(set, 1).counter("iops");
  auto other = MetricBuilder(set, 0).counter("bytes_read");
  iops0->add(2);
  iops1->add(5);
  other->add(7);
  auto wait = MetricBuilder(set, 0).subset_time("task_wait_time");
  wait->add_duration(std::chrono::microseconds(1500));
  auto peak = MetricBuilder(set, 0).gauge("peak");
  peak->set_max(9);
  // A lower value must not replace the maximum, so the gauge stays at 9.
  peak->set_max(4);
  EXPECT_EQ(peak->value(), 9u);

  // The set shows the very objects handed out: later updates are seen in a new snapshot.
  MetricsSet snap = set.clone_inner();
  EXPECT_EQ(snap.output_rows(), 7u);
  // 2 from partition 0 and 5 from partition 1. The bytes_read counter has the same kind but
  // another name, and must stay out of this sum.
  EXPECT_EQ(snap.sum(MetricKind::Count, "iops"), 7u);
  EXPECT_EQ(snap.sum(MetricKind::Count, "bytes_read"), 7u);
  // A metric that was never registered sums to nullopt, which keeps it apart from one that counted
  // zero.
  EXPECT_EQ(snap.sum(MetricKind::Count, "missing"), std::nullopt);
  EXPECT_EQ(snap.sum(MetricKind::SpillCount), std::nullopt);
  iops0->add(1);
  EXPECT_EQ(set.clone_inner().sum(MetricKind::Count, "iops"), 8u);

  // Start times are recorded when the baseline is made; the end time once, by done().
  EXPECT_NE(snap.sum(MetricKind::StartTimestamp), std::nullopt);
  p0.done();
  MetricsSet agg = set.clone_inner().aggregate_by_name();
  size_t ends = 0;
  for (const auto& m : agg.metrics()) {
    EXPECT_EQ(m->partition, std::nullopt);
    if (m->kind == MetricKind::EndTimestamp) ++ends;
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(agg.sum(MetricKind::Count, "iops"), 8u);

  std::string text = set.clone_inner().to_string();
  // The text has its own order: output_rows and elapsed_compute lead, the others follow by name.
  // So bytes_read comes before iops although it was registered after it. 1500 microseconds print
  // as 1.500ms.
  EXPECT_EQ(text.rfind("output_rows=7, elapsed_compute=", 0), 0u) << text;
  EXPECT_NE(text.find("bytes_read=7, iops=8, peak=9, task_wait_time=1.500ms"), std::string::npos) << text;
  EXPECT_NE(text.find("start_timestamp="), std::string::npos);
  EXPECT_LT(text.find("start_timestamp="), text.find("end_timestamp="));
}

// A do-nothing expression for display checks.
class NamedExpr final : public PhysicalExpr {
 public:
  explicit NamedExpr(std::string n) : n_(std::move(n)) {}
  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return arrow::int64(); }
  Result<bool> nullable(const arrow::Schema&) const override { return false; }
  // Fails rather than returning a made-up value, so a test that evaluates the expression by
  // mistake notices.
  Result<ColumnarValue> evaluate(const arrow::RecordBatch&) const override {
    return std::unexpected(SqlError::internal("not evaluated"));
  }
  std::vector<PhysicalExprRef> children() const override { return {}; }
  // A leaf has no children to replace, so the argument is ignored and an equal node is made from
  // the name.
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef>) const override { return std::make_shared<NamedExpr>(n_); }
  std::string to_string() const override { return n_; }
  // Equality goes by the printed text alone.
  bool equals(const PhysicalExpr& o) const override { return o.to_string() == n_; }

 private:
  std::string n_;
};

TEST(ExecPlan, PartitioningText) {
  // The keys print through their own to_string, in the order given, ahead of the partition count.
  std::vector<PhysicalExprRef> keys = {std::make_shared<NamedExpr>("a@0"), std::make_shared<NamedExpr>("b@1")};
  EXPECT_EQ(Partitioning::round_robin(4).to_string(), "RoundRobinBatch(4)");
  EXPECT_EQ(Partitioning::hash(keys, 8).to_string(), "Hash([a@0, b@1], 8)");
  EXPECT_EQ(Partitioning::unknown(1).to_string(), "UnknownPartitioning(1)");
}

TEST(ExecPlan, DisplayVisitAndCollect) {
  // Partition 0 holds 0 and 1; partition 1 starts at 2 and holds 2, 3 and 4. With the empty node's
  // one partition the union has three, the input_partitions=3 shown below.
  auto mem = memory_plan({int_batches({2}), int_batches({3}, 2)});
  auto u = *UnionExec::try_new({mem, std::make_shared<EmptyExec>(int_schema())});
  // The limit requires a single input partition, so the union's three are merged first.
  auto limit = std::make_shared<GlobalLimitExec>(*RepartitionExec::try_new(u, Partitioning::round_robin(1)), 1, 3);

  EXPECT_EQ(displayable(*limit),
            "GlobalLimitExec: skip=1, fetch=3\n"
            "  RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=3\n"
            "    UnionExec\n"
            "      MemoryExec: partitions=2, partition_sizes=[1, 1]\n"
            "      EmptyExec\n");

  std::vector<std::string> order;
  // Visits a parent before its children, and children from left to right.
  visit_plan(limit, [&](const ExecutionPlan& p) { order.push_back(p.name()); });
  EXPECT_EQ(order, (std::vector<std::string>{"GlobalLimitExec", "RepartitionExec", "UnionExec", "MemoryExec", "EmptyExec"}));

  auto ctx = task_ctx();
  // A second union over the same inputs, because metrics count every run of a node: running the
  // first one here would add five rows to the output_rows=5 checked at the end.
  auto u2 = *UnionExec::try_new({mem, std::make_shared<EmptyExec>(int_schema())});
  EXPECT_EQ(values_of(*collect_plan(u2, ctx)), range(0, 5));  // every partition, in order
  // The repartition reads its inputs at once, so which three of the five rows is open.
  auto limited = values_of(*collect_plan(limit, ctx));
  EXPECT_EQ(limited.size(), 3u);
  std::sort(limited.begin(), limited.end());
  // On sorted values, unique returns the end only when no row came out twice.
  EXPECT_EQ(std::unique(limited.begin(), limited.end()), limited.end());
  for (int64_t v : limited) EXPECT_TRUE(v >= 0 && v < 5) << v;

  // With metrics: every node gets ", metrics=[...]", nodes without metrics an empty list.
  std::string shown = displayable(*limit, DisplayFormatType::Default, true);
  EXPECT_EQ(shown.rfind("GlobalLimitExec: skip=1, fetch=3, metrics=[output_rows=3, elapsed_compute=", 0), 0u) << shown;
  // The leading newline and spaces pin the node's depth in the tree as well as its text.
  EXPECT_NE(shown.find("\n      MemoryExec: partitions=2, partition_sizes=[1, 1], metrics=[]\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n    UnionExec, metrics=[output_rows=5, "), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n');
}

TEST(ExecPlan, TransformDownAndUp) {
  auto empty = std::make_shared<EmptyExec>(int_schema());
  auto coalesce = std::make_shared<CoalesceBatchesExec>(empty, 10);
  ExecutionPlanRef plan = std::make_shared<GlobalLimitExec>(coalesce, 0, 5);

  // A rewrite that changes nothing gives the very same tree back.
  auto same = transform_down(plan, [](ExecutionPlanRef p) -> Result<ExecutionPlanRef> { return p; });
  ASSERT_TRUE(same.has_value());
  // Compares pointers, not contents: an unchanged subtree must be reused, not copied.
  EXPECT_EQ(*same, plan);
  same = transform_up(plan, [](ExecutionPlanRef p) -> Result<ExecutionPlanRef> { return p; });
  EXPECT_EQ(*same, plan);

  // Replacing the leaf rebuilds its ancestors and keeps their settings.
  auto source = memory_plan({int_batches({4, 4})});
  std::vector<std::string> seen;
  // Records each visited node, so that the same rewrite also reveals the order of the walk.
  auto swap_leaf = [&](ExecutionPlanRef p) -> Result<ExecutionPlanRef> {
    seen.push_back(p->name());
    if (p->name() == "EmptyExec") return source;
    return p;
  };
  auto down = transform_down(plan, swap_leaf);
  ASSERT_TRUE(down.has_value());
  // The replacement's own children are walked, not the replacement itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"GlobalLimitExec", "CoalesceBatchesExec", "EmptyExec"}));
  EXPECT_NE(*down, plan);
  EXPECT_EQ(displayable(**down),
            "GlobalLimitExec: skip=0, fetch=5\n"
            "  CoalesceBatchesExec: target_batch_size=10\n"
            "    MemoryExec: partitions=1, partition_sizes=[2]\n");
  // The rebuilt plan also runs: the coalesce gathers all 8 rows, short of its target of 10, and
  // the limit keeps the first 5.
  EXPECT_EQ(values_of(*collect_plan(*down, task_ctx())), range(0, 5));

  // The rewrite appends to this list by reference, so the first walk's names must go before the
  // second.
  seen.clear();
  auto up = transform_up(plan, swap_leaf);
  ASSERT_TRUE(up.has_value());
  // Children come before their parents here, the reverse of the downward walk on this single
  // chain, yet the resulting tree prints the same.
  EXPECT_EQ(seen, (std::vector<std::string>{"EmptyExec", "CoalesceBatchesExec", "GlobalLimitExec"}));
  EXPECT_EQ(displayable(**up), displayable(**down));

  // A node's single child is its one listed child.
  visit_plan(*down, [](const ExecutionPlan& node) {
    const auto children = node.children();
    // A null pointer means the node offers no single child, as a leaf does, and the node is passed
    // over.
    if (const ExecutionPlanRef* only = node.single_child()) {
      ASSERT_EQ(children.size(), 1u) << node.name();
      EXPECT_EQ(*only, children[0]) << node.name();
    }
  });

  // An error from the rewrite ends the walk, at the root or below it.
  auto failed = transform_up(plan, [](ExecutionPlanRef) -> Result<ExecutionPlanRef> {
    return std::unexpected(SqlError::plan("no"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SqlErrorKind::Plan);
  // The two upper nodes pass unchanged before the leaf fails, so the error has to travel back up
  // through both with its message intact.
  auto failed_below = transform_down(plan, [](ExecutionPlanRef p) -> Result<ExecutionPlanRef> {
    if (p->name() == "EmptyExec") return std::unexpected(SqlError::plan("no leaf"));
    return p;
  });
  ASSERT_FALSE(failed_below.has_value());
  EXPECT_EQ(failed_below.error().message(), "no leaf");
}

// A leaf has no inputs and so lists no requirements, while a node with one child lists one
// distribution and one ordering.
TEST(ExecPlan, DefaultsAndContexts) {
  auto coalesce = std::make_shared<CoalesceBatchesExec>(std::make_shared<EmptyExec>(int_schema()), 10);
  auto base = std::make_shared<EmptyExec>(int_schema());
  EXPECT_TRUE(base->required_input_distribution().empty());
  EXPECT_EQ(coalesce->required_input_distribution().size(), 1u);
  EXPECT_EQ(coalesce->required_input_ordering().size(), 1u);
  auto stats = Statistics::new_unknown(*int_schema());
  EXPECT_EQ(stats.column_statistics.size(), 1u);
  // An unknown row count is nullopt, not zero, which would claim an empty result.
  EXPECT_EQ(stats.num_rows.get(), std::nullopt);

  auto cfg = SessionConfig::default_config();
  EXPECT_EQ(cfg.batch_size, 8192u);
  EXPECT_GE(cfg.target_partitions, 1u);
  // Zero partitions could run nothing, so a zero leaves the setting as it was.
  EXPECT_EQ(cfg.with_target_partitions(0).target_partitions, cfg.target_partitions);
  EXPECT_EQ(cfg.with_target_partitions(3).with_batch_size(7).batch_size, 7u);

  auto env = RuntimeEnvBuilder().build();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ((*env)->memory_pool->name(), "UnboundedMemoryPool");
  EXPECT_TRUE((*env)->disk_manager->tmp_files_enabled());
  auto pool = fair_spill_pool(100);
  auto env2 = RuntimeEnvBuilder().with_memory_pool(pool).build();
  // The environment must hold the very pool it was given, since a reservation counts only against
  // the pool it is registered with.
  EXPECT_EQ((*env2)->memory_pool, pool);
}

TEST(ExecPlan, SessionContextsShareTheirState) {
  SessionContext a;
  SessionContext b;
  EXPECT_NE(a.session_id(), b.session_id());
  EXPECT_EQ(a.session_id().size(), 36u);
  // In the 8-4-4-4-12 text form the version digit opens the third group: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(a.session_id()[14], '4');  // a version-4 uuid
  EXPECT_GT(a.session_start_time_ns(), 0);

  // Copying a context makes a second handle on the same state, not a new session: the id, the
  // state pointer and the memory pool all match.
  SessionContext copy = a;
  EXPECT_EQ(copy.session_id(), a.session_id());
  EXPECT_EQ(copy.state_ref(), a.state_ref());
  EXPECT_EQ(copy.state().runtime->memory_pool, a.state().runtime->memory_pool);

  auto task = a.task_ctx();
  EXPECT_EQ(task->session_id(), a.session_id());
  EXPECT_EQ(task->batch_size(), 8192u);
  EXPECT_NE(task->functions().scalar.find("upper"), nullptr);
  EXPECT_EQ(task->memory_pool(), a.state().runtime->memory_pool);

  auto pool = fair_spill_pool(1000);
  // A custom batch size and pool must reach the task context, through which operators see them at
  // run time.
  SessionContext custom(SessionConfig::default_config().with_batch_size(16), *RuntimeEnvBuilder().with_memory_pool(pool).build());
  EXPECT_EQ(custom.task_ctx()->batch_size(), 16u);
  EXPECT_EQ(custom.task_ctx()->memory_pool(), pool);
}

}  // namespace
}  // namespace sql
