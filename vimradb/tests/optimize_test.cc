#include "vimradb/optimize.h"

#include <gtest/gtest.h>

#include "vimra/tests/fragment_fixtures.h"

namespace vimradb {
namespace {

using namespace vimra::testing_fixtures;

TEST(Optimize, AllCompactsManySmallAddsAndRemovesOldVersions) {
  RowsTable t = RowsTable::local();
  vimra::Dataset d = t.create({{rows(0, 3)}});
  // Thirty small adds, as indexing one file at a time leaves them (committed days ago).
  for (int32_t i = 0; i < 30; ++i) t.table.commit(vimra::op::Append{t.write({rows(3 + i * 2, 2)})});
  d = t.open();
  ASSERT_EQ(d.manifest->fragments->size(), 31u);
  const uint64_t before = d.version();

  int steps = 0;
  auto stats = optimize_in_steps(OptimizeAction{}, [&](const OptimizeAction& a) {
    ++steps;
    return optimize_dataset(d, a);
  });
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(steps, 3);
  ASSERT_TRUE(stats->compaction && stats->prune);
  EXPECT_EQ(stats->compaction->fragments_removed, 31u);
  EXPECT_EQ(stats->compaction->fragments_added, 1u);
  EXPECT_EQ(d.manifest->fragments->size(), 1u);
  EXPECT_EQ(d.count_rows().value(), 63u);
  // Every version before the compaction is older than a week and goes with its files.
  EXPECT_EQ(stats->prune->removed_versions, before);
  EXPECT_GT(stats->prune->removed_bytes, 0u);
  EXPECT_FALSE(d.checkout_version(vimra::Ref::version(before)));
  // The compaction's two: the reservation of the new fragment's id, then the Rewrite.
  EXPECT_EQ(d.list_versions().value().size(), 2u);

  // Nothing left to do: compaction reports zeros, never none.
  auto again = optimize_in_steps(OptimizeAction{}, [&](const OptimizeAction& a) { return optimize_dataset(d, a); });
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->compaction, vimra::CompactionMetrics{});
  EXPECT_EQ(again->prune, vimra::CleanupStats{});

  auto index_only = optimize_dataset(d, OptimizeAction{OptimizeIndex{}});
  ASSERT_TRUE(index_only);
  EXPECT_FALSE(index_only->compaction || index_only->prune);
}

}  // namespace
}  // namespace vimradb
