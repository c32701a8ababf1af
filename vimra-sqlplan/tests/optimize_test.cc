/*
 * Checks what FilterPlanner::optimize_expr does to an expression, in two ways. The first tests
 * build or parse a small expression without a schema, optimise it against a fixed table schema and
 * compare the resulting expression, its text or its error. The last test goes further: it compiles
 * both the parsed and the optimised form of each filter and evaluates them over one batch, so a
 * rewrite that looks right but changes a value is caught.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/record_batch.h"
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

// No schema is passed here, so literals keep their own types and unknown columns get through;
// coercion and name errors are left for optimize_expr to show. A failed parse is recorded and
// yields a default literal, so callers can still dereference the result.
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

  // Swapping the sides builds a new expression, so this result is compared by value, not by handle
  // as above.
  auto flipped = p->optimize_expr(sql::eq(path, sql::col("file_path")));
  ASSERT_TRUE(flipped.has_value());
  EXPECT_TRUE(**flipped == *e) << (*flipped)->to_string();
}

TEST(OptimizeExpr, FoldsShortensAndCoerces) {
  // In the mixed IN list only the 2.5 comparison gains a cast, because the list is split into two
  // equalities before types are matched. The last case loses one level per cycle: flag OR TRUE
  // becomes TRUE, then TRUE = TRUE OR flag becomes TRUE, then the same again, which leaves TRUE =
  // TRUE with no cycle left to fold it.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a > 1 + 2", "a > 3"},
      {"1 = 1", "TRUE"},
      {"file_path IN ('x', 'y')", "file_path = 'x' OR file_path = 'y'"},
      {"file_path NOT IN ('x')", "file_path != 'x'"},
      {"file_path IN ('w', 'x', 'y', 'z')", "file_path IN ('w', 'x', 'y', 'z')"},
      {"file_path || 'z' IN ('x', 'y')", "file_path || 'z' IN ('x', 'y')"},
      {"5 <= modified_time AND flag AND TRUE", "modified_time >= 5 AND flag"},
      // two columns: the one that sorts later goes to the left, the operator mirrored
      {"a > modified_time", "modified_time < a"},
      {"modified_time >= a", "modified_time >= a"},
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
  // The cast to nanoseconds matters because the tick of system_clock differs between platforms,
  // and the count is compared with a nanosecond timestamp.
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
  // Both bounds are inclusive since neighbouring clock reads may return the same tick. A value
  // truncated to a coarser unit could fall below before.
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

// Whatever the rewrites do, the optimised filter selects what the parsed one selects: both
// are compiled and run over the same rows.
TEST(OptimizeExpr, OptimisedFiltersSelectTheSameRows) {
  // Unlike the schema of planner(), a is Int32 and f is Float32 here, so comparisons such as a > f
  // mix types. The rows include NULLs in each column.
  auto meta_type = arrow::struct_({arrow::field("size", arrow::int32())});
  auto schema = arrow::schema({arrow::field("file_path", arrow::utf8()), arrow::field("modified_time", arrow::int64()),
                               arrow::field("a", arrow::int32()), arrow::field("f", arrow::float32()),
                               arrow::field("flag", arrow::boolean()), arrow::field("meta", meta_type)});
  auto meta = arrow::StructArray::try_new(meta_type->fields(),
                                          {arrow::Int32Array::from_optional({5, 50, std::nullopt, 11, 10})}, std::nullopt);
  ASSERT_TRUE(meta.has_value());
  auto batch = arrow::RecordBatch::try_new(
      schema, {arrow::StringArray::from_optional({"C:\\a\\o'neil.md", "b.md", std::nullopt, "a.md", "x.txt"}),
               arrow::Int64Array::from_optional({1, 3, 4, 10, 2}),
               arrow::Int32Array::from_optional({1, std::nullopt, 2, 3, 2}),
               arrow::Float32Array::from_optional({0.5f, 2.5f, std::nullopt, -1.0f, 3.0f}),
               arrow::BooleanArray::from_optional({true, std::nullopt, false, true, false}), arrow::ArrayRef(*meta)});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  auto p = FilterPlanner::make(schema);

  // Lists the predicate's value for each row, not just the rows kept, so turning NULL into false
  // counts as a difference. to_array is given the row count because an optimised filter may be a
  // single constant. Errors come back as text with a colon after the stage name.
  auto rows = [&](const sql::Expr& e) -> std::string {
    auto phys = p->create_physical_expr(e);
    if (!phys) return "compile: " + phys.error().to_string();
    auto v = (*phys)->evaluate(*batch);
    if (!v) return "run: " + v.error().to_string();
    auto a = v->to_array(batch->num_rows());
    if (!a) return "array: " + a.error().to_string();
    std::string out;
    for (int64_t i = 0; i < batch->num_rows(); ++i) out += (i ? "," : "") + sql::ScalarValue::from_array(**a, i)->to_string();
    return out;
  };

  // The now() case is evaluated at two different moments, yet gives equal results because the
  // times 1 to 10 lie just after the epoch, far behind either clock reading.
  for (const char* text : {
           "file_path = 'C:\\a\\o''neil.md'",
           "'b.md' = file_path",
           "modified_time > 1 + 2",
           "5 < modified_time AND file_path LIKE '%.md'",
           "a IN (1, 2, 2)",
           "a NOT IN (3)",
           "modified_time IN (1, 2, 3, 4)",
           "a BETWEEN 1 AND 2",
           "NOT (a >= 2) OR flag",
           "NOT NOT flag",
           "flag AND TRUE",
           "flag OR FALSE",
           "flag AND FALSE",
           "flag OR TRUE",
           "a IS NULL OR NOT flag",
           "a = NULL",
           "a + 0 > 1",
           "f * 1 < 2.5",
           "a > f",
           "upper(file_path) = 'A.MD'",
           "meta.size > 10",
           "now() > CAST(modified_time AS TIMESTAMP)",
       }) {
    auto e = p->parse_filter(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().to_string();
    auto o = p->optimize_expr(*e);
    ASSERT_TRUE(o.has_value()) << text << ": " << o.error().to_string();
    auto want = rows(**e);
    EXPECT_EQ(rows(**o), want) << text << " optimised to " << (*o)->to_string();
    // Two forms that fail alike would compare equal, so a colon in the text, which marks an error,
    // is refused separately.
    EXPECT_EQ(want.find(':'), std::string::npos) << text << ": " << want;
  }
}

}  // namespace
}  // namespace vimra::sqlplan
