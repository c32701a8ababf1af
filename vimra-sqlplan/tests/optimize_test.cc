#include <chrono>

#include <gtest/gtest.h>

#include "platform/sql/parser.h"
#include "vimra-sqlplan/filter_planner.h"

namespace vimra::sqlplan {
namespace {

using sql::lit;
using sql::ScalarValue;

// The table the indexer keeps, plus a few columns for the cases below.
FilterPlannerRef planner() {
  auto schema = arrow::schema({
      arrow::field("text", arrow::utf8()),
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 768)),
      arrow::field("file_path", arrow::utf8()),
      arrow::field("modified_time", arrow::int64()),
      arrow::field("a", arrow::int64()),
      arrow::field("seen", arrow::timestamp(arrow::TimeUnit::Nanosecond, "+00:00")),
      arrow::field("flag", arrow::boolean()),
  });
  // Only the schema takes part in optimising.
  return std::make_shared<const FilterPlanner>(schema, nullptr, nullptr);
}

sql::ExprRef parse(const std::string& text) {
  auto e = sql::parse_expr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : lit(ScalarValue());
}

TEST(OptimizeExpr, IndexingFilterComesBackUnchanged) {
  auto p = planner();
  auto path = lit(ScalarValue::utf8("C:\\a\\o'neil.md"));
  auto e = sql::eq(sql::col("file_path"), path);
  auto out = p->optimize_expr(e);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, e);  // no fold, no cast: the very same expression

  auto flipped = p->optimize_expr(sql::eq(path, sql::col("file_path")));
  ASSERT_TRUE(flipped.has_value());
  EXPECT_TRUE(**flipped == *e) << (*flipped)->to_string();
}

TEST(OptimizeExpr, FoldsShortensAndCoerces) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a > 1 + 2", "a > 3"},
      {"1 = 1", "TRUE"},
      {"file_path IN ('x', 'y')", "file_path = 'x' OR file_path = 'y'"},
      {"file_path NOT IN ('x')", "file_path != 'x'"},
      {"file_path IN ('w', 'x', 'y', 'z')", "file_path IN ('w', 'x', 'y', 'z')"},
      {"file_path || 'z' IN ('x', 'y')", "file_path || 'z' IN ('x', 'y')"},
      {"5 <= modified_time AND flag AND TRUE", "modified_time >= 5 AND flag"},
      // folding and shortening come before coercion
      {"a IN (1, 2.5)", "a = 1 OR CAST(a AS Float64) = 2.5"},
      // after three cycles the expression is taken as it stands, then coerced
      {"(((flag OR TRUE) = TRUE OR flag) = TRUE OR flag) = TRUE", "TRUE = TRUE"},
  };
  auto p = planner();
  for (const auto& [text, want] : cases) {
    auto out = p->optimize_expr(parse(text));
    ASSERT_TRUE(out.has_value()) << text << ": " << out.error().to_string();
    EXPECT_EQ((*out)->to_string(), want) << text;
  }
}

TEST(OptimizeExpr, NowIsThePlanningTime) {
  // The current-time functions stand for the time the expression is planned, read from
  // the clock at each call.
  auto p = planner();
  auto ns_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = ns_now();
  auto out = p->optimize_expr(parse("seen > now()"));
  int64_t after = ns_now();
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto* b = (*out)->as<sql::BinaryExpr>();
  ASSERT_NE(b, nullptr) << (*out)->to_string();
  EXPECT_TRUE(*b->left == *sql::col("seen"));
  auto* l = b->right->as<sql::Literal>();
  ASSERT_NE(l, nullptr) << (*out)->to_string();
  EXPECT_EQ(l->value.data_type()->to_string(),
            arrow::timestamp(arrow::TimeUnit::Nanosecond, "+00:00")->to_string());
  auto raw = l->value.cast_to(arrow::int64());
  ASSERT_TRUE(raw.has_value() && raw->as_i64().has_value()) << l->value.debug_string();
  int64_t v = *raw->as_i64();
  EXPECT_GE(v, before);
  EXPECT_LE(v, after);
}

TEST(OptimizeExpr, NoCommonTypeIsInvalidInput) {
  auto p = planner();
  auto out = p->optimize_expr(parse("file_path = 5"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(out.error().to_string().find("Cannot infer common argument type for comparison operation Utf8 = Int64"),
            std::string::npos)
      << out.error().to_string();

  auto missing = p->optimize_expr(parse("nope > 1"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Schema);
}

}  // namespace
}  // namespace vimra::sqlplan
