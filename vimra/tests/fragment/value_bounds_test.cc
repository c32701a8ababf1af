#include "vimra/fragment/value_bounds.h"

#include <gtest/gtest.h>

#include "vimra-sqlplan/filter_planner.h"

namespace vimra {
namespace {

arrow::SchemaRef schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false),
                                                       arrow::field("file_path", arrow::utf8(), true),
                                                       arrow::field("text", arrow::large_utf8(), true)});
}

std::optional<BoundsFilter> filter_of(const std::string& text) {
  auto expr = sqlplan::FilterPlanner::make(schema())->parse_filter(text);
  EXPECT_TRUE(expr) << text;
  if (!expr) return std::nullopt;
  return BoundsFilter::of(**expr, *schema());
}

// file_path's values lie in ["/d/b", "/d/é"] (é is two bytes above every ASCII byte), text's
// in ["k", "m"]; id has none.
std::optional<BoundsFilter::Bounds> bounds_of(size_t column) {
  if (column == 1) return BoundsFilter::Bounds{"/d/b", "/d/\xc3\xa9"};
  if (column == 2) return BoundsFilter::Bounds{"k", "m"};
  return std::nullopt;
}

TEST(BoundsFilter, LeavesOutOnlyWhatNoValueWithinTheBoundsPasses) {
  struct Case {
    std::string filter;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"file_path = '/d/b'", false},          // the least value itself
      {"file_path = '/d/\xc3\xa9'", false},   // the greatest, past ASCII
      {"file_path = '/d/c'", false},          // between: may be there
      {"'/d/c' = file_path", false},
      {"file_path = '/d/a'", true},           // below the least
      {"file_path = '/d/bb'", false},         // longer than the least: above it
      {"file_path = '/d/\xc3\xa9x'", true},   // above the greatest
      {"file_path = '/d'", true},             // a prefix of the least sorts below it
      {"file_path IN ('/a', '/z')", true},
      {"file_path IN ('/a', '/d/c')", false},
      {"file_path = '/a' OR text = 'l'", false},
      {"file_path = '/a' OR text = 'z'", true},
      {"file_path = '/a' AND text = 'l'", true},
      {"file_path = '/d/c' AND text = 'l'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = filter_of(c.filter);
    ASSERT_TRUE(f.has_value()) << "judged by bounds";
    EXPECT_EQ(f->excludes(bounds_of), c.excluded);
  }
  // A column without bounds may hold any value.
  auto f = filter_of("file_path = '/a'");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->excludes([](size_t) { return std::optional<BoundsFilter::Bounds>(); }));
}

TEST(BoundsFilter, JudgesOnlyFiltersThatCannotFail) {
  for (const std::string text : {"id = 3", "file_path <> '/a'", "file_path < '/a'", "file_path NOT IN ('/a')",
                                 "file_path LIKE '/a%'", "file_path IS NULL", "NOT (file_path = '/a')",
                                 "file_path = '/a' AND id = 3", "file_path = '/a' OR id / 0 = 1",
                                 "file_path = text"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(filter_of(text).has_value());
  }
}

}  // namespace
}  // namespace vimra
