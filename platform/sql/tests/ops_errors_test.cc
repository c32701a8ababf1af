// Failures inside the operators: an input's error reaches the consumer unchanged, and
// operators that hold rows stop at the session's memory limit instead of growing past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/tests/exec_test_util.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using exec_testing::CountingExec;
using exec_testing::int_batches;
using exec_testing::int_schema;

using Build = std::function<Result<ExecutionPlanRef>(ExecutionPlanRef in)>;

// Runs single operators and a small pipeline over an input that fails partway, or over a memory
// pool that is too small, and checks what the consumer sees. operators() returns named builders
// that wrap whatever input plan they are given, so each test picks the input and loops over the
// names. The error tests feed a CountingExec whose second pull fails; the memory tests feed plain
// sources and set the limit through the TaskContext. The names matter: the pipeline looks its
// stages up by them, and the memory test skips operators by them.
std::vector<std::pair<std::string, Build>> operators() {
  auto s = int_schema();
  auto v = [s] { return testing::column("v", *s); };
  // The factories return results of different plan types; this turns them into the one result type
  // Build requires and hands a construction error on.
  auto up = [](auto r) -> Result<ExecutionPlanRef> {
    return ExecutionPlanRef(VIMRA_TRY(std::move(r)));
  };
  return {
      {"filter", [=](ExecutionPlanRef in) { return up(FilterExec::try_new(testing::phys(is_not_null(col("v")), *s), in)); }},
      {"projection", [=](ExecutionPlanRef in) { return up(ProjectionExec::try_new({{v(), "v"}}, in)); }},
      {"sort", [=](ExecutionPlanRef in) { return up(SortExec::try_new({PhysicalSortExpr{v(), {}}}, in)); }},
      {"top-k", [=](ExecutionPlanRef in) { return up(SortExec::try_new({PhysicalSortExpr{v(), {}}}, in, 2)); }},
      {"aggregate",
       [=](ExecutionPlanRef in) {
         auto a = AggregateFunctionExpr::try_new(AggregateKind::Count, {}, false, "n", *s);
         return up(AggregateExec::try_new(AggregateMode::Single, {{v(), "g"}}, {*a}, in));
       }},
      {"join build side",
       [=](ExecutionPlanRef in) {
         // The other side holds 0, 1 and 2, so a full join over an input starting with 0..3 has
         // matched rows and an unmatched one when the error arrives.
         auto other = testing::source(s, {int_batches({3})});
         return up(HashJoinExec::try_new(in, other, {{v(), v()}}, JoinType::Full));
       }},
      {"join probe side",
       [=](ExecutionPlanRef in) {
         auto other = testing::source(s, {int_batches({3})});
         return up(HashJoinExec::try_new(other, in, {{v(), v()}}, JoinType::Full));
       }},
  };
}

TEST(OperatorErrors, InputErrorsPassThrough) {
  for (const auto& [name, build] : operators()) {
    SCOPED_TRACE(name);
    // The first pull gives 0..3 and the second fails, so the filter can already have passed rows
    // on, while the sort is still collecting them.
    auto in = std::make_shared<CountingExec>(int_batches({4, 4, 4}), 1);
    auto plan = build(in);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto r = collect_plan(*plan, testing::task_ctx());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SqlErrorKind::Execution);
    EXPECT_EQ(r.error().message(), "source failed");
  }
}

// The error ends the stream of every operator, and of a pipeline of them: later pulls give
// the end and nothing reads the input past its error.
TEST(OperatorErrors, InputErrorEndsTheStream) {
  auto ops = operators();
  // The table is captured by copy: this lambda is itself stored in `ops`, which grows further
  // below, and its copy holds the operators without the pipeline.
  auto pipeline = [ops](ExecutionPlanRef in) -> Result<ExecutionPlanRef> {
    for (const char* stage : {"sort", "filter", "projection"}) {
      auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.first == stage; });
      auto next = it->second(in);
      if (!next) return next;
      in = *next;
    }
    // A second input with rows 0 and 1 sits beside the failing one, so rows from a healthy source
    // must not keep the stream going after the error.
    auto u = VIMRA_TRY(UnionExec::try_new({in, testing::source(int_schema(), {int_batches({2})})}));
    // Brings the union down to one partition, because the test reads partition 0 alone.
    auto rr = VIMRA_TRY(RepartitionExec::try_new(u, Partitioning::round_robin(1)));
    auto coalesced = std::make_shared<CoalesceBatchesExec>(rr, 3);
    // The two sources hold ten rows at most, so a limit of 100 cannot end the stream before the
    // error does.
    return ExecutionPlanRef(std::make_shared<GlobalLimitExec>(coalesced, 0, 100));
  };
  ops.emplace_back("pipeline", pipeline);
  ops.emplace_back("coalesce", [](ExecutionPlanRef in) -> Result<ExecutionPlanRef> {
    return ExecutionPlanRef(std::make_shared<CoalesceBatchesExec>(in, 3));
  });
  ops.emplace_back("limit", [](ExecutionPlanRef in) -> Result<ExecutionPlanRef> {
    return ExecutionPlanRef(std::make_shared<GlobalLimitExec>(in, 1, 100));
  });
  for (const auto& [name, build] : ops) {
    SCOPED_TRACE(name);
    // Batches 0..3, 4..7 with the error between them.
    auto in = std::make_shared<CountingExec>(int_batches({4, 4}), 1);
    auto plan = build(in);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    ASSERT_EQ((*plan)->properties().partitioning.partition_count(), 1u);
    auto s = (*plan)->execute(0, testing::task_ctx());
    ASSERT_TRUE(s.has_value());
    std::optional<SqlError> error;
    // An operator may give rows before the error, but not the end. The bound of ten pulls turns a
    // stream that never fails into a test failure instead of a hang.
    for (int i = 0; i < 10 && !error; ++i) {
      auto r = (*s)->next();
      if (!r) error = r.error();
      else ASSERT_TRUE(r->has_value()) << "the stream ended without the error";
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SqlErrorKind::Execution);
    EXPECT_EQ(error->message(), "source failed");
    // A value holding no batch means the end. Neither a repeated error nor rows held back from
    // before the error, such as the sort's 0..3, may appear here.
    for (int i = 0; i < 3; ++i) {
      auto r = (*s)->next();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(in->pulls->load(), 2u);  // the first batch and the error, nothing after
  }
}

TEST(OperatorErrors, RowHoldingOperatorsRespectTheMemoryLimit) {
  auto ctx = std::make_shared<TaskContext>(
      "test", SessionConfig::default_config(),
      *RuntimeEnvBuilder().with_memory_pool(fair_spill_pool(64)).build(), FunctionRegistry{});
  for (const auto& [name, build] : operators()) {
    // The first two hold no rows between pulls, and in the third the large input is only probed
    // against a build side of three rows.
    if (name == "filter" || name == "projection" || name == "join probe side") continue;
    SCOPED_TRACE(name);
    // One batch of 1000 int64 values takes 8000 bytes, far beyond the pool's 64.
    auto plan = build(testing::source(int_schema(), {int_batches({1000, 1000})}));
    ASSERT_TRUE(plan.has_value());
    auto r = collect_plan(*plan, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), SqlErrorKind::ResourcesExhausted) << r.error().to_string();
  }
}

// The join's table is held beside its rows: a pool that has room for the rows alone refuses it.
TEST(OperatorErrors, JoinTableCountsAgainstTheLimit) {
  auto s = int_schema();
  auto left = int_batches({1000});
  // The limit is set from the measured size of the batch, so the extra room is what decides
  // between the two outcomes.
  const auto rows_bytes = static_cast<size_t>(left[0].memory_size());
  auto v = testing::column("v", *s);
  // With 100 spare bytes the 1000 rows fit but their table does not; with 65536 both fit and the
  // join must succeed.
  for (size_t room : {size_t{100}, size_t{1} << 16}) {
    SCOPED_TRACE(room);
    auto ctx = std::make_shared<TaskContext>(
        "test", SessionConfig::default_config(),
        *RuntimeEnvBuilder().with_memory_pool(fair_spill_pool(rows_bytes + room)).build(), FunctionRegistry{});
    auto join = HashJoinExec::try_new(testing::source(s, {left}), testing::source(s, {int_batches({3})}), {{v, v}},
                                      JoinType::Inner);
    ASSERT_TRUE(join.has_value());
    auto r = collect_plan(*join, ctx);
    if (room == 100) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), SqlErrorKind::ResourcesExhausted) << r.error().to_string();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Of the build rows 0..999 only 0, 1 and 2 have a partner on the right.
      EXPECT_EQ(exec_testing::values_of(*r), (std::vector<int64_t>{0, 1, 2}));
    }
  }
}

}  // namespace
}  // namespace sql
