/*
 * Runs merge-inserts against small temporary tables and compares the rows read back, keyed by id,
 * with a map built by hand. A test either lets run() retry and commit the merge, or calls execute,
 * inspects the uncommitted Update transaction and applies it to its own Dataset copy. The retry
 * tests pass a MergeRetryEnv whose clock, sleep and before_commit hook decide when time passes and
 * when another writer gets in first. The fixture's dataset is a snapshot that commits do not move,
 * so tests reopen the table to see its newest version. The action expression, the classified
 * stream and the source replay are also driven on their own.
 */
#include "vimra/merge_insert/merge_insert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/arrow/binary_array.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra/merge_insert/classify.h"
#include "vimra/merge_insert/source_replay.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/merge_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Builds the job and carries it through to a commit. A refusal by build_job and a failure of the
// merge come back in the same Result, so callers check one value for both. The source goes in as a
// single stream; any later attempt depends on the replay that the retry loop makes of it.
Result<std::pair<Dataset, MergeStats>> run(const MergeInsertBuilder& b, std::vector<arrow::RecordBatch> source,
                                           const MergeRetryEnv& env = {}) {
  VIMRA_ASSIGN_OR_RETURN(auto job, b.build_job());
  return job.execute_with_retries(source_of(std::move(source)), env);
}

// A bad job can be turned down at four moments, each shown here: try_new (no key), build_job
// (nothing would change), delete_if (the condition does not parse) and execute (an update
// condition that does not parse).
TEST(MergeInsertBuilder, RefusesJobsThatCannotWork) {
  MergeFixture f;
  auto empty = MergeInsertBuilder::try_new(f.dataset, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(empty.error().to_string().find("A merge insert operation must specify at least one on key"),
            std::string::npos);

  // An unconfigured builder still inserts unmatched source rows, as the "insert only" case further
  // down shows, so insertion has to be switched off by hand before the job has nothing to do.
  auto passive = f.builder();
  passive.when_matched(MatchedRowAction::do_nothing()).when_not_matched(TargetMissingAction::DoNothing);
  auto refused = passive.build_job();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("The merge insert job is not configured to change the data in any way"),
            std::string::npos);
  // Only the all-passive combination is refused.
  passive.when_not_matched_by_source(SourceMissingAction::delete_());
  EXPECT_TRUE(passive.build_job());

  // A delete condition is checked when it is made, an update condition only when it runs.
  auto bad_delete = SourceMissingAction::delete_if(*f.dataset, "id >>> 3");
  ASSERT_FALSE(bad_delete);
  EXPECT_EQ(bad_delete.error().kind(), VimraError::Kind::InvalidInput);
  auto bad_update = f.builder();
  bad_update.when_matched(MatchedRowAction::update_if("source.id >>> 3"));
  auto job = bad_update.build_job();
  ASSERT_TRUE(job);
  auto ran = job->execute(source_of({source_rows({1})}));
  ASSERT_FALSE(ran);
  // The condition failed during the attempt, and the table must still be at the version it had
  // before.
  EXPECT_EQ(f.t.open().version(), f.dataset->version());
}

// Checks the CASE expression that gives each joined row its action, through its printed text.
// Clause 2 is the insert: it disappears below once insert_not_matched is off. Clause 1 belongs to
// the matched rows.
TEST(AssignAction, CaseClausesFollowTheActions) {
  MergeInsertParams p;
  p.on = {"id", "region"};
  p.when_matched = MatchedRowAction::update_all();
  auto upsert = assign_action(p, rows_arrow_schema());
  ASSERT_TRUE(upsert) << upsert.error().to_string();
  const std::string text = (*upsert)->to_string();
  // The key tests are joined by AND, so one null among the source's keys makes the whole test
  // false, even if the other key has a value.
  EXPECT_NE(text.find("source.id IS NOT NULL AND source.region IS NOT NULL"), std::string::npos) << text;
  ASSERT_NE(text.find("THEN 2"), std::string::npos) << text;
  // CASE takes the first clause that holds, so the order of the clauses is part of the result and
  // not just of the text.
  EXPECT_LT(text.find("THEN 2"), text.find("THEN 1")) << text;

  // The same params are reused, so insertion stays off for the malformed condition further down as
  // well.
  p.insert_not_matched = false;
  p.when_matched = MatchedRowAction::update_if("target.id < source.id");
  auto conditional = assign_action(p, rows_arrow_schema());
  ASSERT_TRUE(conditional) << conditional.error().to_string();
  EXPECT_EQ((*conditional)->to_string().find("THEN 2"), std::string::npos);
  EXPECT_NE((*conditional)->to_string().find("target"), std::string::npos) << (*conditional)->to_string();

  // The comparison lacks its right operand. Here the parse error comes straight from
  // assign_action, so the prefix it puts before the parser's text can be checked.
  p.when_matched = MatchedRowAction::update_if("target.id <");
  auto bad = assign_action(p, rows_arrow_schema());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(bad.error().to_string().find("Failed to parse UpdateIf condition: "), std::string::npos);
}

// The classified stream hands out an input error, or a batch it cannot classify, as one item
// in that batch's place and reads on: the batches after it are classified and counted.
TEST(MergeBatchStream, AnErrorIsOneItemAndTheBatchesAfterFollow) {
  auto source_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), true), arrow::field("text", arrow::utf8(), true)});
  // Makes a batch shaped like the join's output: the source columns, the target's columns under a
  // "target_" prefix, and _rowid. A null target id stands for a source row without a match. With
  // text_as_numbers the text column is int32, which contradicts source_schema and makes the batch
  // impossible to classify.
  auto joined = [](std::vector<std::optional<int32_t>> source_ids, std::vector<std::optional<int32_t>> target_ids,
                   bool text_as_numbers = false) {
    std::vector<std::string> texts;
    std::vector<int32_t> numbers;
    std::vector<uint64_t> row_ids;
    for (size_t i = 0; i < source_ids.size(); ++i) {
      texts.push_back(fmt::format("row {}", i));
      numbers.push_back(static_cast<int32_t>(i));
      // Row ids start again at 100 in every batch, so the matched ids 1, 3 and 4 all carry 100.
      // The expected count of three updates therefore counts rows, not distinct row ids.
      row_ids.push_back(100 + i);
    }
    arrow::ArrayRef text = text_as_numbers ? arrow::ArrayRef(arrow::Int32Array::from_vector(numbers))
                                           : arrow::ArrayRef(arrow::StringArray::from_strings(texts));
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
        arrow::field("id", arrow::int32(), true), arrow::field("text", text->data_type(), true),
        arrow::field("target_id", arrow::int32(), true), arrow::field("target_text", arrow::utf8(), true),
        arrow::field("_rowid", arrow::uint64(), true)});
    return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_optional(source_ids), text,
                                                arrow::Int32Array::from_optional(target_ids),
                                                arrow::StringArray::from_strings(texts),
                                                arrow::UInt64Array::from_vector(row_ids)})
        .value();
  };
  // Two good batches surround two different failures: an error from the input itself, and a batch
  // that arrives intact but cannot be classified.
  std::vector<sql::BatchResult> items = {
      joined({1, 2}, {1, std::nullopt}),
      std::unexpected(sql::SqlError::execution("the join broke")),
      joined({3}, {3}, true),  // its text is not the source's type
      joined({4, 5}, {4, std::nullopt}),
  };
  size_t next = 0;
  auto input = sql::stream_from_fn(
      source_schema,
      [&]() -> sql::BatchResult {
        // After the last item the function keeps answering with an empty optional, which is the
        // end of the stream. It holds items and next by reference, so both have to outlive the
        // classified stream.
        if (next == items.size()) return std::optional<arrow::RecordBatch>();
        return items[next++];
      },
      rt::AfterError::GoOn);
  MergeInsertParams params;
  params.on = {"id"};
  params.when_matched = MatchedRowAction::update_all();
  // The processor is moved into the stream, so the test shares ownership of the counters and can
  // still read them after the stream has run.
  auto stats_mu = std::make_shared<std::mutex>();
  auto stats = std::make_shared<MergeStats>();
  auto deleted = std::make_shared<RoaringBitmap64>();
  MergeBatchProcessor processor(params, nullptr, nullptr, stats_mu, stats, std::make_shared<std::mutex>(), deleted,
                                source_schema->fields(), source_schema, false);
  auto classified = merge_batch_stream(std::move(input), std::move(processor));
  EXPECT_EQ(classified->after_error(), rt::AfterError::GoOn);
  std::vector<std::string> seen;
  // The seven pulls expected are six items and the end. The bound keeps a stream that repeats its
  // error forever from hanging the test.
  for (int guard = 0; guard < 20; ++guard) {
    auto item = classified->next();
    if (!item) {
      seen.push_back("error");
      continue;
    }
    if (!*item) break;
    const auto& ids = arrow::as<arrow::Int32Array>(*(*item)->column(0));
    std::string ids_text;
    for (int64_t i = 0; i < ids.length(); ++i) ids_text += fmt::format("{}{}", i ? "," : "", ids.value(i));
    seen.push_back(ids_text);
  }
  // A batch with both kinds of row comes out as two, updates before inserts: {1, 2} gives "1" and
  // then "2", and {4, 5} gives "4" and "5". Each failure takes exactly one place between them.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "error", "error", "4", "5"}));
  EXPECT_EQ(stats->num_updated_rows, 3u);  // the failed batch's counted update stays
  // The inserts are ids 2 and 5, from the two batches that could be classified; the three updates
  // are ids 1, 3 and 4.
  EXPECT_EQ(stats->num_inserted_rows, 2u);
}

// Each case states its effect on a table of ids 0 to 19, and the loop derives the expected rows
// from that: start with the old table, erase the deleted ids, overwrite the updated ones. Every
// case runs on a fresh table, once with stable row ids and once with row addresses.
TEST(MergeInsertRun, FullSchemaJobsAgainstAPlainModel) {
  struct Case {
    const char* name;
    std::function<void(MergeInsertBuilder&, const Dataset&)> configure;
    std::vector<int32_t> source_ids;
    // From the table before, which ids end up with the source's values, which are gone.
    std::vector<int32_t> updated;
    std::vector<int32_t> deleted;
    // Given in the order inserted, updated, deleted. The upsert of ids 5 to 24 finds 5 to 19 in
    // the table and adds 20 to 24, hence {5, 15, 0}.
    MergeStats stats;
  };
  const std::vector<Case> cases = {
      {"upsert", [](MergeInsertBuilder& b, const Dataset&) { b.when_matched(MatchedRowAction::update_all()); },
       range(5, 25), range(5, 25), {}, {5, 15, 0}},
      {"insert only", [](MergeInsertBuilder&, const Dataset&) {}, range(15, 25), range(20, 25), {}, {5, 0, 0}},
      {"update only", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_all()).when_not_matched(TargetMissingAction::DoNothing);
       },
       range(15, 25), range(15, 20), {}, {0, 5, 0}},
      {"update if", [](MergeInsertBuilder& b, const Dataset&) {
         // Of the matched ids 15 to 19 only 16 and 18 are even and get updated; 15, 17 and 19 keep
         // their old values. The condition does not apply to unmatched rows, so 20 and 21 are both
         // inserted.
         b.when_matched(MatchedRowAction::update_if("target.id % 2 = 0 AND source.text <> target.text"));
       },
       range(15, 22), {16, 18, 20, 21}, {}, {2, 2, 0}},
      {"delete not matched", [](MergeInsertBuilder& b, const Dataset&) {
         // Insertion is off and the source holds ids 0 to 4, so those five are updated and the
         // fifteen target rows the source does not name are deleted.
         b.when_matched(MatchedRowAction::update_all())
             .when_not_matched(TargetMissingAction::DoNothing)
             .when_not_matched_by_source(SourceMissingAction::delete_());
       },
       range(0, 5), range(0, 5), range(5, 20), {0, 5, 15}},
      {"delete if", [](MergeInsertBuilder& b, const Dataset& d) {
         // Ids 18 and 19 meet the condition too, but the source names them, so they stay, and
         // without a when_matched action they stay unchanged. That leaves 15, 16 and 17 to delete,
         // while 20 and 21 are inserted.
         b.when_not_matched_by_source(SourceMissingAction::delete_if(d, "id >= 15 OR text IS NULL").value());
       },
       range(18, 22), range(20, 22), {15, 16, 17}, {2, 0, 3}},
  };
  for (const auto& c : cases) {
    for (bool stable : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(stable ? "stable row ids" : "row addresses");
      MergeFixture f(stable);
      // Makes sure the fixture really built the kind of table asked for; otherwise both rounds
      // could exercise the same kind unnoticed.
      ASSERT_EQ((f.dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0, stable);
      auto b = f.builder();
      c.configure(b, *f.dataset);
      auto done = run(b, {source_rows(c.source_ids)});
      ASSERT_TRUE(done) << done.error().to_string();
      Rows want = expected_rows(0, 20);
      for (int32_t id : c.deleted) want.erase(id);
      // Assigning through the map also adds ids that were not there, which is why a case lists its
      // inserted ids under updated.
      for (int32_t id : c.updated) want[id] = Row{fmt::format("src{}", id), fmt::format("new {}", id)};
      EXPECT_EQ(read_all(done->first), want);
      // The dataset that the merge returned and a fresh open must agree: the first shows the state
      // handed back, the second what reached storage.
      EXPECT_EQ(read_all(f.t.open()), want);
      EXPECT_EQ(done->second.num_inserted_rows, c.stats.num_inserted_rows);
      EXPECT_EQ(done->second.num_updated_rows, c.stats.num_updated_rows);
      EXPECT_EQ(done->second.num_deleted_rows, c.stats.num_deleted_rows);
      // Nobody else writes to the table, so the first attempt has to succeed.
      EXPECT_EQ(done->second.num_attempts, 1u);
    }
  }
}

// The source carries id and text but no file_path. Such a merge leaves the rows where they are and
// gives each touched fragment a new file for the supplied columns. Ids 3 and 8 touch fragment 0,
// id 30 is new, and fragment 1 is not involved.
TEST(MergeInsertRun, ColumnSubsetRewritesOnlyItsColumnsOfTouchedFragments) {
  MergeFixture f;
  // A deleted row in the touched fragment: the new file still has a row in its place.
  Dataset with_deletion = *f.dataset;
  ASSERT_TRUE(delete_rows(with_deletion, "id = 1 OR id = 9"));
  // The deletion made a new version. The fixture must point at it before the builder is made, or
  // the merge would start from the table that still has ids 1 and 9.
  f.dataset = std::make_shared<const Dataset>(with_deletion);
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_all());
  auto job = b.build_job().value();
  auto outcome = job.execute(source_of({partial_rows({3, 8, 30})}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto& update = std::get<op::Update>(outcome->transaction.operation.kind);
  ASSERT_EQ(update.updated_fragments.size(), 1u);
  EXPECT_EQ(update.new_fragments.size(), 1u);
  EXPECT_TRUE(update.removed_fragment_ids.empty());
  // Rows rewritten in place are neither deleted nor moved, so there is no set of affected rows. A
  // full-schema update, which writes its rows anew elsewhere, does report one.
  EXPECT_FALSE(outcome->affected_rows);
  const Schema& schema = f.dataset->manifest->schema;
  // Sorted so that the comparison does not depend on the order in which the operation lists the
  // fields. The key column id counts as modified too, because the source supplies it.
  std::vector<uint32_t> modified = update.fields_modified;
  std::sort(modified.begin(), modified.end());
  EXPECT_EQ(modified, (std::vector<uint32_t>{static_cast<uint32_t>(schema.field("id")->id),
                                             static_cast<uint32_t>(schema.field("text")->id)}));
  // The older file no longer answers for the rewritten fields.
  const auto& files = update.updated_fragments[0].files;
  ASSERT_EQ(files.size(), 2u);
  // The older file's field list keeps its entries, with the two for id and text overwritten by -2.
  // Its file_path entry stays in force, which is why ids 3 and 8 still read their old paths below.
  EXPECT_EQ(std::count(files[0].fields.begin(), files[0].fields.end(), -2), 2);

  Dataset d = *f.dataset;
  ASSERT_TRUE(d.apply_commit(outcome->transaction));
  Rows want = expected_rows(0, 20);
  want.erase(1);
  want.erase(9);
  want[3].text = "partial 3";
  want[8].text = "partial 8";
  // A new row gets null in the column the source left out, while the updated rows 3 and 8 keep the
  // file_path they had.
  want[30] = Row{std::nullopt, "partial 30"};
  EXPECT_EQ(read_all(d), want);
  EXPECT_EQ(outcome->stats.num_updated_rows, 2u);
  EXPECT_EQ(outcome->stats.num_inserted_rows, 1u);
}

// The new rows of a column subset go into fragments of the table's own storage version, as
// every other write of the table does, not the writer's default.
TEST(MergeInsertRun, ColumnSubsetWritesItsNewRowsInTheTablesStorageVersion) {
  // This table is built by hand, since the check needs a storage version chosen when the table is
  // created.
  objstore::testing::TempDir dir;
  WriteParams params;
  params.data_storage_version = VimraFileVersion::V2_1;
  auto made = InsertBuilder(dir.path() + "/t").with_params(params).execute(stream_of({rows(0, 10)}),
                                                                           Schema::try_from_arrow(*rows_arrow_schema()).value());
  ASSERT_TRUE(made) << made.error().to_string();
  // Confirms that the table really is stored as 2.1; without that the check on the new fragment
  // would prove nothing.
  ASSERT_EQ((*made->manifest->fragments)[0].files[0].file_minor_version, 1u);
  auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(*made), {"id"}).value();
  b.when_matched(MatchedRowAction::update_all());
  // Id 3 causes a column rewrite in the existing fragment, id 30 a new fragment. It is the files
  // of the new one whose version is checked.
  auto outcome = b.build_job().value().execute(source_of({partial_rows({3, 30})}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto& update = std::get<op::Update>(outcome->transaction.operation.kind);
  ASSERT_EQ(update.new_fragments.size(), 1u);
  for (const auto& file : update.new_fragments[0].files) {
    EXPECT_EQ(std::pair(file.file_major_version, file.file_minor_version), std::pair(2u, 1u)) << file.path.view();
  }
  Dataset d = *made;
  ASSERT_TRUE(d.apply_commit(outcome->transaction));
  Rows want = expected_rows(0, 10);
  want[3].text = "partial 3";
  want[30] = Row{std::nullopt, "partial 30"};
  EXPECT_EQ(read_all(d), want);
}

// A version-1 data file holds its rows in batches, and a fragment's files must agree on them.
// A rewrite of the columns of a fragment whose every row the source replaces keeps the
// fragment's batches (one batch of all its rows left every later read of the table failing),
// on a fragment with a deleted row as on one without. The key is the last field: the files'
// page tables then span the fields their records still list.
TEST(MergeInsertRun, AColumnRewriteOfAVersion1FragmentKeepsItsBatches) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("name", arrow::utf8(), true),
                                                              arrow::field("value", arrow::utf8(), true),
                                                              arrow::field("key", arrow::int32(), false)});
  auto batch = [&](const std::vector<int32_t>& keys, const std::string& what) {
    std::vector<std::string> names, values;
    for (int32_t k : keys) {
      names.push_back(fmt::format("name {}", k));
      values.push_back(fmt::format("{} {}", what, k));
    }
    return arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_strings(names),
                                                arrow::StringArray::from_strings(values), arrow::Int32Array::from_vector(keys)})
        .value();
  };
  // Reads the table into a map from key to value, so the comparison does not depend on the order
  // in which rows are scanned.
  auto values_of = [](const Dataset& d) {
    std::map<int32_t, std::string> out;
    Scanner scanner(std::make_shared<const Dataset>(d));
    auto stream = scanner.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    // ASSERT cannot be used in a lambda that returns a value, so failures are recorded with EXPECT
    // and the loop protects itself: a stream that failed to open skips the loop, and a failed
    // batch ends it.
    for (; stream;) {
      auto b = (*stream)->next();
      EXPECT_TRUE(b) << b.error().to_string();
      if (!b || !*b) break;
      const auto& keys = arrow::as<arrow::Int32Array>(*(*b)->column_by_name("key"));
      const auto& values = arrow::as<arrow::StringArray>(*(*b)->column_by_name("value"));
      for (int64_t i = 0; i < keys.length(); ++i) out[keys.value(i)] = std::string(values.value(i));
    }
    return out;
  };
  for (bool with_deletion : {false, true}) {
    SCOPED_TRACE(with_deletion ? "a deleted row" : "no deleted row");
    objstore::testing::TempDir dir;
    WriteParams params;
    params.data_storage_version = VimraFileVersion::Legacy;
    params.max_rows_per_group = 4;
    params.max_rows_per_file = 10;
    auto made = InsertBuilder(dir.path() + "/t").with_params(params).execute(stream_of({batch(range(0, 20), "old")}),
                                                                             Schema::try_from_arrow(*schema).value());
    ASSERT_TRUE(made) << made.error().to_string();
    // Groups of 4 rows; a file ends at the first group end that reaches 10 rows.
    ASSERT_EQ(made->manifest->fragments->size(), 2u);
    ASSERT_EQ((*made->manifest->fragments)[0].physical_rows, std::optional<uint64_t>(12));
    Dataset d = std::move(*made);
    std::map<int32_t, std::string> want;
    for (int32_t k = 0; k < 20; ++k) want[k] = fmt::format("old {}", k);
    // Keys 0 to 11 are exactly the rows of the first fragment, three groups of 4, so the source
    // replaces that whole fragment and leaves the second one alone.
    std::vector<int32_t> keys = range(0, 12);
    if (with_deletion) {
      ASSERT_TRUE(delete_rows(d, "key = 4"));
      want.erase(4);
      // Works because keys[i] equals i at this point. The source then has 11 rows for a fragment
      // that still has 12 physical ones, so the rewrite has to fill the deleted row's place to
      // keep the batches at 4, 4 and 4.
      keys.erase(keys.begin() + 4);
    }
    auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(d), {"key"}).value();
    b.when_matched(MatchedRowAction::update_all()).when_not_matched(TargetMissingAction::DoNothing);
    auto source = batch(keys, "new");
    // Keeps value and key and drops name, which turns the merge into a column rewrite.
    auto partial = source.project({1, 2}).value();
    auto outcome = b.build_job().value().execute(source_of({partial}));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(d.apply_commit(outcome->transaction));
    for (int32_t k : keys) want[k] = fmt::format("new {}", k);
    EXPECT_EQ(values_of(d), want);
    // The files are read once more through a fresh open, since disagreeing batches would show up
    // in reads after the commit and not in the commit itself.
    EXPECT_EQ(values_of(DatasetBuilder::from_uri(dir.path() + "/t").load().value()), want);
  }
}

// The column rewrite streams the sorted rows one fragment's run at a time: with one I/O slot
// every run (the new rows', then each fragment's) goes through, one after the other, from
// source rows in any order. Two source rows for one target row are refused.
TEST(MergeInsertRun, ColumnSubsetRunsOneFragmentAtATime) {
  // Sets an environment variable for one scope. The environment belongs to the whole process, so
  // the destructor puts the old value back, or unsets the variable if it had none; otherwise later
  // tests would inherit the setting. The name is kept as a bare pointer and must outlive the
  // object, as a literal does.
  struct Env {
    const char* name;
    std::optional<std::string> old;
    explicit Env(const char* n, const char* value) : name(n) {
      if (const char* v = std::getenv(n)) old = v;
      ::setenv(n, value, 1);
    }
    ~Env() {
      if (old) {
        ::setenv(name, old->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  };
  // Declared before the fixture and therefore destroyed after it, so the limit covers the table's
  // whole life in this test.
  Env io("VIMRA_IO_THREADS", "1");
  MergeFixture f;
  Dataset three = *f.dataset;
  // Adds a third fragment with ids 20 to 29.
  ASSERT_TRUE(three.apply_commit(Transaction::create(three.version(), op::Append{f.t.write({rows(20, 10)})})));
  f.dataset = std::make_shared<const Dataset>(three);
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_all());
  auto job = b.build_job().value();
  // Source rows out of order, over three fragments and new ids, in two batches.
  auto outcome = job.execute(source_of({partial_rows({25, 40, 2}), partial_rows({12, 41, 7, 29})}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // By fragment the source splits into {2, 7}, {12} and {25, 29}, with 40 and 41 left over as new
  // rows. That makes three updated fragments and one new one, although neither source batch is
  // confined to a single fragment.
  const auto& update = std::get<op::Update>(outcome->transaction.operation.kind);
  EXPECT_EQ(update.updated_fragments.size(), 3u);
  EXPECT_EQ(update.new_fragments.size(), 1u);
  Dataset d = *f.dataset;
  ASSERT_TRUE(d.apply_commit(outcome->transaction));
  Rows want = expected_rows(0, 30);
  for (int32_t id : {2, 7, 12, 25, 29}) want[id].text = fmt::format("partial {}", id);
  for (int32_t id : {40, 41}) want[id] = Row{std::nullopt, fmt::format("partial {}", id)};
  EXPECT_EQ(read_all(d), want);

  // The job can run again: the first outcome was committed through the copy d, so the job still
  // works from its own snapshot. Both source rows match target row 3, and there is no rule for
  // which of them should win.
  auto twice = job.execute(source_of({partial_rows({3, 3})}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(twice.error().to_string().find("Ambiguous merge insert"), std::string::npos) << twice.error().to_string();
}

// A second rewrite of the same columns: every older file, the first rewrite's included, lets
// go of them, and the rows read the newest values.
TEST(MergeInsertRun, ASecondColumnRewriteRetiresTheFirstRewritesFile) {
  // Each round builds its merge on d as the previous round left it, so the second rewrite meets a
  // fragment that already has two files.
  MergeFixture f;
  Dataset d = *f.dataset;
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(d), {"id"}).value();
    b.when_matched(MatchedRowAction::update_all()).when_not_matched(TargetMissingAction::DoNothing);
    auto outcome = b.build_job().value().execute(source_of({partial_rows({3, 8})}));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(d.apply_commit(outcome->transaction));
  }
  const Schema& schema = d.manifest->schema;
  const int32_t text_id = schema.field("text")->id;
  const auto& fragments = *d.manifest->fragments;
  const auto touched = std::find_if(fragments.begin(), fragments.end(), [](const Fragment& fr) { return fr.id == 0; });
  ASSERT_NE(touched, fragments.end());
  // The original file and one per rewrite, oldest first. Only the last may still list the text
  // field, or two files would answer for the same column.
  ASSERT_EQ(touched->files.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::count(touched->files[i].fields.begin(), touched->files[i].fields.end(), text_id), 0) << "file " << i;
  }
  EXPECT_EQ(std::count(touched->files[2].fields.begin(), touched->files[2].fields.end(), text_id), 1);
  // Both rounds write the same texts, so it is the field lists above that settle which file
  // answers; this confirms that the rows still read correctly.
  Rows want = expected_rows(0, 20);
  want[3].text = "partial 3";
  want[8].text = "partial 8";
  EXPECT_EQ(read_all(d), want);
}

// The batch with its last row's text replaced by bytes that are not UTF-8.
arrow::RecordBatch with_bad_last_text(const arrow::RecordBatch& b) {
  const auto& texts = arrow::as<arrow::StringArray>(*b.column_by_name("text"));
  std::vector<std::string> values;
  for (int64_t i = 0; i < texts.length(); ++i) values.emplace_back(texts.value(i));
  // The three bytes would encode the surrogate U+D800, which UTF-8 does not allow. They come after
  // the four bytes of "new ", which is why the refusals name byte 4.
  values.back() = "new \xed\xa0\x80";
  return RecordBatchExt::replace_column_by_name(b, "text", arrow::StringArray::from_strings(values)).value();
}

// Each case gets its own table and must fail with the given kind and message. Afterwards the
// reopened table has to show the old version and the old rows.
TEST(MergeInsertRun, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(MergeInsertBuilder&, const Dataset&)> configure;
    std::vector<arrow::RecordBatch> source;
    VimraError::Kind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one key twice in a column subset", [](MergeInsertBuilder& b, const Dataset&) {
         // Source rows 0 and 2 both match target id 3. The refusal concerns the pairing with a
         // target row, not the repeated key as such.
         b.when_matched(MatchedRowAction::update_all());
       },
       {partial_rows({3, 4, 3})}, VimraError::Kind::InvalidInput, "more than one source row matches the target row"},
      {"column subset with delete", [](MergeInsertBuilder& b, const Dataset&) {
         // A column subset rewrites columns in place and does not support removing target rows as
         // well, so the combination is refused as not supported.
         b.when_not_matched_by_source(SourceMissingAction::delete_());
       },
       {partial_rows({3})}, VimraError::Kind::NotSupported, "Deleting rows from the target table when there is no match"},
      // The condition is checked before what a column subset cannot do.
      {"column subset with a delete condition that is not boolean", [](MergeInsertBuilder& b, const Dataset& d) {
         // The expression parses, so delete_if succeeds and value() can be taken. The job has two
         // faults, and the InvalidInput expected here shows that the condition's type is reported
         // ahead of the unsupported delete.
         b.when_not_matched_by_source(SourceMissingAction::delete_if(d, "id + 1").value());
       },
       {partial_rows({3})}, VimraError::Kind::InvalidInput, "received expression"},
      {"update if not boolean", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_if("source.text"));
       },
       {source_rows({3})}, VimraError::Kind::InvalidInput, "received a 'when matched update if' expression"},
      {"delete if not boolean", [](MergeInsertBuilder& b, const Dataset& d) {
         b.when_not_matched_by_source(SourceMissingAction::delete_if(d, "id + 1").value());
       },
       {source_rows({3})}, VimraError::Kind::InvalidInput, "received expression"},
      {"text that is not UTF-8 in a full-schema source", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_all());
       },
       // Refused inside the merge's plan: the refusal's text arrives as an execution error.
       {source_rows({3, 4}), with_bad_last_text(source_rows({5, 30}))}, VimraError::Kind::Execution,
       "The column text holds text that is not valid UTF-8 (row 1, byte 4)"},
      {"text that is not UTF-8 in a column subset", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_all());
       },
       {with_bad_last_text(partial_rows({3, 4}))}, VimraError::Kind::Execution,
       "The column text holds text that is not valid UTF-8 (row 1, byte 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture f;
    auto b = f.builder();
    c.configure(b, *f.dataset);
    auto done = run(b, c.source);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind) << done.error().to_string();
    // The row in a UTF-8 refusal is counted within its own batch: in the full-schema case the bad
    // text is the fourth source row, yet it is reported as row 1 of the second batch.
    EXPECT_NE(done.error().to_string().find(c.message), std::string::npos) << done.error().to_string();
    EXPECT_EQ(f.t.open().version(), f.dataset->version());
    EXPECT_EQ(read_all(f.t.open()), expected_rows(0, 20));
  }
}

// Blob columns need move stable row ids, which the merge's writes leave off: both roads
// refuse the rows before anything is committed.
TEST(MergeInsertRun, BlobColumnsAreRefusedByTheWrite) {
  objstore::testing::TempDir dir;
  auto arrow_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("content", arrow::large_binary(), true,
                                 arrow::Metadata{{"vimra-schema:storage-class", "blob"}})});
  auto batch = [&](std::vector<int32_t> ids) {
    std::vector<std::string> blobs(ids.size(), "blob");
    return arrow::RecordBatch::try_new(arrow_schema, {arrow::Int32Array::from_vector(ids),
                                                      arrow::LargeBinaryArray::from_strings(blobs)})
        .value();
  };
  // A plain insert accepts the blob column, so the refusals below come from the merge's own writes
  // and not from the schema.
  auto created = InsertBuilder(dir.path()).execute(stream_of({batch({0, 1, 2})}), Schema::try_from_arrow(*arrow_schema).value());
  ASSERT_TRUE(created) << created.error().to_string();
  auto dataset = std::make_shared<const Dataset>(*created);
  // Deleting unmatched target rows sends the merge down a different road from a plain upsert, so
  // the refusal is checked on both.
  for (bool delete_missing : {false, true}) {
    SCOPED_TRACE(delete_missing ? "joined road" : "plan road");
    auto b = MergeInsertBuilder::try_new(dataset, {"id"}).value();
    b.when_matched(MatchedRowAction::update_all());
    if (delete_missing) b.when_not_matched_by_source(SourceMissingAction::delete_());
    // Id 1 is an update and id 5 an insert, so the refused write would have held both kinds of
    // row.
    auto done = run(b, {batch({1, 5})});
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("The blob storage class requires move stable row ids"), std::string::npos)
        << done.error().to_string();
    EXPECT_EQ(DatasetBuilder::from_uri(dir.path()).load().value().version(), created->version());
  }
}

// Three threads append while the merge runs from an older snapshot. Appends add fragments without
// touching the merge's rows, so both sides must get through and the final table must hold
// everyone's rows.
TEST(MergeInsertRetries, ConcurrentAppendsLoseNoRow) {
  MergeFixture f;
  constexpr int kWriters = 3;
  constexpr int kAppends = 4;
  // Holds the writers back until the merge is about to start, so that their commits have a chance
  // to overlap with it.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      Dataset mine = f.t.open();
      for (int i = 0; i < kAppends; ++i) {
        // Gives every append its own block of ten ids: writer 2's last append is block 2 * 4 + 3 =
        // 11 and starts at 1110. With no id shared, a lost append shows up as missing ids.
        int32_t start = 1000 + (w * kAppends + i) * 10;
        auto fragments = f.t.write({rows(start, 10)});
        if (!mine.checkout_latest() ||
            !mine.apply_commit(Transaction::create(mine.version(), op::Append{fragments})))
          ++failures;
      }
    });
  }
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_all());
  go = true;
  auto done = run(b, {source_rows(range(5, 15)), source_rows(range(15, 30))});
  // The threads are joined before the first ASSERT, because ASSERT returns from the test and
  // destroying a thread that can still be joined terminates the process.
  for (auto& t : writers) t.join();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(failures.load(), 0);
  Rows after = read_all(f.t.open());
  // 20 original rows, 3 * 4 * 10 = 120 appended ones and the 10 new ids 20 to 29 make 150. A merge
  // applied twice or a lost append would change the sum.
  EXPECT_EQ(after.size(), 20u + kWriters * kAppends * 10 + 10);
  for (int32_t id = 0; id < 30; ++id) ASSERT_TRUE(after.contains(id)) << id;
  for (int32_t id = 1000; id < 1000 + kWriters * kAppends * 10; ++id) ASSERT_TRUE(after.contains(id)) << id;
  for (int32_t id = 5; id < 30; ++id) EXPECT_EQ(after[id].text, fmt::format("new {}", id));
}

// First a rival commits ahead of every attempt until the retries run out, then ahead of the first
// attempt only. In both halves the source must be spilled once and the spill folder must be gone
// at the end.
TEST(MergeInsertRetries, ConflictingWritersExhaustTheRetriesAndTheSpillFolderGoes) {
  MergeFixture f;
  std::vector<std::string> spill_dirs;
  MergeRetryEnv env;
  // Time moves only by the waits: the attempts' own time does not count against the budget.
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  env.now = [fake_now] { return *fake_now; };
  env.sleep = [fake_now](std::chrono::milliseconds d) { *fake_now += d; };
  env.on_spill_dir = [&](const std::string& dir) { spill_dirs.push_back(dir); };
  int conflicts = 0;
  // Another writer rewrites a column of the fragment the merge deletes rows from, and
  // commits first.
  auto rewrite_text = [](RowsTable& t) {
    // Opens the table anew on each call, so the rival always builds on the newest version and does
    // not itself run into a conflict.
    auto d = std::make_shared<const Dataset>(t.open());
    auto b = MergeInsertBuilder::try_new(d, {"id"}).value();
    b.when_matched(MatchedRowAction::update_all());
    return b.build_job().value().execute_with_retries(source_of({partial_rows({7})})).has_value();
  };
  // Runs after an attempt has done its work and before it commits. Joining the thread at once
  // guarantees that the rival's commit lands first, so the conflict does not depend on timing.
  env.before_commit = [&](uint32_t) {
    std::thread other([&] { conflicts += rewrite_text(f.t) ? 1 : 0; });
    other.join();
  };
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_all());
  auto done = run(b, {source_rows({2, 3}), source_rows({4})}, env);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), VimraError::Kind::TooMuchWriteContention);
  EXPECT_NE(done.error().to_string().find("Attempted 10 retries."), std::string::npos) << done.error().to_string();
  // The first attempt plus ten retries, each preceded by one successful commit of the rival.
  EXPECT_EQ(conflicts, 11);
  // One folder serves all eleven attempts: the source is spilled once and replayed from there.
  ASSERT_EQ(spill_dirs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(spill_dirs[0]));

  // One conflict, then the next attempt commits on the newer version with the same rows.
  MergeFixture g;
  env.before_commit = [&](uint32_t attempt) {
    if (attempt == 0) {
      ASSERT_TRUE(rewrite_text(g.t));
    }
  };
  // The hook still appends to this list, so it is emptied to make the count at the end apply to
  // the second merge alone.
  spill_dirs.clear();
  auto b2 = g.builder();
  b2.when_matched(MatchedRowAction::update_all());
  auto retried = run(b2, {source_rows({2, 3}), source_rows({4})}, env);
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(retried->second.num_attempts, 2u);
  // Three and not six: the counts are those of the attempt that committed, without those of the
  // one that lost.
  EXPECT_EQ(retried->second.num_updated_rows, 3u);
  Rows want = expected_rows(0, 20);
  // The rival's value survives, which shows that the second attempt was built on the newer version
  // and did not bring back the old row 7.
  want[7].text = "partial 7";
  for (int32_t id : {2, 3, 4}) want[id] = Row{fmt::format("src{}", id), fmt::format("new {}", id)};
  EXPECT_EQ(read_all(g.t.open()), want);
  ASSERT_EQ(spill_dirs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(spill_dirs[0]));
}

// Another writer rewrites a column of the fragment a merge updates rows of, and commits first.
bool rewrite_text(RowsTable& t) {
  // Opens the newest version itself, so it can be called repeatedly. Id 7 shares fragment 0 with
  // ids 2, 3 and 4, which the merges here update, and that is what makes the two commits conflict.
  // Returns false if its own merge fails.
  auto d = std::make_shared<const Dataset>(t.open());
  auto b = MergeInsertBuilder::try_new(d, {"id"}).value();
  b.when_matched(MatchedRowAction::update_all());
  return b.build_job().value().execute_with_retries(source_of({partial_rows({7})})).has_value();
}

// The budget matters only when an attempt has to be repeated. 200 ms spent against a limit of 50
// ms is fine if the commit goes through, but after a conflict it ends the merge without a second
// attempt.
TEST(MergeInsertRetries, TimeBudgetAndRetryLimits) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    uint32_t retries;
    nanoseconds timeout;
    milliseconds first_attempt_takes;  // of the retry clock, spent before the first commit
    bool conflict_first;
    const char* error;  // none: the merge commits
    // Compared only for the cases that commit, since a failed merge returns no stats.
    uint32_t attempts;
  };
  // In the last case nanoseconds::max() has to act as no limit at all: the conflict comes after 5
  // ms and the second attempt commits.
  const Case cases[] = {
      {"no retries", 0, std::chrono::seconds(30), milliseconds(0), true, "Attempted 0 retries.", 1},
      {"slow first attempt commits", 10, milliseconds(50), milliseconds(200), false, nullptr, 1},
      {"slow first attempt conflicts", 10, milliseconds(50), milliseconds(200), true,
       "Attempted 1 times, but failed on retry_timeout of 0.050 seconds.", 1},
      {"a budget past the clock is no limit", 10, nanoseconds::max(), milliseconds(5), true, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture f;
    MergeRetryEnv env;
    auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
    env.now = [fake_now] { return *fake_now; };
    env.sleep = [fake_now](milliseconds d) { *fake_now += d; };
    std::vector<std::string> spill_dirs;
    env.on_spill_dir = [&](const std::string& dir) { spill_dirs.push_back(dir); };
    env.before_commit = [&](uint32_t attempt) {
      // Time passes and the rival writes only before the first commit, so a second attempt, where
      // one is allowed, goes through unhindered.
      if (attempt != 0) return;
      *fake_now += c.first_attempt_takes;
      if (c.conflict_first) {
        ASSERT_TRUE(rewrite_text(f.t));
      }
    };
    auto b = f.builder();
    b.when_matched(MatchedRowAction::update_all());
    b.conflict_retries(c.retries);
    b.retry_timeout(c.timeout);
    const uint64_t before = f.t.open().version();
    auto done = run(b, {source_rows({2, 3}), source_rows({4})}, env);
    if (c.error != nullptr) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), VimraError::Kind::TooMuchWriteContention);
      EXPECT_NE(done.error().to_string().find(c.error), std::string::npos) << done.error().to_string();
      // A failed merge adds no version of its own; the only step forward is the rival's commit.
      EXPECT_EQ(f.t.open().version(), before + (c.conflict_first ? 1 : 0));
    } else {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(done->second.num_attempts, c.attempts);
      EXPECT_EQ(done->first.version(), f.t.open().version());
      EXPECT_EQ(read_all(f.t.open())[4].text, "new 4");
    }
    // No retry allowed: the source is read as it comes, through no spill.
    EXPECT_EQ(spill_dirs.size(), c.retries == 0 ? 0u : 1u);
  }
}

// Takes `delay` of real time before every commit it passes on.
class SlowCommitHandler final : public table_format::CommitHandler {
 public:
  // Wraps the handler the dataset already had, so a commit differs from a normal one only in how
  // long it takes.
  SlowCommitHandler(table_format::CommitHandlerRef inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  std::string debug_string() const override { return "SlowCommitHandler"; }
  table_format::CommitResult<table_format::ManifestLocation> commit(
      table_format::Manifest& manifest, std::optional<std::vector<table_format::IndexMetadata>> indices,
      const objstore::Path& base, const io::ObjectStore& store, const table_format::ManifestWriter& writer,
      table_format::ManifestNamingScheme scheme) const override {
    std::this_thread::sleep_for(delay_);
    return inner_->commit(manifest, std::move(indices), base, store, writer, scheme);
  }
  // Delayed in the same way as commit, so the wait applies whichever of the two entry points a
  // commit takes.
  table_format::CommitResult<table_format::ManifestLocation> commit_staged(
      table_format::Manifest& manifest, std::optional<std::vector<table_format::IndexMetadata>> indices,
      const objstore::Path& base, const io::ObjectStore& store, const table_format::ManifestWriter& writer,
      table_format::ManifestNamingScheme scheme, const std::function<Status()>& before_publish,
      const std::function<void()>& after_publish = nullptr) const override {
    std::this_thread::sleep_for(delay_);
    return inner_->commit_staged(manifest, std::move(indices), base, store, writer, scheme, before_publish,
                                 after_publish);
  }

 private:
  table_format::CommitHandlerRef inner_;
  std::chrono::milliseconds delay_;
};

// Once a commit has started, running past the budget must not turn its success into a timeout: the
// merge has to report the version it really wrote.
TEST(MergeInsertRetries, ACommitThatOutlastsTheBudgetIsReportedAsItEnds) {
  MergeFixture f;
  Dataset slow = *f.dataset;
  // Only this copy gets the slow handler. The rival opens the table for itself and commits without
  // the delay.
  slow.commit_handler = std::make_shared<SlowCommitHandler>(slow.commit_handler, std::chrono::milliseconds(600));
  MergeRetryEnv env;
  // The retry clock stands still: the second commit starts with its whole 500 ms left and
  // needs 600 ms. The second attempt's merge itself still runs against the real clock, so the
  // budget leaves it room on a loaded machine.
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  env.now = [fake_now] { return *fake_now; };
  // Unlike in the tests above, waiting does not move the clock, so the backoff between the
  // attempts uses up none of the 500 ms.
  env.sleep = [](std::chrono::milliseconds) {};
  env.before_commit = [&](uint32_t attempt) {
    if (attempt == 0) {
      ASSERT_TRUE(rewrite_text(f.t));
    }
  };
  auto b = MergeInsertBuilder::try_new(std::make_shared<const Dataset>(slow), {"id"}).value();
  b.when_matched(MatchedRowAction::update_all());
  b.retry_timeout(std::chrono::milliseconds(500));
  auto done = run(b, {source_rows({2, 3}), source_rows({4})}, env);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->second.num_attempts, 2u);
  EXPECT_EQ(done->first.version(), f.t.open().version());
  Rows after = read_all(f.t.open());
  EXPECT_EQ(after[4].text, "new 4");
  // The rival's text is still there beside the merge's own rows, so the slow commit came on top of
  // the newer version.
  EXPECT_EQ(after[7].text, "partial 7");
}

// The batches in order, announcing `hint` as their size hint however many they are.
sql::SendableRecordBatchStream announced(std::vector<arrow::RecordBatch> batches, rt::SizeHint hint) {
  // The hint is repeated unchanged however much has been read, so a test can announce one batch
  // and deliver two. schema() looks at the first batch, so the list must not be empty.
  struct Announced final : sql::RecordBatchStream {
    Announced(std::vector<arrow::RecordBatch> b, rt::SizeHint h) : batches(std::move(b)), hint(h) {}
    arrow::SchemaRef schema() const override { return batches.front().schema(); }
    sql::BatchResult pull() override {
      if (next == batches.size()) return std::optional<arrow::RecordBatch>();
      return std::optional<arrow::RecordBatch>(batches[next++]);
    }
    rt::SizeHint remaining() const override { return hint; }
    std::vector<arrow::RecordBatch> batches;
    rt::SizeHint hint;
    size_t next = 0;
  };
  return std::make_unique<Announced>(std::move(batches), hint);
}

TEST(MergeInsertRetries, ASpillFolderThatCannotBeMadeIsInvalidInput) {
  // The value is copied into a string before setenv runs, because the pointer from getenv may no
  // longer be valid once the environment changes.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  // A folder nobody, not even root, can make folders in.
  ::setenv("TMPDIR", "/proc", 1);
  // Retries are allowed and the stream announces no size, so the source has to be spilled, which
  // needs a temporary folder.
  auto replay = build_source_replay(announced({rows(0, 3)}, {}), 3);
  // TMPDIR is restored before the first ASSERT, which could otherwise leave the test early with
  // the variable still pointing at /proc.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(replay.error().to_string().find("Failed to create temp dir: "), std::string::npos)
      << replay.error().to_string();
}

// Covers the three ways to supply the source to the attempts: the bare stream when there are no
// retries, batches held in memory, and a spill on disk. Each must deliver ids 0 to 4, and only the
// first can run out.
TEST(MergeInsertRetries, SourceReplayKinds) {
  auto batches = std::vector<arrow::RecordBatch>{rows(0, 3), rows(3, 2)};
  auto ids_of = [](sql::RecordBatchStream& s) {
    ReadBack r;
    auto all = sql::collect(s);
    EXPECT_TRUE(all);
    if (all)
      for (auto& b : *all) add_batch(r, b);
    return r.ids;
  };
  // A lower bound of UINT64_MAX without an upper bound is how a supply that never ends describes
  // itself.
  const rt::SizeHint endless{UINT64_MAX, std::nullopt};
  // No retries: the stream itself, once.
  auto once = build_source_replay(source_of(batches), 0).value();
  EXPECT_EQ(once->size_hint(), (rt::SizeHint{1, 1}));
  auto first = once->next().value();
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(**first), range(0, 5));
  EXPECT_EQ(once->size_hint(), (rt::SizeHint{0, 0}));
  // Asking for a second stream is not an error: the Result holds a value, and that value is an
  // empty optional.
  EXPECT_FALSE(once->next().value());
  // advance_by returns the number of steps it could not make: all 3 here, and 0 for the endless
  // supplies below.
  EXPECT_EQ(once->advance_by(3).value(), 3u) << "nothing left to skip";
  // One announced batch (which may deliver several) is held in memory; else a spill. Both
  // supplies are endless, and skipping makes and drops whole replays.
  for (rt::SizeHint hint : {rt::SizeHint{1, 1}, rt::SizeHint{}}) {
    std::string dir;
    auto replay = build_source_replay(announced(batches, hint), 3, [&](const std::string& d) { dir = d; }).value();
    // The callback runs only when a folder is made, so dir stays empty for the replay held in
    // memory.
    EXPECT_EQ(dir.empty(), hint.upper == 1u);
    for (int i = 0; i < 3; ++i) {
      auto s = replay->next().value();
      ASSERT_TRUE(s);
      EXPECT_EQ(ids_of(**s), range(0, 5));
    }
    EXPECT_EQ(replay->size_hint(), endless);
    EXPECT_EQ(replay->advance_by(5).value(), 0u);
    auto fifth = replay->nth(0).value();
    ASSERT_TRUE(fifth);
    EXPECT_EQ(ids_of(**fifth), range(0, 5));
    EXPECT_EQ(replay->size_hint(), endless);
    if (hint.upper == 1u) {
      // A replay held in memory knows how many of its batches are left.
      auto s = replay->next().value();
      // Two, although the source announced one: the replay counts the batches it actually holds
      // and not the hint it was given.
      EXPECT_EQ((*s)->size_hint(), (rt::SizeHint{2, 2}));
      ASSERT_TRUE((*s)->next().value());
      EXPECT_EQ((*s)->size_hint(), (rt::SizeHint{1, 1}));
    }
    // The replay owns its folder, so dropping it has to remove the folder from disk.
    replay.reset();
    if (!dir.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir));
    }
  }
}

}  // namespace
}  // namespace vimra
