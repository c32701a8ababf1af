// Kill trials: a child appends, deletes (by path and by range), compacts and prunes a table
// of 768-float rows in a loop, reporting every commit with the rows it holds; the test kills
// it at random moments (seeded) and then checks the table: it opens, its newest version is
// not behind the last reported commit, and every listed version reads and holds exactly the
// rows reported for it (a version that landed unreported holds the rows of the change that
// was pending). CI runs 50 kills, SORVI_FAULT_TRIALS=long 400.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "tests/support/fault_table.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("sorvi_kill_trial_" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(KillTrial, EveryCommittedVersionSurvivesAKill) {
  const int kills = long_trials() ? 400 : 50;
  Folder folder;
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, 768));
  std::map<uint64_t, RowSet> reported{{1, RowSet{}}};
  uint64_t last_committed = 1;
  std::mt19937_64 rng(51);
  int mid_change = 0, landed_unreported = 0, versions_checked = 0, commits = 0;

  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    auto child = Child::start({child_program(), "writer", db, std::to_string(rng())});
    ASSERT_TRUE(child) << child.error();
    std::vector<std::string> lines;
    const auto ready_by = Clock::now() + std::chrono::seconds(60);
    while (lines.empty() && Clock::now() < ready_by) {
      child->read_until(std::min(ready_by, Clock::now() + std::chrono::milliseconds(20)), lines);
    }
    ASSERT_FALSE(lines.empty()) << "the writer never became ready: " << child->errors();
    ASSERT_TRUE(lines.front().starts_with("READY")) << lines.front() << child->errors();
    child->read_until(Clock::now() + std::chrono::milliseconds(rng() % 250), lines);
    child->kill_now();
    auto end = child->wait(Clock::now() + std::chrono::seconds(30));
    child->read_until(Clock::now(), lines);
    ASSERT_FALSE(end.exited) << "the writer stopped on its own: " << lines.back() << " " << child->errors();

    std::optional<RowSet> pending;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto w = words(lines[i]);
      ASSERT_FALSE(w.empty());
      if (w[0] == "PENDING" && w.size() >= 3) {
        pending = RowSet::parse(w[1], w[2]);
      } else if (w[0] == "COMMITTED" && w.size() == 4) {
        const uint64_t v = std::stoull(w[1]);
        auto rows = RowSet::parse(w[2], w[3]);
        ASSERT_TRUE(rows);
        ASSERT_GE(v, last_committed) << lines[i];
        reported[v] = *rows;
        last_committed = v;
        pending.reset();
        ++commits;
      } else {
        FAIL() << "the writer said: " << lines[i];
      }
    }
    if (pending) ++mid_change;

    auto state = read_every_version(db);
    ASSERT_TRUE(state) << state.error();
    ASSERT_GE(state->latest, last_committed);
    for (const auto& v : state->versions) {
      ++versions_checked;
      ASSERT_TRUE(v.rows) << "version " << v.version << " does not read: " << v.error;
      auto it = reported.find(v.version);
      if (it != reported.end() && v.version <= last_committed) {
        EXPECT_EQ(v.rows->text(), it->second.text()) << "version " << v.version;
        continue;
      }
      // Newer than anything reported: the change that was pending landed before the kill.
      ASSERT_TRUE(pending) << "version " << v.version << " appeared with no change pending";
      EXPECT_EQ(v.rows->text(), pending->text()) << "version " << v.version;
      reported[v.version] = *pending;
    }
    if (state->latest > last_committed) {
      ++landed_unreported;
      last_committed = state->latest;
    }
    if (HasFailure()) return;
  }
  // The table takes writes after all that.
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->add(reader_of(rows_of({1u << 30}, 768))));
  std::printf("kill trial: %d kills (%d in the middle of a change, %d of those after it landed), %d commits "
              "reported, %d version reads checked\n",
              kills, mid_change, landed_unreported, commits, versions_checked);
}

}  // namespace
}  // namespace sorvi::faults
