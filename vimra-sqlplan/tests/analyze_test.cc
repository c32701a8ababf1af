/*
 * Runs small plans through run_analyze and checks the text report it returns. The report has one
 * line for each node, indented two more spaces per level, with AnalyzeExec and TracedExec as the
 * two outermost lines above the plan under test. One plan reads batches from memory and the other
 * fails on its first pull.
 */
#include "vimra-sqlplan/analyze.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/traced_exec.h"

namespace vimra::sqlplan {
namespace {

arrow::SchemaRef int_schema() {
  static auto s = arrow::schema({arrow::field("a", arrow::int32())});
  return s;
}

arrow::RecordBatch ints(std::vector<int32_t> v) {
  return *arrow::RecordBatch::try_new(int_schema(), {arrow::Int32Array::from_vector(std::move(v))});
}

// getline drops the newline and adds no empty entry after a final one, so a report of four ended
// lines gives four entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RunAnalyze, ReportsEveryNodeWithTheMetricsOfTheRun) {
  auto source = std::make_shared<const sql::MemoryExec>(
      int_schema(), std::vector<std::vector<arrow::RecordBatch>>{{ints({1, 2}), ints({3, 4, 5})}});
  auto plan = std::make_shared<const sql::CoalesceBatchesExec>(source, 8192);
  auto text = run_analyze(plan);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n');
  auto lines = lines_of(*text);
  ASSERT_EQ(lines.size(), 4u) << *text;
  EXPECT_EQ(lines[0], "AnalyzeExec, metrics=[]");
  EXPECT_EQ(lines[1], "  TracedExec, metrics=[]");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // metrics after the bracket open.
  EXPECT_EQ(lines[2].rfind("    CoalesceBatchesExec: target_batch_size=8192, metrics=[", 0), 0u) << lines[2];
  // The two source batches hold 2 and 3 rows, hence 5.
  EXPECT_NE(lines[2].find("output_rows=5"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("      MemoryExec", 0), 0u) << lines[3];
}

// A plan that fails while running still gives its report.
TEST(RunAnalyze, FailingPlanStillReports) {
  // Each pull returns the error, so the run yields no batch at all.
  auto failing = sql::stream_from_fn(int_schema(), []() -> sql::BatchResult {
    return std::unexpected(sql::SqlError::execution("read failed"));
  });
  auto text = run_analyze(OneShotExec::make(std::move(failing)));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  auto lines = lines_of(*text);
  ASSERT_EQ(lines.size(), 3u) << *text;
  EXPECT_EQ(lines[0], "AnalyzeExec, metrics=[]");
  EXPECT_EQ(lines[2].rfind("    OneShot", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace vimra::sqlplan
