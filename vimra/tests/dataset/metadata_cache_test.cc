// The session's metadata cache over successive versions of a table with many fragments:
// each version's manifest shares the chunks of records its commit left alone with the one
// before, and each entry still weighs its whole fragment list, as it would alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vimra/transaction/transaction.h"
#include "vimra/dataset/session.h"
#include "vimra-table/cache_keys.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

TEST(MetadataCache, EachVersionWeighsItsWholeFragmentList) {
  TestTable table = TestTable::memory();
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  std::vector<Fragment> fragments;
  for (int32_t start = 0; start < 600; ++start) {
    auto written = write_fragments({}, *table.store, table.base, schema, stream_of({rows(start, 1)}));
    ASSERT_TRUE(written) << written.error().to_string();
    for (auto& f : *written) fragments.push_back(std::move(f));
  }
  table.commit(op::Overwrite{fragments, schema, std::nullopt});
  auto session = Session::create(1 << 20, uint64_t{1} << 30, nullptr);
  auto loaded = table.builder(session).load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  std::vector<std::shared_ptr<const Dataset>> versions{std::make_shared<const Dataset>(std::move(*loaded))};
  constexpr int kAppends = 30;
  for (int i = 0; i < kAppends; ++i) {
    WriteParams params;
    params.mode = WriteMode::Append;
    auto next = InsertBuilder(versions.back()).with_params(params).execute(stream_of({rows(600 + i, 1)}), schema);
    ASSERT_TRUE(next) << next.error().to_string();
    versions.push_back(std::make_shared<const Dataset>(std::move(*next)));
  }
  const Dataset& last = *versions.back();
  ASSERT_EQ(last.manifest->fragments->size(), 600u + kAppends);
  const VimraCache& cache = session->file_metadata_cache;

  // Each version's manifest and transaction, weighed alone: what the cache counts for them.
  uint64_t weighed_alone = 0;
  std::shared_ptr<const table_format::Manifest> newest;
  // The commits put their versions' manifests in the cache (an open reads its own from the
  // file and keeps none there).
  for (const auto& v : versions) {
    auto manifest = v->metadata_cache.get_by_key(table_format::ManifestCacheKey(v->manifest_location));
    if (v == versions.front()) {
      EXPECT_EQ(manifest, nullptr);
      continue;
    }
    ASSERT_NE(manifest, nullptr) << v->version();
    weighed_alone += VimraCache::measure(*manifest);
    if (auto txn = v->metadata_cache.get_by_key(TransactionCacheKey(v->version()))) {
      weighed_alone += VimraCache::measure(*txn);
    }
    newest = manifest;
  }
  const uint64_t one_version = VimraCache::measure(*newest);
  EXPECT_GE(cache.size_bytes(), weighed_alone) << "every entry weighs its whole fragment list";
  // The few other entries (the data files' footers and such) are small beside them.
  EXPECT_LE(cache.size_bytes(), weighed_alone + weighed_alone / 10);
  EXPECT_GT(weighed_alone, 10 * one_version) << "shared records count in every version";

  // Every version still reads its own rows from the versions the cache kept.
  for (size_t v : {size_t{0}, size_t{kAppends / 2}, size_t{kAppends}}) {
    auto again = table.builder(session).with_version(versions[v]->version()).load();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->manifest->fragments->size(), 600 + v);
    EXPECT_EQ(again->count_rows().value_or(0), 600 + v);
  }
}

}  // namespace
}  // namespace vimra
