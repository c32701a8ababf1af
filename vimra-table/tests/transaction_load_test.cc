/*
 * A version's transaction is loaded from the file its manifest names, converted to an in-memory
 * type and kept in the metadata cache. The loader is given the dataset parts, a manifest and a
 * conversion function, so a small stub type can stand in for the real transaction. One test
 * follows a successful load and a cached repeat, then the ways to fail: no file named, file
 * absent, and contents the conversion refuses.
 */
#include "vimra-table/transaction_load.h"

#include <gtest/gtest.h>

#include <set>

#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/counting_store.h"

namespace vimra::table_format {
namespace {

// A stand-in for the engine's in-memory transaction, which lives above this module: enough
// to tell versions apart and to fail the way its conversion does.
struct StubTransaction {
  uint64_t read_version = 0;
  std::string uuid;
  // Reports only what uuid holds outside the struct, as read_version owns nothing more.
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return vimra::deep_size_of_children(uuid, ctx); }
};

// A message without an operation parses without error, so the conversion is where it gets refused.
Result<StubTransaction> convert(vimra::table::Transaction&& t) {
  if (t.operation_case() == vimra::table::Transaction::OPERATION_NOT_SET) {
    return std::unexpected(VimraError::internal("Transaction message did not contain an operation"));
  }
  return StubTransaction{t.read_version(), t.uuid()};
}

const ManifestNamingScheme kV1 = ManifestNamingScheme::V1;

struct Dataset {
  // Declared before parts because parts.store points into it. Members are destroyed in reverse
  // order, so the pointer goes first.
  testing::Fixture fx;
  DatasetParts parts;
  Dataset() {
    // The deleter does nothing because the fixture owns the store. A copy of this pointer does not
    // keep the store alive and must not be used after the Dataset is gone.
    parts.store = std::shared_ptr<const io::ObjectStore>(&fx.store, [](const io::ObjectStore*) {});
    parts.base = Path::from("ds");
    parts.uri = "memory:///ds";
    // The prefix keeps this dataset's keys apart from those of other datasets sharing a cache.
    parts.metadata_cache = VimraCache::with_capacity(1 << 20).with_key_prefix(parts.uri);
    parts.index_cache = VimraCache::with_capacity(1 << 20);
  }
  void put(const Path& p, const std::string& bytes) {
    // The bytes go straight to the target, past the client in front of it. A failed ASSERT here
    // leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(fx.client->target->put(p, objstore::Bytes::copy_of(bytes)));
  }
  // Version v with a transaction file "{v-1}-u{v}.txn" (or none).
  void commit(uint64_t v, bool with_transaction = true) {
    Manifest m;
    m.version = v;
    m.data_storage_format = DataStorageFormat::of(VimraFileVersion::V2_0);
    if (with_transaction) {
      m.transaction_file = fmt::format("{}-u{}.txn", v - 1, v);
      vimra::table::Transaction t;
      t.set_read_version(v - 1);
      t.set_uuid(fmt::format("u{}", v));
      t.mutable_append();
      put(parts.base.child("_transactions").child(*m.transaction_file), t.SerializeAsString());
    }
    ASSERT_TRUE(write_manifest(fx.store, m, std::nullopt, kV1.manifest_path(parts.base, v)));
  }
};

TEST(TransactionLoad, OneVersionThroughTheCache) {
  Dataset ds;
  // This manifest is never written to the store. The loader works from its version and
  // transaction_file alone.
  Manifest m;
  m.version = 3;
  m.transaction_file = "2-abc.txn";
  Path file = ds.parts.base.child("_transactions").child("2-abc.txn");
  vimra::table::Transaction t;
  t.set_read_version(2);
  t.set_uuid("abc");
  // Selects an operation, without which convert would return an error.
  t.mutable_delete_();
  ds.put(file, t.SerializeAsString());
  TransactionConversion<StubTransaction> conv = convert;
  auto first = load_version_transaction<StubTransaction>(ds.parts, m, conv);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->first, 3u);
  EXPECT_EQ(first->second->uuid, "abc");
  // Served from the cache even once the file is gone.
  ASSERT_TRUE(ds.fx.client->target->delete_object(file));
  auto second = load_version_transaction<StubTransaction>(ds.parts, m, conv);
  ASSERT_TRUE(second);
  // The same pointer, and not just equal contents, shows that the cached object itself was handed
  // back.
  EXPECT_EQ(second->second.get(), first->second.get());

  Manifest without;
  // No transaction_file is set, so there is nothing to read, and the error names the version.
  without.version = 7;
  auto none = load_version_transaction<StubTransaction>(ds.parts, without, conv);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(none.error().to_string().find("Dataset version 7 does not have a transaction file"), std::string::npos);

  Manifest missing;
  missing.version = 8;
  // The name is set but the file was never put, so the failure comes from the store and has kind
  // IO, not Internal.
  missing.transaction_file = "7-gone.txn";
  auto gone = load_version_transaction<StubTransaction>(ds.parts, missing, conv);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), VimraError::Kind::IO);

  // An empty file decodes, the conversion refuses it, and nothing is cached.
  Manifest empty;
  empty.version = 9;
  empty.transaction_file = "8-e.txn";
  ds.put(ds.parts.base.child("_transactions").child("8-e.txn"), "");
  auto refused = load_version_transaction<StubTransaction>(ds.parts, empty, conv);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Transaction message did not contain an operation"), std::string::npos);
  // The lookup goes through the same prefixed cache the loader was given; without the prefix it
  // would miss whatever had been stored.
  EXPECT_FALSE(ds.parts.metadata_cache.get_by_key(TransactionCacheKey<StubTransaction>(9)));
}

}  // namespace
}  // namespace vimra::table_format
