// The session's cache of opened data files: a second read of a version asks the store for no
// data file, a new version's files are read afresh, the rows stay the same, and the cache
// keeps within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/objstore/memory.h"
#include "vimra/dataset/session.h"
#include "vimra/fragment/take_rows.h"
#include "vimra/reader/opened_files.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra-table/tests/wrapped_store.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// The data files read or headed through a store, forgotten as they are taken.
class DataReads {
 public:
  // A store over memory that tells this record of every read and head asked of it.
  std::shared_ptr<table_format::testing::WrappedStore> store() {
    auto s = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
    s->before_get = [this](const objstore::Path& l) { record(l); };
    s->before_head = [this](const objstore::Path& l) { record(l); };
    return s;
  }
  std::multiset<std::string> take() {
    std::lock_guard lock(mu_);
    std::multiset<std::string> out;
    for (const auto& p : paths_)
      if (p.find("/data/") != std::string::npos) out.insert(p.substr(p.rfind('/') + 1));
    paths_.clear();
    return out;
  }

 private:
  void record(const objstore::Path& l) {
    std::lock_guard lock(mu_);
    paths_.push_back("/" + l.as_str());
  }
  std::mutex mu_;
  std::vector<std::string> paths_;
};

std::vector<int32_t> scanned_ids(const Dataset& d, const std::string& filter) {
  Scanner s(std::make_shared<const Dataset>(d));
  EXPECT_TRUE(s.project({"id", "text"}));
  if (!filter.empty()) s.filter(filter);
  auto stream = s.into_stream();
  EXPECT_TRUE(stream) << stream.error().to_string();
  std::vector<int32_t> ids;
  if (!stream) return ids;
  for (;;) {
    auto next = (*stream)->next();
    EXPECT_TRUE(next) << next.error().to_string();
    if (!next || !*next) break;
    auto col = arrow::downcast<arrow::Int32Array>((*next)->column_by_name("id"));
    for (int64_t i = 0; i < col->length(); ++i) ids.push_back(col->value(i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<int32_t> taken_ids(const Dataset& d, std::vector<uint64_t> offsets) {
  auto projection = std::make_shared<const Schema>(d.manifest->schema.project({"id"}).value());
  auto batch = d.take(offsets, projection);
  EXPECT_TRUE(batch) << batch.error().to_string();
  std::vector<int32_t> ids;
  if (!batch) return ids;
  auto col = arrow::downcast<arrow::Int32Array>(batch->column_by_name("id"));
  for (int64_t i = 0; i < col->length(); ++i) ids.push_back(col->value(i));
  return ids;
}

std::multiset<std::string> file_names(const Dataset& d) {
  std::multiset<std::string> out;
  for (const auto& f : *d.manifest->fragments)
    for (const auto& file : f.files) out.insert(file.path);
  return out;
}

TEST(OpenedFiles, ASecondReadOfAVersionAsksTheStoreForNoDataFile) {
  DataReads reads;
  TestTable table = TestTable::memory(reads.store());
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  std::vector<Fragment> fragments;
  for (int32_t start : {0, 10, 20}) {
    auto written = write_fragments({}, *table.store, table.base, schema, stream_of({rows(start, 10)}));
    ASSERT_TRUE(written) << written.error().to_string();
    for (auto& f : *written) fragments.push_back(std::move(f));
  }
  table.commit(op::Overwrite{fragments, schema, std::nullopt});
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  ASSERT_NE(session->opened_files, nullptr);
  auto first = table.builder(session).load();
  ASSERT_TRUE(first) << first.error().to_string();

  const std::vector<int32_t> even{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28};
  EXPECT_EQ(scanned_ids(*first, "id % 2 = 0"), even);
  EXPECT_EQ(reads.take().size() >= 3, true) << "the first scan reads every data file";
  // Again, with another projection and filter, and a take: the kept files serve them all.
  EXPECT_EQ(scanned_ids(*first, "id % 2 = 0"), even);
  EXPECT_EQ(scanned_ids(*first, ""), iota_ids(0, 30));
  EXPECT_EQ(taken_ids(*first, {29, 3, 15}), (std::vector<int32_t>{29, 3, 15}));
  for (const auto& f : first->get_fragments()) EXPECT_EQ(f.count_rows().value_or(0), 10u);
  EXPECT_EQ(reads.take(), std::multiset<std::string>{});

  // A new version: only its new file is read, and the rows are the new version's.
  const auto before = file_names(*first);
  auto appended = write_fragments({}, *table.store, table.base, schema, stream_of({rows(30, 5)}));
  ASSERT_TRUE(appended) << appended.error().to_string();
  table.commit(op::Append{*appended});
  auto second = table.builder(session).load();
  ASSERT_TRUE(second) << second.error().to_string();
  std::multiset<std::string> fresh;
  for (const auto& name : file_names(*second))
    if (!before.contains(name)) fresh.insert(name);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(scanned_ids(*second, ""), iota_ids(0, 35));
  std::set<std::string> read_files;
  for (const auto& name : reads.take()) read_files.insert(name);
  EXPECT_EQ(read_files, std::set<std::string>(fresh.begin(), fresh.end()));
  EXPECT_EQ(scanned_ids(*second, "id >= 28"), (std::vector<int32_t>{28, 29, 30, 31, 32, 33, 34}));
  EXPECT_EQ(reads.take(), std::multiset<std::string>{});
  // The old version still reads its own rows.
  EXPECT_EQ(scanned_ids(*first, ""), iota_ids(0, 30));

  // Another session keeps nothing of this one's.
  auto other = table.builder(Session::create(1 << 20, 1 << 20, nullptr)).load();
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(scanned_ids(*other, ""), iota_ids(0, 35));
  EXPECT_GE(reads.take().size(), 4u);
}

// The scheduler trees built for a dataset's files so far, over the kept entries.
uint64_t trees_built(const Dataset& d, const OpenedFileCache& cache) {
  uint64_t total = 0;
  for (const auto& f : *d.manifest->fragments) {
    for (const auto& file : f.files) {
      auto entry = cache.get(d.uri, file.path, file.file_size_bytes);
      EXPECT_NE(entry, nullptr) << file.path;
      if (entry == nullptr) continue;
      EXPECT_NE(entry->kept_roots, nullptr) << file.path;
      if (entry->kept_roots != nullptr) total += entry->kept_roots->builds();
    }
  }
  return total;
}

TEST(OpenedFiles, LaterReadsOfAFileBuildNoSchedulerTreeAndReadsAtOnceGetTheirRows) {
  TestTable table = TestTable::memory();
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  std::vector<Fragment> fragments;
  for (int32_t start : {0, 10, 20}) {
    auto written = write_fragments({}, *table.store, table.base, schema, stream_of({rows(start, 10)}));
    ASSERT_TRUE(written) << written.error().to_string();
    for (auto& f : *written) fragments.push_back(std::move(f));
  }
  table.commit(op::Overwrite{fragments, schema, std::nullopt});
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  auto d = table.builder(session).load();
  ASSERT_TRUE(d) << d.error().to_string();
  const OpenedFileCache& cache = *session->opened_files;

  const std::vector<int32_t> even{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28};
  EXPECT_EQ(scanned_ids(*d, "id % 2 = 0"), even);
  EXPECT_EQ(taken_ids(*d, {29, 3, 15}), (std::vector<int32_t>{29, 3, 15}));
  const uint64_t built = trees_built(*d, cache);
  EXPECT_GE(built, 3u);
  // The same projections again, over other rows and versions of the handle: nothing built.
  EXPECT_EQ(scanned_ids(*d, "id % 2 = 0"), even);
  EXPECT_EQ(scanned_ids(*d, "id >= 25"), (std::vector<int32_t>{25, 26, 27, 28, 29}));
  EXPECT_EQ(taken_ids(*d, {0, 11, 22, 5}), (std::vector<int32_t>{0, 11, 22, 5}));
  auto again = table.builder(session).load();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(taken_ids(*again, {28, 1}), (std::vector<int32_t>{28, 1}));
  EXPECT_EQ(trees_built(*d, cache), built);

  // Scans and takes at once over the kept trees, each getting its own rows.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const int32_t low = (t * 7 + i * 3) % 30;
        std::vector<int32_t> want;
        for (int32_t id = low; id < 30; ++id) want.push_back(id);
        if (scanned_ids(*d, "id >= " + std::to_string(low)) != want) ++wrong;
        const std::vector<uint64_t> offsets = {static_cast<uint64_t>(29 - low), static_cast<uint64_t>(low)};
        if (taken_ids(*d, offsets) != std::vector<int32_t>{29 - low, low}) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(trees_built(*d, cache), built);
}

// Every fragment's batches, opened with `options`, as read on the calling thread.
std::vector<arrow::RecordBatch> fragment_batches(const Dataset& d, const Schema& projection,
                                                 const FragmentOpenOptions& options) {
  std::vector<arrow::RecordBatch> out;
  for (const auto& f : d.get_fragments()) {
    auto reader = f.open(projection, options);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader) return out;
    auto batches = reader->read_all_in_place(4);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return out;
    for (auto& b : *batches) out.push_back(std::move(b));
  }
  return out;
}

TEST(OpenedFiles, AnOpenThroughAPlanGivesTheSchemaAndRowsOfAnOpenWithoutCache) {
  TestTable table = TestTable::memory();
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  std::vector<Fragment> fragments;
  for (int32_t start : {0, 10}) {
    auto written = write_fragments({}, *table.store, table.base, schema, stream_of({rows(start, 10)}));
    ASSERT_TRUE(written) << written.error().to_string();
    for (auto& f : *written) fragments.push_back(std::move(f));
  }
  table.commit(op::Overwrite{fragments, schema, std::nullopt});
  auto plain = table.builder().load();
  ASSERT_TRUE(plain) << plain.error().to_string();
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  auto cached = table.builder(session).load();
  ASSERT_TRUE(cached) << cached.error().to_string();

  struct Case {
    std::vector<std::string> columns;
    bool row_id, row_address;
  };
  for (const Case& c : {Case{{"id"}, false, false}, Case{{"id", "text"}, true, false}, Case{{"text"}, false, true},
                        Case{{"id"}, true, true}}) {
    const Schema projection = schema.project(c.columns).value();
    FragmentOpenOptions options;
    options.with_row_id = c.row_id;
    options.with_row_address = c.row_address;
    const auto want = fragment_batches(*plain, projection, options);
    ASSERT_EQ(want.size(), 6u);
    // Looked up by each open, then handed in once for every fragment, twice (warm).
    FragmentOpenOptions planned = options;
    planned.plan = cached->get_fragments().front().open_plan(projection);
    ASSERT_NE(planned.plan, nullptr);
    for (const FragmentOpenOptions& o : {options, planned, planned}) {
      const auto got = fragment_batches(*cached, projection, o);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].schema()->equals(*want[i].schema())) << got[i].schema()->debug_string();
        EXPECT_TRUE(got[i].equals(want[i])) << c.columns.size() << " " << c.row_id << c.row_address << " batch " << i;
      }
    }
  }
}

TEST(OpenedFiles, APlanGivesEveryThreadOneAnswerPerFieldListAndTheTrueOnePastItsRoom) {
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  const OpenProjection plan(schema, schema.project({"id", "text"}).value());
  std::vector<int32_t> ids;
  for (const Field* f : schema.fields_pre_order()) ids.push_back(f->id);
  // Field lists of the file records: some hold projected fields, some none; then many more
  // lists than the plan keeps, each a field plus unknown ids.
  std::vector<std::vector<int32_t>> lists = {ids, {ids[0]}, {ids[1]}, {}};
  for (int32_t extra = 100; extra < 180; ++extra) lists.push_back({ids[0], extra});
  std::vector<std::shared_ptr<const WantedFields>> first(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) first[i] = plan.wanted(lists[i]).value();

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const size_t i = static_cast<size_t>(t * 31 + round * 7) % lists.size();
        auto got = plan.wanted(lists[i]);
        if (!got) {
          ++wrong;
          continue;
        }
        // Kept lists give the very object; the rest an equal schema made again.
        if (i < 4 && *got != first[i]) ++wrong;
        if (!(*(*got)->schema == *first[i]->schema) || (*got)->sorted_ids != first[i]->sorted_ids) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(first[1]->schema->fields.size(), 1u);
  EXPECT_TRUE(first[3]->schema->fields.empty());
}

// Two caches make equal field-to-column maps as two objects, and a plan serves both: the
// second cache's map must find the columns by its own address too, or every warm read of
// its files compares the maps by value again.
TEST(OpenedFiles, ColumnsOfAnEqualMapAreTheKeptOnesAndFoundByItsAddress) {
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  const OpenProjection plan(schema, schema.project({"id", "text"}).value());
  std::vector<int32_t> ids;
  for (const Field* f : schema.fields_pre_order()) ids.push_back(f->id);
  std::vector<int32_t> columns(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) columns[i] = static_cast<int32_t>(i);
  auto wanted = plan.wanted(ids).value();
  const auto version = encoding::VimraFileVersion::V2_0;
  OpenedFileCache one(1 << 20), two(1 << 20);
  auto first = one.shared_map(ids, columns);
  auto equal = two.shared_map(ids, columns);
  ASSERT_NE(first, equal);
  ASSERT_EQ(*first, *equal);
  std::vector<int32_t> moved = columns;
  std::swap(moved[0], moved[1]);
  auto other = two.shared_map(ids, moved);

  auto kept = wanted->columns(version, first).value();
  EXPECT_EQ(wanted->kept_columns(version, equal.get()), nullptr) << "not asked for yet";
  EXPECT_EQ(wanted->columns(version, equal).value(), kept) << "an equal map shares the columns";
  EXPECT_EQ(wanted->kept_columns(version, equal.get()), kept.get());
  EXPECT_EQ(wanted->kept_columns(version, first.get()), kept.get());
  auto moved_columns = wanted->columns(version, other).value();
  EXPECT_NE(moved_columns, kept);
  EXPECT_NE(moved_columns->column_indices, kept->column_indices) << "another map, other columns";
  EXPECT_EQ(wanted->kept_columns(version, other.get()), moved_columns.get());
  EXPECT_EQ(wanted->kept_columns(encoding::VimraFileVersion::V2_1, equal.get()), nullptr) << "another format";
}

// A data file read whole from a local store lands in a pooled read block of the size class
// above it; the cache keeps its bytes in a block of their own size and counts that block.
TEST(OpenedFiles, AKeptFileHoldsItsOwnBytesAndNoPooledBlockSlack) {
  RowsTable t = RowsTable::local();
  std::vector<int32_t> ids;
  std::vector<std::string> paths, texts;
  for (int32_t r = 0; r < 26; ++r) {
    ids.push_back(r);
    paths.push_back(fmt::format("C:\\docs\\file{}.pdf", r));
    std::string text;
    for (uint32_t i = 0; text.size() < 3000; ++i) text += fmt::format("{:x} ", (i + 1) * 2654435761u * (r + 1));
    texts.push_back(std::move(text));
  }
  auto batch = arrow::RecordBatch::try_new(rows_arrow_schema(), {arrow::Int32Array::from_vector(ids),
                                                                 arrow::StringArray::from_strings(paths),
                                                                 arrow::StringArray::from_strings(texts)})
                   .value();
  auto written = write_fragments({}, *t.table.store, t.table.base, t.schema, stream_of({batch}));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->size(), 1u);
  t.table.commit(op::Overwrite{*written, t.schema, std::nullopt});
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  auto d = t.table.builder(session).load();
  ASSERT_TRUE(d) << d.error().to_string();
  const DataFile& file = d->manifest->fragments->front().files.front();
  // Past the smallest pooled class and well inside a class, so a pooled block has slack.
  ASSERT_GT(file.file_size_bytes, 66'000u);
  ASSERT_LT(file.file_size_bytes % (64 << 10), 32'000u);

  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(scanned_ids(*d, ""), iota_ids(0, 26)) << pass;
  auto entry = session->opened_files->get(d->uri, file.path, file.file_size_bytes);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->in_memory, nullptr) << "a small file is kept whole";
  EXPECT_GE(entry->held_bytes, file.file_size_bytes);
  EXPECT_LT(entry->held_bytes, file.file_size_bytes + 4096) << "the pooled block's slack is not kept";
  EXPECT_GE(entry->charge, entry->held_bytes) << "the charge counts what the entry keeps alive";
}

TEST(OpenedFiles, TheCacheKeepsWithinItsBoundAndTellsFilesBySize) {
  OpenedFileCache cache(16 * 1000);
  auto entry = [](uint64_t charge) {
    auto e = std::make_shared<OpenedDataFile>();
    e->charge = charge;
    return e;
  };
  cache.insert("memory:///a", "f.vimra", 100, entry(10));
  EXPECT_NE(cache.get("memory:///a", "f.vimra", 100), nullptr);
  EXPECT_EQ(cache.get("memory:///a", "f.vimra", 101), nullptr) << "another size is another file";
  EXPECT_EQ(cache.get("memory:///b", "f.vimra", 100), nullptr) << "another dataset";
  cache.insert("memory:///a", "f.vimra", 100, entry(20));
  EXPECT_EQ(cache.size_bytes(), 20u) << "a replaced entry is no longer counted";
  for (int i = 0; i < 400; ++i) cache.insert("memory:///a", "g" + std::to_string(i), 7, entry(300));
  EXPECT_LE(cache.size_bytes(), cache.capacity());
  EXPECT_GT(cache.entry_count(), 16u);
  cache.insert("memory:///a", "huge", 1, entry(1001));
  EXPECT_EQ(cache.get("memory:///a", "huge", 1), nullptr) << "heavier than a shard holds";

  OpenedFileCache off(0);
  off.insert("memory:///a", "f.vimra", 100, entry(1));
  EXPECT_EQ(off.get("memory:///a", "f.vimra", 100), nullptr);
}

// Large files read whole share the capacity with the shards: one is taken only while there is
// room beside what is held, it is held from the end of its read, a failed read gives its room
// back, an insert into a shard takes room back from the large files (the oldest first, one
// under way too, which is then not held when its read ends), and no file is taken twice.
TEST(OpenedFiles, LargeFilesHeldWholeShareTheBoundWithTheShards) {
  OpenedFileCache cache(16 * 1000);  // shards of 1,000 bytes
  auto entry = [](uint64_t charge) {
    auto e = std::make_shared<OpenedDataFile>();
    e->charge = charge;
    return e;
  };
  const std::string u = "memory:///a";
  EXPECT_FALSE(cache.reserve_large(u, "huge", 16'001)) << "more than the capacity";
  ASSERT_TRUE(cache.reserve_large(u, "a", 9'000));
  EXPECT_FALSE(cache.reserve_large(u, "a", 9'000)) << "under way";
  EXPECT_FALSE(cache.reserve_large(u, "b", 8'000)) << "no room beside the one under way";
  EXPECT_EQ(cache.large(u, "a", 9'000), nullptr) << "not held while it is read";
  cache.hold_large(u, "a", 9'000, entry(9'100));
  EXPECT_NE(cache.large(u, "a", 9'000), nullptr);
  EXPECT_EQ(cache.large(u, "a", 9'001), nullptr) << "another size is another file";
  EXPECT_EQ(cache.get(u, "a", 9'000), nullptr) << "not a shard's entry";
  EXPECT_EQ(cache.size_bytes(), 9'100u) << "weighed as held";

  ASSERT_TRUE(cache.reserve_large(u, "b", 6'000));
  cache.hold_large(u, "b", 6'000, nullptr);  // its read failed
  EXPECT_EQ(cache.size_bytes(), 9'100u) << "a failed read gives its room back";
  EXPECT_FALSE(cache.reserve_large(u, "b", 6'000)) << "taken once";
  ASSERT_TRUE(cache.reserve_large(u, "c", 5'000));

  for (int i = 0; i < 200; ++i) cache.insert(u, "s" + std::to_string(i), 7, entry(500));
  EXPECT_EQ(cache.large(u, "a", 9'000), nullptr) << "the shards took their room back";
  cache.hold_large(u, "c", 5'000, entry(5'000));
  EXPECT_EQ(cache.large(u, "c", 5'000), nullptr) << "let go while it was read";
  EXPECT_LE(cache.size_bytes(), cache.capacity());
  EXPECT_GT(cache.entry_count(), 16u);
  EXPECT_FALSE(cache.reserve_large(u, "a", 9'000)) << "a file let go is not read whole again";
}

// A list of several chunks, as commits leave one: each record's slot is its own place in the
// list, a record copied out of the list has none, and each cache and dataset gets slots of
// its own (a thread asks for its last list first, whichever cache it asks).
TEST(OpenedFiles, HeldFileSlotsNameEachRecordsOwnPlaceAndHoldNoEntry) {
  using table_format::FragmentSeq;
  std::vector<std::shared_ptr<std::vector<Fragment>>> chunks(3);
  const size_t sizes[] = {3, 1, 5};
  uint64_t id = 0;
  for (size_t c : {2, 0, 1}) {  // made out of list order, so their addresses are too
    chunks[c] = std::make_shared<std::vector<Fragment>>(sizes[c]);
  }
  std::vector<std::pair<FragmentSeq::ChunkPtr, uint64_t>> pieces;
  for (auto& chunk : chunks) {
    for (Fragment& f : *chunk) f.id = id++;
    pieces.emplace_back(chunk, 0);
  }
  const table_format::FragmentList list{FragmentSeq(std::move(pieces))};
  ASSERT_EQ(list->size(), 9u);
  ASSERT_EQ(list->chunk_count(), 3u);

  OpenedFileCache cache(1 << 20);
  const HeldFileSlots* slots = cache.held_slots("memory:///a", list);
  ASSERT_NE(slots, nullptr);
  HeldFileSlots::Slot* first = slots->slot_of(&(*list)[0]);
  ASSERT_NE(first, nullptr);
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ(slots->slot_of(&(*list)[i]), first + i) << i;
  const Fragment copy = (*list)[4];
  EXPECT_EQ(slots->slot_of(&copy), nullptr) << "a copy lies in no chunk of the list";
  const table_format::FragmentList other{FragmentSeq(std::vector<Fragment>(9))};
  EXPECT_EQ(slots->slot_of(&(*other)[4]), nullptr) << "a record of another list";

  EXPECT_EQ(cache.held_slots("memory:///a", list), slots);
  OpenedFileCache second(1 << 20);
  EXPECT_NE(second.held_slots("memory:///a", list), slots) << "another cache's entries";
  EXPECT_NE(cache.held_slots("memory:///b", list), slots) << "another dataset's files";
  EXPECT_EQ(cache.held_slots("memory:///a", list), slots) << "still kept";
  EXPECT_EQ(OpenedFileCache(0).held_slots("memory:///a", list), nullptr);

  // A slot names its entry while the cache keeps it, and nothing once the cache let it go.
  auto entry = std::make_shared<OpenedDataFile>();
  entry->charge = 100;
  cache.insert("memory:///a", "f.vimra", 7, entry);
  HeldFileSlots::Slot& slot = *slots->slot_of(&(*list)[5]);
  EXPECT_EQ(HeldFileSlots::held(slot), nullptr);
  slots->put(slot, entry);
  EXPECT_EQ(HeldFileSlots::held(slot), entry);
  std::weak_ptr<const OpenedDataFile> was = entry;
  entry.reset();
  auto replacement = std::make_shared<OpenedDataFile>();
  cache.insert("memory:///a", "f.vimra", 7, replacement);
  EXPECT_TRUE(was.expired()) << "the slot kept the replaced entry alive";
  EXPECT_EQ(HeldFileSlots::held(slot), nullptr);
  slots->put(slot, replacement);
  EXPECT_EQ(HeldFileSlots::held(slot), replacement) << "filled again";
  EXPECT_EQ(HeldFileSlots::held(*slots->slot_of(&(*list)[4])), nullptr) << "its neighbour is untouched";
}

// Small fragments appended over several commits, more than a decoded list holds in one
// chunk, read warm in runs: the rows are the version's own, every record's slot holds its own
// file's entry, and an older version read between the reads of a newer one still reads its
// own rows.
TEST(OpenedFiles, WarmRunsOfAListOfManyChunksReadTheirOwnFilesRows) {
  TestTable table = TestTable::memory();
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  std::vector<std::shared_ptr<const Dataset>> versions;
  int32_t next = 0;
  for (int commit = 0; commit < 3; ++commit) {
    std::vector<Fragment> fragments;
    for (int f = 0; f < 100; ++f, next += 2) {
      auto written = write_fragments({}, *table.store, table.base, schema, stream_of({rows(next, 2)}));
      ASSERT_TRUE(written) << written.error().to_string();
      for (auto& w : *written) fragments.push_back(std::move(w));
    }
    if (commit == 0) {
      table.commit(op::Overwrite{fragments, schema, std::nullopt});
    } else {
      table.commit(op::Append{fragments});
    }
    auto d = table.builder(session).load();
    ASSERT_TRUE(d) << d.error().to_string();
    versions.push_back(std::make_shared<const Dataset>(std::move(*d)));
  }
  const Dataset& last = *versions.back();
  ASSERT_GT(last.manifest->fragments->chunk_count(), 1u);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(scanned_ids(last, ""), iota_ids(0, next)) << pass;
    EXPECT_EQ(scanned_ids(last, "id % 4 = 1 OR id > 555"), [&] {
      std::vector<int32_t> want;
      for (int32_t i = 0; i < next; ++i)
        if (i % 4 == 1 || i > 555) want.push_back(i);
      return want;
    }()) << pass;
    EXPECT_EQ(scanned_ids(*versions[1], ""), iota_ids(0, 400)) << pass;
  }
  const HeldFileSlots* slots = session->opened_files->held_slots(last.uri, last.manifest->fragments);
  ASSERT_NE(slots, nullptr);
  size_t filled = 0;
  for (const Fragment& f : *last.manifest->fragments) {
    auto held = HeldFileSlots::held(*slots->slot_of(&f));
    if (held == nullptr) continue;
    ++filled;
    EXPECT_EQ(held, session->opened_files->get(last.uri, f.files.front().path, f.files.front().file_size_bytes))
        << "a record's slot holds its own file's entry";
  }
  EXPECT_EQ(filled, last.manifest->fragments->size()) << "warm runs find every fragment at its slot";
}

}  // namespace
}  // namespace vimra
