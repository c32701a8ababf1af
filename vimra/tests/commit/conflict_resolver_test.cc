#include "vimra/commit/conflict_resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

// The transaction's manifest at its read version: fragments 1..5.
std::shared_ptr<const table_format::Manifest> read_manifest() {
  auto m = std::make_shared<table_format::Manifest>();
  auto frags = std::make_shared<std::vector<Fragment>>();
  for (uint64_t id = 1; id <= 5; ++id) frags->push_back(fragment(id, 10));
  m->fragments = frags;
  return m;
}

RebaseState state_for(Operation operation, std::optional<RowIdTreeMap> affected = std::nullopt) {
  auto s = build_rebase_state(Transaction::create(1, std::move(operation)), std::move(affected),
                              [] { return Result<std::shared_ptr<const table_format::Manifest>>(read_manifest()); });
  EXPECT_TRUE(s);
  return *std::move(s);
}

Status judge(Operation self, Operation other, uint64_t version = 3, std::optional<RowIdTreeMap> affected = {}) {
  RebaseState s = state_for(std::move(self), std::move(affected));
  return check_transaction_conflict(s, Transaction::create(1, std::move(other)), version);
}

IndexMetadata frag_reuse_entry(uint8_t seed = 3) { return index_entry("__vimra_frag_reuse", {}, std::nullopt, seed); }

// One operation of each kind, in the kinds' order, with nothing in it.
std::vector<Operation> empty_of_each_kind() {
  return {op::Append{},           op::Delete{},           op::Overwrite{}, op::CreateIndex{}, op::Rewrite{},
          op::DataReplacement{},  op::Merge{},            op::Restore{},   op::ReserveFragments{}, op::Update{},
          op::Project{},          op::UpdateConfig{},     op::UpdateMemWalState{}};
}

// One operation of each kind, in the kinds' order, holding what makes every conditional
// rule it takes part in answer otherwise than for empty operations: each changes fragment
// 2 (the deletes and updates also 3) without affected rows, upserts config key "k", adds
// a fragment-reuse entry without bitmap, or names MemWAL ("r", 1).
std::vector<Operation> loaded_of_each_kind() {
  return {op::Append{{fragment(8, 10)}},
          op::Delete{{fragment(2, 10)}, {3}, "x = 1"},
          op::Overwrite{{}, {}, StringMap{{"k", "1"}}},
          op::CreateIndex{{frag_reuse_entry(1)}, {}},
          op::Rewrite{{RewriteGroup{{fragment(2, 10)}, {fragment(9, 10)}}}, {}, {}},
          op::DataReplacement{{DataReplacementGroup{2, {}}}},
          op::Merge{{fragment(2, 10)}, {}},
          op::Restore{1},
          op::ReserveFragments{2},
          op::Update{{3}, {fragment(2, 10)}, {}, {}, mem_wal("r", 1)},
          op::Project{},
          op::UpdateConfig{StringMap{{"k", "2"}}, {}, StringMap{}, {}},
          op::UpdateMemWalState{{mem_wal("r", 1)}, {}, {}}};
}

char verdict(const Status& s) {
  if (s) return 'C';
  if (s.error().kind() == Kind::RetryableCommitConflict) return 'R';
  if (s.error().kind() == Kind::CommitConflict) return 'I';
  return '?';
}

TEST(ConflictTable, EveryPairOfKinds) {
  // Rows this transaction, columns the concurrent one: C compatible, R retryable, I
  // incompatible, a letter a conditional rule.
  //                                 Ap De Ov CI Rw DR Me Rs RF Up Pr UC MW
  const std::vector<std::string> table = {
      "CCICCCCICCCCI",  // Append
      "CaICbcRICaCCI",  // Delete
      "CCdCCCCCCCCdI",  // Overwrite
      "CCIefRCICCCCI",  // CreateIndex
      "CgIhiRRICgCCC",  // Rewrite
      "CCIIIICICCCCI",  // DataReplacement
      "RRICRRRICRICI",  // Merge
      "CCCCCCCCCCCCI",  // Restore
      "CCICCCCICCCCC",  // ReserveFragments
      "CaICbcRICaCCj",  // Update
      "CCICCCRICCRCI",  // Project
      "CCkCCCCCCCClC",  // UpdateConfig
      "IIICCIIICmICn",  // UpdateMemWalState
  };
  // Each rule's verdict for two empty operations and for two loaded ones. Every rule
  // answers the two differently, so a cell that holds a fixed verdict where a rule belongs,
  // or a rule where a fixed verdict belongs, fails one of them.
  const std::map<char, std::pair<char, char>> rules = {
      {'a', {'C', 'R'}}, {'b', {'C', 'R'}}, {'c', {'C', 'R'}}, {'d', {'C', 'I'}}, {'e', {'C', 'R'}},
      {'f', {'C', 'R'}}, {'g', {'C', 'R'}}, {'h', {'C', 'I'}}, {'i', {'C', 'R'}}, {'j', {'C', 'I'}},
      {'k', {'C', 'I'}}, {'l', {'C', 'I'}}, {'m', {'I', 'C'}}, {'n', {'C', 'I'}},
  };
  const auto empty = empty_of_each_kind();
  const auto loaded = loaded_of_each_kind();
  for (size_t row = 0; row < empty.size(); ++row) {
    for (size_t col = 0; col < empty.size(); ++col) {
      const char cell = table[row][col];
      const auto [when_empty, when_loaded] = rules.contains(cell) ? rules.at(cell) : std::pair{cell, cell};
      for (const auto& [ops, want] : {std::pair{&empty, when_empty}, std::pair{&loaded, when_loaded}}) {
        auto got = judge((*ops)[row], (*ops)[col], 7);
        EXPECT_EQ(verdict(got), want) << (*ops)[row].name() << " against " << (*ops)[col].name() << " (cell " << cell
                                      << (ops == &empty ? ", empty)" : ", loaded)");
        if (!got) {
          EXPECT_EQ(got.error().version(), 7u);
        }
      }
    }
  }
}

TEST(ConflictTable, VerdictMessagesNameBothKindsAndTheVersion) {
  auto i = judge(op::Append{}, op::Overwrite{}, 5);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().kind(), Kind::CommitConflict);
  EXPECT_EQ(i.error().version(), 5u);
  EXPECT_NE(i.error().to_string().find(
                "This Append transaction is incompatible with concurrent transaction Overwrite at version 5."),
            std::string::npos)
      << i.error().to_string();
  EXPECT_NE(i.error().to_string().find("conflict_resolver.cc"), std::string::npos);

  // A Delete overtaken by an Update of one of its fragments, no affected rows given.
  auto r = judge(op::Delete{{fragment(2, 10)}, {}, ""}, op::Update{{}, {fragment(2, 10)}, {}, {}, {}}, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::RetryableCommitConflict);
  EXPECT_EQ(r.error().version(), 8u);
  EXPECT_NE(r.error().to_string().find(
                "This Delete transaction was preempted by concurrent transaction Update at version 8. Please retry."),
            std::string::npos)
      << r.error().to_string();
}

TEST(ConflictRules, DeletesAndUpdatesAgainstEachOther) {
  RowIdTreeMap rows;
  rows.insert(row_address(2, 1));
  Fragment two_deleted = fragment(2, 10);
  two_deleted.deletion_file = table_format::DeletionFile{2, 7, table_format::DeletionFileType::Array, 1};
  Fragment two_more_files = fragment(2, 10);
  two_more_files.files.push_back(two_more_files.files[0]);
  const op::Delete mine{{fragment(2, 10)}, {}, "x = 1"};

  // Other fragments only: compatible with or without the changed rows.
  EXPECT_TRUE(judge(mine, op::Delete{{fragment(3, 10)}, {4}, ""}));
  EXPECT_TRUE(judge(mine, op::Delete{{fragment(3, 10)}, {4}, ""}, 3, rows));

  // Same data files, a new deletion file: deletions to merge, the fragment flagged.
  RebaseState s = state_for(mine, rows);
  ASSERT_TRUE(check_transaction_conflict(s, Transaction::create(2, op::Delete{{two_deleted}, {}, ""}), 3));
  EXPECT_TRUE(s.initial_fragments.at(2).rewrite);
  // The same deletion file as read: nothing to merge.
  RebaseState same = state_for(mine, rows);
  ASSERT_TRUE(check_transaction_conflict(same, Transaction::create(2, op::Delete{{fragment(2, 10)}, {}, ""}), 3));
  EXPECT_FALSE(same.initial_fragments.at(2).rewrite);

  // Other data files, or the fragment deleted whole: retry even with the rows at hand.
  EXPECT_EQ(verdict(judge(mine, op::Update{{}, {two_more_files}, {}, {}, {}}, 3, rows)), 'R');
  EXPECT_EQ(verdict(judge(mine, op::Delete{{}, {2}, ""}, 3, rows)), 'R');

  // A fragment dropped whole with the rows at hand is not read. Two deletes of it agree; an
  // update that drops it writes its rows anew, so a concurrent delete in it must retry, and a
  // delete of it must retry against an update that moved its rows.
  RowIdTreeMap whole;
  whole.insert_fragment(2);
  const op::Update drops_two{{2}, {}, {fragment(9, 10)}, {}, {}};
  EXPECT_EQ(verdict(judge(drops_two, op::Delete{{two_deleted}, {}, ""}, 3, whole)), 'R');
  EXPECT_EQ(verdict(judge(drops_two, op::Delete{{}, {2}, ""}, 3, whole)), 'R');
  EXPECT_EQ(verdict(judge(op::Delete{{}, {2}, ""}, op::Update{{2}, {}, {fragment(8, 10)}, {}, {}}, 3, whole)), 'R');
  EXPECT_TRUE(judge(op::Delete{{}, {2}, ""}, op::Delete{{two_deleted}, {}, ""}, 3, whole));
  EXPECT_TRUE(judge(op::Delete{{}, {2}, ""}, op::Delete{{}, {2}, ""}, 3, whole));
  EXPECT_TRUE(judge(drops_two, op::Delete{{fragment(3, 10)}, {}, ""}, 3, whole));

  // Rules b, c and g: a rewrite or replacement of a fragment the other side changes.
  EXPECT_EQ(verdict(judge(mine, op::Rewrite{{RewriteGroup{{fragment(2, 10)}, {fragment(9, 10)}}}, {}, {}})), 'R');
  EXPECT_EQ(verdict(judge(mine, op::Rewrite{{RewriteGroup{{fragment(3, 10)}, {fragment(9, 10)}}}, {}, {}})), 'C');
  EXPECT_EQ(verdict(judge(mine, op::DataReplacement{{DataReplacementGroup{2, {}}}})), 'R');
  EXPECT_EQ(verdict(judge(mine, op::DataReplacement{{DataReplacementGroup{3, {}}}})), 'C');
  const op::Rewrite rewrite{{RewriteGroup{{fragment(1, 10), fragment(2, 10)}, {fragment(9, 20)}}}, {}, {}};
  EXPECT_EQ(verdict(judge(rewrite, op::Delete{{fragment(2, 10)}, {}, ""})), 'R');
  EXPECT_EQ(verdict(judge(rewrite, op::Update{{1}, {}, {}, {}, {}})), 'R');
  EXPECT_EQ(verdict(judge(rewrite, op::Delete{{fragment(3, 10)}, {4}, ""})), 'C');
}

TEST(ConflictRules, ConfigurationKeys) {
  auto overwrite = [](StringMap upserts) { return op::Overwrite{{}, {}, std::move(upserts)}; };
  auto config = [](std::optional<StringMap> upserts, std::optional<std::vector<std::string>> deletes,
                   std::optional<StringMap> schema_md = {}, std::optional<std::map<uint32_t, StringMap>> field_md = {}) {
    return op::UpdateConfig{std::move(upserts), std::move(deletes), std::move(schema_md), std::move(field_md)};
  };
  struct Case {
    const char* what;
    Operation self;
    Operation other;
    char want;
  };
  const Case cases[] = {
      {"overwrites without values", op::Overwrite{}, op::Overwrite{}, 'C'},
      {"overwrites upserting one key", overwrite({{"k", "1"}}), overwrite({{"k", "2"}}), 'I'},
      {"overwrites upserting other keys", overwrite({{"k", "1"}}), overwrite({{"j", "2"}}), 'C'},
      {"overwrite against a delete of its key", overwrite({{"k", "1"}}), config({}, {{"k"}}), 'I'},
      {"delete against an upsert", config({}, {{"k"}}), config(StringMap{{"k", "v"}}, {}), 'I'},
      {"upsert against a delete", config(StringMap{{"k", "v"}}, {}), config({}, {{"k"}}), 'I'},
      {"two deletes of one key", config({}, {{"k"}}), config({}, {{"k"}}), 'C'},
      {"both set schema metadata", config({}, {}, StringMap{}), config({}, {}, StringMap{{"a", "b"}}), 'I'},
      {"field metadata of one field", config({}, {}, {}, {{{1, {}}}}), config({}, {}, {}, {{{1, {}}, {2, {}}}}), 'I'},
      {"field metadata of other fields", config({}, {}, {}, {{{1, {}}}}), config({}, {}, {}, {{{2, {}}}}), 'C'},
      {"schema metadata against an overwrite", config({}, {}, StringMap{}), op::Overwrite{}, 'I'},
      {"field metadata against an overwrite", config({}, {}, {}, {{{1, {}}}}), op::Overwrite{}, 'I'},
      {"config key against an overwrite", config(StringMap{{"k", ""}}, {}), overwrite({{"k", "1"}}), 'I'},
      {"other key against an overwrite", config(StringMap{{"k", ""}}, {}), overwrite({{"j", "1"}}), 'C'},
      {"overwrite against schema metadata", op::Overwrite{}, config({}, {}, StringMap{}), 'C'},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(judge(c.self, c.other)), c.want) << c.what;
}

TEST(ConflictRules, IndicesRewritesAndFragmentReuse) {
  const uint64_t big_id = (uint64_t{1} << 32) | 4;  // matches bitmap entry 4
  const op::Rewrite plain{{RewriteGroup{{fragment(big_id, 10), fragment(5, 10)}, {fragment(9, 20)}}}, {}, {}};
  op::Rewrite reusing = plain;
  reusing.frag_reuse_index = frag_reuse_entry(4);
  auto create = [](std::vector<IndexMetadata> added, std::vector<IndexMetadata> removed = {}) {
    return op::CreateIndex{std::move(added), std::move(removed)};
  };

  // f: an index against a rewrite without fragment-reuse entry.
  EXPECT_EQ(verdict(judge(create({index_entry("a", {0}, RoaringBitmap{1}), index_entry("b", {1}, std::nullopt)}), plain)), 'R');
  EXPECT_EQ(verdict(judge(create({index_entry("a", {0}, RoaringBitmap{1, 4})}), plain)), 'R');
  EXPECT_EQ(verdict(judge(create({index_entry("a", {0}, RoaringBitmap{1, 2})}), plain)), 'C');
  // f: with one: only a new fragment-reuse entry cares, merged when it replaces one.
  EXPECT_EQ(verdict(judge(create({index_entry("a", {0}, std::nullopt)}), reusing)), 'C');
  RebaseState s = state_for(create({frag_reuse_entry(1)}, {frag_reuse_entry(2)}));
  ASSERT_TRUE(check_transaction_conflict(s, Transaction::create(1, reusing), 3));
  ASSERT_EQ(s.other_frag_reuse_indices.size(), 1u);
  EXPECT_EQ(s.other_frag_reuse_indices[0], *reusing.frag_reuse_index);
  EXPECT_EQ(verdict(judge(create({frag_reuse_entry(1), index_entry("a", {0}, std::nullopt)}), reusing)), 'I');

  // e: two new fragment-reuse entries.
  EXPECT_EQ(verdict(judge(create({frag_reuse_entry(1)}), create({frag_reuse_entry(2)}))), 'R');
  EXPECT_EQ(verdict(judge(create({frag_reuse_entry(1)}), create({index_entry("a", {0}, std::nullopt)}))), 'C');

  // h: a rewrite against a new index.
  RebaseState h = state_for(reusing);
  ASSERT_TRUE(check_transaction_conflict(h, Transaction::create(1, create({frag_reuse_entry(1)}, {frag_reuse_entry(2)})), 3));
  ASSERT_EQ(h.other_frag_reuse_indices.size(), 1u);
  EXPECT_EQ(h.other_frag_reuse_indices[0], frag_reuse_entry(1));
  RebaseState h_plain = state_for(plain);
  ASSERT_TRUE(check_transaction_conflict(h_plain, Transaction::create(1, create({frag_reuse_entry(1)}, {frag_reuse_entry(2)})), 3));
  EXPECT_TRUE(h_plain.other_frag_reuse_indices.empty());
  EXPECT_EQ(verdict(judge(plain, create({frag_reuse_entry(1)}))), 'I');
  EXPECT_EQ(verdict(judge(reusing, create({index_entry("a", {0}, std::nullopt)}))), 'C');
  EXPECT_EQ(verdict(judge(plain, create({index_entry("a", {0}, std::nullopt)}))), 'R');
  EXPECT_EQ(verdict(judge(plain, create({index_entry("a", {0}, RoaringBitmap{4})}))), 'R');
  EXPECT_EQ(verdict(judge(plain, create({index_entry("a", {0}, RoaringBitmap{6})}))), 'C');

  // i: two rewrites.
  const op::Rewrite other_fragments{{RewriteGroup{{fragment(2, 10)}, {fragment(8, 10)}}}, {}, {}};
  op::Rewrite other_reusing = other_fragments;
  other_reusing.frag_reuse_index = frag_reuse_entry(5);
  EXPECT_EQ(verdict(judge(plain, op::Rewrite{{RewriteGroup{{fragment(5, 10)}, {}}}, {}, {}})), 'R');
  EXPECT_EQ(verdict(judge(plain, other_fragments)), 'C');
  EXPECT_EQ(verdict(judge(reusing, other_reusing)), 'R');
  EXPECT_EQ(verdict(judge(reusing, other_fragments)), 'C');

  // A data replacement never goes with another index or file change.
  const op::DataReplacement replacement{{DataReplacementGroup{1, {}}}};
  EXPECT_EQ(verdict(judge(replacement, create({index_entry("a", {0}, RoaringBitmap{9})}))), 'I');
  EXPECT_EQ(verdict(judge(replacement, op::Rewrite{{RewriteGroup{{fragment(9, 1)}, {}}}, {}, {}})), 'I');
}

TEST(ConflictRules, MemWals) {
  auto state_of = [](std::vector<MemWal> added, std::vector<MemWal> updated = {}) {
    return op::UpdateMemWalState{std::move(added), std::move(updated), {}};
  };
  auto two = judge(state_of({mem_wal("r", 1)}), state_of({mem_wal("r", 1), mem_wal("s", 2)}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), Kind::Internal);
  EXPECT_NE(two.error().to_string().find(
                "Committing multiple MemWALs is not supported, but found committed: [MemWal { id: MemWalId { region: "
                "\"r\", generation: 1 }, mem_table_location: \"mem/r\", wal_location: \"wal/r\", wal_entries: "
                "\"\\u{1}\\u{2}\""),
            std::string::npos)
      << two.error().to_string();
  auto attempted_two = judge(state_of({}, {mem_wal("r", 1), mem_wal("s", 2)}), state_of({mem_wal("t", 1)}));
  ASSERT_FALSE(attempted_two);
  EXPECT_EQ(attempted_two.error().kind(), Kind::NotSupported);

  EXPECT_EQ(verdict(judge(state_of({mem_wal("r", 1)}), state_of({mem_wal("r", 1)}))), 'I');
  EXPECT_EQ(verdict(judge(state_of({mem_wal("r", 1)}), state_of({mem_wal("r", 2)}))), 'C');
  EXPECT_EQ(verdict(judge(state_of({}, {mem_wal("r", 1)}), state_of({}, {mem_wal("r", 1)}))), 'I');
  EXPECT_EQ(verdict(judge(state_of({mem_wal("r", 1)}), state_of({}, {}))), 'C');

  // m and j: a MemWAL state change and an update that flushes one.
  const op::Update flushing{{}, {}, {}, {}, mem_wal("r", 1)};
  EXPECT_EQ(verdict(judge(state_of({mem_wal("r", 1)}), flushing)), 'C');
  EXPECT_EQ(verdict(judge(state_of({mem_wal("r", 1)}), op::Update{})), 'I');
  EXPECT_EQ(verdict(judge(flushing, state_of({mem_wal("r", 1)}))), 'I');
  EXPECT_EQ(verdict(judge(flushing, state_of({}, {mem_wal("r", 2)}))), 'C');
}

TEST(RebaseState, ModifiedAndInitialFragments) {
  int reads = 0;
  auto counted = [&]() -> Result<std::shared_ptr<const table_format::Manifest>> {
    ++reads;
    return read_manifest();
  };
  RowIdTreeMap rows;
  rows.insert(row_address(3, 0));

  auto append = build_rebase_state(Transaction::create(1, op::Append{{fragment(9, 1)}}), std::nullopt, counted);
  ASSERT_TRUE(append);
  EXPECT_TRUE(append->modified_fragment_ids.empty());
  EXPECT_TRUE(append->initial_fragments.empty());

  auto whole = build_rebase_state(Transaction::create(1, op::Delete{{}, {3, 4}, ""}), rows, counted);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->modified_fragment_ids, (FragmentIdSet{3, 4}));
  EXPECT_TRUE(whole->initial_fragments.empty());
  EXPECT_EQ(reads, 0);

  auto read = build_rebase_state(Transaction::create(1, op::Delete{{}, {3, 4}, ""}), std::nullopt, counted);
  ASSERT_TRUE(read);
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(read->initial_fragments.size(), 2u);
  EXPECT_EQ(read->initial_fragments.at(3).fragment, fragment(3, 10));
  EXPECT_FALSE(read->initial_fragments.at(4).rewrite);

  auto rewrite = build_rebase_state(
      Transaction::create(1, op::Rewrite{{RewriteGroup{{fragment(1, 1), fragment(2, 1)}, {}},
                                          RewriteGroup{{fragment(7, 1)}, {}}},
                                         {},
                                         {}}),
      std::nullopt, counted);
  ASSERT_TRUE(rewrite);
  EXPECT_EQ(rewrite->modified_fragment_ids, (FragmentIdSet{1, 2, 7}));
  EXPECT_EQ(rewrite->initial_fragments.size(), 2u);  // 7 is not in the read version
  EXPECT_FALSE(rewrite->initial_fragments.contains(7));

  // A read-version manifest that cannot be had fails the attempt.
  auto failing = build_rebase_state(Transaction::create(1, op::Merge{{fragment(1, 1)}, {}}), std::nullopt,
                                    []() -> Result<std::shared_ptr<const table_format::Manifest>> {
                                      return std::unexpected(VimraError::io_from_message("gone"));
                                    });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind(), Kind::IO);
}

}  // namespace
}  // namespace vimra
