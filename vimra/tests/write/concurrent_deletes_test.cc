// Deletes committed side by side on a real local dataset: the later one merges the
// deletions committed meanwhile into a deletion file of its own, refuses rows deleted on
// both sides, and turns a fragment left without rows into a deleted fragment.
#include "vimra/commit/rebase.h"

#include <gtest/gtest.h>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/deletion_file.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

struct Table {
  objstore::testing::TempDir dir;
  std::string uri = dir.path() + "/ds";
  Dataset v1;
  uint64_t frag = 0;

  Table() {
    v1 = *CommitBuilder(uri).execute(Transaction::create(0, op::Overwrite{{fragment(0, 10)}, two_columns(), std::nullopt}));
    frag = v1.manifest->fragments->front().id;
  }

  // A delete of `rows` of the fragment as read at `from`, with its own deletion file.
  Result<CommittedVersion> delete_rows(const Dataset& from, std::vector<uint32_t> rows) {
    Fragment f = from.manifest->fragments->front();
    RoaringBitmap deleted;
    if (const auto& existing = f.deletion_file) {
      auto v = table_format::read_deletion_file(f.id, from.base, *existing, *from.object_store);
      for (uint32_t o : v->to_sorted_vector()) deleted.add(o);
    }
    RowIdTreeMap affected;
    for (uint32_t r : rows) {
      deleted.add(r);
      affected.insert(row_address(static_cast<uint32_t>(f.id), r));
    }
    f.deletion_file = *table_format::write_deletion_file(from.base, f.id, from.version(),
                                                         DeletionVector::from_bitmap(deleted), *from.object_store);
    Transaction txn = Transaction::create(from.version(), op::Delete{{f}, {}, "x"});
    return commit_transaction(from, *from.object_store, *from.commit_handler, txn, ManifestBuildOptions{},
                              CommitConfig{}, from.manifest_location.naming_scheme, std::move(affected));
  }

  std::vector<uint32_t> deleted_at_latest(uint64_t* read_version = nullptr) {
    Dataset latest = *DatasetBuilder::from_uri(uri).load();
    const Fragment& f = latest.manifest->fragments->front();
    if (read_version) *read_version = f.deletion_file->read_version;
    return table_format::read_deletion_file(f.id, latest.base, *f.deletion_file, *latest.object_store)
        ->to_sorted_vector();
  }
};

TEST(Rebase, DeletesOfOtherRowsAreMerged) {
  Table t;
  ASSERT_TRUE(t.delete_rows(t.v1, {2, 3}));
  auto second = t.delete_rows(t.v1, {5});  // read at version 1, committed over version 2
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->manifest.version, 3u);
  uint64_t read_version = 0;
  EXPECT_EQ(t.deleted_at_latest(&read_version), (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(read_version, 2u);
  Dataset latest = *DatasetBuilder::from_uri(t.uri).load();
  auto txn = load_version_transaction(latest, *latest.manifest);
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->second->read_version, 2u);  // rebased onto the version it was committed over
}

TEST(Rebase, TheSameRowDeletedTwiceIsRetryable) {
  Table t;
  ASSERT_TRUE(t.delete_rows(t.v1, {4, 1, 7}));
  auto clash = t.delete_rows(t.v1, {4});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), Kind::RetryableCommitConflict);
  EXPECT_EQ(clash.error().version(), 2u);
  EXPECT_NE(clash.error().to_string().find(fmt::format("(both modified rows at addresses [({}, 4)]). Please retry",
                                                       t.frag)),
            std::string::npos)
      << clash.error().to_string();

  Table many;
  ASSERT_TRUE(many.delete_rows(many.v1, {0, 1, 2, 3, 4, 5, 6}));
  auto lots = many.delete_rows(many.v1, {6, 5, 4, 3, 2, 1});
  ASSERT_FALSE(lots);
  EXPECT_NE(lots.error().to_string().find(fmt::format("[({0}, 1), ({0}, 2), ({0}, 3), ({0}, 4), ({0}, 5)])",
                                                      many.frag)),
            std::string::npos)
      << lots.error().to_string();
}

TEST(Rebase, AFragmentLeftWithoutRowsIsDeleted) {
  Table t;
  ASSERT_TRUE(t.delete_rows(t.v1, {0, 1, 2, 3, 4}));
  auto rest = t.delete_rows(t.v1, {5, 6, 7, 8, 9});
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_TRUE(rest->manifest.fragments->empty());
  Dataset latest = *DatasetBuilder::from_uri(t.uri).load();
  auto txn = load_version_transaction(latest, *latest.manifest);
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->second->operation.get_if<op::Delete>()->deleted_fragment_ids, (std::vector<uint64_t>{t.frag}));
}

TEST(Rebase, WhatNeedsNoMergeAndWhatCannotBeMerged) {
  Table t;
  // Nothing flagged: only the read version moves, nothing is read or written.
  RebaseState plain = *build_rebase_state(Transaction::create(1, op::Append{}), std::nullopt,
                                          [] { return Result<std::shared_ptr<const table_format::Manifest>>(nullptr); });
  auto same = finish_rebase(std::move(plain), t.v1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->read_version, 1u);

  // A flagged fragment without the rows to merge.
  RebaseState flagged = *build_rebase_state(
      Transaction::create(1, op::Delete{{t.v1.manifest->fragments->front()}, {}, ""}), std::nullopt,
      [&] { return Result<std::shared_ptr<const table_format::Manifest>>(t.v1.manifest); });
  flagged.initial_fragments[t.frag] = InitialFragment{t.v1.manifest->fragments->front(), true};
  auto no_rows = rebase_transaction(flagged, t.v1);
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error().kind(), Kind::Internal);
  EXPECT_NE(no_rows.error().to_string().find("we don't have any affected rows"), std::string::npos);

  // Stored transactions could flag a fragment that has no deletion file: an error, not a stop.
  flagged.affected_rows = RowIdTreeMap();
  flagged.affected_rows->insert(row_address(static_cast<uint32_t>(t.frag), 1));
  auto no_file = rebase_transaction(flagged, t.v1);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().kind(), Kind::Internal);
}

}  // namespace
}  // namespace vimra
