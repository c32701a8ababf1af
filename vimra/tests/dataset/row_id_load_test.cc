/*
 * Checks how fragments' stored row id sequences are loaded, and how the row id index is built over
 * them. The Fixture tests encode a sequence either inside a Fragment or as a byte range of another
 * file, load it through a cache and a wrapped in-memory store, and compare the outcome by value,
 * by pointer and by what the cache holds. Equal pointers mean that a decoded object was shared,
 * and item counts or key lookups show that failures left nothing behind. The wrapper counts reads
 * and can hold one back, which the tests of concurrent loads depend on. The last test goes through
 * an opened dataset and its session instead.
 */
#include "vimra/dataset/row_id_load.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include <barrier>
#include <thread>

#include "platform/objstore/memory.h"
#include "vimra-table/row_id_cache_keys.h"
#include "vimra-table/row_id_storage.h"
#include "vimra-table/tests/wrapped_store.h"
#include "vimra/tests/dataset_fixtures.h"

namespace vimra {
namespace {

using table_format::ExternalFile;
using table_format::Fragment;
using table_format::RowIdMeta;
using table_format::write_row_ids;

std::string bytes_of(const RowIdSequence& s) {
  auto b = write_row_ids(s);
  return std::string(b.begin(), b.end());
}

// The range is half open: a fragment made with 0 and 100 holds row ids 0 to 99, so a following one
// can start at 100 without overlap.
Fragment inline_fragment(uint64_t id, uint64_t start, uint64_t end) {
  Fragment f;
  f.id = id;
  f.row_id_meta = RowIdMeta::inline_bytes(bytes_of(RowIdSequence::from_range(start, end)));
  return f;
}

struct Fixture {
  // Members are initialized in declaration order: `wrapped` is built over `memory`, and `store`
  // takes `wrapped`, so these three cannot be reordered. Tests put files straight into `memory`,
  // while loads go through `store` and therefore through the wrapper.
  std::shared_ptr<objstore::InMemory> memory = objstore::InMemory::make();
  std::shared_ptr<table_format::testing::WrappedStore> wrapped =
      std::make_shared<table_format::testing::WrappedStore>(memory);
  std::shared_ptr<io::ObjectStore> store = [&] {
    auto s = std::make_shared<io::ObjectStore>();
    s->inner = wrapped;
    s->scheme = "memory";
    s->block_size = 4096;
    return s;
  }();
  VimraCache cache = VimraCache::with_capacity(1 << 20).with_key_prefix("ds");
  objstore::Path base = objstore::Path::from("ds");

  // Sequence bytes at `offset` inside a file that has other bytes around them.
  Fragment external_fragment(uint64_t id, const RowIdSequence& s, const std::string& name = "ids.bin") {
    // The padding makes a wrong offset or length show up as damaged bytes. With a 30-byte sequence
    // the body is 7 + 30 + 5 = 42 bytes, and 42 - 12 gives back the length 30, read from offset 7.
    std::string body = std::string(7, 'x') + bytes_of(s) + std::string(5, 'y');
    // A second call with the same name replaces the file, so two external fragments alive in one
    // test need different names.
    EXPECT_TRUE(memory->put(base.child(name), objstore::Bytes::copy_of(body)));
    Fragment f;
    f.id = id;
    f.row_id_meta = RowIdMeta::external(ExternalFile{name, 7, body.size() - 12});
    return f;
  }
};

TEST(LoadRowIdSequence, MissingMetaTouchesNoCache) {
  Fixture fx;
  Fragment f;
  f.id = 3;
  auto r = load_row_id_sequence(fx.cache, fx.base, *fx.store, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(r.error().message(), "Missing row id meta");
  EXPECT_EQ(fx.cache.item_count(), 0u);
}

TEST(LoadRowIdSequence, ConcurrentCallsReadOnceAndShare) {
  Fixture fx;
  Fragment f = fx.external_fragment(1, RowIdSequence::from_range(500, 600));
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const RowIdSequence>> got(kThreads);
  // Releases the eight threads together so that their loads overlap. Without it the first could
  // finish early and the others would merely find its cached result.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
      got[i] = load_row_id_sequence(fx.cache, fx.base, *fx.store, f).value();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(*got[0], RowIdSequence::from_range(500, 600));
  // The fixture wrote the file directly to `memory`, so the count covers just what the loads read:
  // eight calls, one read.
  EXPECT_EQ(fx.wrapped->gets.load(), 1);
}

TEST(LoadRowIdSequence, FailuresAreNotCached) {
  Fixture fx;
  Fragment f = fx.external_fragment(2, RowIdSequence::from_range(0, 5));
  // Overwrites the file behind the fragment's back; the fragment still holds the old offset and
  // length.
  ASSERT_TRUE(fx.memory->put(fx.base.child("ids.bin"), objstore::Bytes::copy_of(std::string(20, '\0'))));
  EXPECT_FALSE(load_row_id_sequence(fx.cache, fx.base, *fx.store, f));
  // Restores the same bytes under the same name, offset and length. The fragment is equal to the
  // one that failed, so a remembered failure would surface in the next load.
  f = fx.external_fragment(2, RowIdSequence::from_range(0, 5));
  EXPECT_EQ(*load_row_id_sequence(fx.cache, fx.base, *fx.store, f).value(), RowIdSequence::from_range(0, 5));
}

TEST(LoadRowIdSequence, ARenumberedFragmentDoesNotGetTheOldIds) {
  // An Overwrite numbers fragments from 0 again: the new fragment 0 has other row ids.
  Fixture fx;
  // Both loads use fragment id 0 and differ just in their inline bytes, so a cache key made of the
  // id alone would return 0 to 9 for the second.
  auto before = load_row_id_sequence(fx.cache, fx.base, *fx.store, inline_fragment(0, 0, 10)).value();
  auto after = load_row_id_sequence(fx.cache, fx.base, *fx.store, inline_fragment(0, 10, 20)).value();
  EXPECT_EQ(*before, RowIdSequence::from_range(0, 10));
  EXPECT_EQ(*after, RowIdSequence::from_range(10, 20));
  // The same stored sequence is still shared.
  EXPECT_EQ(load_row_id_sequence(fx.cache, fx.base, *fx.store, inline_fragment(0, 10, 20)).value().get(), after.get());
}

TEST(LoadRowIdSequence, ExternalRangesAreChecked) {
  Fixture fx;
  ASSERT_TRUE(fx.memory->put(fx.base.child("ids.bin"), objstore::Bytes::copy_of(std::string(16, '\0'))));
  struct Case {
    const char* what;
    ExternalFile file;
  };
  // The file has 16 bytes. The first range ends at 10 + 20 = 30. In the second, UINT64_MAX - 2 +
  // 10 wraps around to 7, which would pass a check on the plain sum. The last three ranges fit in
  // 16 bytes, so it is their names that must be refused.
  const Case cases[] = {
      {"past the end", {"ids.bin", 10, 20}},
      {"offset plus size overflows", {"ids.bin", UINT64_MAX - 2, 10}},
      {"parent folder", {"..", 0, 4}},
      {"this folder", {".", 0, 4}},
      {"empty", {"", 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fragment f;
    f.id = 1;
    f.row_id_meta = RowIdMeta::external(c.file);
    auto r = load_row_id_sequence(fx.cache, fx.base, *fx.store, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile) << r.error();
  }
}

// Stored bytes that do not decode to a usable sequence (here a sorted array with a repeat)
// are damage of the file holding them: the other file, or the manifest for inline bytes.
TEST(LoadRowIdSequence, DamagedSequencesNameTheirFile) {
  Fixture fx;
  // Encoding accepts the repeated 3; the refusal comes when the bytes are loaded.
  const RowIdSequence repeated({table_format::U64Segment::SortedArray{
      table_format::EncodedU64Array(table_format::EncodedU64Array::U64{{3, 3, 8}})}});
  // No file is stored at this path. It is passed in so that an error about inline bytes can name
  // it.
  const objstore::Path manifest = fx.base.child("_versions").child("4.manifest");
  Fragment in_manifest;
  in_manifest.id = 1;
  in_manifest.row_id_meta = RowIdMeta::inline_bytes(bytes_of(repeated));
  struct Case {
    const char* what;
    Fragment fragment;
    const objstore::Path* manifest;
    std::string file;
  };
  // Inline bytes are blamed on the manifest if the caller names one, otherwise on the dataset
  // folder. A sequence in another file is blamed on that file even though a manifest is passed
  // too.
  const Case cases[] = {
      {"inline, manifest named", in_manifest, &manifest, "ds/_versions/4.manifest"},
      {"inline, no manifest named", in_manifest, nullptr, "ds"},
      {"other file", fx.external_fragment(2, repeated, "damaged.bin"), &manifest, "ds/damaged.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = load_row_id_sequence(fx.cache, fx.base, *fx.store, c.fragment, c.manifest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile) << r.error();
    EXPECT_NE(r.error().to_string().find(c.file), std::string::npos) << r.error();
    EXPECT_NE(r.error().to_string().find("ascending and distinct"), std::string::npos) << r.error();
  }
  EXPECT_EQ(fx.cache.item_count(), 0u);
}

TEST(LoadRowIdSequences, OneAtATimeKeepsListOrder) {
  Fixture fx;
  // With one load at a time, items come in list order, which here is deliberately not the order of
  // the ids.
  fx.store->io_parallelism = 1;
  std::vector<Fragment> fragments = {inline_fragment(4, 0, 3), inline_fragment(2, 3, 6), inline_fragment(9, 6, 9)};
  auto stream = load_row_id_sequences(fx.cache, fx.base, fx.store, fragments);
  std::vector<uint32_t> ids;
  while (auto item = stream->next().value()) ids.push_back(item->first);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 2, 9}));

  // A failed load is one item; the other fragments' sequences still come after it.
  for (size_t parallelism : {1, 8}) {
    SCOPED_TRACE(parallelism);
    fx.store->io_parallelism = parallelism;
    std::vector<Fragment> with_gap = fragments;
    with_gap.insert(with_gap.begin() + 1, Fragment{});  // no row ids
    auto failing = load_row_id_sequences(fx.cache, fx.base, fx.store, with_gap);
    int failed = 0;
    std::vector<uint32_t> loaded;
    while (true) {
      auto item = failing->next();
      // An error is an item like the others, so reading goes on after it; the stream ends with a
      // successful but empty item.
      if (!item) {
        ++failed;
        EXPECT_EQ(item.error().message(), "Missing row id meta");
        continue;
      }
      if (!*item) break;
      loaded.push_back((*item)->first);
    }
    EXPECT_EQ(failed, 1);
    // With a parallelism of 8 the order of arrival is not fixed, so the ids are sorted before
    // comparing.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<uint32_t>{2, 4, 9}));
  }
}

TEST(LoadRowIdIndex, BuiltOncePerVersionOnlyForStableRowIds) {
  Fixture fx;
  table_format::Manifest m;
  m.version = 12;
  m.fragments = std::make_shared<const std::vector<Fragment>>(
      std::vector<Fragment>{inline_fragment(0, 0, 100), inline_fragment(1, 100, 150)});
  // Without the feature flag the call succeeds with a null index, so callers must check the
  // pointer as well as the result.
  EXPECT_EQ(load_row_id_index(fx.cache, fx.base, fx.store, m).value(), nullptr);
  EXPECT_EQ(fx.cache.item_count(), 0u);

  m.reader_feature_flags = table_format::kFeatureStableRowIds;
  auto index = load_row_id_index(fx.cache, fx.base, fx.store, m).value();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->get(99), 99u);
  // An address has the fragment id in the upper 32 bits and the row's offset in the lower ones.
  // Row id 100 is the first row of fragment 1, hence 1 << 32; 150 is one past the last id.
  EXPECT_EQ(index->get(100), uint64_t{1} << 32);
  EXPECT_EQ(index->get(150), std::nullopt);
  EXPECT_EQ(load_row_id_index(fx.cache, fx.base, fx.store, m).value().get(), index.get());

  // One fragment without row ids fails the whole index, and nothing is cached for it.
  m.version = 13;
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{inline_fragment(0, 0, 1), Fragment{}});
  EXPECT_FALSE(load_row_id_index(fx.cache, fx.base, fx.store, m));
  EXPECT_EQ(fx.cache.get_by_key(table_format::RowIdIndexCacheKey(13)), nullptr);

  // A load still reading when another fails is given up: the failed call leaves no load
  // running, and the sequence it was reading is not cached.
  m.version = 14;
  Fragment slow = fx.external_fragment(1, RowIdSequence::from_range(0, 10), "slow.bin");
  // The fragment without row ids comes first and fails without reading, while the load of `slow`
  // is held in the store.
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{Fragment{}, slow});
  std::promise<void> entered_promise;
  std::shared_future<void> entered = entered_promise.get_future().share();
  std::promise<void> gate_promise;
  std::shared_future<void> gate = gate_promise.get_future().share();
  // A promise can be set just once, and a second set_value would throw if the hook ran again for
  // this file.
  std::once_flag once;
  fx.wrapped->before_get = [&](const objstore::Path& p) {
    if (p.filename() != std::optional<std::string>("slow.bin")) return;
    std::call_once(once, [&] { entered_promise.set_value(); });
    (void)gate.wait_for(std::chrono::seconds(20));
  };
  // The main thread is busy inside load_row_id_index, so another one must open the gate. It waits
  // until the slow read has begun, then 100 ms more to let the failure arrive first. The waits are
  // bounded, so a read that never starts cannot hang the test.
  std::thread opener([&] {
    (void)entered.wait_for(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate_promise.set_value();
  });
  auto failed = load_row_id_index(fx.cache, fx.base, fx.store, m);
  opener.join();
  EXPECT_FALSE(failed);
  // Gives a load wrongly left running the time to finish and store its sequence, which the lookups
  // below would then find.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fx.cache.peek_by_key(table_format::RowIdSequenceCacheKey(1, *slow.row_id_meta)), nullptr);
  EXPECT_EQ(fx.cache.peek_by_key(table_format::RowIdIndexCacheKey(14)), nullptr);
  // The hook refers to locals declared after `fx`, which are destroyed before it, so it must not
  // outlive them.
  fx.wrapped->before_get = nullptr;
}

TEST(LoadRowIdSequence, ThroughAnOpenDataset) {
  auto table = testing_fixtures::TestTable::memory();
  // Must be set before commit_versions, because a commit copies it into its manifest options.
  table.stable_row_ids = true;
  table.commit_versions(3);
  auto session = Session::new_default();
  auto ds = table.builder(session).load();
  ASSERT_TRUE(ds) << ds.error().to_string();
  const auto& fragments = *ds->manifest->fragments;
  auto second = load_row_id_sequence(*ds, fragments[1]);
  ASSERT_TRUE(second) << second.error().to_string();
  // Fragments have ten rows each, so the second one's ids begin at 10.
  EXPECT_EQ((*second)->segments().front().get(0), std::optional<uint64_t>(10));
  auto all = rt::collect(*load_row_id_sequences(*ds, fragments.to_vector()));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto index = load_row_id_index(*ds);
  ASSERT_TRUE(index && *index);
  // Row id 25 lies in the third fragment, whose ids are 20 to 29, at offset 25 - 20 = 5.
  EXPECT_EQ((*index)->get(25), std::optional<uint64_t>((uint64_t{2} << 32) | 5));
  // Another handle on the same dataset and session shares the decoded sequence.
  auto other = table.builder(session).with_version(2).load();
  ASSERT_TRUE(other);
  EXPECT_EQ(load_row_id_sequence(*other, fragments[1])->get(), second->get());
}

}  // namespace
}  // namespace vimra
