// protoc as the peer for stored transactions: it decodes one record of each kind we write,
// knowing only our .proto files, and sees the member and fields of that kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/protoc_peer.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/tests/transaction_fixtures.h"
#include "vimra/transaction/transaction_record.h"

namespace vimra {
namespace {

TEST(TransactionRecordInterop, ProtocDecodesEveryKind) {
  // The member protoc names for each kind, and one field it must show inside it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"append {", "blob_append {"},          {"delete {", "predicate: \"a > 1\""},
      {"overwrite {", "blob_overwrite {"},    {"create_index {", "name: \"idx\""},
      {"rewrite {", "rewritten_indices {"},   {"data_replacement {", "path: \"data/r.vimra\""},
      {"merge {", "name: \"c\""},             {"restore {", "version: 7"},
      {"reserve_fragments {", "num_fragments: 5"}, {"update {", "state: Sealed"},
      {"project {", "name: \"a\""},           {"update_config {", "key: \"k\""},
      {"update_mem_wal_state {", "state: Flushed"},
  };
  auto transactions = testing_fixtures::every_kind();
  ASSERT_EQ(transactions.size(), expected.size());
  for (size_t i = 0; i < transactions.size(); ++i) {
    auto record = transaction_to_record(transactions[i]);
    ASSERT_TRUE(record);
    auto run = testing_fixtures::decode_transaction(record->SerializeAsString());
    ASSERT_EQ(run.status, 0) << run.command;
    std::string flat = sorvi::testing::one_line(run.output);
    EXPECT_THAT(flat, ::testing::HasSubstr(expected[i].first)) << flat;
    EXPECT_THAT(flat, ::testing::HasSubstr(expected[i].second)) << flat;
    EXPECT_THAT(flat, ::testing::HasSubstr("uuid: \"" + transactions[i].uuid + "\"")) << flat;
  }
}

}  // namespace
}  // namespace vimra
