// Damaged table-format files: flips, cuts and splices of real files give the right record
// or an error, never a crash, a hang or a read outside a buffer (run under ASan in CI).
#include <gtest/gtest.h>

#include <random>

#include "vimra-core/tests/support/damage.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/deletion_file.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"
#include "vimra-table/tests/counting_store.h"
#include "vimra-table/transaction.pb.h"

namespace vimra::table_format {
namespace {

using test_support::damage;
using testing::Fixture;

// The generators below have fixed seeds, so a failing round comes back on the next run with the
// same standard library.
constexpr int kRounds = 3000;

// Fills nested fields, fragments, deletion files, inline row ids and config, so that damage can
// land in many kinds of record.
Manifest sample() {
  Manifest m;
  Field s;
  s.name = "s";
  s.id = 0;
  s.logical_type = LogicalType("struct");
  Field x;
  x.name = "x";
  x.id = 1;
  // Points at the struct `s`, whose id is 0. The parent link and the children list have to tell
  // the same story.
  x.parent_id = 0;
  x.logical_type = LogicalType("int32");
  s.children = {x};
  m.schema.fields = {s};
  m.schema.metadata = {{"k", "v"}};
  m.version = 3;
  m.data_storage_format = DataStorageFormat::of(VimraFileVersion::V2_1);
  std::vector<Fragment> fragments(3);
  for (uint64_t i = 0; i < fragments.size(); ++i) {
    fragments[i].id = i;
    fragments[i].physical_rows = 10 + i;
    fragments[i].files = {DataFile{"f.vimra", {0, 1}, {0, 1}, 2, 1, 100}};
    fragments[i].deletion_file = DeletionFile{2, i, DeletionFileType::Bitmap, 1};
    fragments[i].row_id_meta = RowIdMeta::inline_bytes("\x01\x02");
  }
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  m.config = {{"c", "d"}};
  m.transaction_file = "2-x.txn";
  return m;
}

TEST(RecordCorruption, ManifestFilesAndIndexSections) {
  Fixture fx;
  Manifest m = sample();
  IndexMetadata index;
  index.name = "i";
  // Covers the ids 0, 1 and 2 of the three sample fragments.
  index.fragment_bitmap = RoaringBitmap{0, 1, 2};
  index.created_at = UtcDateTime{5, 0};
  ASSERT_TRUE(write_manifest(fx.store, m, std::vector<IndexMetadata>{index}, fx.path));
  std::string good = fx.bytes();
  std::mt19937_64 rng(21);
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  for (int round = 0; round < kRounds; ++round) {
    // Each round damages the intact bytes afresh, so errors do not pile up from round to round.
    std::string bad = damage(good, rng);
    fx.put(bad);
    auto read = read_manifest(fx.store, fx.path, bad.size());
    ManifestLocation location;
    location.version = 3;
    location.path = fx.path;
    // Damage may change the length, so both readers get the size of the damaged file and not that
    // of the good one.
    location.size = bad.size();
    auto loaded = load_dataset_manifest(fx.store, location, "memory:///ds", cache);
    // Either reader may refuse the file. When both accept it, they must agree on the number of
    // fragments.
    if (read && loaded) {
      EXPECT_EQ(read->fragments->size(), loaded->fragments->size());
    }
  }
}

TEST(RecordCorruption, TransactionsAndDeletionFiles) {
  vimra::table::Transaction t;
  t.set_read_version(2);
  t.set_uuid("x");
  vimra::table::Rewrite& r = *t.mutable_rewrite();
  *r.add_groups()->add_old_fragments() = sample().fragments->front().to_protobuf();
  r.add_rewritten_indices()->mutable_old_id()->set_uuid(std::string(16, 'a'));
  (*t.mutable_transaction_properties())["p"] = "q";
  std::string good = t.SerializeAsString();
  std::mt19937_64 rng(22);
  for (int round = 0; round < kRounds; ++round) {
    auto decoded = io::decode_record<vimra::table::Transaction>(damage(good, rng));
    // Damaged bytes can still decode, possibly into a transaction without a rewrite, so the
    // operation is checked first.
    if (decoded && decoded->has_rewrite()) {
      for (auto& g : *decoded->mutable_rewrite()->mutable_groups()) {
        // The result is dropped on purpose: an error is as good as a fragment, as long as the call
        // returns.
        for (auto& f : *g.mutable_old_fragments()) (void)Fragment::from_protobuf(std::move(f));
      }
    }
  }

  Fixture fx;
  const Path base = Path::from("ds");
  // The last offset lies above the signed 32-bit range but still fits an unsigned one.
  DeletionVector::OffsetSet set{1, 5, 9, 4000000000u};
  for (const DeletionVector& v : {DeletionVector::from_set(set),
                                  DeletionVector::from_bitmap(RoaringBitmap::from_range(0, 5000))}) {
    auto file = write_deletion_file(base, 0, 1, v, fx.store);
    ASSERT_TRUE(file && *file);
    // Points the fixture at the deletion file, so that reading and replacing bytes act on it.
    fx.path = deletion_file_path(base, 0, **file);
    std::string bytes = fx.bytes();
    for (int round = 0; round < kRounds; ++round) {
      fx.put(damage(bytes, rng));
      auto back = read_deletion_file(0, base, **file, fx.store);
      if (back) {
        // Row offsets have 32 bits, so a vector can hold at most 4294967296 distinct ones,
        // whatever the damaged bytes claim.
        EXPECT_LE(back->len(), uint64_t{1} << 32);
      }
    }
  }
}

}  // namespace
}  // namespace vimra::table_format
