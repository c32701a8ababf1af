// Fragments of version-1 data files: the cutting of reads along the files' batches, the
// batch-by-batch reads, and fragments whose files disagree.
#include <gtest/gtest.h>

#include <fstream>

#include "vimra-file/v1/writer.h"
#include "vimra/reader/v1_reader.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/add_columns.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using io::ReadBatchParams;
using Kind = VimraError::Kind;
using Pieces = std::vector<V1BatchPiece>;
using datafile::v1::LegacyFileReader;

// Each case gives the batch offsets of a file and the pieces a read of it must be cut into. A
// piece is {batch, start, end} with start and end counted inside that batch, so a piece never
// spans two batches.
TEST(V1Cutting, RangesAndWholeFilesFollowTheBatches) {
  struct Case {
    const char* what;
    std::vector<int32_t> offsets;
    std::optional<std::pair<uint64_t, uint64_t>> range;  // none: the whole file
    uint32_t batch_size;
    // Holds either the expected pieces or the expected refusal, and the loop below branches on
    // which of the two it is.
    Result<Pieces> want;
  };
  // Batch i covers offsets[i]..offsets[i+1], so these are batches of 100, 100 and 50 rows. Rows
  // 150..240 are therefore 50..100 of batch 1 and 0..40 of batch 2. Cutting by 32 starts anew in
  // each batch: 50..82 and 82..100, then 0..32 and 32..40.
  const std::vector<int32_t> three{0, 100, 200, 250};
  // Batch 1 runs from 10 to 10 and has no rows. It gives no piece but keeps its number, so the
  // rows after it belong to batch 2.
  const std::vector<int32_t> with_empty{0, 10, 10, 15};
  auto refused = [](const char* text) -> Result<Pieces> { return std::unexpected(VimraError::invalid_input(text)); };
  const std::vector<Case> cases{
      {"150..240 by 32", three, std::pair{150, 240}, 32, Pieces{{1, 50, 82}, {1, 82, 100}, {2, 0, 32}, {2, 32, 40}}},
      {"an empty range", three, std::pair{100, 100}, 32, Pieces{}},
      {"ends at a batch boundary", three, std::pair{0, 100}, 64, Pieces{{0, 0, 64}, {0, 64, 100}}},
      {"an empty batch is passed over", with_empty, std::pair{5, 15}, 100, Pieces{{0, 5, 10}, {2, 0, 5}}},
      {"whole file", with_empty, std::nullopt, 4, Pieces{{0, 0, 4}, {0, 4, 8}, {0, 8, 10}, {2, 0, 4}, {2, 4, 5}}},
      {"no batches", {}, std::nullopt, 4, Pieces{}},
      {"one offset", {0}, std::nullopt, 0, Pieces{}},
      {"0 rows, batch size 0", {0, 0}, std::nullopt, 0, Pieces{}},
      {"empty range, batch size 0", three, std::pair{7, 7}, 0, Pieces{}},
      {"batch size 0", three, std::pair{0, 10}, 0, refused("the batch size of a read must be at least 1")},
      {"batch size 0, whole file", three, std::nullopt, 0, refused("the batch size of a read must be at least 1")},
      {"past the last row", three, std::pair{200, 251}, 32, refused("Cannot read rows 200..251 of a version-1 file of 250 rows")},
      {"start after end", three, std::pair{20, 10}, 32, refused("Cannot read rows 20..10 of a version-1 file of 250 rows")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.range ? cut_v1_range(c.offsets, c.range->first, c.range->second, c.batch_size)
                       : cut_v1_file(c.offsets, c.batch_size);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Kind::InvalidInput);
      // The text is looked for inside the full message, so the words the error puts around its
      // source are not fixed by this test.
      EXPECT_NE(got.error().to_string().find(c.want.error().source()->to_string()), std::string::npos)
          << got.error().to_string();
    }
  }
}

// A version-1 data file of `rows` cut into batches of the given sizes, holding the fields
// of `schema` (with their ids), as the record of one data file.
DataFile write_v1_file(const TestTable& t, const Schema& schema, const std::vector<arrow::RecordBatch>& batches,
                       const std::string& name) {
  // The file is created under the table's data directory, while the record returned below holds
  // the bare name. Tests that open the file directly have to add the directory again.
  auto path = t.base.child("data").child(name);
  datafile::v1::FileWriter writer(t.store->create(path).value(), schema);
  // One write call for each batch hands the writer the cut the test asked for. The checks here are
  // EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which does not
  // compile in a function that returns a DataFile.
  for (const auto& b : batches) EXPECT_TRUE(writer.write(std::vector{b}));
  auto size = writer.finish();
  EXPECT_TRUE(size) << size.error().to_string();
  DataFile file;
  file.path = name;
  // The ids come from the schema passed in, so a caller must project that schema from the table's
  // own. The ids in the record then match those in the manifest.
  for (const Field* f : schema.fields_pre_order()) file.fields.push_back(f->id);
  file.file_major_version = 0;
  file.file_minor_version = 2;
  // A failed finish has already been reported by the EXPECT above; the 0 merely lets the function
  // go on to return a record.
  file.file_size_bytes = size.value_or(0);
  return file;
}

// Gives consecutive slices, so sizes {3, 7, 2} of 12 rows yield rows 0..2, 3..9 and 10..11. Sizes
// that add up to less than the row count silently leave the last rows out.
std::vector<arrow::RecordBatch> cut(const arrow::RecordBatch& rows, std::vector<int64_t> sizes) {
  std::vector<arrow::RecordBatch> out;
  int64_t at = 0;
  for (int64_t n : sizes) {
    out.push_back(rows.slice(at, n));
    at += n;
  }
  return out;
}

// One fragment of 12 rows in batches of 3, 7 and 2 rows (another writer's cut: later
// batches longer than the first), rows 4 and 11 deleted; `extra` is a field no file holds.
struct UnevenFragment {
  RowsTable t = RowsTable::local();
  // Initialized from `t`, so `t` must stay declared before it: members are initialized in the
  // order of their declaration. The constructor then replaces the value with the wider schema.
  Schema schema = t.schema;
  std::shared_ptr<const Dataset> dataset;

  // Builds the table in two commits: the fragment with its file first, then the deletions, which
  // are computed against the committed fragment. `dataset` is opened last so that its manifest
  // shows both.
  UnevenFragment() {
    arrow::Fields fields = rows_arrow_schema()->fields();
    fields.push_back(arrow::field("extra", arrow::int64(), true));
    schema = Schema::try_from_arrow(arrow::Schema(fields)).value();
    // Projected from the schema that already has `extra`, so the stored fields carry the same ids
    // as in the committed schema, and `extra` is the one field without a file.
    Schema stored = schema.project({"id", "file_path", "text"}).value();
    Fragment f;
    f.id = 0;
    f.files.push_back(write_v1_file(t.table, stored, cut(rows(0, 12), {3, 7, 2}), "uneven.vimra"));
    // Must equal the sum of the batch sizes, 3 + 7 + 2. Deleted rows still count here.
    f.physical_rows = 12;
    t.table.commit(op::Overwrite{{f}, schema, std::nullopt});
    Dataset d = t.open();
    // These are offsets in the fragment, not in a batch: row 4 is the second row of batch 1 (4 - 3
    // = 1) and row 11 the last row of batch 2 (11 - 10 = 1).
    auto changed = FileFragment(d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{4, 11}));
    EXPECT_TRUE(changed && changed->has_value());
    t.table.commit(op::Update{{}, {(*changed)->metadata()}, {}, {}, std::nullopt});
    dataset = std::make_shared<const Dataset>(t.open());
  }
  // Opens with the whole dataset schema, `extra` included, and gives a new reader on every call,
  // so a test may change the options of one without touching another.
  FragmentReader open(bool row_addr = true) const {
    FragmentOpenOptions o;
    o.with_row_address = row_addr;
    auto r = dataset->get_fragments()[0].open(dataset->manifest->schema, o);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
};

std::vector<uint64_t> addresses(const ReadBack& r) {
  std::vector<uint64_t> out;
  // A null address becomes UINT64_MAX, which lets rows kept as nulls for a deletion be compared in
  // a plain list of integers.
  for (const auto& a : r.row_addrs) out.push_back(a.value_or(UINT64_MAX));
  return out;
}

TEST(LegacyFragment, StreamsTakesAndTheFileReader) {
  UnevenFragment f;
  FragmentReader reader = f.open();
  ASSERT_EQ(reader.readers().size(), 2u);  // the file, and nulls for `extra`
  const auto& file = *reader.readers().front();
  EXPECT_TRUE(file.is_legacy());
  // The view for changes is the same wrapped reader the read-only view shows.
  ASSERT_NE(reader.readers().front()->try_as_legacy_mut(), nullptr);
  EXPECT_EQ(reader.readers().front()->try_as_legacy_mut(), file.try_as_legacy());
  // The file's own reader knows nothing of deletions and counts all 12 stored rows; the ten live
  // ones show up in the reads further down.
  EXPECT_EQ(file.len(), 12u);
  EXPECT_EQ(file.debug_string().rfind("V1Reader { reader: FileReader { fragment: 0, path: ", 0), 0u) << file.debug_string();
  // The map starts with an entry so that the check sees both kinds of change: neither a new field
  // nor a new size for field 0 may appear.
  std::unordered_map<uint32_t, uint64_t> sizes{{0, 7}};
  file.update_storage_stats(sizes);
  EXPECT_EQ(sizes, (std::unordered_map<uint32_t, uint64_t>{{0, 7}}));
  auto filtered = file.read_ranges_tasks(nullptr, 4, file.projection());
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().kind(), Kind::Internal);
  EXPECT_NE(filtered.error().to_string().find("Attempt to perform FilteredRead on v1 files"), std::string::npos);

  // Cut along the batches (the nulls of `extra` alike), deletions dropped.
  auto all = read_back(reader.read_all(4), reader.output_schema());
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->ids, (std::vector<int32_t>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(addresses(*all), (std::vector<uint64_t>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10}));
  // Batch 1 has 7 rows and is cut into 4 and 3. Deletions are dropped after the cut, so the four
  // batches hold 3, 3, 3 and 1 rows and are not filled up again to the requested 4.
  EXPECT_EQ(all->batches, 4u);  // 3 | 4, 3 | 2
  // The end is exclusive, so row 11 lies outside the range anyway and row 4 is the one deletion
  // met. The range starts in the last row of batch 0 and ends after the first row of batch 2.
  auto range = read_back(reader.read_range(2, 11, 32), reader.output_schema());
  ASSERT_TRUE(range) << range.error().to_string();
  EXPECT_EQ(range->ids, (std::vector<int32_t>{2, 3, 5, 6, 7, 8, 9, 10}));

  // A take comes back in the order asked for, repeats included, the deleted row 11 left out.
  auto shared = std::make_shared<const FragmentReader>(reader.copy());
  auto taken = FragmentReader::take_as_batch(shared, std::vector<uint32_t>{10, 1, 7, 1, 11});
  ASSERT_TRUE(taken) << taken.error().to_string();
  ReadBack t;
  add_batch(t, *taken);
  EXPECT_EQ(t.ids, (std::vector<int32_t>{10, 1, 7, 1}));
  EXPECT_EQ(addresses(t), (std::vector<uint64_t>{10, 1, 7, 1}));
}

// A data file record whose field ids are not in ascending order: its page table still
// starts at the smallest id, as its writer wrote it, not at the list's first entry.
TEST(LegacyFragment, AnUnorderedFieldListFindsThePagesItsWriterWrote) {
  RowsTable t = RowsTable::local();
  Schema stored = t.schema.project({"id", "file_path", "text"}).value();
  Fragment f;
  f.id = 0;
  f.files.push_back(write_v1_file(t.table, stored, cut(rows(0, 12), {5, 7}), "unordered.vimra"));
  std::vector<int32_t> ids(f.files[0].fields.begin(), f.files[0].fields.end());
  // Only the record's list is reversed, after the file has been written. The pages in the file
  // stay where they were, so a lookup that counted from the list's first entry would go to the
  // wrong place.
  std::reverse(ids.begin(), ids.end());
  f.files[0].fields = ids;
  f.physical_rows = 12;
  t.table.commit(op::Overwrite{{f}, stored, std::nullopt});
  Dataset d = t.open();
  auto reader = d.get_fragments()[0].open(d.manifest->schema, FragmentOpenOptions{});
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto all = read_back(reader->read_all(12), reader->output_schema());
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(LegacyFragment, BatchReadsPlaceRowsByTheirBatchesOwnOffsets) {
  UnevenFragment f;
  FragmentReader reader = f.open();
  EXPECT_EQ(reader.legacy_num_batches().value(), 3u);
  EXPECT_EQ(reader.legacy_num_rows_in_batch(1), 7u);
  // A batch number past the end gives no value here, not an error.
  EXPECT_EQ(reader.legacy_num_rows_in_batch(3), std::nullopt);
  EXPECT_EQ(reader.legacy_batch_offset(2).value(), 10u);  // not 3 x 2

  // Asks for `text` before `id`, the reverse of the dataset's order, so the check on column 0
  // below can tell the projection's order from the dataset's.
  const Schema text = f.dataset->manifest->schema.project({"text", "id"}).value();
  const Schema none;
  struct Case {
    const char* what;
    uint32_t batch;
    ReadBatchParams selection;
    const Schema* projection;
    bool make_deletions_null;
    std::vector<int32_t> ids;
    std::vector<uint64_t> addresses;
  };
  // Selections count inside the batch while ids and addresses count in the fragment, so the
  // batch's offset is added: indices 0, 5 and 6 of batch 1 are rows 3, 8 and 9. With deletions
  // kept as nulls, row 11 still shows its id and only its address is null. Without fields, a batch
  // past the last one gives no rows instead of an error.
  const std::vector<Case> cases{
      {"whole batch 1, row 4 deleted", 1, ReadBatchParams::full(), &text, false, {3, 5, 6, 7, 8, 9}, {3, 5, 6, 7, 8, 9}},
      {"indices of batch 1", 1, ReadBatchParams::indices(arrow::UInt32Array::from_vector({0, 5, 6})), &text, false,
       {3, 8, 9}, {3, 8, 9}},
      {"a range of batch 2 past the deleted row", 2, ReadBatchParams::range(0, 2), &text, false, {10}, {10}},
      {"deleted rows kept as nulls", 2, ReadBatchParams::full(), &text, true, {10, 11}, {10, UINT64_MAX}},
      {"no fields: addresses only", 1, ReadBatchParams::full(), &none, false, {}, {3, 5, 6, 7, 8, 9}},
      {"no fields, from an offset", 1, ReadBatchParams::from(5), &none, false, {}, {8, 9}},
      {"no fields past the last batch", 5, ReadBatchParams::full(), &none, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh reader for each case, because with_make_deletions_null changes the reader it is
    // called on and would carry over into the next case.
    FragmentReader r = f.open();
    if (c.make_deletions_null) r.with_make_deletions_null();
    auto batch = r.legacy_read_batch_projected(c.batch, c.selection, *c.projection);
    ASSERT_TRUE(batch) << batch.error().to_string();
    ReadBack back;
    add_batch(back, *batch);
    EXPECT_EQ(back.ids, c.ids);
    EXPECT_EQ(addresses(back), c.addresses);
    // The projection's columns in its own order, then the row address.
    EXPECT_EQ(batch->schema()->field(batch->num_columns() - 1)->name(), "_rowaddr");
    // Without fields the row address is the sole column, so there is no first field to compare.
    if (!c.projection->fields.empty()) {
      EXPECT_EQ(batch->schema()->field(0)->name(), "text");
    }
  }
  // Without fields a bounded selection is cut to the batch's rows: one that selects fewer
  // is refused.
  for (const ReadBatchParams& short_selection :
       {ReadBatchParams::to(3), ReadBatchParams::range(1, 4), ReadBatchParams::indices(arrow::UInt32Array::from_vector({0, 5}))}) {
    // Batch 1 has 7 rows while these selections pick 3, 3 and 2, so a slice of length 7 cannot be
    // taken from them. The open-ended from(5) in the table above is accepted.
    SCOPED_TRACE(short_selection.to_string());
    auto refused = f.open().legacy_read_batch_projected(1, short_selection, none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(refused.error().to_string().find("Cannot slice from 0 with length 7 given a selection of size"),
              std::string::npos)
        << refused.error().to_string();
  }
  auto ranges = reader.legacy_read_batch_projected(0, ReadBatchParams::ranges({{0, 1}}), text);
  ASSERT_FALSE(ranges);
  EXPECT_NE(ranges.error().to_string().find("ReadBatchParams::Ranges should not be used in v1 files"), std::string::npos);
  // Fields no file holds read as nulls of the batch's rows.
  auto extra = reader.legacy_read_batch_projected(1, ReadBatchParams::full(), f.dataset->manifest->schema.project({"extra"}).value());
  ASSERT_TRUE(extra) << extra.error().to_string();
  // Seven rows less the deleted row 4. The nulls of `extra` go through the same removal of
  // deletions as stored columns do.
  EXPECT_EQ(extra->num_rows(), 6);
  EXPECT_EQ(extra->column(0)->null_count(), 6);
}

// New columns of a fragment whose batches differ in size repeat its batches, so the
// fragment still opens and its rows line up; a deleted first row of a batch stays in that
// batch though the batch before ends at it. A wholly deleted batch reads as no rows, which
// leave nothing to put its new rows' places with: the change is refused, and the deletions
// are for a compaction to materialize first.
TEST(LegacyFragment, NewColumnsRepeatTheBatches) {
  struct Case {
    const char* what;
    std::vector<uint32_t> deleted;  // beside rows 4 and 11
    std::vector<int32_t> ids;       // empty: refused
  };
  const Case cases[] = {
      {"batch 0 (rows 0..2) wholly deleted", {0, 1, 2}, {}},
      {"the first row of batch 1", {3}, {0, 1, 2, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnevenFragment f;
    Dataset d = *f.dataset;
    // Adds to the deletions the fixture already made; rows 4 and 11 stay deleted, which is why
    // neither is among the expected ids.
    auto changed = FileFragment(d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(c.deleted));
    ASSERT_TRUE(changed && changed->has_value());
    f.t.table.commit(op::Update{{}, {(*changed)->metadata()}, {}, {}, std::nullopt});
    // The handle must be at the version with the new deletions before the columns are added, or
    // they would be computed over rows that are already gone.
    d = f.t.open();
    auto added = add_columns(d, NewColumnSource{ExpressionList{{{"twice", "id * 2"}}}}, std::nullopt);
    if (c.ids.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().kind(), VimraError::Kind::NotSupported);
      EXPECT_NE(added.error().to_string().find(
                    "Missing too many rows in merge, run compaction to materialize deletions first"),
                std::string::npos)
          << added.error().to_string();
      // Opened anew to look at the committed state: after the refusal the fragment still has its
      // one file.
      EXPECT_EQ(f.t.open().manifest->fragments->front().files.size(), 1u);
      continue;
    }
    ASSERT_TRUE(added) << added.error().to_string();
    // `d` is not reopened here: add_columns has moved the handle on to the version with the second
    // file, the one holding `twice`.
    ASSERT_EQ(d.manifest->fragments->front().files.size(), 2u);
    auto reader = d.get_fragments()[0].open(d.manifest->schema, {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto stream = reader->read_all(100);
    ASSERT_TRUE(stream);
    std::vector<int64_t> twice;
    std::vector<int32_t> ids;
    for (;;) {
      auto next = (*stream)->next();
      ASSERT_TRUE(next);
      if (!next->has_value()) break;
      auto b = join(std::move(**next));
      ASSERT_TRUE(b) << b.error().to_string();
      auto id = arrow::downcast<arrow::Int32Array>(b->column_by_name("id"));
      auto t = b->column_by_name("twice");
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        ids.push_back(id->value(i));
        // The SQL layer decides the type of `id * 2`. A downcast to the wrong array type gives
        // null, so the 64-bit type is tried first and the 32-bit one is read otherwise; both are
        // collected as 64-bit values.
        twice.push_back(arrow::downcast<arrow::Int64Array>(t) ? arrow::downcast<arrow::Int64Array>(t)->value(i)
                                                              : arrow::downcast<arrow::Int32Array>(t)->value(i));
      }
    }
    EXPECT_EQ(ids, c.ids);
    std::vector<int64_t> doubled;
    for (int32_t id : c.ids) doubled.push_back(int64_t{id} * 2);
    // Comparing against the ids read from the first file shows that the rows line up. If the new
    // file were shifted by a row, the values would no longer be twice the id beside them.
    EXPECT_EQ(twice, doubled);
  }
}

// A range read whose middle piece cannot be read: that piece's task fails with its rows
// counted, and the tasks of the pieces after it follow; the stream knows how many are left.
TEST(LegacyFragment, AFailedPieceFailsItsOwnTaskAndTheNextPiecesFollow) {
  RowsTable t = RowsTable::local();
  Schema ids = t.schema.project({"id"}).value();
  auto all = rows(0, 9);
  auto only_ids = arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(arrow::Fields{all.schema()->field(0)}),
                                              {all.column(0)})
                      .value();
  DataFile file = write_v1_file(t.table, ids, cut(only_ids, {3, 3, 3}), "broken.vimra");
  const auto path = t.table.base.child("data").child(file.path);
  const int32_t id = ids.fields[0].id;
  {
    // Batch 1's page of `id` is said to hold one value, not three.
    auto reader = LegacyFileReader::open(*t.table.store, path, ids, 0, id, id, nullptr).value();
    // The stream lives in this inner block, so its destructor flushes and closes the file before
    // it is opened again below.
    std::fstream bytes(t.dir->path() + "/data/" + file.path, std::ios::in | std::ios::out | std::ios::binary);
    // An entry of the page table is two 64-bit numbers, a position and then a length. With a
    // single field, 16 skips the entry of batch 0 and 8 skips the position of batch 1, which
    // leaves the length to be overwritten.
    bytes.seekp(static_cast<std::streamoff>(reader.metadata()->page_table_position + 16 + 8));
    const int64_t one = 1;
    bytes.write(reinterpret_cast<const char*>(&one), sizeof(one));
  }
  auto reader = LegacyFileReader::open(*t.table.store, path, ids, 0, id, id, nullptr);
  ASSERT_TRUE(reader) << reader.error().to_string();
  V1Reader v1(std::move(*reader), std::make_shared<const Schema>(ids));
  auto tasks = v1.read_all_tasks(2, v1.projection()).value();
  EXPECT_EQ(tasks->size_hint(), (rt::SizeHint{6, 6}));  // 2 + 1 rows of each batch
  std::vector<std::string> seen;
  for (;;) {
    auto item = tasks->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
    // Pulling an item does not read it. The damaged page therefore shows up as an error of the
    // task, while next() itself succeeds and the loop can go on.
    auto batch = (*item)->task();
    seen.push_back(fmt::format("{}:{}", (*item)->num_rows, batch ? std::to_string(batch->num_rows()) : "failed"));
  }
  // Each batch of 3 rows is cut into 2 + 1. Both pieces of batch 1, rows 0..2 and 2..3, reach past
  // the single value its page claims, so both fail, yet each still reports its row count.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:2", "1:1", "2:failed", "1:failed", "2:2", "1:1"}));
  EXPECT_EQ(tasks->size_hint(), (rt::SizeHint{0, 0}));
}

TEST(LegacyFragment, FilesOfAFragmentMustAgree) {
  RowsTable t = RowsTable::local();
  const Schema& schema = t.schema;
  Schema ids = schema.project({"id"}).value();
  Schema rest = schema.project({"file_path", "text"}).value();
  auto all = rows(0, 10);
  // Builds a batch of the named columns, in the order of the names, from the same ten rows, so
  // files written from different picks belong together row by row.
  auto only = [&](const std::vector<std::string>& names) {
    std::vector<arrow::ArrayRef> columns;
    arrow::Fields fields;
    for (const auto& n : names) {
      columns.push_back(all.column_by_name(n));
      fields.push_back(all.schema()->field(*all.schema()->index_of(n)));
    }
    return arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), columns).value();
  };
  DataFile first = write_v1_file(t.table, ids, cut(only({"id"}), {5, 5}), "ids.vimra");
  DataFile same_cut = write_v1_file(t.table, rest, cut(only({"file_path", "text"}), {5, 5}), "rest.vimra");
  // Same columns and the same ten rows as the file before, but in one batch instead of two. Equal
  // row counts alone are not enough for files to be read together.
  DataFile other_cut = write_v1_file(t.table, rest, cut(only({"file_path", "text"}), {10}), "rest1.vimra");
  WriteParams v2;
  v2.data_storage_version = encoding::VimraFileVersion::V2_0;
  auto written = write_fragments(v2, *t.table.store, t.table.base, rest, stream_of({only({"file_path", "text"})}));
  ASSERT_TRUE(written);
  DataFile current = written->front().files.front();

  struct Case {
    const char* what;
    std::vector<DataFile> files;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"two version-1 files of the same batches", {first, same_cut}, std::nullopt},
      {"different batch counts", {first, other_cut}, "Cannot create FragmentReader from data files with different number of batches"},
      {"a version-1 file, then a 2.0 one", {first, current}, "Cannot mix legacy and non-legacy readers"},
  };
  // Commits the schema without fragments. The records under test are handed to FileFragment
  // directly, so it is the opening that must refuse them and no commit comes into it.
  t.table.commit(op::Overwrite{{}, schema, std::nullopt});
  Dataset d = t.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fragment record;
    record.files = c.files;
    record.physical_rows = 10;
    auto r = FileFragment(std::make_shared<const Dataset>(d), record).open(schema, {});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      // A batch size of 3 does not divide the batches of 5, so both files are cut into 3, 2, 3 and
      // 2 rows and must stay in step across the boundary.
      auto back = read_back(r->read_all(3), r->output_schema());
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(back->ids, iota_ids(0, 10));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::IO);
      EXPECT_NE(r.error().to_string().find(*c.error), std::string::npos) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace vimra
