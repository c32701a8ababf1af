#include "vimra-sqlplan/execute.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/rt/pool.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/memory_pool.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::range_batch;
using testing::SourceExec;
using testing::SourceSpec;

TEST(MemPoolSize, ParseRule) {
  std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 104857600},
      {"+200", 200},
      {"200", 200},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"200 ", 104857600},
      {" 200", 104857600},
      {"-1", 104857600},
      {"", 104857600},
      {"+", 104857600},
      {"-", 104857600},
      {"++1", 104857600},
      {"0x10", 104857600},
      {"18446744073709551616", 104857600},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.value_or("<unset>"));
    EXPECT_EQ(parse_mem_pool_size(text), want);
    EXPECT_EQ(resolved_pool_bytes(PlanRunOptions{}, PlanRunEnv{text, std::nullopt}), want);
  }
  PlanRunOptions explicit_size;
  explicit_size.pool_bytes = 7;
  EXPECT_EQ(resolved_pool_bytes(explicit_size, PlanRunEnv{"+200", std::nullopt}), 7u);
}

TEST(SqlContext, ChoiceBetweenSharedAndFresh) {
  const PlanRunEnv clean;
  PlanRunOptions spill;
  spill.spill_enabled = true;
  const auto* plain = sql_context_for(PlanRunOptions{}, clean).state_ref().get();
  const auto* spilling = sql_context_for(spill, clean).state_ref().get();
  ASSERT_NE(plain, spilling);

  enum Want { Plain, Spilling, Fresh };
  struct Case {
    const char* name;
    std::optional<uint64_t> pool;
    std::optional<size_t> partitions;
    bool spill;
    PlanRunEnv env;
    Want want;
  };
  std::vector<Case> cases = {
      {"default", {}, {}, false, {}, Plain},
      {"spill", {}, {}, true, {}, Spilling},
      {"spill bypassed by an empty value", {}, {}, true, {std::nullopt, ""}, Plain},
      {"spill bypassed by any value", {}, {}, true, {std::nullopt, "0"}, Plain},
      {"bypass without spill", {}, {}, false, {std::nullopt, "1"}, Plain},
      {"explicit default pool", 104857600, {}, true, {}, Spilling},
      {"pool one byte more", 104857601, {}, false, {}, Fresh},
      {"pool from env", {}, {}, true, {"+200", std::nullopt}, Fresh},
      {"bad env pool is the default", {}, {}, true, {"200 ", std::nullopt}, Spilling},
      {"env pool equal to the default", {}, {}, false, {"104857600", std::nullopt}, Plain},
      {"partitions", {}, 4, false, {}, Fresh},
      {"partitions 0", {}, 0, true, {}, Fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRunOptions o;
    o.pool_bytes = c.pool;
    o.partitions = c.partitions;
    o.spill_enabled = c.spill;
    auto a = sql_context_for(o, c.env);
    auto b = sql_context_for(o, c.env);
    switch (c.want) {
      case Plain:
        EXPECT_EQ(a.state_ref().get(), plain);
        EXPECT_EQ(a.session_id(), b.session_id());
        break;
      case Spilling:
        EXPECT_EQ(a.state_ref().get(), spilling);
        break;
      case Fresh:
        EXPECT_NE(a.state_ref().get(), plain);
        EXPECT_NE(a.state_ref().get(), spilling);
        EXPECT_NE(a.state_ref().get(), b.state_ref().get());  // a new one on every call
        break;
    }
  }
}

TEST(SqlContext, FreshContextsCarryTheirSettings) {
  const PlanRunEnv clean;
  PlanRunOptions o;
  o.partitions = 4;
  EXPECT_EQ(build_sql_context(o, clean).state().config.target_partitions, 4u);
  o.partitions = 0;
  EXPECT_EQ(build_sql_context(o, clean).state().config.target_partitions, rt::processor_count());

  // A spilling pool refuses what is beyond its size; the disk manager allows 100 GiB.
  PlanRunOptions spill;
  spill.spill_enabled = true;
  spill.pool_bytes = 1000;
  auto ctx = sql_context_for(spill, clean);
  auto runtime = ctx.state().runtime;
  ASSERT_NE(runtime->disk_manager, nullptr);
  EXPECT_TRUE(runtime->disk_manager->tmp_files_enabled());
  EXPECT_EQ(runtime->disk_manager->max_temp_directory_size(), 107374182400ull);
  {
    auto r = sql::MemoryConsumer("probe").with_can_spill(true).register_with(runtime->memory_pool);
    EXPECT_FALSE(r.try_grow(1001).has_value());
    EXPECT_TRUE(r.try_grow(1000).has_value());
  }
  // Without spilling a pool size only forces a fresh context: no limit.
  PlanRunOptions no_spill;
  no_spill.pool_bytes = 1000;
  auto plain = sql_context_for(no_spill, clean);
  auto r = sql::MemoryConsumer("probe").with_can_spill(true).register_with(plain.state().runtime->memory_pool);
  EXPECT_TRUE(r.try_grow(1 << 20).has_value());
}

TEST(SqlContext, EnvironmentIsReadAtEachCall) {
  ::unsetenv("VIMRA_MEM_POOL_SIZE");
  ::unsetenv("VIMRA_BYPASS_SPILLING");
  PlanRunOptions spill;
  spill.spill_enabled = true;
  EXPECT_TRUE(spilling_wanted(spill));
  EXPECT_EQ(resolved_pool_bytes(spill), 104857600u);
  ::setenv("VIMRA_BYPASS_SPILLING", "", 1);
  ::setenv("VIMRA_MEM_POOL_SIZE", "+200", 1);
  EXPECT_FALSE(spilling_wanted(spill));
  EXPECT_EQ(resolved_pool_bytes(spill), 200u);
  ::setenv("VIMRA_BYPASS_SPILLING", "\xff", 1);  // not text: as if unset
  EXPECT_TRUE(spilling_wanted(spill));
  ::unsetenv("VIMRA_MEM_POOL_SIZE");
  ::unsetenv("VIMRA_BYPASS_SPILLING");
}

// A task context shares its session's function registry instead of copying it, and holds
// the session's state: a stream that outlives the session (the usual case: a fresh session
// per execution) still resolves its functions.
TEST(TaskContext, SharesTheSessionsFunctionsAndOutlivesIt) {
  PlanRunOptions o;
  o.partitions = 3;  // a session of its own, not the shared one
  o.batch_rows = 100;
  sql::TaskContextRef task;
  {
    auto ctx = sql_context_for(o, PlanRunEnv{});
    task = task_context_for(ctx, o);
    EXPECT_EQ(&task->functions(), &ctx.state_ref()->functions);
    EXPECT_EQ(task->session_id(), ctx.session_id());
  }
  EXPECT_NE(task->functions().scalar.find("upper"), nullptr);
  EXPECT_EQ(task->batch_size(), 100u);
  EXPECT_EQ(task->session_config().target_partitions, 3u);
}

TEST(TaskContext, BatchRowsApplyToOneExecutionOnly) {
  PlanRunOptions o;
  o.batch_rows = 1024;
  auto ctx = sql_context_for(o, PlanRunEnv{});
  EXPECT_EQ(task_context_for(ctx, o)->batch_size(), 1024u);
  EXPECT_EQ(ctx.state().config.batch_size, 8192u);
  EXPECT_EQ(task_context_for(ctx, PlanRunOptions{})->batch_size(), 8192u);

  auto source = SourceExec::make(SourceSpec{});
  ASSERT_TRUE(execute_plan(source, o, PlanRunEnv{}).has_value());
  EXPECT_EQ(source->last_batch_size.load(), 1024u);
  EXPECT_EQ(sql_context_for(PlanRunOptions{}, PlanRunEnv{}).state().config.batch_size, 8192u);
}

struct ListenerLog {
  int calls = 0;
  int batches_seen_at_call = -1;
  PlanRunSummary last;
};

PlanRunOptions listening(ListenerLog& log, const int& batches_read) {
  PlanRunOptions o;
  o.summary_listener = std::make_shared<const PlanRunListener>([&log, &batches_read](const PlanRunSummary& s) {
    ++log.calls;
    log.batches_seen_at_call = batches_read;
    log.last = s;
  });
  return o;
}

TEST(ExecutePlan, SummaryOnceAtTheEnd) {
  // Two nodes count iops 3 and 4; other names go to other_counts; a time named like a
  // count is not a count.
  SourceSpec child_spec;
  child_spec.counts = {{"iops", 4}, {"rows_scanned", 10}, {"bytes_read", 100}};
  auto child = SourceExec::make(child_spec);
  register_time_metric(child->metric_set(), "requests", 0)->add_duration(std::chrono::nanoseconds(9));
  SourceSpec root_spec;
  root_spec.partitions = {{range_batch(0, 2), range_batch(2, 1), range_batch(3, 2)}};
  root_spec.counts = {{"iops", 3}, {"rows_scanned", 1}, {"index_comparisons", 2}};
  root_spec.children = {child};
  auto root = SourceExec::make(root_spec);

  ListenerLog log;
  int read = 0;
  auto stream = execute_plan(root, listening(log, read), PlanRunEnv{});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->schema(), root->schema());
  for (;;) {
    auto item = (*stream)->next();
    if (item.has_value() && !item->has_value()) break;
    ++read;
  }
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.batches_seen_at_call, 3);  // after the last batch, before the end
  EXPECT_EQ(log.last.iops, 7u);
  EXPECT_EQ(log.last.bytes_read, 100u);
  EXPECT_EQ(log.last.index_comparisons, 2u);
  EXPECT_EQ(log.last.requests, 0u);
  EXPECT_EQ(log.last.other_counts, (std::unordered_map<std::string, size_t>{{"rows_scanned", 11}}));
  EXPECT_FALSE((*stream)->next()->has_value());
  EXPECT_EQ(log.calls, 1);

  // Every item is the plan stream's: an error is passed on and triggers no summary; the
  // batches after it follow when the plan's stream gives them, and the summary comes once,
  // when the plan's stream reports its end.
  for (bool goes_on : {false, true}) {
    SCOPED_TRACE(goes_on ? "a plan stream that goes on" : "a plan stream ended by its error");
    SourceSpec failing_spec;
    failing_spec.partitions = {{range_batch(0, 2), std::unexpected(sql::SqlError::execution("mid")), range_batch(2, 2)}};
    failing_spec.after = goes_on ? rt::AfterError::GoOn : rt::AfterError::End;
    ListenerLog failed_log;
    int failed_read = 0;
    auto failing = execute_plan(SourceExec::make(failing_spec), listening(failed_log, failed_read), PlanRunEnv{});
    ASSERT_TRUE(failing.has_value());
    EXPECT_TRUE((*failing)->next()->has_value());
    EXPECT_FALSE((*failing)->next().has_value());
    EXPECT_EQ(failed_log.calls, 0);
    if (goes_on) {
      EXPECT_TRUE((*failing)->next()->has_value());
    }
    EXPECT_FALSE((*failing)->next()->has_value());
    EXPECT_EQ(failed_log.calls, 1);
  }
}

TEST(ExecutePlan, NoSummaryWhenDroppedEarlyOrNotStarted) {
  SourceSpec spec;
  spec.partitions = {{range_batch(0, 2), range_batch(2, 2)}};
  ListenerLog log;
  int read = 0;
  {
    auto stream = execute_plan(SourceExec::make(spec), listening(log, read), PlanRunEnv{});
    ASSERT_TRUE((*stream)->next()->has_value());
  }
  EXPECT_EQ(log.calls, 0);

  spec.execute_error = sql::SqlError::execution("cannot start");
  auto failed = execute_plan(SourceExec::make(spec), listening(log, read), PlanRunEnv{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::Execution);
  EXPECT_NE(failed.error().to_string().find("cannot start"), std::string::npos);
  EXPECT_EQ(log.calls, 0);

  // Only single-partition plans run; nothing is started for another count.
  SourceSpec two;
  two.partitions = {{}, {}};
  auto source = SourceExec::make(two);
  EXPECT_FALSE(execute_plan(source, PlanRunOptions{}, PlanRunEnv{}).has_value());
  EXPECT_EQ(source->executions.load(), 0);
}

// Engine code reading a plan's output the usual way: its errors propagate as engine errors.
Result<size_t> count_rows(sql::RecordBatchStream& stream) {
  size_t rows = 0;
  while (auto batch = VIMRA_TRY(stream.next())) rows += static_cast<size_t>(batch->num_rows());
  return rows;
}

// An engine error raised below SQL operators (here a repartition, which reads its inputs on
// tasks of its own and hands their items over a channel) reaches the engine code running the
// plan as an execution error holding its display text: only the text crosses the SQL layer,
// so even a retryable commit conflict arrives as an `Execution` error.
TEST(ExecutePlan, EngineErrorRaisedInsidePlanComesBackAsItsText) {
  const VimraError conflict = VimraError::retryable_commit_conflict(9, "another writer won");
  SourceSpec spec;
  spec.partitions = {{range_batch(0, 2)}, {range_batch(2, 2), std::unexpected(conflict.into_sql_engine_error())}};
  auto repartition = sql::RepartitionExec::try_new(SourceExec::make(spec), sql::Partitioning::round_robin(1));
  ASSERT_TRUE(repartition.has_value());
  auto plan = std::make_shared<sql::CoalesceBatchesExec>(*repartition, 1024);

  auto stream = execute_plan(plan, PlanRunOptions{}, PlanRunEnv{});
  ASSERT_TRUE(stream.has_value());
  auto rows = count_rows(**stream);
  ASSERT_FALSE(rows.has_value());
  const VimraError& seen = rows.error();
  EXPECT_EQ(seen.kind(), VimraError::Kind::Execution);
  EXPECT_EQ(seen.message(), "Execution error: " + conflict.to_string());
  EXPECT_EQ(seen.to_string().rfind("Query Execution error: Execution error: Retryable commit conflict for version 9: "
                                   "another writer won, ",
                                   0),
            0u);
  EXPECT_EQ(seen.find(VimraError::Kind::RetryableCommitConflict), nullptr);
}

}  // namespace
}  // namespace vimra::sqlplan
