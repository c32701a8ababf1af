// protoc as the peer for the transaction files the update, column and compaction jobs
// commit: each file as stored decodes with nothing but our .proto files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/protoc_peer.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/write/add_columns.h"
#include "vimra/optimize/compaction.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/update.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Runs an update, a column addition and a compaction on one table, then decodes the stored
// transaction files and expects exactly one of each kind. The condition id < 7 matches all five
// rows of the first fragment and two of the second, which gives the seven rewritten rows.
TEST(JobTransactionInterop, ProtocDecodesUpdateMergeAndRewriteFiles) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 5)}, {rows(5, 5)}, {rows(10, 5)}});
  UpdateBuilder b(std::make_shared<const Dataset>(d));
  ASSERT_TRUE(b.set_condition("id < 7"));
  ASSERT_TRUE(b.set("text", "'new'"));
  auto job = b.build();
  ASSERT_TRUE(job);
  auto updated = job->execute();
  ASSERT_TRUE(updated) << updated.error().to_string();
  // The update hands back a new dataset; without this assignment the next jobs would start from
  // the version before it.
  d = *updated->new_dataset;
  ASSERT_TRUE(add_columns(d, NewColumnSource{ExpressionList{{{"twice", "id * 2"}}}}, std::nullopt));
  auto compacted = compact_files(d, CompactionOptions{});
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  ASSERT_GT(compacted->fragments_removed, 0u);

  std::map<std::string, int> seen;
  // Directory order is unspecified, so the loop counts kinds of operation instead of expecting a
  // sequence.
  for (const auto& entry : std::filesystem::directory_iterator(t.dir->path() + "/_transactions")) {
    auto run = testing_fixtures::decode_transaction(testing_fixtures::file_bytes(entry.path().string()));
    ASSERT_EQ(run.status, 0) << run.command;
    // Joining the output into one line lets a search text span what protoc prints on several
    // lines.
    const std::string flat = sorvi::testing::one_line(run.output);
    for (std::string member : {"update {", "merge {", "rewrite {"})
      if (flat.find(member) != std::string::npos) ++seen[member];
    if (flat.find("update {") != std::string::npos) {
      // Two fragments lose rows, the new one holds the seven rewritten rows.
      EXPECT_NE(flat.find("physical_rows: 7"), std::string::npos) << flat;
    }
  }
  EXPECT_EQ(seen["update {"], 1);
  EXPECT_EQ(seen["merge {"], 1);
  EXPECT_EQ(seen["rewrite {"], 1);
}


TEST(JobTransactionInterop, CompactionUnderAnIndexReservesTheIdsItsRewriteUses) {
  RowsTable t = RowsTable::local();
  t.create({{rows(0, 4)}, {rows(4, 4)}, {rows(8, 4)}});
  t.table.commit(op::CreateIndex{{testing_fixtures::index_entry("a", {0}, RoaringBitmap{0, 1, 2}, 1)}, {}});
  // Reopening picks up the version that holds the index, so the compaction sees it.
  Dataset d = t.open();
  CompactionOptions o;
  o.postpone_index_remap = true;
  auto compacted = compact_files(d, o);
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  ASSERT_EQ(compacted->fragments_added, 1u);

  // Finds the transaction file through the manifest of the given version. ASSERT macros need a
  // void function, so a failed checkout is recorded and returns an empty string, which the
  // searches below then reject.
  auto decoded = [&](uint64_t version) {
    auto at = d.checkout_version(Ref::version(version));
    EXPECT_TRUE(at) << at.error().to_string();
    if (!at) return std::string();
    auto run = decode_transaction(file_bytes(t.dir->path() + "/_transactions/" + at->manifest->transaction_file.value_or("")));
    EXPECT_EQ(run.status, 0) << run.command;
    return sorvi::testing::one_line(run.output);
  };
  // The compaction commits twice: the reservation comes first, directly below the final version,
  // and the rewrite last. Fragments 0 to 2 exist already, so the one reserved id is 3.
  const std::string reserve = decoded(d.version() - 1);
  EXPECT_NE(reserve.find("reserve_fragments { num_fragments: 1 }"), std::string::npos) << reserve;
  // The Rewrite's new fragment already carries the reserved id.
  const std::string rewrite = decoded(d.version());
  EXPECT_NE(rewrite.find("new_fragments { id: 3 "), std::string::npos) << rewrite;
}

}  // namespace
}  // namespace vimra
