#include "platform/rt/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/rt/pool.h"

namespace rt {
namespace {

using Err = std::string;
using Value = std::expected<int, Err>;
using L = Lazy<int, Err>;

Err join_text(JoinError e) { return "joined: " + e.to_string(); }

// A future completed by the test, that counts how often its value was let go of.
struct Input {
  Promise<Value> promise;
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
  Future<Value> future() {
    return promise.future_with_drop_hook([r = released] { ++*r; });
  }
};

TEST(OnAllComplete, FiresOnceAfterTheLastAndTakesNothing) {
  Input a, b;
  std::vector<Future<Value>> fs;
  fs.push_back(a.future());
  fs.push_back(b.future());
  int fired = 0;
  on_all_complete(fs, [&] { ++fired; });
  a.promise.set_value(1);
  EXPECT_EQ(fired, 0);
  b.promise.set_value(2);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(*a.released + *b.released, 0);  // the values are still in the futures
  EXPECT_EQ(fs[0].get()->value(), 1);
  EXPECT_EQ(fs[1].get()->value(), 2);
  bool none = false;
  on_all_complete(std::vector<Future<Value>>{}, [&] { none = true; });
  EXPECT_TRUE(none);
}

TEST(Lazy, InputsAreTakenOnlyWhenTheValueIsNeededOnThatThread) {
  Input a, b;
  std::vector<Future<Value>> fs;
  fs.push_back(a.future());
  fs.push_back(b.future());
  std::thread::id built_on;
  L sum = L::from_futures<int>(std::move(fs), join_text, [&](std::vector<int> v) -> Value {
    built_on = std::this_thread::get_id();
    return v[0] + v[1];
  });
  bool ready = false;
  sum.on_ready([&] { ready = true; });
  std::thread completer([&] {
    a.promise.set_value(1);
    b.promise.set_value(2);
  });
  completer.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(*a.released + *b.released, 0) << "a ready value keeps its inputs until asked for";
  EXPECT_EQ(sum.get().value(), 3);
  EXPECT_EQ(built_on, std::this_thread::get_id());
  EXPECT_EQ(*a.released + *b.released, 2);
}

TEST(Lazy, ErrorsAndTheirOrder) {
  // Futures: every input is taken, the first error in input order wins; a cancelled task
  // comes through the join map.
  {
    Input a, b;
    std::vector<Future<Value>> fs;
    fs.push_back(a.future());
    fs.push_back(b.future());
    L l = L::from_futures<int>(std::move(fs), join_text, [](std::vector<int>) -> Value { return 0; });
    b.promise.set_value(std::unexpected("b failed"));
    { Promise<Value> gone = std::move(a.promise); }  // dropped unset: cancelled
    EXPECT_EQ(l.get().error(), "joined: task was cancelled");
    EXPECT_EQ(*a.released + *b.released, 2);
  }
  // Lazies: taken in order, the first error stops it and later inputs stay untaken.
  {
    Input later;
    std::vector<Future<Value>> one;
    one.push_back(later.future());
    std::vector<L> inputs;
    inputs.push_back(L::ready(std::unexpected("first failed")));
    inputs.push_back(L::from_futures<int>(std::move(one), join_text, [](std::vector<int> v) -> Value { return v[0]; }));
    L l = L::from_lazies<int>(std::move(inputs), [](std::vector<int>) -> Value { return 0; });
    later.promise.set_value(5);
    EXPECT_EQ(l.get().error(), "first failed");
    EXPECT_EQ(*later.released, 1);  // dropped with the lazy value, never taken
  }
}

TEST(Lazy, ThenMakesTheSecondInputOnceTheFirstIsIn) {
  for (bool wait_first : {true, false}) {
    SCOPED_TRACE(wait_first ? "on_ready first" : "get only");
    Promise<std::expected<std::string, Err>> first;
    Input second;
    std::atomic<int> made{0};
    L l = L::then<std::string>(first.future(), join_text, [&](std::expected<std::string, Err> x) -> L {
      ++made;
      std::vector<Future<Value>> fs;
      fs.push_back(second.future());
      return L::from_futures<int>(std::move(fs), join_text,
                                  [n = x->size()](std::vector<int> v) -> Value { return v[0] + static_cast<int>(n); });
    });
    bool ready = false;
    if (wait_first) l.on_ready([&] { ready = true; });
    first.set_value(std::string("abc"));
    EXPECT_EQ(made.load(), wait_first ? 1 : 0);
    EXPECT_FALSE(ready);
    second.promise.set_value(10);
    EXPECT_EQ(ready, wait_first);
    EXPECT_EQ(l.get().value(), 13);
    EXPECT_EQ(made.load(), 1);
  }
}

// A lazy value of lazy inputs tells once, after its last input is in, whether it has one
// input (whose own wait then tells it) or several, a `then` input among them.
TEST(Lazy, OnReadyOfLazyInputsFiresOnceAfterTheLastIsIn) {
  auto of = [](Input& in) {
    std::vector<Future<Value>> fs;
    fs.push_back(in.future());
    return L::from_futures<int>(std::move(fs), join_text, [](std::vector<int> v) -> Value { return v[0]; });
  };
  auto sum = [](std::vector<int> v) -> Value {
    int n = 0;
    for (int x : v) n += x;
    return n;
  };
  for (size_t count : {1u, 3u}) {
    SCOPED_TRACE(count);
    std::vector<Input> inputs(count);
    Promise<std::expected<int, Err>> first;
    std::vector<L> lazies;
    for (auto& in : inputs) lazies.push_back(of(in));
    if (count > 1) {
      lazies.push_back(L::then<int>(first.future(), join_text, [](std::expected<int, Err> x) -> L {
        return L::ready(*x * 100);
      }));
    }
    L l = L::from_lazies<int>(std::move(lazies), sum);
    int fired = 0;
    l.on_ready([&] { ++fired; });
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(fired, 0);
      inputs[i].promise.set_value(static_cast<int>(i + 1));
    }
    if (count > 1) {
      EXPECT_EQ(fired, 0);
      first.set_value(1);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(l.get().value(), count == 1 ? 1 : 1 + 2 + 3 + 100);
    EXPECT_EQ(fired, 1);
  }
}

}  // namespace
}  // namespace rt
