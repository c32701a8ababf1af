/*
 * Drives an Updater through its whole cycle: next() hands out a source batch, update() takes the
 * new columns for that batch, and a null batch ends the loop. finish() then returns the fragment's
 * record, which the tests commit together with merged_schema() to make the column part of the
 * table. OneFragment holds the table and a dataset handle that has to be reopened after each
 * commit to see it. The second test covers calls out of order, batches that do not fit and the
 * choice of batch size.
 */
#include "vimra/write/updater.h"

#include <gtest/gtest.h>

#include <numeric>

#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// A table of one fragment of `n` rows (ids 0 .. n-1) with `deleted` offsets marked deleted.
struct OneFragment {
  // Must stay declared before `dataset`: members are initialised in this order, and `dataset` is
  // made by calling `t`.
  RowsTable t = RowsTable::memory();
  Dataset dataset;

  OneFragment(int32_t n, std::vector<uint32_t> deleted) : dataset(t.create({{rows(0, n)}})) {
    if (deleted.empty()) return;
    // Gives back a changed fragment record, which takes effect in the table with the Delete commit
    // below. The check is an EXPECT because gtest's fatal assertions cannot be used in a
    // constructor.
    auto changed = std::move(dataset.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(deleted));
    EXPECT_TRUE(changed && changed->has_value());
    t.table.commit(op::Delete{{(*changed)->metadata()}, {}, "test"});
    // Without reopening, fragment() would still hand out the fragment as it was before the
    // deletions.
    dataset = t.open();
  }
  FileFragment fragment() const { return dataset.get_fragments()[0]; }
};

// Gives one row for each source row, as update() refuses a batch of another length. The id is
// widened first, so the doubling is done in 64 bits.
arrow::RecordBatch doubled(const arrow::RecordBatch& source) {
  auto ids = arrow::downcast<arrow::Int32Array>(source.column_by_name("id"));
  std::vector<int64_t> v;
  for (int64_t i = 0; i < ids->length(); ++i) v.push_back(int64_t{ids->value(i)} * 2);
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("twice", arrow::int64(), true)});
  return arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(v)}).value();
}

// Every live row's (id, twice) after committing the updater's fragment as a new column.
std::vector<std::pair<int32_t, int64_t>> commit_and_read(OneFragment& f, Updater& u) {
  auto fragment = u.finish();
  EXPECT_TRUE(fragment) << fragment.error().to_string();
  EXPECT_TRUE(u.merged_schema());
  // Record and schema go into one commit, so no version has the new file without its field.
  f.t.table.commit(op::Merge{{*fragment}, *u.merged_schema()});
  f.dataset = f.t.open();
  auto n = f.dataset.count_rows().value();
  // Offsets count live rows, not places in the fragment. With 3, 7 and 9 deleted from ten rows, n
  // is 7 and offsets 0 to 6 give ids 0, 1, 2, 4, 5, 6 and 8.
  std::vector<uint64_t> offsets(n);
  std::iota(offsets.begin(), offsets.end(), 0);
  auto b = f.dataset.take(offsets, std::make_shared<const Schema>(f.dataset.manifest->schema));
  EXPECT_TRUE(b) << b.error().to_string();
  std::vector<std::pair<int32_t, int64_t>> out;
  auto ids = arrow::downcast<arrow::Int32Array>(b->column_by_name("id"));
  auto twice = arrow::downcast<arrow::Int64Array>(b->column_by_name("twice"));
  for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(ids->value(i), twice->value(i));
  return out;
}

// A column written one row out of step after a deletion would show up as a wrong pair: with offset
// 3 deleted, id 4 must read 8, not the 10 of its neighbour.
TEST(Updater, NewColumnLinesUpWithLiveRowsAroundDeletions) {
  struct Case {
    std::vector<uint32_t> deleted;
    uint32_t batch_size;
  };
  // Offsets at a batch's end, inside one, in a run, and at the fragment's tail.
  const Case cases[] = {{{}, 4}, {{3}, 10}, {{3, 7, 9}, 4}, {{0, 1}, 4}, {{4, 5, 8, 9}, 3}};
  for (const auto& c : cases) {
    OneFragment f(10, c.deleted);
    auto u = f.fragment().updater(std::vector<std::string>{"id"}, std::nullopt, c.batch_size);
    ASSERT_TRUE(u) << u.error().to_string();
    for (;;) {
      auto batch = u->next();
      ASSERT_TRUE(batch) << batch.error().to_string();
      // The end is a null batch inside a successful result, so it has to be told apart from an
      // error first.
      if (*batch == nullptr) break;
      ASSERT_TRUE(u->update(doubled(**batch)));
    }
    // The new field's id follows every id in use.
    EXPECT_EQ(u->new_columns_schema()->fields.at(0).id, f.dataset.manifest->max_field_id() + 1);
    // Has to follow the field id check, because it replaces f.dataset with the merged version,
    // whose highest field id already includes the new column.
    auto got = commit_and_read(f, *u);
    ASSERT_EQ(got.size(), 10 - c.deleted.size());
    for (auto [id, twice] : got) EXPECT_EQ(twice, id * 2) << "deleted " << ::testing::PrintToString(c.deleted);
    // The original columns stay in their file and the new column adds a second one.
    auto files = f.dataset.manifest->fragments->at(0).files;
    EXPECT_EQ(files.size(), 2u);
  }
}

TEST(Updater, RefusesMisuseAndUnusableBatchSizes) {
  OneFragment f(10, {});
  {
    auto u = f.fragment().updater(std::vector<std::string>{"id"}, std::nullopt, 4);
    ASSERT_TRUE(u);
    auto early = u->update(rows(0, 4));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(early.error().to_string().find("Fragment Updater: no input data is available before update"),
              std::string::npos);
    // This one batch of four rows serves both refusals below: a refused update does not use it up.
    ASSERT_TRUE(u->next());
    auto wrong = u->update(rows(0, 3));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().to_string().find("new batch has different size with the source batch: 4 != 3"),
              std::string::npos);
    // A new column named like a row column is refused: it would shadow the row ids.
    auto named_rowaddr = arrow::RecordBatch::try_new(
        std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("_rowaddr", arrow::uint64(), true)}),
        {arrow::UInt64Array::from_vector({1, 2, 3, 4})});
    ASSERT_TRUE(named_rowaddr);
    // Four rows match the source batch, so the size check passes and the name is what gets
    // refused.
    auto reserved = u->update(*named_rowaddr);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(reserved.error().to_string().find("The column _rowaddr is a reserved name"), std::string::npos)
        << reserved.error().to_string();
  }
  {
    // Without any update nothing is written and the record comes back as it was.
    auto u = f.fragment().updater(std::vector<std::string>{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(u);
    auto first = u->next();
    ASSERT_TRUE(first && *first);
    // The row address comes with the batch even though no column was asked for.
    EXPECT_NE((*first)->column_by_name("_rowaddr"), nullptr);
    auto done = u->finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->files.size(), 1u);
  }
  for (std::optional<std::string> configured : {std::optional<std::string>("0"), std::optional<std::string>()}) {
    auto fragment = f.fragment();
    auto reader = fragment.open(f.dataset.manifest->schema, {});
    ASSERT_TRUE(reader);
    ScanSettings settings;
    settings.default_batch_size = configured;
    // Called directly, since this is where settings can be passed in. With no batch size argument
    // the configured text decides: "0" is refused by the setting's name, and an unset one falls
    // back to 1024.
    auto u = Updater::try_new(fragment, std::move(*reader), DeletionVector(), std::nullopt, std::nullopt, settings);
    if (configured) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(u.error().to_string().find("VIMRA_DEFAULT_BATCH_SIZE"), std::string::npos);
    } else {
      ASSERT_TRUE(u);
      EXPECT_EQ(u->batch_size(), 1024u);
    }
  }
  // A zero given as the argument is refused too, when the updater is made and before a batch is
  // read.
  auto zero = f.fragment().updater(std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), VimraError::Kind::InvalidInput);
  auto unknown = f.fragment().updater(std::vector<std::string>{"nope"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("Column nope does not exist"), std::string::npos);
}

}  // namespace
}  // namespace vimra
