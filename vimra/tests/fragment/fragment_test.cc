#include "vimra/fragment/fragment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vimra-table/deletion_file.h"
#include "vimra/write/add_columns.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra-table/tests/counting_store.h"
#include "vimra/tests/dataset_fixtures.h"
#include "vimra/write/write.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

template <typename T>
Status status_of(Result<T> r) {
  VIMRA_TRY(std::move(r));
  return {};
}

class FragmentRoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  RowsTable t = GetParam() ? RowsTable::local() : RowsTable::memory();
};

// Two fragments (25 and 15 rows, the first written in three batches), read back every way.
TEST_P(FragmentRoundTrip, ReadsWithDeletionsAndRowIds) {
  Dataset d = t.create({{rows(0, 10), rows(10, 5), rows(15, 10)}, {rows(25, 15)}});
  auto fragments = d.get_fragments();
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(d.count_rows().value(), 40u);
  const FileFragment& first = fragments[0];
  EXPECT_EQ(first.physical_rows().value(), 25u);

  // Delete rows 0, 3 and 24 of the first fragment; the new record reads back without them.
  auto changed = FileFragment(first).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{0, 3, 24}));
  ASSERT_TRUE(changed) << changed.error().to_string();
  ASSERT_TRUE(changed->has_value());
  ASSERT_TRUE((*changed)->metadata().deletion_file.has_value());
  EXPECT_EQ((*changed)->metadata().deletion_file->read_version, d.version());
  EXPECT_EQ((*changed)->count_rows().value(), 22u);

  FragmentOpenOptions options;
  options.with_row_id = true;
  options.with_row_address = true;
  auto opened = (*changed)->open(t.schema, options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto reader = std::make_shared<const FragmentReader>(std::move(*opened));
  EXPECT_EQ(reader->num_rows(), 22u);
  EXPECT_EQ(reader->num_physical_rows(), 25u);
  const auto& schema = reader->output_schema();
  ASSERT_EQ(schema->num_fields(), 5u);
  EXPECT_EQ(schema->field(3)->name(), "_rowid");
  EXPECT_EQ(schema->field(4)->name(), "_rowaddr");

  std::vector<int32_t> live;
  for (int32_t r = 0; r < 25; ++r)
    if (r != 0 && r != 3 && r != 24) live.push_back(r);

  auto all = read_back(reader->read_all(4), schema);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->ids, live);
  ASSERT_EQ(all->row_addrs.size(), live.size());
  EXPECT_EQ(all->row_addrs[0], std::optional<uint64_t>(1));  // fragment 0, offset 1
  EXPECT_EQ(all->row_ids, all->row_addrs);                   // no stable row ids: ids are addresses

  auto range = read_back(reader->read_range(2, 6, 100), schema);
  ASSERT_TRUE(range) << range.error().to_string();
  EXPECT_EQ(range->ids, (std::vector<int32_t>{2, 4, 5}));

  // Live rows 2 .. 5 are physical rows 4 .. 7 (0 and 3 are deleted).
  auto live_range = read_back(reader->read_live_range(2, 6, 100), schema);
  ASSERT_TRUE(live_range) << live_range.error().to_string();
  EXPECT_EQ(live_range->ids, (std::vector<int32_t>{4, 5, 6, 7}));

  auto ranges = read_back(reader->read_ranges({{0, 2}, {9, 12}, {23, 25}}, 2), schema);
  ASSERT_TRUE(ranges) << ranges.error().to_string();
  EXPECT_EQ(ranges->ids, (std::vector<int32_t>{1, 9, 10, 11, 23}));

  // A take keeps the order asked for and reads across batch boundaries of the file.
  std::vector<uint32_t> offsets{20, 2, 11, 2};
  auto taken = FragmentReader::take_as_batch(reader, offsets, 5);
  ASSERT_TRUE(taken) << taken.error().to_string();
  ReadBack tb;
  add_batch(tb, *taken);
  EXPECT_EQ(tb.ids, (std::vector<int32_t>{20, 2, 11, 2}));
  EXPECT_EQ(tb.row_addrs[0], std::optional<uint64_t>(20));
  // Its one batch comes under the reader's output schema, as a concatenation would give it.
  EXPECT_TRUE(*taken->schema() == *reader->output_schema());

  // The take node's run read: lazy, then the same rows; the deleted row 24 is left out.
  auto run = take_fragment_rows(reader, {24, 1}, 3);
  auto run_batch = run();
  ASSERT_TRUE(run_batch) << run_batch.error().to_string();
  ReadBack rb;
  add_batch(rb, *run_batch);
  EXPECT_EQ(rb.ids, (std::vector<int32_t>{1}));
  auto past = take_fragment_rows(reader, {25}, 0)();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), Kind::InvalidInput);

  // Deleted rows kept as rows with null `_rowid` and `_rowaddr`.
  auto nulls_reader = reader->copy();
  nulls_reader.with_make_deletions_null();
  auto with_nulls = read_back(nulls_reader.read_range(0, 5, 100), schema);
  ASSERT_TRUE(with_nulls) << with_nulls.error().to_string();
  EXPECT_EQ(with_nulls->ids, iota_ids(0, 5));
  EXPECT_EQ(with_nulls->row_ids[0], std::nullopt);
  EXPECT_EQ(with_nulls->row_ids[3], std::nullopt);
  EXPECT_EQ(with_nulls->row_ids[1], std::optional<uint64_t>(1));

  // The second fragment's addresses carry its id in the upper half.
  auto second = fragments[1].open(t.schema.project({"id"}).value(), options);
  ASSERT_TRUE(second) << second.error().to_string();
  auto second_rows = read_back(second->read_range(0, 2, 10), second->output_schema());
  ASSERT_TRUE(second_rows) << second_rows.error().to_string();
  EXPECT_EQ(second_rows->ids, (std::vector<int32_t>{25, 26}));
  EXPECT_EQ(second_rows->row_addrs[1], std::optional<uint64_t>((1ull << 32) | 1));
}

INSTANTIATE_TEST_SUITE_P(Stores, FragmentRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Local") : std::string("Memory"); });

// The physical rows come from the manifest where it vouches for them (the data file named
// here is gone); the deleted rows always from the loaded deletion file, whatever its record
// says of its count.
TEST(FragmentCount, PhysicalRowsFromTheRecordDeletedRowsFromTheFile) {
  auto t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  const Fragment good = d.manifest->fragments->front();
  auto shared = std::make_shared<const Dataset>(d);
  DeletionVector two;
  two.extend(std::vector<uint32_t>{2, 5});
  const table_format::DeletionFile written =
      table_format::write_deletion_file(d.base, good.id, d.version(), two, *d.object_store).value().value();
  table_format::DeletionFile gone{d.version(), 4242, table_format::DeletionFileType::Array, 3};
  struct Case {
    const char* name;
    bool data_file_gone;
    std::optional<table_format::DeletionFile> deletions;
    std::optional<uint64_t> count;  // none: an error
  };
  table_format::DeletionFile unrecorded = written;
  unrecorded.num_deleted_rows.reset();
  table_format::DeletionFile gone_unrecorded = gone;
  gone_unrecorded.num_deleted_rows.reset();
  const std::vector<Case> cases = {
      {"no deletion file", true, std::nullopt, 10},
      {"recorded count, the deletion file read", true, written, 8},
      {"recorded count, deletion file gone", true, gone, std::nullopt},
      {"count not recorded: the file is read", true, unrecorded, 8},
      {"count not recorded, file gone", false, gone_unrecorded, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fragment f = good;
    if (c.data_file_gone) f.files[0].path = "gone.vimra";
    f.deletion_file = c.deletions;
    FileFragment fragment(shared, f);
    auto counted = fragment.count_rows();
    if (!c.count) {
      ASSERT_FALSE(counted);
      // A deletion file that cannot be read is the store's read failure.
      EXPECT_EQ(counted.error().kind(), Kind::IO) << counted.error().to_string();
      continue;
    }
    ASSERT_TRUE(counted) << counted.error().to_string();
    EXPECT_EQ(*counted, *c.count);
    EXPECT_EQ(fragment.count_deletions().value(), 10 - *c.count);
  }
}

TEST(FragmentRead, RangesPastTheRowsAreRefused) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 10)}});
  auto reader = std::make_shared<const FragmentReader>(d.get_fragments()[0].open(t.schema, {}).value());
  struct Case {
    const char* name;
    std::function<Status()> read;
  };
  std::vector<Case> cases = {
      {"range", [&] { return status_of(reader->read_range(5, 11, 4)); }},
      {"take", [&] { return status_of(FragmentReader::take_as_batch(reader, std::vector<uint32_t>{3, 10})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status r = c.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
    EXPECT_NE(r.error().to_string().find("for fragment with 10 addressable rows"), std::string::npos)
        << r.error().to_string();
  }
  // Planned ranges past the rows are the engine's own fault.
  Status ranges = status_of(reader->read_ranges({{0, 2}, {8, 12}}, 4));
  ASSERT_FALSE(ranges);
  EXPECT_EQ(ranges.error().kind(), Kind::Internal);
  EXPECT_NE(ranges.error().to_string().find("Invalid read of range 8..12 for fragment 0 with 10 addressable rows"),
            std::string::npos)
      << ranges.error().to_string();
  // Read to the end: a stream dropped unread would leave its reads running past the test.
  auto last = read_back(reader->read_ranges({{8, 10}}, 4), reader->output_schema());
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->ids, (std::vector<int32_t>{8, 9}));
}

TEST(FragmentOpen, ProjectionsRowIdsAndMissingColumns) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 6)}});
  FileFragment fragment = d.get_fragments()[0];

  // Only `_rowid`: no file is opened, the batches hold the ids alone.
  FragmentOpenOptions ids_only;
  ids_only.with_row_id = true;
  auto r = fragment.open(Schema{}, ids_only);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->readers().empty());
  ASSERT_EQ(r->output_schema()->num_fields(), 1u);
  auto back = read_back(r->read_all(4), r->output_schema());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->row_ids.size(), 6u);
  EXPECT_EQ(back->batches, 2u);
  auto shared = std::make_shared<const FragmentReader>(std::move(*r));
  auto taken = FragmentReader::take_as_batch(shared, std::vector<uint32_t>{5, 1});
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->num_rows(), 2);

  auto none = fragment.open(Schema{}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string().find("Did not find any data files for schema: \nfragment_id=0") == std::string::npos,
            false)
      << none.error().to_string();

  // A projection that already has `_rowid` cannot gain another.
  auto with_dup = Schema::try_from_arrow(arrow::Schema(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)}));
  Dataset dup_ds = d;
  auto m = *d.manifest;
  Field extra = with_dup->fields[0];
  extra.id = m.schema.highest_field_id() + 1;
  m.schema.fields.push_back(extra);
  dup_ds.manifest = std::make_shared<const table_format::Manifest>(m);
  FileFragment dup_fragment(std::make_shared<const Dataset>(dup_ds), fragment.metadata());
  auto dup = dup_fragment.open(m.schema, ids_only);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().to_string().find("Table already has a column named _rowid"), std::string::npos);

  // A column no data file holds reads as nulls, after the file's columns.
  auto no_dup = dup_fragment.open(m.schema, {});
  ASSERT_TRUE(no_dup) << no_dup.error().to_string();
  ASSERT_EQ(no_dup->readers().size(), 2u);
  EXPECT_EQ(no_dup->readers()[1]->len(), 6u);
  auto nulls = read_back(no_dup->read_range(1, 4, 2), no_dup->output_schema());
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(nulls->ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(nulls->row_ids, (std::vector<std::optional<uint64_t>>{std::nullopt, std::nullopt, std::nullopt}));
}

// The version pair of a data file record decides its reader: 0.0 to 0.2 the version-1 one,
// every other pair the 2.x one, whose footer then names the file's version; (2, 0) is what
// the writer records.
TEST(FragmentOpen, VersionPairsOfDataFileRecords) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 3)}});
  const Fragment base = d.manifest->fragments->front();
  struct Case {
    uint32_t major, minor;
    std::optional<Kind> error;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{2, 0, std::nullopt, ""},
                                         {0, 3, std::nullopt, ""},
                                         // A 2.0 file read as version 1: its footer names no metadata
                                         // inside the file (the version pair is not looked at).
                                         {0, 2, Kind::IO, "file size is too small"},
                                         {3, 7, std::nullopt, ""},
                                         {2, 9, std::nullopt, ""}}) {
    SCOPED_TRACE(fmt::format("{}.{}", c.major, c.minor));
    Fragment f = base;
    f.files[0].file_major_version = c.major;
    f.files[0].file_minor_version = c.minor;
    FileFragment fragment(std::make_shared<const Dataset>(d), f);
    auto r = fragment.open(t.schema, {});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      auto back = read_back(r->read_all(10), r->output_schema());
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(back->ids, iota_ids(0, 3));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    }
  }
}

// Small data files read whole (one read each, pages decoded from memory, everything on the
// calling thread) give the streamed read's batches: both file versions, deletions, stable
// row ids and a column in a second data file. A damaged or short file is an error.
class FragmentWholeRead : public ::testing::TestWithParam<VimraFileVersion> {};

TEST_P(FragmentWholeRead, GivesTheStreamedBatchesAndRefusesDamagedFiles) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/t";
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  WriteParams params;
  params.data_storage_version = GetParam();
  params.enable_move_stable_row_ids = true;
  params.max_rows_per_file = 25;
  auto created = InsertBuilder(uri).with_params(params).execute(stream_of({rows(0, 40)}), schema);
  ASSERT_TRUE(created) << created.error().to_string();
  Dataset d = std::move(*created);
  ASSERT_TRUE(delete_rows(d, "id IN (0, 3, 17, 30)"));
  ASSERT_TRUE(add_columns(d, NewColumnSource{ExpressionList{{{"twice", "id * 2"}}}}, std::nullopt));
  ASSERT_EQ(d.get_fragments().size(), 2u);
  // Opened again in a session that keeps no opened files, so every open below reads its files.
  auto plain = Session::create(kDefaultIndexCacheBytes, kDefaultMetadataCacheBytes, nullptr);
  plain->opened_files = nullptr;
  d = DatasetBuilder::from_uri(uri).with_session(plain).load().value();

  FragmentOpenOptions streamed;
  streamed.with_row_id = true;
  streamed.with_row_address = true;
  streamed.scheduler =
      io::ScanScheduler::make(d.object_store, io::SchedulerConfig::for_store(*d.object_store).value()).value();
  FragmentOpenOptions whole = streamed;
  whole.read_whole_files_up_to = 1 << 20;
  size_t rows_read = 0;
  for (const FileFragment& fragment : d.get_fragments()) {
    ASSERT_EQ(fragment.metadata().files.size(), 2u);
    auto a = fragment.open(d.manifest->schema, streamed);
    ASSERT_TRUE(a) << a.error().to_string();
    std::vector<arrow::RecordBatch> expected;
    auto stream = a->read_all(7).value();
    while (auto f = stream->next().value()) expected.push_back(join(std::move(*f)).value());

    const uint64_t requests = whole.scheduler->stats().requests;
    auto b = fragment.open(d.manifest->schema, whole);
    ASSERT_TRUE(b) << b.error().to_string();
    auto got = b->read_all_in_place(7);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(whole.scheduler->stats().requests - requests, 2u);  // one read per data file
    ASSERT_EQ(got->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE((*got)[i].equals(expected[i])) << "batch " << i;
      rows_read += expected[i].num_rows();
    }
  }
  EXPECT_EQ(rows_read, 36u);

  // Damage on disk, read by a fresh session so no cached metadata stands in for the file.
  const Fragment& first = d.manifest->fragments->front();
  const std::string path = dir.path() + "/t/data/" + first.files[0].path;
  const auto size = std::filesystem::file_size(path);
  const std::string good = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string garbled_footer = good;
  std::fill(garbled_footer.end() - 40, garbled_footer.end(), '\xff');
  std::string garbled_metadata = good;
  std::fill(garbled_metadata.begin() + static_cast<ptrdiff_t>(size / 2), garbled_metadata.end() - 40, '\x7f');
  for (const Damage& damage : {Damage{"footer", garbled_footer}, Damage{"metadata and pages", garbled_metadata},
                               Damage{"cut short", good.substr(0, size - 100)}}) {
    SCOPED_TRACE(damage.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damage.bytes;
    auto fresh = DatasetBuilder::from_uri(uri).with_session(Session::new_default()).load();
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    auto opened = fresh->get_fragments()[0].open(fresh->manifest->schema, whole);
    if (opened) {
      EXPECT_FALSE(opened->read_all_in_place(7)) << "a damaged file read as good";
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
}

INSTANTIATE_TEST_SUITE_P(Versions, FragmentWholeRead,
                         ::testing::Values(VimraFileVersion::V2_0, VimraFileVersion::V2_1),
                         [](const auto& info) { return info.param == VimraFileVersion::V2_0 ? "V2_0" : "V2_1"; });

TEST(FragmentOpen, PerFileReadersFollowTheRecord) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 3)}});
  FileFragment fragment = d.get_fragments()[0];
  const DataFile& file = fragment.metadata().files[0];

  // A projection the file does not hold opens nothing.
  Schema other;
  Field missing;
  missing.name = "elsewhere";
  missing.id = 99;
  missing.logical_type = LogicalType("int32");
  other.fields.push_back(missing);
  auto none = fragment.open_data_file(file, &other, {});
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, nullptr);

  // Priority without a scheduler is not used; with one it is the reader's and the take's base.
  FragmentOpenOptions options;
  options.priority = 3;
  auto plain = fragment.open_data_file(file, nullptr, options).value();
  EXPECT_EQ(dynamic_cast<V2Reader&>(*plain).default_priority(), 0u);
  // Its debug text shows the file scheduler as the scheduler's own text.
  const std::string text = plain->debug_string();
  EXPECT_NE(text.find(", file_scheduler: FileScheduler { reader: "), std::string::npos) << text;
  EXPECT_EQ(text.find("file_scheduler: VimraEncodingsIo"), std::string::npos) << text;
  options.scheduler =
      io::ScanScheduler::make(d.object_store, io::SchedulerConfig::for_store(*d.object_store).value()).value();
  auto prioritised = fragment.open_data_file(file, nullptr, options).value();
  auto& v2 = dynamic_cast<V2Reader&>(*prioritised);
  EXPECT_EQ(v2.default_priority(), 3u);
  EXPECT_EQ(v2.take_base_priority(7), 30'064'771'075u);
  EXPECT_EQ(v2.take_base_priority(std::nullopt), 3u);
  auto take = v2.take_all_tasks(std::vector<uint32_t>{2, 0}, 10, v2.projection(), 7);
  ASSERT_TRUE(take) << take.error().to_string();
  auto task = (*take)->next().value();
  ASSERT_TRUE(task.has_value());
  auto batch = task->task();
  ASSERT_TRUE(batch) << batch.error().to_string();
  ReadBack tb;
  add_batch(tb, *batch);
  EXPECT_EQ(tb.ids, (std::vector<int32_t>{2, 0}));

  // Storage sizes reach the fields the table asks about, and only those.
  std::unordered_map<uint32_t, uint64_t> stats{{0, 0}, {500, 7}};
  v2.update_storage_stats(stats);
  EXPECT_GT(stats[0], 0u);
  EXPECT_EQ(stats[500], 7u);
  EXPECT_EQ(stats.size(), 2u);

  // Stored manifests can route a 2.x file to version-1 code: an error, not a stop.
  EXPECT_FALSE(v2.as_legacy());
  EXPECT_FALSE(NullReader(std::make_shared<const Schema>(), 0).as_legacy());
  EXPECT_EQ(v2.try_as_legacy_mut(), nullptr);
  EXPECT_EQ(NullReader(std::make_shared<const Schema>(), 0).try_as_legacy_mut(), nullptr);
}

// Fragments whose records or deletion files are damaged give errors, never a crash.
// A fragment's rows that match a filter are counted by a scan of that fragment alone; without
// a filter the count is the live rows.
TEST(FragmentCount, AFilterCountsTheFragmentsMatchingRows) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
  auto fragments = d.get_fragments();
  struct Case {
    size_t fragment;
    std::optional<std::string> filter;
    uint64_t count;
  };
  for (const Case& c : {Case{1, "id >= 15", 5}, Case{0, "id >= 15", 0}, Case{0, "id < 3 OR id = 9", 4},
                        Case{1, std::nullopt, 10}}) {
    SCOPED_TRACE(c.filter.value_or("no filter"));
    auto n = fragments[c.fragment].count_rows(c.filter);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.count);
  }
  auto bad = fragments[0].count_rows(std::optional<std::string>("nope > 1"));
  ASSERT_FALSE(bad);
}

TEST(FragmentCorruption, DamagedRecordsAndDeletionFiles) {
  auto t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  const Fragment good = d.manifest->fragments->front();
  auto shared = std::make_shared<const Dataset>(d);

  // A deletion vector naming a row past the fragment's rows (written by an older writer).
  DeletionVector beyond;
  beyond.extend(std::vector<uint32_t>{2, 10});
  Fragment with_beyond = good;
  with_beyond.deletion_file =
      table_format::write_deletion_file(d.base, good.id, d.version(), beyond, *d.object_store).value();
  struct Case {
    const char* name;
    Fragment fragment;
  };
  std::vector<Case> cases;
  cases.push_back({"deletion offset past the rows", with_beyond});
  {
    Fragment f = good;
    f.deletion_file = table_format::write_deletion_file(d.base, good.id, d.version(), beyond, *d.object_store).value();
    f.deletion_file->num_deleted_rows = 11;
    cases.push_back({"more deletions than rows", f});
  }
  {
    Fragment f = good;
    f.files[0].column_indices = {0, 99, 1};
    cases.push_back({"column index past the file's columns", f});
  }
  {
    Fragment f = good;
    f.physical_rows = 1ull << 40;
    cases.push_back({"huge physical rows", f});
  }
  {
    Fragment f = good;
    f.deletion_file = table_format::DeletionFile{d.version(), 12345, table_format::DeletionFileType::Bitmap, 1};
    cases.push_back({"missing deletion file", f});
  }
  {
    Fragment f = good;
    f.files[0].path.clear();  // the data folder itself
    cases.push_back({"data file without a name", f});
  }
  {
    Fragment f = good;
    f.files.clear();
    cases.push_back({"no data files", f});
  }
  // Stable row ids stored past the end of the file that holds them.
  auto stable = std::make_shared<Dataset>(d);
  {
    auto m = *d.manifest;
    m.reader_feature_flags |= table_format::kFeatureStableRowIds;
    stable->manifest = std::make_shared<const table_format::Manifest>(m);
  }
  {
    Fragment f = good;
    f.row_id_meta = table_format::RowIdMeta::external(
        table_format::ExternalFile{"data/" + good.files[0].path, 1ull << 40, 64});
    FileFragment fragment(stable, f);
    auto opened = fragment.open(t.schema, {});
    ASSERT_FALSE(opened);
    f.row_id_meta = table_format::RowIdMeta::inline_bytes("\x0a\xff\xff");
    auto garbled = FileFragment(stable, f).open(t.schema, {});
    ASSERT_FALSE(garbled);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileFragment fragment(shared, c.fragment);
    auto opened = fragment.open(t.schema, {});
    if (opened) {
      // Whatever opened must fail its reads instead of reading outside the file.
      auto back = read_back(opened->read_all(4), opened->output_schema());
      EXPECT_FALSE(back && back->ids == iota_ids(0, 10) && opened->num_physical_rows() != 10);
    }
    EXPECT_FALSE(opened && fragment.count_rows() && *fragment.count_rows() > 10);
  }
  {
    FileFragment fragment(shared, cases[0].fragment);
    auto opened = fragment.open(t.schema, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Kind::CorruptFile);
  }
  {
    FileFragment fragment(shared, cases[1].fragment);
    auto counted = fragment.count_rows();
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().kind(), Kind::CorruptFile);
    EXPECT_NE(counted.error().to_string().find("_deletions/"), std::string::npos) << counted.error().to_string();
  }
  // A file whose rows do not add up to its record's count: a read and a count that load the
  // file both refuse it (a deleted row would come back).
  for (uint64_t recorded : {1u, 3u}) {
    Fragment f = good;
    DeletionVector two;
    two.extend(std::vector<uint32_t>{2, 5});
    f.deletion_file = table_format::write_deletion_file(d.base, good.id, d.version(), two, *d.object_store).value();
    f.deletion_file->num_deleted_rows = recorded;
    FileFragment fragment(shared, f);
    auto opened = fragment.open(t.schema, {});
    ASSERT_FALSE(opened) << recorded;
    EXPECT_EQ(opened.error().kind(), Kind::CorruptFile);
    auto counted = fragment.count_rows();
    ASSERT_FALSE(counted) << recorded;
    EXPECT_EQ(counted.error().kind(), Kind::CorruptFile);
  }
  {
    FileFragment fragment(shared, cases.back().fragment);
    auto rows = fragment.physical_rows();
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().to_string().find("Fragment 0 does not contain any data"), std::string::npos);
  }
}

// A file whose footer claims 2^32 rows or more cannot be addressed by 32-bit row offsets.
TEST(FragmentCorruption, AFileOfTwoToTheThirtyTwoRowsIsRefused) {
  auto t = RowsTable::memory();
  t.create({{rows(0, 4)}});
  // A session that keeps no opened files: the metadata comes from its metadata cache each time.
  auto session = Session::new_default();
  session->opened_files = nullptr;
  Dataset d = t.table.builder(session).load().value();
  FileFragment fragment = d.get_fragments()[0];
  const DataFile& file = fragment.metadata().files[0];
  // The real metadata read once into the cache, then replaced by a copy with the huge count.
  ASSERT_TRUE(fragment.open_data_file(file, nullptr, {}));
  const std::string object_path = d.base.child("data").child(file.path).as_str();
  auto view = d.metadata_cache.with_key_prefix(object_path);
  auto cached = view.get<datafile::CachedFileMetadata>("");
  ASSERT_NE(cached, nullptr);
  auto huge = std::make_shared<datafile::CachedFileMetadata>(*cached);
  huge->num_rows = 1ull << 32;
  view.insert<datafile::CachedFileMetadata>("", std::shared_ptr<const datafile::CachedFileMetadata>(huge));
  auto r = fragment.open_data_file(file, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CorruptFile);
}

// Deletions merged into a fragment of 10,000 rows (counted from the manifest, no data read).
TEST(FragmentDelete, FormsThresholdsAndRowsPastTheFragment) {
  auto t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 10)}});
  auto shared = std::make_shared<const Dataset>(d);
  auto offsets = [](uint32_t start, uint32_t end) { return RoaringBitmap::from_range(start, end); };
  auto fragment_of = [&](uint64_t rows_count) {
    Fragment f = d.manifest->fragments->front();
    f.physical_rows = rows_count;
    return FileFragment(shared, f);
  };
  struct Step {
    RoaringBitmap add;
    std::optional<table_format::DeletionFileType> type;  // none: no deletion file
  };
  struct Case {
    const char* name;
    uint64_t rows;
    std::vector<Step> steps;
  };
  using table_format::DeletionFileType;
  std::vector<Case> cases = {
      {"nothing to delete", 10000, {{RoaringBitmap(), std::nullopt}}},
      {"4,999 offsets are a set", 10000, {{offsets(0, 4999), DeletionFileType::Array}}},
      {"5,000 offsets are a bitmap", 10000, {{offsets(0, 5000), DeletionFileType::Bitmap}}},
      {"a set grown to 5,000 stays a set",
       10000,
       {{offsets(0, 4990), DeletionFileType::Array}, {offsets(4990, 5000), DeletionFileType::Array}}},
      {"a set grown past 5,000 becomes a bitmap",
       10000,
       {{offsets(0, 4990), DeletionFileType::Array}, {offsets(4990, 5001), DeletionFileType::Bitmap}}},
      {"an empty addition rewrites the file",
       10000,
       {{offsets(5, 8), DeletionFileType::Array}, {RoaringBitmap(), DeletionFileType::Array}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileFragment current = fragment_of(c.rows);
    std::optional<uint64_t> last_id;
    for (auto& step : c.steps) {
      auto r = std::move(current).delete_row_offsets(step.add);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(r->has_value());
      current = std::move(**r);
      const auto& df = current.metadata().deletion_file;
      ASSERT_EQ(df.has_value(), step.type.has_value());
      if (!df) continue;
      EXPECT_EQ(df->file_type, *step.type);
      EXPECT_NE(std::optional<uint64_t>(df->id), last_id);
      last_id = df->id;
    }
  }

  // Every row deleted (over two calls): no fragment, no file.
  auto half = fragment_of(10).delete_row_offsets(offsets(0, 5));
  ASSERT_TRUE(half && half->has_value());
  auto whole = std::move(**half).delete_row_offsets(offsets(5, 10));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_FALSE(whole->has_value());

  // Offsets past the rows are refused before anything is written, whatever their count.
  struct Bad {
    RoaringBitmap add;
    std::string message;
  };
  for (auto& bad : std::vector<Bad>{
           {offsets(0, 12), "Num physical rows 10; Deletion vector length: 12; Examples: [10, 11]"},
           {RoaringBitmap::from_values(std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10}),
            "Num physical rows 10; Deletion vector length: 10; Examples: [10]"},
           {RoaringBitmap::from_values(std::vector<uint32_t>{10, 11, 12}),
            "Num physical rows 10; Deletion vector length: 3; Examples: [10, 11, 12]"},
       }) {
    auto r = fragment_of(10).delete_row_offsets(bad.add);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Internal);
    EXPECT_NE(r.error().to_string().find(bad.message), std::string::npos) << r.error().to_string();
  }
  auto listed = d.object_store->read_dir(d.base.child("_deletions"));
  // Only the files of the cases above that were meant to write.
  size_t expected_files = 1 + 1 + 2 + 2 + 2 + 1;
  EXPECT_EQ(listed.value_or(std::vector<std::string>{}).size(), expected_files);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// A record that holds no size (a file written elsewhere) asks the store for it at the first
// open only; the later opens take the size that open learned.
TEST(FragmentOpenSize, AFileWithoutARecordedSizeIsAskedOnce) {
  auto client = std::make_shared<table_format::testing::CountingStore>();
  testing_fixtures::TestTable t = testing_fixtures::TestTable::memory(client);
  const Schema schema = Schema::try_from_arrow(*testing_fixtures::rows_arrow_schema()).value();
  auto frags = write_fragments(WriteParams{}, *t.store, t.base, schema, testing_fixtures::stream_of({testing_fixtures::rows(0, 40)}));
  ASSERT_TRUE(frags) << frags.error().to_string();
  for (Fragment& f : *frags) {
    for (DataFile& file : f.files) file.file_size_bytes = 0;
  }
  t.commit(op::Overwrite{*frags, schema, std::nullopt});
  auto session = Session::create(1 << 20, 1 << 20, nullptr);
  session->opened_files = nullptr;
  Dataset d = t.builder(session).load().value();
  const int before = client->heads.load();
  for (int i = 0; i < 3; ++i) {
    for (const FileFragment& fragment : d.get_fragments()) {
      auto reader = fragment.open(d.manifest->schema, {});
      ASSERT_TRUE(reader) << reader.error().to_string();
    }
  }
  EXPECT_EQ(client->heads.load() - before, 1);
}

}  // namespace
}  // namespace vimra
