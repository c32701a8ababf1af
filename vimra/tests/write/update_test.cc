#include "vimra/write/update.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/scan_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

struct Row {
  std::string file_path;
  std::string text;
  uint64_t row_id = 0;
};

// Every live row by id, through a scan with `_rowid`.
std::map<int32_t, Row> read_rows(const Dataset& d) {
  Scanner s(std::make_shared<const Dataset>(d));
  s.with_row_id();
  std::map<int32_t, Row> out;
  for (const auto& b : testing_fixtures::scanned_batches(s)) {
    auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
    auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
    auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
    auto row_ids = arrow::downcast<arrow::UInt64Array>(b.column_by_name("_rowid"));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      EXPECT_EQ(out.count(ids->value(i)), 0u) << "id twice: " << ids->value(i);
      out[ids->value(i)] = Row{std::string(paths->value(i)), std::string(texts->value(i)), row_ids->value(i)};
    }
  }
  return out;
}

Result<UpdateJobResult> run_update(const Dataset& d, std::optional<std::string> filter,
                                   std::vector<std::pair<std::string, std::string>> sets) {
  UpdateBuilder b(std::make_shared<const Dataset>(d));
  if (filter) VIMRA_TRY(b.set_condition(*filter));
  for (const auto& [c, e] : sets) VIMRA_TRY(b.set(c, e));
  VIMRA_ASSIGN_OR_RETURN(UpdateJob job, b.build());
  return job.execute();
}

TEST(Update, SwapsColumnsOfMatchingRowsAndKeepsTheRest) {
  for (bool stable : {false, true}) {
    RowsTable t = RowsTable::memory();
    t.table.stable_row_ids = stable;
    Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
    auto before = read_rows(d);
    auto r = run_update(d, "id >= 5 AND id < 15", {{"file_path", "text"}, {"text", "file_path"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->rows_updated, 10u);
    EXPECT_EQ(r->new_dataset->version(), d.version() + 1);
    auto after = read_rows(*r->new_dataset);
    ASSERT_EQ(after.size(), 20u);
    for (const auto& [id, row] : after) {
      const Row& old = before.at(id);
      const bool changed = id >= 5 && id < 15;
      EXPECT_EQ(row.file_path, changed ? old.text : old.file_path) << id;
      EXPECT_EQ(row.text, changed ? old.file_path : old.text) << id;
      // Stable ids follow their rows to the new fragment; addresses do not.
      if (stable || !changed) {
        EXPECT_EQ(row.row_id, old.row_id) << id;
      }
    }
    auto txn = load_version_transaction(*r->new_dataset, *r->new_dataset->manifest);
    ASSERT_TRUE(txn) << txn.error().to_string();
    const auto* update = txn->second->operation.get_if<op::Update>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->updated_fragments.size(), 2u);
    EXPECT_TRUE(update->removed_fragment_ids.empty());
  }
}

TEST(Update, EdgeRowsAndCasts) {
  RowsTable t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 4)}, {rows(4, 4)}});
  // Nothing matches: still one new version, no fragment touched.
  auto none = run_update(d, "id > 100", {{"text", "'x'"}});
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->rows_updated, 0u);
  EXPECT_EQ(none->new_dataset->version(), d.version() + 1);
  EXPECT_EQ(read_rows(*none->new_dataset).size(), 8u);

  // Every row: the old fragments go whole; an Int64 result is cast back to the Int32 column;
  // the second assignment of a column wins.
  auto all = run_update(*none->new_dataset, std::nullopt, {{"id", "id * 2"}, {"id", "id + 100"}});
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->rows_updated, 8u);
  auto txn = load_version_transaction(*all->new_dataset, *all->new_dataset->manifest);
  ASSERT_TRUE(txn);
  const auto* update = txn->second->operation.get_if<op::Update>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->removed_fragment_ids.size(), 2u);
  EXPECT_TRUE(update->updated_fragments.empty());
  std::vector<int32_t> ids;
  for (const auto& [id, row] : read_rows(*all->new_dataset)) ids.push_back(id);
  EXPECT_EQ(ids, iota_ids(100, 108));
}

// A new value that is not UTF-8 (a literal of stray bytes) is refused as an insert's would
// be, and nothing is committed. The refusal is met inside the rewrite's plan, so its text
// arrives as an execution error.
TEST(Update, NewTextThatIsNotUtf8IsRefused) {
  RowsTable t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 4)}});
  auto refused = run_update(d, "id >= 2", {{"text", "'ok \xff'"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Execution);
  EXPECT_NE(refused.error().to_string().find("The column text holds text that is not valid UTF-8 (row 0, byte 3)"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(t.open().version(), d.version());
}

TEST(Update, BuilderRefusals) {
  RowsTable t = RowsTable::memory();
  auto d = std::make_shared<const Dataset>(t.create({{rows(0, 4)}}));
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::pair<std::string, std::string>> sets;
    VimraError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, {}, VimraError::Kind::InvalidInput, "No updates provided"},
      {"id > 1", {}, VimraError::Kind::InvalidInput, "No updates provided"},
      {std::nullopt, {{"nope", "1"}}, VimraError::Kind::InvalidInput, "Column 'nope' does not exist in dataset schema: Schema {"},
      {std::nullopt, {{"text.x", "1"}}, VimraError::Kind::InvalidInput, "Column 'text.x' does not exist"},
      {"id >>> 1", {{"text", "'a'"}}, VimraError::Kind::InvalidInput, ""},
      {std::nullopt, {{"text", "no_such_column"}}, VimraError::Kind::InvalidInput, ""},
      {std::nullopt, {{"id", "struct(1, 2)"}}, VimraError::Kind::InvalidInput, "Unsupported CAST from Struct("},
  };
  for (const auto& c : cases) {
    auto r = run_update(*d, c.filter, c.sets);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  // A value that cannot be cast to its column is refused by `set` itself.
  UpdateBuilder b(d);
  auto refused = b.set("id", "struct(1, 2)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput) << refused.error().to_string();
}

// A clock whose sleeps return at once, moving its time on: retries without real waits.
class JumpClock final : public rt::Clock {
 public:
  rt::Instant now() const override {
    std::lock_guard l(m_);
    return now_;
  }
  rt::WallTime wall_now() const override { return rt::Clock::system().wall_now(); }
  void sleep_until(rt::Instant deadline) override {
    std::lock_guard l(m_);
    now_ = std::max(now_, deadline);
  }

 private:
  mutable std::mutex m_;
  rt::Instant now_ = rt::Instant{} + std::chrono::hours(1);
};

TEST(Update, ConflictOnEveryCommitEndsWithTooMuchWriteContention) {
  struct Case {
    uint32_t retries;
    std::chrono::nanoseconds timeout;
    bool real_clock;
    uint32_t attempts;
    std::string text;
  };
  const Case cases[] = {
      {10, std::chrono::hours(10000), false, 11, "\nAttempted 10 retries."},
      {0, std::chrono::hours(10000), false, 1, "\nAttempted 0 retries."},
      {10, std::chrono::nanoseconds(1), true, 1, "\nAttempted 1 times, but failed on retry_timeout of 0.000 seconds."},
  };
  for (const auto& c : cases) {
    RowsTable t = RowsTable::memory();
    Dataset d = t.create({{rows(0, 4)}});
    JumpClock clock;
    UpdateBuilder b(std::make_shared<const Dataset>(d));
    // One row of each fragment, so the attempt keeps the fragment with a new deletion file.
    ASSERT_TRUE(b.set_condition("id % 4 = 0"));
    ASSERT_TRUE(b.set("text", "'changed'"));
    b.conflict_retries(c.retries).retry_timeout(c.timeout);
    auto job = b.build();
    ASSERT_TRUE(job);
    if (!c.real_clock) job->clock = &clock;
    uint32_t attempts = 0;
    int32_t next_id = 100;
    // A real concurrent writer: before each commit it replaces every fragment the attempt
    // rewrote rows of, so the Update can never be rebased.
    job->before_commit = [&](uint32_t) {
      ++attempts;
      std::vector<uint64_t> ids;
      for (const auto& f : *t.table.current->fragments) ids.push_back(f.id);
      t.table.commit(op::Delete{{}, ids, "true"});
      t.table.commit(op::Append{t.write({rows(next_id, 4)})});
      next_id += 4;
    };
    auto r = job->execute();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::TooMuchWriteContention) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_EQ(attempts, c.attempts);
  }
}

// Running out of time while waiting to retry counts the attempt that wait was for, as
// running out after a conflict does: each attempt takes a second of the 1.5 s budget, so the
// job ends in the first wait (drawn from 0 to 3 units of 1.1 s) or after its second attempt,
// "Attempted 2 times" either way. The wait is random: a few runs meet both roads.
TEST(Update, RunningOutOfTimeInTheWaitCountsTheAttemptWaitedFor) {
  for (int run = 0; run < 8; ++run) {
    RowsTable t = RowsTable::memory();
    Dataset d = t.create({{rows(0, 4)}});
    JumpClock clock;
    UpdateBuilder b(std::make_shared<const Dataset>(d));
    ASSERT_TRUE(b.set_condition("id % 4 = 0"));
    ASSERT_TRUE(b.set("text", "'changed'"));
    b.conflict_retries(10).retry_timeout(std::chrono::milliseconds(1500));
    auto job = b.build();
    ASSERT_TRUE(job);
    job->clock = &clock;
    int32_t next_id = 100;
    job->before_commit = [&](uint32_t) {
      clock.sleep_until(clock.now() + std::chrono::seconds(1));
      std::vector<uint64_t> ids;
      for (const auto& f : *t.table.current->fragments) ids.push_back(f.id);
      t.table.commit(op::Delete{{}, ids, "true"});
      t.table.commit(op::Append{t.write({rows(next_id, 4)})});
      next_id += 4;
    };
    auto r = job->execute();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::TooMuchWriteContention) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("\nAttempted 2 times, but failed on retry_timeout of 1.500 seconds."),
              std::string::npos)
        << r.error().to_string();
  }
}

TEST(Update, ALostConflictIsRedoneOnTheNewestVersion) {
  RowsTable t = RowsTable::memory();
  Dataset d = t.create({{rows(0, 4)}});
  JumpClock clock;
  UpdateBuilder b(std::make_shared<const Dataset>(d));
  ASSERT_TRUE(b.set_condition("id % 4 = 0"));
  ASSERT_TRUE(b.set("text", "'changed'"));
  auto job = b.build();
  ASSERT_TRUE(job);
  job->clock = &clock;
  job->before_commit = [&](uint32_t attempt) {
    if (attempt > 0) return;
    t.table.commit(op::Delete{{}, {t.table.current->fragments->at(0).id}, "true"});
    t.table.commit(op::Append{t.write({rows(50, 3)})});
  };
  auto r = job->execute();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rows_updated, 1u);
  auto after = read_rows(*r->new_dataset);
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [id, row] : after) {
    EXPECT_GE(id, 50);
    EXPECT_EQ(row.text == "changed", id == 52) << id;
  }
}

}  // namespace
}  // namespace vimra
