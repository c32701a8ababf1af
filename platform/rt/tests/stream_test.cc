#include "platform/rt/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rt {
namespace {

using Err = std::string;
using Item = std::expected<std::optional<int>, Err>;

// Items 1, error "e", 3, then the end, counting the pulls the stream's own `pull` saw.
BoxStream<int, Err> failing_once(AfterError after, int* pulls) {
  return stream_from_fn<int, Err>(
      [pulls, i = 0]() mutable -> Item {
        ++*pulls;
        switch (i++) {
          case 0: return std::optional<int>(1);
          case 1: return std::unexpected(Err("e"));
          case 2: return std::optional<int>(3);
          default: return std::optional<int>();
        }
      },
      after);
}

// What a consumer that polls on after an error sees: "1", "!e", "3", "end" ...
std::vector<std::string> polled(Stream<int, Err>& s, int polls) {
  std::vector<std::string> seen;
  for (int i = 0; i < polls; ++i) {
    auto item = s.next();
    if (!item) {
      seen.push_back("!" + item.error());
    } else if (!*item) {
      seen.push_back("end");
    } else {
      seen.push_back(std::to_string(**item));
    }
  }
  return seen;
}

TEST(StreamAfterError, EndsOrGoesOnAsTheStreamSays) {
  struct Case {
    AfterError after;
    std::vector<std::string> seen;
    int pulls;  // of the inner function: none after the end
  };
  for (const Case& c : {Case{AfterError::End, {"1", "!e", "end", "end", "end"}, 2},
                        Case{AfterError::GoOn, {"1", "!e", "3", "end", "end"}, 4}}) {
    SCOPED_TRACE(c.after == AfterError::End ? "end" : "go on");
    int pulls = 0;
    auto s = failing_once(c.after, &pulls);
    EXPECT_EQ(s->after_error(), c.after);
    EXPECT_EQ(polled(*s, 5), c.seen);
    EXPECT_EQ(pulls, c.pulls);
    // Collecting stops at the first error either way.
    int again = 0;
    auto fresh = failing_once(c.after, &again);
    auto all = collect(*fresh);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "e");
  }
}

TEST(StreamSizeHint, AVectorCountsDownAndAnEndedStreamHasNone) {
  auto s = stream_from_vector<int, Err>({4, 5, 6});
  EXPECT_EQ(s->size_hint(), (SizeHint{3, 3}));
  ASSERT_TRUE(s->next());
  EXPECT_EQ(s->size_hint(), (SizeHint{2, 2}));
  while (s->next().value()) {
  }
  EXPECT_EQ(s->size_hint(), (SizeHint{0, 0}));
  // A stream that says nothing: 0 and unknown.
  int pulls = 0;
  auto fn = failing_once(AfterError::End, &pulls);
  EXPECT_EQ(fn->size_hint(), (SizeHint{0, std::nullopt}));
}

}  // namespace
}  // namespace rt
