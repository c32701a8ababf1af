// Filter and expression text through every stage the engine uses to read a
// table: parse, optimise, physical planning, filter and projection nodes, and
// execute_plan, over batches of the indexer's own columns. Each result is
// checked against a plain loop over the same rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/stream.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"

namespace vimra::sqlplan {
namespace {

// A nullopt path stands for SQL NULL, which is not the same as an empty path: the row at time 40
// has no path, the row at 90 has "".
struct Row {
  std::optional<std::string> file_path;
  int64_t modified_time;
};

const std::vector<Row> &rows() {
  // Keep modified_time unique and ascending when adding a row. expected() returns times in this
  // order while run() sorts by time, so the two lists line up only then.
  static const std::vector<Row> r = {
      {"C:\\a\\o'neil.md", 10},
      {"C:\\a\\notes.md", 20},
      {"C:\\b\\plan.txt", 30},
      {std::nullopt, 40},
      {"C:\\a\\o'neil.md", 50},
      {"c:\\A\\LOUD.MD", 60},
      {"C:\\b\\100%.md", 70},
      {"C:\\b\\x_y.md", 80},
      {"", 90},
  };
  return r;
}

arrow::SchemaRef schema() {
  return arrow::schema({arrow::field("file_path", arrow::utf8()),
                        arrow::field("modified_time", arrow::int64())});
}

// The rows in two partitions of batches of 2 and 3 rows (a zero-row batch among
// them).
std::shared_ptr<sql::MemoryExec> source() {
  std::vector<std::vector<arrow::RecordBatch>> parts(2);
  const auto &r = rows();
  size_t i = 0, n = 0;
  while (i < r.size()) {
    // Nine rows give batch lengths 2, 3, 2 and 2, the last one cut short by the min. Even batches
    // go to partition 0 and odd ones to partition 1, so partition 0 holds times 10, 20, 60, 70 and
    // partition 1 holds 30, 40, 50, 80, 90.
    size_t len = std::min<size_t>(r.size() - i, n % 2 == 0 ? 2 : 3);
    std::vector<std::optional<std::string_view>> paths;
    std::vector<int64_t> times;
    for (size_t k = i; k < i + len; ++k) {
      paths.push_back(r[k].file_path
                          ? std::optional<std::string_view>(*r[k].file_path)
                          : std::nullopt);
      times.push_back(r[k].modified_time);
    }
    parts[n % 2].push_back(*arrow::RecordBatch::try_new(
        schema(), {arrow::StringArray::from_optional(paths),
                   arrow::Int64Array::from_vector(times)}));
    // The empty batch lands between the two filled batches of partition 1, so a node that stopped
    // at a batch without rows would lose times 80 and 90.
    if (n == 1) {
      parts[1].push_back(*arrow::RecordBatch::try_new(
          schema(), {arrow::StringArray::from_optional({}),
                     arrow::Int64Array::from_vector({})}));
    }
    i += len;
    ++n;
  }
  return *sql::MemoryExec::try_new(schema(), std::move(parts));
}

// modified_time of every row the plan returns, plus its projected second
// column.
struct Out {
  std::vector<int64_t> times;
  std::vector<int64_t> doubled;
};

// Returns the plan's rows sorted by time. The early returns hand back an empty Out after a
// recorded failure; gtest's fatal ASSERT macros cannot be used here because they need a function
// returning void.
Out run(const std::string &filter) {
  auto planner = FilterPlanner::make(schema());
  auto parsed = planner->parse_filter(filter);
  EXPECT_TRUE(parsed.has_value())
      << filter << ": " << parsed.error().to_string();
  if (!parsed)
    return {};
  auto optimized = planner->optimize_expr(*parsed);
  EXPECT_TRUE(optimized.has_value())
      << filter << ": " << optimized.error().to_string();
  if (!optimized)
    return {};
  auto predicate = planner->create_physical_expr(**optimized);
  EXPECT_TRUE(predicate.has_value()) << filter;
  auto doubled_expr = planner->parse_expr("modified_time * 2");
  EXPECT_TRUE(doubled_expr.has_value());
  auto doubled =
      planner->create_physical_expr(**planner->optimize_expr(*doubled_expr));
  EXPECT_TRUE(doubled.has_value());
  if (!predicate || !doubled)
    return {};

  auto merged = *sql::RepartitionExec::try_new(
      source(), sql::Partitioning::round_robin(1));
  auto filtered = *sql::FilterExec::try_new(*predicate, merged);
  // The projection sits above the filter because it drops file_path, which the predicate may need.
  // Its order fixes the positions read below: column 0 is the time, column 1 the doubled value.
  auto projected = *sql::ProjectionExec::try_new(
      {{*sql::physical_col("modified_time", *schema()), "modified_time"},
       {*doubled, "doubled"}},
      filtered);
  auto stream = execute_plan(projected, PlanRunOptions{}, PlanRunEnv{});
  EXPECT_TRUE(stream.has_value());
  if (!stream)
    return {};
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches.has_value()) << filter;
  if (!batches)
    return {};
  Out out;
  for (const auto &b : *batches) {
    const auto &t = arrow::as<arrow::Int64Array>(*b.column(0));
    const auto &d = arrow::as<arrow::Int64Array>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out.times.push_back(t.value(i));
      out.doubled.push_back(d.value(i));
    }
  }
  // Partitions are merged in no fixed order.
  std::vector<size_t> order(out.times.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Sorting indices instead of the times themselves keeps each doubled value paired with its own
  // time.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return out.times[a] < out.times[b]; });
  Out sorted;
  for (size_t i : order) {
    sorted.times.push_back(out.times[i]);
    sorted.doubled.push_back(out.doubled[i]);
  }
  return sorted;
}

// keep answers with a plain bool, so it must return false where the SQL predicate would be NULL,
// because a filter drops those rows.
std::vector<int64_t> expected(const std::function<bool(const Row &)> &keep) {
  std::vector<int64_t> out;
  for (const auto &r : rows())
    if (keep(r))
      out.push_back(r.modified_time);
  return out;
}

// The size test has to come first: the subtraction is unsigned, so "" against ".md" would wrap to
// a huge position and compare would throw std::out_of_range.
bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(FilterPipeline, SelectsTheRowsAPlainLoopSelects) {
  struct Case {
    std::string filter;
    std::function<bool(const Row &)> keep;
  };
  // Some loop tests leave out a term that cannot change the answer for these rows. The only NULL
  // path is at time 40, already above 25; no path equals 'x'; and times of 10 to 90 counted from
  // the epoch lie before now(). A new row may make such a term matter.
  const std::vector<Case> cases = {
      // A path with backslashes and a doubled quote: the filter a file's
      // re-index deletes with.
      {R"(file_path = 'C:\a\o''neil.md')",
       [](const Row &r) { return r.file_path == "C:\\a\\o'neil.md"; }},
      {"file_path <> 'C:\\a\\o''neil.md'",
       [](const Row &r) {
         // The null check is needed because an empty optional compares unequal to any string.
         // Without it the row at 40 would be kept, while NULL <> 'text' is NULL in SQL and drops
         // it.
         return r.file_path && *r.file_path != "C:\\a\\o'neil.md";
       }},
      {"file_path IS NULL", [](const Row &r) { return !r.file_path; }},
      {"file_path IS NOT NULL AND modified_time >= 50",
       [](const Row &r) { return r.file_path && r.modified_time >= 50; }},
      {"file_path LIKE '%.md'",
       [](const Row &r) {
         return r.file_path && ends_with(*r.file_path, ".md");
       }},
      {"file_path ILIKE '%.md'",
       [](const Row &r) {
         return r.file_path && (ends_with(*r.file_path, ".md") ||
                                ends_with(*r.file_path, ".MD"));
       }},
      {R"(file_path LIKE '%\%%' ESCAPE '\')",
       [](const Row &r) {
         // The escape makes the middle percent sign literal and leaves a wildcard on each side, so
         // only the row at 70 matches. Unescaped, the pattern would keep every path that is not
         // NULL.
         return r.file_path && r.file_path->find('%') != std::string::npos;
       }},
      {"file_path IN ('C:\\b\\plan.txt', '', 'nowhere')",
       [](const Row &r) {
         return r.file_path == "C:\\b\\plan.txt" || r.file_path == "";
       }},
      {"upper(file_path) = 'C:\\A\\LOUD.MD'",
       [](const Row &r) { return r.file_path == "c:\\A\\LOUD.MD"; }},
      {"modified_time BETWEEN 20 AND 60 AND NOT (modified_time = 40)",
       [](const Row &r) {
         return r.modified_time >= 20 && r.modified_time <= 60 &&
                r.modified_time != 40;
       }},
      {"modified_time > 25 OR file_path IS NULL",
       [](const Row &r) { return r.modified_time > 25; }},
      {"modified_time + 5 < 40 OR file_path = 'x'",
       [](const Row &r) { return r.modified_time + 5 < 40; }},
      {"CAST(modified_time AS TIMESTAMP) < now() AND modified_time > 15",
       [](const Row &r) { return r.modified_time > 15; }},
      {"true", [](const Row &) { return true; }},
      {"1 = 2", [](const Row &) { return false; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    // A failed run gives an empty Out, which equals the expected list for "1 = 2"; only the
    // failure recorded inside run() then fails the test.
    Out out = run(c.filter);
    EXPECT_EQ(out.times, expected(c.keep));
    ASSERT_EQ(out.doubled.size(), out.times.size());
    for (size_t i = 0; i < out.times.size(); ++i)
      EXPECT_EQ(out.doubled[i], out.times[i] * 2);
  }
}

} // namespace
} // namespace vimra::sqlplan

namespace vimra::sqlplan {
namespace {

// Decimals of different scales meet in a decimal wide enough for both, so a comparison keeps
// its exact meaning; a cast to a smaller scale rounds half away from zero. (Bare number
// constants are not converted to decimals by the filter rules; they are written as casts.)
TEST(FilterPipeline, DecimalColumnAgainstNumbers) {
  auto schema = arrow::schema({arrow::field("price", arrow::decimal128(5, 2))});
  // The integers are unscaled: at scale 2, 499 stands for 4.99 and -250 for -2.50.
  auto batch = *arrow::RecordBatch::try_new(
      schema, {arrow::Decimal128Array::from_optional({499, 500, 501, std::nullopt, -250}, arrow::decimal128(5, 2))});
  auto planner = FilterPlanner::make(schema);
  struct Case {
    std::string filter;
    std::vector<bool> keep;
  };
  // Against 5.001 the price 5.00 is dropped and 5.01 kept; rounding the constant to the column's
  // scale would wrongly keep 5.00 too. Cast to one decimal place, 4.99, 5.00 and 5.01 all become
  // 5.0, so three rows match. The NULL price has false in each case, since comparing it gives
  // NULL.
  const std::vector<Case> cases = {
      {"price > CAST(5 AS DECIMAL(3, 0))", {false, false, true, false, false}},
      {"price >= CAST(5.001 AS DECIMAL(10, 3))", {false, false, true, false, false}},
      {"CAST(price AS DECIMAL(4, 1)) = CAST(5 AS DECIMAL(2, 0))", {true, true, true, false, false}},
      {"price < CAST(-2 AS DECIMAL(1, 0))", {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto parsed = planner->parse_filter(c.filter);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    auto optimized = planner->optimize_expr(*parsed);
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    auto predicate = planner->create_physical_expr(**optimized);
    ASSERT_TRUE(predicate.has_value()) << predicate.error().to_string();
    // One partition with one batch and no repartitioning keeps the rows in table order, so got is
    // compared without sorting.
    auto source = *sql::MemoryExec::try_new(schema, {{batch}});
    auto filtered = *sql::FilterExec::try_new(*predicate, source);
    auto stream = execute_plan(filtered, PlanRunOptions{}, PlanRunEnv{});
    ASSERT_TRUE(stream.has_value());
    auto batches = sql::collect(**stream);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    std::vector<int64_t> got, want;
    for (const auto& b : *batches) {
      const auto& a = arrow::as<arrow::Decimal128Array>(*b.column(0));
      for (int64_t i = 0; i < b.num_rows(); ++i) got.push_back(static_cast<int64_t>(a.value(i)));
    }
    const auto& all = arrow::as<arrow::Decimal128Array>(*batch.column(0));
    for (size_t i = 0; i < c.keep.size(); ++i)
      if (c.keep[i]) want.push_back(static_cast<int64_t>(all.value(static_cast<int64_t>(i))));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vimra::sqlplan
