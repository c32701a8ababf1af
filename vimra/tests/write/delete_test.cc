#include "vimra/write/delete.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vimra/write/insert.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/transaction/transaction_files.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

// The rows of one indexed document, as the indexer removes them before indexing it again.
constexpr const char* kFile1 = "file_path = 'C:\\docs\\file1.pdf'";

// 30 rows in fragments of 8: rows 10-19 (file1) span fragments 1 and 2.
Dataset four_fragments(const std::string& uri, bool stable_row_ids) {
  WriteParams params;
  params.max_rows_per_file = 8;
  params.enable_move_stable_row_ids = stable_row_ids;
  auto d = InsertBuilder(uri).with_params(params).execute(stream_of({rows(0, 30)}),
                                                         Schema::try_from_arrow(*rows_arrow_schema()).value());
  EXPECT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->manifest->fragments->size(), 4u);
  return std::move(*d);
}

Dataset open_latest(const std::string& uri) { return DatasetBuilder::from_uri(uri).load().value(); }

op::Delete committed_delete(const Dataset& d) {
  auto txn = load_version_transaction(d.parts(), *d.manifest);
  EXPECT_TRUE(txn) << txn.error().to_string();
  const auto* del = std::get_if<op::Delete>(&txn->second->operation.kind);
  EXPECT_NE(del, nullptr);
  return del ? *del : op::Delete{};
}

size_t deletion_files(const std::string& uri) {
  std::filesystem::path dir = std::filesystem::path(uri) / "_deletions";
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// One document's rows across two fragments go, with and without stable row ids (then the
// ids the scan yields are mapped back through the row-id index), in one new version.
TEST(DeleteByFilter, OneDocumentsRowsAcrossTwoFragments) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "address row ids");
    objstore::testing::TempDir dir;
    const std::string uri = dir.path();
    Dataset d = four_fragments(uri, stable);
    EXPECT_EQ((d.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0, stable);
    const uint64_t before = d.version();
    EXPECT_EQ(d.count_rows(kFile1).value(), 10u);
    EXPECT_EQ(d.count_rows("id >= 28 OR id < 2").value(), 4u);

    ASSERT_TRUE(delete_rows(d, kFile1));
    EXPECT_EQ(d.version(), before + 1);
    Dataset reopened = open_latest(uri);
    EXPECT_EQ(reopened.version(), before + 1);
    op::Delete del = committed_delete(reopened);
    EXPECT_EQ(del.predicate, kFile1);
    EXPECT_TRUE(del.deleted_fragment_ids.empty());
    std::vector<uint64_t> updated;
    for (const auto& f : del.updated_fragments) updated.push_back(f.id);
    std::sort(updated.begin(), updated.end());
    EXPECT_EQ(updated, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(deletion_files(uri), 2u);

    std::vector<int32_t> expected = iota_ids(0, 10);
    for (int32_t r = 20; r < 30; ++r) expected.push_back(r);
    EXPECT_EQ(sorted_live_ids(reopened), expected);
    EXPECT_EQ(reopened.count_rows(kFile1).value(), 0u);
    EXPECT_EQ(reopened.count_rows(std::nullopt).value(), 20u);
    EXPECT_EQ(reopened.count_rows("id >= 8 AND id < 24").value(), 6u);

    // Every remaining row of fragment 2 (16-23, of which 16-19 are gone): the fragment leaves.
    ASSERT_TRUE(delete_rows(d, "id >= 20 AND id < 24"));
    del = committed_delete(open_latest(uri));
    EXPECT_EQ(del.deleted_fragment_ids, (std::vector<uint64_t>{2}));
    EXPECT_TRUE(del.updated_fragments.empty());
    EXPECT_EQ(d.manifest->fragments->size(), 3u);
    EXPECT_EQ(d.count_rows().value(), 16u);
  }
}

// Filters that change nothing still commit a Delete (a "false" delete is how a write that
// changes no row makes a new version); "true" drops every fragment without deletion files.
TEST(DeleteByFilter, ConstantAndUnmatchedFilters) {
  struct Case {
    const char* predicate;
    std::vector<int32_t> left;
  };
  for (const Case& c : std::vector<Case>{{"false", iota_ids(0, 30)},
                                         {"id > 1000", iota_ids(0, 30)},
                                         {"1 = 2", iota_ids(0, 30)},
                                         {"CAST(NULL AS BOOLEAN)", iota_ids(0, 30)},
                                         {"true", {}},
                                         {"id >= 0 OR 1 = 1", {}}}) {
    SCOPED_TRACE(c.predicate);
    objstore::testing::TempDir dir;
    const std::string uri = dir.path();
    Dataset d = four_fragments(uri, false);
    const uint64_t before = d.version();
    auto status = delete_rows(d, c.predicate);
    ASSERT_TRUE(status) << status.error().to_string();
    Dataset reopened = open_latest(uri);
    EXPECT_EQ(reopened.version(), before + 1);
    op::Delete del = committed_delete(reopened);
    EXPECT_EQ(del.predicate, c.predicate);
    EXPECT_TRUE(del.updated_fragments.empty());
    EXPECT_EQ(deletion_files(uri), 0u);
    if (c.left.empty()) {
      EXPECT_EQ(del.deleted_fragment_ids.size(), 4u);
      EXPECT_TRUE(reopened.manifest->fragments->empty());
    } else {
      EXPECT_TRUE(del.deleted_fragment_ids.empty());
    }
    EXPECT_EQ(sorted_live_ids(reopened), c.left);
    EXPECT_EQ(reopened.count_rows(c.predicate).value(), 0u);
  }
}

// A filter that does not plan is the planner's error; nothing is committed or written.
TEST(DeleteByFilter, FiltersThatDoNotPlanCommitNothing) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path();
  Dataset d = four_fragments(uri, false);
  const uint64_t before = d.version();
  for (const char* predicate : {"no_such_column = 1", "id + 1", "file_path = ", "text LIKE"}) {
    SCOPED_TRACE(predicate);
    auto status = delete_rows(d, predicate);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), Kind::InvalidInput) << status.error().to_string();
    EXPECT_EQ(d.version(), before);
    EXPECT_FALSE(d.count_rows(predicate));
  }
  // A filter that is not UTF-8 would be stored in a transaction file nobody can decode:
  // refused before anything is written, though it plans (and matches nothing).
  for (const std::string& predicate : {std::string("file_path = 'C:\\docs\\caf\xe9.txt'"), std::string("\xff")}) {
    auto status = delete_rows(d, predicate);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), Kind::InvalidInput) << status.error().to_string();
    EXPECT_NE(status.error().to_string().find("The delete filter is not valid UTF-8"), std::string::npos);
    EXPECT_EQ(d.version(), before);
  }
  EXPECT_EQ(open_latest(uri).version(), before);
  EXPECT_EQ(deletion_files(uri), 0u);
  EXPECT_EQ(sorted_live_ids(d), iota_ids(0, 30));
}

}  // namespace
}  // namespace vimra
