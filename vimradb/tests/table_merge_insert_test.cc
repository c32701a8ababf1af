#include "vimradb/table_merge_insert.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using K = VimraDBError::Kind;

uint64_t count(BaseTable& t, std::optional<std::string> filter = std::nullopt) {
  auto n = t.count_rows(std::move(filter));
  EXPECT_TRUE(n) << n.error().to_string();
  return n.value_or(~0ull);
}

MergeInsertRequest on_path() {
  MergeInsertRequest r;
  r.on = {"file_path"};
  return r;
}

TEST(TableMergeInsert, UpsertsAndInsertsMoveTheHandleToTheCommittedVersion) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b", "c"}));
  auto t = open_table(uri);

  auto upsert = on_path();
  upsert.update_matched = true;
  // "b" matches (its time becomes 0 + 10), "d" is new.
  auto done = t->merge_insert(upsert, reader_of(rows({"b", "d"}, 10)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (MergeInsertResult{2, 1, 1, 0}));
  EXPECT_EQ(*t->version(), 2u);
  EXPECT_EQ(count(*t), 4u);
  EXPECT_EQ(count(*t, "file_path = 'b' AND modified_time = 0"), 1u);

  // Insert-only leaves matching rows alone and counts only the new ones.
  auto insert_only = on_path();
  done = t->merge_insert(insert_only, reader_of(rows({"a", "e"}, 5)));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (MergeInsertResult{3, 1, 0, 0}));
  EXPECT_EQ(count(*t), 5u);

  // Rows the new data lacks go when asked, under a condition here.
  auto prune = on_path();
  prune.insert_not_matched = false;
  prune.delete_not_matched_by_source = true;
  prune.delete_not_matched_by_source_condition = "file_path <> 'a'";
  prune.timeout = std::chrono::seconds(60);
  done = t->merge_insert(prune, reader_of(rows({"b"})));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (MergeInsertResult{4, 0, 0, 3}));
  EXPECT_EQ(count(*t), 2u);
}

TEST(TableMergeInsert, RefusalsComeBeforeAnythingIsWritten) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b"}));
  auto t = open_table(uri);
  struct Case {
    const char* name;
    MergeInsertRequest request;
    const char* message;
  };
  MergeInsertRequest no_key = on_path();
  no_key.on.clear();
  no_key.update_matched = no_key.delete_not_matched_by_source = true;
  MergeInsertRequest passive = on_path();
  passive.insert_not_matched = false;
  MergeInsertRequest bad_delete = on_path();
  bad_delete.delete_not_matched_by_source = true;
  bad_delete.delete_not_matched_by_source_condition = "file_path = = 'a'";
  MergeInsertRequest bad_update = on_path();
  bad_update.update_matched = true;
  bad_update.update_matched_condition = "source.text = = 1";
  const Case cases[] = {
      {"no key", no_key, "A merge insert operation must specify at least one on key"},
      {"nothing to change", passive, "The merge insert job is not configured to change the data in any way"},
      {"bad delete condition", bad_delete, ""},
      {"bad update condition: fails when the job runs", bad_update, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t->merge_insert(c.request, reader_of(rows({"a", "z"})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Vimra);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    EXPECT_EQ(*t->version(), 1u);
  }
  ASSERT_TRUE(t->add(reader_of(rows({"c"})), {}));
  ASSERT_TRUE(t->checkout(1));
  auto pinned = t->merge_insert(on_path(), reader_of(rows({"z"})));
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().to_string().find("table cannot be modified when a specific version is checked out"),
            std::string::npos);
}

// New rows that arrive only when the test lets them: then as a failure, or (with `rows`) as
// those rows.
class HeldReader final : public RecordBatchReader {
 public:
  HeldReader(arrow::SchemaRef schema, std::shared_future<void> release, std::promise<void> gone,
             std::optional<arrow::RecordBatch> rows = std::nullopt)
      : schema_(std::move(schema)), release_(std::move(release)), gone_(std::move(gone)), rows_(std::move(rows)) {}
  ~HeldReader() override { gone_.set_value(); }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    release_.wait();
    if (rows_) return std::exchange(rows_, std::nullopt);
    if (gave_rows_) return std::optional<arrow::RecordBatch>();
    return std::unexpected(arrow::Error::invalid_argument("the rows never came"));
  }
  arrow::SchemaRef schema_;
  std::shared_future<void> release_;
  std::promise<void> gone_;
  std::optional<arrow::RecordBatch> rows_;
  bool gave_rows_ = rows_.has_value();
};

// The job the caller stopped waiting for is abandoned and the handle stays: whether its rows
// then fail or come after all, it never commits them (the caller was told it timed out).
TEST(TableMergeInsert, ATimeoutAbandonsTheJobAndKeepsTheHandle) {
  for (bool rows_come : {false, true}) {
    SCOPED_TRACE(rows_come ? "the rows come later" : "the rows never come");
    TempDir dir;
    std::string uri = dir.str() + "/documents.vimra";
    write_dataset(uri, rows({"a"}));
    auto t = open_table(uri);
    std::promise<void> release;
    std::promise<void> gone;
    auto reader_gone = gone.get_future();
    auto request = on_path();
    request.timeout = std::chrono::milliseconds(200);
    std::optional<arrow::RecordBatch> later;
    if (rows_come) later = rows({"b"});
    auto r = t->merge_insert(request, std::make_unique<HeldReader>(rows({"a"}).schema(), release.get_future().share(),
                                                                   std::move(gone), std::move(later)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Runtime);
    EXPECT_NE(r.error().to_string().find("merge insert timed out"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(*t->version(), 1u);
    // Let the abandoned job end before the test does.
    release.set_value();
    reader_gone.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*t->version(), 1u);
    auto fresh = open_table(uri);
    EXPECT_EQ(*fresh->version(), 1u);
    EXPECT_EQ(count(*fresh), 1u);
  }
}

// New rows without end: a batch of one new path per pull, until the job lets the reader go.
class EndlessReader final : public RecordBatchReader {
 public:
  EndlessReader(std::promise<void> gone) : schema_(rows({"x"}).schema()), gone_(std::move(gone)) {}
  ~EndlessReader() override { gone_.set_value(); }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rows({"endless-" + std::to_string(n_++)});
  }
  arrow::SchemaRef schema_;
  std::promise<void> gone_;
  uint64_t n_ = 0;
};

// Abandoned at its deadline, the job stops reading a source that never ends: the attempt
// under way is cut off, the job ends and lets the reader go, and nothing is committed.
TEST(TableMergeInsert, ATimeoutCutsOffASourceThatNeverEnds) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  auto request = on_path();
  request.timeout = std::chrono::milliseconds(100);
  std::promise<void> gone;
  auto reader_gone = gone.get_future();
  auto r = t->merge_insert(request, std::make_unique<EndlessReader>(std::move(gone)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Runtime);
  EXPECT_NE(r.error().to_string().find("merge insert timed out"), std::string::npos) << r.error().to_string();
  // A generous bound on a job that stops at its next pull; without the cut it never ends.
  ASSERT_EQ(reader_gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(*t->version(), 1u);
  EXPECT_EQ(count(*open_table(uri)), 1u);
}

}  // namespace
}  // namespace vimradb
