#include "vimra/write/write.h"
#include "vimra-core/shared_stream.h"
#include "vimra/write/blob_split.h"

#include <gtest/gtest.h>

#include "vimra-file/v1/reader.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra/tests/fragment_fixtures.h"

#include <mutex>
#include <thread>

#include "platform/rt/pool.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

class CountingProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "CountingProgress"; }
  Status fragment_started(const Fragment&) override {
    ++started;
    return {};
  }
  Status fragment_finished(const Fragment&) override {
    ++finished;
    return {};
  }
  int started = 0;
  int finished = 0;
};

std::vector<arrow::RecordBatch> batches_of(const std::vector<int32_t>& sizes) {
  std::vector<arrow::RecordBatch> out;
  int32_t start = 0;
  for (int32_t n : sizes) {
    out.push_back(rows(start, n));
    start += n;
  }
  return out;
}

TEST(WriteFragments, FilesAreCutAtRowMultiplesAndByteLimits) {
  struct Case {
    const char* name;
    std::vector<int32_t> batches;
    uint64_t max_rows;
    uint64_t max_bytes;
    std::vector<uint64_t> files;
    int finished_on_limit;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, 1000, kDefaultMaxBytesPerFile, {}, 0},
           {"empty batches", {0, 0}, 1000, kDefaultMaxBytesPerFile, {}, 0},
           {"cut inside batches", {600, 600, 600, 600, 100}, 1000, kDefaultMaxBytesPerFile, {1000, 1000, 500}, 2},
           {"exactly the limit", {500, 500}, 1000, kDefaultMaxBytesPerFile, {1000}, 1},
           {"one row more", {1001}, 1000, kDefaultMaxBytesPerFile, {1000, 1}, 1},
           // Every write reaches a byte limit of 0 (buffered data is not counted, so any other
           // limit waits for the writer's pages): a file per piece, pieces still cut at 1,000.
           {"byte limit", {600, 600}, 1000, 0, {600, 400, 200}, 3},
       }) {
    SCOPED_TRACE(c.name);
    auto t = RowsTable::memory();
    WriteParams params;
    params.max_rows_per_file = c.max_rows;
    params.max_bytes_per_file = c.max_bytes;
    auto progress = std::make_shared<CountingProgress>();
    params.progress = progress;
    auto fragments = t.write(batches_of(c.batches), params);
    std::vector<uint64_t> sizes;
    for (const auto& f : fragments) {
      sizes.push_back(f.physical_rows.value_or(0));
      EXPECT_EQ(f.id, 0u);
      ASSERT_EQ(f.files.size(), 1u);
      EXPECT_FALSE(f.deletion_file || f.row_id_meta);
      EXPECT_EQ(f.files[0].file_major_version, 2u);
      EXPECT_EQ(f.files[0].file_minor_version, 0u);
      EXPECT_GT(f.files[0].file_size_bytes, 0u);
      EXPECT_EQ(t.table.store->size(t.table.base.child("data").child(f.files[0].path)).value(),
                f.files[0].file_size_bytes);
    }
    EXPECT_EQ(sizes, c.files);
    EXPECT_EQ(progress->started, static_cast<int>(c.files.size()));
    EXPECT_EQ(progress->finished, c.finished_on_limit);
  }
}

// Version-1 files are written in groups of max_rows_per_group rows counted from the start
// of the input, and a file is closed at the first group end that reaches max_rows_per_file.
TEST(WriteFragments, VersionOneFilesCloseAtAGroupEnd) {
  auto t = RowsTable::memory();
  WriteParams params;
  params.data_storage_version = VimraFileVersion::Legacy;
  params.max_rows_per_file = 1000;
  params.max_rows_per_group = 300;
  auto progress = std::make_shared<CountingProgress>();
  params.progress = progress;
  auto fragments = t.write(batches_of({600, 600, 600, 600, 100}), params);
  std::vector<uint64_t> sizes;
  for (const auto& f : fragments) {
    sizes.push_back(f.physical_rows.value_or(0));
    ASSERT_EQ(f.files.size(), 1u);
    EXPECT_EQ(f.files[0].file_major_version, 0u);
    EXPECT_EQ(f.files[0].file_minor_version, 2u);
    EXPECT_TRUE(f.files[0].column_indices.empty());
    EXPECT_TRUE(std::is_sorted(f.files[0].fields.begin(), f.files[0].fields.end()));
    // The record counts the pages written before finishing, not the tables finishing adds.
    const uint64_t object = t.table.store->size(t.table.base.child("data").child(f.files[0].path)).value();
    EXPECT_GT(f.files[0].file_size_bytes, 0u);
    EXPECT_LT(f.files[0].file_size_bytes, object);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1200, 1200, 100}));
  EXPECT_EQ(progress->started, 3);
  EXPECT_EQ(progress->finished, 2);

  // Each write is one batch of the file: 300 rows, the last group of the input the rest.
  t.table.commit(op::Overwrite{fragments, t.schema, std::nullopt});
  Dataset d = t.open();
  std::vector<std::vector<int32_t>> offsets;
  for (const auto& f : d.get_fragments()) {
    auto reader = f.open(t.schema, {});
    ASSERT_TRUE(reader) << reader.error().to_string();
    offsets.push_back(reader->readers().front()->try_as_legacy()->metadata()->batch_offsets);
  }
  EXPECT_EQ(offsets, (std::vector<std::vector<int32_t>>{{0, 300, 600, 900, 1200}, {0, 300, 600, 900, 1200}, {0, 100}}));
  EXPECT_EQ(sorted_live_ids(d), iota_ids(0, 2500));

  // Groups larger than a file (callers that do not clamp them) are cut to the file's rows.
  params.max_rows_per_file = 100;
  params.max_rows_per_group = 1024;
  std::vector<uint64_t> small;
  for (const auto& f : RowsTable::memory().write(batches_of({250}), params)) small.push_back(f.physical_rows.value_or(0));
  EXPECT_EQ(small, (std::vector<uint64_t>{100, 100, 50}));
}

TEST(WriteFragments, Version21RecordsItsPair) {
  auto t = RowsTable::memory();
  WriteParams params;
  params.data_storage_version = VimraFileVersion::V2_1;
  auto fragments = t.write({rows(0, 5)}, params);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].files[0].file_major_version, 2u);
  EXPECT_EQ(fragments[0].files[0].file_minor_version, 1u);
  // And the fragment reads back through the reader of that format.
  t.table.commit(op::Overwrite{fragments, t.schema, std::nullopt});
  Dataset d = t.open();
  auto reader = d.get_fragments()[0].open(t.schema, {});
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto back = read_back(reader->read_all(2), reader->output_schema());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->ids, iota_ids(0, 5));
}

TEST(WriteFragments, RefusedLimitsAndNullsWriteNothing) {
  struct Case {
    const char* name;
    uint64_t max_rows;
    uint64_t max_group;
    bool null_id;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no rows per file", 0, 1024, false, "max_rows_per_file"},
           {"2^32 rows per file", 1ull << 32, 1024, false, "max_rows_per_file"},
           {"no rows per group", 1000, 0, false, "max_rows_per_group"},
           {"nulls in a non-nullable column", 1000, 1024, true, "The column id is not nullable"},
       }) {
    SCOPED_TRACE(c.name);
    auto t = RowsTable::memory();
    WriteParams params;
    params.max_rows_per_file = c.max_rows;
    params.max_rows_per_group = c.max_group;
    std::vector<arrow::RecordBatch> batches{rows(0, 3)};
    if (c.null_id) {
      // The batch declares the column nullable; the dataset does not.
      auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), true),
                                                                  arrow::field("file_path", arrow::utf8(), true),
                                                                  arrow::field("text", arrow::utf8(), true)});
      batches.push_back(arrow::RecordBatch::try_new(
                            schema, {arrow::Int32Array::from_optional({1, std::nullopt}),
                                     arrow::StringArray::from_strings({"a", "b"}),
                                     arrow::StringArray::from_strings({"c", "d"})})
                            .value());
    }
    auto r = write_fragments(params, *t.table.store, t.table.base, t.schema, stream_of(std::move(batches)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    if (!c.null_id) {
      EXPECT_TRUE(t.table.store->read_dir(t.table.base.child("data")).value_or(std::vector<std::string>{}).empty());
    }
  }
}

TEST(WriteFragments, DefaultParams) {
  WriteParams p;
  ASSERT_TRUE(p.auto_cleanup.has_value());
  EXPECT_EQ(p.auto_cleanup->interval, 20u);
  EXPECT_EQ(p.auto_cleanup->older_than, std::chrono::seconds(1'209'600));
  EXPECT_EQ(p.mode, WriteMode::Create);
  EXPECT_EQ(p.max_bytes_per_file, 96'636'764'160u);
  EXPECT_EQ(p.progress->debug_string(), "NoopFragmentWriteProgress");
  EXPECT_FALSE(p.data_storage_version || p.store_params || p.commit_handler || p.session || p.transaction_properties);
  EXPECT_FALSE(p.enable_move_stable_row_ids || p.enable_v2_manifest_paths || p.skip_auto_cleanup);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// The reader ahead waits for the other, whose task may still be queued: on an elastic pool
// keeping one worker busy, that wait lets the pool start a worker for the other task (a wait
// it did not know of held the one worker for good). Should it not, the test thread reads the
// other side itself, so that the pool's worker is let go and the test ends.
TEST(SplitSharedStream, TheBoundedReaderAheadWaitsAsThePoolKnows) {
  auto [first, other] = split_shared_stream(stream_of({rows(0, 1), rows(1, 1), rows(2, 1)}), SharedStreamCapacity::bounded(1));
  struct Slot {
    std::mutex mu;
    BoxStream<arrow::RecordBatch> stream;
  };
  auto second = std::make_shared<Slot>();
  second->stream = std::move(other);
  auto take = [second] {
    std::lock_guard lock(second->mu);
    return std::move(second->stream);
  };
  auto count = [](BoxStream<arrow::RecordBatch> s) {
    size_t n = 0;
    while (s) {
      auto item = s->next();
      if (!item || !*item) break;
      ++n;
    }
    return n;
  };
  rt::TaskPool pool(rt::TaskPool::Options{.parallelism = 1});
  auto a = rt::spawn_on(pool, [s = std::move(first), count]() mutable { return count(std::move(s)); });
  auto b = rt::spawn_on(pool, [take, count] { return count(take()); });
  const bool ended = a.wait_until(rt::now() + std::chrono::seconds(20));
  if (!ended) (void)count(take());
  EXPECT_TRUE(ended) << "the reader ahead held the pool's one worker";
  EXPECT_EQ(a.get().value(), 3u);
  EXPECT_EQ(b.get().value(), ended ? 3u : 0u);
}

// Both readers get every batch; one that goes away early never holds the other up.
TEST(SplitSharedStream, EachReaderGetsEveryBatchAndADroppedOneBlocksNothing) {
  auto [a, b] = split_shared_stream(stream_of({rows(0, 1), rows(1, 1), rows(2, 1), rows(3, 1)}), SharedStreamCapacity::bounded(1));
  std::vector<int32_t> seen_b;
  std::thread reader_b([&, b = std::move(b)]() mutable {
    for (;;) {
      auto item = b->next();
      ASSERT_TRUE(item);
      if (!*item) return;
      ReadBack rb;
      add_batch(rb, **item);
      seen_b.insert(seen_b.end(), rb.ids.begin(), rb.ids.end());
    }
  });
  // A takes two batches and fails (drops out): B still reads to the end.
  for (int i = 0; i < 2; ++i) {
    auto item = a->next();
    ASSERT_TRUE(item && item->has_value());
  }
  a.reset();
  reader_b.join();
  EXPECT_EQ(seen_b, iota_ids(0, 4));

  // A source error reaches both readers.
  auto failing = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [n = 0]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        if (n++ == 1) return std::unexpected(VimraError::io_from_message("source broke"));
        return std::optional<arrow::RecordBatch>(rows(0, 1));
      });
  auto [c, d] = split_shared_stream(std::move(failing), SharedStreamCapacity::bounded(1));
  EXPECT_TRUE(c->next());
  EXPECT_TRUE(d->next());
  auto ce = c->next();
  auto de = d->next();
  ASSERT_FALSE(ce);
  ASSERT_FALSE(de);
  // The half that pulled it gets the error itself, the other its copy with the same text.
  EXPECT_EQ(ce.error().kind(), VimraError::Kind::IO);
  EXPECT_EQ(de.error().kind(), VimraError::Kind::Cloned);
  EXPECT_NE(de.error().to_string().find("source broke"), std::string::npos);

  // A source with nothing in it ends both halves, unbounded or not.
  for (auto capacity : {SharedStreamCapacity::unbounded(), SharedStreamCapacity::bounded(1)}) {
    auto [e, f] = split_shared_stream(stream_of({}), capacity);
    for (auto* half : {&e, &f}) {
      auto end = (*half)->next();
      ASSERT_TRUE(end);
      EXPECT_FALSE(end->has_value());
    }
  }
}

// The halves of a (a, blob b, c) input: the data half's batches are (a, c), the blob half's
// (b), each under the input schema projected to them; a batch whose columns come in another
// order is projected by name. An input error reaches both halves as the SQL engine's external
// error with the error's text, and the end of the input ends both. Without a blob field there
// is no split and the input is left to be written as it is.
TEST(BlobSplit, HalvesKeepTheirColumnsAndCarryTheInputsErrorAsExternal) {
  auto blob = arrow::field("b", arrow::large_binary(), true, arrow::Metadata{{"vimra-schema:storage-class", "blob"}});
  auto in_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int32(), false), blob, arrow::field("c", arrow::int32(), false)});
  const Schema schema = Schema::try_from_arrow(*in_schema).value();
  auto batch = [&](int32_t v) {
    return arrow::RecordBatch::try_new(in_schema, {arrow::Int32Array::from_vector({v}),
                                                   arrow::LargeBinaryArray::from_strings({std::string(3, 'x')}),
                                                   arrow::Int32Array::from_vector({v + 100})})
        .value();
  };
  auto reordered = std::make_shared<arrow::Schema>(
      arrow::Fields{in_schema->field(2), in_schema->field(0), in_schema->field(1)});
  const arrow::RecordBatch other_order =
      arrow::RecordBatch::try_new(reordered, {arrow::Int32Array::from_vector({107}), arrow::Int32Array::from_vector({7}),
                                              arrow::LargeBinaryArray::from_strings({"yy"})})
          .value();
  std::vector<Result<std::optional<arrow::RecordBatch>>> items = {
      std::optional<arrow::RecordBatch>(batch(1)), std::optional<arrow::RecordBatch>(other_order),
      std::unexpected(VimraError::invalid_input("input broke"))};
  BoxStream<arrow::RecordBatch> input = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [items, i = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> { return items.at(i++); });
  auto halves = split_blob_stream(input, in_schema, schema.fields);
  ASSERT_TRUE(halves) << halves.error().to_string();
  ASSERT_TRUE(halves->has_value());
  EXPECT_EQ(input, nullptr);
  BlobSplitStream& data = *(*halves)->data;
  BlobSplitStream& blobs = *(*halves)->blobs;
  EXPECT_EQ(data.column_indices(), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(blobs.column_indices(), (std::vector<size_t>{1}));
  EXPECT_EQ(*data.schema(), *in_schema->project({0, 2}));
  EXPECT_EQ(*blobs.schema(), *in_schema->project({1}));
  EXPECT_EQ(data.size_hint(), (rt::SizeHint{0, std::nullopt}));
  for (int32_t v : {1, 7}) {
    SCOPED_TRACE(v);
    auto d = data.next();
    auto b = blobs.next();
    ASSERT_TRUE(d && *d) << (d ? "end" : d.error().to_string());
    ASSERT_TRUE(b && *b) << (b ? "end" : b.error().to_string());
    EXPECT_EQ(*(*d)->schema(), *data.schema());
    EXPECT_EQ(arrow::downcast<arrow::Int32Array>((*d)->column(0))->value(0), v);
    EXPECT_EQ(arrow::downcast<arrow::Int32Array>((*d)->column(1))->value(0), v + 100);
    ASSERT_EQ((*b)->num_columns(), 1u);
    EXPECT_EQ((*b)->schema()->field(0)->name(), "b");
  }
  for (BlobSplitStream* half : {&data, &blobs}) {
    auto e = half->next();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), sql::SqlErrorKind::External);
    EXPECT_NE(e.error().to_string().find("input broke"), std::string::npos) << e.error().to_string();
    auto end = half->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }

  // No blob field: no split, the input as it was.
  auto plain_schema = in_schema->project({0, 2});
  BoxStream<arrow::RecordBatch> plain = stream_of({});
  auto none = split_blob_stream(plain, plain_schema, Schema::try_from_arrow(*plain_schema).value().fields);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(plain, nullptr);
}

TEST(WriteFragmentsInternal, BlobColumnsGoToTheirOwnDataset) {
  auto blob_field = arrow::field("content", arrow::large_binary(), true,
                                 arrow::Metadata{{"vimra-schema:storage-class", "blob"}});
  auto arrow_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), blob_field});
  auto schema = Schema::try_from_arrow(*arrow_schema).value();
  ASSERT_EQ(schema.fields[1].storage_class, StorageClass::Blob);
  std::vector<arrow::RecordBatch> batches;
  for (int32_t s = 0; s < 30; s += 10) {
    std::vector<int32_t> ids;
    std::vector<std::string> blobs;
    for (int32_t r = s; r < s + 10; ++r) {
      ids.push_back(r);
      blobs.push_back(std::string(static_cast<size_t>(100 + r), 'b'));
    }
    batches.push_back(arrow::RecordBatch::try_new(arrow_schema, {arrow::Int32Array::from_vector(ids),
                                                                 arrow::LargeBinaryArray::from_strings(blobs)})
                          .value());
  }
  auto t = RowsTable::memory();
  WriteParams params;
  params.max_rows_per_file = 15;
  auto refused = write_fragments_internal(nullptr, *t.table.store, t.table.base, schema,
                                          index::batch_stream(arrow_schema, stream_of(batches)), params);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("The blob storage class requires move stable row ids"), std::string::npos);

  params.enable_move_stable_row_ids = true;
  auto written = write_fragments_internal(nullptr, *t.table.store, t.table.base, schema,
                                          index::batch_stream(arrow_schema, stream_of(batches)), params);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->default_fragments.size(), 2u);
  ASSERT_TRUE(written->blob.has_value());
  ASSERT_EQ(written->blob->first.size(), 2u);
  EXPECT_EQ(written->default_schema.fields.size(), 1u);
  EXPECT_EQ(written->blob->second.fields[0].name, "content");
  for (const auto& f : written->blob->first) {
    EXPECT_TRUE(t.table.store->exists(t.table.base.child("_blobs").child("data").child(f.files[0].path)).value());
    EXPECT_EQ(f.files[0].fields, (std::vector<int32_t>{1}));
  }
  EXPECT_EQ(written->default_fragments[0].physical_rows, 15u);
  EXPECT_EQ(written->blob->first[1].physical_rows, 15u);

  // An input that fails after its first batch fails the write, with the input's text, as
  // the IO error the half's external error becomes.
  BoxStream<arrow::RecordBatch> failing = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [first = batches[0], n = 0]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        if (n++ == 0) return std::optional<arrow::RecordBatch>(first);
        return std::unexpected(VimraError::invalid_input("input broke"));
      });
  auto broken = write_fragments_internal(nullptr, *t.table.store, t.table.base, schema,
                                         index::batch_stream(arrow_schema, std::move(failing)), params);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::IO);
  EXPECT_NE(broken.error().to_string().find("input broke"), std::string::npos) << broken.error().to_string();
}

// The columns a stream declares are checked against the schema the rows are stored under
// before its first batch is pulled, so an empty stream is refused as a full one is; a batch
// carrying a column its stream did not declare is refused when it arrives.
TEST(WriteFragmentsInternal, TheStreamsDeclaredColumnsAreCheckedBeforeItsFirstBatch) {
  auto declared = [](arrow::DataTypeRef id_type, bool extra) {
    arrow::Fields fields{arrow::field("id", std::move(id_type), false), arrow::field("file_path", arrow::utf8(), true),
                         arrow::field("text", arrow::utf8(), true)};
    if (extra) fields.push_back(arrow::field("extra", arrow::utf8(), true));
    return std::make_shared<arrow::Schema>(std::move(fields));
  };
  arrow::RecordBatch plain = rows(5, 3);
  arrow::RecordBatch with_extra =
      arrow::RecordBatch::try_new(declared(arrow::int32(), true),
                                  {plain.column(0), plain.column(1), plain.column(2),
                                   arrow::StringArray::from_strings({"a", "b", "c"})})
          .value();
  struct Case {
    const char* name;
    bool append;
    arrow::SchemaRef stream_schema;
    std::vector<arrow::RecordBatch> batches;
    size_t pulls;  // batches pulled (the end counts as one)
    std::string message;  // empty: written
  };
  for (const Case& c : std::vector<Case>{
           {"a new dataset, an empty stream declaring a column it lacks", false, declared(arrow::int32(), true), {},
            0, "Field extra not found"},
           {"an append whose stream declares another type", true, declared(arrow::int64(), false), {plain}, 0,
            "Attempt to project field by different types"},
           {"an append of a batch with a column its stream did not declare", true, declared(arrow::int32(), false),
            {with_extra}, 1, "Field extra not found"},
           {"an append of an empty stream of the dataset's columns", true, declared(arrow::int32(), false), {}, 1, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto t = RowsTable::memory();
    std::optional<Dataset> dataset;
    if (c.append) dataset = t.create({{rows(0, 5)}});
    auto files = [&] { return t.table.store->read_dir(t.table.base.child("data")).value_or(std::vector<std::string>{}); };
    const size_t files_before = files().size();
    auto pulls = std::make_shared<size_t>(0);
    auto source = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [pulls, batches = c.batches]() mutable -> Result<std::optional<arrow::RecordBatch>> {
          if ((*pulls)++ == batches.size()) return std::optional<arrow::RecordBatch>();
          return std::optional<arrow::RecordBatch>(batches[*pulls - 1]);
        });
    WriteParams params;
    params.mode = c.append ? WriteMode::Append : WriteMode::Create;
    auto r = write_fragments_internal(dataset ? &*dataset : nullptr, *t.table.store, t.table.base, t.schema,
                                      index::batch_stream(c.stream_schema, std::move(source)), params);
    EXPECT_EQ(*pulls, c.pulls);
    EXPECT_EQ(files().size(), files_before);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->default_fragments.empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Schema);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace vimra
