/*
 * Writes small in-memory batches through InsertBuilder into a temporary directory or an in-memory
 * store, then checks what a reader sees: versions, live ids, column values, row ids and addresses.
 * A refused write is usually checked twice, once by the kind and text of its error and once by
 * reopening the dataset to see that no version was added. Deletes go through delete_row_addresses,
 * with rows named by physical address rather than by a filter. Steps inside a test often build on
 * the version left by the step before, so inserting or moving a write shifts the version numbers
 * expected after it.
 */
#include "vimra/write/insert.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/delete.h"
#include "vimra/write/updater.h"
#include "vimra/write/write_settings.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/transaction/transaction_files.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

// The columns are id, file_path and text, in that order; batches built by hand on
// rows_arrow_schema() must list their arrays the same way.
Schema rows_schema() { return Schema::try_from_arrow(*rows_arrow_schema()).value(); }

// Runs one write and hands back its Result unchecked, so a test can expect a refusal as easily as
// a success. The schema describes the incoming batches, not the stored dataset; leave it out only
// when the batches come from rows().
Result<Dataset> insert(const std::string& uri, std::vector<arrow::RecordBatch> batches, WriteMode mode,
                       std::optional<Schema> schema = std::nullopt) {
  WriteParams params;
  params.mode = mode;
  return InsertBuilder(uri).with_params(params).execute(stream_of(std::move(batches)),
                                                        schema.value_or(rows_schema()));
}

// Loads the dataset from storage instead of trusting a handle a test already holds, so the result
// shows what was committed. An error here is also how tests prove that a refused create left no
// dataset.
Result<Dataset> open_latest(const std::string& uri) { return DatasetBuilder::from_uri(uri).load(); }

// One dataset is carried through the whole test: the create makes version 1, two appends make 2
// and 3, each refusal must leave it at 3, and the overwrite makes 4.
TEST(InsertBuilder, ModesAndTheirChecks) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/docs";

  // Append where nothing exists creates, with the cleanup settings.
  auto created = insert(uri, {rows(0, 10)}, WriteMode::Append);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->version(), 1u);
  // insert() does not touch WriteParams::auto_cleanup, so these two values are the defaults.
  // Params whose auto_cleanup is nullopt store neither key, as CleanupSettingsOfANewDataset
  // checks.
  EXPECT_EQ(created->manifest->config.at(kAutoCleanupIntervalKey), "20");
  EXPECT_EQ(created->manifest->config.at(kAutoCleanupOlderThanKey), "14days");

  // Append accepts a missing dataset, but Create does not accept an existing one. The next append
  // still gets version 2, so this refusal used up no version.
  auto again = insert(uri, {rows(0, 1)}, WriteMode::Create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::DatasetAlreadyExists);

  // Two batches in one stream make a single commit: 10 rows plus 3 plus 2 give 15 rows at version
  // 2. iota_ids excludes its end, so iota_ids(0, 15) means ids 0 to 14.
  auto appended = insert(uri, {rows(10, 3), rows(13, 2)}, WriteMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);
  EXPECT_EQ(appended->count_rows().value(), 15u);
  EXPECT_EQ(sorted_live_ids(*appended), iota_ids(0, 15));

  // Another column order, a nullable column left out and other nullability declarations
  // pass; the rows land under the dataset's field ids.
  auto reordered_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("file_path", arrow::utf8(), false), arrow::field("id", arrow::int32(), true)});
  // The batch declares id nullable although the dataset does not. That passes because the values
  // 15 and 16 hold no null; the table of refusals below sends the same declaration with a real
  // null in it.
  auto reordered = arrow::RecordBatch::try_new(reordered_schema, {arrow::StringArray::from_strings({"a", "b"}),
                                                                  arrow::Int32Array::from_vector({15, 16})})
                       .value();
  auto partial = insert(uri, {reordered}, WriteMode::Append, Schema::try_from_arrow(*reordered_schema).value());
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_EQ(sorted_live_ids(*partial), iota_ids(0, 17));

  // One append that must be refused. message is looked for as a part of the error text, so wording
  // around it may change without breaking the case.
  struct Refused {
    const char* name;
    arrow::RecordBatch batch;
    Kind kind;
    std::string message;
  };
  auto null_ids_schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), true)});
  auto reserved_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("_rowid", arrow::uint64(), true)});
  for (auto& c : std::vector<Refused>{
           {"nulls in a column the dataset declares non-nullable",
            arrow::RecordBatch::try_new(null_ids_schema, {arrow::Int32Array::from_optional({1, std::nullopt})}).value(),
            Kind::InvalidInput, "The column id is not nullable"},
       }) {
    SCOPED_TRACE(c.name);
    // The schema is taken from the batch itself, so the two agree with each other and the refusal
    // can only come from comparing the data with the dataset.
    auto r = insert(uri, {c.batch}, WriteMode::Append, Schema::try_from_arrow(*c.batch.schema()).value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    EXPECT_EQ(open_latest(uri)->version(), 3u);
  }

  // Data holding a column the given schema does not name is refused, not stored without it.
  for (const std::string& at : {uri, dir.path() + "/narrow"}) {
    // rows() always brings a text column, while the projected schema names only id and file_path.
    // The loop covers both routes an append can take: onto the existing dataset, and to a path
    // where the append would otherwise create one.
    auto narrower = insert(at, {rows(30, 2)}, WriteMode::Append, rows_schema().project({"id", "file_path"}).value());
    ASSERT_FALSE(narrower);
    EXPECT_EQ(narrower.error().kind(), Kind::Schema);
    EXPECT_NE(narrower.error().to_string().find("Field text not found"), std::string::npos)
        << narrower.error().to_string();
  }
  EXPECT_EQ(open_latest(uri)->version(), 3u);
  // The second path must not have become a dataset on the way to the error.
  EXPECT_FALSE(open_latest(dir.path() + "/narrow"));

  // A reserved top-level name is refused before any file is written.
  const std::string fresh = dir.path() + "/fresh";
  auto reserved = insert(fresh,
                         {arrow::RecordBatch::try_new(reserved_schema, {arrow::Int32Array::from_vector({1}),
                                                                        arrow::UInt64Array::from_vector({1})})
                              .value()},
                         WriteMode::Create, Schema::try_from_arrow(*reserved_schema).value());
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind(), Kind::InvalidInput);
  EXPECT_NE(reserved.error().to_string().find(
                "The column _rowid is a reserved name and cannot be used in a Vimra dataset"),
            std::string::npos)
      << reserved.error().to_string();
  // Looking for the data directory is stricter than failing to open the dataset: it shows that no
  // data file was started, not merely that no version was committed.
  EXPECT_FALSE(std::filesystem::exists(fresh + "/data"));

  // An overwrite drops the old rows from view but continues the version count, so this is version
  // 4 and holds ids 100 to 103 alone.
  auto overwritten = insert(uri, {rows(100, 4)}, WriteMode::Overwrite);
  ASSERT_TRUE(overwritten) << overwritten.error().to_string();
  EXPECT_EQ(overwritten->version(), 4u);
  EXPECT_EQ(sorted_live_ids(*overwritten), iota_ids(100, 104));
}

// An append whose struct column leaves out a nullable child, or names its children in
// another order, is stored as it comes, in every file version; a child left out reads as
// nulls for its rows, by scan and by take.
TEST(InsertBuilder, AnAppendedStructMayLeaveOutANullableChild) {
  const arrow::Fields both{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::int32(), true)};
  const arrow::Fields only_a{arrow::field("a", arrow::int32(), true)};
  // Only the children of s vary between writes. The field s itself stays nullable and under the
  // same name, so differences seen later come from the children.
  auto schema_with = [](const arrow::Fields& children) {
    return std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("s", arrow::struct_(children), true)});
  };
  // values holds one array per child, in the order of children, each as long as ids. The struct
  // gets no null buffer, so a null read back later stems from a missing child and not from a null
  // struct row.
  auto batch_of = [&](const arrow::Fields& children, std::vector<int32_t> ids, std::vector<arrow::ArrayRef> values) {
    auto s = arrow::StructArray::try_new(children, std::move(values), std::nullopt).value();
    return arrow::RecordBatch::try_new(schema_with(children), {arrow::Int32Array::from_vector(ids), s}).value();
  };
  // Each file version starts from an empty directory and gets the same three writes: both
  // children, then a alone, then b before a.
  for (VimraFileVersion version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1, VimraFileVersion::Legacy}) {
    SCOPED_TRACE(static_cast<int>(version));
    objstore::testing::TempDir dir;
    WriteParams params;
    params.data_storage_version = version;
    auto created = InsertBuilder(dir.path())
                       .with_params(params)
                       .execute(stream_of({batch_of(both, {0, 1}, {arrow::Int32Array::from_vector({1, 2}),
                                                                   arrow::Int32Array::from_vector({3, 4})})}),
                                Schema::try_from_arrow(*schema_with(both)).value());
    ASSERT_TRUE(created) << created.error().to_string();
    // The same params object is reused, so the appends ask for the file version the dataset was
    // created with.
    params.mode = WriteMode::Append;
    auto appended = InsertBuilder(dir.path())
                        .with_params(params)
                        .execute(stream_of({batch_of(only_a, {2, 3}, {arrow::Int32Array::from_vector({5, 6})})}),
                                 Schema::try_from_arrow(*schema_with(only_a)).value());
    ASSERT_TRUE(appended) << appended.error().to_string();
    // The children in another order land under their own names.
    const arrow::Fields swapped{arrow::field("b", arrow::int32(), true), arrow::field("a", arrow::int32(), true)};
    // The arrays follow the swapped fields, so b is 8 and a is 7. Matching children by position
    // instead of by name would read back a as 8 and b as 7.
    appended = InsertBuilder(dir.path())
                   .with_params(params)
                   .execute(stream_of({batch_of(swapped, {4}, {arrow::Int32Array::from_vector({8}),
                                                               arrow::Int32Array::from_vector({7})})}),
                            Schema::try_from_arrow(*schema_with(swapped)).value());
    ASSERT_TRUE(appended) << appended.error().to_string();

    // Scanned fragment by fragment, then taken by offset: a, then b (null where not written).
    std::vector<std::optional<int32_t>> a, b;
    // Adds the rows of one batch to a and b. A failed ASSERT returns from this lambda only, not
    // from the test, but the vectors then come up short and the final comparison fails as well.
    auto collect = [&](const arrow::RecordBatch& batch) {
      auto s = arrow::downcast<arrow::StructArray>(batch.column_by_name("s"));
      ASSERT_NE(s, nullptr);
      auto as = arrow::downcast<arrow::Int32Array>(s->column_by_name("a"));
      auto bs = arrow::downcast<arrow::Int32Array>(s->column_by_name("b"));
      ASSERT_TRUE(as && bs);
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        a.push_back(as->is_null(i) ? std::nullopt : std::optional<int32_t>(as->value(i)));
        b.push_back(bs->is_null(i) ? std::nullopt : std::optional<int32_t>(bs->value(i)));
      }
    };
    // Each fragment is opened with the dataset's full schema, not with the columns its own file
    // holds. That makes the reader of the second fragment supply the missing b.
    for (const auto& f : appended->get_fragments()) {
      auto reader = f.open(appended->manifest->schema, {});
      ASSERT_TRUE(reader) << reader.error().to_string();
      auto stream = reader->read_all(1024);
      ASSERT_TRUE(stream) << stream.error().to_string();
      // The stream yields futures of batches: next() reports its own failure, an empty optional
      // marks the end, and join waits for the batch, which can fail separately.
      for (;;) {
        auto next = (*stream)->next();
        ASSERT_TRUE(next) << next.error().to_string();
        if (!next->has_value()) break;
        auto batch = join(std::move(**next));
        ASSERT_TRUE(batch) << batch.error().to_string();
        collect(*batch);
      }
    }
    // The offsets run over all three writes, so take has to bring rows from differently shaped
    // structs together in one batch.
    const std::vector<uint64_t> offsets{0, 1, 2, 3, 4};
    auto taken = appended->take(offsets, std::make_shared<const Schema>(appended->manifest->schema));
    ASSERT_TRUE(taken) << taken.error().to_string();
    collect(*taken);
    using V = std::vector<std::optional<int32_t>>;
    // The five values appear twice, first from the scan and then from take. Ids 0 and 1 give a =
    // 1, 2 and b = 3, 4; ids 2 and 3 give a = 5, 6 with b null; id 4 gives a = 7 and b = 8.
    EXPECT_EQ(a, (V{1, 2, 5, 6, 7, 1, 2, 5, 6, 7}));
    EXPECT_EQ(b, (V{3, 4, std::nullopt, std::nullopt, 8, 3, 4, std::nullopt, std::nullopt, 8}));
  }
}

// The same inside a list: an appended list of structs that leaves out a nullable child of its
// item is written with the narrowed item, and reads give nulls for that child.
TEST(InsertBuilder, AnAppendedListOfStructsMayLeaveOutANullableChild) {
  const arrow::Fields both{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::int32(), true)};
  const arrow::Fields only_a{arrow::field("a", arrow::int32(), true)};
  auto schema_with = [](const arrow::Fields& children) {
    return std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("id", arrow::int32(), false),
                      arrow::field("l", arrow::list(arrow::field("item", arrow::struct_(children), true)), true)});
  };
  // One row per id, each a list of two structs.
  auto batch_of = [&](const arrow::Fields& children, std::vector<int32_t> ids, std::vector<arrow::ArrayRef> values) {
    auto items = arrow::StructArray::try_new(children, std::move(values), std::nullopt).value();
    std::vector<int32_t> offsets;
    // There is one more offset than there are rows, and each row takes two items: one id gives
    // offsets 0 and 2, so every child array needs two values per id.
    for (size_t i = 0; i <= ids.size(); ++i) offsets.push_back(static_cast<int32_t>(2 * i));
    auto list = arrow::ListArray::try_new(arrow::field("item", arrow::struct_(children), true),
                                          arrow::Buffer::from_vector(std::move(offsets)), items, std::nullopt)
                    .value();
    return arrow::RecordBatch::try_new(schema_with(children), {arrow::Int32Array::from_vector(ids), list}).value();
  };
  for (VimraFileVersion version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    objstore::testing::TempDir dir;
    WriteParams params;
    params.data_storage_version = version;
    auto created = InsertBuilder(dir.path())
                       .with_params(params)
                       .execute(stream_of({batch_of(both, {0}, {arrow::Int32Array::from_vector({1, 2}),
                                                                arrow::Int32Array::from_vector({3, 4})})}),
                                Schema::try_from_arrow(*schema_with(both)).value());
    ASSERT_TRUE(created) << created.error().to_string();
    params.mode = WriteMode::Append;
    auto appended = InsertBuilder(dir.path())
                        .with_params(params)
                        .execute(stream_of({batch_of(only_a, {1}, {arrow::Int32Array::from_vector({5, 6})})}),
                                 Schema::try_from_arrow(*schema_with(only_a)).value());
    ASSERT_TRUE(appended) << appended.error().to_string();

    // The scanner takes shared ownership of a const dataset, hence the copy of the handle. No
    // columns are chosen, and the item struct must still come back with both children.
    Scanner scan(std::make_shared<const Dataset>(*appended));
    auto stream = scan.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto batches = sql::collect(**stream);
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::vector<std::optional<int32_t>> a, b;
    for (const auto& batch : *batches) {
      auto lists = arrow::downcast<arrow::ListArray>(batch.column_by_name("l"));
      ASSERT_NE(lists, nullptr);
      auto items = arrow::downcast<arrow::StructArray>(lists->values());
      ASSERT_NE(items, nullptr);
      auto as = arrow::downcast<arrow::Int32Array>(items->column_by_name("a"));
      auto bs = arrow::downcast<arrow::Int32Array>(items->column_by_name("b"));
      ASSERT_TRUE(as && bs);
      for (int64_t row = 0; row < lists->length(); ++row) {
        // Items are reached through each row's offsets, because the values of a list array may
        // hold entries that belong to no row.
        for (int64_t i = lists->value_offset(row); i < lists->value_offset(row + 1); ++i) {
          a.push_back(as->is_null(i) ? std::nullopt : std::optional<int32_t>(as->value(i)));
          b.push_back(bs->is_null(i) ? std::nullopt : std::optional<int32_t>(bs->value(i)));
        }
      }
    }
    using V = std::vector<std::optional<int32_t>>;
    // The create wrote one row with items (1, 3) and (2, 4); the append wrote one row with a = 5
    // and 6 and no b, which must read as two nulls.
    EXPECT_EQ(a, (V{1, 2, 5, 6}));
    EXPECT_EQ(b, (V{3, 4, std::nullopt, std::nullopt}));
  }
}

// An append keeps the dataset's own choice of stable row ids, whatever the caller asks.
TEST(InsertBuilder, AnAppendFollowsTheDatasetsStableRowIds) {
  for (bool stable : {true, false}) {
    SCOPED_TRACE(stable);
    objstore::testing::TempDir dir;
    WriteParams params;
    params.enable_move_stable_row_ids = stable;
    ASSERT_TRUE(InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(0, 3)}), rows_schema()));
    params.mode = WriteMode::Append;
    // The append asks for the opposite of what the dataset was created with. If the caller's value
    // won, old and new fragments would disagree about having row ids.
    params.enable_move_stable_row_ids = !stable;
    auto d = InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(3, 2)}), rows_schema());
    ASSERT_TRUE(d) << d.error().to_string();
    // The setting shows in two places that must agree: the flag in the manifest and the row id
    // metadata of each fragment, the appended one included.
    EXPECT_EQ((d->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0, stable);
    for (const auto& f : *d->manifest->fragments) EXPECT_EQ(f.row_id_meta.has_value(), stable) << f.id;
    EXPECT_EQ(sorted_live_ids(*d), iota_ids(0, 5));
  }
}

// The cleanup settings a new dataset stores: none when unset, the age with its fraction of
// a second; a negative age is refused and nothing is committed.
TEST(InsertBuilder, CleanupSettingsOfANewDataset) {
  using namespace std::chrono_literals;
  // Pairs one cleanup setting with what the new dataset's config must hold, or with a refusal.
  // older_than left empty means that neither key may appear.
  struct Case {
    const char* name;
    std::optional<AutoCleanupParams> cleanup;
    std::optional<std::string> older_than;  // none: no entries
    bool refused;
  };
  // 1500 ms is stored as whole seconds plus the rest, "1s 500ms". Zero is a real age, stored as
  // "0s", and is not treated like unset; only the negative age is refused.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, false},
      {"a second and a half", AutoCleanupParams{5, 1500ms}, "1s 500ms", false},
      {"zero", AutoCleanupParams{5, 0s}, "0s", false},
      {"negative", AutoCleanupParams{5, -1s}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    objstore::testing::TempDir dir;
    WriteParams params;
    params.auto_cleanup = c.cleanup;
    auto d = InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(0, 2)}), rows_schema());
    // The write carries good rows, so the age alone makes it fail. The path must then not open as
    // a dataset.
    if (c.refused) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), Kind::InvalidInput);
      EXPECT_NE(d.error().to_string().find("Source duration value is out of range for the target type"),
                std::string::npos);
      EXPECT_FALSE(open_latest(dir.path()));
      continue;
    }
    ASSERT_TRUE(d) << d.error().to_string();
    const auto& config = d->manifest->config;
    // The interval and the age are written together or not at all.
    EXPECT_EQ(config.contains(kAutoCleanupIntervalKey), c.older_than.has_value());
    if (c.older_than) {
      EXPECT_EQ(config.at(kAutoCleanupIntervalKey), "5");
      EXPECT_EQ(config.at(kAutoCleanupOlderThanKey), *c.older_than);
    } else {
      EXPECT_FALSE(config.contains(kAutoCleanupOlderThanKey));
    }
  }
}

// The write's transaction carries the params' own properties map, shared, not a copy.
TEST(InsertBuilder, TheTransactionSharesTheParamsProperties) {
  objstore::testing::TempDir dir;
  WriteParams params;
  params.transaction_properties = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"who", "indexer"}});
  // The context is resolved and the transaction built by hand, with an empty FragmentWriteResult,
  // so the transaction can be looked at without streaming any rows.
  auto ctx = InsertBuilder(dir.path()).with_params(params).resolve_context();
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  auto transaction = InsertBuilder::build_transaction(rows_schema(), FragmentWriteResult{}, *ctx);
  ASSERT_TRUE(transaction) << transaction.error().to_string();
  // Compares the two pointers and not the contents, since an equal copy of the map would pass a
  // comparison by value.
  EXPECT_EQ(transaction->transaction_properties.get(), params.transaction_properties.get());
}

// 15 sets the four lowest bits and 16 is the next bit alone. An append must get past the flag
// check with the first and be stopped by it with the second.
TEST(InsertBuilder, WriterFlagsAboveTheKnownOnesAreRefused) {
  objstore::testing::TempDir dir;
  auto d = insert(dir.path(), {rows(0, 2)}, WriteMode::Create).value();
  for (uint64_t flags : {15u, 16u}) {
    SCOPED_TRACE(flags);
    // The manifest is shared and const, so it is copied, changed and put into a second handle.
    // Only this handle in memory carries the changed flags; the stored manifest keeps its own.
    auto m = *d.manifest;
    m.writer_feature_flags = flags;
    Dataset flagged = d;
    flagged.manifest = std::make_shared<const table_format::Manifest>(m);
    WriteParams params;
    params.mode = WriteMode::Append;
    // The builder is given the dataset object and not its uri. Opening by uri would load the
    // stored manifest, and the changed flags would not be seen.
    auto r = InsertBuilder(std::make_shared<const Dataset>(flagged))
                 .with_params(params)
                 .execute(stream_of({rows(2, 1)}), rows_schema());
    // Only a refusal that names the flags counts. Any other outcome of the append with flags 15 is
    // left open, so the check stays about the flags.
    const bool refused_by_flags = !r && r.error().to_string().find("Flags: 16") != std::string::npos;
    EXPECT_EQ(refused_by_flags, flags == 16) << (r ? std::string("ok") : r.error().to_string());
  }
}

// A stream that fails after some batches commits nothing, in both modes.
TEST(InsertBuilder, AFailingStreamLeavesNoNewVersion) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/t";
  // Each call returns a new stream with its own counter, since a stream can be consumed only once
  // and the test needs one per mode. n is raised before it is used: the batches start at ids 110
  // and 120, and the third pull returns the error.
  auto failing = [] {
    return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [n = 0]() mutable -> Result<std::optional<arrow::RecordBatch>> {
          if (n == 2) return std::unexpected(VimraError::io_from_message("the source went away"));
          ++n;
          return std::optional<arrow::RecordBatch>(rows(100 + n * 10, 10));
        });
  };
  WriteParams params;
  // With at most ten rows a file, the two good batches amount to two full files of rows before the
  // error arrives. The commit must still not happen.
  params.max_rows_per_file = 10;
  auto created = InsertBuilder(uri).with_params(params).execute(failing(), rows_schema());
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("the source went away"), std::string::npos);
  // The error kind matters: DatasetNotFound says that no version exists, where another kind could
  // mean a dataset that is there but broken.
  auto none = open_latest(uri);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::DatasetNotFound);

  ASSERT_TRUE(insert(uri, {rows(0, 5)}, WriteMode::Create));
  // The params are reused with only the mode changed, so the append meets the same file limit on a
  // dataset that already has version 1.
  params.mode = WriteMode::Append;
  auto appended = InsertBuilder(uri).with_params(params).execute(failing(), rows_schema());
  ASSERT_FALSE(appended);
  auto after = open_latest(uri).value();
  EXPECT_EQ(after.version(), 1u);
  EXPECT_EQ(sorted_live_ids(after), iota_ids(0, 5));
}

// A new dataset with a blob column gets stable row ids and a `_blobs` dataset of its own.
// Text that is not UTF-8 (stray bytes, an encoded surrogate, a cut sequence) is refused,
// naming the column, in a later batch too; the table stays at its version.
TEST(InsertBuilder, TextThatIsNotUtf8IsRefused) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/docs";
  ASSERT_TRUE(insert(uri, {rows(0, 10)}, WriteMode::Create));
  // The second text is joined from two literals because a hex escape takes in every hex digit that
  // follows it, and b is one: written together, \x80b would be a single escape.
  for (std::string bad : {std::string("\xff\xfe"), std::string("a\xed\xa0\x80") + "b", std::string("caf\xc3")}) {
    // The lengths 2, 5 and 4 tell the cases apart without printing bytes that are not valid text.
    SCOPED_TRACE(bad.size());
    std::vector<int32_t> ids{100, 101};
    auto batch = arrow::RecordBatch::try_new(rows_arrow_schema(),
                                             {arrow::Int32Array::from_vector(ids), arrow::StringArray::from_strings({"p", "q"}),
                                              arrow::StringArray::from_strings({"fine", bad})})
                     .value();
    // The bad text is in the second batch, after five good rows. The error names row 1, which is
    // its row within that batch; counted over the whole stream it would be row 6.
    auto refused = insert(uri, {rows(10, 5), batch}, WriteMode::Append);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
    EXPECT_NE(refused.error().to_string().find("The column text holds text that is not valid UTF-8 (row 1"),
              std::string::npos)
        << refused.error().to_string();
    auto latest = open_latest(uri);
    ASSERT_TRUE(latest);
    // Still version 1 with ten rows, so the five good rows of the first batch were not stored
    // either.
    EXPECT_EQ(latest->version(), 1u);
    EXPECT_EQ(latest->count_rows().value(), 10u);
  }
}

// Text nested in lists and structs is held to the same rule, the row named being the
// column's row; a value under a null struct row is no text of the table and passes.
TEST(InsertBuilder, TextNestedInListsAndStructsThatIsNotUtf8IsRefused) {
  objstore::testing::TempDir dir;
  const arrow::Fields meta_fields{arrow::field("name", arrow::utf8(), true), arrow::field("n", arrow::int32(), true)};
  const auto arrow_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8(), true)), true),
                    arrow::field("meta", arrow::struct_(meta_fields), true)});
  const Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  // Three rows: tags [t0], [t1, t2], [t3]; meta names m0, m1, m2.
  auto batch_of = [&](std::vector<std::string> tags, std::vector<std::string> names, std::array<bool, 3> meta_valid) {
    // Built unchecked: the checked form refuses items that are not UTF-8 itself.
    arrow::ArrayData lists;
    lists.type = arrow::list(arrow::field("item", arrow::utf8(), true));
    lists.length = 3;
    // Row i owns the items from offset i up to offset i + 1, so row 1 owns items 1 and 2 and the
    // other rows own one item each.
    lists.buffers = {arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 3, 4})};
    lists.children = {arrow::StringArray::from_strings(tags)->data()};
    auto list = std::make_shared<const arrow::ListArray>(std::move(lists));
    // The null buffer hides a struct row but leaves the child's value in place. This is how a text
    // that is not UTF-8 can sit under a null row.
    auto meta = arrow::StructArray::try_new(
                    meta_fields, {arrow::StringArray::from_strings(names), arrow::Int32Array::from_vector({0, 1, 2})},
                    arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(meta_valid)))
                    .value();
    return arrow::RecordBatch::try_new(arrow_schema, {arrow::Int32Array::from_vector({0, 1, 2}), list, meta}).value();
  };
  const std::string bad = "x\xff";
  // The row named is that of the top-level column: the bad tag is item 2 of the values, but it
  // belongs to list row 1. The byte is counted from 0 within the text, so in "x\xff" the offending
  // byte is byte 1.
  const struct {
    const char* what;
    arrow::RecordBatch batch;
    const char* refusal;  // empty: written
  } cases[] = {
      {"a list item", batch_of({"t0", "t1", bad, "t3"}, {"m0", "m1", "m2"}, {true, true, true}),
       "The column tags holds text that is not valid UTF-8 (row 1, byte 1)"},
      {"a struct field", batch_of({"t0", "t1", "t2", "t3"}, {"m0", "m1", bad}, {true, true, true}),
       "The column meta holds text that is not valid UTF-8 (row 2, byte 1)"},
      {"under a null struct row", batch_of({"t0", "t1", "t2", "t3"}, {bad, "m1", "m2"}, {false, true, true}), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes to a path of its own, so a failed open after a refusal speaks about that
    // write alone.
    const std::string uri = dir.path() + "/t" + std::to_string(n++);
    // Null struct rows need file version 2.1: a format 2.0 struct column has no validity.
    WriteParams params;
    params.mode = WriteMode::Create;
    params.data_storage_version = VimraFileVersion::V2_1;
    auto written = InsertBuilder(uri).with_params(params).execute(stream_of({c.batch}), schema);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
      // The null struct row reads back as null.
      Scanner scan(std::make_shared<const Dataset>(*written));
      auto stream = scan.into_stream();
      ASSERT_TRUE(stream) << stream.error().to_string();
      auto batches = sql::collect(**stream);
      // The size is asserted first because the lines below index the first batch and expect all
      // three rows in it.
      ASSERT_TRUE(batches && batches->size() == 1);
      const auto& meta = *(*batches)[0].column_by_name("meta");
      EXPECT_TRUE(meta.is_null(0));
      EXPECT_FALSE(meta.is_null(1));
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), Kind::InvalidInput);
    EXPECT_NE(written.error().to_string().find(c.refusal), std::string::npos) << written.error().to_string();
    EXPECT_FALSE(open_latest(uri));
  }
}

// Marking content with the storage class "blob" splits the write: the main dataset keeps its rows,
// and the blob dataset gets rows of its own that must match them in number. Later steps check two
// limits this brings, on computing new columns and on column order in appends.
TEST(InsertBuilder, BlobColumnsAreCommittedToTheBlobDataset) {
  objstore::testing::TempDir dir;
  auto arrow_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("content", arrow::large_binary(), true,
                                 arrow::Metadata{{"vimra-schema:storage-class", "blob"}})});
  auto batch = arrow::RecordBatch::try_new(arrow_schema, {arrow::Int32Array::from_vector({0, 1, 2}),
                                                          arrow::LargeBinaryArray::from_strings({"x", "yy", "zzz"})})
                   .value();
  WriteParams params;
  auto d = InsertBuilder(dir.path())
               .with_params(params)
               .execute(stream_of({batch}), Schema::try_from_arrow(*arrow_schema).value());
  ASSERT_TRUE(d) << d.error().to_string();
  // The params do not set enable_move_stable_row_ids; the flag must be there all the same because
  // of the blob column.
  EXPECT_NE(d->manifest->reader_feature_flags & table_format::kFeatureStableRowIds, 0u);
  EXPECT_EQ(sorted_live_ids(*d), iota_ids(0, 3));
  // Two checks are needed, since the call can fail and can also succeed with an empty optional for
  // a dataset that has no blobs.
  auto blobs = d->open_blob_dataset();
  ASSERT_TRUE(blobs) << blobs.error().to_string();
  ASSERT_TRUE(blobs->has_value());
  EXPECT_EQ((*blobs)->count_rows().value(), 3u);

  // New columns cannot be computed from a scan of the blob column; other columns can be read.
  auto whole = d->get_fragments()[0].updater(std::nullopt, std::nullopt, std::nullopt);
  // No columns are named in the updater call, so it asks for all of them, content included, and
  // that is what gets refused.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), Kind::NotSupported);
  EXPECT_NE(whole.error().to_string().find("adding columns whose value depends on scanning non-default storage"),
            std::string::npos)
      << whole.error().to_string();
  EXPECT_TRUE(d->get_fragments()[0].updater(std::vector<std::string>{"id"}, std::nullopt, std::nullopt));

  // With a blob dataset an append must bring the columns in the dataset's order.
  auto swapped_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("content", arrow::large_binary(), true,
                                 arrow::Metadata{{"vimra-schema:storage-class", "blob"}}),
                    arrow::field("id", arrow::int32(), false)});
  auto swapped = arrow::RecordBatch::try_new(swapped_schema, {arrow::LargeBinaryArray::from_strings({"w"}),
                                                              arrow::Int32Array::from_vector({3})})
                     .value();
  params.mode = WriteMode::Append;
  auto reordered = InsertBuilder(dir.path())
                       .with_params(params)
                       .execute(stream_of({swapped}), Schema::try_from_arrow(*swapped_schema).value());
  // ModesAndTheirChecks appends its columns in reverse order and succeeds. Here the same kind of
  // reordering must give SchemaMismatch and leave the version as it was.
  ASSERT_FALSE(reordered);
  EXPECT_EQ(reordered.error().kind(), Kind::SchemaMismatch) << reordered.error().to_string();
  EXPECT_EQ(DatasetBuilder::from_uri(dir.path()).load().value().version(), d->version());
}

// Deletes by address from three fragments at once, then checks the result from three sides: the
// version, the recorded transaction and the rows still readable.
TEST(DeleteRows, OneVersionForDeletesOverThreeFragments) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path();
  WriteParams params;
  // Thirty rows at ten a file give fragments 0, 1 and 2, holding ids 0 to 9, 10 to 19 and 20 to
  // 29.
  params.max_rows_per_file = 10;
  auto d = InsertBuilder(uri).with_params(params).execute(stream_of({rows(0, 30)}), rows_schema()).value();
  ASSERT_EQ(d.manifest->fragments->size(), 3u);
  const uint64_t before = d.version();

  // Rows 2 and 5 of fragment 0, every row of fragment 1, row 9 of fragment 2.
  RoaringBitmap64 addresses;
  // An address has the fragment id in its upper 32 bits and the row's offset within the fragment
  // in the lower 32. (2 << 32) | 9 is therefore the tenth row of fragment 2, which has id 29.
  for (uint64_t a : {2ull, 5ull, (2ull << 32) | 9}) addresses.add(a);
  for (uint64_t r = 0; r < 10; ++r) addresses.add((1ull << 32) | r);
  // The addresses alone decide which rows go; the predicate is text to be recorded with the
  // delete. The call also moves d itself on to the new version, as the next check shows.
  auto status = delete_row_addresses(d, addresses, "file_path = 'C:\\docs\\file1.pdf'");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(d.version(), before + 1);
  auto reopened = open_latest(uri).value();
  EXPECT_EQ(reopened.version(), before + 1);
  // Fragment 1 has no live row left and drops out of the manifest, instead of staying with all its
  // rows marked deleted.
  ASSERT_EQ(reopened.manifest->fragments->size(), 2u);

  // Reads back the transaction stored for this version. The emptied fragment must be listed by id
  // as deleted, and the two that lost only some rows as updated.
  auto txn = load_version_transaction(reopened.parts(), *reopened.manifest);
  ASSERT_TRUE(txn) << txn.error().to_string();
  const auto* del = std::get_if<op::Delete>(&txn->second->operation.kind);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->predicate, "file_path = 'C:\\docs\\file1.pdf'");
  EXPECT_EQ(del->deleted_fragment_ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(del->updated_fragments.size(), 2u);

  std::vector<int32_t> expected;
  // The loop skips ids 2, 5 and 29 and the whole of 10 to 19, which leaves 17 of the 30 rows.
  for (int32_t r = 0; r < 30; ++r)
    if (r != 2 && r != 5 && r != 29 && (r < 10 || r >= 20)) expected.push_back(r);
  EXPECT_EQ(sorted_live_ids(reopened), expected);
  EXPECT_EQ(reopened.count_rows().value(), expected.size());
}

// Two writers delete disjoint rows of one fragment: each commits or is told to retry, and
// once both are through exactly their rows are gone.
TEST(DeleteRows, ConcurrentDisjointDeletesOfOneFragment) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path();
  ASSERT_TRUE(insert(uri, {rows(0, 20)}, WriteMode::Create));
  // The table has a single fragment with id 0, so an address, an offset and an id are all the same
  // number here.
  std::vector<std::vector<uint64_t>> sets = {{1, 3, 5}, {2, 4, 6, 18}};
  std::vector<int> conflicts(2, 0);
  // Each thread writes only to its own slot, and the main thread reads the slots after both joins,
  // so no lock is needed.
  std::vector<std::string> failures(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it, and then ends its life, while the
    // threads may still be running.
    threads.emplace_back([&, t] {
      for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt opens the dataset again. A retry from the old handle would start from the
        // version that has just lost the race.
        auto d = open_latest(uri);
        if (!d) {
          failures[t] = d.error().to_string();
          return;
        }
        RoaringBitmap64 addresses;
        for (uint64_t a : sets[t]) addresses.add(a);
        auto r = delete_row_addresses(*d, addresses, "x");
        if (r) return;
        // Only a retryable conflict leads to another attempt; any other error ends the thread and
        // is reported after the join.
        if (r.error().kind() != Kind::RetryableCommitConflict) {
          failures[t] = r.error().to_string();
          return;
        }
        ++conflicts[t];
      }
      failures[t] = "no attempt committed";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  auto d = open_latest(uri).value();
  std::vector<int32_t> expected;
  for (int32_t r = 0; r < 20; ++r)
    if (std::find(sets[0].begin(), sets[0].end(), r) == sets[0].end() &&
        std::find(sets[1].begin(), sets[1].end(), r) == sets[1].end())
      expected.push_back(r);
  EXPECT_EQ(sorted_live_ids(d), expected);
  // The create plus one commit per writer make three versions, so an attempt that met a conflict
  // must not have left a version behind.
  EXPECT_EQ(d.version(), 3u);
}

TEST(WriteSettingsTest, AutoMigrationSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // An unset variable turns migration on, while one set to the empty string turns it off. Letter
  // case does not matter, surrounding space is not trimmed, and a value that is not valid text
  // counts as on.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"1", true},
                                         {"Y", true},
                                         {"On", true},
                                         {"YES", true},
                                         {"true", true},
                                         {std::string("\xff"), true},
                                         {"", false},
                                         {"0", false},
                                         {"off", false},
                                         {" true", false}}) {
    // Each settings record answers for itself, in any order, within one process.
    EXPECT_EQ(WriteSettings{c.value}.auto_migration_enabled(), c.on) << c.value.value_or("<unset>");
  }
  // The process's settings are read once and kept.
  const WriteSettings first = WriteSettings::from_process();
  ::setenv("VIMRA_AUTO_MIGRATION", first.auto_migration == "no" ? "yes" : "no", 1);
  // The variable was just set to something other than the value first read, so an equal answer
  // shows that the environment is not read a second time.
  EXPECT_EQ(WriteSettings::from_process().auto_migration, first.auto_migration);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// Collects the row ids of all fragments, in the order get_fragments gives them. Only the id column
// is read, because the row ids come from the open option and not from a column. A fragment that
// fails is reported and skipped, so the result may be short; callers should check its size.
std::vector<std::optional<uint64_t>> row_ids_of(const Dataset& d) {
  FragmentOpenOptions options;
  options.with_row_id = true;
  std::vector<std::optional<uint64_t>> out;
  for (const auto& f : d.get_fragments()) {
    auto reader = f.open(d.manifest->schema.project({"id"}).value(), options);
    // EXPECT with an explicit continue is used because ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader) continue;
    auto back = read_back(reader->read_all(100), reader->output_schema());
    EXPECT_TRUE(back) << back.error().to_string();
    if (back) out.insert(out.end(), back->row_ids.begin(), back->row_ids.end());
  }
  return out;
}

// With stable row ids, an Overwrite numbers fragments from 0 again: a session that read the
// old fragment 0 must not hand its row ids to the new one.
TEST(InsertBuilder, StableRowIdsAfterAnOverwriteInOneSession) {
  objstore::testing::TempDir dir;
  auto session = Session::new_default();
  WriteParams params;
  // Both writes share this session, so whatever it remembers about the first dataset's fragment 0
  // is still there when the second fragment 0 is read.
  params.session = session;
  params.enable_move_stable_row_ids = true;
  auto d = InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(0, 5)}), rows_schema());
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_NE(d->manifest->reader_feature_flags & table_format::kFeatureStableRowIds, 0u);
  // This read is part of the setup as well as a check: it lets the session see the old fragment's
  // row ids before the overwrite.
  EXPECT_EQ(row_ids_of(*d), (std::vector<std::optional<uint64_t>>{0, 1, 2, 3, 4}));

  params.mode = WriteMode::Overwrite;
  auto o = InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(10, 3)}), rows_schema());
  ASSERT_TRUE(o) << o.error().to_string();
  auto ids = row_ids_of(*o);
  // The size is asserted before ids[0] is used, since row_ids_of can return fewer entries than
  // there are rows.
  ASSERT_EQ(ids.size(), 3u);
  // The old fragment's first row id was 0. The test asks only that the new one differs and does
  // not fix the number it gets.
  EXPECT_NE(ids[0], std::optional<uint64_t>(0));
  EXPECT_EQ(sorted_live_ids(*o), iota_ids(10, 13));
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// No column is nullable, and each vector holds exactly 768 floats.
arrow::SchemaRef documents_schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 768), false),
      arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
      arrow::field("modified_time", arrow::uint64(), false)});
}

// Every value follows from the row number r, so a row read back can be traced to its origin. Row 5
// has 5.005 at vector position 5, file1.pdf as its path (5 / 4 is 1), its number padded on the
// left to 750 characters, and a time ending in 5.
arrow::RecordBatch documents(int start, int n) {
  std::vector<float> v;
  std::vector<std::string> paths, texts;
  std::vector<uint64_t> times;
  for (int r = start; r < start + n; ++r) {
    for (int d = 0; d < 768; ++d) v.push_back(static_cast<float>(r) + static_cast<float>(d) / 1000.0f);
    paths.push_back(fmt::format("/home/me/Documents/file{}.pdf", r / 4));
    texts.push_back(fmt::format("{:>750}", r));
    times.push_back(1'700'000'000u + static_cast<uint64_t>(r));
  }
  // A fixed-size list has no offsets: v holds n times 768 floats in a row, and row i starts at i *
  // 768.
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), 768,
                                                arrow::Float32Array::from_vector(v), std::nullopt)
                 .value();
  return arrow::RecordBatch::try_new(documents_schema(), {vec, arrow::StringArray::from_strings(paths),
                                                          arrow::StringArray::from_strings(texts),
                                                          arrow::UInt64Array::from_vector(times)})
      .value();
}

// The row number a documents row was made from, read back from its vector and its text.
void expect_rows(const arrow::RecordBatch& b, const std::vector<int>& rows) {
  // A differing row count returns early, before the loop could read past the end of the batch.
  ASSERT_EQ(b.num_rows(), static_cast<int64_t>(rows.size()));
  auto vec = arrow::downcast<arrow::FixedSizeListArray>(b.column_by_name("vector"));
  auto values = arrow::downcast<arrow::Float32Array>(vec->values());
  auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
  for (size_t i = 0; i < rows.size(); ++i) {
    // The list array may be a slice, whose offset counts rows; each row is 768 floats in the child
    // array. Position 5 was written as r + 5 / 1000, hence the 0.005 expected below.
    const int64_t at = (vec->offset() + static_cast<int64_t>(i)) * 768;
    EXPECT_FLOAT_EQ(values->value(at + 5), static_cast<float>(rows[i]) + 0.005f);
    EXPECT_EQ(std::string(texts->value(static_cast<int64_t>(i))), fmt::format("{:>750}", rows[i]));
  }
}

// The parameter picks the store: true for a directory on disk, false for the in-memory table.
class DocumentsRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(DocumentsRoundTrip, AppendedRowsReadBackEveryWay) {
  objstore::testing::TempDir dir;
  RowsTable mem = RowsTable::memory();
  WriteParams params;
  std::string uri = dir.path();
  // The in-memory table is reachable only through its own uri, store params and commit handler
  // together, so all three have to be passed on.
  if (!GetParam()) {
    uri = mem.table.uri;
    params.store_params = mem.table.params;
    params.commit_handler = mem.table.handler;
  }
  auto schema = Schema::try_from_arrow(*documents_schema()).value();
  // Two batches of one row make fragment 0, and the append makes fragment 1 from rows 2 to 31. In
  // fragment 1, the row at offset k is therefore row k + 2.
  auto d = InsertBuilder(uri).with_params(params).execute(stream_of({documents(0, 1), documents(1, 1)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  params.mode = WriteMode::Append;
  d = InsertBuilder(uri).with_params(params).execute(stream_of({documents(2, 30)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->count_rows().value(), 32u);

  // Rows 3 and 4 of the appended fragment (rows 5 and 6) go; reopen to read the committed state.
  RoaringBitmap64 gone;
  gone.add((1ull << 32) | 3);
  gone.add((1ull << 32) | 4);
  ASSERT_TRUE(delete_row_addresses(*d, gone, "file_path = '/home/me/Documents/file1.pdf'"));
  DatasetBuilder reopen = DatasetBuilder::from_uri(uri);
  // The calls change reopen itself, so the value returned by the chain can be dropped.
  if (!GetParam()) reopen.with_store_params(mem.table.params).with_commit_handler(mem.table.handler);
  Dataset again = reopen.load().value();
  auto fragments = again.get_fragments();
  ASSERT_EQ(fragments.size(), 2u);
  FragmentOpenOptions options;
  options.with_row_id = true;
  options.with_row_address = true;
  // Row ids and addresses are asked for in every read, because add_batch picks them out of the
  // batches further down.
  auto reader = fragments[1].open(schema, options);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // take_as_batch wants a shared const reader, so the reader is moved into one and used through it
  // from here on.
  auto shared = std::make_shared<const FragmentReader>(std::move(*reader));

  // Drains a stream of batch futures. On a failure it records the error and returns what it has,
  // and expect_rows then also fails on the row count.
  auto collect = [&](Result<BatchFutureStream> s) {
    std::vector<arrow::RecordBatch> out;
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return out;
    for (;;) {
      auto f = (*s)->next();
      EXPECT_TRUE(f);
      if (!f || !*f) return out;
      auto b = join(std::move(**f));
      EXPECT_TRUE(b) << b.error().to_string();
      if (!b) return out;
      out.push_back(std::move(*b));
    }
  };
  // Joins the batches into one, so that expect_rows does not depend on where a read cut them.
  auto joined = [&](std::vector<arrow::RecordBatch> bs) {
    return arrow::compute::concat_batches(shared->output_schema(), bs).value();
  };
  std::vector<int> live_all;
  for (int r = 2; r < 32; ++r)
    if (r != 5 && r != 6) live_all.push_back(r);
  expect_rows(joined(collect(shared->read_all(7))), live_all);
  // The bounds are physical offsets, end excluded: offsets 2 to 5 hold rows 4, 5, 6 and 7, and the
  // deleted 5 and 6 drop out.
  expect_rows(joined(collect(shared->read_range(2, 6, 100))), {4, 7});
  // Here the bounds count live rows only. The live order is 2, 3, 4, 7, 8 and so on, so positions
  // 2 to 4 are rows 4, 7 and 8.
  expect_rows(joined(collect(shared->read_live_range(2, 5, 100))), {4, 7, 8});
  expect_rows(joined(collect(shared->read_ranges({{0, 1}, {10, 12}}, 100))), {2, 12, 13});
  // Take uses physical offsets and keeps the order asked for: 29, 0 and 15 give rows 31, 2 and 17.
  // Counting live rows instead would turn 15 into row 19.
  auto taken = FragmentReader::take_as_batch(shared, std::vector<uint32_t>{29, 0, 15});
  ASSERT_TRUE(taken) << taken.error().to_string();
  expect_rows(*taken, {31, 2, 17});
  ReadBack rb;
  add_batch(rb, *taken);
  EXPECT_EQ(rb.row_addrs, (std::vector<std::optional<uint64_t>>{(1ull << 32) | 29, 1ull << 32, (1ull << 32) | 15}));

  // The option changes the reader, so it is set on a copy and the shared one goes on dropping
  // deleted rows.
  auto with_nulls = shared->copy();
  with_nulls.with_make_deletions_null();
  // The same range as before now returns four rows. The deleted rows 5 and 6 keep their place and
  // their column values; only their row id and address become null.
  auto kept = joined(collect(with_nulls.read_range(2, 6, 100)));
  expect_rows(kept, {4, 5, 6, 7});
  ReadBack nb;
  add_batch(nb, kept);
  EXPECT_EQ(nb.row_ids[1], std::nullopt);
  EXPECT_EQ(nb.row_addrs[2], std::nullopt);
  // Row 7 is last in the batch and sits at offset 5 of fragment 1, so deleted rows ahead of it do
  // not shift its address.
  EXPECT_EQ(nb.row_addrs[3], std::optional<uint64_t>((1ull << 32) | 5));
}

// Runs the test once per store and names the runs Memory and Local in place of false and true.
INSTANTIATE_TEST_SUITE_P(Stores, DocumentsRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Local") : std::string("Memory"); });

// A struct marked packed is written as one column under its own id; a scan finds that
// column in either format.
TEST(InsertBuilder, APackedStructReadsBackInEitherFormat) {
  // The same two children serve both the field and the array built from it; the packed marks go on
  // the field p in the schema, not on the data.
  const arrow::Fields sx = {arrow::field("x", arrow::int32(), true), arrow::field("y", arrow::int32(), true)};
  auto ids = arrow::Int32Array::from_vector({1, 2, 3});
  auto ys = arrow::Int32Array::from_vector({4, 5, 6});
  auto p = arrow::StructArray::try_new(sx, {ids, ys}, std::nullopt).value();
  // The marks the two formats' encoders read differently, too.
  for (const arrow::Metadata& marks : std::vector<arrow::Metadata>{
           {{"packed", "true"}}, {{"packed", "TRUE"}}, {{"vimra-encoding:packed", "true"}}}) {
    for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
      // Three marks times two file versions make six datasets, so the trace names both the version
      // and the mark.
      SCOPED_TRACE(std::string(encoding::version_display(version)) + " " + marks.begin()->first + "=" +
                   marks.begin()->second);
      auto schema = arrow::schema(
          {arrow::field("id", arrow::int32(), true), arrow::field("p", arrow::struct_(sx), true, marks)});
      auto batch = arrow::RecordBatch::try_new(schema, {ids, p}).value();
      objstore::testing::TempDir dir;
      WriteParams params;
      params.data_storage_version = version;
      auto d = InsertBuilder(dir.path() + "/packed")
                   .with_params(params)
                   .execute(stream_of({batch}), Schema::try_from_arrow(*schema).value());
      ASSERT_TRUE(d) << d.error();
      Scanner scan(std::make_shared<const Dataset>(*d));
      auto stream = scan.into_stream();
      ASSERT_TRUE(stream) << stream.error();
      auto batches = sql::collect(**stream);
      ASSERT_TRUE(batches) << batches.error().to_string();
      // A single batch is required, because the comparison below looks only at the front one and
      // needs all three rows in it.
      ASSERT_EQ(batches->size(), 1u);
      // Column 1 is p. Comparing the whole struct checks the children's names and order along with
      // their values.
      EXPECT_TRUE(batches->front().column(1)->equals(*p));
    }
  }
}

}  // namespace
}  // namespace vimra
