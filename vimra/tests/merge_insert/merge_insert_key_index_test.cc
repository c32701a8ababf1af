// Merge-insert through a btree index created on the key column, against the same merge over
// an unindexed copy of the table (the full-table join).

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/arrow/primitive_array.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/merge_insert/indexed_join.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/tests/merge_fixtures.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Rows of the rows schema keyed by "text": id i has text "key {i}", or null for a negative id.
arrow::RecordBatch keyed(const std::vector<int32_t>& ids, std::string_view path = "target") {
  std::vector<std::string> keys, paths;
  std::vector<std::optional<std::string_view>> texts;
  for (int32_t id : ids) {
    keys.push_back(fmt::format("key {}", id));
    paths.push_back(fmt::format("{} {}", path, id));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    texts.push_back(ids[i] < 0 ? std::nullopt : std::optional<std::string_view>(keys[i]));
  }
  return arrow::RecordBatch::try_new(rows_arrow_schema(), {arrow::Int32Array::from_vector(ids),
                                                           arrow::StringArray::from_strings(paths),
                                                           arrow::StringArray::from_optional(texts)})
      .value();
}

struct KeyedTable {
  std::unique_ptr<objstore::testing::TempDir> dir = std::make_unique<objstore::testing::TempDir>();
  std::string uri;
  Dataset dataset;
  Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();

  // Fragments of ids 0-9 and 10-19 plus a null key (-1); with `indexed` a btree on "text";
  // then ids 20-24 appended, which the index does not cover, unless `append` is off.
  KeyedTable(bool indexed, bool append = true) : uri(dir->path() + "/t.vimra") {
    dataset = InsertBuilder(uri).execute(stream_of({keyed(range(0, 10))}), schema).value();
    add(keyed({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, -1}));
    if (indexed) {
      auto s = create_index(dataset, {"text"}, index::IndexType::BTree, std::nullopt,
                            std::make_shared<ScalarIndexParams>(index::ScalarIndexType::BTree), false);
      EXPECT_TRUE(s) << s.error().to_string();
    }
    if (append) add(keyed(range(20, 25)));
  }
  void add(arrow::RecordBatch b) {
    WriteParams params;
    params.mode = WriteMode::Append;
    dataset = InsertBuilder(std::make_shared<const Dataset>(dataset)).with_params(params).execute(stream_of({b}), schema).value();
  }
  MergeInsertJob job() const {
    auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(dataset), {"text"}).value();
    b.when_matched(MatchedRowAction::update_all());
    return b.build_job().value();
  }
};

// Every live row by id: (path, text).
std::map<int32_t, Row> rows_of(const Dataset& d) { return read_all(d); }

TEST(MergeInsertKeyIndex, MatchesTheFullJoin) {
  // Matches in an indexed fragment (3, 15), in the appended one (22), a null key, and two
  // keys no target row has.
  const std::vector<int32_t> source = {3, 15, 22, -1, 500, 501};
  std::map<int32_t, Row> results[2];
  MergeStats stats[2];
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "through the index" : "full join");
    KeyedTable t(indexed);
    auto job = t.job();
    auto found = find_key_index(job);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->has_value(), indexed);
    auto merged = job.execute_with_retries(source_of({keyed(source, "source")}));
    ASSERT_TRUE(merged) << merged.error().to_string();
    stats[indexed] = merged->second;
    results[indexed] = rows_of(merged->first);
  }
  // The null key pairs in the join (below) but a source row without a key has no effect.
  EXPECT_EQ(stats[1].num_updated_rows, 3u);
  EXPECT_EQ(stats[1].num_inserted_rows, 2u);
  EXPECT_EQ(stats[1].num_updated_rows, stats[0].num_updated_rows);
  EXPECT_EQ(stats[1].num_inserted_rows, stats[0].num_inserted_rows);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[1].at(22).path, "source 22");
  EXPECT_EQ(results[1].at(-1).path, "target -1");
  EXPECT_EQ(results[1].at(4).path, "target 4");
  EXPECT_EQ(results[1].size(), 28u);
}

TEST(MergeInsertKeyIndex, NullKeysPairInTheIndexedJoin) {
  KeyedTable t(true);
  auto job = t.job();
  auto joined = job.build_plan(source_of({keyed({-1, 22, 500}, "source")}), true);
  ASSERT_TRUE(joined) << joined.error().to_string();
  std::map<int32_t, std::optional<int32_t>> target_of;  // source id -> paired target id
  for (;;) {
    auto b = (*joined)->next();
    ASSERT_TRUE(b) << b.error().to_string();
    if (!b->has_value()) break;
    const auto& batch = **b;
    auto ids = std::dynamic_pointer_cast<const arrow::Int32Array>(batch.column_by_name("id"));
    auto targets = std::dynamic_pointer_cast<const arrow::Int32Array>(batch.column_by_name("target_id"));
    ASSERT_TRUE(ids && targets);
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      if (ids->is_null(i)) continue;
      target_of[ids->value(i)] = targets->is_null(i) ? std::nullopt : std::optional<int32_t>(targets->value(i));
    }
  }
  EXPECT_EQ(target_of.at(-1), -1);
  EXPECT_EQ(target_of.at(22), 22);
  EXPECT_EQ(target_of.at(500), std::nullopt);
}

TEST(MergeInsertKeyIndex, PlanScansOnlyWhatTheIndexMisses) {
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "rows appended after the index" : "every fragment indexed");
    KeyedTable t(true, append);
    auto job = t.job();
    auto found = find_key_index(job);
    ASSERT_TRUE(found && found->has_value());
    auto plan = indexed_join_plan(job, source_of({keyed({3}, "source")}), **found);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const std::string text = sql::displayable(**plan);
    EXPECT_NE(text.find("IndexedLookup"), std::string::npos) << text;
    EXPECT_EQ(text.find("UnionExec") != std::string::npos, append) << text;
  }
}

TEST(MergeInsertKeyIndex, AnUnreadableIndexFailsTheMerge) {
  KeyedTable t(true);
  // The index's files are gone: the lookup fails, and the merge with it.
  for (const auto& e : std::filesystem::directory_iterator(t.uri + "/_indices")) std::filesystem::remove_all(e.path());
  Dataset fresh = DatasetBuilder::from_uri(t.uri).load().value();
  auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(fresh), {"text"}).value();
  b.when_matched(MatchedRowAction::update_all());
  auto merged = b.build_job().value().execute_with_retries(source_of({keyed({3, 500}, "source")}));
  ASSERT_FALSE(merged);
  EXPECT_EQ(DatasetBuilder::from_uri(t.uri).load().value().version(), fresh.version());
}

// A source that is not a part of the table is refused with the schema check's own answer,
// whether or not the key column has an index.
TEST(MergeInsertKeyIndex, ASourceOutsideTheTableIsRefusedAlikeWithAndWithoutAnIndex) {
  struct Case {
    const char* name;
    arrow::Fields fields;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a column the table lacks",
       {arrow::field("text", arrow::utf8(), true), arrow::field("extra", arrow::int32(), true)}, "unexpected=[extra]"},
      {"a column of another type",
       {arrow::field("text", arrow::utf8(), true), arrow::field("file_path", arrow::int32(), true)}, "file_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers;
    for (bool indexed : {false, true}) {
      KeyedTable t(indexed);
      auto schema = std::make_shared<arrow::Schema>(c.fields);
      auto batch = arrow::RecordBatch::try_new(
                       schema, {arrow::StringArray::from_strings({"key 3"}), arrow::Int32Array::from_vector({7})})
                       .value();
      auto merged = t.job().execute_with_retries(source_of({batch}));
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().kind(), VimraError::Kind::SchemaMismatch) << merged.error().to_string();
      EXPECT_NE(merged.error().to_string().find(c.message), std::string::npos) << merged.error().to_string();
      answers.push_back(merged.error().to_string());
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

}  // namespace
}  // namespace vimra
