// The transaction model and its stored record: identity, names, the shared properties,
// the bytes written, what survives a round trip and what a bad record gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vimra-io/proto_decoder.h"
#include "vimra/tests/transaction_fixtures.h"
#include "vimra/transaction/transaction.h"
#include "vimra/transaction/transaction_record.h"

namespace vimra {
namespace {

namespace pb = vimra::table;
using ::testing::HasSubstr;
using testing_fixtures::every_kind;
using testing_fixtures::fragment;
using testing_fixtures::schema_of;

// Serializes by sizing the string with ByteSizeLong first and then writing into its buffer. The
// check is an EXPECT because gtest's ASSERT macros need a void function; execution therefore goes
// on to dereference the record, so pass only transactions that convert.
std::string stored_bytes(const Transaction& t) {
  auto record = transaction_to_record(t);
  EXPECT_TRUE(record) << record.error().to_string();
  std::string bytes(record->ByteSizeLong(), '\0');
  record->SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The inverse of stored_bytes. An error can come from either step: bytes that do not decode as a
// protobuf message, or a decoded message that does not convert to a transaction.
Result<Transaction> read_back(const std::string& bytes) {
  auto record = VIMRA_TRY(io::decode_record<pb::Transaction>(bytes));
  return transaction_from_record(std::move(record));
}

TEST(TransactionModel, IdentityNamesAndSharedProperties) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    // With no uuid argument, create makes one itself; two rounds are needed to see that it differs
    // each time.
    Transaction t = Transaction::create(3, op::Append{});
    const std::string& u = t.uuid;
    ASSERT_EQ(u.size(), 36u);
    // Hyphens at these offsets give the 8-4-4-4-12 grouping of a textual UUID.
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[pos], '-') << u;
    // Offset 14 holds the version digit, 4 for a random UUID. Offset 19 holds the variant digit,
    // which must be 8, 9, a or b, so the next check searches for that one character within the
    // set.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, u[19]))) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(Transaction::create(1, op::Delete{}, {}, {}, {}, "given").uuid, "given");

  std::vector<std::string_view> names;
  for (const Transaction& t : every_kind()) names.push_back(t.operation.name());
  // Pins both the names and the order in which every_kind lists its transactions.
  EXPECT_EQ(names, (std::vector<std::string_view>{"Append", "Delete", "Overwrite", "CreateIndex", "Rewrite",
                                                  "DataReplacement", "Merge", "Restore", "ReserveFragments", "Update",
                                                  "Project", "UpdateConfig", "UpdateMemWalState"}));

  auto props = std::make_shared<const StringMap>(StringMap{{"k", "v"}});
  auto original = std::make_optional(Transaction::create(1, op::Append{}, {}, {}, props));
  // Dropping the local handle leaves the transactions as the map's owners, so the reads below
  // depend on their shared ownership.
  props.reset();
  Transaction copy = *original;
  // Comparing pointers, not contents, shows that copying a transaction shares the map instead of
  // duplicating it.
  EXPECT_EQ(copy.transaction_properties.get(), original->transaction_properties.get());
  original.reset();
  EXPECT_EQ(copy.transaction_properties->at("k"), "v");

  // The shared map counts once in a cached transaction's weight.
  DeepSizeContext one;
  // A context remembers what it has already counted, so each measurement needs a fresh one. If the
  // map weighs M and the rest R, one copy gives R + M and two copies in the same context give 2R +
  // M, which is below 2(R + M).
  DeepSizeContext two;
  size_t single = copy.deep_size_of_children(one);
  size_t both = copy.deep_size_of_children(two) + Transaction(copy).deep_size_of_children(two);
  EXPECT_LT(both, 2 * single);
  EXPECT_EQ(TransactionCacheKey(21).key(), "txn/21");
}

TEST(TransactionRecord, WrittenBytes) {
  std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  std::string bytes = stored_bytes(Transaction::create(0, op::Append{}, {}, {}, {}, uuid));
  // 2 bytes of uuid header, 36 of text and 3 for the operation make 41. Read version 0 adds
  // nothing, since proto3 omits default scalars.
  ASSERT_EQ(bytes.size(), 41u);
  // 0x12 is field 2, length-delimited, and 0x24 is the length 36.
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x12\x24"));
  EXPECT_EQ(bytes.substr(2, 36), uuid);
  // A2 06 is the varint 802, that is field 100 with wire type 2, followed by length 0. An empty
  // Append must still be written, or the reader would find no operation. The explicit 3 keeps the
  // trailing NUL in the string.
  EXPECT_EQ(bytes.substr(38), std::string("\xA2\x06\x00", 3));
  // A non-zero read version comes first, as field 1 with varint value 5.
  EXPECT_EQ(stored_bytes(Transaction::create(5, op::Append{}, {}, {}, {}, uuid)).substr(0, 2), std::string("\x08\x05"));
}

TEST(TransactionRecord, EveryKindRoundTripsWithTheDocumentedLosses) {
  for (const Transaction& original : every_kind()) {
    SCOPED_TRACE(original.operation.name());
    auto back = read_back(stored_bytes(original));
    ASSERT_TRUE(back) << back.error().to_string();
    // Start from a full copy and strip only the known losses, so that any other field lost on the
    // way fails the comparison.
    Transaction expected = original;
    // What the record cannot carry: schema metadata, the reuse index, empty optionals.
    if (auto* o = std::get_if<op::Overwrite>(&expected.operation.kind)) {
      o->schema.metadata.clear();
      // A map field on the wire has no presence of its own, so an empty map and an absent one read
      // back alike, as nullopt.
      if (o->config_upsert_values && o->config_upsert_values->empty()) o->config_upsert_values.reset();
    }
    if (auto* m = std::get_if<op::Merge>(&expected.operation.kind)) m->schema.metadata.clear();
    if (auto* r = std::get_if<op::Rewrite>(&expected.operation.kind)) r->frag_reuse_index.reset();
    if (auto* u = std::get_if<op::UpdateConfig>(&expected.operation.kind)) {
      if (u->delete_keys && u->delete_keys->empty()) u->delete_keys.reset();
    }
    if (expected.tag && expected.tag->empty()) expected.tag.reset();
    // The blob operation is optional, hence the null test before looking inside it; an Overwrite
    // there loses its schema metadata just as the main one does.
    if (auto* b = expected.blobs_op ? std::get_if<op::Overwrite>(&expected.blobs_op->kind) : nullptr) {
      b->schema.metadata.clear();
    }
    EXPECT_EQ(*back, expected);
  }

  // A rewrite without groups comes back with one empty group.
  auto rewrite = read_back(stored_bytes(Transaction::create(1, op::Rewrite{})));
  ASSERT_TRUE(rewrite);
  EXPECT_EQ(rewrite->operation.get_if<op::Rewrite>()->groups, std::vector<RewriteGroup>{RewriteGroup{}});
}

TEST(TransactionRecord, OlderRewriteFormAndLastMemberWins) {
  pb::Transaction record;
  auto* rw = record.mutable_rewrite();
  for (uint64_t id : {1, 2, 3}) *rw->add_old_fragments() = fragment(id, 10).to_protobuf();
  for (uint64_t id : {4, 5}) *rw->add_new_fragments() = fragment(id, 10).to_protobuf();
  // Converts a copy, which keeps record intact and rw pointing into it for the second half of the
  // test.
  auto t = transaction_from_record(pb::Transaction(record));
  ASSERT_TRUE(t);
  const auto& groups = t->operation.get_if<op::Rewrite>()->groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].old_fragments.size(), 3u);
  EXPECT_EQ(groups[0].new_fragments.size(), 2u);
  // With groups present the message-level lists are ignored.
  rw->add_groups();
  // The five fragments are still in the message, yet the one empty group just added decides the
  // result.
  t = transaction_from_record(pb::Transaction(record));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->operation.get_if<op::Rewrite>()->groups, std::vector<RewriteGroup>{RewriteGroup{}});

  // Delete then Append on the wire: Append; unknown numbers 113 and 201 are skipped.
  std::string wire = std::string("\x12\x01u", 3) + std::string("\xAA\x06\x00", 3) + std::string("\xA2\x06\x00", 3) +
                     std::string("\x8A\x07\x00", 3) + std::string("\xCA\x0C\x00", 3);
  // AA 06 is field 101 (Delete) and A2 06 is field 100 (Append). They share a oneof, so the later
  // one replaces the earlier, and the unknown fields after it do not clear it.
  auto last = read_back(wire);
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_TRUE(last->operation.is<op::Append>());
  EXPECT_EQ(last->uuid, "u");
}

TEST(TransactionRecord, ErrorsOfTheConversion) {
  // A nullopt leaves the id submessage unset, which differs from an id that is present with bytes
  // of the wrong length.
  auto rewritten = [](std::optional<std::string> old_id, std::optional<std::string> new_id) {
    pb::Transaction t;
    auto* r = t.mutable_rewrite()->add_rewritten_indices();
    if (old_id) r->mutable_old_id()->set_uuid(*old_id);
    if (new_id) r->mutable_new_id()->set_uuid(*new_id);
    return t;
  };
  auto bad_state = [] {
    pb::Transaction t;
    auto* removed = t.mutable_update_mem_wal_state()->add_removed();
    removed->mutable_id()->set_region("r");
    // Proto3 enums are open, so the undefined number 3 is kept in the message and reaches the
    // conversion.
    removed->set_state(static_cast<pb::MemWal::State>(3));
    return t;
  };
  auto no_new_file = [] {
    pb::Transaction t;
    t.mutable_data_replacement()->add_replacements()->set_fragment_id(1);
    return t;
  };
  auto only_header = [] {
    pb::Transaction t;
    t.set_read_version(4);
    t.set_uuid("x");
    t.set_tag("t");
    (*t.mutable_transaction_properties())["a"] = "b";
    return t;
  };
  // Each case pins the error kind as well as the text. With both ids missing, old_id is the one
  // reported; the short uuid case has 15 bytes where 16 are needed.
  struct Case {
    const char* name;
    pb::Transaction record;
    VimraError::Kind kind;
    std::string text;
  } cases[] = {
      {"empty", pb::Transaction{}, VimraError::Kind::Internal, "Transaction message did not contain an operation"},
      {"header only", only_header(), VimraError::Kind::Internal, "Transaction message did not contain an operation"},
      {"no ids", rewritten({}, {}), VimraError::Kind::IO, "required field (old_id) missing from message"},
      {"no new id", rewritten(std::string(16, 'a'), {}), VimraError::Kind::IO,
       "required field (new_id) missing from message"},
      {"short uuid", rewritten(std::string(15, 'a'), std::string(16, 'b')), VimraError::Kind::IO,
       "Protobuf UUID is malformed"},
      {"no new file", no_new_file(), VimraError::Kind::InvalidInput, "DataReplacementGroup must have a new_file"},
      {"state 3", bad_state(), VimraError::Kind::InvalidInput, "Unknown MemWAL state value: 3"},
  };
  for (auto& c : cases) {
    auto r = transaction_from_record(std::move(c.record));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.text)) << c.name;
  }

  // A blob sub-dataset change other than Append or Overwrite cannot be stored.
  auto t = Transaction::create(1, op::Append{}, Operation(op::Delete{}));
  auto record = transaction_to_record(t);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_THAT(record.error().to_string(), HasSubstr("Invalid blob operation: Delete"));
}

// A MemWAL entry converts with its three states; any other state, negative ones included,
// is refused before the entry's id is looked at.
TEST(MemWalRecord, StatesAndAMissingId) {
  auto entry = [](int state, bool with_id) {
    pb::MemWal m;
    if (with_id) {
      // Calling mutable_id makes the id present even though its region is empty, so presence is
      // what counts, not content.
      m.mutable_id()->set_region("");
      m.mutable_id()->set_generation(9);
    }
    m.set_state(static_cast<pb::MemWal::State>(state));
    return m;
  };
  for (int state : {0, 1, 2}) {
    auto w = MemWal::from_proto(entry(state, true));
    ASSERT_TRUE(w) << state << ": " << w.error().to_string();
    EXPECT_EQ(static_cast<int>(w->state), state);
    EXPECT_EQ(w->id.generation, 9u);
    EXPECT_TRUE(w->id.region.empty() && w->wal_entries.empty() && w->owner_id.empty());
  }
  // The row with state 7 and no id has two faults and reports the state, which fixes the order of
  // the checks.
  const struct {
    int state;
    bool with_id;
    std::string text;
  } refused[] = {
      {3, true, "Unknown MemWAL state value: 3"},
      {-1, true, "Unknown MemWAL state value: -1"},
      {7, false, "Unknown MemWAL state value: 7"},
      {1, false, "MemWAL entry has no id"},
  };
  for (const auto& c : refused) {
    auto w = MemWal::from_proto(entry(c.state, c.with_id));
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_THAT(w.error().to_string(), HasSubstr(c.text));
  }
}

TEST(TransactionRecord, DamagedRecordsGiveErrorsNeverACrash) {
  // A fixed seed makes the damage the same on each run, so a failure can be reproduced.
  std::mt19937 rng(24);
  size_t failures = 0;
  for (const Transaction& t : every_kind()) {
    std::string bytes = stored_bytes(t);
    // Not every prefix has to fail, because a cut between fields can leave a valid shorter record.
    // The empty prefix does fail, for want of an operation.
    for (size_t cut = 0; cut < bytes.size(); ++cut) failures += !read_back(bytes.substr(0, cut)).has_value();
    // Changed bytes may still decode, for example inside a string, so the result is ignored; what
    // matters is that the call returns.
    for (int round = 0; round < 300; ++round) {
      std::string damaged = bytes;
      for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      (void)read_back(damaged);
    }
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace vimra
