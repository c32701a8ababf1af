/*
 * Checks a value that is computed once by a background task and shared by many waiters, and the
 * helpers that join tasks. Callers go through wait_ready() first, which blocks and reports
 * failure, and may then call get_ready() for the value; reading without a successful wait ends the
 * process. Exceptions thrown inside tasks must come back as errors through both the prerequisite
 * and the helpers.
 */
#include "vimra-core/shared_prerequisite.h"

#include <gtest/gtest.h>

#include <vector>

#include "vimra-core/tasks.h"

namespace vimra {
namespace {

TEST(SharedPrerequisite, WaitersAllSeeTheOneValue) {
  // The task blocks on this gate, so the is_ready() check below cannot race with its completion.
  rt::Promise<void> gate;
  rt::SharedFuture<void> open(gate.future());
  std::atomic<int> runs{0};
  auto pre = SharedPrerequisite<std::shared_ptr<const std::vector<int>>>::spawn(
      [open, &runs]() -> Result<std::shared_ptr<const std::vector<int>>> {
        (void)open.get();
        ++runs;
        return std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
      });
  std::vector<rt::Future<Result<size_t>>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(rt::spawn([pre]() -> Result<size_t> {
      // Returns the error early on failure, so get_ready() is reached only after a successful
      // wait.
      VIMRA_TRY(pre->wait_ready());
      return pre->get_ready()->size();
    }));
  EXPECT_FALSE(pre->is_ready());
  gate.set_value();
  for (auto& w : waiters) EXPECT_EQ(join(std::move(w)).value(), 3u);
  EXPECT_TRUE(pre->wait_ready().has_value());  // again, at once
  // Three waiters and one more wait, but a single run of the task.
  EXPECT_EQ(runs.load(), 1);
}

TEST(SharedPrerequisite, FailureReachesEveryWaiterWithTheSameText) {
  auto pre = SharedPrerequisite<int>::spawn([]() -> Result<int> { return std::unexpected(VimraError::index("gone")); });
  auto first = pre->wait_ready();
  auto second = pre->wait_ready();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), VimraError::Kind::PrerequisiteFailed);
  // Only the start is compared, because the text goes on with the place where the error was made.
  EXPECT_EQ(first.error().message().rfind("VimraError(Index): gone, vimra-core/tests/shared_prerequisite_test.cc:", 0),
            0u);
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(first.error().to_string().rfind("A prerequisite task failed: VimraError(Index): gone", 0), 0u);

  // A throw inside the task is turned into an error for the waiter and does not escape.
  auto died = SharedPrerequisite<int>::spawn([]() -> Result<int> { throw std::runtime_error("x"); });
  EXPECT_NE(died->wait_ready().error().message().find("task panicked: x"), std::string::npos);
}

TEST(SharedPrerequisiteDeathTest, ValueBeforeWaitStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave pool threads running
  EXPECT_DEATH(
      {
        rt::Promise<Result<int>> never;
        auto pre = SharedPrerequisite<int>::from_future(never.future());
        (void)pre->get_ready();
      },
      "SharedPrerequisite cached value accessed without call to wait_ready");
  // After a failure too: the same stop, followed by the failure's text.
  EXPECT_DEATH(
      {
        auto pre = SharedPrerequisite<int>::spawn([]() -> Result<int> { return std::unexpected(VimraError::index("gone")); });
        (void)pre->wait_ready();
        (void)pre->get_ready();
      },
      "SharedPrerequisite cached value accessed without call to wait_ready: VimraError.Index.: gone, ");
}

TEST(Tasks, JoinWindowsAndTryJoinSpeakVimraError) {
  std::vector<Work<int>> items;
  for (int i = 0; i < 6; ++i) items.emplace_back([i]() -> Result<int> { return i; });
  items.emplace_back([]() -> Result<int> { throw std::runtime_error("died"); });
  // Seven items go through a window of three, and results come out in input order whichever task
  // ends first.
  auto w = ordered_window<int>(rt::stream_from_vector<Work<int>, VimraError>(std::move(items)), 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w->next().value(), i);
  // The throwing item was last, so its error arrives after the six values. The panic text is kept
  // as the source of an IO error.
  const VimraError e = w->next().error();
  EXPECT_EQ(e.kind(), VimraError::Kind::IO);
  EXPECT_EQ(e.source()->to_string(), "task panicked: died");

  std::vector<rt::Future<Result<int>>> fs;
  fs.push_back(rt::spawn([]() -> Result<int> { return 1; }));
  fs.push_back(rt::spawn([]() -> Result<int> { return std::unexpected(VimraError::schema("s")); }));
  EXPECT_EQ(try_join(std::move(fs)).error().kind(), VimraError::Kind::Schema);
}

}  // namespace
}  // namespace vimra
