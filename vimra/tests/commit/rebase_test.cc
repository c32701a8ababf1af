// The delete rebase over deletions committed meanwhile: merged files, the five-address
// overlap message, fragments whose every row ends up deleted, and the cache keys a
// committed version is kept under.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vimra-table/deletion_file.h"
#include "vimra/commit/rebase.h"
#include "vimra/tests/dataset_fixtures.h"

namespace vimra {
namespace {

using ::testing::HasSubstr;
using testing_fixtures::TestTable;

uint64_t address(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

// Six fragments of 20 rows at version 1; a concurrent delete at version 2 removed rows
// 0-9 of fragment 2 and 0-4 of fragment 5.
class DeleteRebase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Fragment> fragments;
    for (int i = 0; i < 6; ++i) fragments.push_back(table.new_fragment(20));
    table.commit(op::Overwrite{fragments, testing_fixtures::two_columns(), std::nullopt});
    read_version = *table.current;
    std::vector<Fragment> updated;
    for (auto [id, rows] : {std::pair<uint64_t, uint32_t>{2, 10}, {5, 5}}) {
      DeletionVector::OffsetSet offsets;
      for (uint32_t r = 0; r < rows; ++r) offsets.insert(r);
      auto file = table_format::write_deletion_file(table.base, id, 1, DeletionVector::from_set(offsets), *table.store);
      ASSERT_TRUE(file && *file);
      Fragment f = (*read_version.fragments)[id];
      f.deletion_file = **file;
      updated.push_back(f);
    }
    table.commit(op::Delete{updated, {}, "concurrent"});
    latest.emplace(table.builder().load().value());
  }

  // This transaction's Delete of fragments 2 and 5, prepared at version 1.
  RebaseState state_for(const std::vector<uint64_t>& rows) {
    RowIdTreeMap affected;
    for (uint64_t a : rows) affected.insert(a);
    op::Delete del;
    for (uint64_t id : {2, 5}) del.updated_fragments.push_back((*read_version.fragments)[id]);
    RebaseState s{Transaction::create(1, std::move(del)), {2, 5}, {}, std::move(affected), {}};
    for (uint64_t id : {2, 5}) s.initial_fragments[id] = InitialFragment{(*read_version.fragments)[id], true};
    return s;
  }

  TestTable table = TestTable::memory();
  table_format::Manifest read_version;
  std::optional<Dataset> latest;
};

TEST_F(DeleteRebase, OverlapListsTheFiveSmallestAddresses) {
  std::vector<uint64_t> rows;
  for (uint64_t r = 0; r < 5; ++r) rows.push_back(address(5, r));
  for (uint64_t r = 0; r < 10; ++r) rows.push_back(address(2, r));
  auto r = rebase_transaction(state_for(rows), *latest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::RetryableCommitConflict);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("preempted by concurrent transaction 2 (both modified rows at addresses "
                        "[(2, 0), (2, 1), (2, 2), (2, 3), (2, 4)]). Please retry"));
}

TEST_F(DeleteRebase, DisjointRowsMergeIntoOneNewFile) {
  auto r = rebase_transaction(state_for({address(2, 15), address(2, 16), address(5, 19)}), *latest);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->read_version, 2u);
  const auto& del = *r->operation.get_if<op::Delete>();
  EXPECT_TRUE(del.deleted_fragment_ids.empty());
  for (const Fragment& f : del.updated_fragments) {
    ASSERT_TRUE(f.deletion_file) << f.id;
    EXPECT_EQ(f.deletion_file->read_version, 2u);
    auto vector = table_format::read_deletion_file(f.id, table.base, *f.deletion_file, *table.store);
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->len(), f.id == 2 ? 12u : 6u);
  }
}

TEST_F(DeleteRebase, AFragmentWithEveryRowDeletedLeaves) {
  std::vector<uint64_t> rows;
  for (uint64_t r = 10; r < 20; ++r) rows.push_back(address(2, r));
  rows.push_back(address(5, 7));
  auto r = rebase_transaction(state_for(rows), *latest);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& del = *r->operation.get_if<op::Delete>();
  EXPECT_EQ(del.deleted_fragment_ids, std::vector<uint64_t>{2});
  // Fragment 2 keeps its earlier record (the manifest drops it as removed); 5 gets a file.
  EXPECT_FALSE(del.updated_fragments[0].deletion_file);
  EXPECT_TRUE(del.updated_fragments[1].deletion_file);
  EXPECT_EQ(table.store->read_dir(table.base.child("_deletions"))->size(), 3u);  // two earlier, one new
}

// Without a row count on the fragment as read, every row deleted is still only a file; the
// vectors written go into the metadata cache under their new files.
TEST_F(DeleteRebase, WithoutARowCountAFileIsWrittenAndCached) {
  std::vector<uint64_t> rows;
  for (uint64_t r = 10; r < 20; ++r) rows.push_back(address(2, r));
  RebaseState state = state_for(rows);
  state.initial_fragments[2].fragment.physical_rows.reset();
  auto r = rebase_transaction(std::move(state), *latest);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& del = *r->operation.get_if<op::Delete>();
  EXPECT_TRUE(del.deleted_fragment_ids.empty());
  for (const Fragment& f : del.updated_fragments) {
    ASSERT_TRUE(f.deletion_file) << f.id;
    auto cached = latest->metadata_cache.get_by_key(table_format::DeletionVectorCacheKey(f.id, *f.deletion_file));
    ASSERT_NE(cached, nullptr) << f.id;
    EXPECT_EQ(cached->len(), f.id == 2 ? 20u : 5u);
  }
}

TEST(CommittedVersionKeys, ManifestWithAndWithoutETagAndTransaction) {
  ManifestLocation at;
  at.version = 21;
  EXPECT_EQ(table_format::ManifestCacheKey(at).key(), "manifest/21");
  at.e_tag = "abc";
  EXPECT_EQ(table_format::ManifestCacheKey(at).key(), "manifest/21/abc");
  EXPECT_EQ(TransactionCacheKey(21).key(), "txn/21");
}

}  // namespace
}  // namespace vimra
