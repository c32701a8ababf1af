// Failing system calls: one change (append, delete, compact, prune) runs in a child whose
// file-system calls on the table go through a preloaded shim, which turns the N-th of them
// (or, for EIO, also every one from the N-th on) into EIO, ENOSPC or EROFS, for N = 1, 2, ...
// until the change runs untouched. After each run: the child ended normally, the table opens
// and every listed version reads with its rows, the newest version is the one the change
// reported (a change that reported an error did not land, unless the error says it did or
// may have), and the table takes a write again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/fault_table.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDim = 8;

struct Base {
  fs::path root = fs::temp_directory_path() / ("sorvi_syscall_trial_" + std::to_string(::getpid()));
  fs::path table_dir;
  std::map<uint64_t, RowSet> rows;  // per version
  uint64_t latest = 0;
  std::vector<uint64_t> ids;        // of the latest version

  Base() {
    fs::remove_all(root);
    fs::create_directories(root / "base");
    table_dir = root / "base";
  }
  ~Base() { fs::remove_all(root); }
};

std::string errno_name(int e) { return e == EIO ? "EIO" : e == ENOSPC ? "ENOSPC" : "EROFS"; }

// What one change leaves in the newest version when it succeeds.
RowSet expected_after(const std::string& change, const std::vector<uint64_t>& ids) {
  RowSet s;
  for (uint64_t id : ids) {
    if (change == "delete" && path_of(id) == path_of(10)) continue;
    s.add(id);
  }
  if (change == "append")
    for (uint64_t i = 0; i < 6; ++i) s.add(100000 + i);
  return s;
}

struct Tally {
  std::mutex mu;
  std::map<std::string, int> runs, failed_calls;
};

// The versions after the base's newest that hold its rows in its fragments, one after another
// from the first: a compaction reserves its rewrites' fragment ids in versions of their own
// before it commits the rewrite (which holds the same rows in fewer fragments).
uint64_t reservations_before(const TableState& state, const Base& base) {
  auto at = [&](uint64_t v) {
    auto it = std::find_if(state.versions.begin(), state.versions.end(),
                           [&](const VersionRows& r) { return r.version == v; });
    return it == state.versions.end() ? nullptr : &*it;
  };
  const VersionRows* before = at(base.latest);
  if (before == nullptr || !before->rows) return 0;
  uint64_t n = 0;
  for (uint64_t v = base.latest + 1; v <= state.latest; ++v) {
    const VersionRows* r = at(v);
    if (r == nullptr || !r->rows || *r->rows != *before->rows || r->fragments != before->fragments) break;
    ++n;
  }
  return n;
}

// Runs `change` with the N-th call failing for N = 1, 2, ... and checks each outcome. With
// `from_on`, every call from the N-th on fails (a disk that stays failed): an error may then
// come after the version appeared, and says so.
void trial(const Base& base, const std::string& change, int error, int stride, Tally& tally, bool from_on = false) {
  const std::string name = change + "/" + errno_name(error) + (from_on ? " from on" : "");
  const RowSet after = expected_after(change, base.ids);
  for (uint64_t n = 1;; n += static_cast<uint64_t>(stride)) {
    SCOPED_TRACE(name + " failing call " + std::to_string(n));
    ASSERT_LT(n, 5000u) << "the change never ran untouched";
    const fs::path scratch = base.root / (change + "-" + errno_name(error) + (from_on ? "-on" : ""));
    fs::remove_all(scratch);
    fs::copy(base.table_dir, scratch, fs::copy_options::recursive);
    auto child = Child::start({child_program(), "op", scratch.string(), change},
                              {{"LD_PRELOAD", shim_library()},
                               {"SORVI_FAULT_UNDER", scratch.string()},
                               {"SORVI_FAULT_AT", std::to_string(n)},
                               {"SORVI_FAULT_ERRNO", std::to_string(error)},
                               {"SORVI_FAULT_COUNT", from_on ? "1000000" : "1"}});
    ASSERT_TRUE(child) << child.error();
    auto end = child->wait(Clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(end.exited && end.code == 0) << "the child " << end.describe() << ": " << child->errors();
    const auto& lines = child->out_lines();
    ASSERT_EQ(lines.size(), 2u) << child->errors();
    ASSERT_TRUE(lines[0].starts_with("RESULT ")) << lines[0];
    ASSERT_TRUE(lines[1].starts_with("CALLS ")) << lines[1];
    const bool ok = lines[0].starts_with("RESULT ok ");
    const uint64_t calls = std::stoull(lines[1].substr(6));
    const bool untouched = calls < n;

    auto state = read_every_version(scratch.string());
    ASSERT_TRUE(state) << state.error() << " after " << lines[0];
    for (const auto& v : state->versions) {
      ASSERT_TRUE(v.rows) << "version " << v.version << " does not read after " << lines[0] << ": " << v.error;
      auto truth = base.rows.find(v.version);
      if (truth != base.rows.end()) {
        EXPECT_EQ(v.rows->text(), truth->second.text()) << "version " << v.version;
      }
    }
    auto newest_it = std::find_if(state->versions.begin(), state->versions.end(),
                                  [&](const VersionRows& v) { return v.version == state->latest; });
    ASSERT_NE(newest_it, state->versions.end());
    const VersionRows& newest = *newest_it;
    if (ok) {
      EXPECT_EQ(state->latest, std::stoull(lines[0].substr(10))) << lines[0];
      EXPECT_EQ(newest.rows->text(), after.text()) << lines[0];
    } else if (lines[0].find(" is committed and visible, but it may not be durable") != std::string::npos) {
      // The error says the change landed: then it did, once.
      EXPECT_TRUE(from_on) << lines[0];
      EXPECT_EQ(state->latest, base.latest + 1 + reservations_before(*state, base)) << lines[0];
      EXPECT_EQ(newest.rows->text(), after.text()) << lines[0];
    } else if (lines[0].find(" may be committed: ") != std::string::npos) {
      // The version could not be read back: landed once, or not at all.
      EXPECT_TRUE(from_on) << lines[0];
      const uint64_t reserved = reservations_before(*state, base);
      const bool landed = state->latest == base.latest + reserved + 1;
      EXPECT_TRUE(landed || state->latest == base.latest + reserved) << lines[0];
      EXPECT_EQ(newest.rows->text(), landed ? after.text() : base.rows.at(base.latest).text()) << lines[0];
    } else {
      // Any other error means nothing landed but, for a compaction, the fragment ids its
      // rewrites reserved, each a version of its own with the rows unchanged.
      EXPECT_EQ(state->latest, base.latest + reservations_before(*state, base))
          << "an error was returned but the change landed: " << lines[0];
      EXPECT_EQ(newest.rows->text(), base.rows.at(base.latest).text());
    }
    if (change != "compact") {
      EXPECT_EQ(reservations_before(*state, base), 0u) << lines[0];
    }
    // The table is writable again, by a writer without faults.
    {
      auto conn = connect(scratch.string());
      ASSERT_TRUE(conn);
      auto table = conn->open_table(kTable).execute();
      ASSERT_TRUE(table) << table.error().to_string();
      auto added = table->add(reader_of(rows_of({7777777}, kDim)));
      ASSERT_TRUE(added) << "no write after " << lines[0] << ": " << added.error().to_string();
    }
    {
      std::lock_guard lock(tally.mu);
      ++tally.runs[name];
      if (!ok) ++tally.failed_calls[name];
    }
    if (untouched) {
      EXPECT_TRUE(ok) << "the change failed with no failing call: " << lines[0];
      fs::remove_all(scratch);
      return;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SyscallTrial, EveryFailingCallLeavesTheTableRight) {
  Base base;
  const std::string db = base.table_dir.string();
  ASSERT_TRUE(create_table(db, kDim));
  {
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table);
    for (uint64_t first : {0u, 20u, 40u}) {
      std::vector<uint64_t> ids;
      for (uint64_t i = first; i < first + 20; ++i) ids.push_back(i);
      ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
    }
    ASSERT_TRUE(table->delete_("id >= 30 AND id < 33"));
  }
  auto state = read_every_version(db);
  ASSERT_TRUE(state) << state.error();
  for (const auto& v : state->versions) {
    ASSERT_TRUE(v.rows);
    base.rows[v.version] = *v.rows;
  }
  base.latest = state->latest;
  {
    auto conn = connect(db);
    auto table = conn->open_table(kTable).execute();
    auto ids = scan_ids(table->base());
    ASSERT_TRUE(ids);
    base.ids = *ids;
  }
  // CI tries every call with EIO and every third with the others; the long setting every one.
  const int other_stride = long_trials() ? 1 : 3;
  Tally tally;
  std::vector<std::thread> threads;
  for (const char* change : {"append", "delete", "compact", "prune"}) {
    for (int error : {EIO, ENOSPC, EROFS}) {
      threads.emplace_back([&, change, error] { trial(base, change, error, error == EIO ? 1 : other_stride, tally); });
    }
    threads.emplace_back([&, change] { trial(base, change, EIO, 1, tally, true); });
  }
  for (auto& t : threads) t.join();
  for (const auto& [name, runs] : tally.runs) {
    std::printf("syscall trial %s: %d runs, %d of them reported an error\n", name.c_str(), runs,
                tally.failed_calls[name]);
  }
}

// A durability step of an append that fails: the fsyncs below one folder of the table,
// from the `at`-th on, `count` of them (with `spread`, the calls of every function after the
// first failure: the disk stays failed for whatever comes next). A step whose failure leaves
// the version unpublished gives an error and nothing lands; once the version is visible, the
// append is reported committed only after a sync of its folder succeeded, and otherwise the
// error says the version is visible but may not be durable (or, when it cannot even be read
// back, that it may be committed), and a retry of the same transaction lands it once.
TEST(SyscallTrial, AFailedDurabilityStepIsNeverReportedAsCommitted) {
  enum class Outcome { Committed, NotDurable, MayHaveLanded, NotLanded };
  struct Step {
    const char* name;
    const char* folder;
    uint64_t at, count;
    bool spread;
    int error;
    const char* change;
    Outcome outcome;
  };
  // Below `_versions` the first fsync is the manifest's (under its staging name), the second
  // the folder's after the rename.
  const Step steps[] = {
      {"the manifest's sync", "_versions", 1, 1, false, EIO, "append", Outcome::NotLanded},
      {"the folder's sync after the rename", "_versions", 2, 1, false, EIO, "append", Outcome::Committed},
      {"that sync and the one made again", "_versions", 2, 2, false, EIO, "append", Outcome::NotDurable},
      {"both as a stopped journal fails them", "_versions", 2, 2, false, EROFS, "append", Outcome::NotDurable},
      {"every sync from the rename's on, then the same transaction again", "_versions", 2, 1000, false, EIO,
       "commit-again", Outcome::NotDurable},
      {"every call from the rename's sync on, then the same transaction again", "_versions", 2, 1000, true, EIO,
       "commit-again", Outcome::MayHaveLanded},
      {"the data files' and their folder's syncs", "data", 1, 1000, false, EIO, "append", Outcome::NotLanded},
      {"the transaction file's and its folder's syncs", "_transactions", 1, 1000, false, EIO, "append",
       Outcome::NotLanded},
  };
  Base base;
  const std::string db = base.table_dir.string();
  ASSERT_TRUE(create_table(db, kDim));
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 20; ++i) ids.push_back(i);
  {
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
  }
  auto before = read_every_version(db);
  ASSERT_TRUE(before) << before.error();
  const RowSet after = expected_after("append", ids);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const fs::path scratch = base.root / "step";
    fs::remove_all(scratch);
    fs::copy(base.table_dir, scratch, fs::copy_options::recursive);
    const fs::path folder = scratch / (std::string(kTable) + ".vimra") / step.folder;
    std::vector<std::pair<std::string, std::string>> env{{"LD_PRELOAD", shim_library()},
                                                         {"SORVI_FAULT_UNDER", folder.string()},
                                                         {"SORVI_FAULT_CALL", "fsync"},
                                                         {"SORVI_FAULT_AT", std::to_string(step.at)},
                                                         {"SORVI_FAULT_COUNT", std::to_string(step.count)},
                                                         {"SORVI_FAULT_ERRNO", std::to_string(step.error)}};
    if (step.spread) env.emplace_back("SORVI_FAULT_SPREAD", "1");
    auto child = Child::start({child_program(), "op", scratch.string(), step.change}, env);
    ASSERT_TRUE(child) << child.error();
    auto end = child->wait(Clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(end.exited && end.code == 0) << "the child " << end.describe() << ": " << child->errors();
    const auto& lines = child->out_lines();
    ASSERT_GE(lines.size(), 2u) << child->errors();
    const std::string& result = lines[0];
    ASSERT_TRUE(lines[1].starts_with("CALLS ")) << lines[1];
    const uint64_t calls = std::stoull(lines[1].substr(6));
    EXPECT_GE(calls, step.at) << "the failing call was never made";

    auto state = read_every_version(scratch.string());
    ASSERT_TRUE(state) << state.error();
    auto newest = std::find_if(state->versions.begin(), state->versions.end(),
                               [&](const VersionRows& v) { return v.version == state->latest; });
    ASSERT_NE(newest, state->versions.end());
    ASSERT_TRUE(newest->rows) << newest->error;
    switch (step.outcome) {
      case Outcome::Committed:
        EXPECT_EQ(result, "RESULT ok " + std::to_string(before->latest + 1));
        EXPECT_EQ(newest->rows->text(), after.text());
        // Reported only after a sync that succeeded.
        EXPECT_GE(calls, step.at + step.count) << "no sync followed the failed one";
        break;
      case Outcome::NotDurable:
      case Outcome::MayHaveLanded:
        EXPECT_TRUE(result.starts_with("RESULT error ")) << result;
        if (step.outcome == Outcome::NotDurable) {
          EXPECT_NE(result.find("is committed and visible, but it may not be durable"), std::string::npos) << result;
          EXPECT_NE(result.find("The change landed"), std::string::npos) << result;
        } else {
          EXPECT_NE(result.find(" may be committed: "), std::string::npos) << result;
        }
        // Visible, once.
        EXPECT_EQ(state->latest, before->latest + 1);
        EXPECT_EQ(newest->rows->text(), after.text());
        if (std::string_view(step.change) == "commit-again") {
          ASSERT_EQ(lines.size(), 3u);
          EXPECT_EQ(lines[2], "AGAIN ok " + std::to_string(before->latest + 1));
        }
        break;
      case Outcome::NotLanded:
        EXPECT_TRUE(result.starts_with("RESULT error ")) << result;
        EXPECT_EQ(result.find("may be committed"), std::string::npos) << result;
        EXPECT_EQ(state->latest, before->latest);
        EXPECT_EQ(newest->rows->text(), row_set_of(ids).text());
        break;
    }
  }
}

}  // namespace
}  // namespace sorvi::faults
