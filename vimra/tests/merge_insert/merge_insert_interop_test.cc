// protoc as the peer for the transaction a merge-insert commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/protoc_peer.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/tests/merge_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// An attempt is checked twice: first as the in-memory Update operation, then as the bytes its
// commit leaves on disk, read back by protoc.
TEST(MergeInsertRun, AnAttemptWritesAnUpdateThatProtocDecodes) {
  MergeFixture f;
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_all());
  auto job = b.build_job().value();
  // Every row of fragment 0 replaced: the fragment leaves, fragment 1 gets a deletion file.
  auto outcome = job.execute(source_of({source_rows(range(0, 12))}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto& update = std::get<op::Update>(outcome->transaction.operation.kind);
  EXPECT_EQ(update.removed_fragment_ids, std::vector<uint64_t>{0});
  ASSERT_EQ(update.updated_fragments.size(), 1u);
  EXPECT_EQ(update.updated_fragments[0].id, 1u);
  EXPECT_EQ(update.new_fragments.size(), 1u);
  ASSERT_TRUE(outcome->affected_rows);
  // Ten rows of fragment 0 plus ids 10 and 11 of fragment 1.
  EXPECT_EQ(outcome->affected_rows->len(), 12u);
  EXPECT_EQ(outcome->transaction.read_version, f.dataset->version());

  // execute only builds the transaction. It is committed through a copy, since the fixture holds
  // its dataset as const.
  Dataset d = *f.dataset;
  ASSERT_TRUE(d.apply_commit(outcome->transaction));
  std::string file;
  // The uuid picks out this commit's file, whatever else the folder holds.
  for (const auto& e : std::filesystem::directory_iterator(f.t.dir->path() + "/_transactions"))
    if (e.path().filename().string().find(outcome->transaction.uuid) != std::string::npos) file = e.path().string();
  ASSERT_FALSE(file.empty());
  auto decoded = testing_fixtures::decode_transaction(testing_fixtures::file_bytes(file));
  ASSERT_EQ(decoded.status, 0) << decoded.command;
  const std::string flat = sorvi::testing::one_line(decoded.output);
  EXPECT_NE(flat.find("update {"), std::string::npos) << flat;
  // An element of a repeated field is written even when it is zero, so fragment id 0 has to show
  // up in the decoded text.
  EXPECT_NE(flat.find("removed_fragment_ids: 0"), std::string::npos) << flat;
}

}  // namespace
}  // namespace vimra
