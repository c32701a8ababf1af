/*
 * Checks how a list of fragment reuse versions becomes an index entry, and how a transaction that
 * carries such an entry is rebased over collected entries. Each test makes its own Fixture, whose
 * temporary directory, local store, manual clock and target feed the build and rebase calls.
 * Rebasing changes the transaction in place, so the tests take the entry back out of its operation
 * and load the version list through the store. Dataset versions, tags, bitmaps and uuids then show
 * what was kept, merged or left alone.
 */
#include "vimra-core/uuid.h"
#include "vimra/commit/frag_reuse_commit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/frag_reuse_details.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using index::FragDigest;
using index::FragReuseGroup;
using index::FragReuseIndex;
using index::FragReuseVersion;
using Kind = VimraError::Kind;

// Members are initialised in declaration order and the target is built from dir, store and clock,
// so these three must stay above it. The 11 comes back as the dataset version of the entries built
// here.
struct Fixture {
  objstore::testing::TempDir dir;
  std::shared_ptr<io::ObjectStore> store = *io::ObjectStore::local();
  rt::ManualClock clock;
  FragReuseTarget target{*store, objstore::Path::from(dir.path()), 11, clock};

  // Takes inline and external details alike, because the base path and store go in with the entry.
  // A failed load is recorded as a test failure and yields an empty list, so the caller's
  // comparisons still run.
  std::vector<FragReuseVersion> load(const IndexMetadata& entry) const {
    auto d = FragReuseIndex::load_details(target.base, *store, entry);
    EXPECT_TRUE(d) << d.error().to_string();
    return d ? (*d)->versions : std::vector<FragReuseVersion>{};
  }
  // The bitmap passed in is empty, so fragment ids that show up in an entry's bitmap after a
  // rebase were put there by the rebase.
  IndexMetadata build(std::vector<FragReuseVersion> versions, const IndexMetadata* previous = nullptr) const {
    auto e = build_frag_reuse_index_metadata(std::move(versions), RoaringBitmap{}, target, previous);
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }
};

// A version that created fragment `new_id`; `tag` tells equal dataset versions apart.
FragReuseVersion version(uint64_t dataset_version, uint64_t new_id = 0, std::string tag = "") {
  return FragReuseVersion{dataset_version, {FragReuseGroup{std::move(tag), {{1, 2, 0}}, {{new_id, 2, 0}}}}};
}

std::vector<uint64_t> dataset_versions(const std::vector<FragReuseVersion>& vs) {
  std::vector<uint64_t> out;
  for (const auto& v : vs) out.push_back(v.dataset_version);
  return out;
}

TEST(FragReuseEntry, BuiltEntriesInlineSortedAndFilled) {
  Fixture fx;
  IndexMetadata empty = fx.build({});
  ASSERT_TRUE(empty.index_details);
  EXPECT_EQ(empty.index_details->type_url, "/vimra.table.FragmentReuseIndexDetails");
  // The explicit length keeps the trailing zero byte, which a plain C string would lose.
  EXPECT_EQ(empty.index_details->value, std::string("\x0a\x00", 2));
  EXPECT_EQ(empty.name, "__vimra_frag_reuse");
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_EQ(empty.index_version, 0);
  EXPECT_EQ(empty.dataset_version, 11u);
  EXPECT_EQ(empty.created_at->seconds,
            std::chrono::duration_cast<std::chrono::seconds>(fx.clock.wall_now().time_since_epoch()).count());

  IndexMetadata previous = empty;
  previous.index_version = 7;
  // Input order 5a, 3, 5b must come out as 3, 5a, 5b: sorted by dataset version, with equal
  // versions left in their given order. The index version is carried over from the previous entry,
  // while the uuid is new.
  auto sorted = build_frag_reuse_index_metadata({version(5, 1, "a"), version(3, 2), version(5, 3, "b")},
                                                RoaringBitmap{4, 9}, fx.target, &previous);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->index_version, 7);
  EXPECT_EQ(sorted->fragment_bitmap, (RoaringBitmap{4, 9}));
  EXPECT_NE(sorted->uuid, empty.uuid);
  auto stored = fx.load(*sorted);
  EXPECT_EQ(dataset_versions(stored), (std::vector<uint64_t>{3, 5, 5}));
  EXPECT_EQ(stored[1].groups[0].changed_row_addrs, "a");
  EXPECT_EQ(stored[2].groups[0].changed_row_addrs, "b");
}

TEST(FragReuseEntry, LargeHistoriesGoToTheirOwnFile) {
  Fixture fx;
  // One version whose change set is sized so the encoded list is exactly `target` bytes.
  auto of_length = [](uint64_t target) {
    // The encoded length is the string's length plus a few bytes of framing, so the search starts
    // at the target and tries up to 40 sizes downwards until the total matches exactly.
    for (size_t n = target; n > target - 40; --n) {
      std::vector<FragReuseVersion> vs{FragReuseVersion{1, {FragReuseGroup{std::string(n, 'x'), {}, {}}}}};
      if (table_format::encoded_len_versions(index::FragReuseIndexDetails{vs}.to_proto().versions()) == target) return vs;
    }
    ADD_FAILURE() << "no size gives " << target;
    return std::vector<FragReuseVersion>{};
  };
  // 204800 bytes is the largest list that stays inside the entry; one byte more moves it to a
  // file. Testing both sides pins the limit exactly.
  IndexMetadata inline_entry = fx.build(of_length(204800));
  EXPECT_EQ(inline_entry.index_details->value.substr(0, 1), "\x0a");
  EXPECT_FALSE(std::filesystem::exists(fx.dir.path() + "/_indices"));

  auto external_versions = of_length(204801);
  IndexMetadata external = fx.build(external_versions);
  auto details = io::decode_record<vimra::table::FragmentReuseIndexDetails>(external.index_details->value);
  ASSERT_TRUE(details);
  ASSERT_TRUE(details->has_external());
  EXPECT_EQ(details->external().path(), "details.binpb");
  // The file holds nothing but the encoded list, so the range starts at 0 and its size equals the
  // file's size.
  EXPECT_EQ(details->external().offset(), 0u);
  EXPECT_EQ(details->external().size(), 204801u);
  const std::string file =
      fx.dir.path() + "/_indices/" + uuid_to_string(external.uuid) + "/details.binpb";
  EXPECT_EQ(std::filesystem::file_size(file), 204801u);
  EXPECT_EQ(fx.load(external), external_versions);
}

TEST(FragReuseEntry, RewriteKeepsWhatTheCollectedEntriesStillNeed) {
  Fixture fx;
  auto rewrite_with = [&](std::vector<FragReuseVersion> own) {
    op::Rewrite r;
    r.frag_reuse_index = fx.build(std::move(own));
    return Transaction::create(10, r);
  };
  auto kept = [&](const Transaction& t) {
    return dataset_versions(fx.load(*t.operation.get_if<op::Rewrite>()->frag_reuse_index));
  };
  Transaction t = rewrite_with({version(4, 1), version(7, 2), version(9, 3)});
  const IndexMetadata before = *t.operation.get_if<op::Rewrite>()->frag_reuse_index;
  // Own history 4, 7, 9 meets collected 7, 8. Version 4 is gone from the collected entry and is
  // dropped, 7 is in both and stays, and 9 stays as the newest own version. Version 8 is not taken
  // over, since the rewrite never had it.
  ASSERT_TRUE(rebase_frag_reuse_rewrite(t, {fx.build({version(7), version(8)})}, fx.target));
  EXPECT_EQ(kept(t), (std::vector<uint64_t>{7, 9}));
  const auto& after = *t.operation.get_if<op::Rewrite>()->frag_reuse_index;
  EXPECT_NE(after.uuid, before.uuid);
  // The bitmap is made from the new fragments of the versions that stay: 7 created fragment 2 and
  // 9 created fragment 3. Fragment 1 leaves together with version 4.
  EXPECT_EQ(after.fragment_bitmap, (RoaringBitmap{2, 3}));

  Transaction emptied = rewrite_with({version(4, 1), version(7, 2), version(9, 3)});
  ASSERT_TRUE(rebase_frag_reuse_rewrite(emptied, {fx.build({})}, fx.target));
  // Even an empty collected history leaves the newest own version in place.
  EXPECT_EQ(kept(emptied), (std::vector<uint64_t>{9}));

  // Nothing collected: nothing rebuilt.
  Transaction untouched = rewrite_with({version(4, 1)});
  const auto uuid = untouched.operation.get_if<op::Rewrite>()->frag_reuse_index->uuid;
  ASSERT_TRUE(rebase_frag_reuse_rewrite(untouched, {}, fx.target));
  // A rebuild gives the entry a new uuid, so an equal uuid proves that it was not rebuilt.
  EXPECT_EQ(untouched.operation.get_if<op::Rewrite>()->frag_reuse_index->uuid, uuid);

  // An own history without versions has no bound: an error, not a stop.
  Transaction no_versions = rewrite_with({});
  auto r = rebase_frag_reuse_rewrite(no_versions, {fx.build({version(7)})}, fx.target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Index);
}

TEST(FragReuseEntry, CreateIndexAppendsTheNewestCollectedVersions) {
  Fixture fx;
  op::CreateIndex create;
  create.new_indices = {fx.build({version(2, 20), version(3, 30)}), testing_fixtures::index_entry("other", {0}, {})};
  create.removed_indices = {fx.build({version(2, 20)})};
  Transaction t = Transaction::create(10, create);
  // The newest of each collected entry: 6 (the last of the two 6s) and 5.
  ASSERT_TRUE(rebase_frag_reuse_create_index(
      t, {fx.build({version(4, 40), version(6, 60, "first"), version(6, 61, "last")}), fx.build({version(5, 50)})},
      fx.target));
  const auto& added = t.operation.get_if<op::CreateIndex>()->new_indices;
  ASSERT_EQ(added.size(), 2u);
  // The reuse entry is taken out and its merged replacement appended, so the unrelated index moves
  // to the front.
  EXPECT_EQ(added[0].name, "other");
  EXPECT_EQ(added[1].name, "__vimra_frag_reuse");
  auto stored = fx.load(added[1]);
  EXPECT_EQ(dataset_versions(stored), (std::vector<uint64_t>{2, 3, 5, 6}));
  EXPECT_EQ(stored[3].groups[0].changed_row_addrs, "last");
  // Own fragments 20 and 30 are joined by 50 and 61. Fragments 40 and 60 stay out because their
  // versions were not the ones picked from the first collected entry.
  EXPECT_EQ(added[1].fragment_bitmap, (RoaringBitmap{20, 30, 50, 61}));

  // A collected history without versions has no newest version to merge.
  Transaction again = Transaction::create(10, create);
  auto r = rebase_frag_reuse_create_index(again, {fx.build({})}, fx.target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Index);
}

}  // namespace
}  // namespace vimra
