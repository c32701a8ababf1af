// protoc as the peer for the transaction files a commit writes: each file, as stored, is one
// bare Transaction record that protoc reads with nothing but our .proto files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/objstore/tests/temp_dir.h"
#include "tests/support/protoc_peer.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/tests/transaction_fixtures.h"
#include "vimra/commit/transaction_write.h"

namespace vimra {
namespace {

TEST(TransactionFileInterop, ProtocDecodesTheWrittenFileOfEveryKind) {
  objstore::testing::TempDir dir;
  auto store = *io::ObjectStore::local();
  const objstore::Path base = objstore::Path::from(dir.path());
  const std::vector<std::string> members = {
      "append {",  "delete {", "overwrite {", "create_index {", "rewrite {", "data_replacement {", "merge {",
      "restore {", "reserve_fragments {", "update {", "project {", "update_config {", "update_mem_wal_state {"};
  auto transactions = testing_fixtures::every_kind();
  ASSERT_EQ(transactions.size(), members.size());
  for (size_t i = 0; i < transactions.size(); ++i) {
    auto name = write_transaction_file(*store, base, transactions[i]);
    ASSERT_TRUE(name) << name.error().to_string();
    auto run = testing_fixtures::decode_transaction(
        testing_fixtures::file_bytes(dir.path() + "/_transactions/" + *name));
    ASSERT_EQ(run.status, 0) << run.command;
    const std::string flat = sorvi::testing::one_line(run.output);
    EXPECT_NE(flat.find(members[i]), std::string::npos) << flat;
    EXPECT_NE(flat.find(fmt::format("read_version: {}", transactions[i].read_version)), std::string::npos) << flat;
    EXPECT_NE(flat.find("uuid: \"" + transactions[i].uuid + "\""), std::string::npos) << flat;
  }
}

}  // namespace
}  // namespace vimra
