// The next manifest from a transaction: fragment and row-id numbering, flags, config,
// index pruning, rewrites and the MemWAL index, with the errors of each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "vimra-table/row_id_storage.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/mem_wal_index.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using ::testing::HasSubstr;
using table_format::kFeatureDeletionFiles;
using table_format::kFeatureStableRowIds;
using table_format::kFeatureTableConfig;
using namespace testing_fixtures;

// The current manifest most tests start from. At the default version 4, the next manifest is
// version 5. An empty `max_fragment_id` stands for a manifest that records none, so the builder
// has to work from the ids in the list.
Manifest manifest_with(std::vector<Fragment> fragments, std::optional<uint32_t> max_fragment_id,
                       uint64_t version = 4) {
  Manifest m = Manifest::create(two_columns(), std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
                                DataStorageFormat::of(VimraFileVersion::V2_0), std::nullopt);
  m.version = version;
  m.max_fragment_id = max_fragment_id;
  return m;
}

std::vector<uint64_t> ids(const Manifest& m) {
  std::vector<uint64_t> out;
  for (const Fragment& f : *m.fragments) out.push_back(f.id);
  return out;
}

// The commit time is fixed, so a test can compare the manifest's timestamp exactly.
ManifestBuildOptions options() {
  ManifestBuildOptions o;
  o.commit_time = rt::WallTime{} + std::chrono::seconds(1'700'000'000);
  return o;
}

// Runs one operation through the builder as a transaction read at the current version. A null
// `current` means that no dataset exists yet, and the read version is then 0. The tag "t" and the
// transaction file name are constants that FragmentNumbering looks for in the result.
Result<NextManifest> build(const Operation& operation, const Manifest* current, std::vector<IndexMetadata> indices = {},
                           ManifestBuildOptions o = options()) {
  return manifest_from_transaction(Transaction::create(current ? current->version : 0, operation, {}, "t"), current,
                                   std::move(indices), "4-x.txn", o);
}

// The assertion returns from this helper only, so a build that succeeds by mistake fails the test
// and the test's later checks still run.
void expect_error(const Result<NextManifest>& r, VimraError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r) << "expected " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_THAT(r.error().to_string(), HasSubstr(std::string(text)));
}

// Flattens a fragment's row ids, segment by segment, into one list. The fragment has to carry its
// row ids as inline bytes: `std::get` throws for another kind of metadata.
std::vector<uint64_t> row_ids_of(const Fragment& f) {
  const auto& bytes = std::get<std::string>(f.row_id_meta->value);
  auto seq = table_format::read_row_ids(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(seq);
  std::vector<uint64_t> out;
  for (const auto& segment : seq->segments()) {
    for (uint64_t i = 0; i < segment.len(); ++i) out.push_back(*segment.get(i));
  }
  return out;
}

TEST(ManifestFromTransaction, FragmentNumbering) {
  // An incoming id of 0 asks for a number and another id is kept. With a maximum of 7, two zeros
  // become 8 and 9 and the maximum moves to 9, though the largest id in the list was 1. A given 12
  // stays and lifts the maximum to 12. With no maximum recorded, numbering goes on after the
  // largest id, so 3 leads to 4, and an empty list starts at 0.
  struct Case {
    const char* name;
    std::vector<Fragment> existing;
    std::optional<uint32_t> max_id;
    std::vector<uint64_t> incoming;
    std::vector<uint64_t> want_ids;
    std::optional<uint32_t> want_max;
  } cases[] = {
      {"after max 7", {fragment(1, 1)}, 7, {0, 0}, {1, 8, 9}, 9},
      {"given id stays", {fragment(1, 1)}, 7, {12}, {1, 12}, 12},
      {"no max: after the largest id", {fragment(0, 1), fragment(3, 1)}, std::nullopt, {0}, {0, 3, 4}, 4},
      {"nothing at all", {}, std::nullopt, {0, 0}, {0, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest current = manifest_with(c.existing, c.max_id);
    std::vector<Fragment> added;
    for (uint64_t id : c.incoming) added.push_back(fragment(id, 1));
    auto r = build(op::Append{added}, &current);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ids(r->manifest), c.want_ids);
    EXPECT_EQ(r->manifest.max_fragment_id, c.want_max);
    EXPECT_EQ(r->manifest.version, 5u);
    EXPECT_EQ(r->manifest.transaction_file, std::optional<std::string>("4-x.txn"));
    EXPECT_EQ(r->manifest.tag, std::optional<std::string>("t"));
    // The fixed commit time in nanoseconds: 1,700,000,000 seconds times 1,000,000,000.
    EXPECT_EQ(r->manifest.timestamp_ns, static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000u);
  }

  // Overwrite numbers from 0, keeps max_fragment_id and config, drops every index.
  Manifest current = manifest_with({fragment(9, 1)}, 9);
  current.config = {{"keep", "1"}, {"over", "old"}};
  // The given config is merged over the old one: `over` takes the new value and `keep`, which the
  // operation does not name, survives. The index covered fragment 9, which the overwrite removes.
  auto r = build(op::Overwrite{{fragment(0, 1), fragment(0, 1)}, two_columns(), StringMap{{"over", "new"}}}, &current,
                 {index_entry("idx", {0}, RoaringBitmap{9})});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r->manifest), (std::vector<uint64_t>{0, 1}));
  // The ids in use are now 0 and 1, yet the recorded maximum does not go down with them.
  EXPECT_EQ(r->manifest.max_fragment_id, std::optional<uint32_t>(9));
  EXPECT_EQ(r->manifest.config, (StringMap{{"keep", "1"}, {"over", "new"}}));
  EXPECT_TRUE(r->indices.empty());
}

// Row ids are handed out from `next_row_id` to fragments that bring none. The first fragment's 50
// rows take 1000 to 1049 and the counter ends at 1050. The carried fragment keeps its own ids, and
// its 7 rows do not move the counter.
TEST(ManifestFromTransaction, StableRowIds) {
  Manifest current = manifest_with({}, std::nullopt);
  current.reader_feature_flags = kFeatureStableRowIds;
  current.next_row_id = 1000;
  Fragment carried = fragment(0, 7);
  // These bytes are only compared with what comes out and are not decoded by this test, so they
  // need not be a real row id sequence.
  carried.row_id_meta = table_format::RowIdMeta::inline_bytes("kept");
  auto r = build(op::Append{{fragment(0, 50), carried}}, &current);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<uint64_t> want(50);
  for (uint64_t i = 0; i < 50; ++i) want[i] = 1000 + i;
  EXPECT_EQ(row_ids_of((*r->manifest.fragments)[0]), want);
  EXPECT_EQ((*r->manifest.fragments)[1].row_id_meta, carried.row_id_meta);
  EXPECT_EQ(r->manifest.next_row_id, 1050u);
  EXPECT_EQ(r->manifest.reader_feature_flags, kFeatureStableRowIds);

  // A new dataset asking for them starts at 0.
  ManifestBuildOptions stable = options();
  // The option turns stable row ids on only while the dataset is being created. Further down, the
  // same option on an existing dataset without the flag is refused, as its fragments have no row
  // ids.
  stable.stable_row_ids = true;
  r = build(op::Overwrite{{fragment(0, 3)}, two_columns(), std::nullopt}, nullptr, {}, stable);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(row_ids_of((*r->manifest.fragments)[0]), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(r->manifest.next_row_id, 3u);
  EXPECT_EQ(r->manifest.version, 1u);

  Manifest plain = manifest_with({fragment(1, 1)}, 1);
  expect_error(build(op::Append{}, &plain, {}, stable), VimraError::Kind::NotSupported,
               "Cannot enable stable row ids on existing dataset");
  // The number of ids to hand out is the fragment's physical row count, so a fragment without that
  // count cannot be numbered.
  Fragment no_rows = fragment(0, 1);
  no_rows.physical_rows.reset();
  expect_error(build(op::Append{{no_rows}}, &current), VimraError::Kind::Internal, "Fragment does not have physical rows");
  // Mixed: an existing fragment without row ids next to a new one with them.
  Manifest mixed = manifest_with({fragment(1, 1)}, 1);
  expect_error(build(op::Append{{carried}}, &mixed), VimraError::Kind::InvalidInput, "All fragments must have row ids");
}

TEST(ManifestFromTransaction, KindsWithoutAManifestAndFormats) {
  // Without a current manifest, an operation has to bring both a schema and its fragments. Append
  // and Delete bring no schema. Project brings one but no fragments, and is refused with an error
  // of its own. Merge and Overwrite bring both and make version 1.
  expect_error(build(op::Append{}, nullptr), VimraError::Kind::Internal, "Cannot create a new dataset without a schema");
  expect_error(build(op::Delete{}, nullptr), VimraError::Kind::Internal, "Cannot create a new dataset without a schema");
  expect_error(build(op::Project{two_columns()}, nullptr), VimraError::Kind::Internal,
               "No current manifest was provided while building manifest for operation Project");
  auto merged = build(op::Merge{{fragment(3, 2)}, two_columns()}, nullptr);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(ids(merged->manifest), std::vector<uint64_t>{3});
  EXPECT_EQ(merged->manifest.version, 1u);

  ManifestBuildOptions want_21 = options();
  // The fixture's data files are of version 2.0, so asking for 2.1 contradicts the file in this
  // overwrite. An overwrite without files, as further down, has nothing to contradict and takes
  // the requested version.
  want_21.requested_storage_format = DataStorageFormat{"vimra", "2.1"};
  expect_error(build(op::Overwrite{{fragment(0, 1)}, two_columns(), std::nullopt}, nullptr, {}, want_21),
               VimraError::Kind::InvalidInput,
               "User requested data storage version (2.1) does not match version in data files (2.0)");
  // With no data file to take a version from and none requested, the format is 2.0.
  auto empty = build(op::Overwrite{{}, two_columns(), std::nullopt}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->manifest.data_storage_format.version, "2.0");
  // On an existing dataset a requested format changes only an Overwrite's.
  Manifest current = manifest_with({fragment(1, 1)}, 1);
  auto over = build(op::Overwrite{{}, two_columns(), std::nullopt}, &current, {}, want_21);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->manifest.data_storage_format.version, "2.1");
  auto append = build(op::Append{}, &current, {}, want_21);
  ASSERT_TRUE(append);
  EXPECT_EQ(append->manifest.data_storage_format.version, "2.0");
  // Restore is refused even with a current manifest: the builder does not make a manifest from
  // this kind of operation.
  auto restore = build(op::Restore{1}, &current);
  EXPECT_FALSE(restore);
}

TEST(ManifestFromTransaction, DeleteUpdateAndFlags) {
  Manifest current = manifest_with({fragment(1, 5), fragment(2, 5), fragment(3, 5), fragment(4, 5)}, 4);
  Fragment changed = fragment(3, 5);
  // A deletion file is what makes the builder set the deletion flag, for readers and writers
  // alike.
  changed.deletion_file = table_format::DeletionFile{4, 1, table_format::DeletionFileType::Array, 1};
  // Entries for missing or removed fragments neither add nor revive one.
  auto r = build(op::Delete{{changed, fragment(2, 99), fragment(8, 1)}, {2}, "a = 1"}, &current);
  ASSERT_TRUE(r);
  // Fragment 2 is listed both as changed and as removed, and it goes. Fragment 8 is not in the
  // current list and is not added. Fragments 1 and 4 are carried over as they were.
  EXPECT_EQ(ids(r->manifest), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ((*r->manifest.fragments)[1], changed);
  EXPECT_EQ(r->manifest.reader_feature_flags, kFeatureDeletionFiles);
  EXPECT_EQ(r->manifest.writer_feature_flags, kFeatureDeletionFiles);
  // With flags turned off the fragment still has its deletion file, but both flag words stay 0.
  ManifestBuildOptions no_flags = options();
  no_flags.set_feature_flags = false;
  r = build(op::Delete{{changed}, {}, ""}, &current, {}, no_flags);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manifest.reader_feature_flags | r->manifest.writer_feature_flags, 0u);

  // Update: fragment 2 rewritten in field 1; indices over field 1 lose it.
  auto u = build(op::Update{{4}, {fragment(2, 6), fragment(9, 1)}, {fragment(0, 3)}, {1}, std::nullopt}, &current,
                 {index_entry("on_b", {1}, RoaringBitmap{1, 2, 3}, 1), index_entry("on_a", {0}, RoaringBitmap{1, 2, 3}, 2)});
  ASSERT_TRUE(u) << u.error().to_string();
  // Fragment 4 is removed, 2 is replaced in its place, 9 is unknown and ignored, and the new
  // fragment gets 5. The recorded maximum was 4, so the id of the removed fragment is not used
  // again.
  EXPECT_EQ(ids(u->manifest), (std::vector<uint64_t>{1, 2, 3, 5}));
  EXPECT_EQ((*u->manifest.fragments)[1].physical_rows, std::optional<uint64_t>(6));
  ASSERT_EQ(u->indices.size(), 2u);
  // The index on field 1 was built from the old values of fragment 2, so its bitmap goes from {1,
  // 2, 3} to {1, 3}.
  EXPECT_EQ(*u->indices[0].fragment_bitmap, (RoaringBitmap{1, 3}));
  // Field 0 was not among the modified fields, so what this index holds for fragment 2 is still
  // right.
  EXPECT_EQ(*u->indices[1].fragment_bitmap, (RoaringBitmap{1, 2, 3}));
}

// A version that changes no fragment shares the current list (many versions of a table
// live in its cache), but only a list in id order within 32-bit ids: another is built as
// any changed list, sorted or refused.
TEST(ManifestFromTransaction, VersionsThatChangeNoFragmentShareTheList) {
  const std::vector<Fragment> in_order = {fragment(1, 5), fragment(2, 5), fragment(4, 5)};
  struct Case {
    const char* name;
    Operation operation;
  } cases[] = {
      {"a delete that matched no row", op::Delete{{}, {}, "a = 1"}},
      {"a configuration change", op::UpdateConfig{StringMap{{"k", "v"}}, {}, {}, {}}},
      {"reserved fragment ids", op::ReserveFragments{3}},
      {"a new index", op::CreateIndex{{index_entry("on_a", {0}, RoaringBitmap{1, 2}, 1)}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest current = manifest_with(in_order, 4);
    auto r = build(c.operation, &current);
    ASSERT_TRUE(r) << r.error().to_string();
    // The handles are compared, not the records behind them: a copy of the list would have equal
    // records too.
    EXPECT_EQ(r->manifest.fragments, current.fragments);
    // Three fragments of 5 rows give four offsets, the last one being the total row count.
    EXPECT_EQ(r->manifest.fragment_row_offsets(), (std::vector<uint64_t>{0, 5, 10, 15}));

    // The same fragments out of id order. The new version gets a sorted list of its own, and the
    // current manifest's list keeps its order, because versions that share it still read it.
    Manifest shuffled = manifest_with({fragment(4, 5), fragment(1, 5), fragment(2, 5)}, 4);
    r = build(c.operation, &shuffled);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NE(r->manifest.fragments, shuffled.fragments);
    EXPECT_EQ(ids(r->manifest), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(ids(shuffled), (std::vector<uint64_t>{4, 1, 2}));

    // 2^32 is one more than the largest 32-bit id. The list is refused even though none of these
    // operations touches a fragment.
    Manifest wide = manifest_with({fragment(1, 5), fragment(uint64_t{1} << 32, 5)}, std::nullopt);
    expect_error(build(c.operation, &wide), VimraError::Kind::InvalidInput, "does not fit in 32 bits");
  }
  // A delete that did match keeps its own list.
  Manifest current = manifest_with(in_order, 4);
  auto r = build(op::Delete{{}, {2}, "a = 1"}, &current);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r->manifest), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(ids(current), (std::vector<uint64_t>{1, 2, 4}));
}

// Records of `next` in chunks that `before` does not hold.
size_t records_not_shared(const table_format::FragmentSeq& next, const table_format::FragmentSeq& before) {
  // Chunks are matched by address, so an equal copy of a chunk counts as not shared. The measure
  // is in whole chunks: one changed record counts all the records of the chunk it lies in.
  std::set<const void*> held;
  for (size_t i = 0; i < before.chunk_count(); ++i) held.insert(before.chunk(i).get());
  size_t n = 0;
  for (size_t i = 0; i < next.chunk_count(); ++i) {
    if (!held.contains(next.chunk(i).get())) n += next.chunk(i)->size();
  }
  return n;
}

TEST(ManifestFromTransaction, VersionsShareTheRecordsTheyLeaveAndNeverChangeAnEarlierOne) {
  // Each thread keeps `model`, a plain vector changed by simple means, beside the manifests the
  // builder makes, and after each round the two have to agree. Rounds go append, delete, update:
  // the list grows from 200 to 201, goes back to 200 and stays there, so it neither runs empty nor
  // grows over the 60 rounds.
  std::vector<Fragment> first;
  for (uint64_t id = 1; id <= 200; ++id) first.push_back(fragment(id, 5));
  const Manifest base = manifest_with(first, 200);
  constexpr size_t kChunk = table_format::FragmentSeq::kChunkRecords;
  // Each thread builds its own line of versions from the one base: appends, deletes and
  // updates of the same fragments the others change, while all read the base's records.
  std::vector<std::string> failures(8);
  // Each thread writes only its own element of `failures`, which is sized before the first thread
  // starts. The strings are read after the joins.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      std::string& failed = failures[t];
      Manifest current = base;
      std::vector<Fragment> model = first;
      for (size_t round = 0; round < 60 && failed.empty(); ++round) {
        // Taking the remainder by size minus one leaves room for the neighbour at `at + 1`. In
        // round 2 thread 1 has 29 + 26 = 55 and a list of 200, so 55 % 199 picks record 55 to
        // change and 56 to remove.
        const size_t at = (t * 29 + round * 13) % (model.size() - 1);
        Fragment changed = model[at];
        changed.deletion_file =
            table_format::DeletionFile{current.version, round + 1, table_format::DeletionFileType::Array, 1};
        const uint64_t gone = model[at + 1].id;
        // Id 0 leaves the numbering to the builder. The operation below holds its own copy, so
        // giving `added` its expected id later does not reach the builder.
        Fragment added = fragment(0, 3);
        const Operation operation = round % 3 == 0   ? Operation(op::Append{{added}})
                                    : round % 3 == 1 ? Operation(op::Delete{{changed}, {gone}, "a = 1"})
                                                     : Operation(op::Update{{gone}, {changed}, {added}, {}, std::nullopt});
        auto r = build(operation, &current);
        if (!r) {
          failed = r.error().to_string();
          break;
        }
        // The id the builder should have given, worked out from the version before: 200 + 1 = 201
        // in round 0. It has to be read before `current` is replaced at the end of the round.
        added.id = *current.max_fragment_id + 1;
        if (round % 3 != 0) {
          model[at] = changed;
          // The removed record lies after the changed one, so `at` still points to the changed
          // record.
          model.erase(model.begin() + static_cast<ptrdiff_t>(at + 1));
        }
        // The new id is larger than the others, so adding at the end keeps the model in id order,
        // as the built list is.
        if (round % 3 != 1) model.push_back(added);
        const table_format::FragmentSeq& made = *r->manifest.fragments;
        if (!(made == model)) failed = fmt::format("round {}: the new version's records differ", round);
        // The offsets are computed afresh from the records and compared with what the manifest
        // gives, as a whole list and one by one. The list has one entry more than there are
        // fragments, so the lookup one past the last fragment, the total, is checked too.
        const std::vector<uint64_t> offsets = table_format::fragment_row_offsets(made).value();
        if (r->manifest.fragment_row_offsets() != offsets) failed = fmt::format("round {}: row offsets", round);
        for (size_t i = 0; i < offsets.size(); ++i) {
          if (r->manifest.fragment_row_offset(i) != offsets[i]) failed = fmt::format("round {}: row offset {}", round, i);
        }
        // The change itself, the rest of the chunks it falls in (all of the base's one
        // chunk the first time one of its records changes, in round 1) and short chunks
        // beside them.
        const size_t limit = round <= 1 ? 200 + 2 * kChunk : 6 * kChunk;
        // Sharing is measured against the version just before, not against the base, so the limit
        // holds for the cost of a single commit however many came before it.
        if (records_not_shared(made, *current.fragments) > limit) {
          failed = fmt::format("round {}: {} records copied", round, records_not_shared(made, *current.fragments));
        }
        // The other threads derive from the same base meanwhile, so a change made in place by one
        // of them would show here.
        if (!(*base.fragments == first)) failed = fmt::format("round {}: the base changed", round);
        current = std::move(r->manifest);
      }
    });
  }
  for (auto& th : threads) th.join();
  // An empty string is a thread that met no difference. Failures are carried out as text and
  // judged here, on the test's own thread.
  EXPECT_EQ(failures, std::vector<std::string>(8));
  EXPECT_TRUE(*base.fragments == first);
}

TEST(ManifestFromTransaction, ConfigReserveProjectAndReplacement) {
  Manifest current = manifest_with({}, std::nullopt);
  current.config = {{"gone", "1"}, {"both", "old"}};
  // Field 5 sits below a top-level field, so replacing its metadata has to search nested fields as
  // well.
  current.schema.fields[0].children = {field(5, "nested")};
  auto r = build(op::UpdateConfig{StringMap{{"both", "new"}}, std::vector<std::string>{"gone", "both"},
                                  StringMap{{"s", "1"}}, std::map<uint32_t, StringMap>{{5, {{"f", "2"}}}}},
                 &current);
  ASSERT_TRUE(r) << r.error().to_string();
  // `both` is named among the deletions and the new values, and the new value wins. `gone` is only
  // deleted.
  EXPECT_EQ(r->manifest.config, (StringMap{{"both", "new"}}));
  // The flag reflects the configuration before this transaction.
  EXPECT_EQ(r->manifest.writer_feature_flags & kFeatureTableConfig, kFeatureTableConfig);
  EXPECT_EQ(r->manifest.schema.metadata, (StringMap{{"s", "1"}}));
  EXPECT_EQ(r->manifest.schema.fields[0].children[0].metadata, (StringMap{{"f", "2"}}));
  // The id is checked even though the metadata given for it is empty.
  expect_error(build(op::UpdateConfig{{}, {}, {}, std::map<uint32_t, StringMap>{{42, {}}}}, &current),
               VimraError::Kind::InvalidInput, "Field with id 42 does not exist for replace_field_metadata");

  auto reserve = build(op::ReserveFragments{5}, &current);
  ASSERT_TRUE(reserve);
  // With no maximum recorded and no fragments, the reserved count itself becomes the maximum.
  EXPECT_EQ(reserve->manifest.max_fragment_id, std::optional<uint32_t>(5));
  // Reserving past 32-bit ids would hand out ids already in use.
  Manifest high = manifest_with({fragment(1, 1)}, UINT32_MAX - 2);
  expect_error(build(op::ReserveFragments{3}, &high), VimraError::Kind::InvalidInput, "fragment ids are 32-bit");
  expect_error(build(op::Append{{fragment(uint64_t{1} << 32, 1)}}, &current), VimraError::Kind::InvalidInput,
               "does not fit in 32 bits");
  // The next number after this maximum would be 2^32, so the limit applies to ids the builder
  // hands out as well as to given ones.
  Manifest at_limit = manifest_with({fragment(1, 1)}, UINT32_MAX);
  expect_error(build(op::Append{{fragment(0, 1)}}, &at_limit), VimraError::Kind::InvalidInput, "does not fit in 32 bits");

  Manifest wide = manifest_with({fragment(1, 5, {0}), fragment(2, 5, {1})}, 2);
  // Fragment 1 keeps field 0 and field 1 in separate files, while fragment 2 has a single file
  // with field 1. Projecting to field 0 drops a file from the first and the only file of the
  // second.
  wide.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{[] {
    Fragment f = fragment(1, 5, {0});
    f.files.push_back(DataFile{"data/b.vimra", {1}, {0}, 2, 0, 9});
    return f;
  }(), fragment(2, 5, {1})});
  auto project = build(op::Project{schema_of({field(0, "a")})}, &wide, {index_entry("on_b", {1}, RoaringBitmap{1})});
  ASSERT_TRUE(project);
  ASSERT_EQ(project->manifest.fragments->size(), 2u);
  EXPECT_EQ((*project->manifest.fragments)[0].files.size(), 1u);
  // The fragment stays in the list without files, because its rows still belong to the table.
  EXPECT_TRUE((*project->manifest.fragments)[1].files.empty());
  EXPECT_TRUE(project->indices.empty());

  // A replacement is matched by its fields. A file of field 0 takes the place of the existing file
  // of field 0, while a file of field 7, which the fragment does not have yet, is added after the
  // others.
  Manifest two = manifest_with({fragment(1, 5, {0}), fragment(2, 5, {0})}, 2);
  auto replaced = build(op::DataReplacement{{{1, DataFile{"data/new.vimra", {0}, {0}, 2, 0, 3}}}}, &two);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ((*replaced->manifest.fragments)[0].files[0].path, "data/new.vimra");
  auto added = build(op::DataReplacement{{{2, DataFile{"data/c.vimra", {7}, {0}, 0, 3, 3}}}}, &two);
  ASSERT_TRUE(added);
  // The entry is not stored quite as given: the 0 and 3 in its fourth and fifth places come back
  // as 2 and 0, and the rest is unchanged.
  EXPECT_EQ((*added->manifest.fragments)[1].files.back(), (DataFile{"data/c.vimra", {7}, {0}, 2, 0, 3}));
  expect_error(build(op::DataReplacement{{{1, DataFile{"x", {0}, {}, 2, 0, 0}}, {2, DataFile{"y", {1, 2}, {}, 2, 0, 0}}}},
                     &two),
               VimraError::Kind::InvalidInput,
               "All new data files must have the same fields, but found different fields:\nFile 0: [0]\nFile 1: [1, 2]\n");
  expect_error(build(op::DataReplacement{{{9, DataFile{"x", {0}, {}, 2, 0, 0}}}}, &two), VimraError::Kind::InvalidInput,
               "Fragment being replaced not found in existing fragments");
  // The replacement is the very file the fragment already has, so the commit would change nothing
  // and is refused.
  expect_error(build(op::DataReplacement{{{1, (*two.fragments)[0].files[0]}}}, &two), VimraError::Kind::InvalidInput,
               "Expected to modify the fragment but no changes were made.");
}

TEST(PruneIndexList, Table) {
  Schema schema = two_columns();
  // An entry is named by its uuid seed. Field 7 is not in the schema, so its index goes, but the
  // two system indices stay although field 9 is missing as well. An index without a bitmap counts
  // as empty. Among empty scalar entries of one name, the one of the oldest dataset version stays:
  // of versions 5 and 3, seed 2 with version 3.
  struct Case {
    const char* name;
    std::vector<IndexMetadata> in;
    std::vector<uint8_t> kept;  // uuid seeds
  } cases[] = {
      {"field gone", {index_entry("a", {7}, RoaringBitmap{1}, 1), index_entry("b", {0}, RoaringBitmap{1}, 2)}, {2}},
      {"system indices stay", {index_entry("__vimra_mem_wal", {9}, std::nullopt, 1), index_entry("__vimra_frag_reuse", {9}, std::nullopt, 2)}, {1, 2}},
      {"single empty scalar stays, empty vector goes",
       {index_entry("s", {0}, RoaringBitmap{}, 1), index_entry("v", {0}, std::nullopt, 2, 1, true)}, {1}},
      {"non-empty beats empty", {index_entry("s", {0}, RoaringBitmap{}, 1), index_entry("s", {0}, RoaringBitmap{2}, 2)}, {2}},
      {"all empty: oldest stays", {index_entry("s", {0}, RoaringBitmap{}, 1, 5), index_entry("s", {0}, std::nullopt, 2, 3)}, {2}},
      {"all empty vectors: none", {index_entry("v", {0}, std::nullopt, 1, 5, true), index_entry("v", {0}, std::nullopt, 2, 3, true)}, {}},
      // Kept by uuid: an empty entry that shares the uuid of a kept one stays with it.
      {"a kept uuid keeps each of its entries",
       {index_entry("s", {0}, RoaringBitmap{}, 1), index_entry("s", {0}, RoaringBitmap{2}, 1)}, {1, 1}},
  };
  for (auto& c : cases) {
    // The list is pruned in place, which is why the loop takes the cases by non-const reference.
    prune_index_list(c.in, schema);
    std::vector<uint8_t> got;
    for (const auto& i : c.in) got.push_back(i.uuid[0]);
    EXPECT_EQ(got, c.kept) << c.name;
  }
}

std::vector<Fragment> frags(std::vector<uint64_t> ids) {
  std::vector<Fragment> out;
  for (uint64_t id : ids) out.push_back(fragment(id, 1));
  return out;
}

TEST(Rewrite, GroupsReplaceTheirFragments) {
  // The list is {1, 2, 3, 4} and the new fragment is numbered 5. Old fragments 2 and 3 are
  // neighbours, so 5 takes their place: {1, 5, 4}. Old fragments 2 and 4 are not, so both are
  // taken out and 5 goes to the end: {1, 3, 5}. The manifest's id order comes from a later sort.
  struct Case {
    const char* name;
    std::vector<uint64_t> old_ids;
    std::vector<uint64_t> list_after;  // before the sort
  } cases[] = {
      {"contiguous", {2, 3}, {1, 5, 4}},
      {"split", {2, 4}, {1, 3, 5}},
      {"last then absent", {4, 5}, {1, 2, 3, 5}},
  };
  for (const auto& c : cases) {
    std::vector<Fragment> list = frags({1, 2, 3, 4});
    // The next free id, taken by reference: one new fragment with id 0 uses 5 and leaves 6.
    uint64_t counter = 5;
    ASSERT_TRUE(apply_rewrite_groups(list, {RewriteGroup{frags(c.old_ids), frags({0})}}, counter, 4)) << c.name;
    std::vector<uint64_t> got;
    for (const auto& f : list) got.push_back(f.id);
    EXPECT_EQ(got, c.list_after) << c.name;
    EXPECT_EQ(counter, 6u);
  }
  std::vector<Fragment> list = frags({1, 2});
  uint64_t counter = 3;
  // The first fragment to be replaced is not in the list, which is reported as a commit conflict
  // rather than as bad input.
  auto missing = apply_rewrite_groups(list, {RewriteGroup{frags({9}), {}}}, counter, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::CommitConflict);
  EXPECT_THAT(missing.error().to_string(),
              HasSubstr("dataset does not contain a fragment a rewrite operation wants to replace: id=9"));
  // A group that names no old fragment has nothing to replace and is refused.
  EXPECT_FALSE(apply_rewrite_groups(list, {RewriteGroup{}}, counter, 4));

  // A group counts as a whole. With {1, 2, 3} indexed, replacing 2 and 3 puts 7 in their place,
  // and replacing 5 and 6 changes nothing. Replacing 3 and 4 is an error: fragment 7 would then
  // hold rows the index knows beside rows it does not.
  RoaringBitmap b{1, 2, 3};
  EXPECT_EQ(*rewrite_fragment_bitmap(b, {RewriteGroup{frags({2, 3}), frags({7})}}), (RoaringBitmap{1, 7}));
  EXPECT_EQ(*rewrite_fragment_bitmap(b, {RewriteGroup{frags({5, 6}), frags({7})}}), b);
  EXPECT_EQ(*rewrite_fragment_bitmap(RoaringBitmap{}, {RewriteGroup{frags({5}), frags({7})}}), RoaringBitmap{});
  auto split = rewrite_fragment_bitmap(b, {RewriteGroup{frags({3, 4}), frags({7})}});
  ASSERT_FALSE(split);
  EXPECT_THAT(split.error().to_string(), HasSubstr("a split of indexed and non-indexed data"));
}

TEST(Rewrite, IndexRemapWithAndWithoutStableRowIds) {
  Uuid a{};
  a.fill(0xaa);
  Uuid b{};
  b.fill(0xbb);
  // Builds a new list at each call, because the builder takes the list over and the remap changes
  // it in place.
  auto indexed = [&] {
    IndexMetadata i = index_entry("x", {0}, RoaringBitmap{2, 3}, 0xaa);
    IndexMetadata other = index_entry("y", {0}, RoaringBitmap{2, 3}, 0xcc);
    return std::vector<IndexMetadata>{i, other, index_entry("__vimra_frag_reuse", {}, std::nullopt, 0xdd)};
  };
  op::Rewrite rewrite{{RewriteGroup{frags({2, 3}), frags({7})}}, {RewrittenIndex{a, b}},
                      index_entry("__vimra_frag_reuse", {}, std::nullopt, 0xee)};
  Manifest current = manifest_with(frags({1, 2, 3}), 3);
  auto r = build(rewrite, &current, indexed());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(ids(r->manifest), (std::vector<uint64_t>{1, 7}));
  ASSERT_EQ(r->indices.size(), 3u);
  EXPECT_EQ(r->indices[0].uuid, b);
  // Row addresses changed with the rewrite, so the index was rebuilt under a new uuid and now
  // covers fragment 7 instead of 2 and 3.
  EXPECT_EQ(*r->indices[0].fragment_bitmap, RoaringBitmap{7});
  EXPECT_EQ(*r->indices[1].fragment_bitmap, (RoaringBitmap{2, 3}));  // not named: untouched
  EXPECT_EQ(r->indices[2].uuid[0], 0xee);                              // reuse index replaced, last

  Manifest stable = current;
  stable.reader_feature_flags = kFeatureStableRowIds;
  std::vector<Fragment> with_ids = frags({1, 2, 3});
  uint64_t next = 0;
  // Each fragment needs row ids here, since a list where only some have them is refused.
  ASSERT_TRUE(assign_stable_row_ids(next, with_ids));
  stable.fragments = std::make_shared<const std::vector<Fragment>>(with_ids);
  op::Rewrite stable_rewrite = rewrite;
  stable_rewrite.groups[0].new_fragments[0].row_id_meta = table_format::RowIdMeta::inline_bytes("x");
  r = build(stable_rewrite, &stable, indexed());
  ASSERT_TRUE(r) << r.error().to_string();
  // Stable row ids survive the rewrite, so an index that refers to rows by them stays good: the
  // uuid is still the old one, and the bitmap of both indices moves from {2, 3} to {7}, including
  // the one the rewrite did not name.
  EXPECT_EQ(r->indices[0].uuid, a);
  EXPECT_EQ(*r->indices[0].fragment_bitmap, RoaringBitmap{7});
  EXPECT_EQ(*r->indices[1].fragment_bitmap, RoaringBitmap{7});

  // The failing calls below each get a list of their own, so no case depends on what an earlier
  // one left behind.
  std::vector<IndexMetadata> list = indexed();
  auto twice = remap_rewritten_indices(list, {RewrittenIndex{a, b}, RewrittenIndex{a, b}}, rewrite.groups);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().to_string(),
              HasSubstr("multiple tasks modified the same index: aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"));
  list = indexed();
  auto none = remap_rewritten_indices(list, {RewrittenIndex{b, a}}, rewrite.groups);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().to_string(), HasSubstr("refers to index bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb which does not exist"));
  list = indexed();
  // Without a bitmap it cannot be told which of the rewritten fragments the index covered, so its
  // coverage cannot be moved to the new ones.
  list[0].fragment_bitmap.reset();
  auto no_bitmap = remap_rewritten_indices(list, {RewrittenIndex{a, b}}, rewrite.groups);
  ASSERT_FALSE(no_bitmap);
  EXPECT_THAT(no_bitmap.error().to_string(), HasSubstr("which did not store fragment bitmap"));
}

// Reads the entries back out of the index record, so the tests see what was stored and not what
// was passed in. The record is copied because the reader takes it over. A failed read fails the
// test and gives an empty list.
std::vector<MemWal> entries_of(const std::vector<IndexMetadata>& indices) {
  auto it = std::find_if(indices.begin(), indices.end(), [](const auto& i) { return i.name == kMemWalIndexName; });
  EXPECT_NE(it, indices.end());
  auto entries = read_mem_wal_details(IndexMetadata(*it));
  EXPECT_TRUE(entries) << entries.error().to_string();
  return entries.value_or(std::vector<MemWal>{});
}

TEST(MemWalIndex, StateChanges) {
  Manifest current = manifest_with({fragment(1, 1)}, 1);
  MemWal a = mem_wal("r1", 1);
  MemWal b = mem_wal("r1", 2);
  // There is no MemWAL index yet, so this operation creates one, after the index already listed.
  auto created = build(op::UpdateMemWalState{{a, b}, {}, {}}, &current, {index_entry("other", {0}, RoaringBitmap{1}, 3)});
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(ids(created->manifest), std::vector<uint64_t>{1});
  ASSERT_EQ(created->indices.size(), 2u);
  EXPECT_EQ(created->indices[1].name, kMemWalIndexName);
  // The record carries the version the transaction started from, 4, while its entries carry the
  // version being made, 5.
  EXPECT_EQ(created->indices[1].dataset_version, 4u);
  EXPECT_EQ(created->indices[1].index_details->type_url, "/vimra.table.MemWalIndexDetails");
  auto stored = entries_of(created->indices);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].last_updated_dataset_version, 5u);

  // An update that adds nothing still creates the index, with no entries in it.
  auto empty = build(op::UpdateMemWalState{}, &current);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(entries_of(empty->indices).empty());

  // Flushing b through an Update: [a, b'] with a fresh record moved to the end.
  std::vector<IndexMetadata> indices = {created->indices[1], index_entry("other", {0}, RoaringBitmap{1}, 3)};
  auto flushed = build(op::Update{{}, {}, {}, {}, b}, &current, indices);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_EQ(flushed->indices.back().name, kMemWalIndexName);
  EXPECT_NE(flushed->indices.back().uuid, created->indices[1].uuid);
  auto after = entries_of(flushed->indices);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, a.id);
  EXPECT_EQ(after[1].state, MemWalState::Flushed);

  // Removal by identity alone; unknown identities ignored; duplicate additions kept.
  MemWal a_other = mem_wal("r1", 1, MemWalState::Sealed);
  a_other.owner_id = "someone else";
  auto removed = build(op::UpdateMemWalState{{b}, {}, {a_other, mem_wal("zz", 9)}}, &current, indices);
  ASSERT_TRUE(removed);
  auto left = entries_of(removed->indices);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, b.id);
  EXPECT_EQ(left[1].id, b.id);

  // Unlike the state update above, flushing through an Update does not create the index when there
  // is none.
  expect_error(build(op::Update{{}, {}, {}, {}, b}, &current), VimraError::Kind::InvalidInput,
               "Cannot update MemWAL state without a MemWAL index");

  // Reading details: any prefix before the last "/", but exactly this message name.
  struct Case {
    std::string url;
    VimraError::Kind kind;
    std::string text;
  } urls[] = {
      {"type.example.com/vimra.table.MemWalIndexDetails", VimraError::Kind::IO, ""},
      {"/other.MemWalIndexDetails", VimraError::Kind::IO, "unexpected type URL"},
      {"/vimra.table.Other", VimraError::Kind::Index, "Index details is not for the MemWAL index, but /vimra.table.Other"},
  };
  for (const auto& c : urls) {
    // A copy for each URL, so the record that was created keeps its own details for the case after
    // the loop.
    IndexMetadata record = created->indices[1];
    record.index_details->type_url = c.url;
    auto r = read_mem_wal_details(std::move(record));
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.url;
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind(), c.kind) << c.url;
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.text));
  }
  IndexMetadata bare = created->indices[1];
  bare.index_details.reset();
  auto no_details = read_mem_wal_details(std::move(bare));
  ASSERT_FALSE(no_details);
  EXPECT_THAT(no_details.error().to_string(), HasSubstr("Index details not found for the MemWAL index"));
}

}  // namespace
}  // namespace vimra
