/*
 * Exercises table changes end to end on datasets written to a fresh temporary directory: column
 * updates, schema changes, compaction, pruning and tags. Each test writes a small dataset, opens
 * it and checks both the returned result and what the table then reports as version, schema or row
 * count. The expected versions are running totals, so the order of calls inside a test matters: an
 * extra commit shifts every exact version checked after it. Fixture calls supply the rows, while
 * the remapper class lets one test observe a callback made during compaction.
 */
#include "vimradb/table_changes.h"

#include <gtest/gtest.h>

#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using K = VimraDBError::Kind;

// A failed count records a non-fatal failure with its error text and returns the largest uint64_t,
// so the caller's comparison with a small expected number fails too instead of passing on a
// plausible 0.
uint64_t count(BaseTable& t, std::optional<std::string> filter = std::nullopt) {
  auto n = t.count_rows(std::move(filter));
  EXPECT_TRUE(n) << n.error().to_string();
  return n.value_or(~0ull);
}

TEST(TableChanges, UpdateAndColumnsCommitVersionsEveryHandleSees) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b", "c"}));
  auto t = open_table(uri);
  std::shared_ptr<BaseTable> other = t;  // a second Table over the same handle

  // Both assignments apply to the single row matched by the filter. The later check for 11 relies
  // on the fixture giving row b a modified_time of 1, as 1 + 10 = 11.
  auto updated = t->update({{{"text", "'changed'"}, {"modified_time", "modified_time + 10"}}, "file_path = 'b'"});
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(*updated, (UpdateResult{1, 2}));
  EXPECT_EQ(*other->version(), 2u);
  EXPECT_EQ(count(*other, "text = 'changed' AND modified_time = 11"), 1u);
  EXPECT_EQ(count(*other), 3u);

  // Naming an unknown column must fail without committing: the version stays 2, which is why
  // add_columns below yields 3.
  auto bad = t->update({{{"nope", "1"}}, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::Vimra);
  EXPECT_EQ(*t->version(), 2u);

  auto added = t->add_columns(vimra::NewColumnSource{vimra::ExpressionList{{{"length", "length(text)"}}}}, std::nullopt);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 3u);
  // The updated text 'changed' has 7 characters, so this holds as long as neither of the other
  // fixture texts is 7 long.
  EXPECT_EQ(count(*t, "length = 7"), 1u);
  // Rename and cast go in one alteration and cost one version, 3 to 4.
  auto altered = t->alter_columns({{"length", "chars", arrow::int64(), std::nullopt}});
  ASSERT_TRUE(altered) << altered.error().to_string();
  EXPECT_EQ(*altered, 4u);
  auto schema = t->schema();
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)->field_with_name("chars")->data_type()->id(), arrow::TypeId::Int64);
}

TEST(TableChanges, APinnedTableRefusesChangesButHandsOutItsTags) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  ASSERT_TRUE(t->add(reader_of(rows({"b"})), {}));
  ASSERT_TRUE(t->checkout(1));
  const std::string refusal = "table cannot be modified when a specific version is checked out";
  std::vector<Result<void>> refused;
  // The calls return different Result types; this drops any value and keeps the error, so all
  // outcomes fit one vector and share the checks below.
  auto keep = [&](auto r) { refused.push_back(r ? Result<void>{} : std::unexpected(r.error())); };
  keep(t->update({{{"text", "'x'"}}, std::nullopt}));
  keep(t->add_columns(vimra::NewColumnSource{vimra::ExpressionList{{{"n", "1"}}}}, std::nullopt));
  keep(t->alter_columns({{"text", "body", std::nullopt, std::nullopt}}));
  keep(t->optimize(OptimizeAction{}));
  keep(t->optimize(OptimizeAction{OptimizePrune{}}));
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::InvalidInput);
    EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();
  }

  // Tags are fetched while version 1 is still checked out, so creating one must work on a pinned
  // table. Fetching them again after checkout_latest shows the tag was stored beyond the first
  // tags object.
  auto tags = t->tags();
  ASSERT_TRUE(tags) << tags.error().to_string();
  ASSERT_TRUE((*tags)->create("first", 1));
  ASSERT_TRUE(t->checkout_latest());
  auto again = t->tags();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get_version("first").value(), 1u);
  EXPECT_EQ((*again)->list().value().size(), 1u);
}

TEST(TableChanges, OptimizeCompactsManySmallAdds) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"f0"}));
  auto t = open_table(uri);
  // One add per indexed file, as the application makes them.
  for (int i = 1; i < 40; ++i) ASSERT_TRUE(t->add(reader_of(rows({"f" + std::to_string(i)})), {}));
  // f3 is the sole row of its fragment, so deleting it drops the fragment: 1 written + 39 added -
  // 1 = 39 fragments left to compact.
  ASSERT_TRUE(t->delete_where("file_path = 'f3'"));
  const uint64_t before = *t->version();
  auto stats = t->optimize(OptimizeAction{OptimizeCompact{}});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(stats->compaction);
  EXPECT_FALSE(stats->prune);
  EXPECT_EQ(stats->compaction->fragments_removed, 39u);
  EXPECT_EQ(stats->compaction->fragments_added, 1u);
  // The reservation of the new fragment's id, then the Rewrite.
  EXPECT_EQ(*t->version(), before + 2);
  EXPECT_EQ(count(*t), 39u);
  EXPECT_EQ(count(*t, "file_path = 'f3'"), 0u);

  // Every old version is younger than a week: the default prune keeps them; an age of 0 does not.
  auto pruned = t->optimize(OptimizeAction{});
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  ASSERT_TRUE(pruned->compaction && pruned->prune);
  EXPECT_EQ(pruned->prune->removed_versions, 0u);
  // With N for before, compaction ended at N + 2. Removing N + 1 versions leaves just the current
  // one, which also shows that the default optimize above committed nothing new.
  auto now = t->optimize(OptimizeAction{OptimizePrune{std::chrono::nanoseconds(0), std::nullopt, std::nullopt}});
  ASSERT_TRUE(now) << now.error().to_string();
  EXPECT_EQ(now->prune->removed_versions, before + 1);
  EXPECT_EQ(t->list_versions().value().size(), 1u);
  EXPECT_EQ(count(*t), 39u);
}

// Index remapping through the caller's remapper, counted.
class CountingRemapperOptions final : public vimra::IndexRemapperOptions {
 public:
  vimra::Result<std::unique_ptr<vimra::IndexRemapper>> create_remapper(const vimra::Dataset& dataset) const override {
    ++calls;
    return std::make_unique<vimra::DatasetIndexRemapper>(std::make_shared<const vimra::Dataset>(dataset));
  }
  // Mutable because create_remapper is const yet has to count.
  mutable int calls = 0;
};

TEST(TableChanges, CompactionRemapsIndicesWithTheRemapperItIsGiven) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"f0"}));
  auto t = open_table(uri);
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(t->add(reader_of(rows({"f" + std::to_string(i)})), {}));
  ASSERT_TRUE(t->create_index(IndexBuilder{{"file_path"}, {IndexKind::BTree{}}, false}));
  // Held by the test as well as by the options, so the count can be read after optimize returns.
  auto remapper = std::make_shared<CountingRemapperOptions>();
  OptimizeCompact compact;
  compact.remap_options = remapper;
  auto stats = t->optimize(OptimizeAction{compact});
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->compaction->fragments_removed, 4u);
  EXPECT_EQ(remapper->calls, 1);
  // Compaction moved the rows, so the filter on the indexed column must still find f2 exactly
  // once.
  EXPECT_EQ(count(*t, "file_path = 'f2'"), 1u);
}

}  // namespace
}  // namespace vimradb

namespace vimradb {
namespace {

TEST(TableChanges, ListLiteralsIntoAFixedSizeListColumn) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b"}));
  auto t = open_table(uri);
  auto set = t->update({{{"vector", "[1.5, 2.5, 3.5, 4.5]"}}, "file_path = 'a'"});
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->rows_updated, 1u);
  // Three values cannot fill the column that took four above; the error text must show the
  // mismatch was caught in planning.
  auto wrong = t->update({{{"vector", "[1.5, 2.5, 3.5]"}}, std::nullopt});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("during planning"), std::string::npos) << wrong.error().to_string();
}

}  // namespace
}  // namespace vimradb
