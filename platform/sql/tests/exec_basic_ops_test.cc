#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/rt/clock.h"
#include "platform/rt/pool.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/tests/exec_test_util.h"

namespace sql {
namespace {

using namespace sql::exec_testing;

TEST(ExecGlobalLimit, SkipAndFetch) {
  // Input rows 0..11 in batches of 3, 4 and 5.
  struct Case {
    size_t skip;
    std::optional<size_t> fetch;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {0, std::nullopt, range(0, 12)},
      {0, 0, {}},
      {0, 3, range(0, 3)},          // exactly the first batch
      {2, 3, range(2, 5)},          // across a batch boundary
      {3, 4, range(3, 7)},          // exactly the second batch
      {1, 10, range(1, 11)},        // through all three
      {5, 100, range(5, 12)},       // fetch beyond the input
      {11, std::nullopt, {11}},     // the last row
      {12, std::nullopt, {}},       // skip all
      {20, 1, {}},                  // skip beyond the input
  };
  auto ctx = task_ctx();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "skip=" << c.skip << " fetch=" << (c.fetch ? std::to_string(*c.fetch) : "None"));
    auto limit = std::make_shared<GlobalLimitExec>(memory_plan({int_batches({3, 4, 5})}), c.skip, c.fetch);
    auto out = collect_plan(limit, ctx);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(values_of(*out), c.want);
    for (const auto& b : *out) EXPECT_GT(b.num_rows(), 0);
    EXPECT_EQ(limit->metrics()->output_rows(), c.want.size());
    auto stats = limit->statistics();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->num_rows.get(), c.want.size());
    EXPECT_TRUE(stats->num_rows.is_exact());
  }
}

// A take above a coalesce (and a top-k under it) asks whether the batch it holds is the
// last: the hints must never say fewer batches are left than come.
TEST(ExecCoalesceBatches, TellsHowManyBatchesAreLeft) {
  auto ctx = task_ctx();
  auto pulls = [&](const ExecutionPlanRef& plan) {
    auto stream = plan->execute(0, ctx);
    EXPECT_TRUE(stream.has_value());
    std::vector<rt::SizeHint> seen{(*stream)->size_hint()};
    for (;;) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item.has_value());
      if (!item.has_value() || !*item) break;
      seen.push_back((*stream)->size_hint());
    }
    return seen;
  };
  using H = rt::SizeHint;
  // Gathered to the end: nothing is left after the one batch.
  EXPECT_EQ(pulls(std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({1, 2})}), 10)),
            (std::vector<H>{{0, 2}, {0, 0}}));
  // Cut at the target: as many more as the input still holds.
  EXPECT_EQ(pulls(std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({2, 2, 2})}), 2)),
            (std::vector<H>{{0, 3}, {0, 2}, {0, 1}, {0, 0}}));
  // A fetch that is met ends it at once.
  EXPECT_EQ(pulls(std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({2, 2, 2})}), 2, 2)),
            (std::vector<H>{{0, 3}, {0, 0}}));
  // A top-k knows its batches once it has sorted; before, it cannot tell.
  auto key = physical_col(int_schema()->field(0)->name(), *int_schema());
  ASSERT_TRUE(key.has_value());
  auto topk = SortExec::try_new({PhysicalSortExpr{*key, SortOptions{false, false}}}, memory_plan({int_batches({3, 4})}), 5);
  ASSERT_TRUE(topk.has_value());
  EXPECT_EQ(pulls(*topk), (std::vector<H>{{}, {0, 0}}));
  EXPECT_EQ(pulls(std::make_shared<CoalesceBatchesExec>(*topk, 10)), (std::vector<H>{{}, {0, 0}}));
}

TEST(ExecGlobalLimit, StopsReadingOnceFetched) {
  auto source = std::make_shared<CountingExec>(int_batches({2, 2, 2, 2}));
  auto limit = std::make_shared<GlobalLimitExec>(source, 1, 3);
  auto out = collect_plan(limit, task_ctx());
  EXPECT_EQ(values_of(*out), range(1, 4));
  EXPECT_EQ(source->pulls->load(), 2u);  // the two batches that hold rows 1..3, nothing after

  auto none = std::make_shared<CountingExec>(int_batches({2}));
  EXPECT_TRUE(collect_plan(std::make_shared<GlobalLimitExec>(none, 0, 0), task_ctx())->empty());
  EXPECT_EQ(none->pulls->load(), 0u);

  // A multi-partition input is refused rather than cut to its first partition.
  auto two = std::make_shared<GlobalLimitExec>(memory_plan({int_batches({1}), int_batches({1})}), 0, 5);
  auto r = two->execute(0, task_ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SqlErrorKind::Internal);
  EXPECT_EQ(two->required_input_distribution()[0].kind, Distribution::Kind::SinglePartition);
}

TEST(ExecCoalesceBatches, GathersSmallBatchesAndHonoursFetch) {
  auto ctx = task_ctx();
  struct Case {
    size_t target;
    std::optional<size_t> fetch;
    std::vector<int64_t> sizes;
  };
  // Input batches of 1, 2, 3, 1, 5 rows (values 0..11).
  const Case cases[] = {
      {4, std::nullopt, {6, 6}},
      {1, std::nullopt, {1, 2, 3, 1, 5}},  // already big enough: passed on as they are
      {100, std::nullopt, {12}},           // the rest comes out at the end
      {4, 5, {5}},                         // the fetch cuts the third batch
      {2, 3, {3}},
      {4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "target=" << c.target);
    auto node = std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({1, 2, 3, 1, 5})}), c.target, c.fetch);
    auto out = collect_plan(node, ctx);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(sizes_of(*out), c.sizes);
    int64_t total = 0;
    for (auto n : c.sizes) total += n;
    EXPECT_EQ(values_of(*out), range(0, total));
  }
  // Partitions are coalesced each on their own.
  auto two = std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({1, 1}), int_batches({1, 1}, 2)}), 10);
  EXPECT_EQ(two->properties().partitioning.partition_count(), 2u);
  EXPECT_EQ(sizes_of(*collect_plan(two, ctx)), (std::vector<int64_t>{2, 2}));

  // An input error passes at once. Over an input that reads on, the rows gathered before it
  // come out with the rows after it; over one that ends, the stream ends there.
  for (auto after : {rt::AfterError::GoOn, rt::AfterError::End}) {
    const bool goes_on = after == rt::AfterError::GoOn;
    SCOPED_TRACE(goes_on ? "the input reads on" : "the input ends");
    auto node = std::make_shared<CoalesceBatchesExec>(
        std::make_shared<CountingExec>(int_batches({1, 2, 3}), 1, false, after), 100);
    auto stream = node->execute(0, ctx);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->after_error(), after);
    auto failed = (*stream)->next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("source failed"), std::string::npos);
    auto rest = (*stream)->next();
    ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
    ASSERT_EQ(rest->has_value(), goes_on);
    if (goes_on) {
      EXPECT_EQ(values_of({**rest}), range(0, 6));
      EXPECT_FALSE((*stream)->next()->has_value());
    }
  }

  auto limited = two->with_fetch(3);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ((*limited)->fetch(), 3u);
  EXPECT_EQ((*limited)->display(DisplayFormatType::Default), "CoalesceBatchesExec: target_batch_size=10, fetch=3");
}

TEST(ExecUnionAndRepartition, KeepEveryRow) {
  auto ctx = task_ctx();
  auto nullable = int_schema(true);
  auto left = memory_plan({int_batches({2, 1}), int_batches({3}, 3)});
  auto right = memory_plan({int_batches({4}, 6, nullable)}, nullable);
  auto u = UnionExec::try_new({left, right, std::make_shared<EmptyExec>(int_schema(), 2)});
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  EXPECT_EQ((*u)->properties().partitioning.partition_count(), 5u);
  EXPECT_TRUE((*u)->schema()->field(0)->is_nullable());  // nullable in one input

  auto all = collect_plan(*u, ctx);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(values_of(*all), range(0, 10));
  for (const auto& b : *all) EXPECT_TRUE(b.schema()->equals(*(*u)->schema()));
  EXPECT_EQ((*u)->statistics()->num_rows.get(), 10u);
  EXPECT_FALSE((*u)->execute(5, ctx).has_value());

  auto rr = RepartitionExec::try_new(*u, Partitioning::round_robin(1));
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ((*rr)->properties().partitioning.partition_count(), 1u);
  auto merged = collect_plan(*rr, ctx);
  ASSERT_TRUE(merged.has_value());
  auto v = values_of(*merged);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, range(0, 10));
  EXPECT_EQ((*rr)->metrics()->output_rows(), 10u);

  // An input partition's error ends the merged stream: rows of any partition may come
  // before it, none after it.
  auto failing = std::make_shared<CountingExec>(int_batches({1, 1}, 100), 1);
  auto mixed = *RepartitionExec::try_new(*UnionExec::try_new({left, failing}), Partitioning::round_robin(1));
  auto s = mixed->execute(0, ctx);
  ASSERT_TRUE(s.has_value());
  std::vector<int64_t> got;
  size_t errors = 0;
  for (;;) {
    auto r = (*s)->next();
    if (!r) {
      ++errors;
      EXPECT_EQ(r.error().to_string(), "Execution error: source failed");
      continue;
    }
    if (!*r) break;
    auto v1 = values_of({**r});
    got.insert(got.end(), v1.begin(), v1.end());
  }
  EXPECT_EQ(errors, 1u);
  auto want = range(0, 6);
  want.push_back(100);
  for (int64_t v : got) EXPECT_NE(std::find(want.begin(), want.end(), v), want.end()) << v;
  EXPECT_EQ(std::count(got.begin(), got.end(), 101), 0);  // the failing input is not read past its error

  // A reader that dies is an error of the merged stream, never a silently shorter output.
  auto dying = std::make_shared<CountingExec>(int_batches({1, 1}, 100), 1, /*throws=*/true);
  auto with_dying = *RepartitionExec::try_new(*UnionExec::try_new({left, dying}), Partitioning::round_robin(1));
  auto died = collect_plan(with_dying, ctx);
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().to_string(),
            "Execution error: RepartitionExec: the reader of input partition 2 failed: task panicked: source died");

  // One input partition passes through in order.
  auto single = *RepartitionExec::try_new(memory_plan({int_batches({2, 2, 2})}), Partitioning::round_robin(1));
  EXPECT_TRUE(single->maintains_input_order()[0]);
  EXPECT_EQ(values_of(*collect_plan(single, ctx)), range(0, 6));

  // Inputs that do not line up are refused.
  auto other = memory_plan({}, arrow::schema({arrow::field("v", arrow::utf8())}));
  auto bad = UnionExec::try_new({left, other});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SqlErrorKind::Plan);
  EXPECT_FALSE(UnionExec::try_new({}).has_value());
  auto hash = RepartitionExec::try_new(left, Partitioning::round_robin(4));
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().kind(), SqlErrorKind::NotImplemented);
}

// A source whose every pull takes a while; it counts the pulls under way and its streams
// still alive.
class SlowExec final : public ExecutionPlan {
 public:
  std::shared_ptr<std::atomic<int>> pulling = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);

  std::string name() const override { return "SlowExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override { return shared_from_this(); }
  Result<SendableRecordBatchStream> execute(size_t, const TaskContextRef&) const override {
    ++*streams;
    auto alive = std::shared_ptr<void>(nullptr, [streams = streams](void*) { --*streams; });
    return stream_from_fn(int_schema(), [pulling = pulling, alive]() -> BatchResult {
      ++*pulling;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --*pulling;
      return std::optional<arrow::RecordBatch>(int_batches({1})[0]);
    });
  }
  std::string display(DisplayFormatType) const override { return "SlowExec"; }

 private:
  PlanProperties props_{EquivalenceProperties(int_schema()), Partitioning::unknown(1), EmissionType::Incremental,
                        Boundedness::Bounded()};
};

TEST(ExecUnionAndRepartition, NoReaderOutlivesTheMergedStream) {
  // Dropped after its first batch, or ended by a failing input: either way every reader has
  // stopped and let its input go once the stream is gone.
  for (bool by_error : {false, true}) {
    auto a = std::make_shared<SlowExec>();
    auto b = std::make_shared<SlowExec>();
    std::vector<ExecutionPlanRef> inputs = {a, b};
    if (by_error) inputs.push_back(std::make_shared<CountingExec>(int_batches({1}), 0));
    auto merged = *RepartitionExec::try_new(*UnionExec::try_new(inputs), Partitioning::round_robin(1));
    {
      auto s = merged->execute(0, task_ctx());
      ASSERT_TRUE(s.has_value());
      if (by_error) {
        while (auto r = (*s)->next()) {
          if (!*r) break;
        }
      } else {
        ASSERT_TRUE((*s)->next().has_value());
      }
    }
    EXPECT_EQ(a->pulling->load() + b->pulling->load(), 0) << "a reader still pulls";
    EXPECT_EQ(a->streams->load() + b->streams->load(), 0) << "a reader still holds its input";
  }
}

// A source of one partition and one batch (its own number) that counts the streams of all
// its kind alive at once, and the most ever alive.
class OneBatchExec final : public ExecutionPlan {
 public:
  struct Live {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
  };
  OneBatchExec(int64_t value, std::shared_ptr<Live> live) : value_(value), live_(std::move(live)) {}

  std::string name() const override { return "OneBatchExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override { return shared_from_this(); }
  Result<SendableRecordBatchStream> execute(size_t, const TaskContextRef&) const override {
    const int now = ++live_->now;
    int most = live_->most.load();
    while (now > most && !live_->most.compare_exchange_weak(most, now)) {
    }
    auto alive = std::shared_ptr<void>(nullptr, [live = live_](void*) { --live->now; });
    return stream_from_fn(int_schema(), [alive, value = value_, done = false]() mutable -> BatchResult {
      if (done) return std::optional<arrow::RecordBatch>();
      done = true;
      // A wait the task pool sees, as a full-text clause's index load is.
      rt::sleep(std::chrono::microseconds(200));
      return std::optional<arrow::RecordBatch>(int_batches({1}, value)[0]);
    });
  }
  std::string display(DisplayFormatType) const override { return "OneBatchExec"; }

 private:
  int64_t value_;
  std::shared_ptr<Live> live_;
  PlanProperties props_{EquivalenceProperties(int_schema()), Partitioning::unknown(1), EmissionType::Incremental,
                        Boundedness::Bounded()};
};

// Thousands of input partitions, flat or as unions of unions each merged on its own (a
// boolean full-text query of many clauses, each a union too), are read by a bounded set of
// readers for the whole execution, the rest waiting their turn without a thread: a reader
// per partition took a thread each and ended the process at 20,000.
TEST(ExecUnionAndRepartition, ManyInputsShareABoundedSetOfReaders) {
  const size_t readers = std::max<size_t>(task_ctx()->session_config().target_partitions, 1);
  struct Case {
    const char* what;
    size_t groups;  // 0: one flat union
    size_t per_group;
  } cases[] = {{"flat", 0, 3000}, {"nested", 60, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto live = std::make_shared<OneBatchExec::Live>();
    int64_t next = 0;
    auto leaves = [&](size_t n) {
      std::vector<ExecutionPlanRef> out;
      for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<OneBatchExec>(next++, live));
      return out;
    };
    ExecutionPlanRef input;
    if (c.groups == 0) {
      input = *UnionExec::try_new(leaves(c.per_group));
    } else {
      std::vector<ExecutionPlanRef> groups;
      for (size_t g = 0; g < c.groups; ++g) {
        groups.push_back(*RepartitionExec::try_new(*UnionExec::try_new(leaves(c.per_group)), Partitioning::round_robin(1)));
      }
      input = *UnionExec::try_new(groups);
    }
    auto merged = *RepartitionExec::try_new(input, Partitioning::round_robin(1));
    const size_t started = rt::TaskPool::global().threads_started();
    auto out = collect_plan(merged, task_ctx());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    auto v = values_of(*out);
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, range(0, next));
    EXPECT_LE(static_cast<size_t>(live->most.load()), readers);
    // The readers, each starting at most one worker while it waits on the channel.
    EXPECT_LE(rt::TaskPool::global().threads_started() - started, readers + 8);
  }
}

std::vector<std::string> text_column(const arrow::RecordBatch& b, size_t col) {
  const auto& a = arrow::as<arrow::StringArray>(*b.column(col));
  std::vector<std::string> out;
  for (int64_t i = 0; i < a.length(); ++i) out.emplace_back(a.value(i));
  return out;
}

TEST(ExecAnalyze, RunsThePlanAndReportsItsMetrics) {
  auto ctx = task_ctx();
  auto make_plan = [] {
    return std::make_shared<GlobalLimitExec>(
        std::make_shared<CoalesceBatchesExec>(memory_plan({int_batches({3, 4, 5})}), 8), 2, 6);
  };
  auto plan = make_plan();
  for (bool verbose : {false, true}) {
    plan = make_plan();  // metrics count every run of a node: one run each
    auto analyze = std::make_shared<AnalyzeExec>(verbose, false, plan, plan->schema());
    EXPECT_TRUE(analyze->schema()->equals(*AnalyzeExec::output_schema()));
    auto out = collect_plan(analyze, ctx);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u);
    const auto& b = (*out)[0];
    EXPECT_EQ(b.schema()->field(0)->name(), "plan_type");
    EXPECT_EQ(b.schema()->field(1)->name(), "plan");
    auto types = text_column(b, 0);
    auto texts = text_column(b, 1);
    if (!verbose) {
      EXPECT_EQ(types, (std::vector<std::string>{"Plan with Metrics"}));
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"Plan with Metrics", "Plan with Full Metrics", "Output Rows", "Duration"}));
      EXPECT_EQ(texts[2], "6");
    }
    const std::string& text = texts[0];
    EXPECT_EQ(text.rfind("GlobalLimitExec: skip=2, fetch=6, metrics=[output_rows=6, ", 0), 0u) << text;
    EXPECT_NE(text.find("\n  CoalesceBatchesExec: target_batch_size=8, metrics=[output_rows="), std::string::npos) << text;
    EXPECT_NE(text.find("\n    MemoryExec: partitions=1, partition_sizes=[3], metrics=[]\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  }

  // The node's own display, as a caller prints the analysed plan.
  auto analyze = std::make_shared<AnalyzeExec>(true, true, plan, plan->schema());
  EXPECT_EQ(displayable(*analyze, DisplayFormatType::Verbose, true).rfind("AnalyzeExec, metrics=[]\n  GlobalLimitExec", 0), 0u);

  // A failing input: the error is passed on and the stream ends after it.
  auto failing = std::make_shared<AnalyzeExec>(false, false, std::make_shared<CountingExec>(int_batches({1, 1}), 1),
                                               AnalyzeExec::output_schema());
  auto s = failing->execute(0, ctx);
  ASSERT_TRUE(s.has_value());
  auto first = (*s)->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "Execution error: source failed");
  auto after = (*s)->next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(ExecBasicOps, DisplayTexts) {
  auto mem = memory_plan({int_batches({1})});
  std::vector<std::pair<ExecutionPlanRef, std::string>> cases = {
      {std::make_shared<EmptyExec>(int_schema()), "EmptyExec"},
      {std::make_shared<CoalesceBatchesExec>(mem, 8192), "CoalesceBatchesExec: target_batch_size=8192"},
      {std::make_shared<GlobalLimitExec>(mem, 1, 10), "GlobalLimitExec: skip=1, fetch=10"},
      {std::make_shared<GlobalLimitExec>(mem, 0, std::nullopt), "GlobalLimitExec: skip=0, fetch=None"},
      {*UnionExec::try_new({mem, mem}), "UnionExec"},
      {*RepartitionExec::try_new(mem, Partitioning::round_robin(1)),
       "RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=1"},
  };
  for (const auto& [plan, text] : cases) {
    EXPECT_EQ(plan->display(DisplayFormatType::Default), text);
    EXPECT_EQ(plan->display(DisplayFormatType::Verbose), text);
    // Rebuilding over the same children gives an equal node.
    auto again = plan->with_new_children(plan->children());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->display(DisplayFormatType::Default), text);
  }
  auto tree = std::make_shared<GlobalLimitExec>(
      *RepartitionExec::try_new(std::make_shared<CoalesceBatchesExec>(mem, 8, 2), Partitioning::round_robin(1)), 1,
      std::nullopt);
  EXPECT_EQ(displayable(*tree, DisplayFormatType::TreeRender),
            "GlobalLimitExec\nskip=1\nfetch=None\n"
            "  RepartitionExec\n  partitioning=RoundRobinBatch(1)\n  input_partitions=1\n"
            "    CoalesceBatchesExec\n    target_batch_size=8\n    fetch=2\n"
            "      MemoryExec\n      partitions=1\n      partition_sizes=[1]\n");
  EXPECT_FALSE(std::make_shared<GlobalLimitExec>(mem, 0, 1)->with_new_children({}).has_value());
  EXPECT_FALSE(std::make_shared<EmptyExec>(int_schema())->execute(1, task_ctx()).has_value());
}

}  // namespace
}  // namespace sql
