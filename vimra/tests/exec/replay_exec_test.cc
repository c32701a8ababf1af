#include "vimra/exec/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/rt/pool.h"
#include "platform/sql/exec/context.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// A source that can be executed once only: a second run of the input would fail.
sql::ExecutionPlanRef one_shot_rows() {
  return sqlplan::OneShotExec::make(
      sql::memory_stream(rows_arrow_schema(), {rows(0, 3), rows(3, 4), rows(7, 2), rows(9, 5)}));
}

std::vector<int32_t> ids_of(sql::RecordBatchStream& s) {
  ReadBack r;
  for (;;) {
    auto b = s.next();
    EXPECT_TRUE(b);
    if (!b || !b->has_value()) break;
    add_batch(r, **b);
  }
  return r.ids;
}

TEST(ReplayExec, TwoReadersSeeTheSameBatchesFromOneRunOfTheInput) {
  std::vector<int32_t> all(14);
  for (int32_t i = 0; i < 14; ++i) all[static_cast<size_t>(i)] = i;
  auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  for (auto capacity : {SharedStreamCapacity::unbounded(), SharedStreamCapacity::bounded(1)}) {
    SCOPED_TRACE(capacity.to_string());
    auto replay = ReplayExec::make(capacity, one_shot_rows());
    auto first = replay->execute(0, ctx);
    ASSERT_TRUE(first);
    // The second asks for another partition and still gets the first run's reader.
    auto second = replay->execute(3, ctx);
    ASSERT_TRUE(second);
    std::vector<int32_t> a, b;
    std::thread reader([&] { a = ids_of(**first); });
    b = ids_of(**second);
    reader.join();
    EXPECT_EQ(a, all);
    EXPECT_EQ(b, all);
    auto third = replay->execute(0, ctx);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), sql::SqlErrorKind::Internal);
    EXPECT_NE(third.error().to_string().find("ReplayExec can only be executed twice"), std::string::npos);
  }
  // Bounded: the reader that is ahead waits, on its own thread, until the other reads.
  {
    auto replay = ReplayExec::make(SharedStreamCapacity::bounded(1), one_shot_rows());
    auto first = replay->execute(0, ctx);
    auto second = replay->execute(0, ctx);
    ASSERT_TRUE(first && second);
    std::atomic<int> taken{0};
    std::thread ahead([&] {
      while (auto next = (*first)->next().value()) ++taken;
    });
    while (taken.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(ids_of(**second), all);
    ahead.join();
    EXPECT_GT(taken.load(), 1);
  }
  // Unbounded: one reader may finish before the other starts.
  auto replay = ReplayExec::make(SharedStreamCapacity::unbounded(), one_shot_rows());
  auto first = replay->execute(0, ctx);
  auto second = replay->execute(0, ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ids_of(**first), all);
  EXPECT_EQ(ids_of(**second), all);
}

// The reader ahead waits for the other, whose task may still be queued: on an elastic pool
// keeping one worker busy, that wait lets the pool start a worker for the other task (a wait
// it did not know of held the one worker for good). Should it not, the test thread reads the
// other side itself, so that the pool's worker is let go and the test ends.
TEST(ReplayExec, ABoundedReaderAheadWaitsAsThePoolKnows) {
  auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  rt::TaskPool pool(rt::TaskPool::Options{.parallelism = 1});
  auto replay = ReplayExec::make(SharedStreamCapacity::bounded(1), one_shot_rows());
  std::shared_ptr<sql::RecordBatchStream> first = std::move(replay->execute(0, ctx).value());
  struct Slot {
    std::mutex mu;
    std::shared_ptr<sql::RecordBatchStream> stream;
  };
  auto second = std::make_shared<Slot>();
  second->stream = std::move(replay->execute(0, ctx).value());
  auto take = [second] {
    std::lock_guard lock(second->mu);
    return std::move(second->stream);
  };
  auto ids = [](const std::shared_ptr<sql::RecordBatchStream>& s) {
    return s ? ids_of(*s) : std::vector<int32_t>{};
  };
  auto a = rt::spawn_on(pool, [first, ids] { return ids(first); });
  auto b = rt::spawn_on(pool, [take, ids] { return ids(take()); });
  const bool ended = a.wait_until(rt::now() + std::chrono::seconds(20));
  if (!ended) (void)ids(take());
  EXPECT_TRUE(ended) << "the reader ahead held the pool's one worker";
  EXPECT_EQ(a.get().value().size(), 14u);
  EXPECT_EQ(b.get().value().size(), ended ? 14u : 0u);
}

// An error of the input reaches both readers at the same place, after the same batches, and
// the input runs once.
TEST(ReplayExec, AnInputErrorReachesBothReadersInPlace) {
  auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  for (auto capacity : {SharedStreamCapacity::unbounded(), SharedStreamCapacity::bounded(1)}) {
    SCOPED_TRACE(capacity.to_string());
    auto pulls = std::make_shared<int>(0);
    auto input = sqlplan::OneShotExec::make(sql::stream_from_fn(rows_arrow_schema(), [pulls]() -> sql::BatchResult {
      switch ((*pulls)++) {
        case 0: return std::optional<arrow::RecordBatch>(rows(0, 3));
        case 1: return std::unexpected(sql::SqlError::internal("the input broke"));
        default: return std::optional<arrow::RecordBatch>();
      }
    }));
    auto replay = ReplayExec::make(capacity, input);
    auto first = replay->execute(0, ctx);
    auto second = replay->execute(0, ctx);
    ASSERT_TRUE(first && second);
    // Taken in turn: with a bound of one the reader ahead waits for the other.
    for (auto* reader : {&*first, &*second}) {
      auto batch = (**reader).next();
      ASSERT_TRUE(batch && batch->has_value());
      EXPECT_EQ((*batch)->num_rows(), 3);
    }
    // Both as external errors with the input's text: the reader that pulled it carries the
    // error itself, the other its Cloned copy.
    for (auto* reader : {&*first, &*second}) {
      auto failed = (**reader).next();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), sql::SqlErrorKind::External);
      EXPECT_NE(failed.error().to_string().find("the input broke"), std::string::npos) << failed.error().to_string();
      const auto* engine = failed.error().external_as<VimraError>();
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(engine->kind() == VimraError::Kind::Cloned, reader == &*second) << engine->to_string();
    }
    EXPECT_EQ(*pulls, 2);
  }
}

TEST(ReplayExec, TextsAndRefusedChildReplacement) {
  auto unbounded = ReplayExec::make(SharedStreamCapacity::unbounded(), one_shot_rows());
  EXPECT_EQ(unbounded->display(sql::DisplayFormatType::Default), "Replay: capacity=Unbounded");
  auto bounded = ReplayExec::make(SharedStreamCapacity::bounded(8), one_shot_rows());
  EXPECT_EQ(bounded->display(sql::DisplayFormatType::Verbose), "Replay: capacity=Bounded(8)");
  EXPECT_EQ(bounded->display(sql::DisplayFormatType::TreeRender), "Replay\ncapacity=Bounded(8)");
  EXPECT_NE(bounded->debug_string().find("ReplayExec { capacity: Bounded(8), input: "), std::string::npos);
  EXPECT_NE(bounded->debug_string().find("InnerState { cached: false, taken: false }"), std::string::npos);
  // A replay over another input would replay the wrong rows: refused, the process goes on.
  auto replaced = unbounded->with_new_children({one_shot_rows()});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), sql::SqlErrorKind::Internal);
  EXPECT_NE(replaced.error().to_string().find("not implemented"), std::string::npos);
  auto stats = unbounded->partition_statistics(1);
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().to_string().find("Invalid partition index: 1, the partition count is 1"), std::string::npos);
}

}  // namespace
}  // namespace vimra
