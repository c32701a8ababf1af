/*
 * Checks how the options of a filtered read are built up, without running a read. One set of
 * defaults over an in-memory dataset of ten rows is the start, and the chains work on copies of
 * it, so no case sees another's settings. Calls that can refuse a combination, such as a scan
 * range with deleted rows, hand back a result to unwrap, while filter and batch size calls hand
 * back the options directly.
 */
#include "vimra/exec/filtered_read_options.h"

#include <gtest/gtest.h>

#include "vimra-core/cpu_runtime.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

TEST(FilteredReadOptions, RangesAndDeletedRowsExcludeEachOther) {
  RowsTable t = RowsTable::memory();
  auto d = std::make_shared<const Dataset>(t.create({{rows(0, 10)}}));
  const auto start = FilteredReadOptions::basic_full_read(d);
  EXPECT_EQ(start.fragments, nullptr);
  // Every field of the dataset, no row column.
  EXPECT_EQ(start.projection.to_schema().fields.size(), d->manifest->schema.fields.size());
  EXPECT_FALSE(start.projection.field_ids.empty());
  EXPECT_FALSE(start.projection.with_row_id || start.projection.with_row_addr);
  EXPECT_EQ(start.threading_mode,
            FilteredReadThreadingMode::one_partition_multiple_threads(get_num_compute_intensive_cpus()));
  // Compares addresses: the projection must refer to the manifest's own schema, not to an equal
  // copy.
  EXPECT_EQ(&start.projection.schema_source->schema(), &d->manifest->schema);

  const std::string refusal = "with_deleted_rows is not supported when there is a scan range";
  // The refusal must hold in either order of the two calls, so each order is tried.
  auto deleted_then_range = FilteredReadOptions(start).with_deleted_rows_included().value().with_scan_range_before_filter({0, 5});
  ASSERT_FALSE(deleted_then_range);
  EXPECT_EQ(deleted_then_range.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(deleted_then_range.error().to_string().find(refusal), std::string::npos);
  EXPECT_FALSE(FilteredReadOptions(start).with_scan_range_before_filter({0, 5}).value().with_deleted_rows_included());
  auto after = start;
  // Set on the field directly, so the check in with_deleted_rows_included has to look at this
  // range as well as the one before the filter.
  after.scan_range_after_filter = RowRange{1, 2};
  EXPECT_FALSE(std::move(after).with_deleted_rows_included());

  // The second range replaces the first and is not taken relative to it or cut by it: 7..9 lies
  // wholly outside 0..5 and still comes out as 7..9.
  auto twice = FilteredReadOptions(start).with_scan_range_before_filter({0, 5}).value().with_scan_range_before_filter({7, 9});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->scan_range_before_filter, (RowRange{7, 9}));
  EXPECT_TRUE(FilteredReadOptions(start).with_deleted_rows_included().value().with_deleted_rows);

  auto planner = sqlplan::FilterPlanner::make(rows_arrow_schema());
  auto expr = planner->parse_filter("id > 3").value();
  auto filtered = FilteredReadOptions(start).with_filter(expr, expr);
  EXPECT_EQ(filtered.refine_filter, expr);
  auto cleared = std::move(filtered).with_filter(nullptr, nullptr);
  EXPECT_EQ(cleared.refine_filter, nullptr);
  EXPECT_EQ(cleared.full_filter, nullptr);

  // A plan's filters replace the ones set before, a missing refine filter included.
  auto other = planner->parse_filter("id < 9").value();
  auto planned = FilteredReadOptions(start).with_filter(expr, expr).with_filter_plan(FilterPlan{std::nullopt, nullptr, other});
  EXPECT_EQ(planned.refine_filter, nullptr);
  EXPECT_EQ(planned.full_filter, other);
  // A refine-only plan fills both filters with the same expression, so the full filter left by the
  // plan before is replaced too.
  planned = std::move(planned).with_filter_plan(FilterPlan::refine_only(expr));
  EXPECT_EQ(planned.refine_filter, expr);
  EXPECT_EQ(planned.full_filter, expr);

  EXPECT_EQ(FilteredReadThreadingMode::multiple_partitions(3).debug_string(), "MultiplePartitions(3)");
  auto text = FilteredReadOptions(start).with_batch_size(64).with_scan_range_before_filter({2, 4})->debug_string();
  // Searches for the leading part only, so the fields printed after the fragments are not pinned
  // here. Ranges print half-open, as 2..4.
  EXPECT_NE(text.find("FilteredReadOptions { scan_range_before_filter: Some(2..4), scan_range_after_filter: None, "
                      "with_deleted_rows: false, batch_size: Some(64), fragment_readahead: None, fragments: None"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vimra
