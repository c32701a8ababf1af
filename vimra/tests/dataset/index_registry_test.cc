/*
 * Checks how index entries stored with a table version are listed, looked up, opened and turned
 * into fragment coverage. Most tests follow one path: build a small table, commit hand-made index
 * entries through a CreateIndex transaction, open a Dataset, then ask it through one of the lookup
 * or open functions. Reads go through the dataset's index cache, so several tests compare returned
 * pointers or hit and miss counts to tell a kept answer from a repeated read. Failures are
 * provoked by giving a copied manifest an index section offset far past the end of its file. The
 * later tests go from coverage to its users: the choice of a prefilter source and the fragments a
 * full-text query can answer from its indices.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <filesystem>

#include "tests/support/protoc_peer.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-io/frames.h"
#include "vimra-table/index.pb.h"
#include "vimra/commit/frag_reuse_commit.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_access/prefilter.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/scan/fts_coverage.h"
#include "vimra-sqlplan/filter_planner.h"
#include "platform/sql/exec/context.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/exact_index.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/write/delete.h"
#include "sorvi_test_paths.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

// The message name at the end of the type URL is what tells one index kind from another in these
// tests.
std::optional<table_format::IndexDetails> details(std::string_view message) {
  return table_format::IndexDetails{fmt::format("/vimra.table.{}", message), ""};
}

// Each call draws a fresh random uuid, so two entries of the same name are still separate entries.
// To remove an entry later, a test has to keep the object it committed. A bitmap of nullopt means
// that coverage is not recorded, which is different from an empty bitmap.
IndexMetadata entry(std::string name, std::vector<int32_t> fields, std::optional<RoaringBitmap> bitmap,
                    std::optional<table_format::IndexDetails> kind = std::nullopt, int32_t version = 0) {
  IndexMetadata m;
  m.uuid = random_uuid_v4_bytes();
  m.name = std::move(name);
  m.fields = std::move(fields);
  m.fragment_bitmap = std::move(bitmap);
  m.index_details = std::move(kind);
  m.index_version = version;
  return m;
}

// Fragment 0 is the one fragment that table_with creates, so an entry with this bitmap covers data
// the table still holds.
const RoaringBitmap kCurrent{0};

// A table of fragment 0 (fields id 0, file_path 1, text 2) and the given index entries.
Dataset table_with(std::vector<IndexMetadata> entries) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  // CreateIndex takes the entries to add and then the entries to remove. With no entries there is
  // no second commit, and the dataset is the version that create wrote.
  if (!entries.empty()) t.table.commit(op::CreateIndex{std::move(entries), {}});
  return t.open();
}

// Keeps the order of the list, so a comparison with an expected vector checks the order of the
// entries as well as their presence.
std::vector<std::string> names(const IndexList& list) {
  std::vector<std::string> out;
  for (const auto& i : *list) out.push_back(i.name);
  return out;
}

// The highest version a reader accepts depends on the kind: a vector entry passes at 1 but not at
// 2, a btree at 0 but not at 1, and an entry without details at 0 or below. The damaged entry has
// the same type name and version as "vector v1" and is still hidden, so the type name alone does
// not earn it the vector limit.
TEST(IndexList, EntriesOfANewerFormatAreHiddenFromReadersOnly) {
  const Dataset d = table_with({
      entry("vector v1", {0}, kCurrent, details("VectorIndexDetails"), 1),
      entry("vector v2", {0}, kCurrent, details("VectorIndexDetails"), 2),
      entry("btree v0", {0}, kCurrent, details("BTreeIndexDetails"), 0),
      entry("btree v1", {0}, kCurrent, details("BTreeIndexDetails"), 1),
      entry("plain v0", {0}, kCurrent, std::nullopt, 0),
      entry("plain v-1", {0}, kCurrent, std::nullopt, -1),
      entry("plain v1", {0}, kCurrent, std::nullopt, 1),
      entry("damaged details v1", {0}, kCurrent, table_format::IndexDetails{"/vimra.table.VectorIndexDetails", "\x0a"}, 1),
  });
  auto readers = load_indices(d);
  ASSERT_TRUE(readers) << readers.error().to_string();
  EXPECT_EQ(names(*readers), (std::vector<std::string>{"vector v1", "btree v0", "plain v0", "plain v-1"}));
  // The section is the unfiltered list: all eight entries come back, including the four that
  // load_indices hides.
  auto writers = load_index_section(d);
  ASSERT_TRUE(writers);
  EXPECT_EQ((*writers)->size(), 8u);
  // Kept: a second read takes the same list.
  EXPECT_EQ(load_indices(d)->get(), readers->get());
}

TEST(IndexList, ASecondLoadReadsNothing) {
  // The table has to be on disk here, because the test deletes its version files between the two
  // loads.
  RowsTable t = RowsTable::local();
  t.create({{rows(0, 10)}});
  t.table.commit(op::CreateIndex{{entry("a", {0}, kCurrent)}, {}});
  const Dataset d = t.open();
  auto first = load_indices(d);
  ASSERT_TRUE(first);
  // With the version's files gone, only what is kept can answer.
  std::filesystem::remove_all(std::filesystem::path(t.dir->path()) / "_versions");
  auto second = load_indices(d);
  ASSERT_TRUE(second) << second.error().to_string();
  // Equal pointers show that the second answer is the very list kept by the first load, not an
  // equal one built again.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(names(*second), std::vector<std::string>{"a"});
}

// A load looks the version up once: a miss the first time, a hit from then on, and a hit
// at once where a manifest load or a commit filled the entry. A failed read is each
// caller's own error, however many read at once, and leaves nothing cached.
TEST(IndexList, OneLookupPerLoadAndEachCallerItsOwnError) {
  RowsTable t = RowsTable::local();
  t.create({{rows(0, 10)}});
  t.table.commit(op::CreateIndex{{entry("a", {0}, kCurrent)}, {}});
  // Without a filled entry the three calls leave 1 miss and 0, 1, 2 hits. With the entry already
  // in place there is no miss and the hits run 1, 2, 3.
  for (bool filled : {false, true}) {
    Dataset d = t.open();
    // Read before the cache is replaced, so this lookup does not count towards the numbers checked
    // below.
    auto section = load_index_section(d);
    ASSERT_TRUE(section);
    // A new cache starts with its counters at zero and without the entries that opening the table
    // may have left behind.
    d.index_cache = VimraCache::with_capacity(1 << 20);
    // Stores the section under the version's key, standing in for a manifest load or commit that
    // has done so already.
    if (filled) d.index_cache.insert_by_key(table_format::IndexMetadataCacheKey(d.version()), *section);
    for (uint64_t call = 1; call <= 3; ++call) {
      auto list = load_indices(d);
      ASSERT_TRUE(list) << list.error().to_string();
      EXPECT_EQ(names(*list), std::vector<std::string>{"a"});
      EXPECT_EQ(d.index_cache.misses(), filled ? 0u : 1u) << "call " << call << (filled ? ", filled" : "");
      EXPECT_EQ(d.index_cache.hits(), filled ? call : call - 1) << "call " << call << (filled ? ", filled" : "");
    }
  }
  Dataset broken = t.open();
  // The manifest is copied before it is changed, since the dataset holds it by shared pointer and
  // others may hold the same one. The offset of 2^40 bytes lies far beyond the small manifest
  // file, so reading the section must fail.
  auto manifest = std::make_shared<table_format::Manifest>(*broken.manifest);
  manifest->index_section = uint64_t{1} << 40;
  broken.manifest = manifest;
  broken.index_cache = VimraCache::with_capacity(1 << 20);
  // One slot for each thread, sized before the threads start. The vector never grows afterwards,
  // so the references stay valid, and no two threads write the same slot, so no lock is needed.
  std::vector<std::optional<VimraError>> errors(8);
  std::vector<std::thread> callers;
  for (auto& e : errors) {
    callers.emplace_back([&broken, &e] {
      auto r = load_indices(broken);
      if (!r) e = r.error();
    });
  }
  // Every thread must have ended before the slots are read, and a std::thread still joinable when
  // destroyed would terminate the process.
  for (auto& c : callers) c.join();
  for (const auto& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), Kind::IO) << e->to_string();
    EXPECT_NE(e->to_string().find("file size is too small"), std::string::npos) << e->to_string();
  }
  // Had a failure been cached, a later load would get the old error even if the file could be read
  // by then.
  EXPECT_EQ(broken.index_cache.item_count(), 0u);
}

// Coverage through the fragment-reuse history: fragments rewritten by a group are replaced
// by the group's new ones, through every version in order.
TEST(IndexList, CoverageCarriedThroughTheFragmentReuseHistory) {
  // The changed rows are given as the serialized form of an empty bitmap, not as zero bytes, so
  // the field still holds a bitmap that can be decoded.
  auto group = [](std::vector<uint64_t> old_ids, std::vector<uint64_t> new_ids) {
    index::FragReuseGroup g;
    const auto empty = RoaringBitmap64().to_portable();
    g.changed_row_addrs.assign(empty.begin(), empty.end());
    for (uint64_t id : old_ids) g.old_frags.push_back({id, 0, 0});
    for (uint64_t id : new_ids) g.new_frags.push_back({id, 0, 0});
    return g;
  };
  // The versions build on each other: the first turns 3 and 4 into 7, the second turns 7 into 8,
  // and 10 with 11 into 12. Coverage {1, 3, 4} therefore goes to {1, 7} and then to {1, 8}.
  // Applied in the other order it would stop at 7, a fragment that has itself been rewritten.
  const std::vector<index::FragReuseVersion> history{
      {1, {group({3, 4}, {7})}},
      {2, {group({7}, {8}), group({10, 11}, {12})}},
  };
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  auto reuse = build_frag_reuse_index_metadata(history, RoaringBitmap{8, 12},
                                               FragReuseTarget{*t.table.store, t.table.base, 1}, nullptr);
  ASSERT_TRUE(reuse) << reuse.error().to_string();
  const struct {
    const char* name;
    std::optional<RoaringBitmap> before;
    std::optional<RoaringBitmap> after;
  } cases[] = {
      {"rewritten whole", RoaringBitmap{1, 3, 4}, RoaringBitmap{1, 8}},
      {"untouched", RoaringBitmap{1, 2}, RoaringBitmap{1, 2}},
      {"rewritten twice", RoaringBitmap{3, 4, 10, 11}, RoaringBitmap{8, 12}},
      {"no bitmap", std::nullopt, std::nullopt},
  };
  std::vector<IndexMetadata> entries;
  // The entries are added in the order of the cases and the reuse entry comes last, so position i
  // in the loaded list belongs to case i below.
  for (const auto& c : cases) entries.push_back(entry(c.name, {0}, c.before));
  entries.push_back(*reuse);
  t.table.commit(op::CreateIndex{entries, {}});
  const Dataset d = t.open();
  auto list = load_indices(d);
  ASSERT_TRUE(list) << list.error().to_string();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((**list)[i].fragment_bitmap, cases[i].after);
  }
  // The list kept for the version is not changed by the remap, and every caller gets a copy.
  EXPECT_EQ((*load_index_section(d))->front().fragment_bitmap, cases[0].before);
  // With a reuse history the list is remapped on each load, so the pointers differ here, unlike in
  // the tests without one.
  EXPECT_NE(load_indices(d)->get(), list->get());
  EXPECT_EQ(frag_reuse_index_uuid(d).value(), reuse->uuid);

  // An index of which a group rewrote only a part fails the whole load, naming the group's
  // old fragments; the version's own section still reads.
  for (const RoaringBitmap& split : {RoaringBitmap{3}, RoaringBitmap{3, 4, 10}}) {
    // Kept in a variable because the commit at the end of the loop has to name this same entry to
    // remove it.
    const IndexMetadata split_entry = entry("split", {0}, split);
    t.table.commit(op::CreateIndex{{split_entry}, {}});
    const Dataset broken = t.open();
    auto refused = load_indices(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
    EXPECT_NE(refused.error().to_string().find(
                  "The compaction plan included a rewrite group that was a split of indexed and non-indexed data: ["),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_TRUE(load_index_section(broken));
    // Removes the split entry again, so that the next round fails because of its own bitmap and
    // not because of the one before.
    t.table.commit(op::CreateIndex{{}, {split_entry}});
  }
}

// A commit through this build keeps every stored entry, also one written in a newer format
// it does not read; protoc reads the new manifest's index section back.
TEST(IndexList, ACommitKeepsEntriesThisBuildDoesNotRead) {
  RowsTable t = RowsTable::local();
  t.create({{rows(0, 10)}});
  // Version 5 is above what a reader accepts for a btree, so this entry can be seen in the section
  // but not in load_indices.
  IndexMetadata newer = entry("newer", {0}, kCurrent, details("BTreeIndexDetails"), 5);
  t.table.commit(op::CreateIndex{{newer, entry("plain", {1}, kCurrent)}, {}});
  Dataset d = t.open();
  EXPECT_EQ(names(*load_indices(d)), std::vector<std::string>{"plain"});
  // The delete writes a new version and moves d on to it. The checks below therefore read the
  // index section that this commit carried over, not the one written by CreateIndex.
  ASSERT_TRUE(delete_rows(d, "id = 3"));
  EXPECT_EQ(names(*load_indices(d)), std::vector<std::string>{"plain"});
  EXPECT_EQ(names(*load_index_section(d)), (std::vector<std::string>{"newer", "plain"}));

  // The stored location has no leading slash, so one is put in front to make it an absolute file
  // path.
  const std::string manifest = file_bytes("/" + d.manifest_location.path.as_str());
  ASSERT_TRUE(d.manifest->index_section);
  ByteCursor frame(objstore::Bytes::copy_of(manifest), FileOrigin("manifest"));
  // The manifest records the byte offset of its index section. At that offset stand a 32-bit
  // length and then that many bytes of message, so the length is read first and bounds what is
  // handed to protoc.
  ASSERT_TRUE(frame.seek(*d.manifest->index_section));
  const uint32_t length = frame.read<uint32_t>().value();
  const objstore::Bytes section = frame.take_shared(length).value();
  // Decoding with protoc and the schema file checks the written bytes without the project's own
  // reader, which could share a mistake with the writer.
  auto run = sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " -I/usr/include --decode=vimra.table.IndexSection vimra-table/index.proto",
      std::string_view(reinterpret_cast<const char*>(section.data()), section.size()));
  ASSERT_EQ(run.status, 0) << run.command << "\n" << run.output;
  const std::string text = sorvi::testing::one_line(run.output);
  EXPECT_NE(text.find("name: \"newer\""), std::string::npos) << text;
  EXPECT_NE(text.find("index_version: 5"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"plain\""), std::string::npos) << text;
}

TEST(IndexLookup, FindIndexUnderCriteria) {
  auto by_name = [](std::string n) {
    IndexCriteria c;
    c.name = std::move(n);
    return c;
  };
  // Builds criteria by column. Without a kind any index kind may match, and equality_only asks for
  // an index that can answer an equality test.
  auto on = [](std::string column, std::optional<ScalarIndexType> kind = std::nullopt, bool equality = false) {
    IndexCriteria c;
    c.column = std::move(column);
    c.kind = kind;
    c.equality_only = equality;
    return c;
  };
  using T = ScalarIndexType;
  // The fields are id 0, file_path 1 and text 2, and fragment 0 is the only one, so field 9 and
  // fragment 7 name nothing in the table. A missing bitmap rules out the plain entry "unrecorded"
  // but not the full-text entry "fts". Empty criteria pick the entry with the smallest first
  // field, here "on id" although it was added second, and entries on the same field keep their
  // stored order.
  const struct {
    const char* what;
    std::vector<IndexMetadata> entries;
    IndexCriteria criteria;
    std::optional<std::string> found;  // none: nothing found
    // Set where the request itself is refused: a btree is asked for on a column that also has a
    // full-text index. The same pair on field 0 does no harm to a lookup on text, since only
    // indices on the requested column count.
    bool fails = false;
  } cases[] = {
      {"by name, a vector index too", {entry("v", {1}, kCurrent, details("VectorIndexDetails"))}, by_name("v"), "v"},
      {"a field no longer in the schema", {entry("gone", {9}, kCurrent)}, by_name("gone"), std::nullopt},
      {"no fields", {entry("bare", {}, kCurrent)}, by_name("bare"), std::nullopt},
      {"no current fragment", {entry("stale", {0}, RoaringBitmap{7})}, by_name("stale"), std::nullopt},
      {"no bitmap", {entry("unrecorded", {0}, std::nullopt)}, by_name("unrecorded"), std::nullopt},
      {"a full-text index without coverage", {entry("fts", {2}, std::nullopt, details("InvertedIndexDetails"))},
       on("text", T::Inverted), "fts"},
      {"an index without details, asked as full-text", {entry("old", {2}, kCurrent)}, on("text", T::Inverted), "old"},
      {"a column never gives a two-column index", {entry("pair", {0, 1}, kCurrent)}, on("id"), std::nullopt},
      {"the smaller first field wins", {entry("on text", {2}, kCurrent), entry("on id", {0}, kCurrent)}, IndexCriteria{},
       "on id"},
      {"one field: the earlier entry", {entry("first", {0}, kCurrent), entry("second", {0}, kCurrent)}, IndexCriteria{},
       "first"},
      {"another kind", {entry("bitmap", {0}, kCurrent, details("BitmapIndexDetails"))}, on("id", T::BTree),
       std::nullopt},
      {"a btree beside a full-text index on the column",
       {entry("bt", {2}, kCurrent, details("BTreeIndexDetails")),
        entry("fts", {2}, kCurrent, details("InvertedIndexDetails"))},
       on("text", T::BTree), std::nullopt, true},
      {"two indices on another column do not matter",
       {entry("bt0", {0}, kCurrent, details("BTreeIndexDetails")),
        entry("fts0", {0}, kCurrent, details("InvertedIndexDetails")),
        entry("bt2", {2}, kCurrent, details("BTreeIndexDetails"))},
       on("text", T::BTree), "bt2"},
      {"an equality lookup passes an n-gram index over", {entry("ng", {2}, kCurrent, details("NGramIndexDetails"))},
       on("text", std::nullopt, true), std::nullopt},
      {"an equality lookup passes a full-text index over",
       {entry("fts", {2}, kCurrent, details("InvertedIndexDetails")), entry("bt", {2}, kCurrent, details("BTreeIndexDetails"))},
       on("text", std::nullopt, true), "bt"},
      {"an equality lookup for a full-text kind", {entry("fts", {2}, kCurrent, details("InvertedIndexDetails"))},
       on("text", T::Inverted, true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Dataset d = table_with(c.entries);
    auto found = find_index(d, c.criteria);
    if (c.fails) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind(), Kind::InvalidInput);
      EXPECT_NE(found.error().to_string().find("co-exists with other indices on the same column"), std::string::npos);
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    // There are two levels to tell apart: the call succeeded, and it may still have found no
    // index. The second is turned into an empty optional so that it can be compared with the
    // expected name.
    EXPECT_EQ(*found ? std::optional((*found)->name) : std::nullopt, c.found);
  }

  // Unlike find_index, a lookup by name alone returns "bare" although it has no fields. A name
  // used twice is an error even though the two entries are on different fields and not next to
  // each other.
  const Dataset d = table_with({entry("twice", {0}, kCurrent), entry("bare", {}, kCurrent), entry("twice", {1}, kCurrent)});
  EXPECT_EQ(load_index_by_name(d, "bare").value()->name, "bare");
  EXPECT_FALSE(load_index_by_name(d, "none").value());
  auto twice = load_index_by_name(d, "twice");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), Kind::Index);
  EXPECT_EQ(twice.error().message(),
            "Found multiple indices of the same name: [\"twice\", \"twice\"], please use load_indices_by_name");
}

// The fragments a search must scan beside an index: those no record of its name covers. A
// record that does not say what it covers fails the question rather than answering it.
TEST(IndexLookup, UnindexedFragmentsOfAName) {
  RowsTable t = RowsTable::memory();
  // Four fragments, numbered 0 to 3, with two rows each.
  t.create({{rows(0, 2)}, {rows(2, 2)}, {rows(4, 2)}, {rows(6, 2)}});
  // The records of one name are taken together: {0, 1} and {2} leave only fragment 3 for "split".
  // For "old" the known {0} is no help, because the other record could cover anything.
  t.table.commit(op::CreateIndex{{entry("split", {0}, RoaringBitmap{0, 1}), entry("split", {0}, RoaringBitmap{2}),
                                  entry("old", {0}, RoaringBitmap{0}), entry("old", {0}, std::nullopt),
                                  entry("all", {0}, RoaringBitmap{0, 1, 2, 3})},
                                 {}});
  const Dataset d = t.open();
  const struct {
    const char* name;
    std::vector<uint64_t> fragments;
  } cases[] = {{"none of that name", {0, 1, 2, 3}}, {"split", {3}}, {"all", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = unindexed_fragments(d, c.name);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<uint64_t> ids;
    for (const auto& f : *found) ids.push_back(f.id);
    EXPECT_EQ(ids, c.fragments);
  }
  auto old = unindexed_fragments(d, "old");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), Kind::Index);
  EXPECT_EQ(old.error().message(), "Please upgrade vimra to 0.8+ to use this function");
}

// Counts the loads reported to it.
struct CountingMetrics final : index::MetricsCollector {
  // Atomic, so that reports from several threads at once are not lost.
  std::atomic<size_t> indices{0}, parts{0}, comparisons{0};
  void record_parts_loaded(size_t n) override { parts += n; }
  void record_index_loads(size_t n) override { indices += n; }
  void record_comparisons(size_t n) override { comparisons += n; }
};

TEST(ScalarIndexOpening, ByUuidAndByName) {
  ExactIndexLoader exact;
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  // The index is trained on d but becomes part of the table only with the commit below, which adds
  // it together with two hand-made entries.
  IndexMetadata trained = train_exact_index(d, "id", "id_idx");
  IndexMetadata bitmap = entry("bitmap_idx", {1}, kCurrent, details("BitmapIndexDetails"));
  IndexMetadata vector = entry("vector_idx", {1}, kCurrent, details("VectorIndexDetails"));
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{trained, bitmap, vector}, {}})));
  const std::string uuid = uuid_to_string(trained.uuid);
  std::string upper = uuid;
  // Index uuids are matched as text, so the same uuid in capitals names no index.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // The kind of error shows how far each request got. An unknown uuid gives Index, a known scalar
  // kind without a loader gives NotSupported, and an entry that is not a scalar index gives
  // Internal. The message needs to be only a part of the full error text.
  const struct {
    const char* what;
    std::string uuid;
    Kind kind;
    std::string message;
  } refused[] = {
      {"upper case", upper, Kind::Index, "Index with id " + upper + " does not exist"},
      {"a path, not a uuid", "../../" + uuid, Kind::Index, "Index with id ../../" + uuid + " does not exist"},
      {"no such index", random_uuid_v4(), Kind::Index, "does not exist"},
      {"a kind without a loader", uuid_to_string(bitmap.uuid), Kind::NotSupported,
       "Scalar indices of kind Bitmap cannot be opened by this build"},
      {"a vector index", uuid_to_string(vector.uuid), Kind::Internal, "are not a recognized scalar index type"},
  };
  CountingMetrics metrics;
  // The bitmap kind's loader is held off: a build without it refuses the entry by kind.
  std::optional<index::ScopedScalarIndexLoader> no_bitmap;
  no_bitmap.emplace(index::ScalarIndexType::Bitmap, nullptr);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto opened = open_scalar_index(d, "file_path", r.uuid, metrics);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), r.kind) << opened.error().to_string();
    EXPECT_NE(opened.error().to_string().find(r.message), std::string::npos) << opened.error().to_string();
  }
  // None of the refusals was reported as an index load.
  EXPECT_EQ(metrics.indices, 0u);
  // Ends the override here instead of at the end of the test, so it does not reach the openings
  // below.
  no_bitmap.reset();

  // The counter is shared by the whole process and may not be zero, so the test compares with its
  // value at this point.
  const int loads = ExactIndex::loads();
  auto first = open_scalar_index(d, "id", uuid, metrics);
  ASSERT_TRUE(first) << first.error().to_string();
  // Opening by name leads to the same cached object as opening by uuid. Both the reported loads
  // and the loader's own count therefore grow by one over the two calls.
  auto again = d.load_index("id", "id_idx", metrics);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(metrics.indices, 1u);
  EXPECT_EQ(ExactIndex::loads(), loads + 1);

  auto unknown = d.load_index("id", "nope", metrics);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Kind::Internal);
  EXPECT_EQ(unknown.error().message(),
            "Scanner created plan for index query on index nope for column id but no usable index exists with that name");
  {
    // A version whose index list cannot be read, with the index opened before a compaction
    // still cached under the key of a version without a fragment-reuse index: opening fails
    // with the list's error instead of serving that index.
    Dataset broken = t.open();
    auto manifest = std::make_shared<table_format::Manifest>(*broken.manifest);
    manifest->index_section = uint64_t{1} << 40;
    broken.manifest = manifest;
    broken.index_cache = VimraCache::with_capacity(1 << 20);
    // This is the key an opening would use if it took the unreadable list to mean that there is no
    // fragment-reuse index. Serving the entry would hand out row addresses from before the
    // compaction.
    broken.index_cache.insert(opened_index_key(trained.uuid, std::nullopt),
                              std::make_shared<const CachedScalarIndex>(CachedScalarIndex{*first}));
    // Checks the result itself, not the optional inside it: the call has to fail, which is
    // different from succeeding with no uuid.
    EXPECT_FALSE(frag_reuse_index_uuid(broken).has_value());
    EXPECT_FALSE(open_scalar_index(broken, "id", uuid, metrics).has_value());
  }
}

TEST(FragReuseIndexOpening, OnceThroughTheCache) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  CountingMetrics metrics;
  // A table without such an index is not an error: the call succeeds and the value inside is
  // empty.
  EXPECT_FALSE(frag_reuse_index_uuid(t.open()).value());
  EXPECT_FALSE(open_frag_reuse_index(t.open(), metrics).value());

  // Built from an empty history, which is why the statistics below report zero versions.
  auto reuse = build_frag_reuse_index_metadata({}, RoaringBitmap{}, FragReuseTarget{*t.table.store, t.table.base, 1},
                                               nullptr);
  ASSERT_TRUE(reuse);
  t.table.commit(op::CreateIndex{{*reuse}, {}});
  const Dataset d = t.open();
  auto first = open_frag_reuse_index(d, metrics);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->uuid(), reuse->uuid);
  // The second opening returns the same object, and the next check finds that object in the cache
  // under the key made from its uuid.
  EXPECT_EQ(open_frag_reuse_index(d, metrics).value().get(), first->get());
  EXPECT_EQ(d.index_cache.get_by_key(FragReuseIndexKey(reuse->uuid)).get(), first->get());
  // Opened by its uuid without naming a kind: the same index, answering as any index does.
  auto generic = open_generic_index(d, "", uuid_to_string(reuse->uuid), metrics);
  ASSERT_TRUE(generic) << generic.error().to_string();
  // The cast gives null for an object of another type, so this also shows that the generic opening
  // returns the index itself and not a wrapper.
  EXPECT_EQ(dynamic_cast<const index::FragReuseIndex*>(generic->get()), first->get());
  EXPECT_EQ((*generic)->index_type(), index::IndexType::FragmentReuse);
  EXPECT_EQ((*generic)->statistics().value().dump(), R"({"num_versions":0})");
  EXPECT_TRUE((*generic)->prewarm());
  EXPECT_EQ((*generic)->calculate_included_frags().error().kind(), Kind::NotSupported);
  // Asked for as a vector index, it is looked for as any other: its folder holds no main file,
  // and the store's error for that file comes back as the store gave it.
  auto as_vector = d.open_vector_index("vec", uuid_to_string(reuse->uuid), metrics);
  ASSERT_FALSE(as_vector);
  // Opening a file that does not exist still succeeds on this store, and the error appears only
  // when the size is asked for. The test provokes that error itself so that it can compare the
  // messages in full.
  auto opened = d.object_store->open(d.base.child("_indices").child(uuid_to_string(reuse->uuid)).child("index.idx"));
  ASSERT_TRUE(opened) << opened.error();
  auto missing = (*opened)->size();
  ASSERT_FALSE(missing);
  EXPECT_EQ(as_vector.error().kind(), Kind::IO) << as_vector.error().to_string();
  EXPECT_EQ(as_vector.error().message(), VimraError::from_object_store_error(missing.error()).message());

  // Two entries of the reserved name: opening refuses, the uuid is the first one's.
  IndexMetadata second = *reuse;
  // A new uuid makes this a second entry that shares only the name and contents of the first.
  second.uuid = random_uuid_v4_bytes();
  RowsTable two = RowsTable::memory();
  two.create({{rows(0, 10)}});
  two.table.commit(op::CreateIndex{{*reuse, second}, {}});
  EXPECT_EQ(open_frag_reuse_index(two.open(), metrics).error().kind(), Kind::Index);
  EXPECT_EQ(frag_reuse_index_uuid(two.open()).value(), reuse->uuid);
}

// A search takes the index answer itself as its prefilter only when that answer is exactly
// the filter's rows for every fragment searched; otherwise it reads the rows, with the index
// answer as the read's input.
TEST(PrefilterSource, TheIndexAnswerOnlyWhenItIsTheFilter) {
  ExactIndexLoader exact;
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  IndexMetadata trained = train_exact_index(d, "id", "id_idx");
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{trained}, {}})));
  // Appended after training, so the index covers the first fragment only. The second fragment
  // holds ids 10 to 19.
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::Append{t.write({rows(10, 10)})})));
  // Taken after both commits, so the scanner and the index catalog see the same version with two
  // fragments.
  auto dataset = std::make_shared<const Dataset>(d);
  const uint32_t first = static_cast<uint32_t>((*dataset->manifest->fragments)[0].id);
  const uint32_t second = static_cast<uint32_t>((*dataset->manifest->fragments)[1].id);
  Scanner s(dataset);
  auto schema = dataset->manifest->schema.to_arrow();
  auto planner = sqlplan::FilterPlanner::make(schema);
  auto catalog = scalar_index_columns(*dataset).value();
  // If the column were missing from the catalog, no filter could be planned with an index and the
  // cases would not test the choice.
  ASSERT_NE(catalog.lookup("id"), nullptr);
  auto plan_of = [&](const char* filter) { return plan_filter(*planner, planner->parse_expr(filter).value(), catalog, true).value(); };
  // The rows are row addresses, and the plain numbers 0 to 2 are rows of the first fragment. The
  // second starts at id 10, so "id >= 18" is met at offsets 8 and 9. The index on id cannot decide
  // "text IS NOT NULL", so that part remains to be checked on the rows themselves.
  const struct {
    const char* what;
    const char* filter;
    RoaringBitmap required;
    PrefilterSource::Kind kind;
    std::vector<uint64_t> rows;
  } cases[] = {
      {"covered, exact, nothing left", "id < 3", RoaringBitmap{first}, PrefilterSource::Kind::ScalarIndexQuery, {0, 1, 2}},
      // An id the version does not hold names no fragment: nothing is left uncovered.
      {"covered, and an id the version does not hold", "id < 3", RoaringBitmap{first, 99},
       PrefilterSource::Kind::ScalarIndexQuery, {0, 1, 2}},
      {"a fragment the index does not cover", "id < 3 OR id >= 18", RoaringBitmap{first, second},
       PrefilterSource::Kind::FilteredRowIds, {0, 1, 2, row_address(second, 8), row_address(second, 9)}},
      {"a refine left for the rows", "id < 3 AND text IS NOT NULL", RoaringBitmap{first},
       PrefilterSource::Kind::FilteredRowIds, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = s.build_prefilter_source(plan_of(c.filter), c.required);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ(source->kind, c.kind) << source->debug_string();
    auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                                  *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
    auto stream = source->plan->execute(0, ctx).value();
    // The two kinds of source produce different streams, one a serialized selection and the other
    // row ids, so each needs its own loader to become a mask.
    std::unique_ptr<FilterMaskLoader> loader;
    if (c.kind == PrefilterSource::Kind::ScalarIndexQuery) {
      loader = std::make_unique<SelectionVectorMaskLoader>(std::move(stream));
    } else {
      loader = std::make_unique<RowIdStreamMaskLoader>(std::move(stream));
    }
    auto mask = loader->load();
    ASSERT_TRUE(mask) << mask.error().to_string();
    std::vector<uint64_t> selected;
    // Each fragment has 10 rows, so offsets 0 to 9 cover them. Only required fragments are asked
    // about, because the mask need not be right for others. Fragment 99 is not tried, since the
    // table has no such fragment.
    for (uint64_t id = 0; id < 10; ++id) {
      for (uint32_t f : {first, second}) {
        if (c.required.contains(f) && mask->selected(row_address(f, static_cast<uint32_t>(id)))) {
          selected.push_back(row_address(f, static_cast<uint32_t>(id)));
        }
      }
    }
    // The loops go by offset first and fragment second, so the addresses of two fragments can come
    // out mixed.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, c.rows);
  }
  // A scan of listed fragments never takes the answer of the whole version.
  Scanner listed(dataset);
  // The filter and the required fragment are those of the first case, which did take the index
  // answer, so the listed fragments alone change the choice.
  listed.with_fragments({(*dataset->manifest->fragments)[0]});
  auto source = listed.build_prefilter_source(plan_of("id < 3"), RoaringBitmap{first});
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ(source->kind, PrefilterSource::Kind::FilteredRowIds) << source->debug_string();
}

// The fragments the inverted indices of a full-text query cover, walked over its searched
// leaves: must_not leaves too, a boost's negative side always.
TEST(FullTextCoverage, TheWalkAddsEachLeafsIndexedFragments) {
  // Fragment 5 is not in the table but is still expected in the result, so the walk reports what
  // the bitmap records without checking it against the current fragments. The index on file_path
  // exists but does not say what it covers.
  const Dataset d = table_with({entry("text_idx", {2}, RoaringBitmap{0, 5}, details("InvertedIndexDetails")),
                                entry("path_idx", {1}, std::nullopt, details("InvertedIndexDetails"))});
  auto match = [](std::optional<std::string> column) {
    index::MatchQuery m;
    m.column = std::move(column);
    m.terms = "x";
    return index::FtsQuery{m};
  };
  auto boost = [](index::FtsQuery positive, index::FtsQuery negative) {
    return index::FtsQuery{index::Owned<index::BoostQuery>(index::BoostQuery{std::move(positive), std::move(negative)})};
  };
  auto boolean = [](std::vector<index::FtsQuery> should, std::vector<index::FtsQuery> must_not) {
    index::BooleanQuery b;
    b.should = std::move(should);
    b.must_not = std::move(must_not);
    return index::FtsQuery{index::Owned<index::BooleanQuery>(std::move(b))};
  };
  // A true result means that no visited leaf had unrecorded coverage, so a query with no leaves
  // gives true. One unrecorded leaf makes it false but does not stop the walk: in the boost of
  // file_path and id, the missing index on id is still found and reported. Fragments from the
  // other leaves are kept, so text with file_path gives false and {0, 5}.
  const struct {
    const char* what;
    index::FtsQuery query;
    std::optional<bool> all;  // none: an error with `message`
    std::vector<uint32_t> covered;
    std::string message;
  } cases[] = {
      {"indexed with a bitmap", match("text"), true, {0, 5}, ""},
      {"indexed without a bitmap", match("file_path"), false, {}, ""},
      {"no inverted index", match("id"), std::nullopt, {}, "Column id has no inverted index"},
      {"no column", match(std::nullopt), std::nullopt, {}, "the column must be specified in the query"},
      {"boost looks at its negative side after a false", boost(match("file_path"), match("id")), std::nullopt, {},
       "Column id has no inverted index"},
      {"boost of both", boost(match("text"), match("file_path")), false, {0, 5}, ""},
      {"an empty multi-match", index::FtsQuery{index::Owned<index::MultiMatchQuery>(index::MultiMatchQuery{})}, true,
       {}, ""},
      {"must_not is visited", boolean({match("text")}, {match("id")}), std::nullopt, {},
       "Column id has no inverted index"},
      {"must_not adds its fragments", boolean({match("text")}, {match("file_path")}), false, {0, 5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bitmap for each case, because the walk adds to the one it is given.
    RoaringBitmap covered;
    auto all = collect_indexed_fragments(c.query, d, covered);
    if (!c.all) {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().kind(), Kind::InvalidInput);
      EXPECT_NE(all.error().to_string().find(c.message), std::string::npos) << all.error().to_string();
      continue;
    }
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(*all, *c.all);
    EXPECT_EQ(covered.to_vector(), c.covered);
  }
}

}  // namespace
}  // namespace vimra
