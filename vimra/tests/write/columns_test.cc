/*
 * Runs add_columns and alter_columns against a small in-memory table of ten rows in two fragments,
 * and checks the outcome in the manifest (field ids, data files per fragment, version) and in the
 * rows read back. A successful call moves the dataset it is given to the new version, so the steps
 * inside one test build on each other and their order matters. The number of files per fragment
 * tells whether a change wrote data or touched the schema alone. Refused changes are checked by
 * error kind and by a piece of the message.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "vimra-core/arrow_error.h"
#include "vimra/write/add_columns.h"
#include "vimra/write/alter_columns.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Every live row of the version, with every column.
arrow::RecordBatch rows_of(const Dataset& d) {
  // The offsets count live rows, not stored ones: with ids 2 and 5 deleted, count_rows gives 8 and
  // offsets 0..7 yield ids 0, 1, 3, 4, 6, 7, 8, 9.
  std::vector<uint64_t> offsets(d.count_rows().value());
  std::iota(offsets.begin(), offsets.end(), 0);
  auto b = d.take(offsets, std::make_shared<const Schema>(d.manifest->schema));
  EXPECT_TRUE(b) << b.error().to_string();
  return *b;
}

// Two fragments: ids 0..5 and 6..9.
struct Table {
  // Must be declared before `d`, whose initializer calls it; members are initialized in
  // declaration order.
  RowsTable t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 6)}, {rows(6, 4)}});

  arrow::RecordBatch all_rows() const { return rows_of(d); }
  // A new table has one file per fragment, and a change that writes columns adds one to each, so
  // {1, 1} becoming {2, 2} means that data was written.
  std::vector<size_t> files_per_fragment() const {
    std::vector<size_t> out;
    for (const auto& f : *d.manifest->fragments) out.push_back(f.files.size());
    return out;
  }
  // The column must exist: field() gives null for an unknown name.
  int32_t id_of(std::string_view column) const { return d.manifest->schema.field(column)->id; }
};

arrow::SchemaRef schema_of(arrow::Fields fields) { return std::make_shared<const arrow::Schema>(std::move(fields)); }

// Columns named `names`, each the row's id times (its position + 1), as Int32.
BatchFunction multiples(std::vector<std::string> names) {
  arrow::Fields fields;
  for (const auto& n : names) fields.push_back(arrow::field(n, arrow::int32(), true));
  auto schema = schema_of(fields);
  // The batches are built with the very schema that the function declares, so declared and
  // returned types agree. The input must contain "id", which is why callers name it as a column to
  // read.
  return BatchFunction{[schema](const arrow::RecordBatch& in) -> Result<arrow::RecordBatch> {
                         auto ids = arrow::downcast<arrow::Int32Array>(in.column_by_name("id"));
                         std::vector<arrow::ArrayRef> columns;
                         for (size_t k = 0; k < schema->fields().size(); ++k) {
                           std::vector<int32_t> v;
                           // For names {"a", "b", "c"} and id 4 the columns get 4, 8 and 12, so a
                           // value read from the wrong column shows up for any id but 0.
                           for (int64_t i = 0; i < ids->length(); ++i) v.push_back(ids->value(i) * int32_t(k + 1));
                           columns.push_back(arrow::Int32Array::from_vector(v));
                         }
                         return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
                       },
                       schema, nullptr};
}

// Widens an Int32 or Int64 column to int64 so that columns of either type compare directly;
// another type is not supported. A missing column records a failure and gives an empty vector.
std::vector<int64_t> int_column(const arrow::RecordBatch& b, std::string_view name) {
  std::vector<int64_t> out;
  auto c = b.column_by_name(name);
  EXPECT_NE(c, nullptr) << name;
  if (!c) return out;
  for (int64_t i = 0; i < c->length(); ++i) {
    if (c->is_null(i)) {
      // Nulls become -1, which cannot be mistaken for an id, as the table's ids start at 0.
      out.push_back(-1);
    } else if (auto i32 = arrow::downcast<arrow::Int32Array>(c)) {
      out.push_back(i32->value(i));
    } else {
      out.push_back(arrow::downcast<arrow::Int64Array>(c)->value(i));
    }
  }
  return out;
}

// A field id that a data file still carries must not be given out again, even when the schema no
// longer has it. Otherwise the new column would pick up the old column's stored values.
TEST(AddColumns, NewIdsFollowEveryIdStillInADataFile) {
  Table t;
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{multiples({"a", "b", "c", "d", "e"})}, std::vector<std::string>{"id"}));
  // The five columns take ids 3 to 7 in the order of their names.
  EXPECT_EQ(t.id_of("e"), 7);
  // All five columns share one new file in each fragment.
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{2, 2}));
  // Drop d and e from the schema only: the data files still carry ids 6 and 7.
  Schema kept = t.d.manifest->schema;
  // The new columns stand at the end of the schema, so cutting two fields removes d and e.
  kept.fields.resize(kept.fields.size() - 2);
  ASSERT_TRUE(t.d.apply_commit(Transaction::create(t.d.version(), op::Project{kept})));
  // The two maxima differ now: the schema ends at c with 5, while the manifest also counts the ids
  // in the data files.
  EXPECT_EQ(t.d.manifest->schema.highest_field_id(), 5);
  EXPECT_EQ(t.d.manifest->max_field_id(), 7);

  ASSERT_TRUE(add_columns(t.d, NewColumnSource{multiples({"f"})}, std::vector<std::string>{"id"}));
  // Taking the schema's maximum would give 6, the id of d, and f would then find d's values, id *
  // 4, in the old file.
  EXPECT_EQ(t.id_of("f"), 8);
  auto rows = t.all_rows();
  std::vector<int64_t> ids = int_column(rows, "id");
  EXPECT_EQ(int_column(rows, "f"), ids);
  auto c = int_column(rows, "c");
  // c lies in the same file as the dropped d and e and must still read as three times the id.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(c[i], ids[i] * 3);
}

TEST(AddColumns, ExpressionsAndNullCasts) {
  Table t;
  // Only null casts: nothing is written, the columns read back as nulls of the cast types.
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{ExpressionList{{{"n", "CAST(NULL AS INT)"}, {"s", "CAST(NULL AS STRING)"}}}},
                          std::nullopt));
  // The count stays at one file, so the nulls checked below are supplied by the reader for columns
  // that no file holds.
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{1, 1}));
  EXPECT_TRUE(t.d.manifest->schema.field("n")->nullable);
  auto rows = t.all_rows();
  EXPECT_EQ(rows.column_by_name("n")->null_count(), 10);
  // The type comes from the cast, although no value was stored: STRING reads back as Utf8.
  EXPECT_EQ(rows.column_by_name("s")->data_type()->id(), arrow::TypeId::Utf8);

  // A real expression next to a null cast: both are computed and written.
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{ExpressionList{{{"twice", "id * 2"}, {"z", "CAST(NULL AS INT)"}}}},
                          std::nullopt));
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{2, 2}));
  rows = t.all_rows();
  auto ids = int_column(rows, "id");
  auto twice = int_column(rows, "twice");
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(twice[i], ids[i] * 2);
  EXPECT_EQ(rows.column_by_name("z")->null_count(), 10);
}

TEST(AddColumns, StreamsCutAcrossFragmentsAndDeletions) {
  Table t;
  // Row offsets count within the fragment. In fragment 0 they equal the ids, so ids 2 and 5 go and
  // 4 live rows remain there.
  auto changed = std::move(t.d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{2, 5}));
  ASSERT_TRUE(changed && changed->has_value());
  ASSERT_TRUE(t.d.apply_commit(Transaction::create(t.d.version(), op::Delete{{(*changed)->metadata()}, {}, std::string("x")})));
  auto schema = schema_of({arrow::field("k", arrow::int64(), true)});
  auto batch = [&](std::vector<int64_t> v) {
    return arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(v)}).value();
  };
  // An empty `error` means that the stream must be accepted.
  struct Case {
    std::vector<std::vector<int64_t>> batches;
    std::string error;
  };
  // 8 live rows; stream batches that straddle the fragments, include an empty one, or miscount.
  const Case cases[] = {
      {{{0, 1, 2}, {}, {3, 4, 5, 6, 7}}, ""},
      {{{0, 1, 2, 3, 4, 5, 6}}, "Stream ended before producing values for all rows in dataset"},
      {{{0, 1, 2, 3, 4, 5, 6, 7}, {8}}, "Stream produced more values than expected for dataset"},
      {{{0, 1, 2, 3, 4, 5, 6, 7, 8}}, "Stream produced more values than expected for dataset"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that the column k added by the accepted case is not already present when
    // the next case starts.
    Dataset d = t.d;
    std::vector<arrow::RecordBatch> batches;
    for (const auto& b : c.batches) batches.push_back(batch(b));
    auto r = add_columns(d, NewColumnSource{BatchStreamSource{schema, stream_of(std::move(batches))}}, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    auto rows = rows_of(d);
    // The stream supplies values for live rows only. Fragment 0 takes 0..3, which cuts the last
    // batch after its first value, and fragment 1 takes 4..7. Hence id 3 gets k = 2, and id 6 gets
    // k = 4.
    EXPECT_EQ(int_column(rows, "k"), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(int_column(rows, "id"), (std::vector<int64_t>{0, 1, 3, 4, 6, 7, 8, 9}));
  }
  // A stream that fails after the last row's value: the failure counts as one more value.
  {
    Dataset d = t.d;
    std::vector<arrow::RecordBatch> all = {batch({0, 1, 2, 3, 4, 5, 6, 7})};
    auto failing = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [all, i = size_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
          // The first call yields all 8 values and the next one fails, so the error arrives
          // exactly where the stream was expected to end.
          if (i < all.size()) return std::optional<arrow::RecordBatch>(all[i++]);
          return std::unexpected(VimraError::io_from_message("the source went away"));
        });
    auto r = add_columns(d, NewColumnSource{BatchStreamSource{schema, std::move(failing)}}, std::nullopt);
    ASSERT_FALSE(r);
    // The kind is that of a miscounted stream, not of the I/O error which the source reported.
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("Stream produced more values than expected for dataset"), std::string::npos)
        << r.error().to_string();
  }
}

// A checkpoint store kept in memory, recording what a run stored.
class MemoryCheckpoint final : public CheckpointStore {
 public:
  // Kept across runs, as this is what a resumed run looks up.
  std::vector<std::pair<BatchPosition, arrow::RecordBatch>> batches;
  std::vector<Fragment> fragments;
  // A log of store_batch calls, separate from `batches`, so that a test can clear it between runs
  // without losing the stored values.
  std::vector<BatchPosition> stored_batches;

  Result<std::optional<arrow::RecordBatch>> lookup_batch(const BatchPosition& position) override {
    // A position that was not stored gives a successful result holding nothing, which tells the
    // caller to compute the batch; an error would mean that the lookup itself failed.
    for (const auto& [p, b] : batches)
      if (p == position) return std::optional<arrow::RecordBatch>(b);
    return std::optional<arrow::RecordBatch>();
  }
  Status store_batch(BatchPosition position, const arrow::RecordBatch& batch) override {
    stored_batches.push_back(position);
    batches.emplace_back(position, batch);
    return {};
  }
  // Finds a fragment only after store_fragment was called for it; batches stored for an unfinished
  // fragment do not count.
  Result<std::optional<Fragment>> lookup_fragment(uint32_t fragment_id) override {
    for (const auto& f : fragments)
      if (f.id == fragment_id) return std::optional<Fragment>(f);
    return std::optional<Fragment>();
  }
  Status store_fragment(const Fragment& fragment) override {
    fragments.push_back(fragment);
    return {};
  }
};

// An interrupted run resumes from its checkpoint: stored batches are not mapped again,
// batch positions count from 0 in each fragment, and finished fragments come back whole.
TEST(AddColumns, ACheckpointResumesWhereTheRunStopped) {
  Table t;
  auto schema = schema_of({arrow::field("x", arrow::int32(), true)});
  // Maps ids to id * factor; fails on its call number `fail_at` (counted from 1).
  auto times = [&](int32_t factor, int* calls, int fail_at) {
    // Captures by value, but `calls` is a pointer, so every copy of the function counts into the
    // test's own variable.
    return BatchFunction{[=](const arrow::RecordBatch& in) -> Result<arrow::RecordBatch> {
                           // The count goes up before the comparison, so the failing call is
                           // counted too, and a `fail_at` of 0 matches no call.
                           if (++*calls == fail_at) return std::unexpected(VimraError::io_from_message("interrupted"));
                           auto ids = arrow::downcast<arrow::Int32Array>(in.column_by_name("id"));
                           std::vector<int32_t> v;
                           for (int64_t i = 0; i < ids->length(); ++i) v.push_back(ids->value(i) * factor);
                           return VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(v)}));
                         },
                         schema, nullptr};
  };
  auto checkpoint = std::make_shared<MemoryCheckpoint>();
  const uint64_t version = t.d.version();
  // Batches of 2 rows: fragment 0 has 3, fragment 1 has 2. The first run stops at the third.
  int first_calls = 0;
  // Calls 1 and 2 map rows 0..1 and 2..3 of fragment 0; call 3, for rows 4..5, fails.
  auto first = times(1, &first_calls, 3);
  first.checkpoint = checkpoint;
  ASSERT_FALSE(add_columns(t.d, NewColumnSource{first}, std::vector<std::string>{"id"}, 2));
  // The interrupted run committed nothing; its progress exists in the checkpoint alone.
  EXPECT_EQ(t.d.version(), version);
  EXPECT_EQ(checkpoint->stored_batches, (std::vector<BatchPosition>{{0, 0}, {0, 1}}));
  EXPECT_TRUE(checkpoint->fragments.empty());

  // The second run maps only what the first did not store, with another factor to tell them apart.
  checkpoint->stored_batches.clear();
  int second_calls = 0;
  auto second = times(100, &second_calls, 0);
  second.checkpoint = checkpoint;
  // The batch size must be the same as in the first run: a position is a fragment id and a batch
  // index, so {0, 1} stands for rows 2..3 only with batches of 2.
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{second}, std::vector<std::string>{"id"}, 2));
  // Five batches in all, less the two already stored.
  EXPECT_EQ(second_calls, 3);
  EXPECT_EQ(checkpoint->stored_batches, (std::vector<BatchPosition>{{0, 2}, {1, 0}, {1, 1}}));
  ASSERT_EQ(checkpoint->fragments.size(), 2u);
  auto rows = t.all_rows();
  auto ids = int_column(rows, "id");
  auto x = int_column(rows, "x");
  // Ids 0..3 come from the stored batches with factor 1, the rest from this run: id 3 gives 3 and
  // id 4 gives 400.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(x[i], ids[i] * (ids[i] < 4 ? 1 : 100)) << "id " << ids[i];

  // Every fragment finished: nothing is read or mapped, the stored records come back as they are.
  int third_calls = 0;
  // Fails on its first call, so mapping even one batch would fail the run.
  auto third = times(7, &third_calls, 1);
  // Calls the writing step directly, because add_columns would refuse x, which the dataset has by
  // now.
  auto again = write_new_columns(t.d.get_fragments(), std::vector<std::string>{"id"}, third.function, checkpoint,
                                 std::nullopt, 2);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(third_calls, 0);
  EXPECT_EQ(*again, checkpoint->fragments);
}

TEST(AddColumns, Refusals) {
  Table t;
  auto function = multiples({"x"});
  // Returns a column of another type than it declared.
  auto lying = BatchFunction{[](const arrow::RecordBatch& in) -> Result<arrow::RecordBatch> {
                               // Int64 ones, while the declared schema below says Int32.
                               std::vector<int64_t> v(in.num_rows(), 1);
                               return VIMRA_TRY(arrow::RecordBatch::try_new(
                                   schema_of({arrow::field("x", arrow::int64(), true)}), {arrow::Int64Array::from_vector(v)}));
                             },
                             schema_of({arrow::field("x", arrow::int32(), true)}), nullptr};
  // The struct itself is nullable and its child is not, so the check has to look inside nested
  // fields to refuse it.
  auto not_nullable = schema_of({arrow::field("s", arrow::struct_({arrow::field("c", arrow::int32(), false)}), true)});
  struct Case {
    // Builds the source when its case runs.
    std::function<NewColumnSource()> source;
    VimraError::Kind kind;
    // A part of the message. An empty text is found in any string, so such a case checks the kind
    // alone.
    std::string text;
  };
  const Case cases[] = {
      {[&] { return NewColumnSource{multiples({"text"})}; }, VimraError::Kind::InvalidInput,
       "Column text already exists in the dataset"},
      {[&] { return NewColumnSource{ExpressionList{{{"id", "1"}}}}; }, VimraError::Kind::InvalidInput,
       "Column id already exists in the dataset"},
      {[&] { return NewColumnSource{ExpressionList{{{"_rowaddr", "id"}}}}; }, VimraError::Kind::InvalidInput,
       "The column _rowaddr is a reserved name and cannot be used in a Vimra dataset"},
      {[&] { return NewColumnSource{ExpressionList{{{"y", "nope + 1"}}}}; }, VimraError::Kind::Schema, ""},
      {[&] { return NewColumnSource{NullColumns{not_nullable}}; }, VimraError::Kind::InvalidInput,
       "All-null columns must be nullable."},
      {[&] { return NewColumnSource{lying}; }, VimraError::Kind::InvalidInput, "but its output schema is [x: Int32]"},
      {[&] {
         // Values that are not UTF-8, from a function and from a stream.
         return NewColumnSource{BatchFunction{[](const arrow::RecordBatch& in) -> Result<arrow::RecordBatch> {
                                                std::vector<std::string> v(in.num_rows(), "ok");
                                                // Only the last value is bad, so checking the first
                                                // row would not be enough. The byte 0xff does not
                                                // occur in UTF-8.
                                                v.back() = "o\xff";
                                                return VIMRA_TRY(arrow::RecordBatch::try_new(
                                                    schema_of({arrow::field("note", arrow::utf8(), true)}),
                                                    {arrow::StringArray::from_strings(v)}));
                                              },
                                              schema_of({arrow::field("note", arrow::utf8(), true)}), nullptr}};
       },
       VimraError::Kind::InvalidInput, "The column note holds text that is not valid UTF-8"},
      {[&] {
         // One value per live row, so that the row count is right and the text is the sole reason
         // to refuse.
         std::vector<std::string> v(static_cast<size_t>(t.d.count_rows().value()), "ok");
         // The lead and continuation bytes follow the three-byte pattern, but they encode a
         // surrogate, which UTF-8 forbids; a check of the byte pattern alone would accept it.
         v.back() = "o\xed\xa0\x80";
         auto schema = schema_of({arrow::field("note", arrow::utf8(), true)});
         auto batch = arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_strings(v)}).value();
         return NewColumnSource{BatchStreamSource{schema, stream_of({batch})}};
       },
       VimraError::Kind::InvalidInput, "The column note holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const uint64_t version = t.d.version();
    auto r = add_columns(t.d, c.source(), std::vector<std::string>{"id"});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    // A refused call leaves the dataset at its version, so the cases can share one table.
    EXPECT_EQ(t.d.version(), version);
  }
}

TEST(AlterColumns, RenamesAndNullabilityTouchNoFile) {
  Table t;
  const int32_t id = t.id_of("text");
  // A change lists the column, its new name, its new type and its new nullability; nullopt leaves
  // that property as it is. Both changes go into one call.
  ASSERT_TRUE(alter_columns(t.d, {{"text", "body", std::nullopt, std::nullopt}, {"id", std::nullopt, std::nullopt, true}}));
  EXPECT_EQ(t.d.manifest->schema.field("text"), nullptr);
  // The field id stays the same, and so the unchanged data file still serves the column under its
  // new name.
  EXPECT_EQ(t.id_of("body"), id);
  EXPECT_TRUE(t.d.manifest->schema.field("id")->nullable);
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{1, 1}));
  auto rows = t.all_rows();
  EXPECT_EQ(std::string(arrow::downcast<arrow::StringArray>(rows.column_by_name("body"))->value(3)), "chunk 3 xxx");

  struct Case {
    ColumnChange change;
    VimraError::Kind kind;
    std::string text;
  };
  // These run after the changes above, so the columns are now called id and body, and both are
  // nullable.
  const Case cases[] = {
      {{"nope", "x", std::nullopt, std::nullopt}, VimraError::Kind::InvalidInput,
       "Column \"nope\" does not exist in the dataset"},
      {{"body", std::nullopt, std::nullopt, false}, VimraError::Kind::InvalidInput,
       "Column \"body\" is already nullable and thus cannot be made non-nullable"},
      {{"id", std::nullopt, arrow::utf8(), std::nullopt}, VimraError::Kind::InvalidInput,
       "Cannot cast column \"id\" from Int32 to Utf8"},
      {{"body", "file_path", std::nullopt, std::nullopt}, VimraError::Kind::Schema, ""},
      // Renamed to a row column's name, the column would be asked for in place of the row ids.
      {{"body", "_rowid", std::nullopt, std::nullopt}, VimraError::Kind::InvalidInput,
       "The column _rowid is a reserved name and cannot be used in a Vimra dataset"},
  };
  for (const auto& c : cases) {
    auto r = alter_columns(t.d, {c.change});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// A dataset whose column an earlier version renamed to `_rowid` (the rename is refused now)
// still reads; a read that asks for the row ids as well is an error, not a stop.
TEST(AlterColumns, AColumnStoredUnderARowColumnsNameStillReads) {
  Table t;
  Schema renamed = t.d.manifest->schema;
  // Edits the schema and commits it directly, as alter_columns refuses this name.
  for (Field& f : renamed.fields)
    if (f.name == "text") f.name = "_rowid";
  t.t.table.commit(op::Project{renamed});
  // Opened again to see the commit, which went through the table and not through `t.d`.
  auto d = std::make_shared<const Dataset>(t.t.open());
  Scanner plain(d);
  auto rows = plain.into_stream();
  ASSERT_TRUE(rows) << rows.error();
  // Reads the stream to its end, since getting a stream does not yet show that its batches can be
  // read.
  auto batches = sql::collect(**rows);
  ASSERT_TRUE(batches) << batches.error().to_string();
  Scanner with_ids(d);
  // The row ids would come back under the name that the stored column already has. The clash is
  // reported when the stream is requested, before any batch is read.
  with_ids.with_row_id();
  auto refused = with_ids.into_stream();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Internal);
}

TEST(AlterColumns, TypeChangeWritesOneFilePerFragment) {
  Table t;
  // Puts n in a file of its own, so that retyping it leaves nothing of use in that file.
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{multiples({"n"})}, std::vector<std::string>{"id"}));
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{2, 2}));
  const int32_t max_before = t.d.manifest->max_field_id();
  const uint64_t version = t.d.version();
  ASSERT_TRUE(alter_columns(t.d, {{"n", "wide", arrow::int64(), std::nullopt}}));
  EXPECT_EQ(t.d.version(), version + 1);
  // The file that held only the old column is dropped; the new one takes its place.
  EXPECT_EQ(t.files_per_fragment(), (std::vector<size_t>{2, 2}));
  // Unlike a plain rename, a type change gives the column a new field id, one above the highest in
  // use before.
  EXPECT_EQ(t.id_of("wide"), max_before + 1);
  auto rows = t.all_rows();
  EXPECT_EQ(rows.column_by_name("wide")->data_type()->id(), arrow::TypeId::Int64);
  // n was the id times 1, so the widened values must equal the ids.
  EXPECT_EQ(int_column(rows, "wide"), int_column(rows, "id"));

  // Retyping a column twice in one list, or a value that does not fit: an error, no version.
  auto twice = alter_columns(t.d, {{"wide", std::nullopt, arrow::int32(), std::nullopt},
                                   {"wide", std::nullopt, arrow::int16(), std::nullopt}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), VimraError::Kind::InvalidInput);
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{ExpressionList{{{"big", "CAST(id AS BIGINT) * 100"}}}}, std::nullopt));
  const uint64_t before_overflow = t.d.version();
  // The values are id * 100 and Int8 ends at 127, so 200 for id 2 is the first that does not fit.
  // The type change itself is permitted; the values make it fail.
  auto overflow = alter_columns(t.d, {{"big", std::nullopt, arrow::int8(), std::nullopt}});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(t.d.version(), before_overflow);
}

TEST(AlterColumns, ANestedTypeChangeIsRefused) {
  Table t;
  auto s = schema_of({arrow::field("s", arrow::struct_({arrow::field("x", arrow::int32(), true)}), true)});
  ASSERT_TRUE(add_columns(t.d, NewColumnSource{NullColumns{s}}, std::nullopt));
  const uint64_t version = t.d.version();
  // A dotted path names a field inside a struct.
  auto r = alter_columns(t.d, {{"s.x", std::nullopt, arrow::int64(), std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported) << r.error().to_string();
  // A rename inside the struct needs no rewrite and stands.
  ASSERT_TRUE(alter_columns(t.d, {{"s.x", "y", std::nullopt, std::nullopt}}));
  // Counted from before the refused change, so this also shows that the refusal made no version.
  EXPECT_EQ(t.d.version(), version + 1);
  // The new name replaces the last part of the path only: s.x becomes s.y, not a top-level y.
  EXPECT_NE(t.d.manifest->schema.field("s.y"), nullptr);
}

TEST(AlterColumns, TypeFamilies) {
  struct Case {
    arrow::DataTypeRef from, to;
    bool allowed;
  };
  // Changes stay within a family, such as integers, floats or strings. Int64 to Int8 is allowed
  // here although a value may not fit, as that is found when the values are cast. Lists follow
  // their element type, and fixed size lists must also keep their length.
  const Case cases[] = {
      {arrow::int32(), arrow::int64(), true},
      {arrow::int64(), arrow::int8(), true},
      {arrow::float32(), arrow::float16(), true},
      {arrow::int32(), arrow::utf8(), false},
      {arrow::utf8(), arrow::int32(), false},
      {arrow::utf8(), arrow::large_utf8(), true},
      {arrow::boolean(), arrow::int8(), false},
      {arrow::fixed_size_list(arrow::float32(), 768), arrow::fixed_size_list(arrow::float16(), 768), true},
      {arrow::fixed_size_list(arrow::float32(), 768), arrow::fixed_size_list(arrow::float32(), 512), false},
      {arrow::list(arrow::int32()), arrow::list(arrow::utf8()), false},
  };
  for (const auto& c : cases) {
    // Judges the two types alone and needs no dataset or values.
    EXPECT_EQ(can_change_type(*c.from, *c.to), c.allowed) << c.from->to_string() << " -> " << c.to->to_string();
  }
}

}  // namespace
}  // namespace vimra

